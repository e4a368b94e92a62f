// Ends itself with the signal its argument names, a number or a name
// such as BUS (the name takes this target's own number), with the default
// action restored first, so the shell's report of a signal death shows.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct named_signal {
    const char *name;
    int number;
};

constexpr named_signal names[] = {
    {"BUS", SIGBUS}, {"FPE", SIGFPE}, {"SEGV", SIGSEGV}, {"SYS", SIGSYS},
    {"TRAP", SIGTRAP}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

int signal_of(const char *arg) {
    for (const named_signal &n : names)
        if (strcmp(n.name, arg) == 0)
            return n.number;
    return atoi(arg);
}

} // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? signal_of(argv[1]) : SIGTERM;
    signal(n, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, n);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), n);
    pause();
    return 0;
}
