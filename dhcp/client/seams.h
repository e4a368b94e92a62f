#pragma once
// The client's seams: every clock reading, ARP check, send, event record
// and lease report of the client goes through dhcpc_io.

#include "dhcp/daemon.h"
#include "lib/types.h"

struct dhcpc_lease_report;

struct dhcpc_io_ops : dhcp_io_ops {
    // One lease report to the web daemon: the payload and its length.
    int (*report)(const dhcpc_lease_report *report, int len);
};
extern dhcpc_io_ops dhcpc_io;

// An event record of the client (level 5): formatted, then handed to
// dhcpc_io.record.
void dhcpc_event(const char *fmt, ...) QV_PRINTF(1, 2);
