// Routines of the network tools in-process: the /proc/net readers and the
// display's pieces, tick conversions, the TFTP reply rules (a decision
// table), and the ICMP and ARP readers.

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "net/arping.h"
#include "net/interface.h"
#include "net/libbridge.h"
#include "net/ping.h"
#include "net/route_line.h"
#include "net/tftp.h"
#include "net/vconfig.h"
#include "tests/lib/capture.h"

namespace {

// Checks the network tools' parsers, packet builders and display routines in-process, without
// sending anything over a network. The interface tests feed names or /proc/net/dev text into the
// global interface_list, so they empty it with clear_list before and after, and list_names
// verifies its links while reading it. The TFTP tests drive a tftp_transfer through Rig, which
// puts a pipe in place of the local file, and hand made-up datagrams straight to tftp_take_reply.
// The ICMP, ARP and VLAN tests fill byte buffers or a request struct and check both the fields
// read and the inputs refused.
void clear_list() {
    while (interface_list) {
        interface_record *next = interface_list->next;
        free(interface_list);
        interface_list = next;
    }
    interface_list_tail = nullptr;
}

// The back list is filled from the tail with each name put in front, so both lists agree only if
// next and prev describe the same order.
std::vector<std::string> list_names() {
    std::vector<std::string> v;
    for (interface_record *i = interface_list; i; i = i->next)
        v.push_back(i->name);
    // The links run both ways.
    std::vector<std::string> back;
    for (interface_record *i = interface_list_tail; i; i = i->prev)
        back.insert(back.begin(), i->name);
    EXPECT_EQ(v, back);
    return v;
}

int read_text(const std::string &text, const char *target = nullptr) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    int r = read_proc_net_dev_stream(f, target);
    fclose(f);
    return r;
}

// Messages carry the applet's name.
struct named_tftp {
    // A namespace-scope object is built before main runs the tests, so the name is set whichever
    // test is selected.
    named_tftp() { qv_applet_name = "tftp"; }
} const named_tftp_instance;

const char v2_header[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

} // namespace

TEST(InterfaceList, NumericAwareOrderAndOneRecordPerName) {
    clear_list();
    for (const char *n : {"lo", "eth10", "eth0:1", "eth2", "eth0", "eth10", "br0", "eth0:10", "eth0:2"})
        add_interface_sorted(n);
    // Numbers in names compare by value, so eth2 precedes eth10 and eth0:2 precedes eth0:10. Nine
    // additions give eight records because eth10 came twice.
    EXPECT_EQ(list_names(), (std::vector<std::string>{"br0", "eth0", "eth0:1", "eth0:2", "eth0:10",
                                                      "eth2", "eth10", "lo"}));
    EXPECT_EQ(add_interface_sorted("eth2"), interface_list->next->next->next->next->next);
    clear_list();
}

TEST(ProcNetDev, NamesIncludingAliasesAndTooLongOnes) {
    // IFNAMSIZ is 16 with the NUL, so fifteen letters fit and sixteen give an empty name. In
    // eth0:1: the digits belong to the name because a second colon follows them.
    char name[IFNAMSIZ];
    struct {
        const char *line, *name, *rest;
    } cases[] = {
        {"  eth0: 1 2", "eth0", " 1 2"},
        {"eth0:1: 5", "eth0:1", " 5"},
        {"lo:12 3", "lo", "12 3"}, // digits right after the colon are counters
        {"abcdefghijklmno: 1", "abcdefghijklmno", " 1"},
        {"abcdefghijklmnop: 1", "", nullptr},
        {"nocolon 1 2", "", nullptr},
    };
    for (const auto &c : cases) {
        const char *rest = get_name(name, c.line);
        EXPECT_STREQ(name, c.name) << c.line;
        if (c.rest) {
            EXPECT_STREQ(rest, c.rest) << c.line;
        }
    }
}

TEST(ProcNetDev, ThreeLayouts) {
    // Half the text's length lands inside the second header line, where compressed still appears,
    // and gives 2. A header with bytes but no compressed gives 1, and one with neither gives 0.
    EXPECT_EQ(proc_net_dev_version(v2_header + strlen(v2_header) / 2), 2);
    EXPECT_EQ(proc_net_dev_version(" face |bytes    packets errs drop fifo frame|bytes packets\n"), 1);
    EXPECT_EQ(proc_net_dev_version(" face |packets errs drop fifo frame|packets errs\n"), 0);

    interface_counters c;
    // Each value is its column number in the fullest layout. The shorter layouts below leave out
    // the numbers of their missing columns, so 9 is tx_bytes in both 2 and 1.
    parse_dev_counters(" 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", 2, &c);
    EXPECT_EQ(c.rx_bytes, 1u);
    EXPECT_EQ(c.rx_packets, 2u);
    EXPECT_EQ(c.rx_fifo_errors, 5u);
    EXPECT_EQ(c.rx_frame_errors, 6u);
    EXPECT_EQ(c.rx_compressed, 7u);
    EXPECT_EQ(c.rx_multicast, 8u);
    EXPECT_EQ(c.tx_bytes, 9u);
    EXPECT_EQ(c.tx_packets, 10u);
    EXPECT_EQ(c.collisions, 14u);
    EXPECT_EQ(c.tx_carrier_errors, 15u);
    EXPECT_EQ(c.tx_compressed, 16u);

    parse_dev_counters(" 1 2 3 4 5 6 9 10 11 12 13 14 15", 1, &c);
    EXPECT_EQ(c.rx_bytes, 1u);
    EXPECT_EQ(c.tx_bytes, 9u);
    EXPECT_EQ(c.tx_packets, 10u);
    EXPECT_EQ(c.tx_carrier_errors, 15u);
    // The struct still held 7, 8 and 16 here from the previous parse, so the zeros show that
    // absent columns are cleared.
    EXPECT_EQ(c.rx_compressed + c.rx_multicast + c.tx_compressed, 0u);

    parse_dev_counters(" 2 3 4 5 6 10 11 12 13 14 15", 0, &c);
    EXPECT_EQ(c.rx_bytes + c.tx_bytes, 0u);
    EXPECT_EQ(c.rx_packets, 2u);
    EXPECT_EQ(c.rx_frame_errors, 6u);
    EXPECT_EQ(c.tx_packets, 10u);
    EXPECT_EQ(c.tx_carrier_errors, 15u);

    // 64-bit byte counters stay whole; a counter that stops the scan leaves
    // the rest at 0.
    parse_dev_counters(" 123456789012 2 x 4", 2, &c);
    EXPECT_EQ(c.rx_bytes, 123456789012ull);
    EXPECT_EQ(c.rx_packets, 2u);
    // The x stands in the third column, so the 4 after it is not taken for rx_dropped.
    EXPECT_EQ(c.rx_dropped, 0u);
}

TEST(ProcNetDev, OverlongLinesAreSkippedWhole) {
    clear_list();
    std::string text = v2_header;
    text += "  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n";
    // Longer than the 512-byte line buffer: its tail must not become a line.
    text += "  eth1: " + std::string(600, '7') + "\n";
    // Reading picks up again at the next newline, so eth9 gets a record; the name on the line
    // after it is too long and gets none.
    text += "  eth9: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
    text += "  abcdefghijklmnopq: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
    EXPECT_EQ(read_text(text), 0);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"eth0", "eth9"}));
    EXPECT_EQ(interface_list->counters.tx_bytes, 200u);
    EXPECT_TRUE(interface_list->statistics_valid);
    clear_list();

    // With a target, reading stops after its line.
    text = v2_header;
    text += "a: 1\nb: 2\nc: 3\n";
    EXPECT_EQ(read_text(text, "b"), 0);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"a", "b"}));
    clear_list();
}

TEST(Display, ScaledBytes) {
    // The scaled value is cut to one decimal, not rounded: 1048575 / 1024 is 1023.999 and prints
    // as 1023.9. TiB is the largest unit, so 5 << 50 shows as 5120.0 TiB.
    struct {
        unsigned long long v;
        const char *out;
    } cases[] = {
        {100, "X bytes:100 (100.0 B)|"},
        {1023, "X bytes:1023 (1023.0 B)|"},
        {1536, "X bytes:1536 (1.5 KiB)|"},
        {1048575, "X bytes:1048575 (1023.9 KiB)|"},
        {5ull << 40, "X bytes:5497558138880 (5.0 TiB)|"},
        {5ull << 50, "X bytes:5629499534213120 (5120.0 TiB)|"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(capture_fd(1, [&] { print_scaled_bytes(c.v, "|"); }), c.out);
}

TEST(Display, RecordLayout) {
    interface_record r;
    // Fields not set below must be zero, since the layout depends on them. The name is cut to nine
    // characters, the queue length of -1 is left out, and the DMA channel prints in hex, 0x1f as
    // 1f.
    memset(&r, 0, sizeof r);
    strcpy(r.name, "averylongname");
    r.type = 999; // no row: UNSPEC with 16 hex bytes
    r.flags = 0;
    r.mtu = 1500;
    r.tx_queue_len = -1;
    r.map.irq = 9;
    r.map.base_addr = 0x300;
    r.map.dma = 0x1f;
    EXPECT_EQ(capture_fd(1, [&] { print_interface(&r); }),
              "averylong Link encap:UNSPEC  HWaddr "
              "00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  \n"
              "          [NO FLAGS]  MTU:1500  Metric:1\n"
              "          Interrupt:9 Base address:0x300 DMA chan:1f \n"
              "\n");

    r.type = 1;
    memcpy(r.hwaddr, "\x00\x1a\x2b\x3c\x4d\x5e", 6);
    r.flags = short(IFF_UP | IFF_POINTOPOINT | IFF_PORTSEL | IFF_AUTOMEDIA);
    r.map.port = 9; // no name for it
    r.map.irq = 0;
    r.map.base_addr = 0;
    r.map.dma = 0;
    r.has_ip = 1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_aton("198.18.0.1", &a.sin_addr);
    memcpy(&r.addr, &a, sizeof a);
    inet_aton("255.255.255.255", &a.sin_addr);
    memcpy(&r.netmask, &a, sizeof a);
    EXPECT_EQ(capture_fd(1, [&] { print_interface(&r); }),
              "averylong Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E  Media:unknown(auto)\n"
              "          inet addr:198.18.0.1  P-t-P:[NONE SET]  Mask:255.255.255.255\n"
              "          UP POINTOPOINT  MTU:1500  Metric:1\n"
              "\n");
}

TEST(Names, RresolveWithoutLookups) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    char buf[16];
    // For the zero address 0x8000 selects default instead of *, and 0x0FFF forces digits.
    EXPECT_EQ(INET_rresolve(buf, sizeof buf, &a, 0, 0), 0);
    EXPECT_STREQ(buf, "*");
    EXPECT_EQ(INET_rresolve(buf, sizeof buf, &a, 0x8000, 0), 0);
    EXPECT_STREQ(buf, "default");
    EXPECT_EQ(INET_rresolve(buf, sizeof buf, &a, 0x0FFF | 0x8000, 0), 0);
    EXPECT_STREQ(buf, "0.0.0.0");
    inet_aton("198.18.200.201", &a.sin_addr);
    char small[8];
    EXPECT_EQ(INET_rresolve(small, sizeof small, &a, 1, 0), 0);
    EXPECT_STREQ(small, "198.18."); // cut, and terminated
    a.sin_family = AF_INET6;
    EXPECT_EQ(INET_rresolve(buf, sizeof buf, &a, 1, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    struct sockaddr_in r;
    EXPECT_EQ(INET_resolve("default", &r, 0), 1);
    EXPECT_EQ(r.sin_addr.s_addr, 0u);
    EXPECT_EQ(INET_resolve("198.18.0.9", &r, 1), 0);
    EXPECT_EQ(r.sin_addr.s_addr, inet_addr("198.18.0.9"));
}

TEST(ProcNetRoute, Lines) {
    route_line r;
    // The result counts the fields converted: 11 for a whole line, 4 for one that ends early, -1
    // for a blank one.
    EXPECT_EQ(parse_route_line("eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", &r), 11);
    EXPECT_STREQ(r.iface, "eth0");
    EXPECT_EQ(r.destination, 0x0000A8C0u); // the value as printed
    EXPECT_EQ(r.mask, 0x00FFFFFFu);
    EXPECT_EQ(r.flags, 1u);
    EXPECT_EQ(parse_route_line("eth0\t0000A8C0\t00000000\t0001\n", &r), 4);
    EXPECT_EQ(parse_route_line("  \n", &r), -1);
    // An interface name longer than the field is cut, never overrun.
    std::string line = std::string(100, 'x') + " 0 0 1 0 0 0 0 0 0 0\n";
    // The rest of the cut name is not a number, so the scan ends after one field.
    EXPECT_EQ(parse_route_line(line.c_str(), &r), 1);
}

TEST(BridgeTicks, ConversionsAtTheReportedRate) {
    long hz = sysconf(_SC_CLK_TCK);
    ASSERT_EQ(hz, 100); // what Linux reports on both targets
    // At 100 ticks a second one tick is 10000 microseconds: 1.5 s is 150, and 4000 microseconds
    // are cut to 0.
    struct timeval tv = {1, 500000};
    EXPECT_EQ(__tv_to_jiffies(&tv), 150u);
    tv = {0, 4000};
    EXPECT_EQ(__tv_to_jiffies(&tv), 0u);
    tv = {2, 500000};
    EXPECT_EQ(__tv_to_jiffies(&tv), 250u);
    __jiffies_to_tv(&tv, 150);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    // The largest count, 4294967295, is 42949672 whole seconds with 95 ticks left, or 950000
    // microseconds; a signed 32-bit count would turn negative.
    __jiffies_to_tv(&tv, 0xFFFFFFFFu);
    EXPECT_EQ(tv.tv_sec, 42949672);
    EXPECT_EQ(tv.tv_usec, 950000);
    EXPECT_STREQ(br_get_state_name(3), "forwarding");
    EXPECT_STREQ(br_get_state_name(5), "<INVALID STATE>");
    EXPECT_STREQ(br_get_state_name(-1), "<INVALID STATE>");
}

// ---- TFTP reply rules -------------------------------------------------------

namespace {

struct Pkt {
    std::vector<u8> b;
};

// Builds opcode and block as two big-endian 16-bit numbers, then the text with its NUL, then data
// filler bytes. For errors, block carries the error code. pkt(3, 1, 512) is 516 bytes long.
Pkt pkt(unsigned op, unsigned block, size_t data = 0, const char *text = nullptr) {
    // Made at its final size: GCC 12 at -O2 sees array-bounds faults that
    // are not there in growing a 4-byte vector by insert and resize.
    size_t text_len = text ? strlen(text) + 1 : 0;
    Pkt p;
    p.b.assign(4 + text_len + data, 'd');
    p.b[0] = u8(op >> 8);
    p.b[1] = u8(op);
    p.b[2] = u8(block >> 8);
    p.b[3] = u8(block);
    if (text)
        memcpy(p.b.data() + 4, text, text_len);
    return p;
}

struct sockaddr_in addr(const char *ip, int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(u16(port));
    inet_aton(ip, &a.sin_addr);
    return a;
}

// Holds a transfer whose local file is a pipe: a get writes into fds[1], a put reads from fds[0].
// An end set to -1 is already closed, which keeps the destructor from closing it twice.
struct Rig {
    tftp_transfer t;
    int fds[2];
    Rig(int put, const char *put_data = "") {
        EXPECT_EQ(pipe(fds), 0);
        struct sockaddr_in server = addr("198.18.0.1", 69);
        if (put) {
            // The few hundred bytes fit in the pipe, so this write does not block without a
            // reader; closing the end lets the transfer see end of file after them.
            EXPECT_EQ(write(fds[1], put_data, strlen(put_data)), ssize_t(strlen(put_data)));
            close(fds[1]);
            fds[1] = -1;
            tftp_start(&t, 1, fds[0], &server, "f");
        } else {
            tftp_start(&t, 0, fds[1], &server, "f");
        }
    }
    ~Rig() {
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // The default port is 3000 and not 69, as a TFTP server answers from a port of its own
    // choosing.
    tftp_verdict take(const Pkt &p, const char *ip = "198.18.0.1", int port = 3000) {
        struct sockaddr_in from = addr(ip, port);
        return tftp_take_reply(&t, p.b.data(), long(p.b.size()), &from);
    }
    // Usable once, after a get: the write end must be closed first, or read would wait for more
    // instead of returning 0. No block can be stored after that.
    std::string written() {
        close(fds[1]);
        fds[1] = -1;
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            s.append(buf, size_t(n));
        return s;
    }
    // Reads the last packet built. An ignored datagram leaves it alone, so its opcode and block
    // stay those of the step before.
    unsigned sent_op() const { return unsigned(t.packet[0]) << 8 | t.packet[1]; }
    unsigned sent_block() const { return unsigned(t.packet[2]) << 8 | t.packet[3]; }
};

} // namespace

TEST(TftpRules, RequestPacket) {
    Rig r(0);
    EXPECT_EQ(r.t.packet_len, 2 + 2 + 6);
    EXPECT_EQ(memcmp(r.t.packet, "\0\1f\0octet\0", 10), 0);
    tftp_transfer t;
    struct sockaddr_in s = addr("198.18.0.1", 69);
    // 2 + 507 + 6 is 515, the longest request accepted; one letter more is refused.
    std::string name(506, 'n');
    EXPECT_EQ(tftp_start(&t, 0, -1, &s, name.c_str()), 0);
    EXPECT_EQ(t.packet_len, 515);
    name += 'n';
    auto res = run_in_child([&] { _exit(tftp_start(&t, 0, -1, &s, name.c_str()) == -1 ? 7 : 0); });
    EXPECT_EQ(res.status, 7);
    EXPECT_EQ(res.err, "tftp: too long remote-filename\n");
}

TEST(TftpRules, GetDecisionTable) {
    // Each row: one datagram, where it came from, the verdict, and what the
    // client sends next (opcode, block) when it sends anything.
    struct Row {
        const char *what;
        Pkt p;
        const char *ip;
        int port;
        tftp_verdict v;
        unsigned op, block;
    };
    // All rows share one transfer and so depend on their order: block 2 is a future block before
    // block 1 arrives and the expected one after it.
    Rig r(0);
    std::vector<Row> rows = {
        {"another host's data", pkt(3, 1, 512), "198.18.0.2", 3000, TFTP_IGNORE, 1, 0},
        {"shorter than a header", Pkt{{0, 3, 0}}, "198.18.0.1", 3000, TFTP_IGNORE, 1, 0},
        {"oversized block", pkt(3, 1, 513), "198.18.0.1", 3000, TFTP_IGNORE, 1, 0},
        {"a future block", pkt(3, 2, 512), "198.18.0.1", 3000, TFTP_IGNORE, 1, 0},
        {"block 0 before any block", pkt(3, 0, 512), "198.18.0.1", 3000, TFTP_IGNORE, 1, 0},
        {"an acknowledgement", pkt(4, 1), "198.18.0.1", 3000, TFTP_IGNORE, 1, 0},
        {"first block fixes the port", pkt(3, 1, 512), "198.18.0.1", 3000, TFTP_NEXT, 4, 1},
        {"same block from another port", pkt(3, 2, 512), "198.18.0.1", 3001, TFTP_IGNORE, 4, 1},
        {"block 1 again", pkt(3, 1, 512), "198.18.0.1", 3000, TFTP_RESEND, 4, 1},
        {"block 2", pkt(3, 2, 100), "198.18.0.1", 3000, TFTP_NEXT, 4, 2},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(r.take(row.p, row.ip, row.port), row.v) << row.what;
        EXPECT_EQ(r.sent_op(), row.op) << row.what;
        // While the request is still in the packet, its bytes 2 and 3 are file name, not a block
        // number.
        if (row.op != 1) {
            EXPECT_EQ(r.sent_block(), row.block) << row.what;
        }
    }
    EXPECT_TRUE(r.t.last_block);
    EXPECT_EQ(r.t.server.sin_port, htons(3000));
    // Each block written once: the repeat and the strays wrote nothing.
    EXPECT_EQ(r.written(), std::string(612, 'd'));
}

TEST(TftpRules, PutNeedsTheLastAcknowledgement) {
    std::string data(600, 'x');
    Rig r(1, data.c_str());
    EXPECT_EQ(r.take(pkt(3, 1, 10)), TFTP_IGNORE); // data is not an answer to a put
    EXPECT_EQ(r.take(pkt(4, 1)), TFTP_IGNORE);     // acknowledges nothing sent
    // Block 0 acknowledges the write request itself and releases the first data block of 512
    // bytes, plus 4 of header.
    EXPECT_EQ(r.take(pkt(4, 0)), TFTP_NEXT);
    EXPECT_EQ(r.sent_op(), 3u);
    EXPECT_EQ(r.sent_block(), 1u);
    EXPECT_EQ(r.t.packet_len, 516);
    EXPECT_EQ(r.take(pkt(4, 0)), TFTP_IGNORE); // a repeated acknowledgement sends nothing
    EXPECT_EQ(r.take(pkt(4, 1)), TFTP_NEXT);
    EXPECT_EQ(r.sent_block(), 2u);
    EXPECT_EQ(r.t.packet_len, 4 + 88);
    EXPECT_TRUE(r.t.last_block);
    EXPECT_FALSE(r.t.done); // sent, not yet acknowledged
    EXPECT_EQ(r.take(pkt(4, 2)), TFTP_NEXT);
    EXPECT_TRUE(r.t.done);
}

TEST(TftpRules, ServerErrors) {
    // Without a text the error code selects a known one; code 9 has none, so nothing prints, yet
    // the verdict is the same. A text sent by the server is used as it came, except that control
    // characters become ?.
    struct {
        Pkt p;
        const char *err;
    } cases[] = {
        {pkt(5, 1), "tftp: server says: File not found\n"},
        {pkt(5, 9), ""},
        {pkt(5, 0, 0, "no\x1b[2Jway\x07"), "tftp: server says: no?[2Jway?\n"},
        {pkt(5, 2, 0, "Access denied"), "tftp: server says: Access denied\n"},
    };
    for (const auto &c : cases) {
        Rig r(0);
        std::string err = capture_fd(2, [&] { EXPECT_EQ(r.take(c.p), TFTP_FAIL); });
        EXPECT_EQ(err, c.err);
    }
    // A text that fills the datagram without its NUL is still cut at its end.
    Rig r(0);
    Pkt p = pkt(5, 0);
    // The 512 text bytes fill the datagram, and one is given up for the NUL, leaving 511.
    p.b.resize(4 + 512, 'e');
    std::string err = capture_fd(2, [&] { EXPECT_EQ(r.take(p), TFTP_FAIL); });
    EXPECT_EQ(err, "tftp: server says: " + std::string(511, 'e') + "\n");
}

// ---- ICMP and ARP readers -----------------------------------------------------

TEST(PingReplies, OursWholeOrNothing) {
    u8 d[20 + 8 + 56] = {};
    d[0] = 0x45;
    d[8] = 63;
    u8 *icmp = d + 20;
    icmp[0] = 0;
    icmp[4] = 0x12;
    icmp[5] = 0x34;
    icmp[7] = 9;
    u32 stamp[2] = {1000, 250};
    memcpy(icmp + 8, stamp, 8);
    ping_reply r;
    ASSERT_TRUE(parse_ping_reply(d, sizeof d, 0x1234, &r));
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.seq, 9u);
    EXPECT_EQ(r.ttl, 63);
    EXPECT_EQ(r.icmp_len, 64);
    EXPECT_EQ(r.sent_sec, 1000u);
    EXPECT_EQ(r.sent_usec, 250u);
    EXPECT_FALSE(r.checksum_ok);
    u16 c = in_cksum(icmp, 64);
    memcpy(icmp + 2, &c, 2);
    ASSERT_TRUE(parse_ping_reply(d, sizeof d, 0x1234, &r));
    EXPECT_TRUE(r.checksum_ok);
    icmp[63] ^= 1; // one bit of the data
    ASSERT_TRUE(parse_ping_reply(d, sizeof d, 0x1234, &r));
    EXPECT_FALSE(r.checksum_ok);
    EXPECT_FALSE(parse_ping_reply(d, sizeof d, 0x1235, &r));
    EXPECT_FALSE(parse_ping_reply(d, 20 + 8 + 7, 0x1234, &r)); // no whole time stamp
    EXPECT_FALSE(parse_ping_reply(d, 20 + 7, 0x1234, &r));
    d[0] = 0x4f; // a header of 60 bytes that the datagram does not hold
    EXPECT_FALSE(parse_ping_reply(d, 64, 0x1234, &r));
    d[0] = 0x44; // shorter than an IPv4 header can be
    EXPECT_FALSE(parse_ping_reply(d, sizeof d, 0x1234, &r));
}

// A reply counts only for one of the requests sent, as far back as the
// duplicate table reaches; numbers wrap at 16 bits.
TEST(PingReplies, SequenceSent) {
    struct {
        unsigned seq;
        long transmitted;
        bool sent;
    } cases[] = {
        {0, 0, false},     {0, 1, true},         {1, 1, false},       {65535, 1, false},
        {2, 3, true},      {3, 3, false},        {0, 1024, true},     {0, 1025, false},
        {1, 1025, true},   {1024, 1025, true},   {65535, 65536, true}, {0, 65536, false},
        {0, 65537, true},  {65535, 65537, true}, {64512, 65537, false}, {64513, 65537, true},
        {1, 65537, false}, {65536, 70000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ping_seq_sent(c.seq, c.transmitted), c.sent) << c.seq << " of " << c.transmitted;
}

TEST(PingReplies, Checksum) {
    // RFC 1071's example bytes sum to 0xddf2.
    const u8 b[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    u16 c = in_cksum(b, sizeof b);
    // in_cksum returns the complement of the sum, in the byte order it has in memory, hence ~ and
    // htons.
    EXPECT_EQ(u16(~c), htons(0xddf2));
    // A message with its checksum in place sums to zero; odd lengths too.
    u8 m[9] = {8, 0, 0, 0, 1, 2, 3, 4, 5};
    u16 k = in_cksum(m, sizeof m);
    memcpy(m + 2, &k, 2);
    EXPECT_EQ(in_cksum(m, sizeof m), 0);
}

TEST(ArpMessages, BuildAndRead) {
    u8 buf[64];
    const u8 me[6] = {2, 0, 0, 0, 0, 1}, bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct in_addr s, t;
    inet_aton("198.18.0.1", &s);
    inet_aton("198.18.0.2", &t);
    int len = build_arp_probe(buf, 1, me, 6, s, bc, t);
    // 8 header bytes plus two pairs of a 6-byte hardware and a 4-byte IP address.
    EXPECT_EQ(len, 28);
    arp_view a;
    ASSERT_TRUE(parse_arp(buf, len, 1, 6, &a));
    EXPECT_EQ(a.op, 1);
    EXPECT_EQ(memcmp(a.sha, me, 6), 0);
    EXPECT_EQ(memcmp(a.tha, bc, 6), 0);
    EXPECT_EQ(a.spa.s_addr, s.s_addr);
    EXPECT_EQ(a.tpa.s_addr, t.s_addr);
    EXPECT_FALSE(parse_arp(buf, len - 1, 1, 6, &a));  // cut short
    EXPECT_FALSE(parse_arp(buf, 7, 1, 6, &a));        // not even a header
    EXPECT_FALSE(parse_arp(buf, len, 1, 8, &a));      // another address length
    EXPECT_FALSE(parse_arp(buf, len, 772, 6, &a));    // another hardware type
    EXPECT_TRUE(parse_arp(buf, len, 0x306, 6, &a));   // Ethernet on FDDI
    // Byte 7 is the low byte of the operation; 1 is a request and 2 a reply.
    buf[7] = 3;
    EXPECT_FALSE(parse_arp(buf, len, 1, 6, &a)); // neither request nor reply
}

// ---- VLAN requests --------------------------------------------------------------

TEST(VlanRequests, FieldsTheKernelReads) {
    struct vlan_ioctl_args req;
    // All builds fill the same req, so values left from one request would show in the next. argv
    // ends with a null pointer, as main's does, and it is not counted.
    auto build = [&](std::vector<const char *> words) {
        std::vector<char *> argv;
        for (const char *w : words)
            argv.push_back(const_cast<char *>(w));
        argv.push_back(nullptr);
        vconfig_request(int(words.size()), argv.data(), &req);
    };
    build({"vconfig", "ADD", "eth0", "4095"});
    EXPECT_EQ(req.cmd, ADD_VLAN_CMD);
    EXPECT_STREQ(req.device1, "eth0");
    EXPECT_EQ(req.u.VID, 4095);
    // The flag number goes in the flag field, its value in the QoS field.
    build({"vconfig", "set_flag", "eth0.5", "1", "0"});
    EXPECT_EQ(req.cmd, SET_VLAN_FLAG_CMD);
    EXPECT_EQ(req.u.flag, 1u);
    EXPECT_EQ(req.vlan_qos, 0);
    build({"vconfig", "set_flag", "eth0.5", "4", "1"});
    EXPECT_EQ(req.u.flag, 4u);
    EXPECT_EQ(req.vlan_qos, 1);
    build({"vconfig", "set_egress_map", "eth0.5", "4294967295", "7"});
    EXPECT_EQ(req.cmd, SET_VLAN_EGRESS_PRIORITY_CMD);
    EXPECT_EQ(req.u.skb_priority, 4294967295u);
    EXPECT_EQ(req.vlan_qos, 7);
    build({"vconfig", "set_ingress_map", "eth0.5", "3", "2"});
    EXPECT_EQ(req.cmd, SET_VLAN_INGRESS_PRIORITY_CMD);
    build({"vconfig", "set_name_type", "dev_plus_vid_no_pad"});
    EXPECT_EQ(req.cmd, SET_VLAN_NAME_TYPE_CMD);
    EXPECT_EQ(req.u.name_type, 3u);
    // This command takes no device, so the name left by the build before must be gone.
    EXPECT_EQ(req.device1[0], '\0');
    build({"vconfig", "rem", "eth0.5"});
    EXPECT_EQ(req.cmd, DEL_VLAN_CMD);
    EXPECT_STREQ(req.device1, "eth0.5");
}
