// The facility and priority names of the syslog interface, row for row as
// the C library keeps them.
#include <syslog.h>

#include "syslog/syslog_common.h"

// Maps syslog names to codes and back. Searches run from the top to the row with the empty name,
// so new rows must go before it, and row order decides which name a shared value gets. Facility
// values are already shifted left by three bits, as 24 << 3 = 192 for "mark".
const syslog_code facilitynames[] = {
    {"auth", LOG_AUTH},         {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON},     {"ftp", LOG_FTP},           {"kern", LOG_KERN},
    {"lpr", LOG_LPR},           {"mail", LOG_MAIL},         {"mark", 24 << 3},
    {"news", LOG_NEWS},         {"security", LOG_AUTH},     {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},         {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4},     {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7},     {"", -1},
};

// "none" lies outside 0 to 7, so a value masked with 7 does not find it.
const syslog_code prioritynames[] = {
    {"alert", LOG_ALERT}, {"crit", LOG_CRIT},     {"debug", LOG_DEBUG},     {"emerg", LOG_EMERG},
    {"err", LOG_ERR},     {"error", LOG_ERR},     {"info", LOG_INFO},       {"none", 0x10},
    {"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING},    {"warning", LOG_WARNING},
    {"", -1},
};

const syslog_code *syslog_code_by_value(const syslog_code *table, int value) {
    for (; table->c_name[0]; table++)
        if (table->c_val == value) return table;
    return nullptr;
}
