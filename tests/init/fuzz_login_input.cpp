// login's outside input of any bytes: lines typed at its name prompt (up
// to the first NUL of the input, read from standard input as login reads
// them) and an "/etc/securetty" text (the rest).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "init/login_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int in = -1;
    if (in < 0) {
        char path[] = "/tmp/qv-fuzz-login-XXXXXX";
        in = mkstemp(path);
        unlink(path);
        int null_fd = open("/dev/null", O_WRONLY);
        if (in < 0 || null_fd < 0 || dup2(null_fd, 1) != 1) abort(); // the prompts go nowhere
        setvbuf(stdin, nullptr, _IONBF, 0);                           // as login reads
    }
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t typed = nul ? size_t(nul - data) : size;
    if (ftruncate(in, 0) != 0 || pwrite(in, data, typed, 0) != ssize_t(typed) || lseek(in, 0, SEEK_SET) != 0 ||
        dup2(in, 0) != 0)
        abort();
    clearerr(stdin);
    char name[LOGIN_NAME_SIZE];
    bool overlong = false;
    while (read_login_name(name, &overlong))
        if (strlen(name) >= LOGIN_NAME_SIZE || name[0] == '\0') __builtin_trap();

    if (nul) {
        FILE *list = fmemopen(const_cast<uint8_t *>(nul + 1), size - typed - 1, "r");
        if (list) {
            root_terminal_listed(list, "ttyS0");
            fclose(list);
        }
    }
    return 0;
}
