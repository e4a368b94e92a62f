// Command runner inside a test virtual machine. init keeps it alive on a
// serial line of its own; the test host sends one request per line and
// reads the answers, every byte of data hex-encoded so the line stays
// plain ASCII whatever the programs print:
//
//   PING n                       -> PONG n
//   RUN n ARGV STDIN SECONDS     -> OUT n HEX / ERR n HEX ..., then
//                                   EXIT n CODE, SIG n SIGNAL or TIMEOUT n
//   SPAWN n ARGV OUTPATH         -> PID n PID (runs on, output to OUTPATH)
//   PUT n PATH DATA MODE APPEND  -> OK n, or FAIL n ERRNO
//   KILL n NAME PID              -> OK n, or FAIL n ERRNO (NAME: HUP, INT,
//                                   QUIT, KILL, USR1, USR2, TERM, CONT,
//                                   STOP, TSTP: numbers differ by arch)
//
// ARGV is the NUL-separated argument vector; a program name without a
// slash is searched on PATH. A RUN that outlives its time limit is killed
// with its process group. "-" stands for empty data.
//
// Started as "guest_agent report FILE" it writes its terminal and its
// environment into FILE (the console check) and exits.
// Started as "guest_agent prepare" it does what the image's start-up
// script does first, for builds that cannot run that script yet: mounts
// /proc, /sys and a devpts, and loads the modules of /etc/modules with
// insmod.
// Started by the kernel as "guest_agent init PROGRAM" (the words after
// "--" on its command line) it executes PROGRAM as process 1 with an
// empty environment: a boot that hands init no TERM, as a boot loader or
// an initramfs may, where the kernel itself always passes TERM=linux.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static void put_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += size_t(n);
    }
}

static std::string hex(const char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool unhex(const std::string &s, std::string &out) {
    out.clear();
    if (s == "-") return true;
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        int a = nibble(s[i]), b = nibble(s[i + 1]);
        if (a < 0 || b < 0) return false;
        out += char(a << 4 | b);
    }
    return true;
}

static std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') j++;
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

static std::vector<std::string> split_nul(const std::string &s) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i <= s.size() && !s.empty()) {
        size_t j = s.find('\0', i);
        if (j == std::string::npos) j = s.size();
        v.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return v;
}

static void reply(const std::string &s) { put_all(1, s + "\n"); }

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] static void exec_argv(const std::vector<std::string> &args) {
    std::vector<char *> av;
    for (const auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (args[0].find('/') != std::string::npos)
        execv(av[0], av.data());
    else
        execvp(av[0], av.data());
    dprintf(2, "guest_agent: cannot run %s: %s\n", av[0], strerror(errno));
    _exit(127);
}

static void do_run(const std::string &id, const std::vector<std::string> &args,
                   const std::string &input, double limit) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        reply("FAIL " + id + " " + std::to_string(errno));
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        reply("FAIL " + id + " " + std::to_string(errno));
        return;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        exec_argv(args);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    int wfd = in[1];
    if (input.empty()) {
        close(wfd);
        wfd = -1;
    }
    int fds[2] = {out[0], err[0]};
    const char *tags[2] = {"OUT ", "ERR "};
    double deadline = now() + limit;
    bool timed_out = false, ended = false;
    int st = 0;
    // Until the program ends: its output, and its input as it takes it.
    // A daemon it left behind may hold the pipes open for good, so the
    // run ends with the program, after what is already in the pipes.
    for (;;) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) ended = true;
        pollfd p[3];
        int n = 0;
        int which[3];
        for (int k = 0; k < 2; k++)
            if (fds[k] >= 0) {
                p[n] = {fds[k], POLLIN, 0};
                which[n++] = k;
            }
        if (wfd >= 0 && !ended) {
            p[n] = {wfd, POLLOUT, 0};
            which[n++] = 2;
        }
        if (n == 0 && ended) break;
        double left = deadline - now();
        if (left <= 0 && !ended) {
            timed_out = true;
            break;
        }
        int r = poll(p, nfds_t(n), ended ? 0 : 20);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            if (ended) break;
            continue;
        }
        for (int k = 0; k < n; k++) {
            if (!p[k].revents) continue;
            if (which[k] == 2) {
                ssize_t m = write(wfd, input.data() + sent, input.size() - sent);
                if (m > 0) sent += size_t(m);
                if (m < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
                if (sent >= input.size()) {
                    close(wfd);
                    wfd = -1;
                }
                continue;
            }
            char buf[512];
            ssize_t m = read(p[k].fd, buf, sizeof buf);
            if (m > 0) {
                reply(std::string(tags[which[k]]) + id + " " + hex(buf, size_t(m)));
            } else if (m == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(p[k].fd);
                fds[which[k]] = -1;
            }
        }
    }
    if (wfd >= 0) close(wfd);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (timed_out) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reply("TIMEOUT " + id);
    } else if (WIFSIGNALED(st)) {
        reply("SIG " + id + " " + std::to_string(WTERMSIG(st)));
    } else {
        reply("EXIT " + id + " " + std::to_string(WEXITSTATUS(st)));
    }
}

static void do_spawn(const std::string &id, const std::vector<std::string> &args,
                     const std::string &outpath) {
    pid_t pid = fork();
    if (pid < 0) {
        reply("FAIL " + id + " " + std::to_string(errno));
        return;
    }
    if (pid == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        int o = outpath.empty() ? null : open(outpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (o < 0) o = null;
        dup2(null, 0);
        dup2(o, 1);
        dup2(o, 2);
        if (o > 2) close(o);
        if (null > 2) close(null);
        exec_argv(args);
    }
    reply("PID " + id + " " + std::to_string(pid));
}

static void do_put(const std::string &id, const std::string &path, const std::string &data,
                   const std::string &mode, const std::string &append) {
    int flags = O_WRONLY | O_CREAT | (append == "1" ? O_APPEND : O_TRUNC);
    int fd = open(path.c_str(), flags, int(strtol(mode.c_str(), nullptr, 8)));
    if (fd < 0) {
        reply("FAIL " + id + " " + std::to_string(errno));
        return;
    }
    // One write, so a record written to /dev/kmsg stays one record.
    ssize_t n = data.empty() ? 0 : write(fd, data.data(), data.size());
    int e = errno;
    close(fd);
    if (n < 0 || size_t(n) != data.size())
        reply("FAIL " + id + " " + std::to_string(n < 0 ? e : EIO));
    else
        reply("OK " + id);
}

static int signal_number(const std::string &name) {
    static const struct {
        const char *name;
        int number;
    } table[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                 {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
                 {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}};
    for (const auto &row : table)
        if (name == row.name) return row.number;
    return 0;
}

static int serve() {
    termios t;
    if (tcgetattr(0, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
    signal(SIGPIPE, SIG_IGN);
    // The shutdown's SIGTERM to all comes right after a "reboot" ends: the
    // runner still reports that, and goes with the SIGKILL a second later.
    signal(SIGTERM, SIG_IGN);
    std::string line;
    char c;
    for (;;) {
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        if (c == '\r' || c == '\n') {
            std::vector<std::string> w = split_words(line);
            line.clear();
            // Spawned programs that ended meanwhile (a RUN waits for its
            // own child).
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (w.size() < 2) continue;
            const std::string &op = w[0], &id = w[1];
            std::string a, b;
            if (op == "PING") {
                reply("PONG " + id);
            } else if (op == "RUN" && w.size() == 5 && unhex(w[2], a) && unhex(w[3], b) && !a.empty()) {
                do_run(id, split_nul(a), b, atof(w[4].c_str()));
            } else if (op == "SPAWN" && w.size() == 4 && unhex(w[2], a) && unhex(w[3], b) && !a.empty()) {
                do_spawn(id, split_nul(a), b);
            } else if (op == "PUT" && w.size() == 6 && unhex(w[2], a) && unhex(w[3], b)) {
                do_put(id, a, b, w[4], w[5]);
            } else if (op == "KILL" && w.size() == 4 && signal_number(w[2]) > 0) {
                if (kill(pid_t(atoi(w[3].c_str())), signal_number(w[2])) == 0)
                    reply("OK " + id);
                else
                    reply("FAIL " + id + " " + std::to_string(errno));
            } else {
                reply("BAD " + id);
            }
        } else if (line.size() < (1u << 20)) {
            line += c;
        }
    }
}

static int report(const char *path) {
    FILE *f = fopen(path, "w");
    if (!f) return 1;
    const char *tty = ttyname(0);
    fprintf(f, "tty=%s\n", tty ? tty : "?");
    for (char **e = environ; e && *e; e++) fprintf(f, "env %s\n", *e);
    return fclose(f) == 0 ? 0 : 1;
}

static int prepare() {
    int bad = 0;
    mkdir("/proc", 0555);
    mkdir("/sys", 0555);
    mkdir("/dev/pts", 0755);
    if (mount("proc", "/proc", "proc", 0, nullptr) && errno != EBUSY) bad = 1;
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) && errno != EBUSY) bad = 1;
    if (mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666") && errno != EBUSY) bad = 1;
    FILE *f = fopen("/etc/modules", "r");
    char path[512];
    while (f && fgets(path, sizeof path, f)) {
        path[strcspn(path, "\n")] = '\0';
        if (!path[0]) continue;
        pid_t pid = fork();
        if (pid == 0) exec_argv({"/sbin/insmod", path});
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) < 0 || st != 0) bad = 1;
    }
    if (f) fclose(f);
    return bad;
}

static int start_init(const char *program) {
    char *const argv[] = {const_cast<char *>(program), nullptr};
    char *const envp[] = {nullptr};
    execve(program, argv, envp);
    perror(program);
    return 1;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "init") == 0) return start_init(argv[2]);
    if (argc == 3 && strcmp(argv[1], "report") == 0) return report(argv[2]);
    if (argc == 2 && strcmp(argv[1], "prepare") == 0) return prepare();
    return serve();
}
