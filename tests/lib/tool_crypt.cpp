// tool: product objects
// The password hash log-in checks with, for comparison with this machine's:
// prints crypt(PASSWORD, SETTING) for each pair of arguments, one a line
// ("(null)" when it fails).
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *h = crypt(argv[i], argv[i + 1]);
        printf("%s\n", h ? h : "(null)");
    }
    return 0;
}
