// The client's seams, set to the real clock, ARP check, send paths, event
// record and message queue.

#include <cstdarg>

#include "dhcp/client/queue.h"
#include "dhcp/client/seams.h"
#include "dhcp/sockets.h"
#include "dhcp/wire.h"
#include "lib/system.h"

namespace {

int send_report(const dhcpc_lease_report *report, int len) {
    return wq_ipc_send(IPC_ID_WEBD, IPC_MSG_LEASE_REPORT, report, len);
}

} // namespace

dhcpc_io_ops dhcpc_io = {{uptime, arpping, raw_packet, kernel_packet, dhcp_record_event}, send_report};

void dhcpc_event(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dhcp_vevent(dhcpc_io, 5, fmt, ap);
    va_end(ap);
}
