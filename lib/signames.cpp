// Signal names and numbers, and setting signal actions.
#include "lib/signals.h"

#include <cctype>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Rows for signals a platform lacks are left out; the order stays.
const signal_name_entry signal_name_table[] = {
    {"EXIT", 0},
    {"HUP", SIGHUP},
    {"INT", SIGINT},
    {"QUIT", SIGQUIT},
    {"ILL", SIGILL},
    {"ABRT", SIGABRT},
    {"FPE", SIGFPE},
    {"KILL", SIGKILL},
    {"SEGV", SIGSEGV},
    {"PIPE", SIGPIPE},
    {"ALRM", SIGALRM},
    {"TERM", SIGTERM},
    {"USR1", SIGUSR1},
    {"USR2", SIGUSR2},
    {"CHLD", SIGCHLD},
    {"CONT", SIGCONT},
    {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU},
    {"TRAP", SIGTRAP},
    {"IOT", SIGIOT},
#ifdef SIGEMT
    {"EMT", SIGEMT},
#endif
    {"BUS", SIGBUS},
    {"SYS", SIGSYS},
    {"URG", SIGURG},
    {"IO", SIGIO},
#ifdef SIGPOLL
    {"POLL", SIGPOLL},
#endif
#ifdef SIGCLD
    {"CLD", SIGCLD},
#endif
    {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM},
    {"PROF", SIGPROF},
#ifdef SIGPWR
    {"PWR", SIGPWR},
#endif
    {"WINCH", SIGWINCH},
    {"", 0},
};

// Both row_text and the number-as-text result write here, so a later u_signal_names call can
// overwrite a returned text. The longest possible text is "SIG", eight name characters and the
// terminator, 12 bytes.
static char signal_text[16];

static const char *row_text(const signal_name_entry *row)
{
    if (row == signal_name_table)
        return strcpy(signal_text, "EXIT");
    // The precision stops the copy at the end of the name array, even for a name that fills it
    // without a terminator.
    snprintf(signal_text, sizeof(signal_text), "SIG%.*s", int(sizeof(row->name)), row->name);
    return signal_text;
}

static const signal_name_entry *find_number(int number, int start)
{
    // A nonzero start skips the EXIT row. The first row wins when names share a number: on Linux
    // SIGIOT equals SIGABRT, so the lookup gives ABRT.
    for (const signal_name_entry *r = signal_name_table + (start ? 1 : 0); r->name[0]; r++)
        if (r->number == number)
            return r;
    return nullptr;
}

// With a null str_sig the number in *signo is turned into a name; otherwise str_sig is read as a
// number or a name and *signo receives the number.
const char *u_signal_names(const char *str_sig, int *signo, int startnum)
{
    if (str_sig == nullptr) {
        const signal_name_entry *r = find_number(*signo, startnum);
        return r ? row_text(r) : nullptr;
    }
    if (isdigit(static_cast<unsigned char>(*str_sig))) {
        char *end;
        long v = strtol(str_sig, &end, 10);
        // "9" gives "KILL", without the SIG prefix, while "9x" and 128 are refused. *signo is set
        // before the lookup, so a number without a row still reaches the caller beside the null
        // result.
        if (*end != '\0' || v < 0 || v > 127)
            return nullptr;
        *signo = int(v);
        const signal_name_entry *r = find_number(int(v), 0);
        if (r == nullptr)
            return nullptr;
        if (r == signal_name_table)
            return "EXIT";
        return r->name;
    }
    for (const signal_name_entry *r = signal_name_table + (startnum ? 1 : 0); r->name[0]; r++) {
        bool match = strcasecmp(r->name, str_sig) == 0;
        // "term" and "SIGTERM" both find TERM, but "SIGEXIT" finds nothing because EXIT is not a
        // signal.
        if (!match && r != signal_name_table && strncasecmp(str_sig, "SIG", 3) == 0)
            match = strcasecmp(r->name, str_sig + 3) == 0;
        if (match) {
            *signo = r->number;
            // A negative startnum asks for the number as text: "TERM" gives "15" on Linux instead
            // of "SIGTERM".
            if (startnum < 0) {
                snprintf(signal_text, sizeof(signal_text), "%d", r->number);
                return signal_text;
            }
            return row_text(r);
        }
    }
    return nullptr;
}

int qv_set_signals(std::initializer_list<int> sigs, void (*handler)(int), int flags,
                   struct sigaction *old, const sigset_t *block)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    if (block)
        sa.sa_mask = *block;
    else
        sigemptyset(&sa.sa_mask);
    int result = 0;
    for (int sig : sigs) {
        if (sigaction(sig, &sa, old) != 0)
            result = -1;
        // Advances after a failure too, so slots stay in step with the list.
        if (old)
            old++;
    }
    return result;
}

void qv_restore_signals(std::initializer_list<int> sigs, const struct sigaction *old)
{
    // The list must repeat the order used when the actions were saved, since slots are matched by
    // position.
    for (int sig : sigs)
        sigaction(sig, old++, nullptr);
}
