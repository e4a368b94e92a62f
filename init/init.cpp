// init and linuxrc: process 1. Chooses the console, builds the entry list,
// runs the start-up entries, then keeps the respawn and askfirst entries
// alive and reaps every child.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "core/entries.h"
#include "init/init_internal.h"

char init_console[32] = "/dev/console";

namespace {

constexpr const char *init_environment[][2] = {
    {"HOME", "/"},
    {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
    {"SHELL", "/bin/sh"},
    {"USER", "root"},
};

constexpr char shell_metachars[] = "~`!$^&*()=|\\{}[];\"'<>?";

void set_console(const char *path) { safe_strncpy(init_console, path, sizeof init_console); }

// Never taking the console as controlling terminal: see give_up_terminal.
int open_console_probe() { return open(init_console, O_RDONLY | O_NONBLOCK | O_NOCTTY); }

// A restart executes init in place of the old one, which had made the
// restart terminal its controlling terminal; setsid cannot drop it, as init
// already leads its session. Kept, no console session could have that
// terminal and a ^C typed there would reach init as ctrl-alt-del. The
// kernel sends init's group a hang-up and a continue as the terminal goes:
// ignored meanwhile, so they neither restart nor end init.
void give_up_terminal() {
    struct sigaction old[2];
    qv_set_signals({SIGHUP, SIGCONT}, SIG_IGN, 0, old);
    if (ioctl(0, TIOCNOTTY) != 0) {
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            ioctl(fd, TIOCNOTTY);
            close(fd);
        }
    }
    qv_restore_signals({SIGHUP, SIGCONT}, old);
}

void choose_console() {
    const char *from_env = getenv("CONSOLE");
    if (!from_env) from_env = getenv("console");
    bool chosen = true;
    struct serial_struct sr;
    struct vt_stat vt;
    if (from_env) {
        set_console(from_env);
    } else if (ioctl(0, TIOCGSERIAL, &sr) == 0) {
        snprintf(init_console, sizeof init_console, "/dev/ttyS%d", sr.line);
    } else if (ioctl(0, VT_GETSTATE, &vt) == 0) {
        snprintf(init_console, sizeof init_console, "/dev/tty%d", int(vt.v_active));
    } else {
        set_console("/dev/console");
        chosen = false;
    }

    int fd = open_console_probe();
    if (fd < 0 && chosen) {
        set_console("/dev/console");
        fd = open_console_probe();
    }
    if (fd < 0) {
        set_console("/dev/tty0");
        fd = open_console_probe();
    }
    if (fd < 0) {
        set_console("/dev/null");
        return;
    }
    if (ioctl(fd, TIOCGSERIAL, &sr) == 0) {
        const char *term = getenv("TERM");
        if (!term || strcmp(term, "linux") == 0) setenv("TERM", "vt102", 1);
    } else if (!getenv("TERM")) {
        setenv("TERM", "linux", 1);
    }
    close(fd);
}

// Descriptors 0-2 stay on /dev/null while init has no console open, so
// the files and sockets init opens later never take their place.
void hold_standard_descriptors() {
    int fd = open("/dev/null", O_RDWR | O_NOCTTY);
    while (fd >= 0 && fd < 2) fd = dup(fd);
    if (fd > 2) close(fd);
}

void wait_exact(pid_t pid) {
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid || (r < 0 && errno == ECHILD)) return;
    }
}

void log_open_failure(const char *terminal) {
    struct stat st;
    if (stat(terminal, &st) != 0)
        init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "device '%s' does not exist.", terminal);
    else
        init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "Bummer, can't open %s", terminal);
}

[[noreturn]] void exec_entry(const init_entry *e) {
    static char exec_text[264];
    static char words[256];
    char *args[256];
    int n = 0;
    if (strpbrk(e->command, shell_metachars)) {
        snprintf(exec_text, sizeof exec_text, "exec %s", e->command);
        args[n++] = const_cast<char *>(qv_default_login_shell + 1);
        args[n++] = const_cast<char *>("-c");
        args[n++] = exec_text;
    } else {
        safe_strncpy(words, e->command, sizeof words);
        char *save = nullptr;
        for (char *w = strtok_r(words, " \t", &save); w && n < 255; w = strtok_r(nullptr, " \t", &save))
            args[n++] = w;
    }
    args[n] = nullptr;

    const char *program = n ? args[0] : "";
    if (program[0] == '-') {
        program++;
        char *arg0 = nullptr;
        if (char *copy = strdup(program)) {
            const char *last = qv_get_last_path_component(copy);
            arg0 = static_cast<char *>(malloc(strlen(last) + 2));
            if (arg0) {
                arg0[0] = '-';
                strcpy(arg0 + 1, last);
            }
        }
        if (!arg0) {
            init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s", qv_msg_memory_exhausted);
            arg0 = const_cast<char *>(program);
        }
        args[0] = arg0;
    }

    if (e->kind == INIT_ASKFIRST) {
        static constexpr char prompt[] = "\nPlease press Enter to activate this console. ";
        qv_full_write(1, prompt, sizeof prompt - 1);
        char c;
        while (safe_read(0, &c, 1) == 1 && c != '\n') {
        }
    }

    init_log(INIT_LOG_SYSLOG, "Starting pid %d, console %s: '%s'", int(getpid()), e->terminal,
             program);
    if (n) execv(program, args);
    else errno = ENOENT;
    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "Bummer, could not run '%s': %m", program);
    _exit(255);
}

struct timespec one_second_from_now() {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += 1;
    return end;
}

// The time left until end; false when it has passed.
bool time_left(const struct timespec &end, struct timespec *left) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left->tv_sec = end.tv_sec - now.tv_sec;
    left->tv_nsec = end.tv_nsec - now.tv_nsec;
    if (left->tv_nsec < 0) {
        left->tv_nsec += 1000000000L;
        left->tv_sec--;
    }
    return left->tv_sec >= 0;
}

// Sleeps one second; a signal (other than a child's end) ends it early.
void sleep_one_second() {
    struct timespec end = one_second_from_now(), left;
    while (time_left(end, &left))
        if (init_wait_signal(&left)) return;
}

// A kept entry whose fork failed waits for the next turn of the loop.
bool retry_pending() {
    for (init_entry *e = init_entry_list; e; e = e->next)
        if ((e->kind & INIT_KEPT_KINDS) && e->pid == 0 && e->fork_failed) return true;
    return false;
}

// Blocks until a child ends (its pid), a signal arrives (0) or there are
// no children (-1). While an entry waits to be forked again, the wait ends
// (0) after a second too: with other children running for good, no child
// may end for a long time, and the entry would stay down all along.
int wait_any_child() {
    bool bounded = retry_pending();
    struct timespec end = one_second_from_now(), left;
    for (;;) {
        int status;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r > 0) return r;
        if (r < 0) return -1;
        if (bounded && !time_left(end, &left)) return 0;
        if (init_wait_signal(bounded ? &left : nullptr)) return 0;
    }
}

void on_log_tick(int) {}

} // namespace

void init_log(int destinations, const char *fmt, ...) {
    char buf[1024];
    buf[0] = '\r';
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + 1, 1022, fmt, ap);
    va_end(ap);
    size_t len = strlen(buf);
    if (destinations & INIT_LOG_SYSLOG) {
        // The C library's client waits while the log daemon's queue is
        // full: a daemon that stops reading would stop init (or a child
        // before its exec) for good. A tick interrupts each send; the
        // client then tries once more and drops the record.
        struct sigaction old_action;
        qv_set_signals({SIGALRM}, on_log_tick, 0, &old_action);
        sigset_t alarm_only, old_mask;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm_only, &old_mask);
        struct itimerval tick = {{1, 0}, {1, 0}}, old_timer;
        setitimer(ITIMER_REAL, &tick, &old_timer);
        openlog(qv_applet_name, 0, LOG_DAEMON);
        syslog(LOG_INFO, "%s", buf);
        closelog();
        setitimer(ITIMER_REAL, &old_timer, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        qv_restore_signals({SIGALRM}, &old_action);
    }
    buf[len] = '\n';
    buf[len + 1] = '\0';
    if (destinations & INIT_LOG_CONSOLE) {
        int fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            qv_full_write(fd, buf, len + 1);
            close(fd);
        }
    }
}

void init_tty_sane(int fd) {
    struct termios tty;
    if (tcgetattr(fd, &tty) != 0) return;
    tty.c_cc[VINTR] = 0x03;
    tty.c_cc[VQUIT] = 0x1c;
    tty.c_cc[VERASE] = 0x7f;
    tty.c_cc[VKILL] = 0x15;
    tty.c_cc[VEOF] = 0x04;
    tty.c_cc[VSTART] = 0x11;
    tty.c_cc[VSTOP] = 0x13;
    tty.c_cc[VSUSP] = 0x1a;
    tty.c_line = 0;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(fd, TCSANOW, &tty);
}

int init_spawn(init_entry *e) {
    // SIGCHLD stays blocked in init outside its waits.
    pid_t pid = fork();
    if (pid != 0) return pid;

    close(0);
    close(1);
    close(2);
    init_child_signals();
    setsid();
    if (device_open(e->terminal, O_RDWR) < 0) {
        hold_standard_descriptors();
        log_open_failure(e->terminal);
        _exit(1);
    }
    init_tty_sane(0);
    if (dup(0) < 0 || dup(0) < 0) {
        // The command still gets the terminal on descriptor 0.
    }

    if (e->kind & INIT_WAITED_KINDS) {
        pid_t child = fork();
        if (child < 0) {
            init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s", "Can't fork!");
            _exit(1);
        }
        if (child > 0) {
            // Stay until the command ends, then take the terminal back from
            // the command's session.
            qv_set_signals({SIGINT, SIGTSTP, SIGQUIT}, SIG_IGN);
            qv_set_signals({SIGCHLD}, SIG_DFL);
            wait_exact(child);
            if (tcgetpgrp(0) == getpid()) {
                pid_t taker = fork();
                if (taker < 0) {
                    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s", "Can't fork!");
                    _exit(1);
                }
                if (taker == 0) {
                    setsid();
                    ioctl(0, TIOCSCTTY, 1);
                    _exit(0);
                }
                wait_exact(taker);
            }
            _exit(0);
        }
    }
    exec_entry(e);
}

int init_main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "-q") == 0) return kill_init(SIGHUP);
    if (getpid() != 1 && !strstr(qv_applet_name, "linuxrc")) qv_show_usage();

    if (getpid() == 1) give_up_terminal();
    init_install_handlers();
    init_kernel_reboot(RB_DISABLE_CAD);
    choose_console();

    close(0);
    close(1);
    close(2);
    int fd = device_open(init_console, O_RDWR | O_NOCTTY);
    if (fd == 0) init_tty_sane(0);
    if (fd >= 0) close(fd);
    hold_standard_descriptors();

    if (chdir("/") != 0) {
        // Nothing better to be in.
    }
    setsid();
    for (const auto &var : init_environment) setenv(var[0], var[1], 1);

    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "init started:  %s", qv_msg_full_version);

    if (argc > 1 && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0 ||
                     strcmp(argv[1], "1") == 0))
        init_entry_add(INIT_RESPAWN, qv_default_login_shell, "");
    else
        init_load_tab();

    for (int i = 0; i < argc; i++) {
        size_t len = strlen(argv[i]);
        memset(argv[i], 0, len);
        if (i == 0) memcpy(argv[0], "init", len < 4 ? len : 4);
    }

    init_run_kind(INIT_SYSINIT);
    init_run_kind(INIT_WAIT);
    init_run_kind(INIT_ONCE);
    init_switch_to_reload();

    for (;;) {
        init_run_kind(INIT_RESPAWN);
        init_run_kind(INIT_ASKFIRST);
        sleep_one_second();
        int pid = wait_any_child();
        while (pid > 0) {
            for (init_entry *e = init_entry_list; e; e = e->next) {
                if (e->pid == pid) {
                    e->pid = 0;
                    init_log(INIT_LOG_SYSLOG,
                             "Process '%s' (pid %d) exited.  Scheduling it for restart.",
                             e->command, pid);
                }
            }
            int status;
            pid = waitpid(-1, &status, WNOHANG);
        }
    }
}
