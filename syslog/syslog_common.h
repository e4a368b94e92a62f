// Shared inside the system-logging applets: the facility and priority name
// tables, the log ring's layout and the pieces that the tests drive
// directly (record parsing, ring append, kernel-log line splitting).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/libqv.h"

// ---- name tables -----------------------------------------------------------

// One row of a name table: the rows and their order are those of the C
// library's syslog name tables, so a lookup by value takes the first row
// with that value (32 reads "auth", 3 "err", 4 "warn", 0 "emerg").
// The name is held in the row (nothing to relocate at start-up); the
// tables end with an empty name.
struct syslog_code {
    char c_name[9];
    int c_val;
};

extern const syslog_code facilitynames[];
extern const syslog_code prioritynames[];

// First row with the value, or nullptr.
const syslog_code *syslog_code_by_value(const syslog_code *table, int value);

// ---- syslogd ---------------------------------------------------------------

extern int localLogLevel;
extern int remoteLogLevel;

// What syslogd's command line asks for.
struct syslogd_options {
    long mark_interval;   // seconds between alarms, 0 none
    bool foreground;      // -n
    const char *log_file; // -O
    char *remote_host;    // -R, the text before its ":" (allocated)
    int remote_port;
    bool remote;          // -R given
    bool local;           // -L, or no -R
    bool ring;            // -C
    int local_level;      // -l, -1 until start-up reads it as 7
    int remote_level;     // -r, -1 until start-up reads it as 3
};

// Fills o from the command line: SYSLOGD_ARGS_USAGE (getopt has said why)
// at the first option the daemon does not take.
enum { SYSLOGD_ARGS_OK, SYSLOGD_ARGS_USAGE };
int syslogd_parse_args(int argc, char **argv, syslogd_options *o);

void syslogd_log_message(int priority, const char *text);
void syslogd_write_line(const char *format, ...) QV_PRINTF(1, 2);
void syslogd_open_remote();

// Longest line one record gives: 1024 copied characters, one more when an
// escape pair starts at the last place, and the terminator.
constexpr size_t SYSLOGD_MAX_LINE = 1024;
constexpr size_t SYSLOGD_LINE_BUF = SYSLOGD_MAX_LINE + 2;

// Split the received bytes into records and hand each (priority, line) to
// emit. Reads nothing outside data[0..len).
typedef void (*syslogd_record_fn)(int priority, const char *line, void *user);
void syslogd_parse_datagram(const char *data, size_t len, syslogd_record_fn emit, void *user);

// Copy text (up to its NUL, at most max_in bytes) into out with control
// characters escaped as in log lines; out holds 2 * max_in + 1 bytes.
void syslogd_escape(const char *text, size_t max_in, char *out);

// ---- the shared-memory ring --------------------------------------------------

constexpr int LOG_RING_KEY = 0x414e4547;
constexpr int LOG_RING_SIZE = 16384;
constexpr int LOG_RING_CAPACITY = LOG_RING_SIZE - 16;

// The segment as it lies in memory (host byte order): the web management
// daemon reads it too, so the layout is fixed.
struct log_ring {
    int32_t capacity;
    int32_t head;
    int32_t tail;
    char data[LOG_RING_CAPACITY];
};
static_assert(offsetof(log_ring, data) == 12 && sizeof(log_ring) <= size_t(LOG_RING_SIZE),
              "log ring layout");

// The writer's own copy of the positions; stored into the header after
// each append, never read back from it.
struct log_ring_state {
    int32_t capacity;
    int32_t head;
    int32_t tail;
};

// Append one entry (text and its NUL) to data according to st, moving head
// past what is overwritten. Prints the "Weird!" texts as the writer does.
void log_ring_append(log_ring_state *st, char *data, const char *text);

// The argument of semctl, which the caller declares.
union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// Whether an IPC object of the ring (its owner and creator) may be used:
// made by root or by this process's user, never by another local user.
bool log_ring_trusted(uid_t uid, uid_t cuid);

// logread's walk over a copy of the ring's data area (cap bytes, head and
// tail within it): whether pos still starts an entry held there (a
// follower the writer has lapped or reset is not at one), and the printing
// of the entries from pos up to tail; returns where the next walk starts.
bool logread_at_entry(const char *data, int32_t cap, int32_t head, int32_t tail, int32_t pos);
int32_t logread_print(const char *data, int32_t cap, int32_t tail, int32_t pos, FILE *out);

void ipcsyslog_init();
bool ipcsyslog_attached();
void circ_message(const char *text);
void ipcsyslog_cleanup();

// ---- klogd and logger --------------------------------------------------------

// Kernel log access, replaceable by the tests (the real one changes the
// whole machine's console).
extern int (*klogd_klogctl)(int type, char *buf, int len);
extern void (*klogd_syslog)(int priority, const char *format, ...);

// Kernel-log reads split into lines; an unfinished line (from its start,
// prefix included) stays at the start of buf for the next read.
struct klogd_splitter {
    char buf[4096 + 1];
    size_t used;
};
typedef void (*klogd_line_fn)(int priority, const char *line, void *user);
// Scan buf[0..s->used) after new bytes were added; emit every finished
// line and keep the unfinished rest at the start of the buffer. With
// flush, the rest is emitted too (a full buffer without a newline).
void klogd_split(klogd_splitter *s, bool flush, klogd_line_fn emit, void *user);

int logger_decode_name(const char *name, const syslog_code *table);
