// What the server does with one received message: the dispatch by type,
// the REQUEST decision table, the check of a REQUEST without a record,
// DECLINE and RELEASE.

#include <arpa/inet.h>
#include <cstring>

#include "dhcp/daemon.h"
#include "dhcp/server/config.h"
#include "dhcp/server/decisions.h"
#include "dhcp/server/leases.h"
#include "dhcp/server/replies.h"
#include "dhcp/server/seams.h"
#include "dhcp/wire.h"

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

static unsigned hexaddr(u32 addr) {
    return (unsigned)ntohl(addr);
}

int check_and_ack(dhcp_message *request, u32 requested) {
    if (reservedIp(server_config.static_leases, requested)) {
        dhcps_event(5, "DHCPS:REQUEST ip %x is reserved as a static ip",
                hexaddr(requested));
        return sendNAK(request);
    }
    // The server's own address is in use by definition; no probe answers
    // for it, since the probe goes out from it.
    if (requested == server_config.server_ip ||
        (requested != request->ciaddr && check_ip(request, requested))) {
        dhcps_event(5, "DHCPS:REQUEST ip %x already reserved by someone",
                hexaddr(requested));
        return sendNAK(request);
    }
    if (in_pool(requested))
        return sendACK(request, requested);
    dhcps_event(5, "DHCPS:REQUEST ip %x is not in the address pool", hexaddr(requested));
    return sendNAK(request);
}

static void handle_request(dhcp_message *packet, lease_record *lease) {
    u32 requested = 0, server_id = 0;
    bool have_requested = get_option_fixed(packet, DHCP_REQUESTED_IP, &requested, 4);
    bool have_server_id = get_option_fixed(packet, DHCP_SERVER_ID, &server_id, 4);

    if (lease) {
        if (have_server_id) {
            if (have_requested && server_id == server_config.server_ip && requested == lease->yiaddr) {
                sendACK(packet, requested);
            } else {
                dhcps_event(5, "DHCPS:Wrong Server id or request an invalid ip");
                sendNAK(packet);
            }
        } else if (have_requested) {
            if (requested == lease->yiaddr) {
                sendACK(packet, requested);
            } else {
                dhcps_event(5, "DHCPS:Server id not found and request an invalid ip");
                sendNAK(packet);
            }
        } else if (lease->yiaddr == packet->ciaddr) {
            sendACK(packet, lease->yiaddr);
        } else {
            dhcps_event(5, "DHCPS:Server id and requested ip not found");
            dhcps_event(5, "DHCPS:%x %x", hexaddr(lease->yiaddr), hexaddr(packet->ciaddr));
            sendNAK(packet);
        }
        return;
    }

    if (have_server_id)
        return; // selecting another server, or us without a record: not ours to answer
    if (!have_requested) {
        sendNAK(packet);
        return;
    }
    lease_record *holder = find_lease_by_yiaddr(requested);
    if (!holder) {
        check_and_ack(packet, requested);
    } else if (lease_expired(holder)) {
        memset(holder->chaddr, 0, sizeof(holder->chaddr));
        check_and_ack(packet, requested);
    } else {
        dhcps_event(5, "DHCPS:REQUEST ip %x already reserved by " MAC_FMT,
                hexaddr(requested), MAC_ARGS(holder->chaddr));
        sendNAK(packet);
    }
}

void dhcps_handle_packet(dhcp_message *packet) {
    u8 type;
    if (!get_option_fixed(packet, DHCP_MESSAGE_TYPE, &type, 1))
        return;
    // An all-zero hardware address would match every free, declined and
    // conflict record.
    if (!memcmp(packet->chaddr, blank_chaddr, 6))
        return;

    lease_record static_lease;
    lease_record *lease = find_lease_by_chaddr(packet->chaddr);
    if (!lease) {
        u32 static_ip = getIpByMac(server_config.static_leases, packet->chaddr);
        if (static_ip) {
            memset(&static_lease, 0, sizeof(static_lease));
            memcpy(static_lease.chaddr, packet->chaddr, 16);
            static_lease.yiaddr = static_ip;
            lease = &static_lease;
        }
    }

    const u8 *mac = packet->chaddr;
    switch (type) {
    case DHCPDISCOVER:
        dhcps_event(5, "DHCPS:Recv DISCOVER from " MAC_FMT, MAC_ARGS(mac));
        if (sendOffer(packet) < 0)
            ledra_logging(LEDRA_ERROR, "send OFFER failed");
        break;
    case DHCPREQUEST:
        dhcps_event(5, "DHCPS:Recv REQUEST from " MAC_FMT, MAC_ARGS(mac));
        handle_request(packet, lease);
        break;
    case DHCPDECLINE:
        dhcps_event(5, "DHCPS:Recv DECLINE from " MAC_FMT, MAC_ARGS(mac));
        if (lease) {
            memset(lease->chaddr, 0, sizeof(lease->chaddr));
            lease->expires = dhcps_expiry(server_config.decline_time);
        }
        break;
    case DHCPRELEASE:
        dhcps_event(5, "DHCPS:Recv RELEASE from " MAC_FMT, MAC_ARGS(mac));
        if (lease)
            memset(lease, 0, sizeof(*lease));
        break;
    case DHCPINFORM:
        dhcps_event(5, "DHCPS:Recv INFORM from " MAC_FMT, MAC_ARGS(mac));
        send_inform(packet);
        break;
    default:
        ledra_logging(LEDRA_WARNING, "unsupported DHCP message (%02x) -- ignoring", type);
        break;
    }
}
