// tool: product objects
// Starts processes whose records are known, runs the library's /proc scan
// and name search over them and prints one line per process found:
//   pid|user|state|ppid|short_cmd|cmd
// then "find NAME: PID..." for each name searched, and first of all
// "self PID PPID NAMES" (NAMES 1 when the C library looks user names up).
// Run inside a sandbox with its own PID namespace and passwd file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/procps.h"

namespace {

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

const char *field(const char *s) { return s ? s : "(null)"; }

void scan_and_report()
{
    prctl(PR_SET_NAME, "qvscanner");
    process_record *p;
    while ((p = procps_scan(1)) != nullptr) {
        printf("%ld|%s|%s|%ld|%s|%s\n", long(p->pid), p->user, p->state, long(p->ppid),
               p->short_cmd, field(p->cmd));
        free(p->cmd);
    }
    for (const char *name : {"qvscaninit", "qvlongname_abcdefgh", "qvnosuchprocess"}) {
        long *pids = find_pid_by_name(name);
        printf("find %s:", name);
        for (long *q = pids; *q > 0; q++)
            printf(" %ld", *q);
        if (pids[0] == -1)
            printf(" -1");
        printf("\n");
        free(pids);
    }
}

} // namespace

int main()
{
    prctl(PR_SET_NAME, "qvscaninit");
    printf("self %d %d %d\n", int(getpid()), int(getppid()), getpwuid(0) != nullptr);
    fflush(stdout);

    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0)
        return 3;
    pid_t kids[8];
    int n = 0;
    kids[n++] = start_named(ready[1], "qvlongname_abcdefgh", 0);
    kids[n++] = start_named(ready[1], "qvnouser", 4242421);
    kids[n++] = start_named(ready[1], "qvlonguser", 4242422);
    // Ten digits: more than a name may show, all needed to tell the user.
    kids[n++] = start_named(ready[1], "qvwideuid", 3000000042u);
    kids[n++] = start_named(ready[1], "qv\x1b[31mesc\x7f", 0);
    kids[n++] = start_named(ready[1], "qvnl\nname", 0);
    pid_t sh = fork();
    if (sh == 0) {
        dup2(hold[0], 0);
        execl("/bin/sh", "sh", "-c", "read x", "a\x1b[31mb\x7f" "c", (char *)nullptr);
        _exit(2);
    }
    kids[n++] = sh;
    pid_t zombie = fork();
    if (zombie == 0) {
        prctl(PR_SET_NAME, "qvzombie");
        _exit(0);
    }
    char c;
    for (int i = 0; i < 6; i++)
        if (read(ready[0], &c, 1) != 1)
            return 3;
    siginfo_t si;
    waitid(P_PID, id_t(zombie), &si, WEXITED | WNOWAIT);
    // The shell has exec'd once its command line shows the script (a loaded
    // machine may take a while: wait up to 30 s).
    char cmdline[32];
    snprintf(cmdline, sizeof cmdline, "/proc/%d/cmdline", int(sh));
    for (int tries = 0; tries < 3000; tries++) {
        char buf[256] = "";
        FILE *f = fopen(cmdline, "r");
        size_t got = f ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
        if (f)
            fclose(f);
        if (got > 0 && memmem(buf, got, "read x", 6))
            break;
        usleep(10000);
    }

    // The scan runs in a child: an emulator fakes a process's view of its
    // own /proc entry, so this one is left to be seen from outside.
    pid_t scanner = fork();
    if (scanner == 0) {
        scan_and_report();
        fflush(stdout);
        _exit(0);
    }
    int st;
    waitpid(scanner, &st, 0);
    for (int i = 0; i < n; i++)
        kill(kids[i], SIGKILL);
    for (int i = 0; i < n; i++)
        waitpid(kids[i], nullptr, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 6;
}
