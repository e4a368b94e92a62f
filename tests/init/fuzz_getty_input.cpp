// getty's outside input of any bytes: the speed list of its command line
// (up to the first NUL of the input) and the characters typed at its name
// prompt (the rest), as getty reads them one by one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "init/login_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        int fd = open("/dev/null", O_WRONLY);
        return fd >= 0 && dup2(fd, 1) == 1;
    }();
    (void)quiet;
    const char *end = static_cast<const char *>(memchr(data, 0, size));
    size_t list_len = end ? size_t(end - reinterpret_cast<const char *>(data)) : size;
    std::string list(reinterpret_cast<const char *>(data), list_len);
    speed_t codes[10];
    const char *bad;
    int bad_len;
    int n = getty_speed_list(list.c_str(), codes, 10, &bad, &bad_len);
    if (n == -1 && (bad < list.c_str() || bad + bad_len > list.c_str() + list.size())) __builtin_trap();
    if (n > 10) __builtin_trap();

    getty_name_reset();
    size_t len = 0;
    bool other_speeds = n > 1;
    for (size_t i = list_len; i < size; i++) {
        int got = getty_name_char(data[i], &len, other_speeds);
        if (got == GETTY_NAME_SPEED) {
            getty_name_reset();
            len = 0;
        } else if (got == GETTY_NAME_EOF || got == GETTY_NAME_OVERRUN) {
            return 0;
        } else if (got == GETTY_NAME_LINE && len > 0) {
            const char *name = getty_name_done(len);
            if (strlen(name) != len) __builtin_trap();
            getty_name_reset();
            len = 0;
        }
    }
    return 0;
}
