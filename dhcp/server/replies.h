#pragma once
// The server's replies: the shared header, the address and lease time of
// an OFFER or ACK, the options every reply carries and its delivery.

#include "dhcp/wire.h"
#include "lib/types.h"

void dhcps_build_reply_header(dhcp_message *reply, dhcp_message *request, int type);
void dhcps_add_boot_fields(dhcp_message *reply);
int dhcps_deliver_reply(dhcp_message *reply, int force_broadcast);
int sendOffer(dhcp_message *request);
int sendACK(dhcp_message *request, u32 address);
int sendNAK(dhcp_message *request);
int send_inform(dhcp_message *request);
