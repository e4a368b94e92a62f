// reboot, and the lookup of the running init that reboot and init -q share.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "core/entries.h"
#include "init/init_internal.h"

int kill_init(int sig) {
    static constexpr const char *names[] = {"init", "linuxrc"};
    // The asking process may bear the name itself (init -q): never signal
    // it, look on for the running init.
    pid_t self = getpid();
    for (const char *name : names) {
        long *pids = find_pid_by_name(name);
        long target = 0;
        for (long *p = pids; p && *p > 0; p++) {
            if (*p != self) {
                target = *p;
                break;
            }
        }
        free(pids);
        if (target > 0) return kill(pid_t(target), sig);
    }
    qv_error_msg_and_die("no process killed");
}

int reboot_main(int argc, char **argv) {
    static constexpr char reboot_opts[] = "d:";
    char *delay = nullptr;
    u32 flags = qv_getopt_ulflags(argc, argv, reboot_opts, &delay);
    if (flags & qv_opt_bit(reboot_opts, 'd')) {
        // A negative count would be an almost endless sleep: no wait, as
        // for text that is no number.
        int seconds = atoi(delay);
        if (seconds > 0) sleep(unsigned(seconds));
    }
    return kill_init(SIGTERM);
}
