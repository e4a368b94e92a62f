#pragma once
// The server's seams: every clock reading, ARP probe, send and event
// record of the server goes through dhcps_io.

#include "dhcp/daemon.h"
#include "lib/types.h"

extern dhcp_io_ops dhcps_io;

// An event record of the server: formatted, then handed to dhcps_io.record.
void dhcps_event(int level, const char *fmt, ...) QV_PRINTF(2, 3);
