#pragma once
// The client's messages: transaction ids, the broadcast-flag choice, the
// common request header, the parameter request list, the five messages it
// sends and the frame receive path of its raw listening mode.

#include "dhcp/wire.h"
#include "lib/libqv.h"

// Settings of the client that its messages use (filled by vavuve_main).
struct client_config_t {
    u8 foreground;
    u8 quit_after_lease;
    u8 abort_if_no_lease;
    u8 background_if_no_lease;
    const char *interface;
    const char *pidfile;
    const char *script;
    u8 *clientid; // encoded {61, len, bytes} or null
    u8 *hostname; // encoded {12, len, bytes} or null
    int ifindex;
    u8 arp[6];
};
extern client_config_t client_config;

// The client's UDP listening socket (port 68) while one is open, else -1.
// A unicast renewal goes out through it: a second socket bound to the
// same port and connected to the server would be the one the server's ACK
// is delivered to, and an ACK arriving before it is closed would be lost.
extern int dhcpc_listen_fd;

// Transaction ids come from a generator of their own, seeded once from
// /dev/urandom (the time when that fails): the frame sender reseeds the C
// library's generator with the uptime before every frame.
u32 random_xid();

// 0: client messages carry the broadcast flag; 1: they do not.
void set_runtime_dhcp_flags(int value);
int get_runtime_dhcp_flags();
void invert_runtime_dhcp_flags();

void dhcpc_build_request_header(dhcp_message *packet, int type);
void dhcpc_add_param_request_list(dhcp_message *packet);

// Addresses in network order; results are the send path's.
int send_discover(u32 xid, u32 requested);
int send_selecting(u32 xid, u32 server, u32 requested);
int send_renew(u32 xid, u32 server, u32 ciaddr);
int send_release(u32 server, u32 ciaddr);
int send_decline(u32 xid, u32 server, u32 requested);

// One frame from the raw socket: the DHCP message length, -1 (failed read,
// with errno set; bad IPv4 header checksum, with errno 0) or -2 (not for
// the client, or damaged). The caller's message is cleared before the copy.
int get_raw_packet(dhcp_message *payload, int fd);
// The checks of get_raw_packet on a frame already in memory (len bytes).
// udp_sum_ready false: the sender's host left the UDP checksum to its
// device (a virtual link's frame), so it is not checked.
int dhcpc_parse_frame(dhcp_raw_frame *frame, int len, dhcp_message *payload,
                      bool udp_sum_ready = true);
