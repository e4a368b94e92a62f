// What init's parts share: the entry list, the log line, spawning, the
// wait points that act on signal requests, and the request work itself.
#pragma once

#include <cstdio>

#include "lib/libqv.h"

// One command bound to a terminal and a kind.
struct init_entry {
    int pid; // running child, 0 when none
    char command[256];
    char terminal[32];
    init_entry *next;
    int kind; // one bit of init_kind_table

    // Bookkeeping of the passes over the list (not part of the table):
    unsigned seen; // serial of the last init_run_kind pass that took it
    int busy;      // a pass is waiting for this entry's command
    int detached;  // unlinked while busy: that pass frees it
    int fork_failed; // a failed fork was logged; cleared when one works
};

enum : int {
    INIT_SYSINIT = 0x01,
    INIT_RESPAWN = 0x02,
    INIT_ASKFIRST = 0x04,
    INIT_WAIT = 0x08,
    INIT_ONCE = 0x10,
    INIT_CTRLALTDEL = 0x20,
    INIT_SHUTDOWN = 0x40,
    INIT_RESTART = 0x80,
    INIT_WAITED_KINDS = 0xE9,
    INIT_KEPT_KINDS = 0x06,
};

struct init_kind_row {
    const char *name;
    int kind;
};
extern const init_kind_row init_kind_table[8];

extern init_entry *init_entry_list;
extern char init_console[32];

enum {
    INIT_LOG_SYSLOG = 1,
    INIT_LOG_CONSOLE = 2,
};

// ---- the entry table (inittab.cpp) ----------------------------------------
void init_entry_add(int kind, const char *command, const char *terminal);
void init_entry_remove(init_entry *entry);
void init_run_kind(int kind);
void init_load_tab();
// Reads an open inittab into entries; bad lines go to the report hook.
void init_read_tab(FILE *tab);
// How a bad inittab line is reported; the unit tests and the fuzzer point
// it elsewhere so nothing reaches the machine's log or console.
extern void (*init_bad_line_report)(const char *line);
void init_on_reload(int sig);
void init_reload_tab();

// ---- start-up, spawning, log line (init.cpp) -------------------------------
int init_spawn(init_entry *entry);
void init_log(int destinations, const char *fmt, ...) QV_PRINTF(2, 3);
void init_tty_sane(int fd);
[[noreturn]] void init_hang();
// Waits for one child (pid > 0), acting on signal requests meanwhile.
void init_wait_for(int pid);

// ---- signals, shutdown, reboot (init_signals.cpp, reboot.cpp) -------------
extern volatile int init_cont_flag;
void init_install_handlers();
void init_on_restart(int sig);
void init_on_halt(int sig);
void init_on_reboot(int sig);
void init_on_cad(int sig);
void init_on_stop(int sig);
void init_on_cont(int sig);
// Acts on the recorded signal requests; true when any signal other than
// SIGCHLD arrived since the last call.
bool init_act_on_requests();
// Sleeps until a signal arrives or the time (NULL: none) is up, then acts
// on requests; true when a signal other than SIGCHLD arrived.
bool init_wait_signal(const struct timespec *limit);
void init_bring_down();
void init_kernel_reboot(unsigned long command);
// SIGHUP re-reads the table from now on.
void init_switch_to_reload();
// In a new child: default dispositions and the mask init started with.
void init_child_signals();
int kill_init(int sig);

extern int init_shutting_down;
