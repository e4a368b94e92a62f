// The server's seams, set to the real clock, probe, send paths and event
// record.

#include <cstdarg>

#include "dhcp/server/seams.h"
#include "dhcp/sockets.h"
#include "dhcp/wire.h"
#include "lib/system.h"

dhcp_io_ops dhcps_io = {uptime, arpping, raw_packet, kernel_packet, dhcp_record_event};

void dhcps_event(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dhcp_vevent(dhcps_io, level, fmt, ap);
    va_end(ap);
}
