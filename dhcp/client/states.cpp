// The client's state machine: the time-out action of each state, the
// messages it takes, and the web daemon's commands.
#include "dhcp/client/states.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "dhcp/client/messages.h"
#include "dhcp/client/queue.h"
#include "dhcp/client/report.h"
#include "dhcp/client/seams.h"
#include "dhcp/daemon.h"
#include "dhcp/sockets.h"
#include "dhcp/wire.h"
#include "lib/net.h"

dhcpc_state_t dhcpc = {SELECTING, 0, 0, 0, 0, LISTEN_NONE, -1, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

long long clamp_time(long long t) { return t > TIMEOUT_NEVER ? TIMEOUT_NEVER : t; }

u32 discover_address() {
    u32 last = dhcpc_get_last_ip();
    if (last) return last;
    // Before the first lease the -r address is asked for.
    return dhcpc.cmdline_requested_ip;
}

} // namespace

void dhcpc_set_listen_mode(int mode) {
    dhcpc.listen_mode = mode;
    if (dhcpc.sockfd >= 0) close(dhcpc.sockfd);
    dhcpc.sockfd = -1;
    dhcpc_listen_fd = -1;
}

void dhcpc_go_background() {
    background(client_config.pidfile);
    client_config.foreground = 1;
    client_config.background_if_no_lease = 0;
}

void dhcpc_force_renew() {
    dhcpc_event("DHCPC perform a DHCP renew");
    switch (dhcpc.state) {
    case BOUND:
        dhcpc_set_listen_mode(LISTEN_KERNEL);
        dhcpc.state = RENEW_ORDERED;
        break;
    case RENEWING:
    case REBINDING:
        dhcpc.state = RENEW_ORDERED;
        break;
    case RENEW_ORDERED:
        run_script(nullptr, "deconfig");
        dhcpc_set_listen_mode(LISTEN_RAW);
        dhcpc.state = SELECTING;
        break;
    case REQUESTING:
    case RELEASED:
        dhcpc_set_listen_mode(LISTEN_RAW);
        dhcpc.state = SELECTING;
        break;
    case SELECTING:
        break;
    }
    dhcpc.packet_num = 0;
    dhcpc.timeout = 0;
}

void dhcpc_force_release() {
    if (dhcpc.state == BOUND || dhcpc.state == RENEWING || dhcpc.state == REBINDING) {
        char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
        dhcpc_event("DHCPC Unicasting a release of %s to %s", dotted(dhcpc.requested_ip, a),
                    dotted(dhcpc.server_addr, b));
        send_release(dhcpc.server_addr, dhcpc.requested_ip);
        run_script(nullptr, "release");
    }
    dhcpc_event("DHCPC Entering released state");
    dhcpc_set_listen_mode(LISTEN_NONE);
    dhcpc.state = RELEASED;
    dhcpc.timeout = TIMEOUT_NEVER;
}

int timeout_action(long long now) {
    switch (dhcpc.state) {
    case SELECTING:
        if (dhcpc.packet_num < 5) {
            if (dhcpc.packet_num == 0) {
                dhcpc.xid = random_xid();
                set_runtime_dhcp_flags(dhcpc.unicast_choice);
            }
            if (dhcpc.packet_num == 3) invert_runtime_dhcp_flags();
            dhcpc.requested_ip = discover_address();
            send_discover(dhcpc.xid, dhcpc.requested_ip);
            dhcpc_event("DHCPC Send DISCOVER with request ip %X and unicast flag %d",
                        ntohl(dhcpc.requested_ip), get_runtime_dhcp_flags());
            dhcpc.timeout = now + (dhcpc.packet_num == 2 ? 4 : 2);
            dhcpc.packet_num++;
        } else {
            run_script(nullptr, "leasefail");
            dhcpc_event("DHCPC DHCP Service unavailable, recv no OFFER");
            if (client_config.background_if_no_lease) {
                ledra_logging(LEDRA_INFO, "No lease, forking to background.");
                dhcpc_go_background();
            } else if (client_config.abort_if_no_lease) {
                ledra_logging(LEDRA_INFO, "No lease, failing.");
                return 1;
            }
            dhcpc.packet_num = 0;
            dhcpc.timeout = clamp_time(now + 10 + 30LL * dhcpc.failed_series);
            dhcpc.failed_series++;
        }
        break;
    case REQUESTING:
    case RENEW_ORDERED:
        if (dhcpc.packet_num < 3) {
            if (dhcpc.state == REQUESTING)
                send_selecting(dhcpc.xid, dhcpc.server_addr, dhcpc.requested_ip);
            else
                send_renew(dhcpc.xid, dhcpc.server_addr, dhcpc.requested_ip);
            dhcpc_event("DHCPC Send REQUEST to server %x with request ip %x", ntohl(dhcpc.server_addr),
                        ntohl(dhcpc.requested_ip));
            dhcpc.timeout = now + (dhcpc.packet_num == 2 ? 10 : 2);
            dhcpc.packet_num++;
        } else {
            if (dhcpc.state == RENEW_ORDERED) run_script(nullptr, "deconfig");
            dhcpc.state = SELECTING;
            dhcpc.timeout = now;
            dhcpc.packet_num = 0;
            dhcpc_set_listen_mode(LISTEN_RAW);
        }
        break;
    case BOUND:
        // The RENEWING action follows at once, but on the next turn: the
        // UDP socket must be open before the REQUEST goes out, or a quick
        // ACK arrives while nothing listens and the renewal is lost.
        dhcpc.state = RENEWING;
        dhcpc_set_listen_mode(LISTEN_KERNEL);
        dhcpc.timeout = now;
        break;
    case RENEWING: {
        long long d = dhcpc.t2 - dhcpc.t1;
        long long margin = dhcpc.lease / 14400 + 1;
        if (d > margin) {
            send_renew(dhcpc.xid, dhcpc.server_addr, dhcpc.requested_ip);
            dhcpc_event("DHCPC Send REQUEST to server %x with request ip %x", ntohl(dhcpc.server_addr),
                        ntohl(dhcpc.requested_ip));
            dhcpc.t1 += d / 2;
            dhcpc.timeout = clamp_time(dhcpc.start + dhcpc.t1);
        } else {
            dhcpc.state = REBINDING;
            dhcpc.timeout = clamp_time(now + d);
        }
        break;
    }
    case REBINDING: {
        long long d = (long long)dhcpc.lease - dhcpc.t2;
        long long margin = dhcpc.lease / 14400 + 1;
        if (d > margin) {
            send_renew(dhcpc.xid, 0, dhcpc.requested_ip);
            dhcpc_event("DHCPC Broadcast REQUEST with request ip %x", ntohl(dhcpc.requested_ip));
            dhcpc.t2 += d / 2;
            dhcpc.timeout = clamp_time(dhcpc.start + dhcpc.t2);
        } else {
            ledra_logging(LEDRA_INFO, "Lease lost, entering init state");
            run_script(nullptr, "deconfig");
            dhcpc.state = SELECTING;
            dhcpc.timeout = now;
            dhcpc.packet_num = 0;
            dhcpc_set_listen_mode(LISTEN_RAW);
        }
        break;
    }
    case RELEASED:
        dhcpc.timeout = TIMEOUT_NEVER;
        break;
    }
    return -1;
}

int dhcpc_accept(dhcp_message *packet_in, long long now) {
    dhcp_message &packet = *packet_in;
    u8 type;
    if (packet.xid != dhcpc.xid || memcmp(packet.chaddr, client_config.arp, 6) != 0 ||
        !get_option_fixed(&packet, DHCP_MESSAGE_TYPE, &type, 1))
        return -1;

    u32 sid;
    switch (dhcpc.state) {
    case SELECTING:
        if (type == DHCPOFFER && get_option_fixed(&packet, DHCP_SERVER_ID, &sid, 4)) {
            dhcpc.server_addr = sid;
            dhcpc.requested_ip = packet.yiaddr;
            dhcpc_event("DHCPC Recv OFFER from server %x with ip %x", ntohl(dhcpc.server_addr),
                        ntohl(dhcpc.requested_ip));
            dhcpc.state = REQUESTING;
            dhcpc.timeout = now;
            dhcpc.packet_num = 0;
        }
        break;
    case REQUESTING:
    case RENEWING:
    case REBINDING:
    case RENEW_ORDERED:
        if (type == DHCPACK) {
            u32 lt;
            if (get_option_fixed(&packet, DHCP_LEASE_TIME, &lt, 4)) {
                dhcpc.lease = ntohl(lt);
            } else {
                ledra_logging(LEDRA_ERROR, "No lease time with ACK, using 1 hour lease");
                dhcpc.lease = 3600;
            }
            // An RFC 5227 probe (sender address 0.0.0.0): a host that
            // holds the address answers it, and no neighbour's cache is
            // overwritten with an address we may not get.
            // Only "nobody answered" clears the address: a probe that could
            // not be made is no proof that the address is free.
            if (dhcpc_io.probe(packet.yiaddr, nullptr, 0, client_config.arp, client_config.interface) != 1) {
                dhcpc_event("DHCPC: offered address is in use (got ARP reply), Send decline");
                send_decline(dhcpc.xid, dhcpc.server_addr, packet.yiaddr);
                if (dhcpc.state != REQUESTING) run_script(nullptr, "deconfig");
                dhcpc_set_listen_mode(LISTEN_RAW);
                dhcpc.timeout = now + 12;
                dhcpc.state = SELECTING;
                dhcpc.requested_ip = 0;
                dhcpc.packet_num = 0;
                break;
            }
            dhcpc.t2 = 7LL * dhcpc.lease / 8;
            dhcpc.t1 = dhcpc.lease / 2;
            char a[INET_ADDRSTRLEN];
            ledra_logging(LEDRA_INFO, "Lease of %s obtained, lease time %lu", dotted(packet.yiaddr, a),
                          (unsigned long)dhcpc.lease);
            dhcpc.timeout = clamp_time(now + dhcpc.t1);
            dhcpc.start = now;
            dhcpc.requested_ip = packet.yiaddr;
            if (get_option_fixed(&packet, DHCP_SERVER_ID, &sid, 4)) dhcpc.server_addr = sid;
            dhcpc_event("DHCPC Recv ACK from server %x with ip %x lease time %lu", ntohl(dhcpc.server_addr),
                        ntohl(packet.yiaddr), (unsigned long)dhcpc.lease);
            run_script(&packet, dhcpc.state == RENEWING || dhcpc.state == REBINDING ? "renew" : "bound");
            dhcpc.state = BOUND;
            dhcpc_set_listen_mode(LISTEN_NONE);
            dhcpc.failed_series = 0;
            if (client_config.quit_after_lease) return 0;
            if (!client_config.foreground) dhcpc_go_background();
        } else if (type == DHCPNAK) {
            ledra_logging(LEDRA_INFO, "Received DHCP NAK");
            if (get_option_fixed(&packet, DHCP_SERVER_ID, &sid, 4)) dhcpc.server_addr = sid;
            dhcpc_event("DHCPC Recv NAK from server %x with ip %x", ntohl(dhcpc.server_addr),
                        ntohl(dhcpc.requested_ip));
            run_script(&packet, "nak");
            if (dhcpc.state != REQUESTING) run_script(nullptr, "deconfig");
            dhcpc.timeout = now + 3;
            dhcpc.state = SELECTING;
            dhcpc.requested_ip = 0;
            dhcpc.packet_num = 0;
            dhcpc_set_listen_mode(LISTEN_RAW);
        }
        break;
    default:
        break;
    }
    return -1;
}

int dhcpc_command(int sig) {
    printf("sig:%d\n", sig);
    switch (sig) {
    case IPC_CMD_RENEW:
        puts("renew");
        dhcpc_force_renew();
        break;
    case IPC_CMD_RELEASE:
        puts("release");
        dhcpc_force_release();
        break;
    case IPC_CMD_UNICAST_RENEW:
        puts("unicast renew");
        dhcpc.unicast_choice = 1;
        dhcpc_force_renew();
        break;
    case IPC_CMD_BROADCAST_RENEW:
        puts("broadcast renew");
        dhcpc.unicast_choice = 0;
        dhcpc_force_renew();
        break;
    case IPC_CMD_MAC_CLONE:
        dhcpc_force_release();
        if (read_interface(client_config.interface, &client_config.ifindex, nullptr, client_config.arp) >= 0)
            dhcpc_event("DHCPC: mac clone, re-read WAN interface information");
        else
            dhcpc_event("DHCPC: Error after mac clone, can't read WAN interface information");
        break;
    case SIGTERM:
        ledra_logging(LEDRA_INFO, "Received SIGTERM");
        return 0;
    default:
        break;
    }
    return -1;
}
