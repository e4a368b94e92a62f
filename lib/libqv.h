// Shared library of the multi-call executable: messages, allocation,
// options and numbers, descriptor I/O, terminal and network helpers,
// paths and modes, tree walk and removal, mount lookup, process scan and
// signal names. Every applet includes this header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

struct mntent;
struct hostent;
struct sockaddr_in;
struct option;

typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;

// ---- applet table and dispatch -------------------------------------------

enum {
    INSTALL_ROOT = 0,
    INSTALL_BIN = 1,
    INSTALL_SBIN = 2,
    INSTALL_USR_BIN = 3,
    INSTALL_USR_SBIN = 4,
};

enum {
    PRIV_DROP = 0,
    PRIV_KEEP = 1,
    PRIV_REQUIRE_ROOT = 2,
};

struct applet_entry {
    const char *name;
    int (*main)(int argc, char **argv);
    u32 flags;
};

constexpr int QV_APPLET_COUNT = 39;

extern const applet_entry applets[QV_APPLET_COUNT + 1];
extern const char usage_messages[];
extern const char *qv_applet_name;
extern const applet_entry *current_applet;
extern int dispatch_depth;
extern int been_there_done_that;

// The dispatcher behind main: never returns.
[[noreturn]] void qv_dispatch_main(int argc, char **argv);
void run_applet_by_name(const char *name, int argc, char **argv);
const applet_entry *find_applet_by_name(const char *name);
[[noreturn]] void qv_show_usage();
const char *qv_usage_text(const applet_entry *a);

// ---- messages and exit codes --------------------------------------------

extern const int qv_default_error_retval;

extern const char *const qv_msg_full_version;
extern const char *const qv_msg_memory_exhausted;
extern const char *const qv_msg_invalid_date;
extern const char *const qv_msg_write_error;
extern const char *const qv_msg_can_not_create_raw_socket;
extern const char *const qv_msg_perm_denied_are_you_root;
extern const char *const qv_msg_standard_input;
extern const char *const qv_msg_standard_output;
extern const char *const qv_path_nologin_file;
extern const char *const qv_path_securetty_file;
extern const char *const qv_path_motd_file;
extern const char *const qv_default_login_shell;
extern const char qv_path_mtab_file[13];
extern const char qv_INET_default[8];

#define QV_PRINTF(f, a) __attribute__((format(printf, f, a)))

void qv_verror_msg(const char *fmt, va_list ap) QV_PRINTF(1, 0);
void qv_error_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_error_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);
void qv_vperror_msg(const char *fmt, va_list ap) QV_PRINTF(1, 0);
void qv_perror_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_perror_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);
void qv_vherror_msg(const char *fmt, va_list ap) QV_PRINTF(1, 0);
void qv_herror_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_herror_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);

// ---- checked allocation --------------------------------------------------

void *xmalloc(size_t size);
void *xrealloc(void *block, size_t size);
void *xcalloc(size_t count, size_t size);
char *qv_xstrdup(const char *s);
char *qv_xstrndup(const char *s, size_t n);
int qv_xasprintf(char **result, const char *fmt, ...) QV_PRINTF(2, 3);

// ---- standard streams and strings ---------------------------------------

FILE *qv_xfopen(const char *path, const char *mode);
void qv_xferror(FILE *stream, const char *name);
void qv_xferror_stdout();
void qv_xfflush_stdout();
[[noreturn]] void qv_fflush_stdout_and_exit(int status);
int qv_fclose_nonstdin(FILE *stream);
int qv_vfprintf(FILE *stream, const char *fmt, va_list ap) QV_PRINTF(2, 0);
int qv_printf(const char *fmt, ...) QV_PRINTF(1, 2);
size_t qv_strlen(const char *s);
char *safe_strncpy(char *dst, const char *src, size_t size);

// ---- options and numbers -------------------------------------------------

struct llist {
    char *data;
    llist *link;
};

struct number_suffix {
    const char *suffix;
    u32 mult;
};

extern const char *qv_opt_complementaly;
extern const struct option *qv_applet_long_options;

u32 qv_getopt_ulflags(int argc, char **argv, const char *applet_opts, ...);
llist *llist_add_to(llist *list, char *data);
unsigned long qv_xgetularg_bnd_sfx(const char *arg, int base, unsigned long lower,
                                   unsigned long upper, const number_suffix *suffixes);
unsigned long qv_xgetularg_bnd(const char *arg, int base, unsigned long lower,
                               unsigned long upper);
unsigned long qv_xgetularg10_bnd(const char *arg, unsigned long lower, unsigned long upper);
unsigned long qv_xgetularg10(const char *arg);
int safe_strtoul(const char *arg, unsigned long *value);
char qv_process_escape_sequence(const char **ptr);
const char *qv_skip_whitespace(const char *s);

// ---- descriptor I/O, terminal, baud and network helpers ------------------

ssize_t safe_read(int fd, void *buf, size_t count);
ssize_t safe_write(int fd, const void *buf, size_t count);
ssize_t qv_full_read(int fd, void *buf, size_t count);
ssize_t qv_full_write(int fd, const void *buf, size_t count);
long qv_copyfd_eof(int src, int dst);
long qv_copyfd_limited(int src, int dst, uint64_t limit);
int device_open(const char *path, int flags);
void get_terminal_width_height(int fd, int *width, int *height);
int get_kernel_revision();
// The number get_kernel_revision gives for a release text.
int qv_kernel_revision_of(const char *release);

struct speed_entry {
    u16 speed;
    u16 value;
};
extern const speed_entry speed_table[20];
unsigned long qv_baud_to_value(unsigned long speed);
long qv_value_to_baud(unsigned long value);

int create_icmp_socket();
u16 qv_lookup_port(const char *port, const char *protocol, u16 default_port);
hostent *xgethostbyname(const char *name);
void qv_lookup_host_addr(sockaddr_in *s_in, const char *host);
int qv_tcp_connect(sockaddr_in *s_addr);

// ---- file, path, mode and mount helpers ----------------------------------

typedef int (*walk_action)(const char *path, struct stat *st, void *user_data);

enum {
    REMOVE_RECURSIVE = 4,
    REMOVE_FORCE = 8,
    REMOVE_INTERACTIVE = 16,
};

char *concat_path_file(const char *path, const char *name);
char *concat_subpath_file(const char *path, const char *name);
char *last_char_is(const char *s, int c);
char *qv_get_last_path_component(char *path);
char *qv_simplify_path(const char *path);
char *xgetcwd(char *cwd);
char *xreadlink(const char *path);
FILE *qv_wfopen(const char *path, const char *mode);
FILE *qv_wfopen_input(const char *path);
int qv_xprint_and_close_file(FILE *file);
int qv_xprint_file_by_name(const char *path);
int qv_ask_confirmation();
const char *qv_mode_string(int mode);
int qv_parse_mode(const char *s, mode_t *current_mode);
int recursive_action(const char *path, int recurse, int follow_links, int depth_first,
                     walk_action file_action, walk_action dir_action, void *user_data);
int remove_file(const char *path, int flags);
struct mntent *find_mount_point(const char *name, const char *table);
char *find_real_root_device_name();

// ---- process scan, user names and signal names ---------------------------

struct process_record {
    int pid;
    char user[9];
    char state[4];
    unsigned long rss;
    int ppid;
    char *cmd;
    char short_cmd[16];
};

process_record *procps_scan(int save_user_arg0);
long *find_pid_by_name(const char *name);
char *my_getpwuid(char *buf, long uid, int size);
char *my_getug(char *buf, char *name, long id, int size, char letter);

struct signal_name_entry {
    const char *name;
    int number;
};
extern const signal_name_entry signal_name_table[];
const char *u_signal_names(const char *str_sig, int *signo, int startnum);
