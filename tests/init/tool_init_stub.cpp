// Recording stand-in for the programs init starts inside a fixture root
// (rcS, umount, swapoff, sh, getty, ...). Every start appends one JSON line
// to /rec/calls: its name, ids, terminal, arguments and environment. What
// it does next is read from /stub/NAME (NAME: the last component of
// argv[0] without a leading "-"), one command per line:
//   exit N | sleep SECONDS | waitfile PATH | print TEXT | readline | spin |
//   fork PATH (start PATH in a child of its own session, left behind:
//   the hang-up of our session's end does not reach it)
// Without such a file it exits 0. Its end (and a SIGTERM) is recorded too.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

static std::string key;

static std::string quote(const char *s) {
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += char(*p);
        } else if (*p < 0x20 || *p >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", *p);
            out += b;
        } else {
            out += char(*p);
        }
    }
    return out + "\"";
}

static void append(const std::string &line) {
    mkdir("/rec", 0755);
    int fd = open("/rec/calls", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) {
    }
    close(fd);
}

static void record_exit(int status) {
    append("{\"key\":" + quote(key.c_str()) + ",\"pid\":" + std::to_string(getpid()) +
           ",\"event\":\"exit\",\"status\":" + std::to_string(status) + "}");
}

static void on_term(int) {
    char buf[128];
    int n = snprintf(buf, sizeof buf, "{\"key\":\"%s\",\"pid\":%d,\"event\":\"SIGTERM\"}\n",
                     key.c_str(), int(getpid()));
    int fd = open("/rec/calls", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        if (write(fd, buf, size_t(n)) < 0) {
        }
        close(fd);
    }
    _exit(143);
}

int main(int argc, char **argv) {
    const char *a0 = argc > 0 ? argv[0] : "";
    const char *base = strrchr(a0, '/');
    base = base ? base + 1 : a0;
    if (*base == '-') base++;
    key = base;

    std::string rec = "{\"key\":" + quote(key.c_str());
    rec += ",\"pid\":" + std::to_string(getpid());
    rec += ",\"ppid\":" + std::to_string(getppid());
    rec += ",\"sid\":" + std::to_string(getsid(0));
    rec += ",\"pgid\":" + std::to_string(getpgrp());
    const char *tty = ttyname(0);
    rec += ",\"tty\":" + (tty ? quote(tty) : std::string("null"));
    // The terminal's foreground group: only for a controlling terminal.
    rec += ",\"fg\":" + std::to_string(tcgetpgrp(0));
    rec += ",\"argv\":[";
    for (int i = 0; i < argc; i++) {
        if (i) rec += ",";
        rec += quote(argv[i]);
    }
    rec += "],\"env\":[";
    for (char **e = environ; *e; e++) {
        if (e != environ) rec += ",";
        rec += quote(*e);
    }
    rec += "]}";
    append(rec);

    signal(SIGTERM, on_term);

    std::string ctl = "/stub/" + key;
    FILE *f = fopen(ctl.c_str(), "r");
    if (!f) {
        record_exit(0);
        return 0;
    }
    char line[512];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        char *arg = strchr(line, ' ');
        if (arg) *arg++ = '\0';
        else arg = line + strlen(line);
        if (strcmp(line, "exit") == 0) {
            record_exit(atoi(arg));
            return atoi(arg);
        } else if (strcmp(line, "sleep") == 0) {
            double s = atof(arg);
            struct timespec ts = {time_t(s), long((s - double(time_t(s))) * 1e9)};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        } else if (strcmp(line, "waitfile") == 0) {
            struct stat st;
            while (stat(arg, &st) != 0) usleep(20000);
        } else if (strcmp(line, "print") == 0) {
            std::string t = std::string(arg) + "\n";
            if (write(1, t.data(), t.size()) < 0) {
            }
        } else if (strcmp(line, "readline") == 0) {
            std::string got;
            char c;
            while (read(0, &c, 1) == 1 && c != '\n') got += c;
            append("{\"key\":" + quote(key.c_str()) + ",\"pid\":" + std::to_string(getpid()) +
                   ",\"read\":" + quote(got.c_str()) + "}");
        } else if (strcmp(line, "fork") == 0) {
            // Go on only once the child has left our session (its end of
            // the pipe closes on exec).
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return 1;
            pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                setsid();
                execl(arg, arg, static_cast<char *>(nullptr));
                _exit(127);
            }
            close(p[1]);
            char c;
            while (read(p[0], &c, 1) < 0 && errno == EINTR) {
            }
            close(p[0]);
        } else if (strcmp(line, "spin") == 0) {
            for (;;) pause();
        }
    }
    fclose(f);
    record_exit(0);
    return 0;
}
