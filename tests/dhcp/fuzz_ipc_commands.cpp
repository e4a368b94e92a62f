// Messages of any bytes on the web daemon's queue, as the client's poller
// reads them (after the type word): the header checks and the command.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dhcp/client/queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size > IPC_MAX_MESSAGE) size = IPC_MAX_MESSAGE;
    int code = dhcp_ipc_command(data, size, IPC_ID_DHCPC);
    if (code > 255 || code < -4) __builtin_trap();
    return 0;
}
