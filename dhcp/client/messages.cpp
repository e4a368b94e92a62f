// Building, sending and receiving the client's DHCP messages.
#include "dhcp/client/messages.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dhcp/client/seams.h"
#include "dhcp/daemon.h"
#include "dhcp/wire.h"
#include "lib/net.h"

client_config_t client_config = {0, 0, 0, 0, "eth0", nullptr, "/usr/share/vavuve/default.script",
                                 nullptr, nullptr, 0, {0, 0, 0, 0, 0, 0}};
int dhcpc_listen_fd = -1;

namespace {

int runtime_dhcp_flags;

bool xid_seeded;
u32 xid_state;

const u8 MAC_BCAST_ADDR[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A 32-bit mixing step over a Weyl sequence: every output differs from the
// last, and the sequence does not repeat within 2^32 draws.
u32 next_xid() {
    xid_state += 0x9E3779B9u;
    u32 x = xid_state;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

int send_frame(dhcp_message *packet) {
    return dhcpc_io.send_raw(packet, INADDR_ANY, CLIENT_PORT, INADDR_BROADCAST, SERVER_PORT,
                             MAC_BCAST_ADDR, client_config.ifindex);
}

void add_address_option(dhcp_message *packet, u8 code, u32 addr) {
    add_simple_option(packet->options, code, ntohl(addr));
}

// The first 548 bytes of the message from ciaddr, port 68, to the server,
// port 67, through the listening socket; the source address is pinned to
// ciaddr as a bound send socket would have it (the send fails when ciaddr
// is not one of ours).
int listener_packet(dhcp_message *packet, u32 ciaddr, u32 server) {
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(SERVER_PORT);
    to.sin_addr.s_addr = server;
    iovec iov = {packet, size_t(DHCP_SEND_SIZE)};
    alignas(cmsghdr) u8 control[CMSG_SPACE(sizeof(in_pktinfo))];
    memset(control, 0, sizeof control);
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    memset(&info, 0, sizeof info);
    info.ipi_spec_dst.s_addr = ciaddr;
    memcpy(CMSG_DATA(c), &info, sizeof info);
    return int(sendmsg(dhcpc_listen_fd, &msg, 0));
}

} // namespace

u32 random_xid() {
    if (!xid_seeded) {
        u32 seed = 0;
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && read(fd, &seed, sizeof seed) == ssize_t(sizeof seed);
        if (!ok) {
            ledra_logging(LEDRA_WARNING, "Could not load seed from /dev/urandom: %m");
            seed = u32(time(nullptr));
        }
        if (fd >= 0) close(fd);
        xid_state = seed;
        xid_seeded = true;
    }
    return next_xid();
}

void set_runtime_dhcp_flags(int value) { runtime_dhcp_flags = value; }
int get_runtime_dhcp_flags() { return runtime_dhcp_flags; }
void invert_runtime_dhcp_flags() { runtime_dhcp_flags = runtime_dhcp_flags == 1 ? 0 : 1; }

void dhcpc_build_request_header(dhcp_message *packet, int type) {
    init_header(packet, type);
    memcpy(packet->chaddr, client_config.arp, 6);
    if (runtime_dhcp_flags != 1) packet->flags = htons(BROADCAST_FLAG);
    add_simple_option(packet->options, DHCP_MAX_SIZE, 1024);
    if (client_config.clientid) add_option_string(packet->options, client_config.clientid);
    if (client_config.hostname) add_option_string(packet->options, client_config.hostname);
    static const u8 vendor[] = {DHCP_VENDOR, 8, 'M', 'S', 'F', 'T', ' ', '5', '.', '0'};
    add_option_string(packet->options, vendor);
}

void dhcpc_add_param_request_list(dhcp_message *packet) {
    // Through the same fit check as every other option, so that long
    // client-id or host-name options never push END out of the sent bytes.
    u8 list[2 + DHCP_OPTION_COUNT];
    int n = 0;
    for (const dhcp_option *row = dhcp_options; row->code; row++)
        if (row->flags & OPT_REQUESTED) list[2 + n++] = row->code;
    list[0] = DHCP_PARAM_REQ;
    list[1] = u8(n);
    add_option_string(packet->options, list);
}

int send_discover(u32 xid, u32 requested) {
    dhcp_message packet;
    dhcpc_build_request_header(&packet, DHCPDISCOVER);
    packet.xid = xid;
    if (requested) add_address_option(&packet, DHCP_REQUESTED_IP, requested);
    dhcpc_add_param_request_list(&packet);
    ledra_logging(LEDRA_DEBUG, "Sending discover...");
    return send_frame(&packet);
}

int send_selecting(u32 xid, u32 server, u32 requested) {
    dhcp_message packet;
    dhcpc_build_request_header(&packet, DHCPREQUEST);
    packet.xid = xid;
    add_address_option(&packet, DHCP_REQUESTED_IP, requested);
    add_address_option(&packet, DHCP_SERVER_ID, server);
    dhcpc_add_param_request_list(&packet);
    char buf[INET_ADDRSTRLEN];
    ledra_logging(LEDRA_DEBUG, "Sending select for %s...", dotted(requested, buf));
    return send_frame(&packet);
}

int send_renew(u32 xid, u32 server, u32 ciaddr) {
    dhcp_message packet;
    dhcpc_build_request_header(&packet, DHCPREQUEST);
    packet.xid = xid;
    packet.ciaddr = ciaddr;
    dhcpc_add_param_request_list(&packet);
    ledra_logging(LEDRA_DEBUG, "Sending renew...");
    if (server) {
        if (dhcpc_listen_fd >= 0) return listener_packet(&packet, ciaddr, server);
        return dhcpc_io.send_kernel(&packet, ciaddr, CLIENT_PORT, server, SERVER_PORT);
    }
    return send_frame(&packet);
}

int send_release(u32 server, u32 ciaddr) {
    dhcp_message packet;
    dhcpc_build_request_header(&packet, DHCPRELEASE);
    packet.xid = random_xid();
    packet.ciaddr = ciaddr;
    // No requested address: RFC 2131 (table 5) forbids it in a RELEASE, and
    // servers that follow it ignore such a release and keep the lease.
    add_address_option(&packet, DHCP_SERVER_ID, server);
    ledra_logging(LEDRA_DEBUG, "Sending release...");
    return dhcpc_io.send_kernel(&packet, ciaddr, CLIENT_PORT, server, SERVER_PORT);
}

int send_decline(u32 xid, u32 server, u32 requested) {
    dhcp_message packet;
    dhcpc_build_request_header(&packet, DHCPDECLINE);
    packet.xid = xid;
    add_address_option(&packet, DHCP_REQUESTED_IP, requested);
    add_address_option(&packet, DHCP_SERVER_ID, server);
    return send_frame(&packet);
}

int dhcpc_parse_frame(dhcp_raw_frame *frame, int bytes, dhcp_message *payload, bool udp_sum_ready) {
    constexpr int HEADERS = int(sizeof(iphdr) + sizeof(udphdr));
    // The smallest message worth reading: the fixed fields and the cookie.
    constexpr int DHCP_MIN_MESSAGE = 240;
    if (bytes < HEADERS) return -2;
    int tot_len = ntohs(frame->ip.tot_len);
    if (tot_len > bytes) return -2;
    if (frame->ip.protocol != IPPROTO_UDP) return -2;
    u8 first;
    memcpy(&first, &frame->ip, 1);
    if (first != 0x45) return -2;
    if (ntohs(frame->udp.dest) != CLIENT_PORT) return -2;
    if (tot_len > int(sizeof *frame)) return -2;
    int udp_len = ntohs(frame->udp.len);
    if (udp_len != tot_len - int(sizeof(iphdr))) return -2;
    // Headers claiming less than they need, and messages too short to
    // hold the fixed fields, are damaged.
    if (tot_len < HEADERS || udp_len < int(sizeof(udphdr)) || tot_len - HEADERS < DHCP_MIN_MESSAGE)
        return -2;

    u16 ip_sum = frame->ip.check;
    frame->ip.check = 0;
    if (htons(checksum(&frame->ip, sizeof(iphdr))) != ip_sum) return -1;

    u16 udp_sum = frame->udp.check;
    if (udp_sum && udp_sum_ready) {
        u32 saddr = frame->ip.saddr, daddr = frame->ip.daddr;
        memset(&frame->ip, 0, sizeof(iphdr));
        frame->ip.protocol = IPPROTO_UDP;
        frame->ip.saddr = saddr;
        frame->ip.daddr = daddr;
        frame->ip.tot_len = frame->udp.len;
        frame->udp.check = 0;
        u16 sum = checksum(frame, tot_len);
        // A computed sum of 0 travels as 0xFFFF.
        if (sum == 0) sum = 0xFFFF;
        if (htons(sum) != udp_sum) return -2;
    }

    int len = tot_len - HEADERS;
    memset(payload, 0, sizeof *payload);
    memcpy(payload, &frame->data, size_t(len));
    if (ntohl(payload->cookie) != DHCP_MAGIC) {
        ledra_logging(LEDRA_ERROR, "received bogus message (bad magic) -- ignoring");
        return -2;
    }
    return len;
}

int get_raw_packet(dhcp_message *payload, int fd) {
    static dhcp_raw_frame frame;
    memset(&frame, 0, sizeof frame);
    // The kernel tells, frame by frame, whether the UDP checksum is still
    // to be computed by the sender's device (a server on the same host or
    // behind a virtual link: its checksum field holds only a partial sum).
    iovec iov = {&frame, sizeof frame};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t bytes = recvmsg(fd, &msg, 0);
    if (bytes < 0) {
        int err = errno;
        usleep(500000);
        errno = err;
        return -1;
    }
    // A damaged frame's -1 carries no error: only a failed read makes the
    // caller reopen the socket (which would drop the frames queued behind).
    errno = 0;
    bool udp_sum_ready = true;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
            tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof aux);
            udp_sum_ready = !(aux.tp_status & TP_STATUS_CSUMNOTREADY);
        }
    }
    return dhcpc_parse_frame(&frame, int(bytes), payload, udp_sum_ready);
}
