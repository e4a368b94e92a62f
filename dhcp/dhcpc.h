#pragma once
// The client's reactions, apart from its sockets and timers: a message it
// received, and a command of the web daemon or a signal from its signal
// pipe. The main loop calls them; the fuzz harness drives them too.

#include "dhcp/dhcp_common.h"

// One received message (already checked as a frame): -1 to go on, else
// the exit status. Messages for another transaction or hardware address,
// and messages without a type, are passed over.
int dhcpc_accept(dhcp_message *packet, long long now);

// One event of the signal pipe: a command code or a signal number. -1 to
// go on, else the exit status.
int dhcpc_command(int event);

// The ARP check of an acknowledged address (arpping by default): 1 when
// nobody answered.
extern int (*dhcpc_arp_check)(u32 yiaddr, const u8 *ignore_mac, u32 ip, const u8 *mac,
                              const char *interface);
