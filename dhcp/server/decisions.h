#pragma once
// What the server does with one received message: the dispatch by type,
// the REQUEST decision table, DECLINE and RELEASE.

#include "dhcp/wire.h"
#include "lib/types.h"

// One received message, after get_packet: steps from the type check to
// the reply.
void dhcps_handle_packet(dhcp_message *packet);

// ACK or NAK for a REQUEST from a client without a lease record.
int check_and_ack(dhcp_message *request, u32 requested);
