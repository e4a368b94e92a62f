// logger: writes its arguments, or each line of standard input, to the
// system log through the C library's syslog client.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "core/entries.h"
#include "syslog/syslog_common.h"

// Turns command-line words or standard input into syslog calls with one priority and tag.
// logger_main reads the options first, and logger_priority splits a -p value at the dot and has
// each half decoded here. A leading digit means a number, capped at the largest int; other text is
// matched against the table without regard to case, and -1 reports an unknown name.
int logger_decode_name(const char *name, const syslog_code *table) {
    if (isdigit(static_cast<unsigned char>(name[0]))) {
        long v = strtol(name, nullptr, 10);
        return v > 0x7fffffffL ? 0x7fffffff : int(v);
    }
    for (; table->c_name[0]; table++)
        if (strcasecmp(name, table->c_name) == 0) return table->c_val;
    return -1;
}

namespace {

int logger_priority(const char *text) {
    int facility = LOG_USER;
    const char *level_name = text;
    if (const char *dot = strchr(text, '.')) {
        char *fac_name = qv_xstrndup(text, size_t(dot - text));
        facility = logger_decode_name(fac_name, facilitynames);
        if (facility < 0) qv_error_msg_and_die("unknown facility name: %s", fac_name);
        free(fac_name);
        level_name = dot + 1;
    }
    int level = logger_decode_name(level_name, prioritynames);
    if (level < 0) qv_error_msg_and_die("unknown priority name: %s", text);
    // For "local0.info" this joins 128 and 6 into 134. Without a dot the facility stays LOG_USER,
    // so "err" gives 8 | 3 = 11.
    return (level & LOG_PRIMASK) | (facility & LOG_FACMASK);
}

} // namespace

int logger_main(int argc, char **argv) {
    static char tag[128];
    // Filled before the options are read, so that -t can replace it. The array is static because
    // openlog may keep the pointer instead of copying the text.
    my_getpwuid(tag, long(geteuid()), int(sizeof tag));
    int priority = LOG_USER | LOG_NOTICE;
    int options = 0;
    int opt;
    while ((opt = qv_getopt(argc, argv, "p:st:")) != -1) {
        switch (opt) {
        case 'p': priority = logger_priority(optarg); break;
        case 's': options |= LOG_PERROR; break;
        case 't': safe_strncpy(tag, optarg, sizeof tag); break;
        default: qv_show_usage();
        }
    }
    openlog(tag, options, 0);

    if (optind < argc) {
        size_t total = 0;
        // The extra byte per word pays for the space after it or, for the last word, the NUL: "a"
        // and "bc" need 2 + 3 = 5 bytes.
        for (int i = optind; i < argc; i++) total += strlen(argv[i]) + 1;
        char *message = static_cast<char *>(xmalloc(total));
        char *p = message;
        for (int i = optind; i < argc; i++) {
            if (i > optind) *p++ = ' ';
            size_t l = strlen(argv[i]);
            memcpy(p, argv[i], l);
            p += l;
        }
        *p = '\0';
        syslog(priority, "%s", message);
        free(message);
    } else {
        char line[1024];
        size_t n = 0;
        int c;
        while ((c = getchar()) != EOF) {
            if (c == '\n') {
                // Empty input lines are dropped.
                if (n) {
                    line[n] = '\0';
                    syslog(priority, "%s", line);
                }
                n = 0;
                continue;
            }
            // A line over 1023 characters goes out in pieces, leaving room for the NUL.
            if (n == sizeof line - 1) {
                line[n] = '\0';
                syslog(priority, "%s", line);
                n = 0;
            }
            line[n++] = char(c);
        }
        // Input may end without a newline; the last line is still sent.
        if (n) {
            line[n] = '\0';
            syslog(priority, "%s", line);
        }
    }
    closelog();
    return 0;
}
