// logread's walk over ring contents of any bytes: a header (head, tail
// and a follower's position within the area) and the data area, as a ring
// planted or damaged by anyone could hold them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "syslog/syslog_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char area[LOG_RING_CAPACITY];
    static FILE *sink = fopen("/dev/null", "w");
    if (size < 6) return 0;
    const int32_t cap = LOG_RING_CAPACITY;
    auto pos_of = [&](int i) { return int32_t((data[i] << 8 | data[i + 1]) % cap); };
    int32_t head = pos_of(0), tail = pos_of(2), pos = pos_of(4);
    memset(area, 0, sizeof area);
    memcpy(area, data + 6, size - 6 < sizeof area ? size - 6 : sizeof area);
    if (!logread_at_entry(area, cap, head, tail, pos)) pos = head;
    int32_t next = logread_print(area, cap, tail, pos, sink);
    if (next < 0 || next >= cap) __builtin_trap();
    return 0;
}
