// Stand-in for the login program that getty starts: writes what it was
// given (arguments, TERM, its terminal's owner and mode, whether the line
// is its controlling terminal, its open descriptors) as "key=value" lines
// to the file named by LOGIN_STUB_REPORT, then exits 0. The tests read
// the line's settings from their own end, in the host's terms.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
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
    struct stat st;
    if (fstat(0, &st) == 0)
        fprintf(f, "tty_uid=%u\ntty_gid=%u\ntty_mode=%o\n", unsigned(st.st_uid), unsigned(st.st_gid),
                unsigned(st.st_mode & 07777));
    fprintf(f, "ctty=%d\n", tcgetsid(0) == getsid(0) ? 1 : 0);
    // The descriptors it was started with (the stream and the listing's
    // own are left out).
    fprintf(f, "fds=");
    if (DIR *d = opendir("/proc/self/fd")) {
        const char *sep = "";
        for (dirent *e; (e = readdir(d));) {
            if (e->d_name[0] == '.') continue;
            int fd = atoi(e->d_name);
            if (fd == dirfd(d) || fd == fileno(f)) continue;
            fprintf(f, "%s%d", sep, fd);
            sep = ",";
        }
        closedir(d);
    }
    fprintf(f, "\n");
    fprintf(f, "END\n");
    fclose(f);
    _exit(0);
}
