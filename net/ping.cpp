// ping: ICMP echo requests once a second, each reply with its round-trip
// time, and loss and round-trip statistics at the end.
#include "core/entries.h"
#include "net/ping.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Sends a timestamped echo request every second and measures the round trip from the stamp that
// comes back in the reply. ping_main sets up the socket and the signals, then loops: it sends when
// an alarm is due, waits for a packet or a signal, and hands packets to unpack, which updates the
// counters. Each ping_send arms the alarm that leads to the next one, and ping_summary prints the
// totals and ends the process. Socket, counters and duplicate table are shared by these functions
// at file scope.
constexpr int DEFDATALEN = 56;
constexpr int MINDATALEN = 8; // the send time
// The largest IPv4 packet less a plain IP header and the ICMP header: 65507 bytes.
constexpr int MAXDATALEN = 65535 - 20 - 8;
constexpr int MAXIPLEN = 60;
constexpr int MAXICMPLEN = 76;
constexpr int MAX_DUP_CHK = 8 * 128;
constexpr int PINGINTERVAL = 1;
// Seconds left for late replies after the last request.
constexpr int MAXWAIT = 10;

int datalen = DEFDATALEN;
// Zero means keep sending until interrupted.
long pingcount;
int quiet;
u16 myid;
int pingsock = -1;
struct sockaddr_in pingaddr;
struct hostent *h;
long ntransmitted, nreceived, nrepeats;
// Tenths of a millisecond; tmin starts at the maximum so that the first reply replaces it.
unsigned long tmin = ULONG_MAX, tmax, tsum;
u8 rcvd_tbl[MAX_DUP_CHK / 8];
u8 *sendbuf;

// Set by the handlers; the main loop does the work.
volatile sig_atomic_t alarm_due, finish_due;
// After the last request the next alarm ends the run.
int last_alarm;

void ping_summary [[noreturn]] ();

void note_alarm(int) { alarm_due = 1; }
void note_finish(int) { finish_due = 1; }

// One bit per sequence number modulo 1024: 1030 maps to 6, which is byte 0, bit 6. As 65536 is a
// multiple of 1024, the wrap of the 16-bit number on the wire still hits the same bit.
void set_bit(int seq) { rcvd_tbl[(seq % MAX_DUP_CHK) >> 3] |= u8(1 << (seq & 7)); }
void clr_bit(int seq) { rcvd_tbl[(seq % MAX_DUP_CHK) >> 3] &= u8(~(1 << (seq & 7))); }
bool test_bit(int seq) { return rcvd_tbl[(seq % MAX_DUP_CHK) >> 3] & (1 << (seq & 7)); }

void ping_send() {
    struct icmp *pkt = reinterpret_cast<struct icmp *>(sendbuf);
    int seq = int(ntransmitted++);
    pkt->icmp_type = ICMP_ECHO;
    pkt->icmp_code = 0;
    // The checksum field is part of the summed bytes, so it must be zero while the sum is made.
    pkt->icmp_cksum = 0;
    pkt->icmp_seq = htons(u16(seq));
    pkt->icmp_id = htons(myid);
    // The slot may still be set from 1024 requests ago, which would make the new reply look like a
    // duplicate.
    clr_bit(seq);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    u32 stamp[2] = {u32(tv.tv_sec), u32(tv.tv_usec)};
    // Goes in before the checksum, which covers it. Host byte order will do, since
    // parse_ping_reply in this same process reads it back; MINDATALEN guarantees the room.
    memcpy(sendbuf + 8, stamp, sizeof stamp);
    int len = datalen + 8;
    pkt->icmp_cksum = in_cksum(sendbuf, len);

    ssize_t i = sendto(pingsock, sendbuf, size_t(len), 0,
                       reinterpret_cast<struct sockaddr *>(&pingaddr), sizeof pingaddr);
    if (i < 0)
        qv_perror_msg_and_die("sendto");
    if (i != len)
        qv_error_msg_and_die("ping wrote %d chars; %d expected", int(i), len);

    // ntransmitted already includes this request: with a count of 3, the third send finds 3 < 3
    // false and arms the final wait.
    if (pingcount == 0 || ntransmitted < pingcount) {
        alarm(PINGINTERVAL);
    } else {
        last_alarm = 1;
        alarm(MAXWAIT);
    }
}

const char *icmp_type_name(int id) {
    // Indexed by ICMP type; the null gaps, such as 7, fall through to the unknown text.
    static constexpr const char *names[] = {
        "Echo Reply", nullptr, nullptr, "Destination Unreachable", "Source Quench",
        "Redirect (change route)", nullptr, nullptr, "Echo Request", nullptr, nullptr,
        "Time Exceeded", "Parameter Problem", "Timestamp Request", "Timestamp Reply",
        "Information Request", "Information Reply", "Address Mask Request", "Address Mask Reply",
    };
    if (id >= 0 && id < int(std::size(names)) && names[id])
        return names[id];
    return "unknown ICMP type";
}

void unpack(const u8 *buf, long sz, const struct sockaddr_in *from) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ping_reply r;
    if (sz < datalen + 8 || !parse_ping_reply(buf, sz, myid, &r))
        return;
    if (r.type == ICMP_ECHOREPLY) {
        // Only an undamaged answer from the pinged host to a request of
        // ours counts; a second answer to one request is a duplicate.
        if (!r.checksum_ok || from->sin_addr.s_addr != pingaddr.sin_addr.s_addr ||
            !ping_seq_sent(r.seq, ntransmitted))
            return;
        // A clock stepped back makes no negative round trip.
        long long us = (long long)(int32_t)(u32(tv.tv_sec) - r.sent_sec) * 1000000 +
                       ((long long)tv.tv_usec - r.sent_usec);
        unsigned long triptime = us > 0 ? (unsigned long)(us / 100) : 0;
        ++nreceived;
        tsum += triptime;
        if (triptime < tmin)
            tmin = triptime;
        if (triptime > tmax)
            tmax = triptime;
        bool dupflag = test_bit(r.seq);
        if (dupflag) {
            ++nrepeats;
            --nreceived;
        } else {
            set_bit(r.seq);
        }
        if (quiet)
            return;
        printf("%d bytes from %s: icmp_seq=%u", int(r.icmp_len), inet_ntoa(from->sin_addr), r.seq);
        printf(" ttl=%d", r.ttl);
        printf(" time=%lu.%lu ms", triptime / 10, triptime % 10);
        if (dupflag)
            printf(" (DUP!)");
        printf("\n");
        fflush(stdout);
    } else if (r.type != ICMP_ECHO) {
        qv_error_msg("Warning: Got ICMP %d (%s)", r.type, icmp_type_name(r.type));
    }
}

void ping_summary() {
    qv_set_signals({SIGINT}, SIG_IGN);
    printf("\n--- %s ping statistics ---\n", h->h_name);
    printf("%ld packets transmitted, ", ntransmitted);
    printf("%ld packets received, ", nreceived);
    if (nrepeats)
        printf("%ld duplicates, ", nrepeats);
    // Guards the division; 3 sent and 2 received print 33% loss.
    if (ntransmitted)
        printf("%ld%% packet loss\n", (ntransmitted - nreceived) * 100 / ntransmitted);
    if (nreceived)
        printf("round-trip min/avg/max = %lu.%lu/%lu.%lu/%lu.%lu ms\n", tmin / 10, tmin % 10,
               (tsum / (unsigned long)(nreceived + nrepeats)) / 10,
               (tsum / (unsigned long)(nreceived + nrepeats)) % 10, tmax / 10, tmax % 10);
    qv_fflush_stdout_and_exit(nreceived == 0 ? 1 : 0);
}

} // namespace

// The Internet checksum: the one's complement of the one's complement sum of 16-bit words. memcpy
// avoids unaligned reads, and an odd last byte is padded with a zero byte.
u16 in_cksum(const u8 *buf, int len) {
    u32 sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) {
        u16 w;
        memcpy(&w, buf + i, 2);
        sum += w;
    }
    if (i < len) {
        u16 w = 0;
        memcpy(&w, buf + i, 1);
        sum += w;
    }
    // Folds the carries back in, twice because the first fold can carry again: 0x2fffe becomes
    // 0x10000, then 0x10001, whose low half 0x0001 is inverted to 0xfffe.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return u16(~sum);
}

bool parse_ping_reply(const u8 *buf, long len, u16 id, ping_reply *r) {
    if (len < 20)
        return false;
    int hlen = (buf[0] & 0x0f) << 2;
    if (hlen < 20 || len < hlen + 8)
        return false;
    const u8 *icmp = buf + hlen;
    u16 pkt_id;
    memcpy(&pkt_id, icmp + 4, 2);
    if (ntohs(pkt_id) != id)
        return false;
    r->type = icmp[0];
    u16 seq;
    memcpy(&seq, icmp + 6, 2);
    r->seq = ntohs(seq);
    r->ttl = buf[8];
    r->icmp_len = len - hlen;
    r->checksum_ok = r->icmp_len <= 0xffff && in_cksum(icmp, int(r->icmp_len)) == 0;
    if (r->type == ICMP_ECHOREPLY) {
        // The whole header and the send time, or nothing to measure.
        if (len < hlen + 8 + 8)
            return false;
        u32 stamp[2];
        memcpy(stamp, icmp + 8, sizeof stamp);
        r->sent_sec = stamp[0];
        r->sent_usec = stamp[1];
    }
    return true;
}

bool ping_seq_sent(unsigned seq, long transmitted) {
    if (transmitted <= 0 || seq > 0xffff)
        return false;
    long window = transmitted < MAX_DUP_CHK ? transmitted : MAX_DUP_CHK;
    unsigned last = unsigned(transmitted - 1) & 0xffff;
    return long((last - seq) & 0xffff) < window;
}

int ping_main(int argc, char **argv) {
    argc--;
    argv++;
    while (argc >= 1 && **argv == '-') {
        switch ((*argv)[1]) {
        case 'q':
            quiet = 1;
            break;
        case 'c':
            // Accounts for the option itself; the decrement after the switch accounts for its
            // value.
            if (--argc <= 0)
                qv_show_usage();
            argv++;
            pingcount = atoi(*argv);
            break;
        case 's':
            if (--argc <= 0)
                qv_show_usage();
            argv++;
            datalen = atoi(*argv);
            break;
        default:
            qv_show_usage();
        }
        argc--;
        argv++;
    }
    if (argc < 1 || datalen < MINDATALEN || datalen > MAXDATALEN)
        qv_show_usage();
    myid = u16(getpid() & 0xFFFF);

    pingsock = create_icmp_socket();
    h = xgethostbyname(*argv);
    if (h->h_addrtype != AF_INET)
        qv_error_msg_and_die("unknown address type; only AF_INET is currently supported.");
    memset(&pingaddr, 0, sizeof pingaddr);
    pingaddr.sin_family = AF_INET;
    memcpy(&pingaddr.sin_addr, h->h_addr_list[0], sizeof pingaddr.sin_addr);

    int sockopt = 1;
    setsockopt(pingsock, SOL_SOCKET, SO_BROADCAST, &sockopt, sizeof sockopt);
    sockopt = 48 * 1024;
    setsockopt(pingsock, SOL_SOCKET, SO_RCVBUF, &sockopt, sizeof sockopt);

    printf("PING %s (%s): %d data bytes\n", h->h_name, inet_ntoa(pingaddr.sin_addr), datalen);
    fflush(stdout);

    sendbuf = static_cast<u8 *>(xcalloc(1, size_t(datalen) + 8));
    // Leaves room for the longest IP header and more: 56 data bytes give a buffer of 192.
    size_t bufsize = size_t(datalen) + MAXIPLEN + MAXICMPLEN;
    u8 *packet = static_cast<u8 *>(xmalloc(bufsize));

    // The handlers only take note; the interrupt and the alarm get through
    // only while the loop waits, never while a reply is printed.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGALRM);
    // Blocked before the handlers exist and the first alarm is armed. ppoll swaps in the waiting
    // mask atomically, so a signal arriving after the flags were tested stays pending and ends the
    // wait instead of being missed.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGALRM);
    qv_set_signals({SIGINT}, note_finish);
    qv_set_signals({SIGALRM}, note_alarm);

    ping_send();
    for (;;) {
        if (finish_due)
            ping_summary();
        if (alarm_due) {
            alarm_due = 0;
            if (last_alarm)
                ping_summary();
            ping_send();
        }
        struct pollfd pfd = {pingsock, POLLIN, 0};
        // Needs no timeout, as the alarm set by ping_send ends the wait with EINTR and the loop
        // then looks at the flags.
        int n = ppoll(&pfd, 1, nullptr, &waiting);
        if (n < 0) {
            if (errno != EINTR)
                qv_perror_msg("poll");
            continue;
        }
        struct sockaddr_in from;
        socklen_t fromlen = sizeof from;
        // Must not block even if the packet poll reported is gone: with the signals blocked here,
        // the alarm could not break the wait.
        long c = recvfrom(pingsock, packet, bufsize, MSG_DONTWAIT,
                          reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (c < 0) {
            if (errno != EINTR && errno != EAGAIN)
                qv_perror_msg("recvfrom");
            continue;
        }
        unpack(packet, c, &from);
        // Ends the run once the requested replies are in, without sitting out the final wait.
        if (pingcount > 0 && nreceived >= pingcount)
            ping_summary();
    }
}
