// init's signals: the handlers only record what was asked for; the waits
// of init (wait points) act on the requests in arrival order. A request's
// work may itself wait, and requests arriving then are acted on inside it,
// as a handler would have run inside another; a signal's own request waits
// until its earlier work is done, as a signal is blocked in its handler.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "init/init_internal.h"

namespace {

enum work_code : int {
    WORK_NONE = 0,
    WORK_RESTART,
    WORK_RELOAD,
    WORK_HALT,
    WORK_REBOOT,
    WORK_CAD,
    WORK_STOP,
};

constexpr int request_signals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGINT,
                                   SIGTERM, SIGCONT, SIGTSTP, SIGCHLD};

constexpr int max_sig = 65;

// Written by the handlers (which run only inside a wait point, one at a
// time), read and cleared by the wait points.
volatile sig_atomic_t pending_work[max_sig];
volatile sig_atomic_t pending_seq[max_sig];
volatile sig_atomic_t request_seq;
volatile sig_atomic_t signal_caught;
int in_progress[max_sig];

sigset_t start_mask;   // the mask init started with: children get it back
sigset_t blocked_mask; // start_mask and the request signals
sigset_t wake_mask;    // start_mask without the request signals
sigset_t child_mask;   // blocked_mask without SIGCHLD: waits of the shutdown

void record(int sig, int work) {
    if (sig <= 0 || sig >= max_sig) return;
    pending_work[sig] = work;
    request_seq = request_seq + 1;
    pending_seq[sig] = request_seq;
    signal_caught = 1;
}

void on_child(int) {}

void set_handler(int sig, void (*handler)(int)) {
    // One handler at a time; no restart, so a wait ends at once.
    sigset_t requests;
    sigemptyset(&requests);
    for (int s : request_signals) sigaddset(&requests, s);
    qv_set_signals({sig}, handler, 0, nullptr, &requests);
}

void plain_sleep(unsigned seconds) {
    struct timespec ts = {time_t(seconds), 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The kernel keeps a blocked signal pending across exec; ignoring a signal
// drops it. So nothing asked for during the shutdown reaches the program
// that takes init's place.
void reset_signals_for_exec() {
    for (int s : request_signals) qv_set_signals({s}, SIG_IGN);
    for (int s : request_signals) qv_set_signals({s}, SIG_DFL);
    sigprocmask(SIG_SETMASK, &wake_mask, nullptr);
}

[[noreturn]] void halt_work(int sig) {
    init_bring_down();
    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s",
             "The system is halted. Press Reset or turn off power");
    sync();
    plain_sleep(2);
    init_kernel_reboot(sig == SIGUSR2 ? RB_POWER_OFF : RB_HALT_SYSTEM);
    init_hang();
}

[[noreturn]] void reboot_work() {
    init_bring_down();
    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s",
             "Please stand by while rebooting the system.");
    sync();
    plain_sleep(2);
    init_kernel_reboot(RB_AUTOBOOT);
    init_hang();
}

void restart_work() {
    init_entry *e = init_entry_list;
    while (e && e->kind != INIT_RESTART) e = e->next;
    if (!e) return;
    // The entry may go with the shutdown entries' work; keep its texts.
    char command[sizeof e->command];
    char terminal[sizeof e->terminal];
    memcpy(command, e->command, sizeof command);
    memcpy(terminal, e->terminal, sizeof terminal);

    init_bring_down();
    reset_signals_for_exec();

    close(0);
    close(1);
    close(2);
    if (device_open(terminal, O_RDWR) < 0) {
        struct stat st;
        bool missing = stat(terminal, &st) != 0;
        // Keep 0-2 taken so the log's own opens never land there.
        int fd = open("/dev/null", O_RDWR);
        while (fd >= 0 && fd < 2) fd = dup(fd);
        if (missing)
            init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "device '%s' does not exist.", terminal);
        else
            init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "Bummer, can't open %s", terminal);
        // Halting waits for children again: wake on their end.
        set_handler(SIGCHLD, on_child);
        halt_work(SIGUSR1);
    }
    init_tty_sane(0);
    if (dup(0) < 0 || dup(0) < 0) {
        // Without them the command still runs on descriptor 0.
    }
    execl(command, command, static_cast<char *>(nullptr));
    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "exec of '%s' failed: %m", command);
    sync();
    plain_sleep(2);
    init_kernel_reboot(RB_HALT_SYSTEM);
    init_hang();
}

void stop_work() {
    int saved = errno;
    while (!init_cont_flag) init_wait_signal(nullptr);
    init_cont_flag = 0;
    errno = saved;
}

void do_work(int sig, int work) {
    switch (work) {
    case WORK_RESTART:
        restart_work();
        break;
    case WORK_RELOAD:
        init_reload_tab();
        break;
    case WORK_HALT:
        halt_work(sig);
    case WORK_REBOOT:
        reboot_work();
    case WORK_CAD:
        init_run_kind(INIT_CTRLALTDEL);
        break;
    case WORK_STOP:
        stop_work();
        break;
    default:
        break;
    }
}

} // namespace

volatile int init_cont_flag;
int init_shutting_down;

void init_on_restart(int sig) { record(sig, WORK_RESTART); }
void init_on_reload(int sig) { record(sig, WORK_RELOAD); }
void init_on_halt(int sig) { record(sig, WORK_HALT); }
void init_on_reboot(int sig) { record(sig, WORK_REBOOT); }
void init_on_cad(int sig) { record(sig, WORK_CAD); }

void init_on_stop(int sig) {
    init_cont_flag = 0;
    record(sig, WORK_STOP);
}

void init_on_cont(int) {
    init_cont_flag = 1;
    signal_caught = 1;
    // A continue cancels a stop not yet acted on, as the kernel drops a
    // pending stop signal when a continue is sent.
    pending_seq[SIGTSTP] = 0;
}

void init_install_handlers() {
    sigprocmask(SIG_SETMASK, nullptr, &start_mask);
    blocked_mask = start_mask;
    wake_mask = start_mask;
    for (int s : request_signals) {
        sigaddset(&blocked_mask, s);
        sigdelset(&wake_mask, s);
    }
    child_mask = blocked_mask;
    sigdelset(&child_mask, SIGCHLD);
    // Handlers run only while init waits, never in the middle of its work.
    sigprocmask(SIG_SETMASK, &blocked_mask, nullptr);
    set_handler(SIGHUP, init_on_restart);
    set_handler(SIGQUIT, init_on_restart);
    set_handler(SIGUSR1, init_on_halt);
    set_handler(SIGUSR2, init_on_halt);
    set_handler(SIGINT, init_on_cad);
    set_handler(SIGTERM, init_on_reboot);
    set_handler(SIGCONT, init_on_cont);
    set_handler(SIGTSTP, init_on_stop);
    // SIGSTOP cannot be caught; the kernel stops init itself.
    set_handler(SIGCHLD, on_child);
}

void init_switch_to_reload() {
    // A hang-up sent while the start-up entries ran still means a restart,
    // even when no wait came after it: let what is pending in first.
    sigset_t held;
    sigprocmask(SIG_SETMASK, &wake_mask, &held);
    sigprocmask(SIG_SETMASK, &held, nullptr);
    init_act_on_requests();
    set_handler(SIGHUP, init_on_reload);
}

void init_child_signals() {
    for (int s : request_signals) qv_set_signals({s}, SIG_DFL);
    sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}

bool init_act_on_requests() {
    bool caught = signal_caught;
    signal_caught = 0;
    while (!init_shutting_down) {
        int best = 0;
        for (int s = 1; s < max_sig; s++) {
            if (pending_seq[s] && !in_progress[s] &&
                (best == 0 || pending_seq[s] < pending_seq[best]))
                best = s;
        }
        if (!best) break;
        int work = pending_work[best];
        pending_seq[best] = 0;
        in_progress[best] = 1;
        do_work(best, work);
        in_progress[best] = 0;
    }
    return caught;
}

bool init_wait_signal(const struct timespec *limit) {
    ppoll(nullptr, 0, limit, init_shutting_down ? &child_mask : &wake_mask);
    return init_act_on_requests();
}

void init_bring_down() {
    init_run_kind(INIT_SHUTDOWN);
    sigset_t all;
    sigemptyset(&all);
    for (int s : request_signals) sigaddset(&all, s);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    init_shutting_down = 1;
    init_kernel_reboot(RB_ENABLE_CAD);

    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s", "The system is going down NOW !!");
    sync();
    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s", "Sending SIGTERM to all processes.");
    kill(-1, SIGTERM);
    plain_sleep(1);
    sync();
    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s", "Sending SIGKILL to all processes.");
    kill(-1, SIGKILL);
    plain_sleep(1);
    sync();
}

void init_kernel_reboot(unsigned long command) {
    // Issued from a child: process 1 itself must never end in the call.
    pid_t pid = fork();
    if (pid == 0) {
        reboot(int(command));
        _exit(0);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void init_hang() {
    for (;;) {
        struct timespec one = {1, 0};
        init_wait_signal(&one);
    }
}

void init_wait_for(int pid) {
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        init_wait_signal(nullptr);
    }
}
