// Stand-in for the login program that getty starts: writes what it was
// given (arguments, TERM, the terminal's settings, owner and mode, whether
// the line is its controlling terminal) as "key=value" lines to the file
// named by LOGIN_STUB_REPORT, then exits 0.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *path = getenv("LOGIN_STUB_REPORT");
    FILE *f = path ? fopen(path, "w") : nullptr;
    if (!f) _exit(2);
    fprintf(f, "argc=%d\n", argc);
    for (int i = 0; i < argc; i++) fprintf(f, "argv%d=%s\n", i, argv[i]);
    const char *term = getenv("TERM");
    fprintf(f, "TERM=%s\n", term ? term : "(unset)");
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
        fprintf(f, "iflag=%#o\noflag=%#o\ncflag=%#o\nlflag=%#o\n", unsigned(t.c_iflag),
                unsigned(t.c_oflag), unsigned(t.c_cflag), unsigned(t.c_lflag));
        fprintf(f, "ospeed=%#o\n", unsigned(cfgetospeed(&t)));
        fprintf(f, "line=%u\n", unsigned(t.c_line));
        fprintf(f, "intr=%u\nquit=%u\nerase=%u\nkill=%u\neof=%u\neol=%u\nswtc=%u\nvmin=%u\nvtime=%u\n",
                t.c_cc[VINTR], t.c_cc[VQUIT], t.c_cc[VERASE], t.c_cc[VKILL], t.c_cc[VEOF],
                t.c_cc[VEOL], t.c_cc[VSWTC], t.c_cc[VMIN], t.c_cc[VTIME]);
    }
    struct stat st;
    if (fstat(0, &st) == 0)
        fprintf(f, "tty_uid=%u\ntty_gid=%u\ntty_mode=%o\n", unsigned(st.st_uid), unsigned(st.st_gid),
                unsigned(st.st_mode & 07777));
    fprintf(f, "ctty=%d\n", tcgetsid(0) == getsid(0) ? 1 : 0);
    fprintf(f, "same_fd=%d\n", isatty(1) && isatty(2) ? 1 : 0);
    fprintf(f, "END\n");
    fclose(f);
    _exit(0);
}
