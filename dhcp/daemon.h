#pragma once
// Process services of the DHCP daemons: the console log line (printed only
// until the daemon detaches), start-up, detaching, the pid file and the
// signal pipe that turns signals (and the client's web-daemon commands)
// into 4-byte events read in the main loop's select.

#include <cstdarg>
#include <sys/select.h>

#include "lib/system.h"
#include "lib/libqv.h"

#define DHCP_VERSION "0.9.9-pre"

// Levels of ledra_logging (index into the level names: "warning",
// "error", "info", "debug").
enum {
    LEDRA_EMERG = 0,
    LEDRA_ALERT = 1,
    LEDRA_CRIT = 2,
    LEDRA_WARNING = 3,
    LEDRA_ERROR = 4,
    LEDRA_INFO = 5,
    LEDRA_DEBUG = 6,
};

// Raised by one each time background() has detached; while 0 the console
// log line is printed.
extern int ledra_detached;
// Path of the pid file acquired last (null before), removed at exit.
extern const char *pidfile_path;
// [0] is read by the main loop, [1] written by the signal handler and by
// the client's queue poller. Both ends are close-on-exec.
extern int ledra_signal_pair[2];

// "LEVELNAME, text\n" on standard output while not detached; the format may
// hold %m. Keeps errno.
void ledra_logging(int level, const char *fmt, ...) QV_PRINTF(2, 3);

// Secures descriptors 0-2 on /dev/null, writes the pid file, makes stdout
// line-buffered and logs "NAME (v0.9.9-pre) started".
void start_log_and_pid(const char *client_server, const char *pidfile);

// Detaches (daemon(1, 1)); on failure perror("fork") and exit(1). Then
// rewrites the pid file with the detached process's id.
void background(const char *pidfile);

// Locked, open (close-on-exec) descriptor of the pid file, or negative.
// A symbolic link or a file that is not regular is refused.
int pidfile_acquire(const char *pidfile);
// Writes exactly "%d\n" (the file is truncated first) and closes.
void pidfile_write_release(int pid_fd);
void pidfile_delete_at_exit();

// Signal number as one 4-byte event on the pair, without blocking.
void signal_pipe_handler(int sig);
// Creates the pair (perror("socketpair") and exit(1) on failure) and
// installs signal_pipe_handler for SIGUSR1, SIGUSR2 and SIGTERM.
void ledra_sp_setup();
// Clears rfds, adds the read end and `extra` (when not negative); returns
// the larger descriptor for select.
int ledra_sp_fd_set(fd_set *rfds, int extra);
// 0 when the read end is not in rfds, -1 when the read fails, else the
// next event.
int ledra_sp_read(fd_set *rfds);
// One event from the client's queue poller; perror on failure.
void ledra_sp_ipc_inform(int code);

// ---- seams ------------------------------------------------------------------

struct dhcp_message;

// What a daemon's decisions reach the world through: the clock, the ARP
// probe, the two send paths and the event record. Each daemon has its own
// table, so that a test driver can put fakes in their place.
struct dhcp_io_ops {
    long (*now)();
    int (*probe)(u32 yiaddr, const u8 *ignore_mac, u32 ip, const u8 *mac, const char *interface);
    int (*send_raw)(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
                    int dest_port, const u8 *dest_arp, int ifindex);
    int (*send_kernel)(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
                       int dest_port);
    // One event record (type 2) with its finished text.
    void (*record)(int level, const char *text);
};

// The running daemons' event record: evtrecd, type 2.
void dhcp_record_event(int level, const char *text);
// Formats one event record and hands it to io.record.
void dhcp_vevent(const dhcp_io_ops &io, int level, const char *fmt, va_list ap) QV_PRINTF(3, 0);
