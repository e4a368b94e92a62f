// klogd's line splitter on kernel-log reads of any bytes and sizes: every
// line emitted fits the buffer, and what is kept never overruns it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "syslog/syslog_common.h"

namespace {
void check_line(int priority, const char *line, void *) {
    if (priority < 0 || strlen(line) > sizeof(klogd_splitter::buf)) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static klogd_splitter s;
    memset(&s, 0, sizeof s);
    // Records {length byte, bytes}: one read of the kernel log each, taken
    // as klogd takes them (a full buffer is flushed before the next read).
    const size_t cap = sizeof s.buf - 1;
    size_t i = 0;
    while (i < size) {
        if (s.used == cap) klogd_split(&s, true, check_line, nullptr);
        size_t n = data[i++];
        if (n > size - i) n = size - i;
        if (n > cap - s.used) n = cap - s.used;
        memcpy(s.buf + s.used, data + i, n);
        s.used += n;
        i += n;
        klogd_split(&s, false, check_line, nullptr);
        if (s.used > cap) __builtin_trap();
    }
    return 0;
}
