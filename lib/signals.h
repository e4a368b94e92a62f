// Signal names and numbers, and setting signal actions.
#pragma once

#include <csignal>
#include <initializer_list>

// The name is held in the row (nothing to relocate at start-up); the
// table ends with an empty name.
struct signal_name_entry {
    char name[8];
    int number;
};
extern const signal_name_entry signal_name_table[];
const char *u_signal_names(const char *str_sig, int *signo, int startnum);

// Gives every signal of the list the handler (or SIG_IGN, SIG_DFL). Flags
// as for sigaction: without SA_RESTART a signal ends a blocking call with
// EINTR. While the handler runs its own signal and those of `block` wait.
// `old`, when given, receives one previous action per listed signal, for
// qv_restore_signals. 0, or -1 (errno set) when a signal's action could not
// be set (SIGKILL, SIGSTOP, a number out of range); the others are set and
// that one's `old` slot is left as it was.
int qv_set_signals(std::initializer_list<int> sigs, void (*handler)(int), int flags = 0,
                   struct sigaction *old = nullptr, const sigset_t *block = nullptr);
void qv_restore_signals(std::initializer_list<int> sigs, const struct sigaction *old);
