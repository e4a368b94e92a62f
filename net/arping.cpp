// arping: ARP requests (or unsolicited requests or replies) for an IPv4
// address on one interface, once a second; answers are printed with the
// time since the last probe. Also serves duplicate-address detection.
#include "core/entries.h"
#include "net/arping.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/if_packet.h>

namespace {

// Binds a packet socket to one interface, then divides the work between a one-second alarm and a
// receive loop. arping_main settles the addresses, installs the handlers and calls catcher once;
// from then on each tick may send through send_pack and re-arms the alarm. Received messages pass
// through recv_pack and parse_arp. Both paths can end the run in finish, and they share the
// namespace-level state, so the loop blocks the signals while it handles a message.
constexpr int EXIT_SETUP = 2;

int dad, unsolicited, advert, quiet, quit_on_reply, broadcast_only, unicasting;
// Probes left to send. Starting from -1, the countdown moves away from its stop value, which means
// no limit.
int count = -1;
int timeout;
const char *device = "eth0";
struct in_addr src, dst;
// The local link address as the kernel reports it, and the destination of the probes, which begins
// as broadcast and may become the answering host.
struct sockaddr_ll me, he;
struct timeval start, last; // on the monotonic clock
int started;
int sent, brd_sent, received, brd_recv, req_recv;
int sock = -1;

// Intervals come from the monotonic clock: a wall clock stepped back (or
// on) would stop the probes or end a -w run at once.
void now_tv(struct timeval *tv) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = suseconds_t(ts.tv_nsec / 1000);
}

long elapsed_ms(const struct timeval *a, const struct timeval *b) {
    // The microsecond part may be negative and then corrects the seconds: from 3.9 s to 5.2 s is
    // 2000 - 700 = 1300 ms.
    return (a->tv_sec - b->tv_sec) * 1000L + (a->tv_usec - b->tv_usec) / 1000;
}

[[noreturn]] QV_PRINTF(1, 2) void setup_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qv_verror_msg(fmt, ap);
    va_end(ap);
    putc('\n', stderr);
    // Status 2 keeps a setup failure apart from the 0 and 1 that finish gives as the outcome of
    // probing.
    qv_exit(EXIT_SETUP);
}

void send_pack() {
    u8 buf[256];
    // An advertised reply names our own link address as target too; a request carries the current
    // destination address there.
    int len = build_arp_probe(buf, advert ? ARPOP_REPLY : ARPOP_REQUEST, me.sll_addr, me.sll_halen,
                              src, advert ? me.sll_addr : he.sll_addr, dst);
    struct timeval now;
    now_tv(&now);
    ssize_t cc = sendto(sock, buf, size_t(len), 0, reinterpret_cast<struct sockaddr *>(&he),
                        sizeof he);
    // A failed or short send changes neither the counters nor the time from which answers are
    // measured.
    if (cc == len) {
        last = now;
        sent++;
        if (!unicasting)
            brd_sent++;
    }
}

[[noreturn]] void finish() {
    if (!quiet) {
        printf("Sent %d probes (%d broadcast(s))\n", sent, brd_sent);
        printf("Received %d repl%s", received, received > 1 ? "ies" : "y");
        if (brd_recv || req_recv) {
            printf(" (");
            if (req_recv)
                printf("%d request(s)", req_recv);
            if (brd_recv)
                printf("%s%d broadcast(s)", req_recv ? ", " : "", brd_recv);
            printf(")");
        }
        printf("\n");
        fflush(stdout);
    }
    // In duplicate detection an answer means the address is taken, so the status is 1 when
    // something was received. Unsolicited runs expect no answer and succeed; an ordinary run
    // succeeds when at least one arrived.
    if (dad)
        qv_exit(received != 0);
    if (unsolicited)
        qv_exit(0);
    qv_exit(received == 0);
}

void on_interrupt(int) { finish(); }

void catcher(int) {
    struct timeval tv;
    now_tv(&tv);
    if (!started) {
        start = tv;
        started = 1;
    }
    // With a count of 3, three ticks leave 2, 1 and 0 and may send; the fourth reaches -1 and
    // finishes, which gives the last probe a second to be answered.
    if (--count == -1)
        finish();
    // The extra half second absorbs late ticks: with a timeout of 3, the tick near 3000 ms goes on
    // and the one near 4000 ms ends the run.
    if (timeout && elapsed_ms(&tv, &start) > timeout * 1000L + 500)
        finish();
    if (sent == 0 || elapsed_ms(&tv, &last) > 500)
        send_pack();
    // Nobody is expected to answer an announcement, so the run ends without the final waiting
    // second.
    if (count == 0 && unsolicited)
        finish();
    alarm(1);
}

int recv_pack(const u8 *buf, long len, const struct sockaddr_ll *from) {
    // Drops frames addressed to other hosts and copies of our own outgoing ones, which a packet
    // socket can also deliver.
    if (from->sll_pkttype != PACKET_HOST && from->sll_pkttype != PACKET_BROADCAST &&
        from->sll_pkttype != PACKET_MULTICAST)
        return 0;
    arp_view a;
    if (!parse_arp(buf, len, from->sll_hatype, me.sll_halen, &a))
        return 0;
    if (!dad) {
        // An answer must come from the probed address and be directed to both our IP and link
        // addresses.
        if (a.spa.s_addr != dst.s_addr || a.tpa.s_addr != src.s_addr ||
            memcmp(a.tha, me.sll_addr, me.sll_halen) != 0)
            return 0;
    } else {
        // Here a request from the probed address counts as well as a reply, as either shows it in
        // use. Messages with our own link address as sender are not conflicts, and the target IP
        // is compared only when a source was given.
        if (a.spa.s_addr != dst.s_addr || memcmp(a.sha, me.sll_addr, me.sll_halen) == 0 ||
            (src.s_addr && src.s_addr != a.tpa.s_addr))
            return 0;
    }
    if (!quiet) {
        struct timeval now;
        now_tv(&now);
        printf("%s ", from->sll_pkttype == PACKET_HOST ? "Unicast" : "Broadcast");
        printf("%s from ", a.op == ARPOP_REPLY ? "reply" : "request");
        printf("%s ", inet_ntoa(a.spa));
        struct ether_addr ea;
        memcpy(&ea, a.sha, sizeof ea);
        printf("[%s]", ether_ntoa(&ea));
        bool for_printed = false;
        if (a.tpa.s_addr != src.s_addr) {
            printf("for %s ", inet_ntoa(a.tpa));
            for_printed = true;
        }
        if (memcmp(a.tha, me.sll_addr, me.sll_halen) != 0) {
            if (!for_printed)
                printf("for ");
            memcpy(&ea, a.tha, sizeof ea);
            printf("[%s]", ether_ntoa(&ea));
        }
        if (sent) {
            // Measured from the last successful probe: 1234 microseconds print as 1.234ms.
            long long usecs = (now.tv_sec - last.tv_sec) * 1000000LL + (now.tv_usec - last.tv_usec);
            printf(" %ld.%03ldms\n", long(usecs / 1000), long(usecs % 1000));
        } else {
            printf(" UNSOLICITED?\n");
        }
        fflush(stdout);
    }
    received++;
    if (from->sll_pkttype != PACKET_HOST)
        brd_recv++;
    if (a.op == ARPOP_REQUEST)
        req_recv++;
    // Must follow the counters, because finish derives the summary and exit status from them.
    if (quit_on_reply)
        finish();
    // Later probes go straight to the host that answered, unless broadcasting was demanded.
    if (!broadcast_only) {
        memcpy(he.sll_addr, a.sha, me.sll_halen);
        unicasting = 1;
    }
    return 1;
}

} // namespace

int build_arp_probe(u8 *buf, int op, const u8 *sha, int hlen, struct in_addr spa, const u8 *tha,
                    struct in_addr tpa) {
    // Multi-byte header fields need network order; the two in_addr values already have it and are
    // copied as they are. With 6-byte link addresses the result is 28 bytes long.
    struct arphdr ah;
    ah.ar_hrd = htons(ARPHRD_ETHER);
    ah.ar_pro = htons(ETH_P_IP);
    ah.ar_hln = u8(hlen);
    ah.ar_pln = 4;
    ah.ar_op = htons(u16(op));
    u8 *p = buf;
    memcpy(p, &ah, sizeof ah);
    p += sizeof ah;
    memcpy(p, sha, size_t(hlen));
    p += hlen;
    memcpy(p, &spa, 4);
    p += 4;
    memcpy(p, tha, size_t(hlen));
    p += hlen;
    memcpy(p, &tpa, 4);
    p += 4;
    return int(p - buf);
}

bool parse_arp(const u8 *buf, long len, int hatype, int own_hlen, arp_view *a) {
    struct arphdr ah;
    // The fixed header must be present before its fields are read; the variable part is checked
    // once the address lengths are known to be acceptable.
    if (len < long(sizeof ah))
        return false;
    memcpy(&ah, buf, sizeof ah);
    a->op = ntohs(ah.ar_op);
    if (a->op != ARPOP_REQUEST && a->op != ARPOP_REPLY)
        return false;
    if (ah.ar_hrd != htons(u16(hatype)) &&
        (hatype != ARPHRD_FDDI || ah.ar_hrd != htons(ARPHRD_ETHER)))
        return false;
    if (ah.ar_pro != htons(ETH_P_IP) || ah.ar_pln != 4 || ah.ar_hln != own_hlen)
        return false;
    // For 6-byte link addresses 28 bytes are needed. Longer input passes, so link-layer padding
    // does no harm.
    if (len < long(sizeof ah) + 2 * (ah.ar_hln + 4))
        return false;
    // With 6-byte link addresses the fields start at offsets 8, 14, 18 and 24. The sha and tha
    // pointers refer into buf, so the view must not outlive it; the IP addresses are copied
    // because they may be unaligned.
    const u8 *p = buf + sizeof ah;
    a->sha = p;
    memcpy(&a->spa, p + ah.ar_hln, 4);
    a->tha = p + ah.ar_hln + 4;
    memcpy(&a->tpa, p + 2 * ah.ar_hln + 4, 4);
    return true;
}

int arping_main(int argc, char **argv) {
    // Opening a packet socket needs privilege, so it happens before privileges are dropped. The
    // error is kept until the options are read, so usage errors are reported first, and errno is
    // saved because later calls may change it.
    sock = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int socket_errno = errno;
    xdrop_privileges();

    const char *source = nullptr;
    int ch;
    while ((ch = qv_getopt(argc, argv, "h?bfDUAqc:w:s:I:")) != -1) {
        switch (ch) {
        case 'b': broadcast_only = 1; break;
        // One answer already proves the address is in use, so detection stops there.
        case 'D': dad = 1; quit_on_reply = 1; break;
        case 'U': unsolicited = 1; break;
        case 'A': advert = 1; unsolicited = 1; break;
        case 'q': quiet = 1; break;
        case 'c': count = atoi(optarg); break;
        case 'w': timeout = atoi(optarg); break;
        case 'I': device = optarg; break;
        case 'f': quit_on_reply = 1; break;
        case 's': source = optarg; break;
        default: qv_show_usage();
        }
    }
    if (argc - optind != 1)
        qv_show_usage();
    const char *target = argv[optind];

    if (strlen(device) >= IFNAMSIZ) {
        qv_error_msg("Interface name `%s' must be less than %d", device, IFNAMSIZ);
        qv_exit(EXIT_SETUP);
    }
    if (sock < 0) {
        qv_error_msg("socket");
        qv_exit(socket_errno);
    }

    int ifindex;
    if (qv_iface_query(device, nullptr, &ifindex, nullptr) != 0)
        setup_error("Interface %s not found", device);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        setup_error("SIOCGIFFLAGS");
    if (!(ifr.ifr_flags & IFF_UP))
        setup_error("Interface %s is down", device);
    // Without ARP no conflict can be detected on this interface, so duplicate detection ends with
    // status 0 while other modes report a setup error.
    if (ifr.ifr_flags & (IFF_NOARP | IFF_LOOPBACK)) {
        qv_error_msg("Interface %s is not ARPable", device);
        qv_exit(dad ? 0 : EXIT_SETUP);
    }

    if (!inet_aton(target, &dst)) {
        struct hostent *hp = gethostbyname2(target, AF_INET);
        if (!hp || !hp->h_addr_list[0])
            setup_error("invalid or unknown target %s", target);
        memcpy(&dst, hp->h_addr_list[0], 4);
    }
    if (source && !inet_aton(source, &src))
        setup_error("invalid source address %s", source);

    // An announcement without a given source presents the target address as our own.
    if (!dad && unsolicited && src.s_addr == 0)
        src = dst;

    // This temporary UDP socket tests a given source by binding to it, or finds one by asking the
    // kernel. Duplicate detection without a source skips it and probes from 0.0.0.0.
    if (!dad || src.s_addr) {
        struct sockaddr_in saddr;
        int probe_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe_fd < 0)
            setup_error("socket");
        if (setsockopt(probe_fd, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(strlen(device) + 1)) == -1)
            qv_error_msg("WARNING: interface %s is ignored", device);
        memset(&saddr, 0, sizeof saddr);
        saddr.sin_family = AF_INET;
        if (src.s_addr) {
            saddr.sin_addr = src;
            if (bind(probe_fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof saddr) == -1)
                setup_error("bind");
        } else if (!dad) {
            int on = 1;
            socklen_t alen = sizeof saddr;
            saddr.sin_port = htons(1025);
            saddr.sin_addr = dst;
            if (setsockopt(probe_fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on) == -1)
                qv_perror_msg("WARNING: setsockopt(SO_DONTROUTE)");
            // Connecting a UDP socket sends nothing; it makes the kernel pick a route and a local
            // address, which getsockname then reads. SO_DONTROUTE restricts the choice to directly
            // attached networks.
            if (connect(probe_fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof saddr) == -1)
                setup_error("connect");
            if (getsockname(probe_fd, reinterpret_cast<struct sockaddr *>(&saddr), &alen) == -1)
                setup_error("getsockname");
            src = saddr.sin_addr;
        }
        close(probe_fd);
    }

    memset(&me, 0, sizeof me);
    me.sll_family = AF_PACKET;
    me.sll_ifindex = ifindex;
    me.sll_protocol = htons(ETH_P_ARP);
    // The socket was opened with protocol 0 and receives nothing until this bind selects ARP on
    // the interface. getsockname then fills in the link address, its length and the hardware type.
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&me), sizeof me) == -1)
        setup_error("bind");
    socklen_t alen = sizeof me;
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&me), &alen) == -1)
        setup_error("getsockname");
    if (me.sll_halen == 0) {
        qv_error_msg("Interface \"%s\" is not ARPable (no ll address)", device);
        qv_exit(dad ? 0 : EXIT_SETUP);
    }
    // A link address longer than the record holds (IEEE 1394, InfiniBand)
    // cannot be sent or compared with it.
    if (me.sll_halen > sizeof me.sll_addr) {
        qv_error_msg("Interface %s is not ARPable", device);
        qv_exit(dad ? 0 : EXIT_SETUP);
    }
    // Copying keeps the interface, protocol and address length; only the address bytes change, to
    // broadcast.
    he = me;
    memset(he.sll_addr, 0xFF, he.sll_halen);

    if (!quiet) {
        printf("ARPING to %s", inet_ntoa(dst));
        printf(" from %s via %s\n", inet_ntoa(src), device);
        fflush(stdout);
    }
    if (!src.s_addr && !dad)
        setup_error("no src address in the non-DAD mode");

    // Neither handler runs inside the other.
    sigset_t both, old;
    sigemptyset(&both);
    sigaddset(&both, SIGALRM);
    sigaddset(&both, SIGINT);
    qv_set_signals({SIGINT}, on_interrupt, SA_RESTART, nullptr, &both);
    qv_set_signals({SIGALRM}, catcher, SA_RESTART, nullptr, &both);
    // The direct call sends the first probe at once and arms the alarm; without it no tick would
    // ever come.
    catcher(0);

    u8 packet[4096];
    for (;;) {
        struct sockaddr_ll from;
        socklen_t flen = sizeof from;
        // SA_RESTART resumes this call after a tick, so the alarm does not show up as an error.
        // The loop has no exit of its own: finish ends the process.
        long cc = recvfrom(sock, packet, sizeof packet, 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
        if (cc < 0) {
            qv_perror_msg("recvfrom");
            continue;
        }
        // Counters and output are never changed by the tick and the loop
        // at once.
        sigprocmask(SIG_BLOCK, &both, &old);
        recv_pack(packet, cc, &from);
        // A tick or interrupt that arrived during the handling is delivered here, when the old
        // mask returns.
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
}
