// syslogd: receives log records on the datagram socket "/var/log", labels,
// filters and time-stamps them, and writes them to the shared-memory ring,
// a file or the console, with an optional copy to a remote log host.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/entries.h"
#include "lib/system.h"
#include "syslog/syslog_common.h"

int localLogLevel = -1;
int remoteLogLevel = -1;

namespace {

// Static so that the exit path still has it.
char socket_path[] = "/var/log";
const char default_log_file[] = "/var/log/messages";

constexpr syslogd_options syslogd_option_defaults = {
    3600, false, default_log_file, nullptr, 514, false, false, false, -1, -1,
};

// What the command line asked for; the records' path reads it.
syslogd_options settings = syslogd_option_defaults;

char host_name[65];
// Label of the last record with a nonzero priority ("%s.%s" or "<%d>").
char last_label[20];

sockaddr_in remote_addr;
int remote_fd = -1;

// The socket file we bound, so that the exit path removes only ours.
dev_t socket_dev;
ino_t socket_ino;
bool socket_bound;

volatile sig_atomic_t exit_requested;

// One character as a log line shows it: a newline as a blank, the control
// characters below 127 (iscntrl in the C locale the daemon runs in) as "^"
// and the character XOR 0x40. Returns how many characters it wrote (1 or 2).
inline size_t put_shown(char *out, unsigned char c) {
    if (c == '\n') {
        out[0] = ' ';
        return 1;
    }
    if (c < 0x20) {
        out[0] = '^';
        out[1] = char(c ^ 0x40);
        return 2;
    }
    out[0] = char(c);
    return 1;
}

// Client time stamps look like "Mmm dd hh:mm:ss " at the start.
bool has_client_stamp(const char *text) {
    for (int i = 0; i < 16; i++)
        if (!text[i]) return false;
    return text[3] == ' ' && text[6] == ' ' && text[9] == ':' && text[12] == ':' && text[15] == ' ';
}

void log_record(int priority, const char *line, void *) { syslogd_log_message(priority, line); }

void syslogd_on_exit_signal(int) { exit_requested = 1; }

// Mark lines are not written: the alarm only has to be harmless.
void syslogd_on_alarm(int) {}

[[noreturn]] void syslogd_exit() {
    syslogd_log_message(40, "System log daemon exiting.");
    struct stat st;
    if (socket_bound && lstat(socket_path, &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == socket_dev && st.st_ino == socket_ino)
        unlink(socket_path);
    ipcsyslog_cleanup();
    fflush(stdout);
    exit(1);
}

int bind_log_socket() {
    struct stat st;
    // Only a stale socket is ours to replace; a directory or file stays and
    // makes the bind fail.
    if (lstat(socket_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socket_path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) qv_error_msg_and_die("Couldn't get file descriptor for socket %s", socket_path);
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_path, strlen(socket_path));
    // The file is made 0666 by the bind itself, so no path is changed
    // after the fact.
    mode_t old = umask(0111);
    int r = bind(fd, reinterpret_cast<sockaddr *>(&addr),
                 socklen_t(offsetof(sockaddr_un, sun_path) + strlen(socket_path)));
    umask(old);
    if (r < 0) qv_error_msg_and_die("Could not connect to socket %s", socket_path);
    if (lstat(socket_path, &st) == 0) {
        socket_dev = st.st_dev;
        socket_ino = st.st_ino;
        socket_bound = true;
    }
    return fd;
}

} // namespace

void syslogd_escape(const char *text, size_t max_in, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < max_in && text[i]; i++)
        o += put_shown(out + o, static_cast<unsigned char>(text[i]));
    out[o] = '\0';
}

void syslogd_parse_datagram(const char *data, size_t len, syslogd_record_fn emit, void *user) {
    auto at = [data, len](size_t i) -> unsigned char {
        return i < len ? static_cast<unsigned char>(data[i]) : 0;
    };
    char line[SYSLOGD_LINE_BUF];
    // A datagram that ends in a NUL gives one more, empty, record.
    size_t i = 0;
    while (i <= len) {
        int priority = 13;
        bool prefix_seen = false;
        size_t n = 0;
        unsigned char c;
        while ((c = at(i)) != 0 && n < SYSLOGD_MAX_LINE) {
            if (c == '<' && !prefix_seen) {
                prefix_seen = true;
                i++;
                int value = 0;
                while (isdigit(at(i))) {
                    if (value < 100000) value = value * 10 + (at(i) - '0');
                    i++;
                }
                priority = (value & ~0x3ff) ? 13 : value;
                i++; // the ">" (or whatever ends the digits)
                continue;
            }
            n += put_shown(line + n, c);
            i++;
        }
        line[n] = '\0';
        emit(priority, line, user);
        // After a NUL go on behind it; after a full line the rest of the
        // record is a record of its own.
        if (at(i) == 0) i++;
    }
}

void syslogd_log_message(int priority, const char *text) {
    bool local_ok = true;
    if (priority != 0) {
        const syslog_code *fac = syslog_code_by_value(facilitynames, priority & 0x3f8);
        const syslog_code *pri = syslog_code_by_value(prioritynames, priority & 7);
        if (fac && pri)
            snprintf(last_label, sizeof last_label, "%s.%s", fac->c_name, pri->c_name);
        else
            snprintf(last_label, sizeof last_label, "<%d>", priority);
        int level = priority & 7;
        local_ok = level <= localLogLevel;
        bool remote_ok = level <= remoteLogLevel;
        if (!local_ok && !remote_ok) return;
    }

    char stamp[16];
    const char *msg = text;
    if (has_client_stamp(text)) {
        memcpy(stamp, text, 15);
        msg = text + 16;
    } else {
        time_t t = time_t(uptime());
        char tb[32];
        if (ctime_r(&t, tb))
            memcpy(stamp, tb + 4, 15);
        else
            memset(stamp, '?', 15);
    }
    stamp[15] = '\0';

    if (settings.remote) {
        if (remote_fd < 0) syslogd_open_remote();
        if (remote_fd >= 0) {
            char out[1025];
            int len = snprintf(out, sizeof out, "<%d> %s", priority, msg);
            if (len < 0) len = 0;
            if (size_t(len) >= sizeof out) len = int(sizeof out - 1);
            unsigned pause = 1;
            while (sendto(remote_fd, out, size_t(len), 0, reinterpret_cast<sockaddr *>(&remote_addr),
                          sizeof remote_addr) < 0 &&
                   errno == EINTR) {
                sleep(pause);
                if (pause < 64) pause *= 2;
            }
        }
    }

    if ((settings.local || settings.ring) && local_ok) {
        int n = int(strlen(stamp) + strlen(host_name) + strlen(last_label) + strlen(msg) + 9);
        printf("%s %s %s %s %3i\n", stamp, host_name, last_label, msg, n);
        syslogd_write_line("%s %s %s %s %3i\n", stamp, host_name, last_label, msg, n);
    }
}

void syslogd_write_line(const char *format, ...) {
    va_list ap;
    if (settings.ring && ipcsyslog_attached()) {
        char b[1023];
        va_start(ap, format);
        int r = vsnprintf(b, sizeof b, format, ap);
        va_end(ap);
        // A cut line still ends in its newline: readers expect one per entry.
        if (r >= int(sizeof b)) b[sizeof b - 2] = '\n';
        circ_message(b);
        return;
    }

    char line[2048];
    va_start(ap, format);
    int len = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (len < 0) return;
    if (size_t(len) >= sizeof line) len = int(sizeof line - 1);

    // The log file may lie in a folder others can write to: a link there is
    // never followed (root would append to its target), a file that
    // another user owns is not written (they could hold its lock, which
    // would stop this daemon and every sender, or rewrite the log), nor a
    // file with other names (a hard link there to a file of root's).
    static bool refusal_shown;
    int fd = device_open(settings.log_file, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    struct stat st;
    const char *refusal = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        if (st.st_uid != geteuid())
            refusal = "belongs to another user";
        else if (S_ISREG(st.st_mode) && st.st_nlink != 1)
            refusal = "has other names";
    }
    if (refusal) {
        close(fd);
        fd = -1;
        if (!refusal_shown) qv_error_msg("log file `%s' %s, not written", settings.log_file, refusal);
        refusal_shown = true;
    }
    if (fd >= 0) {
        refusal_shown = false;
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        while (fcntl(fd, F_SETLKW, &fl) < 0 && errno == EINTR) {
        }
        qv_full_write(fd, line, size_t(len));
        fl.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &fl);
        close(fd);
        return;
    }
    fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        qv_full_write(fd, line, size_t(len));
        close(fd);
        return;
    }
    fprintf(stderr, "Bummer, can't print: %s", line);
    fflush(stderr);
}

void syslogd_open_remote() {
    memset(&remote_addr, 0, sizeof remote_addr);
    remote_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (remote_fd < 0) {
        if (!settings.local && !settings.ring) qv_error_msg_and_die("cannot create socket");
        qv_perror_msg("cannot create socket");
    }
    hostent *h = xgethostbyname(settings.remote_host);
    remote_addr.sin_family = AF_INET;
    if (h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list[0])
        memcpy(&remote_addr.sin_addr, h->h_addr_list[0], 4);
    remote_addr.sin_port = htons(u16(settings.remote_port));
}

int syslogd_parse_args(int argc, char **argv, syslogd_options *o) {
    *o = syslogd_option_defaults;
    int opt;
    while ((opt = qv_getopt(argc, argv, "m:nO:s:Sb:R:l:r:LC")) != -1) {
        switch (opt) {
        case 'm': {
            long minutes = atol(optarg);
            if (minutes < 0) minutes = 0;
            if (minutes > 0x7fffffffL / 60) minutes = 0x7fffffffL / 60;
            o->mark_interval = minutes * 60;
            break;
        }
        case 'n': o->foreground = true; break;
        case 'O': o->log_file = optarg; break;
        case 'S': break;
        case 'R': {
            free(o->remote_host);
            o->remote_host = qv_xstrdup(optarg);
            char *colon = strchr(o->remote_host, ':');
            if (colon) {
                *colon = '\0';
                o->remote_port = atoi(colon + 1);
            }
            o->remote = true;
            break;
        }
        case 'L': o->local = true; break;
        case 'C': o->ring = true; break;
        case 'l': o->local_level = atoi(optarg); break;
        case 'r': o->remote_level = atoi(optarg); break;
        default: return SYSLOGD_ARGS_USAGE;
        }
    }
    if (!o->remote) o->local = true;
    return SYSLOGD_ARGS_OK;
}

namespace {

// The system's host name up to its first ".".
void read_host_name() {
    gethostname(host_name, sizeof host_name - 1);
    host_name[sizeof host_name - 1] = '\0';
    if (char *dot = strchr(host_name, '.')) *dot = '\0';
}

// The exit request is taken only while waiting for records, so that a
// signal never lands in the middle of a ring or file write: the signals
// stay blocked outside *waitmask, the mask of the wait.
void set_up_signals(sigset_t *waitmask) {
    qv_set_signals({SIGINT, SIGTERM, SIGQUIT}, syslogd_on_exit_signal);
    qv_set_signals({SIGALRM}, syslogd_on_alarm);
    qv_set_signals({SIGHUP, SIGCHLD, SIGPIPE}, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGALRM);
    sigprocmask(SIG_BLOCK, &block, waitmask);
    sigdelset(waitmask, SIGINT);
    sigdelset(waitmask, SIGTERM);
    sigdelset(waitmask, SIGQUIT);
    sigdelset(waitmask, SIGALRM);
}

// Takes what is queued (a bounded number, so that an exit request is
// still seen under a flood), then flushes standard output once.
void take_datagrams(int fd) {
    static char buf[SYSLOGD_MAX_LINE + 2];
    static char shown[2 * SYSLOGD_MAX_LINE + 1];
    for (int round = 0; round < 64; round++) {
        memset(buf, 0, sizeof buf);
        ssize_t n = recv(fd, buf, SYSLOGD_MAX_LINE, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) break;
            qv_perror_msg_and_die("UNIX socket error");
        }
        // Anyone may send an empty datagram to the 0666 socket.
        if (n == 0) continue;
        syslogd_parse_datagram(buf, size_t(n), log_record, nullptr);
        syslogd_escape(buf, size_t(n), shown);
        printf("Receive message:%s.\n", shown);
    }
    fflush(stdout);
}

[[noreturn]] void receive_loop(int fd, const sigset_t *waitmask) {
    for (;;) {
        if (exit_requested) syslogd_exit();
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(fd, &rfds);
        int r = pselect(fd + 1, &rfds, nullptr, nullptr, nullptr, waitmask);
        if (r < 0) {
            if (errno == EINTR) continue;
            qv_perror_msg_and_die("select error");
        }
        if (r > 0) take_datagrams(fd);
    }
}

} // namespace

int syslogd_main(int argc, char **argv) {
    if (syslogd_parse_args(argc, argv, &settings) != SYSLOGD_ARGS_OK) qv_show_usage();
    localLogLevel = settings.local_level;
    remoteLogLevel = settings.remote_level;

    read_host_name();
    umask(0);
    if (!settings.foreground && daemon(0, 1) < 0) qv_perror_msg_and_die("daemon");
    sigset_t waitmask;
    set_up_signals(&waitmask);
    if (settings.mark_interval) alarm(unsigned(settings.mark_interval));

    int fd = bind_log_socket();
    if (settings.ring) ipcsyslog_init();
    if (settings.remote) syslogd_open_remote();
    if (localLogLevel < 0) localLogLevel = 7;
    if (remoteLogLevel < 0) remoteLogLevel = 3;
    fflush(stdout);

    receive_loop(fd, &waitmask);
}
