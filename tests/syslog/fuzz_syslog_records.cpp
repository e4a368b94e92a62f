// Datagrams of any bytes through the record parser, the escaping of the
// "Receive message" line, and each record's handling: the time-stamp
// detection and the facility and priority label (with local, ring and
// remote output off, nothing is written).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "syslog/syslog_common.h"

namespace {
void check_line(int priority, const char *line, void *) {
    if (priority < 0 || priority > 1023) __builtin_trap();
    if (strlen(line) > SYSLOGD_MAX_LINE + 1) __builtin_trap();
    syslogd_log_message(priority, line);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > SYSLOGD_MAX_LINE) size = SYSLOGD_MAX_LINE;
    syslogd_parse_datagram(reinterpret_cast<const char *>(data), size, check_line, nullptr);
    static char shown[2 * SYSLOGD_MAX_LINE + 1];
    syslogd_escape(reinterpret_cast<const char *>(data), size, shown);
    return 0;
}
