// The server's replies: header, address choice, lease time, options and
// delivery.

#include <arpa/inet.h>
#include <cstring>

#include "dhcp/daemon.h"
#include "dhcp/server/config.h"
#include "dhcp/server/leases.h"
#include "dhcp/server/replies.h"
#include "dhcp/server/seams.h"
#include "dhcp/server/static_leases.h"
#include "dhcp/wire.h"
#include "lib/net.h"

static const u8 broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void dhcps_build_reply_header(dhcp_message *reply, dhcp_message *request, int type) {
    init_header(reply, type);
    reply->xid = request->xid;
    memcpy(reply->chaddr, request->chaddr, 16);
    reply->ciaddr = request->ciaddr;
    reply->giaddr = request->giaddr;
    reply->flags = request->flags;
    add_simple_option(reply->options, DHCP_SERVER_ID, ntohl(server_config.server_ip));
}

void dhcps_add_boot_fields(dhcp_message *reply) {
    reply->siaddr = server_config.siaddr;
    if (server_config.sname)
        strncpy((char *)reply->sname, server_config.sname, sizeof(reply->sname) - 1);
    if (server_config.boot_file)
        strncpy((char *)reply->file, server_config.boot_file, sizeof(reply->file) - 1);
}

static void add_configured_options(dhcp_message *reply) {
    for (configured_option *o = server_config.options; o; o = o->next) {
        if (o->data[0] != DHCP_LEASE_TIME)
            add_option_string(reply->options, o->data);
    }
}

int dhcps_deliver_reply(dhcp_message *reply, int force_broadcast) {
    if (reply->giaddr)
        return dhcps_io.send_kernel(reply, server_config.server_ip, SERVER_PORT, reply->giaddr,
                                    SERVER_PORT);
    // A client on another subnet whose message was routed here (a renewal
    // to the server's address): a frame to its hardware address on this
    // LAN would be lost, so the kernel routes the answer (RFC 2131 4.1).
    u32 mask = server_config.server_mask;
    if (!force_broadcast && reply->ciaddr &&
        (reply->ciaddr & mask) != (server_config.server_ip & mask))
        return dhcps_io.send_kernel(reply, server_config.server_ip, SERVER_PORT, reply->ciaddr,
                                    CLIENT_PORT);
    u32 dest_ip;
    const u8 *dest_mac;
    if (force_broadcast) {
        dest_ip = INADDR_BROADCAST;
        dest_mac = broadcast_mac;
    } else if (reply->ciaddr) {
        dest_ip = reply->ciaddr;
        dest_mac = reply->chaddr;
    } else if (ntohs(reply->flags) & BROADCAST_FLAG) {
        dest_ip = INADDR_BROADCAST;
        dest_mac = broadcast_mac;
    } else {
        dest_ip = reply->yiaddr;
        dest_mac = reply->chaddr;
    }
    return dhcps_io.send_raw(reply, server_config.server_ip, SERVER_PORT, dest_ip, CLIENT_PORT,
                             dest_mac, server_config.ifindex);
}

// The client's host name as at most 31 bytes, NUL-padded; "Unknown" when
// it sent none. Copied as bytes, never interpreted.
static bool request_host_name(dhcp_message *request, u8 *hostname) {
    memset(hostname, 0, 32);
    u8 *name = get_option(request, DHCP_HOST_NAME);
    if (!name) {
        memcpy(hostname, "Unknown", 7);
        return false;
    }
    int len = name[-1];
    if (len > 31)
        len = 31;
    memcpy(hostname, name, len);
    return true;
}

int sendOffer(dhcp_message *request) {
    dhcp_message packet;
    dhcps_build_reply_header(&packet, request, DHCPOFFER);
    u32 lease_time = server_config.lease_time;
    bool record = true;
    bool adjust = false;

    u32 static_ip = getIpByMac(server_config.static_leases, request->chaddr);
    if (static_ip) {
        if (!check_ip(request, static_ip)) {
            packet.yiaddr = static_ip;
            lease_time = LEASE_FOREVER;
            record = false;
            // A pool address it was given while the static one was taken
            // would be "its address" for the REQUEST that follows, which
            // would then refuse the static address every time.
            lease_record *old = find_lease_by_chaddr(request->chaddr);
            if (old && old->yiaddr != static_ip)
                memset(old, 0, sizeof(*old));
        } else {
            packet.yiaddr = find_address(request, 0);
            if (!packet.yiaddr)
                packet.yiaddr = find_address(request, 1);
        }
    } else {
        adjust = true;
        lease_record *lease = find_lease_by_chaddr(request->chaddr);
        u32 req_ip;
        if (lease) {
            packet.yiaddr = lease->yiaddr;
            if (!lease_expired(lease))
                lease_time = lease->expires == LEASE_FOREVER
                                 ? LEASE_FOREVER
                                 : lease->expires - (u32)dhcps_io.now();
        } else {
            lease_record *held = nullptr;
            if (get_option_fixed(request, DHCP_REQUESTED_IP, &req_ip, 4) && in_pool(req_ip) &&
                req_ip != server_config.server_ip &&
                !reservedIp(server_config.static_leases, req_ip) &&
                (!(held = find_lease_by_yiaddr(req_ip)) || lease_expired(held))) {
                packet.yiaddr = req_ip;
                if (check_ip(request, req_ip))
                    packet.yiaddr = find_address(request, 0);
            } else {
                packet.yiaddr = find_address(request, 0);
            }
            if (!packet.yiaddr)
                packet.yiaddr = find_address(request, 1);
        }
    }

    if (!packet.yiaddr) {
        dhcps_event(3, "DHCPS:no ip addresses to give, OFFER abandoned");
        return -1;
    }

    if (record) {
        u8 hostname[32];
        if (!request_host_name(request, hostname))
            dhcps_event(3, "DHCPS:lease host name not found");
        if (!add_lease(LEASE_OFFERED, hostname, packet.chaddr, packet.yiaddr,
                       server_config.offer_time)) {
            dhcps_event(3, "DHCPS:lease pool is full, OFFER abandoned");
            return -1;
        }
        if (adjust) {
            u32 req_lease;
            // An asked-for time replaces the record's remaining seconds,
            // capped by the configured lease.
            if (get_option_fixed(request, DHCP_LEASE_TIME, &req_lease, 4)) {
                req_lease = ntohl(req_lease);
                lease_time = req_lease < server_config.lease_time ? req_lease
                                                                  : server_config.lease_time;
            }
            if (lease_time < server_config.min_lease)
                lease_time = server_config.lease_time;
        }
    }

    add_simple_option(packet.options, DHCP_LEASE_TIME, lease_time);
    add_configured_options(&packet);
    dhcps_add_boot_fields(&packet);
    char text[INET_ADDRSTRLEN];
    dhcps_event(5, "DHCPS:Send OFFER with ip %s", dotted(packet.yiaddr, text));
    return dhcps_deliver_reply(&packet, 0);
}

int sendNAK(dhcp_message *request) {
    dhcp_message packet;
    dhcps_build_reply_header(&packet, request, DHCPNAK);
    dhcps_event(5, "DHCPS:Send NAK");
    return dhcps_deliver_reply(&packet, 1);
}

int sendACK(dhcp_message *request, u32 address) {
    bool is_static = reservedIp(server_config.static_leases, address);
    // Never acknowledge an address that cannot be recorded: it would be
    // handed out again to the next client.
    if (!is_static && !lease_slot_available(request->chaddr, address)) {
        dhcps_event(3, "DHCPS:lease pool is full, ACK abandoned");
        return sendNAK(request);
    }

    dhcp_message packet;
    dhcps_build_reply_header(&packet, request, DHCPACK);
    packet.yiaddr = address;

    u32 lease_time = server_config.lease_time;
    u32 req_lease;
    if (is_static) {
        lease_time = LEASE_FOREVER;
    } else if (get_option_fixed(request, DHCP_LEASE_TIME, &req_lease, 4)) {
        lease_time = ntohl(req_lease);
        if (lease_time < server_config.min_lease || lease_time > server_config.lease_time)
            lease_time = server_config.lease_time;
    }

    add_simple_option(packet.options, DHCP_LEASE_TIME, lease_time);
    add_configured_options(&packet);
    dhcps_add_boot_fields(&packet);
    char text[INET_ADDRSTRLEN];
    dhcps_event(5, "DHCPS:Send ACK to %s", dotted(address, text));
    if (dhcps_deliver_reply(&packet, 0) < 0)
        return -1;

    u8 hostname[32];
    if (!request_host_name(request, hostname))
        ledra_logging(LEDRA_WARNING, "lease host name not found");
    add_lease(LEASE_ACKED, hostname, packet.chaddr, address, lease_time);
    return 0;
}

int send_inform(dhcp_message *request) {
    dhcp_message packet;
    dhcps_build_reply_header(&packet, request, DHCPACK);
    add_configured_options(&packet);
    dhcps_add_boot_fields(&packet);
    return dhcps_deliver_reply(&packet, 0);
}
