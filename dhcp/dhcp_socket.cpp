/*
 * Gives the DHCP daemons their descriptors and their view of an interface, straight from the
 * kernel. Each function opens its own descriptor: the listening and packet sockets go to the
 * caller, who must close them, while the interface query and the ARP probe close theirs before
 * returning. No state is shared between calls. Addresses pass through in network order, and ports
 * and interface indexes come in host order. Failures come back as negative values, and the probe
 * also has a 0 result that callers must not take for a free address.
 */
#include "dhcp/dhcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dhcp/dhcp_daemon.h"

// Fills the index, the address and the 6-byte hardware address through three ioctls; 0 on success,
// -1 after logging. With a null addr the address query is skipped, so an interface that has no
// address yet can still be read. On failure, outputs written by earlier steps keep their new
// values.
int read_interface(const char *interface, int *ifindex, u32 *addr, u8 *arp) {
    // Serves only as a handle for the ioctls; nothing is sent or received on it.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        ledra_logging(LEDRA_ERROR, "socket failed!: %m");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // A name that does not fit would be cut and name another interface.
    bool too_long = strlen(interface) >= sizeof(ifr.ifr_name);
    if (!too_long)
        memcpy(ifr.ifr_name, interface, strlen(interface));
    ifr.ifr_addr.sa_family = AF_INET;

    if (addr) {
        // No ioctl runs for such a name, so errno is set by hand to give %m a meaningful text.
        if (too_long) {
            errno = ENODEV;
        }
        if (too_long || ioctl(fd, SIOCGIFADDR, &ifr) != 0) {
            ledra_logging(LEDRA_ERROR, "SIOCGIFADDR failed, is the interface up and configured?: %m");
            close(fd);
            return -1;
        }
        struct sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
        *addr = sin.sin_addr.s_addr;
    }
    if (too_long)
        errno = ENODEV;
    // The same ifr serves all three queries: the name lies outside the union the kernel fills, so
    // it survives, but each result must be copied out before the next ioctl overwrites it.
    if (too_long || ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        ledra_logging(LEDRA_ERROR, "SIOCGIFINDEX failed!: %m");
        close(fd);
        return -1;
    }
    *ifindex = ifr.ifr_ifindex;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
        ledra_logging(LEDRA_ERROR, "SIOCGIFHWADDR failed!: %m");
        close(fd);
        return -1;
    }
    memcpy(arp, ifr.ifr_hwaddr.sa_data, 6);
    close(fd);
    return 0;
}

// UDP socket tied to one interface, or -1. The ip is stored unchanged and so must be in network
// order, while the port is converted here.
int listen_socket(u32 ip, int port, const char *inf) {
    int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int on = 1;
    char name[IFNAMSIZ];
    memset(name, 0, sizeof(name));
    // Copying one byte less than the zeroed buffer holds keeps the name terminated.
    strncpy(name, inf, sizeof(name) - 1);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((u16)port);
    addr.sin_addr.s_addr = ip;
    // The options come before bind: address reuse has to be set by then, and the device binding
    // keeps traffic of other interfaces out from the start. Broadcast permission is needed to send
    // to 255.255.255.255.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) < 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// With SOCK_DGRAM on a packet socket the kernel strips the link header, so reads start at the IP
// header.
int raw_socket(int ifindex) {
    int fd = socket(PF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0)
        return -1;
    struct sockaddr_ll sock;
    memset(&sock, 0, sizeof(sock));
    sock.sll_family = AF_PACKET;
    sock.sll_protocol = htons(ETH_P_IP);
    sock.sll_ifindex = ifindex;
    // Until this bind names the interface, the socket takes IP packets from all of them.
    if (bind(fd, (struct sockaddr *)&sock, sizeof(sock)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- ARP probe ------------------------------------------------------------

enum {
    ARP_FRAME_SIZE = 60,
    ARP_MIN_ANSWER = 42, // Ethernet header and the ARP body
    ARP_OFF_TYPE = 12,
    ARP_OFF_HTYPE = 14,
    ARP_OFF_PTYPE = 16,
    ARP_OFF_HLEN = 18,
    ARP_OFF_PLEN = 19,
    ARP_OFF_OP = 20,
    // The ARP body starts at 14 and its fixed part takes 8 bytes, giving 22; 6 bytes of sender
    // hardware address lead to 28, then 4 of sender IP and 6 of target hardware address to 38.
    ARP_OFF_SHA = 22,
    ARP_OFF_SPA = 28,
    ARP_OFF_TPA = 38,
};

static void put16(u8 *p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

// Milliseconds that clock changes cannot disturb: 2 s and 345678901 ns give 2345. Widening before
// the multiplication avoids overflow where time_t has 32 bits.
static long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Asks who has yiaddr: 1 when no answer came within a second, 0 when another host answered or a
// send or receive error left the matter open, -1 when the probe could not start. Answers from
// ignore_mac, if given, do not count.
int arpping(u32 yiaddr, const u8 *ignore_mac, u32 ip, const u8 *mac, const char *interface) {
    // The SOCK_PACKET send address holds at most 13 name characters; a
    // longer name would be cut to another interface's name or none.
    if (strlen(interface) > (size_t)ARP_IFNAME_MAX) {
        ledra_logging(LEDRA_ERROR, "interface name %s is too long for the ARP probe", interface);
        return -1;
    }
    int fd = socket(PF_PACKET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0) {
        ledra_logging(LEDRA_ERROR, "%s", qv_msg_can_not_create_raw_socket);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        ledra_logging(LEDRA_ERROR, "Could not setsocketopt on raw socket");
        close(fd);
        return -1;
    }

    // The target hardware address, bytes 32 to 37, stays zero because it is what the request asks
    // for; the tail pads the frame to Ethernet's minimum of 60 bytes.
    u8 frame[ARP_FRAME_SIZE];
    memset(frame, 0, sizeof(frame));
    memset(frame, 0xff, 6);
    memcpy(frame + 6, mac, 6);
    put16(frame + ARP_OFF_TYPE, ETH_P_ARP);
    put16(frame + ARP_OFF_HTYPE, 1);
    put16(frame + ARP_OFF_PTYPE, ETH_P_IP);
    frame[ARP_OFF_HLEN] = 6;
    frame[ARP_OFF_PLEN] = 4;
    put16(frame + ARP_OFF_OP, 1);
    memcpy(frame + ARP_OFF_SHA, mac, 6);
    memcpy(frame + ARP_OFF_SPA, &ip, 4);
    memcpy(frame + ARP_OFF_TPA, &yiaddr, 4);

    struct sockaddr addr;
    memset(&addr, 0, sizeof(addr));
    memcpy(addr.sa_data, interface, strlen(interface));

    int rv = 1;
    if (sendto(fd, frame, sizeof(frame), 0, &addr, sizeof(addr)) < 0)
        rv = 0;

    // One second on the monotonic clock, however much other traffic wakes
    // the wait early.
    long long deadline = monotonic_ms() + 1000;
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, (int)left);
        // An error makes the result 0 for good, since nothing sets it back to 1; an interrupted
        // wait changes nothing. Either way the loop continues with the time that is left.
        if (n < 0) {
            if (errno != EINTR)
                rv = 0;
            continue;
        }
        if (n == 0)
            break;
        u8 answer[ARP_FRAME_SIZE];
        memset(answer, 0, sizeof(answer));
        ssize_t got = recv(fd, answer, sizeof(answer), 0);
        if (got < 0) {
            if (errno != EINTR)
                rv = 0;
            continue;
        }
        if (got < ARP_MIN_ANSWER)
            continue;
        // Only replies (operation 2) sent from the probed address count; other ARP traffic is read
        // and passed over without extending the deadline.
        if (answer[ARP_OFF_OP] != 0 || answer[ARP_OFF_OP + 1] != 2)
            continue;
        if (memcmp(answer + ARP_OFF_SPA, &yiaddr, 4) != 0)
            continue;
        if (ignore_mac && memcmp(answer + ARP_OFF_SHA, ignore_mac, 6) == 0)
            continue;
        rv = 0;
        break;
    }
    close(fd);
    return rv;
}
