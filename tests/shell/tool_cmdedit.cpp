// tool: product objects
// Reads lines with the shell's line editor on its terminal, as the shell
// will, and reports each one: "line N: TEXT" with TEXT in C escapes, or
// "interrupted" when a SIGINT gave the line up. Reports go to the file
// named by -o (so the terminal shows only what the editor drew), else to
// standard output after the line.
//
//   cmdedit [-p PROMPT] [-o REPORT] [-n LINES]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shell/cmdedit.h"

static volatile sig_atomic_t interrupted;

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
    int opt;
    while ((opt = getopt(argc, argv, "p:o:n:")) != -1) {
        if (opt == 'p')
            prompt = optarg;
        else if (opt == 'o')
            report = optarg;
        else if (opt == 'n')
            lines = strtol(optarg, nullptr, 10);
        else
            return 2;
    }
    FILE *out = stdout;
    if (report && !(out = fopen(report, "a"))) {
        perror(report);
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    cmdedit_interrupt_flag = &interrupted;

    static char buffer[CMDEDIT_BUFFER_SIZE];
    for (long i = 1; lines < 0 || i <= lines; i++) {
        int n = cmdedit_read_input(prompt, buffer);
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
