#pragma once
// The client's lease report to the web management daemon: one queue
// message of type 3 for id 1 per lease change, with address, mask,
// router, two name servers and up to 32 routes.

#include "dhcp/wire.h"
#include "lib/libqv.h"

constexpr int DHCPC_MAX_ROUTES = 32;

// 32 bytes; addresses in network order.
struct dhcpc_route_entry {
    u32 destination;
    u32 mask;
    u32 gateway;
    u32 flag; // always 1, host byte order
    u8 reserved[16];
};
static_assert(sizeof(dhcpc_route_entry) == 32, "dhcpc_route_entry is 32 bytes");

// Payload of the report: addresses in network order, the count in host
// byte order. 28 + 32 x route_count bytes are sent.
struct dhcpc_lease_report {
    u8 status; // 0 obtained or renewed, 1 lost, 2 other event
    u8 reserved[3];
    u32 address;
    u32 mask;
    u32 router;
    u32 dns1;
    u32 dns2;
    u32 route_count;
    dhcpc_route_entry routes[DHCPC_MAX_ROUTES];
};
static_assert(sizeof(dhcpc_lease_report) == 1052, "dhcpc_lease_report is 1052 bytes");
constexpr int DHCPC_REPORT_HEAD = 28;

enum { REPORT_LEASE_OK = 0, REPORT_LEASE_LOST = 1, REPORT_OTHER = 2 };

// Status byte of an event name ("bound", "renew", "deconfig", "nak", ...).
int dhcpc_event_status(const char *name);

// Route option parsers: fill at most `room` rows from an option's value
// bytes and return the row count, or -1 for a malformed option (length 0,
// bad width, cut-short entry) or no room.
int dhcpc_parse_classless_routes(const u8 *value, int len, dhcpc_route_entry *rows, int room);
int dhcpc_parse_static_routes(const u8 *value, int len, dhcpc_route_entry *rows, int room);

// Builds the report (from the acknowledging message for "bound" and
// "renew") into *report and returns its length in bytes.
int dhcpc_build_report(dhcp_message *packet, const char *name, dhcpc_lease_report *report);

// Builds and sends one report; 0, or -1 without an event name.
int update_info(dhcp_message *packet, const char *name);
// The state machine's name for update_info.
int run_script(dhcp_message *packet, const char *name);
// Address of the last status-0 report that came with a message, or 0.
u32 dhcpc_get_last_ip();
