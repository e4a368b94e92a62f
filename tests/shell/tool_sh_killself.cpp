// Ends itself with the signal whose number is its argument (default
// action restored first), so the shell's report of a signal death shows.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : SIGTERM;
    signal(n, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, n);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), n);
    pause();
    return 0;
}
