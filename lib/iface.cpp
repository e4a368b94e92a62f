// Interface queries and the ARP probe.
#include "lib/iface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Queries the kernel about a network interface and finds out by ARP whether an IPv4 address is in
// use on the link. The two public functions share no state: each opens its own socket, does its
// work in one call and closes the socket before returning. The query runs its ioctls through one
// ifreq, so each result is copied out before the next request. The probe sends a hand-built frame,
// then filters incoming ARP frames until one matches or the deadline passes.
int qv_iface_query(const char *name, u32 *addr, int *ifindex, u8 *mac) {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return IFACE_SOCKET;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // A name that does not fit would be cut and name another interface.
    bool too_long = strlen(name) >= sizeof(ifr.ifr_name);
    if (!too_long)
        memcpy(ifr.ifr_name, name, strlen(name));
    ifr.ifr_addr.sa_family = AF_INET;

    int failed = 0;
    if (too_long) {
        // The first query the caller asked for is reported as the failed one: with addr null and
        // ifindex set, the result is IFACE_INDEX.
        failed = addr ? IFACE_ADDR : ifindex ? IFACE_INDEX : IFACE_HWADDR;
        errno = ENODEV;
    } else if (addr && ioctl(fd, SIOCGIFADDR, &ifr) != 0) {
        failed = IFACE_ADDR;
    } else {
        if (addr) {
            struct sockaddr_in sin;
            // The ifreq results share one union, so the next ioctl would overwrite the address.
            memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
            *addr = sin.sin_addr.s_addr;
        }
        if (ifindex && ioctl(fd, SIOCGIFINDEX, &ifr) != 0)
            failed = IFACE_INDEX;
        else if (ifindex)
            *ifindex = ifr.ifr_ifindex;
        // A failed index query also skips the hardware address, so the result names the first step
        // that failed.
        if (!failed && mac) {
            if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0)
                failed = IFACE_HWADDR;
            else
                memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        }
    }
    // close may change errno, which callers read to learn the cause.
    int e = errno;
    close(fd);
    errno = e;
    return failed;
}

enum {
    // Offsets count from the start of the Ethernet header. That header takes 14 bytes and the ARP
    // body for IPv4 28, hence 42; the target address at 38 is its last 4 bytes. The rest, up to
    // 60, is padding.
    ARP_FRAME_SIZE = 60,
    ARP_MIN_ANSWER = 42, // Ethernet header and the ARP body
    ARP_OFF_TYPE = 12,
    ARP_OFF_HTYPE = 14,
    ARP_OFF_PTYPE = 16,
    ARP_OFF_HLEN = 18,
    ARP_OFF_PLEN = 19,
    ARP_OFF_OP = 20,
    ARP_OFF_SHA = 22,
    ARP_OFF_SPA = 28,
    ARP_OFF_TPA = 38,
};

// Stores the high byte first whatever the host's byte order: ETH_P_ARP, 0x0806, becomes 08 06.
static void put16(u8 *p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

static long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int qv_arp_probe(u32 target, const u8 *ignore_mac, u32 ip, const u8 *mac, const char *ifname) {
    // The SOCK_PACKET send address holds at most 13 name characters; a
    // longer name would be cut to another interface's name or none.
    if (strlen(ifname) > (size_t)ARP_IFNAME_MAX)
        return ARP_PROBE_NAME_TOO_LONG;
    // This socket type passes whole frames, link header included, so the same offsets serve for
    // sending and receiving.
    int fd = socket(PF_PACKET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0)
        return ARP_PROBE_NO_SOCKET;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        close(fd);
        return ARP_PROBE_NO_BROADCAST;
    }

    u8 frame[ARP_FRAME_SIZE];
    // The zeros stay in the target hardware address, bytes 32 to 37, which the request is meant to
    // find out, and in the padding.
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
    memcpy(frame + ARP_OFF_TPA, &target, 4);

    struct sockaddr addr;
    memset(&addr, 0, sizeof(addr));
    memcpy(addr.sa_data, ifname, strlen(ifname));

    int rv = ARP_PROBE_SILENT;
    // A failed send sets the result to the cautious one, that the address is taken; the listening
    // below still runs.
    if (sendto(fd, frame, sizeof(frame), 0, &addr, sizeof(addr)) < 0)
        rv = ARP_PROBE_ANSWERED;

    // One second on the monotonic clock, however much other traffic wakes
    // the wait early.
    long long deadline = monotonic_ms() + 1000;
    for (;;) {
        // Worked out anew on each pass: if an unrelated frame arrives after 300 ms, the next poll
        // waits about 700 ms, not a full second.
        long long left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, (int)left);
        if (n < 0) {
            if (errno != EINTR)
                rv = ARP_PROBE_ANSWERED;
            continue;
        }
        if (n == 0)
            break;
        u8 answer[ARP_FRAME_SIZE];
        memset(answer, 0, sizeof(answer));
        ssize_t got = recv(fd, answer, sizeof(answer), 0);
        if (got < 0) {
            if (errno != EINTR)
                rv = ARP_PROBE_ANSWERED;
            continue;
        }
        // A shorter frame would leave some of the fields tested below as the zeros from memset.
        if (got < ARP_MIN_ANSWER)
            continue;
        // Operation 2 is a reply; requests from other hosts are passed over.
        if (answer[ARP_OFF_OP] != 0 || answer[ARP_OFF_OP + 1] != 2)
            continue;
        if (memcmp(answer + ARP_OFF_SPA, &target, 4) != 0)
            continue;
        // Lets a caller accept that a known host, such as the one the address is meant for,
        // already uses it.
        if (ignore_mac && memcmp(answer + ARP_OFF_SHA, ignore_mac, 6) == 0)
            continue;
        rv = ARP_PROBE_ANSWERED;
        break;
    }
    close(fd);
    return rv;
}
