// kill: send a signal to processes, or list and convert signal names.
#include "core/entries.h"
#include "lib/libqv.h"
#include "utils/internal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Lists signal names or sends one signal to each process id given. kill_main hands "-l" to
// kill_list, which prints a table or converts the names it gets; otherwise it settles the signal
// first, SIGTERM by default, then parses and signals one operand at a time.
int kill_list(char **names)
{
    if (*names == nullptr) {
        int column = 0;
        for (int n = 1; n < 128; n++) {
            const char *name = u_signal_names(nullptr, &n, 1);
            if (name == nullptr)
                continue;
            column += printf("%2d) %-16s", n, name);
            if (column > 60) {
                putchar('\n');
                column = 0;
            }
        }
        putchar('\n');
    } else {
        for (; *names; names++) {
            int signo;
            const char *text = u_signal_names(*names, &signo, -1);
            if (text)
                puts(text);
        }
    }
    qv_xfflush_stdout();
    qv_xferror_stdout();
    return 0;
}

} // namespace

int kill_parse_pid(const char *text)
{
    // strtoll would accept leading blanks and a sign; demanding a digit first keeps out "-1" and
    // the empty text.
    if (!isdigit(static_cast<unsigned char>(*text)))
        return -1;
    errno = 0;
    char *end;
    // Base 0 reads the prefix: "010" is 8 and "0x10" is 16.
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > INT_MAX)
        return -1;
    return int(v);
}

int kill_main(int argc, char **argv)
{
    if (argc < 2)
        qv_show_usage();
    char **arg = argv + 1;
    if (strcmp(*arg, "-l") == 0)
        return kill_list(arg + 1);
    int signo = SIGTERM;
    if (**arg == '-') {
        if (u_signal_names(*arg + 1, &signo, 0) == nullptr)
            qv_error_msg_and_die("bad signal name '%s'", *arg + 1);
        arg++;
    }
    int failures = 0;
    for (; *arg; arg++) {
        // Only a whole number names a process: anything else could turn
        // into 0 (the caller's process group) or -1 (every process).
        int pid = kill_parse_pid(*arg);
        // Ends the run at once, though processes named by earlier operands have already been
        // signalled.
        if (pid < 0)
            qv_error_msg_and_die("Bad PID '%s'", *arg);
        if (kill(pid_t(pid), signo) != 0) {
            qv_perror_msg("Could not kill pid '%d'", pid);
            failures++;
        }
    }
    // An exit status keeps 8 bits, so 256 failures would otherwise read as 0, success.
    return failures > 255 ? 255 : failures;
}
