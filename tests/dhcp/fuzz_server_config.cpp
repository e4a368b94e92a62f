// The server's configuration file of any bytes through the reader: values,
// lists, static leases, comments and lines longer than the read buffer.
// It looks up names that are no addresses: scripts/test runs it isolated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "dhcp/daemon.h"
#include "dhcp/server/config.h"
#include "tests/dhcp/server_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char path[] = "/tmp/qv-fuzz-dazere-conf-XXXXXX";
    static int fd = -1;
    if (fd < 0) {
        fd = mkstemp(path);
        if (fd < 0) abort();
        unlink(path);
        ledra_detached = 1; // no log line per bad line
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) abort();
    static char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    read_config(proc_path);
    release_config();
    return 0;
}
