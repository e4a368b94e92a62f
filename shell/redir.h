// Redirection, program search and wait: the operating-system side of
// running a command. A program start is prepared completely in the shell
// (targets opened at descriptors >= 10, close-on-exec; argv, envp and the
// PATH candidates built); the vfork child only resets signals, moves
// descriptors and executes.
#pragma once

#include <csignal>

struct redirection;

namespace msh {

constexpr int FD_FLOOR = 10;

// One descriptor move for a child: from >= 0 becomes unit, from < 0 closes
// unit.
struct fd_move {
    int unit;
    int from;
};

struct fd_plan {
    fd_move *moves;
    int count;
    int *opened; // descriptors the shell opened for the plan
    int nopened;
};

// Opens the targets of a redirection list for a child. For a program the
// failure is reported as the child would report it (no -e exit). Returns 0,
// or 1 after a reported failure (what it opened is closed again).
int prepare_redirections(redirection **list, int *in, int *out, int act, fd_plan *plan,
                         int as_child);
void close_plan(fd_plan *plan);
// Applies redirections to the shell itself; with save, the descriptors
// they replace are kept for restore_saved_fds. 0, or 1 after a failure.
int apply_redirections(redirection **list, int *in, int *out, int act, int save);
int saved_fd_depth();
void restore_saved_fds(int depth);

struct program_start {
    const char *name;
    char **argv;
    char **envp;
    char **candidates;
    char **shell_argv; // "/bin/sh", (path), arguments: for files without a format
    const char *prefix; // "NAME: "
    fd_plan plan;
    int *in, *out;
    int reset_intquit; // default SIGINT and SIGQUIT in the program
    sigset_t mask;     // the signal mask the program starts with
};

void prepare_program(program_start *ps, const char *name, char **argv, char **envp);
// The child's side: async-signal-safe only; writes the prepared message
// and ends with 255 when nothing could be executed.
[[noreturn]] void start_prepared_program(program_start *ps);
// Tries the candidates in this process; returns the reason text.
const char *exec_candidates(program_start *ps);
const char *search_and_exec(const char *name, char **argv, char **envp);
char **program_candidates(const char *name);

int wait_for_child(int pid, int interruptible);
int open_pipe(int *pv);
void close_pipe(int *pv);
int move_fd_up(int fd);

// Signals the shell catches (bit n for signal n), reset in children.
extern unsigned long long caught_signals[2];
void note_caught(int sig, int caught);
void reset_caught_signals();

} // namespace msh
