// ps: one line per process from the /proc scan, cut to the terminal width.
#include "core/entries.h"
#include "lib/libqv.h"

#include <cstdlib>
#include <unistd.h>

int ps_main(int, char **)
{
    int width;
    get_terminal_width_height(STDIN_FILENO, &width, nullptr);
    width--;
    printf("  PID  Uid     VmSize Stat Command\n");
    process_record *p;
    while ((p = procps_scan(1)) != nullptr) {
        int n;
        if (p->rss == 0)
            n = printf("%5d %-8s        %s ", p->pid, p->user, p->state);
        else
            n = printf("%5d %-8s %6lu %s ", p->pid, p->user, p->rss, p->state);
        int room = width - n;
        if (p->cmd) {
            printf("%.*s\n", room < 0 ? 0 : room, p->cmd);
            free(p->cmd);
        } else {
            // Kernel threads have no command line: their name in brackets.
            printf("[%.*s]\n", (room < 2 ? 2 : room) - 2, p->short_cmd);
        }
    }
    qv_xfflush_stdout();
    qv_xferror_stdout();
    return 0;
}
