// Redirection, program search and wait: redirection targets opened by the
// shell, descriptor plans carried out by children, saved descriptors of
// compound commands, the PATH search, and the wait with its signal reports.
#include "shell/redir.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/libqv.h"
#include "shell/area.h"
#include "shell/cycle.h"
#include "shell/exec.h"
#include "shell/expand.h"
#include "shell/input.h"
#include "shell/lexer.h"
#include "shell/parser.h"
#include "shell/vars.h"

namespace msh {

// Signal n is bit n % 64 of word n / 64, so signal 65 is bit 1 of word 1. note_caught and
// reset_caught_signals change the map, while program starts and interruptible waits only read it.
unsigned long long caught_signals[2];

namespace {

// Saved descriptors form a stack shared by nested compound commands. A caller notes saved_fd_depth
// first and later hands that depth to restore_saved_fds, which undoes just the entries above it.
constexpr int SAVED_FDS = 64;
struct saved_fd {
    int unit;
    // The copy sits at or above FD_FLOOR; -1 records that the unit was not open, so restoring
    // means closing it.
    int copy;
};
saved_fd saved_fds[SAVED_FDS];
int saved_count;

// The texts of signal deaths, by the signal's meaning on this target (the
// numbers differ between targets: MIPS has SIGBUS at 10, where x86 has
// SIGUSR1). An interrupt and a broken pipe are quiet; a signal without a
// row is reported by its number.
struct signal_text {
    int number;
    const char *text;
};
constexpr signal_text signal_texts[] = {
    {SIGHUP, "Hangup"},   {SIGINT, nullptr},       {SIGQUIT, "Quit"},
    {SIGILL, "Illegal instruction"}, {SIGTRAP, "Trace/BPT trap"}, {SIGABRT, "Abort"},
    {SIGBUS, "Bus error"}, {SIGFPE, "Floating Point Exception"}, {SIGKILL, "Killed"},
    {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},    {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, nullptr},   {SIGALRM, "Alarm clock"}, {SIGTERM, "Terminated"},
};

// The row of signal n, or none.
const signal_text *signal_row(int n) {
    for (const signal_text &t : signal_texts)
        if (t.number == n)
            return &t;
    return nullptr;
}

// The path begins at the second character of the library's string, so the first is skipped.
const char *shell_path() { return qv_default_login_shell + 1; }

int open_retry(const char *name, int flags) {
    for (;;) {
        // Close-on-exec keeps the shell's own descriptor out of executed programs. The copy that
        // dup2 later makes at the wanted unit lacks that flag and so survives the exec.
        int fd = open(name, flags | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR)
            return fd;
        // A signal broke off the open: a pending interrupt gets its chance here before the call is
        // repeated.
        check_interrupt();
    }
}

// TARGET_FD hands over a newly opened descriptor that the caller must close, whereas TARGET_DUP
// names a borrowed one that must stay open. TARGET_SKIP leaves the unit to the pipe, and
// TARGET_FAIL asks for the list to be abandoned.
enum { TARGET_FAIL, TARGET_SKIP, TARGET_FD, TARGET_DUP, TARGET_CLOSE };

// A child's report of a failed redirection, written where its standard
// error goes at that point (errfd; -1 when it is closed).
void child_report(int errfd, const char *name, const char *text, const char *verb) {
    if (errfd < 0)
        return;
    // One writev sends the pieces as a single message without building it in a buffer.
    struct iovec iov[4] = {
        {const_cast<char *>(name), strlen(name)},
        {const_cast<char *>(text), strlen(text)},
        {const_cast<char *>(verb), strlen(verb)},
        {const_cast<char *>("\n"), 1},
    };
    writev(errfd, iov, 4);
}

// Opens the target of one redirection (at a descriptor at or above the
// floor) or names the descriptor it duplicates. With as_child, a failure
// is reported as the child would report it, to errfd.
int open_target(redirection *r, int *in, int *out, int act, int *unit, int *fd, int as_child,
                int errfd) {
    // A unit of -1 means that no number was written: input and here documents then take 0, output
    // takes 1.
    int u = r->unit;
    if (u == -1)
        u = (r->flags & (REDIR_IN | REDIR_HERE)) ? 0 : 1;
    *unit = u;
    // The pipe wins.
    if ((u == 0 && (in || (act & EXEC_PIPED_IN))) || (u == 1 && (out || (act & EXEC_PIPED_OUT))))
        return TARGET_SKIP;
    // A redirection that lost to a pipe has already returned, so its name is not expanded and its
    // file is neither created nor truncated.
    const char *verb = (r->flags & (REDIR_IN | REDIR_HERE)) ? "open" : "create";
    const char *name = "here file";
    if (!(r->flags & REDIR_HERE)) {
        name = expand_string(r->name, EXP_SUBST | EXP_TRIM);
        if (!name)
            return TARGET_FAIL;
    }
    int flags = r->flags;
    if (flags & REDIR_DUP) {
        // Just one digit or "-" is accepted: ">&2" passes, while ">&10" fails because name[1] is
        // set. A user's redirection therefore cannot name the descriptors from FD_FLOOR up, where
        // the shell keeps its own.
        if (!name[0] || name[1] || !(isdigit(static_cast<unsigned char>(name[0])) || name[0] == '-')) {
            if (as_child) {
                child_report(errfd, name, ": illegal >& argument", "");
            } else {
                print_error_text(name);
                shell_error(": illegal >& argument");
            }
            return TARGET_FAIL;
        }
        if (name[0] == '-')
            return TARGET_CLOSE;
        *fd = name[0] - '0';
        return TARGET_DUP;
    }
    int f = -1;
    if (flags & REDIR_HERE)
        f = open_here_document(r->doc);
    else if ((flags & REDIR_OUT) && (flags & REDIR_APPEND))
        f = open_retry(name, O_WRONLY | O_APPEND | O_CREAT);
    else if (flags & REDIR_OUT)
        f = open_retry(name, O_WRONLY | O_CREAT | O_TRUNC);
    else if (flags & REDIR_IN)
        f = open_retry(name, O_RDONLY);
    // open returns the lowest free number, which may be a unit that another redirection is about
    // to replace. Moving it to 10 or higher keeps a later dup2 from overwriting it.
    if (f >= 0)
        f = move_fd_up(f);
    if (f < 0) {
        if (as_child) {
            child_report(errfd, name, ": cannot ", verb);
        } else {
            print_error_text(name);
            print_error_text(": cannot ");
            shell_warning(verb);
        }
        return TARGET_FAIL;
    }
    *fd = f;
    return TARGET_FD;
}

// The shell's descriptor that a child would have at unit after the first
// `upto` moves of its plan and its pipes; -1 when it would be closed.
int planned_fd(const fd_plan *plan, int upto, int unit, int *in, int *out) {
    // The search runs backwards because the latest move to a unit decides. For ">f 2>&1" with f
    // open at 12, the moves are 1 from 12 and 2 from 1. Asking for unit 2 finds the second move,
    // then asks for unit 1 among the moves before it and gets 12. With the order reversed, unit 2
    // leads to the original unit 1 or the pipe. Since upto shrinks at each step, the recursion
    // ends.
    for (int i = upto - 1; i >= 0; i--) {
        const fd_move *m = &plan->moves[i];
        if (m->unit != unit)
            continue;
        if (m->from < FD_FLOOR && m->from >= 0) // a copy of another unit
            return planned_fd(plan, i, m->from, in, out);
        return m->from;
    }
    // No move touched the unit, so the pipes decide, as they are put in place before the plan's
    // moves.
    if (unit == 0 && in)
        return in[0];
    if (unit == 1 && out)
        return out[1];
    return unit;
}

int count_of(redirection **list) {
    int n = 0;
    while (list && list[n])
        n++;
    return n;
}

} // namespace

int prepare_redirections(redirection **list, int *in, int *out, int act, fd_plan *plan,
                         int as_child) {
    int n = count_of(list);
    plan->count = plan->nopened = 0;
    plan->moves = nullptr;
    plan->opened = nullptr;
    if (!n)
        return 0;
    // Both arrays are sized for the whole list, the upper limit: skipped redirections add no move,
    // and only opened targets enter the second array.
    plan->moves = static_cast<fd_move *>(alloc_space(unsigned(sizeof(fd_move) * size_t(n))));
    plan->opened = static_cast<int *>(alloc_space(unsigned(sizeof(int) * size_t(n))));
    for (int i = 0; i < n; i++) {
        int unit, fd = -1;
        // This is worked out anew for each entry, because an earlier redirection in the same list
        // may already have sent the child's standard error elsewhere. Nothing has really been
        // moved yet in the shell.
        int errfd = as_child ? planned_fd(plan, plan->count, 2, in, out) : 2;
        int kind = open_target(list[i], in, out, act, &unit, &fd, as_child, errfd);
        if (kind == TARGET_FAIL) {
            close_plan(plan);
            return 1;
        }
        if (kind == TARGET_SKIP)
            continue;
        // Just the opened descriptors are listed for close_plan; a duplicated one belongs to
        // someone else and must not be closed with the plan.
        if (kind == TARGET_FD)
            plan->opened[plan->nopened++] = fd;
        plan->moves[plan->count].unit = unit;
        plan->moves[plan->count].from = kind == TARGET_CLOSE ? -1 : fd;
        plan->count++;
    }
    return 0;
}

void close_plan(fd_plan *plan) {
    for (int i = 0; i < plan->nopened; i++)
        close(plan->opened[i]);
    // Clearing the count makes a second call do nothing, instead of closing numbers that may have
    // been reused meanwhile.
    plan->nopened = 0;
}

int apply_redirections(redirection **list, int *in, int *out, int act, int save) {
    // Each redirection takes effect before the next is looked at, so "2>&1" sees an earlier ">f".
    // After a failure the earlier ones remain in force; a caller that saved them undoes them
    // through restore_saved_fds.
    for (int i = 0; list && list[i]; i++) {
        int unit, fd = -1;
        int kind = open_target(list[i], in, out, act, &unit, &fd, 0, 2);
        if (kind == TARGET_FAIL)
            return 1;
        if (kind == TARGET_SKIP)
            continue;
        if (save) {
            // The room is checked before the unit is touched, so a full stack leaves the unit as
            // it was. The target just opened has no other owner and is closed here.
            if (saved_count == SAVED_FDS) {
                if (kind == TARGET_FD)
                    close(fd);
                shell_error("too many files open in shell");
                return 1;
            }
            // The copy must be made before the close or dup2 below destroys what the unit refers
            // to. An unopened unit yields -1.
            int copy = fcntl(unit, F_DUPFD_CLOEXEC, FD_FLOOR);
            saved_fds[saved_count].unit = unit;
            saved_fds[saved_count].copy = copy;
            saved_count++;
        }
        if (kind == TARGET_CLOSE) {
            close(unit);
        } else if (fd != unit) {
            dup2(fd, unit);
            if (kind == TARGET_FD)
                close(fd);
        }
    }
    return 0;
}

int saved_fd_depth() { return saved_count; }

void restore_saved_fds(int depth) {
    // Newest entries go first, because one unit may be saved twice. With ">a >b", the first entry
    // holds the original output and the second holds a; undoing them in reverse ends at the
    // original.
    while (saved_count > depth) {
        saved_fd *s = &saved_fds[--saved_count];
        if (s->copy >= 0) {
            dup2(s->copy, s->unit);
            close(s->copy);
        } else {
            close(s->unit);
        }
    }
}

char **program_candidates(const char *name) {
    word_block *b = nullptr;
    if (strchr(name, '/')) {
        b = append_word(const_cast<char *>(name), b);
    } else {
        size_t nlen = strlen(name);
        const char *p = var_path->value;
        // The body runs at least once, so an empty list still gives one element. An empty element
        // gives the bare name, meaning the current directory: "/bin::/usr/bin" with "ls" yields
        // "/bin/ls", "ls" and "/usr/bin/ls". The first needs 4 + 1 + 2 + 1 = 8 bytes.
        for (;;) {
            const char *e = strchr(p, ':');
            size_t len = e ? size_t(e - p) : strlen(p);
            // Element, "/" and name must fit the bound; a longer one is
            // skipped.
            size_t need = len + (len ? 1 : 0) + nlen + 1;
            if (need <= size_t(TOKEN_TEXT_SIZE)) {
                char *c = static_cast<char *>(alloc_space(unsigned(need)));
                memcpy(c, p, len);
                if (len)
                    c[len++] = '/';
                memcpy(c + len, name, nlen + 1);
                b = append_word(c, b);
            }
            if (!e)
                break;
            p = e + 1;
        }
    }
    b = append_word(nullptr, b);
    return reinterpret_cast<char **>(take_words(b));
}

void prepare_program(program_start *ps, const char *name, char **argv, char **envp) {
    ps->name = name;
    ps->argv = argv;
    ps->envp = envp;
    ps->candidates = program_candidates(name);
    int n = 0;
    while (argv[n])
        n++;
    // The script form drops argv[0] and puts the shell and the script's path in front, so n + 2
    // slots hold it with the closing null. For {"x", "a", null}, n is 2 and the result is {shell,
    // path, "a", null}; exec_candidates fills the path slot.
    ps->shell_argv = static_cast<char **>(alloc_space(unsigned(sizeof(char *) * size_t(n + 2))));
    ps->shell_argv[0] = const_cast<char *>(shell_path());
    ps->shell_argv[1] = nullptr;
    for (int i = 1; i <= n; i++)
        ps->shell_argv[i + 1] = argv[i];
    size_t nl = strlen(name);
    char *prefix = static_cast<char *>(alloc_space(unsigned(nl + 3)));
    memcpy(prefix, name, nl);
    memcpy(prefix + nl, ": ", 3);
    ps->prefix = prefix;
    // The start is left without redirections or pipes; a caller that needs them sets these fields
    // after this call.
    ps->plan.count = ps->plan.nopened = 0;
    ps->plan.moves = nullptr;
    ps->plan.opened = nullptr;
    ps->in = ps->out = nullptr;
    ps->reset_intquit = 0;
    // A null new set changes nothing and only reads the current mask, so this must run before the
    // caller blocks signals for the start.
    sigprocmask(SIG_SETMASK, nullptr, &ps->mask);
}

const char *exec_candidates(program_start *ps) {
    // Starting at ENOENT makes an empty candidate list, as when every PATH element was too long,
    // come out as "not found".
    int last = ENOENT;
    for (char **c = ps->candidates; *c; c++) {
        // execve comes back only on failure, so each line after it handles an error.
        execve(*c, ps->argv, ps->envp);
        int e = errno;
        if (e == ENOEXEC) {
            // No executable format: the shell runs it as a script.
            ps->shell_argv[1] = *c;
            execve(shell_path(), ps->shell_argv, ps->envp);
            return "no Shell";
        }
        // These two failures end the search, as every further candidate would be given the same
        // arguments and environment.
        if (e == E2BIG)
            return "argument list too long";
        if (e == ENOMEM)
            return qv_msg_memory_exhausted;
        last = e;
    }
    return last == ENOENT ? "not found" : "cannot execute";
}

void start_prepared_program(program_start *ps) {
    // The map is read but not cleared: a vfork child shares the shell's memory, and the shell goes
    // on catching these signals.
    for (int n = 1; n < 128; n++)
        if (caught_signals[n / 64] & (1ull << (n % 64)))
            qv_set_signals({n}, SIG_DFL);
    // A signal that was ignored when the shell started stays ignored in the program as well.
    if (ps->reset_intquit) {
        if (!ignored_at_start(SIGINT))
            qv_set_signals({SIGINT}, SIG_DFL);
        if (!ignored_at_start(SIGQUIT))
            qv_set_signals({SIGQUIT}, SIG_DFL);
    }
    // The mask is lifted only after the handlers are gone; a signal pending until now would
    // otherwise run a shell handler inside the child.
    sigprocmask(SIG_SETMASK, &ps->mask, nullptr);
    if (ps->in) {
        dup2(ps->in[0], 0);
        close(ps->in[0]);
        close(ps->in[1]);
    }
    if (ps->out) {
        dup2(ps->out[1], 1);
        close(ps->out[0]);
        close(ps->out[1]);
    }
    // The moves follow the pipes and keep list order, so "2>&1" in a pipeline copies the pipe end
    // already placed at 1.
    for (int i = 0; i < ps->plan.count; i++) {
        fd_move *m = &ps->plan.moves[i];
        if (m->from >= 0)
            dup2(m->from, m->unit);
        else
            close(m->unit);
    }
    const char *reason = exec_candidates(ps);
    struct iovec iov[3] = {
        {const_cast<char *>(ps->prefix), strlen(ps->prefix)},
        {const_cast<char *>(reason), strlen(reason)},
        {const_cast<char *>("\n"), 1},
    };
    // Descriptor 2 is by now the redirected one, so the message goes where the program's own
    // errors would. _exit skips exit handlers and buffer flushing that belong to the shell.
    writev(2, iov, 3);
    _exit(255);
}

const char *search_and_exec(const char *name, char **argv, char **envp) {
    program_start ps;
    prepare_program(&ps, name, argv, envp);
    return exec_candidates(&ps);
}

namespace {

// The status of a reaped child; a death by a signal is reported ("PID: "
// unless it is the child awaited).
int reaped_status(int w, int st, int pid) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    int n = WTERMSIG(st);
    const signal_text *row = signal_row(n);
    // Only a row with a null text is quiet. A child 812 ended by SIGTERM prints "812: Terminated",
    // or just "Terminated" when it is the one awaited; a signal without a row prints its number.
    bool named = !row || row->text;
    if (named && w != pid) {
        print_error_number(unsigned(w));
        print_error_text(": ");
    }
    if (row && row->text) {
        print_error_text(row->text);
    } else if (!row) {
        print_error_text("Signal ");
        print_error_number(unsigned(n));
        print_error_text(" ");
    }
    if (WCOREDUMP(st))
        print_error_text(" - core dumped");
    if (named)
        print_error_text("\n");
    return -1;
}

// The handler is empty but necessary: by default SIGCHLD is discarded without ending sigsuspend,
// so a child's end would not wake the wait.
void wake(int) {}

} // namespace

int wait_for_child(int pid, int interruptible) {
    int saved = heed_interrupt;
    // Interrupts are not acted on during the wait; the old setting is back before check_interrupt
    // is called at the end.
    heed_interrupt = 0;
    int status = 0;
    sigset_t old, suspend_mask;
    struct sigaction old_chld;
    if (interruptible) {
        // A signal may come just before the wait would block: signals stay
        // blocked between the look at the flags and sigsuspend, which takes
        // them (and a child's end) atomically.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigaddset(&block, SIGINT);
        for (int n = 1; n < 128; n++)
            if (caught_signals[n / 64] & (1ull << (n % 64)))
                sigaddset(&block, n);
        sigprocmask(SIG_BLOCK, &block, &old);
        qv_set_signals({SIGCHLD}, wake, 0, &old_chld);
        // A child's end must wake the wait even when the shell was started
        // with SIGCHLD blocked.
        suspend_mask = old;
        sigdelset(&suspend_mask, SIGCHLD);
    }
    // With a pid, the loop ends when that child is reaped, and others met on the way are reaped
    // and reported too. With -1 it runs until no child is left and keeps the status of the last
    // one reaped. If the pid is never seen, the status stays 0.
    for (;;) {
        int st, w;
        if (interruptible) {
            if (interrupted || traps_pending())
                break;
            w = waitpid(-1, &st, WNOHANG);
            // Zero means that children exist but none has ended. After sigsuspend the flags are
            // looked at again before the next try.
            if (w == 0) {
                sigsuspend(&suspend_mask);
                continue;
            }
        } else {
            w = wait(&st);
        }
        if (w == -1) {
            if (errno != EINTR || interruptible)
                break;
            continue;
        }
        if (!WIFEXITED(st) && !WIFSIGNALED(st))
            continue;
        int s = reaped_status(w, st, pid);
        if (pid == -1 || w == pid)
            status = s;
        if (w == pid)
            break;
    }
    if (interruptible) {
        // The old SIGCHLD action returns before the mask is lifted, so a signal still pending
        // meets that action and not wake.
        qv_restore_signals({SIGCHLD}, &old_chld);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    heed_interrupt = saved;
    if (interrupted) {
        if (interactive_mode) {
            if (interruptible)
                interrupted = 0;
        } else {
            // The child's status is recorded only where no failure is recorded yet, and before
            // check_interrupt, which may not return.
            if (exit_status == 0)
                exit_status = status;
            check_interrupt();
        }
    }
    return status;
}

int open_pipe(int *pv) {
    if (pipe2(pv, O_CLOEXEC) < 0) {
        shell_error("can't create pipe - try again");
        return -1;
    }
    // Both ends are moved before either is tested. move_fd_up closes the original even when it
    // fails, so what remains to close is whichever end came back valid.
    pv[0] = move_fd_up(pv[0]);
    pv[1] = move_fd_up(pv[1]);
    if (pv[0] < 0 || pv[1] < 0) {
        if (pv[0] >= 0)
            close(pv[0]);
        if (pv[1] >= 0)
            close(pv[1]);
        return -1;
    }
    return 0;
}

void close_pipe(int *pv) {
    if (pv) {
        close(pv[0]);
        close(pv[1]);
    }
}

int move_fd_up(int fd) {
    if (fd >= FD_FLOOR || fd < 0)
        return fd;
    int n = fcntl(fd, F_DUPFD_CLOEXEC, FD_FLOOR);
    // The original is closed on success and failure alike; callers must go on with the returned
    // number only.
    close(fd);
    if (n < 0)
        shell_error("too many files open in shell");
    return n;
}

void note_caught(int sig, int caught) {
    // The range keeps sig / 64 at 0 or 1, inside the two words.
    if (sig <= 0 || sig >= 128)
        return;
    if (caught)
        caught_signals[sig / 64] |= 1ull << (sig % 64);
    else
        caught_signals[sig / 64] &= ~(1ull << (sig % 64));
}

void reset_caught_signals() {
    for (int n = 1; n < 128; n++) {
        if (caught_signals[n / 64] & (1ull << (n % 64))) {
            qv_set_signals({n}, SIG_DFL);
            // Unlike start_prepared_program, this clears the map too, so it belongs in a process
            // that does not share memory with the shell.
            note_caught(n, 0);
        }
    }
}

} // namespace msh
