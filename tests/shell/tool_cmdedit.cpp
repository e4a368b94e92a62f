// tool: product objects
// Reads lines with the shell's line editor on its terminal, as the shell
// will, and reports each one: "line N: TEXT" with TEXT in C escapes, or
// "interrupted" when a SIGINT gave the line up. Reports go to the file
// named by -o (so the terminal shows only what the editor drew), else to
// standard output after the line. Before each report it checks that the
// editor gave back what it borrowed (terminal modes, signal mask, the
// SIGWINCH action) and reports "editor left: WHAT" for each that it kept.
//
// -x ends the process with _exit through the library's exit hook, as the
// shell does, and makes the key Ctrl-\ end it through a library routine
// in the middle of the edit (as xmalloc does when memory runs out); the
// hook checks what the editor gave back first.
//
//   cmdedit [-p PROMPT] [-o REPORT] [-n LINES] [-x]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <termios.h>

#include "lib/libqv.h"
#include "shell/cmdedit_internal.h"

static volatile sig_atomic_t interrupted;
static FILE *out;

// What the editor borrows, as it was before the first line.
static struct termios start_modes;
static bool start_is_terminal;
static sigset_t start_mask;
static struct sigaction start_winch;

static void record_start()
{
    start_is_terminal = tcgetattr(0, &start_modes) == 0;
    sigprocmask(SIG_SETMASK, nullptr, &start_mask);
    sigaction(SIGWINCH, nullptr, &start_winch);
}

static void check_given_back()
{
    struct termios modes;
    if (start_is_terminal && tcgetattr(0, &modes) == 0 &&
        (modes.c_lflag != start_modes.c_lflag || modes.c_iflag != start_modes.c_iflag ||
         modes.c_oflag != start_modes.c_oflag ||
         memcmp(modes.c_cc, start_modes.c_cc, sizeof modes.c_cc) != 0))
        fputs("editor left: terminal modes\n", out);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig : {SIGINT, SIGWINCH})
        if (sigismember(&mask, sig) != sigismember(&start_mask, sig))
            fprintf(out, "editor left: signal %d blocked\n", sig);
    struct sigaction winch;
    sigaction(SIGWINCH, nullptr, &winch);
    if (winch.sa_handler != start_winch.sa_handler)
        fputs("editor left: its SIGWINCH handler\n", out);
    fflush(out);
}

static void exit_as_the_shell(int status)
{
    check_given_back();
    fprintf(out, "ended: %d\n", status);
    fflush(out);
    _exit(status);
}

static int (*editor_read_key)();

static int read_key_or_die()
{
    int c = editor_read_key();
    if (c == 0x1c)
        qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return c;
}

static void on_interrupt(int)
{
    interrupted = 1;
}

static void report_text(FILE *out, const char *s, int n)
{
    for (int i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == '\\')
            fputs("\\\\", out);
        else if (c == '\n')
            fputs("\\n", out);
        else if (c < 0x20 || c >= 0x7f)
            fprintf(out, "\\x%02x", c);
        else
            putc(c, out);
    }
}

int main(int argc, char **argv)
{
    const char *prompt = "$ ";
    const char *report = nullptr;
    long lines = -1;
    bool as_shell = false;
    int opt;
    while ((opt = getopt(argc, argv, "p:o:n:x")) != -1) {
        if (opt == 'p')
            prompt = optarg;
        else if (opt == 'o')
            report = optarg;
        else if (opt == 'n')
            lines = strtol(optarg, nullptr, 10);
        else if (opt == 'x')
            as_shell = true;
        else
            return 2;
    }
    out = stdout;
    if (report && !(out = fopen(report, "a"))) {
        perror(report);
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    cmdedit_interrupt_flag = &interrupted;
    record_start();
    if (as_shell) {
        qv_exit_hook = exit_as_the_shell;
        editor_read_key = editor_io.read_key;
        editor_io.read_key = read_key_or_die;
    }

    static char buffer[CMDEDIT_BUFFER_SIZE];
    for (long i = 1; lines < 0 || i <= lines; i++) {
        int n = cmdedit_read_input(prompt, buffer);
        check_given_back();
        if (n < 0) {
            fputs("interrupted\n", out);
            interrupted = 0;
        } else {
            fprintf(out, "line %d: ", n);
            report_text(out, buffer, n);
            putc('\n', out);
        }
        fflush(out);
    }
    return 0;
}
