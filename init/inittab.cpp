// init's entry list: "/etc/inittab" or the built-in entries, adding and
// removing entries, running all entries of one kind, and the re-read.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "init/init_internal.h"

const init_kind_row init_kind_table[8] = {
    {"sysinit", INIT_SYSINIT},   {"respawn", INIT_RESPAWN},       {"askfirst", INIT_ASKFIRST},
    {"wait", INIT_WAIT},         {"once", INIT_ONCE},             {"ctrlaltdel", INIT_CTRLALTDEL},
    {"shutdown", INIT_SHUTDOWN}, {"restart", INIT_RESTART},
};

init_entry *init_entry_list;

namespace {

unsigned init_run_serial;

void report_bad_line(const char *line) {
    init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "Bad inittab entry: %s", line);
}

// Takes the entry out of the list; true when it was in it.
bool unlink_entry(init_entry *entry) {
    for (init_entry **pp = &init_entry_list; *pp; pp = &(*pp)->next) {
        if (*pp == entry) {
            *pp = entry->next;
            entry->next = nullptr;
            return true;
        }
    }
    return false;
}

// The next entry of the kind that this pass has not taken yet. The walk
// starts from the head each time: work done while a pass waits (a re-read,
// another pass) may have changed the list under it.
init_entry *next_of_kind(int kind, unsigned serial) {
    for (init_entry *e = init_entry_list; e; e = e->next)
        if (e->kind == kind && e->seen != serial && !e->busy) return e;
    return nullptr;
}

// Starts the entry; a failed fork is logged once until a fork works.
int start_entry(init_entry *e) {
    int pid = init_spawn(e);
    if (pid < 0) {
        if (!e->fork_failed)
            init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "Can't fork '%s': %m", e->command);
        e->fork_failed = 1;
        return 0;
    }
    e->fork_failed = 0;
    return pid;
}

} // namespace

void (*init_bad_line_report)(const char *line) = report_bad_line;

void init_entry_add(int kind, const char *command, const char *terminal) {
    if (!terminal[0]) terminal = init_console;
    if (access(terminal, R_OK | W_OK) != 0) return;
    if (kind == INIT_ASKFIRST && strcmp(terminal, "/dev/null") == 0) return;

    init_entry *e = static_cast<init_entry *>(calloc(1, sizeof(init_entry)));
    if (!e) {
        init_log(INIT_LOG_SYSLOG | INIT_LOG_CONSOLE, "%s", "Memory allocation failure");
        init_hang();
    }
    init_entry **tail = &init_entry_list;
    for (; *tail; tail = &(*tail)->next) {
        init_entry *old = *tail;
        if (strcmp(old->command, command) == 0 && strcmp(old->terminal, terminal) == 0) {
            old->kind = kind;
            free(e);
            return;
        }
    }
    safe_strncpy(e->command, command, sizeof e->command);
    safe_strncpy(e->terminal, terminal, sizeof e->terminal);
    e->kind = kind;
    *tail = e;
}

void init_entry_remove(init_entry *entry) {
    if (unlink_entry(entry)) {
        if (entry->busy)
            entry->detached = 1; // the pass waiting for it frees it
        else
            free(entry);
    } else if (entry->detached && !entry->busy) {
        free(entry);
    }
}

void init_run_kind(int kind) {
    unsigned serial = ++init_run_serial;
    if (serial == 0) serial = ++init_run_serial;
    while (init_entry *e = next_of_kind(kind, serial)) {
        e->seen = serial;
        if (kind & INIT_WAITED_KINDS) {
            int pid = start_entry(e);
            if (pid > 0) {
                // The pid marks the entry as running, so a re-read while we
                // wait keeps it.
                e->pid = pid;
                e->busy++;
                init_wait_for(pid);
                e->busy--;
                e->pid = 0;
            }
            init_entry_remove(e);
        } else if (kind == INIT_ONCE) {
            start_entry(e);
            init_entry_remove(e);
        } else if (kind & INIT_KEPT_KINDS) {
            if (e->pid == 0) e->pid = start_entry(e);
        }
    }
}

namespace {

// One line as read, newline removed.
void parse_line(char *line) {
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '#' || *p == '\n' || *p == '\0') return;
    char *nl = strrchr(p, '\n');
    if (nl) *nl = '\0';

    char *field[4];
    field[0] = p;
    int colons = 0;
    for (char *q = p; *q && colons < 3; q++) {
        if (*q == ':') {
            *q = '\0';
            field[++colons] = q + 1;
        }
    }
    bool bad = colons < 3;
    int kind = 0;
    if (!bad) {
        // A process field of blanks only would give no program at all.
        const char *proc = field[3];
        bad = proc[strspn(proc, " \t")] == '\0';
    }
    if (!bad) {
        for (const init_kind_row &row : init_kind_table)
            if (strcmp(row.name, field[2]) == 0) kind = row.kind;
        bad = kind == 0;
    }
    if (bad) {
        // Put the colons back for the message: the line as it was read.
        for (int i = 1; i <= colons; i++) field[i][-1] = ':';
        init_bad_line_report(line);
        return;
    }

    char terminal[32] = "";
    const char *id = field[0];
    if (*id) {
        if (strncmp(id, "/dev/", 5) == 0) id += 5;
        memcpy(terminal, "/dev/", 5);
        safe_strncpy(terminal + 5, id, 27);
    }
    init_entry_add(kind, field[3], terminal);
}

} // namespace

void init_read_tab(FILE *tab) {
    char buf[256];
    for (;;) {
        // One line, of which at most 255 bytes are kept. Read byte by byte
        // so that a NUL inside a long line cannot hide its length.
        size_t len = 0;
        bool overlong = false;
        int first = -1; // first byte after the leading blanks
        int c;
        while ((c = getc(tab)) != EOF && c != '\n') {
            if (first < 0 && c != ' ' && c != '\t') first = c;
            if (len < sizeof buf - 1) buf[len++] = char(c);
            else overlong = true;
        }
        if (c == EOF && len == 0) break;
        buf[len] = '\0';
        if (overlong) {
            // Longer than a line may be: report it once and drop the rest
            // rather than reading its tail as a line of its own. Comments
            // and blank lines stay silent however far their blanks go.
            if (first >= 0 && first != '#') init_bad_line_report(buf);
        } else {
            parse_line(buf);
        }
        if (c == EOF) break;
    }
}

void init_load_tab() {
    FILE *tab = fopen("/etc/inittab", "r");
    if (!tab) {
        init_entry_add(INIT_CTRLALTDEL, "/sbin/reboot", "");
        init_entry_add(INIT_SHUTDOWN, "/bin/umount -a -r", "");
        init_entry_add(INIT_SHUTDOWN, "/sbin/swapoff -a", "");
        init_entry_add(INIT_RESTART, "/sbin/init", "");
        init_entry_add(INIT_ASKFIRST, qv_default_login_shell, "");
        init_entry_add(INIT_ASKFIRST, "-/bin/sh", "/dev/tty2");
        init_entry_add(INIT_ASKFIRST, "-/bin/sh", "/dev/tty3");
        init_entry_add(INIT_ASKFIRST, "-/bin/sh", "/dev/tty4");
        init_entry_add(INIT_SYSINIT, "/etc/init.d/rcS", "");
        return;
    }
    init_read_tab(tab);
    fclose(tab);
}

void init_reload_tab() {
    init_log(INIT_LOG_SYSLOG, "%s", "Reloading /etc/inittab");
    for (init_entry *e = init_entry_list; e; e = e->next) e->kind = INIT_ONCE;
    init_load_tab();
    for (init_entry *e = init_entry_list, *next; e; e = next) {
        next = e->next;
        if ((e->kind & (INIT_SYSINIT | INIT_WAIT | INIT_ONCE)) && e->pid == 0 && !e->busy)
            init_entry_remove(e);
    }
    init_run_kind(INIT_RESPAWN);
}
