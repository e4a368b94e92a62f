// Stand-in for a user's shell: reports what it was started with (argv,
// ids, groups, working directory, environment, its terminal's owner and
// mode, its open descriptors) as "key=value" lines between REPORT-BEGIN
// and REPORT-END on standard output, then exits 0.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static void out(const std::string &s) {
    std::string line = s + "\n";
    ssize_t r = write(1, line.data(), line.size());
    (void)r;
}

int main(int argc, char **argv) {
    out("REPORT-BEGIN");
    for (int i = 0; i < argc; i++) out("argv" + std::to_string(i) + "=" + argv[i]);
    out("uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()));
    out("gid=" + std::to_string(getgid()) + " egid=" + std::to_string(getegid()));
    gid_t groups[256];
    int n = getgroups(256, groups);
    std::vector<unsigned> gs;
    for (int i = 0; i < n; i++) gs.push_back(groups[i]);
    std::sort(gs.begin(), gs.end());
    std::string g;
    for (unsigned x : gs) {
        if (!g.empty()) g += ",";
        g += std::to_string(x);
    }
    out("groups=" + g);
    char cwd[4096];
    out(std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?"));
    std::vector<std::string> env;
    for (char **e = environ; e && *e; e++) env.push_back(*e);
    std::sort(env.begin(), env.end());
    for (const std::string &e : env) out("env " + e);
    struct stat st;
    if (fstat(0, &st) == 0) {
        char mode[16];
        snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
        out("tty_uid=" + std::to_string(st.st_uid) + " tty_gid=" + std::to_string(st.st_gid) +
            " tty_mode=" + mode);
    }
    // The descriptors it was started with (the listing's own is left out).
    std::vector<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        for (dirent *e; (e = readdir(d));)
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) fds.push_back(atoi(e->d_name));
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    std::string fl;
    for (int fd : fds) {
        if (!fl.empty()) fl += ",";
        fl += std::to_string(fd);
    }
    out("fds=" + fl);
    out("REPORT-END");
    // _exit: nothing of the test harness (leak checks) runs after the report.
    _exit(0);
}
