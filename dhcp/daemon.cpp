#include "dhcp/daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/evtrec.h"

int ledra_detached = 0;
const char *pidfile_path = nullptr;
int ledra_signal_pair[2] = {-1, -1};

static const char *const ledra_level_names[] = {
    "EMERGENCY!", "ALERT!", "critical!", "warning", "error", "info", "debug",
};

void ledra_logging(int level, const char *fmt, ...) {
    if (ledra_detached)
        return;
    int saved = errno;
    const char *name = (level >= 0 && level < 7) ? ledra_level_names[level] : "debug";
    fputs(name, stdout);
    fputs(", ", stdout);
    va_list ap;
    va_start(ap, fmt);
    errno = saved; // for %m
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    errno = saved;
}

// ---- pid file -------------------------------------------------------------

int pidfile_acquire(const char *pidfile) {
    if (!pidfile)
        return -1;
    // No link is followed and only a regular file is taken: the pid file
    // lives in a shared folder and is written as root.
    int fd = open(pidfile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        ledra_logging(LEDRA_ERROR, "Unable to open pidfile %s: %m\n", pidfile);
        return fd;
    }
    struct stat st;
    int refused = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = EINVAL;
    // Planted by another user in a folder anyone may write to: they could
    // hold its lock (and stop us before we serve) or rewrite what we wrote.
    else if (st.st_uid != 0 && st.st_uid != geteuid())
        refused = EPERM;
    // Another name of some file (a hard link made there): writing it would
    // truncate that file.
    else if (st.st_nlink != 1)
        refused = EMLINK;
    if (refused) {
        close(fd);
        errno = refused;
        ledra_logging(LEDRA_ERROR, "Unable to open pidfile %s: %m\n", pidfile);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Held by another process: a daemon runs with this file. Never wait
    // for it; never remove its file on the way out.
    if (lockf(fd, F_TLOCK, 0) != 0 && (errno == EACCES || errno == EAGAIN)) {
        ledra_logging(LEDRA_ERROR, "pidfile %s is locked: another daemon runs with it", pidfile);
        pidfile_path = nullptr;
        exit(1);
    }
    if (!pidfile_path)
        atexit(pidfile_delete_at_exit);
    pidfile_path = pidfile;
    return fd;
}

void pidfile_write_release(int pid_fd) {
    if (pid_fd < 0)
        return;
    // Truncated under the lock, so the file reads exactly one line.
    if (ftruncate(pid_fd, 0) == 0)
        lseek(pid_fd, 0, SEEK_SET);
    FILE *out = fdopen(pid_fd, "w");
    if (out) {
        fprintf(out, "%d\n", (int)getpid());
        fclose(out);
    } else {
        close(pid_fd);
    }
}

void pidfile_delete_at_exit() {
    if (pidfile_path)
        unlink(pidfile_path);
}

// ---- start-up and detaching ---------------------------------------------------

void start_log_and_pid(const char *client_server, const char *pidfile) {
    int fd = open("/dev/null", O_RDWR);
    // A failed dup (no descriptor left) ends the step instead of calling
    // dup(-1) for ever.
    while (fd >= 0 && fd < 3)
        fd = dup(fd);
    if (fd >= 3)
        close(fd);
    int pid_fd = pidfile_acquire(pidfile);
    pidfile_write_release(pid_fd);
    fflush(stdout); // lines of the configuration reader may be buffered already
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    ledra_logging(LEDRA_INFO, "%s (v%s) started", client_server, DHCP_VERSION);
}

void background(const char *pidfile) {
    int pid_fd = pidfile_acquire(pidfile);
    fflush(stdout);
    // The starter ends only once the daemon's pid is in the file: whoever
    // started it (a script, the web daemon) then reads the daemon's pid,
    // never the starter's.
    int ready[2];
    bool handshake = pid_fd >= 0 && pipe2(ready, O_CLOEXEC) == 0;
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid > 0) {
        if (handshake) {
            close(ready[1]);
            char c;
            while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }
    setsid();
    ledra_detached++;
    pidfile_write_release(pid_fd);
    if (handshake) {
        close(ready[0]);
        close(ready[1]);
    }
}

// ---- signal pipe ------------------------------------------------------------

void signal_pipe_handler(int sig) {
    int saved = errno;
    send(ledra_signal_pair[1], &sig, sizeof(sig), MSG_DONTWAIT);
    errno = saved;
}

void ledra_sp_setup() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ledra_signal_pair) != 0) {
        perror("socketpair");
        exit(1);
    }
    // As the C library's signal call sets them: interrupted calls resume.
    qv_set_signals({SIGUSR1, SIGUSR2, SIGTERM}, signal_pipe_handler, SA_RESTART);
}

int ledra_sp_fd_set(fd_set *rfds, int extra) {
    FD_ZERO(rfds);
    FD_SET(ledra_signal_pair[0], rfds);
    if (extra >= 0) {
        FD_SET(extra, rfds);
        return extra > ledra_signal_pair[0] ? extra : ledra_signal_pair[0];
    }
    return ledra_signal_pair[0];
}

int ledra_sp_read(fd_set *rfds) {
    if (ledra_signal_pair[0] < 0 || !FD_ISSET(ledra_signal_pair[0], rfds))
        return 0;
    int sig;
    // Events are whole 4-byte writes on a stream; collect all four bytes.
    size_t got = 0;
    while (got < sizeof(sig)) {
        ssize_t n = read(ledra_signal_pair[0], (char *)&sig + got, sizeof(sig) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return sig;
}

void ledra_sp_ipc_inform(int code) {
    if (send(ledra_signal_pair[1], &code, sizeof(code), MSG_DONTWAIT) < 0)
        perror("ledra_sp_ipc_inform send");
}

// ---- seams ------------------------------------------------------------------

void dhcp_record_event(int level, const char *text) {
    evtrecd(level, EVTREC_TYPE_DHCP, "%s", text);
}

void dhcp_vevent(const dhcp_io_ops &io, int level, const char *fmt, va_list ap) {
    char text[500];
    vsnprintf(text, sizeof(text), fmt, ap);
    io.record(level, text);
}
