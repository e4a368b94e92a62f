// Helpers for the library's unit tests: capture what a call writes on a
// descriptor, and run a call in a child to see how it ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/libqv.h"

// Runs fn with descriptor fd (1 or 2) sent to a temporary file; returns
// what was written.
template <class F> std::string capture_fd(int fd, F fn)
{
    fflush(stdout);
    fflush(stderr);
    char path[] = "/tmp/qvcapXXXXXX";
    int tmp = mkstemp(path);
    unlink(path);
    int saved = dup(fd);
    dup2(tmp, fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(tmp);
    return out;
}

struct child_result {
    int status;     // exit status, or -1 when killed by a signal
    std::string out; // standard output
    std::string err; // standard error
};

// Runs fn in a child process (fn may end the process); collects its
// output and how it ended. A fn that returns makes the child exit 0.
template <class F> child_result run_in_child(F fn)
{
    fflush(stdout);
    fflush(stderr);
    char po[] = "/tmp/qvoutXXXXXX", pe[] = "/tmp/qverrXXXXXX";
    int fo = mkstemp(po), fe = mkstemp(pe);
    unlink(po);
    unlink(pe);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fo, 1);
        dup2(fe, 2);
        fn();
        fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    child_result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    for (int fd : {fo, fe}) {
        std::string &s = fd == fo ? r.out : r.err;
        lseek(fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            s.append(buf, size_t(n));
        close(fd);
    }
    return r;
}
