// Entries of any bytes and lengths appended to the log ring: positions
// stay inside the data area and the ring never reads as empty after a
// write.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "syslog/syslog_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char area[LOG_RING_CAPACITY];
    log_ring_state st = {LOG_RING_CAPACITY, 0, 0};
    memset(area, 0, sizeof area);
    char text[1023];
    size_t i = 0;
    // Each entry: one length byte pair, then that many bytes (NUL-free as
    // the writer's lines are), repeated to fill the ring several times.
    for (int round = 0; round < 8 && size >= 2; round++) {
        for (i = 0; i + 2 <= size;) {
            size_t len = ((size_t(data[i]) << 8) | data[i + 1]) % 1022;
            i += 2;
            for (size_t k = 0; k < len; k++) {
                unsigned char c = i < size ? data[i++] : 'x';
                text[k] = c ? char(c) : ' ';
            }
            text[len] = '\0';
            log_ring_append(&st, area, text);
            if (st.head < 0 || st.head >= st.capacity || st.tail < 0 || st.tail >= st.capacity)
                __builtin_trap();
            if (st.head == st.tail) __builtin_trap();
        }
    }
    return 0;
}
