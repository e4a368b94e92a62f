// klogd: copies the kernel's log buffer into the system log, line by line.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/klog.h>
#include <syslog.h>
#include <unistd.h>

#include "core/entries.h"
#include "syslog/syslog_common.h"

// Feeds kernel messages to syslog, one call per line. The main loop appends each kernel read to a
// single buffer, and klogd_split passes finished lines to log_kernel_line while the unfinished
// tail waits for the next read. SIGINT and SIGTERM share two flags with that loop: the handler
// exits at once during a read, otherwise the loop exits when it next tests the request.
int (*klogd_klogctl)(int type, char *buf, int len) = klogctl;
void (*klogd_syslog)(int priority, const char *format, ...) = syslog;

namespace {

enum {
    KLOG_CLOSE = 0,
    KLOG_OPEN = 1,
    KLOG_READ = 2,
    KLOG_CONSOLE_ON = 7,
    KLOG_CONSOLE_LEVEL = 8,
};

volatile sig_atomic_t klogd_exit_requested;
// Set while the loop waits in the kernel-log read, the one place where the
// exit work may run inside the handler (nothing of the C library is
// half-done there).
volatile sig_atomic_t klogd_in_read;

[[noreturn]] void klogd_exit() {
    klogd_klogctl(KLOG_CONSOLE_ON, nullptr, 0);
    klogd_klogctl(KLOG_CLOSE, nullptr, 0);
    klogd_syslog(LOG_NOTICE, "Kernel log daemon exiting.");
    exit(0);
}

void klogd_on_exit_signal(int) {
    if (klogd_in_read) klogd_exit();
    klogd_exit_requested = 1;
}

void log_kernel_line(int priority, const char *line, void *) { klogd_syslog(priority, "%s", line); }

} // namespace

void klogd_split(klogd_splitter *s, bool flush, klogd_line_fn emit, void *user) {
    char *buf = s->buf;
    size_t used = s->used;
    // Needs used to be at most 4096, since buf has one byte beyond that for this terminator.
    buf[used] = '\0';
    size_t start = 0;
    while (start < used) {
        int priority = LOG_INFO;
        size_t p = start;
        if (buf[p] == '<') {
            p++;
            priority = 0;
            while (p < used && isdigit(static_cast<unsigned char>(buf[p]))) {
                // Digits stop counting once the value reaches 100000, so it peaks at 999999 and
                // cannot overflow. "<6>eth0 up" gives priority 6 and the text "eth0 up"; a line
                // without a prefix keeps LOG_INFO.
                if (priority < 100000) priority = priority * 10 + (buf[p] - '0');
                p++;
            }
            if (p < used && buf[p] == '>') p++;
        }
        char *nl = static_cast<char *>(memchr(buf + p, '\n', used - p));
        // Without flush, start still points at the "<", so the next call parses the priority again
        // together with the completed line.
        if (!nl) {
            if (flush) {
                emit(priority, buf + p, user);
                start = used;
            }
            break;
        }
        *nl = '\0';
        emit(priority, buf + p, user);
        start = size_t(nl - buf) + 1;
    }
    // Keep the unfinished line, prefix and all, for the next read.
    memmove(buf, buf + start, used - start);
    s->used = used - start;
    buf[s->used] = '\0';
}

int klogd_main(int argc, char **argv) {
    bool foreground = false;
    int level = 0;
    int opt;
    while ((opt = qv_getopt(argc, argv, "c:n")) != -1) {
        switch (opt) {
        case 'c':
            if (optarg[0] < '1' || optarg[0] > '8' || optarg[1] != '\0') qv_show_usage();
            level = optarg[0] - '0';
            break;
        case 'n': foreground = true; break;
        default: qv_show_usage();
        }
    }
    if (!foreground && daemon(0, 1) < 0) qv_perror_msg_and_die("daemon");

    openlog("kernel", 0, LOG_KERN);
    qv_set_signals({SIGINT, SIGTERM}, klogd_on_exit_signal);
    qv_set_signals({SIGHUP}, SIG_IGN);

    klogd_klogctl(KLOG_OPEN, nullptr, 0);
    // Zero means -c was not given, as the option accepts only 1 to 8.
    if (level) klogd_klogctl(KLOG_CONSOLE_LEVEL, nullptr, level);
    klogd_syslog(LOG_NOTICE, "klogd started: Qorvane v1.01 (2012.11.01-11:18+0000)");

    static klogd_splitter sp;
    const size_t cap = sizeof sp.buf - 1;
    for (;;) {
        // A full buffer here is one line of 4096 bytes without a newline. Flushing it makes room,
        // as the read would otherwise get length 0; the remainder of that line arrives without a
        // prefix and is logged as LOG_INFO.
        if (sp.used == cap) klogd_split(&sp, true, log_kernel_line, nullptr);
        memset(sp.buf + sp.used, 0, sizeof sp.buf - sp.used);
        // Raised before the request is tested: a signal before this line is caught by the test, a
        // later one exits from the handler. In the opposite order, a signal between the two would
        // leave the read blocking.
        klogd_in_read = 1;
        if (klogd_exit_requested) klogd_exit();
        int n = klogd_klogctl(KLOG_READ, sp.buf + sp.used, int(cap - sp.used));
        klogd_in_read = 0;
        if (n < 0) {
            if (errno == EINTR) {
                if (klogd_exit_requested) klogd_exit();
                continue;
            }
            int e = errno;
            klogd_syslog(LOG_ERR, "klogd: Error return from sys_sycall: %d - %m.\n", e);
            exit(1);
        }
        if (size_t(n) > cap - sp.used) n = int(cap - sp.used);
        sp.used += size_t(n);
        klogd_split(&sp, false, log_kernel_line, nullptr);
        if (klogd_exit_requested) klogd_exit();
    }
}
