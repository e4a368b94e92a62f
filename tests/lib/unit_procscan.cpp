// The /proc scan in a PID namespace holding known processes.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <vector>

#include "capture.h"

namespace {

constexpr uid_t unnamed_uid = 4242421;
constexpr uid_t long_name_uid = 4242422;
// Ten digits: more than a name may show, all needed to tell the user.
constexpr uid_t wide_uid = 3000000042u;

// A child that names itself, optionally changes user, reports ready on
// the pipe and waits to be killed.
pid_t start_named(int ready, const char *comm, uid_t uid)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (uid != 0) {
            if (setgid(uid) != 0 || setuid(uid) != 0)
                _exit(2);
            prctl(PR_SET_DUMPABLE, 1); // keep /proc/PID owned by the user
        }
        prctl(PR_SET_NAME, comm);
        if (write(ready, "r", 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    return pid;
}

std::string field(const char *s) { return s ? s : "(null)"; }

// A process that has just reported ready may not have reached its sleep.
bool sleeping_or_running(const std::string &state)
{
    return state == "S  " || state == "R  ";
}

// Process 1 of the new namespace: set up the processes, scan, report one
// line per process on fd out: pid|user|state|ppid|short_cmd|cmd.
[[noreturn]] void scan_as_init(int out)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0)
        _exit(3);
    // A passwd file of our own for the names, over the namespace's view.
    char pw[] = "/tmp/qvpasswdXXXXXX";
    int fd = mkstemp(pw);
    std::string text = "root:x:0:0:root:/root:/bin/sh\nqvlongusername:x:" +
                       std::to_string(long_name_uid) + ":1::/:/bin/false\n";
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
        _exit(3);
    close(fd);
    chmod(pw, 0644);
    int bound = mount(pw, "/etc/passwd", nullptr, MS_BIND, nullptr);
    unlink(pw); // the mount keeps it for as long as the namespace lives
    if (bound != 0)
        _exit(3);
    prctl(PR_SET_NAME, "qvscaninit");

    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0)
        _exit(3);
    start_named(ready[1], "qvlongname_abcdefgh", 0);
    start_named(ready[1], "qvnouser", unnamed_uid);
    start_named(ready[1], "qvlonguser", long_name_uid);
    start_named(ready[1], "qvwideuid", wide_uid);
    start_named(ready[1], "qv\x1b[31mesc\x7f", 0);
    start_named(ready[1], "qvnl\nname", 0);
    pid_t sh = fork();
    if (sh == 0) {
        dup2(hold[0], 0);
        execl("/bin/sh", "sh", "-c", "read x", "a\x1b[31mb\x7f" "c", (char *)nullptr);
        _exit(2);
    }
    pid_t zombie = fork();
    if (zombie == 0) {
        prctl(PR_SET_NAME, "qvzombie");
        _exit(0);
    }
    char c;
    for (int i = 0; i < 6; i++)
        if (read(ready[0], &c, 1) != 1)
            _exit(3);
    siginfo_t si;
    waitid(P_PID, id_t(zombie), &si, WEXITED | WNOWAIT);
    // The shell has exec'd once its command line shows the script (a loaded
    // machine may take a while: wait up to 30 s).
    for (int tries = 0; tries < 3000; tries++) {
        char buf[256] = "";
        int cf = open(("/proc/" + std::to_string(sh) + "/cmdline").c_str(), O_RDONLY);
        ssize_t n = cf >= 0 ? read(cf, buf, sizeof(buf) - 1) : -1;
        if (cf >= 0)
            close(cf);
        if (n > 0 && memmem(buf, size_t(n), "read x", 6))
            break;
        usleep(10000);
    }

    // The scan runs in a child: an emulator fakes a process's view of its
    // own /proc entry, so process 1 is left to be seen from outside.
    pid_t scanner = fork();
    if (scanner != 0) {
        int st;
        waitpid(scanner, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
    }
    prctl(PR_SET_NAME, "qvscanner");
    std::string report;
    process_record *p;
    while ((p = procps_scan(1)) != nullptr) {
        report += std::to_string(p->pid) + "|" + p->user + "|" + p->state + "|" +
                  std::to_string(p->ppid) + "|" + p->short_cmd + "|" + field(p->cmd) + "\n";
        free(p->cmd);
    }
    for (const char *name : {"qvscaninit", "qvlongname_abcdefgh", "qvnosuchprocess"}) {
        long *pids = find_pid_by_name(name);
        report += std::string("find ") + name + ":";
        for (long *q = pids; *q > 0; q++)
            report += " " + std::to_string(*q);
        if (pids[0] == -1)
            report += " -1";
        report += "\n";
        free(pids);
    }
    if (write(out, report.data(), report.size()) != ssize_t(report.size()))
        _exit(3);
    _exit(0);
}

struct row {
    std::string pid, user, state, ppid, short_cmd, cmd;
};

TEST(ProcScan, KnownProcessesInAPidNamespace)
{
    if (geteuid() != 0) {
        if (getenv("CI"))
            FAIL() << "needs root (CI is set, so it may not skip)";
        GTEST_SKIP() << "needs root";
    }
    ASSERT_EQ(getpwuid(unnamed_uid), nullptr) << "test uid has a passwd entry here";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t outer = fork();
    if (outer == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            _exit(4);
        pid_t init = fork();
        if (init == 0)
            scan_as_init(out[1]);
        int st;
        waitpid(init, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    int st;
    waitpid(outer, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << text;

    std::map<std::string, row> by_comm;
    std::map<std::string, std::string> finds;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind("find ", 0) == 0) {
            size_t colon = line.find(':');
            finds[line.substr(5, colon - 5)] = line.substr(colon + 1);
            continue;
        }
        std::vector<std::string> f;
        size_t start = 0;
        for (int i = 0; i < 5; i++) {
            size_t bar = line.find('|', start);
            f.push_back(line.substr(start, bar - start));
            start = bar + 1;
        }
        f.push_back(line.substr(start));
        by_comm[f[4]] = row{f[0], f[1], f[2], f[3], f[4], f[5]};
    }

    ASSERT_TRUE(by_comm.count("qvscaninit")) << text;
    EXPECT_EQ(by_comm["qvscaninit"].pid, "1");
    // A static build without the C library's name service modules (the
    // target under the emulator) has no passwd lookups: numbers then.
    const bool names = getpwuid(0) != nullptr;
    EXPECT_EQ(by_comm["qvscaninit"].user, names ? "root" : "0");
    // Process 1 may not yet be asleep in its wait when the scan reads it.
    EXPECT_TRUE(sleeping_or_running(by_comm["qvscaninit"].state)) << by_comm["qvscaninit"].state;
    EXPECT_EQ(by_comm["qvscaninit"].ppid, "0");

    ASSERT_TRUE(by_comm.count("qvlongname_abcd")) << text;
    EXPECT_EQ(by_comm["qvlongname_abcd"].ppid, "1");
    EXPECT_TRUE(sleeping_or_running(by_comm["qvlongname_abcd"].state))
        << by_comm["qvlongname_abcd"].state;

    EXPECT_EQ(by_comm["qvnouser"].user, std::to_string(unnamed_uid)) << text;
    EXPECT_EQ(by_comm["qvlonguser"].user, names ? "qvlongus" : "4242422") << text;
    // A user id is never cut: cut, it would name another user.
    EXPECT_EQ(by_comm["qvwideuid"].user, "3000000042") << text;

    // Terminal controls from the process's own name never reach the caller.
    EXPECT_TRUE(by_comm.count("qv [31mesc ")) << text;
    // A newline in the name neither hides the process nor cuts its record.
    ASSERT_TRUE(by_comm.count("qvnl name")) << text;
    EXPECT_EQ(by_comm["qvnl name"].ppid, "1");

    ASSERT_TRUE(by_comm.count("sh")) << text;
    EXPECT_EQ(by_comm["sh"].cmd, "sh -c read x a [31mb c ");

    // An empty command line (here a zombie's) gives no text.
    ASSERT_TRUE(by_comm.count("qvzombie")) << text;
    EXPECT_EQ(by_comm["qvzombie"].state, "Z  ");
    EXPECT_EQ(by_comm["qvzombie"].cmd, "(null)");

    EXPECT_EQ(finds["qvscaninit"], " 1");
    EXPECT_EQ(finds["qvlongname_abcdefgh"], " " + by_comm["qvlongname_abcd"].pid);
    EXPECT_EQ(finds["qvnosuchprocess"], " -1");
}

TEST(UserNames, Getug)
{
    char buf[9];
    EXPECT_EQ(my_getug(buf, const_cast<char *>("abcdefghij"), 5, sizeof(buf), 'u'), buf);
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(my_getug(buf, nullptr, 123, sizeof(buf), 'u'), nullptr);
    EXPECT_STREQ(buf, "123");
    if (getpwuid(0) != nullptr) {
        EXPECT_STREQ(my_getpwuid(buf, 0, sizeof(buf)), "root");
    }
    qv_applet_name = "logger";
    child_result r = run_in_child([] {
        char b[4];
        my_getug(b, nullptr, 77, -1, 'g');
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "logger: unknown gid 77\n");
}

} // namespace
