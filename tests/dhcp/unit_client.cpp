// DHCP client: route option parsers, the frame receive checks, the report
// layout and the fit of the request options.

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dhcp/client/main.h"
#include "dhcp/client/messages.h"
#include "dhcp/client/queue.h"
#include "dhcp/client/report.h"
#include "dhcp/client/seams.h"
#include "dhcp/client/states.h"
#include "dhcp/sockets.h"
#include "dhcp/wire.h"

namespace {

// The result is in network byte order, so it compares directly with addresses taken from a packet;
// ntohl is needed where a routine wants host order.
u32 A(const char *dotted) { return inet_addr(dotted); }

// value is the option's payload without its code and length bytes, and room is the number of rows
// the parser may fill. result is the expected return value: the row count, or -1 for a refused
// option. rows may list fewer routes than result.
struct RouteCase {
    const char *name;
    bool classless;
    std::vector<u8> value;
    int room;
    int result;
    std::vector<const char *> rows; // dest, mask, gateway per row
};

class RouteParse : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteParse, Rows) {
    const RouteCase &c = GetParam();
    dhcpc_route_entry rows[DHCPC_MAX_ROUTES];
    // With the rows prefilled, the checks of flag and the reserved bytes pass only if the parser
    // wrote those fields itself.
    memset(rows, 0xAA, sizeof rows);
    int n = c.classless ? dhcpc_parse_classless_routes(c.value.data(), int(c.value.size()), rows, c.room)
                        : dhcpc_parse_static_routes(c.value.data(), int(c.value.size()), rows, c.room);
    ASSERT_EQ(n, c.result);
    // A forgotten string in a case would otherwise be dropped by the division below and its row
    // left uncompared.
    ASSERT_EQ(c.rows.size() % 3, 0u);
    // Only the listed rows are compared: "fullstops" expects 32 routes but spells out the first
    // alone.
    for (size_t i = 0; i < c.rows.size() / 3; i++) {
        EXPECT_EQ(rows[i].destination, A(c.rows[3 * i])) << i;
        EXPECT_EQ(rows[i].mask, A(c.rows[3 * i + 1])) << i;
        EXPECT_EQ(rows[i].gateway, A(c.rows[3 * i + 2])) << i;
        EXPECT_EQ(rows[i].flag, 1u);
        for (u8 b : rows[i].reserved) EXPECT_EQ(b, 0);
    }
}

std::vector<u8> many_classless(int count) {
    std::vector<u8> v(size_t(count) * 6);
    for (int i = 0; i < count; i++) {
        const u8 row[6] = {8, u8(i + 1), 10, 0, 0, 1};
        memcpy(&v[size_t(i) * 6], row, 6);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Client, RouteParse,
    testing::Values(
        RouteCase{"width24", true, {24, 192, 168, 5, 10, 0, 0, 1}, 32, 1,
                  {"192.168.5.0", "255.255.255.0", "10.0.0.1"}},
        RouteCase{"width0then32", true, {0, 10, 0, 0, 2, 32, 1, 2, 3, 4, 10, 0, 0, 3}, 32, 2,
                  {"0.0.0.0", "0.0.0.0", "10.0.0.2", "1.2.3.4", "255.255.255.255", "10.0.0.3"}},
        RouteCase{"width33", true, {33, 1, 2, 3, 4, 5, 10, 0, 0, 1}, 32, -1, {}},
        RouteCase{"cutshort", true, {24, 192, 168, 5, 10, 0, 0}, 32, -1, {}},
        RouteCase{"empty", true, {}, 32, -1, {}},
        RouteCase{"noroom", true, {0, 10, 0, 0, 2}, 0, -1, {}},
        RouteCase{"fullstops", true, many_classless(40), 32, 32, {"1.0.0.0", "255.0.0.0", "10.0.0.1"}},
        RouteCase{"roomleft", true, many_classless(3), 2, 2, {"1.0.0.0", "255.0.0.0", "10.0.0.1"}},
        RouteCase{"static", false,
                  {10, 0, 0, 0, 1, 1, 1, 1, 192, 168, 1, 0, 1, 1, 1, 2, 10, 1, 0, 5, 1, 1, 1, 3, 0, 0, 0, 0, 1, 1,
                   1, 4},
                  32, 4,
                  {"10.0.0.0", "255.0.0.0", "1.1.1.1", "192.168.1.0", "255.255.255.0", "1.1.1.2", "10.1.0.5",
                   "255.255.255.255", "1.1.1.3", "0.0.0.0", "0.0.0.0", "1.1.1.4"}},
        RouteCase{"static12", false, {10, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, 32, -1, {}},
        RouteCase{"staticempty", false, {}, 32, -1, {}}),
    [](const testing::TestParamInfo<RouteCase> &i) { return std::string(i.param.name); });

// The event name decides the status: deconfig and nak give 1, leasefail and release 2, bound and
// renew 0. The address is copied from the message only with status 0, so nak and release report 0
// although their message holds one. A bound event without a message still has status 0.
TEST(LeaseReport, EventsWithoutLeaseAreHeadOnly) {
    dhcp_message ack;
    init_header(&ack, DHCPACK);
    ack.yiaddr = A("198.18.1.5");
    // One report serves all cases and starts uninitialised, so the builder has to set status and
    // address itself on each call, also when there is no lease.
    dhcpc_lease_report rep;
    const struct {
        const char *name;
        dhcp_message *msg;
        int status, len;
        u32 addr;
    } cases[] = {
        {"deconfig", nullptr, 1, 28, 0}, {"nak", &ack, 1, 28, 0},        {"leasefail", nullptr, 2, 28, 0},
        {"release", &ack, 2, 28, 0},     {"bound", nullptr, 0, 28, 0},   {"bound", &ack, 0, 28, A("198.18.1.5")},
        {"renew", &ack, 0, 28, A("198.18.1.5")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dhcpc_build_report(c.msg, c.name, &rep), c.len) << c.name;
        EXPECT_EQ(rep.status, c.status) << c.name;
        EXPECT_EQ(rep.address, c.addr) << c.name;
    }
}

TEST(LeaseReport, NameServersAndShortOptions) {
    dhcp_message ack;
    init_header(&ack, DHCPACK);
    // Code 6, length 12, then three addresses; the report has room for two name servers, so the
    // first two are taken in order.
    const u8 dns[] = {6, 12, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    const u8 mask_short[] = {1, 3, 255, 255, 255};
    add_option_string(ack.options, dns);
    add_option_string(ack.options, mask_short);
    dhcpc_lease_report rep;
    dhcpc_build_report(&ack, "bound", &rep);
    EXPECT_EQ(rep.dns1, A("1.1.1.1"));
    EXPECT_EQ(rep.dns2, A("2.2.2.2"));
    EXPECT_EQ(rep.mask, 0u); // shorter than an address: absent
}

TEST(LeaseReport, ClasslessRoutesInSeveralPieces) {
    // Forty /24 routes (320 bytes) as a server sends them: two pieces of
    // option 121, the first cut in the middle of its 32nd entry.
    std::vector<u8> value;
    for (int i = 0; i < 40; i++) {
        const u8 entry[8] = {24, 10, u8(i), 1, 198, 18, 40, 1};
        value.insert(value.end(), entry, entry + 8);
    }
    dhcp_message ack;
    init_header(&ack, DHCPACK);
    ack.yiaddr = A("198.18.40.100");
    // The pieces are written by hand from the index of the present END, which the first piece
    // overwrites. They need 2 + 255 + 2 + 65 + 1 = 325 bytes from there, including the new END.
    u8 *o = ack.options + end_option(ack.options);
    for (size_t at = 0; at < value.size();) {
        // The pieces hold 255 and 65 bytes. Since 255 = 31 * 8 + 7, the last byte of the 32nd
        // entry, its gateway's final 1, opens the second piece.
        size_t n = std::min<size_t>(255, value.size() - at);
        *o++ = DHCP_CLASSLESS_ROUTE;
        *o++ = u8(n);
        memcpy(o, &value[at], n);
        o += n;
        at += n;
    }
    *o = DHCP_END;
    dhcpc_lease_report rep;
    // A head of 28 bytes and 32 rows of 32 bytes, 1052 in all. The 32nd row exists only if the
    // pieces are joined before parsing; the eight routes beyond it are left out.
    EXPECT_EQ(dhcpc_build_report(&ack, "bound", &rep), 28 + 32 * 32);
    ASSERT_EQ(rep.route_count, 32u);
    for (int i = 0; i < 32; i++) {
        char dest[20];
        snprintf(dest, sizeof dest, "10.%d.1.0", i);
        EXPECT_EQ(rep.routes[i].destination, A(dest)) << i;
        EXPECT_EQ(rep.routes[i].mask, A("255.255.255.0")) << i;
        EXPECT_EQ(rep.routes[i].gateway, A("198.18.40.1")) << i;
    }
}

// A frame as the server side sends it, built in memory.
struct TestFrame {
    dhcp_raw_frame f;
    // The number of bytes the read is said to have returned, kept apart from the length fields in
    // the headers so that a test can make them disagree.
    int len;
    explicit TestFrame(int dhcp_len = 300) {
        memset(&f, 0, sizeof f);
        init_header(&f.data, DHCPOFFER);
        f.data.op = BOOTREPLY;
        f.data.xid = 0x01020304;
        len = 28 + dhcp_len;
        f.ip.protocol = IPPROTO_UDP;
        f.ip.saddr = A("198.18.1.1");
        f.ip.daddr = INADDR_BROADCAST;
        f.udp.source = htons(67);
        f.udp.dest = htons(68);
        // The UDP length counts its own 8-byte header: 308 for the default message of 300 bytes,
        // within an IP packet of 328.
        f.udp.len = htons(u16(8 + dhcp_len));
        seal();
    }
    // Recomputes both checksums and the IP header fields; call it after changing the UDP header or
    // the DHCP message. The UDP sum is taken over a copy whose IP header is reduced to the pudding
    // of protocol, addresses and length that UDP's pseudo-header holds, with the other fields
    // zero.
    void seal() {
        dhcp_raw_frame copy = f;
        // The pseudo-header's length goes in the place of tot_len; a sum of 16-bit words does not
        // depend on their order, so the position is free.
        copy.ip.tot_len = f.udp.len;
        copy.ip.ihl = 0;
        copy.ip.version = 0;
        copy.ip.ttl = 0;
        copy.ip.check = 0;
        copy.udp.check = 0;
        u16 sum = checksum(&copy, len);
        // In UDP over IPv4 a zero field means that no checksum was sent, so a computed 0 has to go
        // out as 0xFFFF.
        f.udp.check = htons(sum ? sum : 0xFFFF);
        f.ip.tot_len = htons(u16(len));
        f.ip.ihl = 5;
        f.ip.version = 4;
        f.ip.ttl = 64;
        // The header is summed with its own checksum field zero, and only after the length,
        // version and time to live are in place.
        f.ip.check = 0;
        f.ip.check = htons(checksum(&f.ip, sizeof f.ip));
    }
    // The parser works on a copy, so whatever it does to its buffer, the same frame can be parsed
    // again.
    int parse(dhcp_message *out, bool udp_sum_ready = true) {
        dhcp_raw_frame copy = f;
        return dhcpc_parse_frame(&copy, len, out, udp_sum_ready);
    }
};

TEST(RawFrame, UnfinishedUdpChecksumIsNotChecked) {
    // What a sender on a virtual link leaves in the field: a partial sum,
    // which the kernel marks on the frame. Only then is it let through;
    // the IPv4 header checksum is still checked.
    TestFrame t;
    // The IP checksum does not cover the UDP header, so it stays valid and only the UDP check can
    // fail.
    t.f.udp.check = htons(0x1234);
    dhcp_message out;
    EXPECT_EQ(t.parse(&out, false), 300);
    EXPECT_EQ(t.parse(&out, true), -2);
    // A bad IP header checksum has its own result, -1, distinct from the -2 of the other refusals.
    t.f.ip.check ^= 1;
    EXPECT_EQ(t.parse(&out, false), -1);
}

TEST(RawFrame, GoodFrameClearsStaleBytes) {
    TestFrame t;
    dhcp_message out;
    // Stale bytes in the output would show up past the 300 received ones, where the parser must
    // leave zeros up to the full message size.
    memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(t.parse(&out), 300);
    EXPECT_EQ(out.xid, 0x01020304u);
    for (int i = 300; i < DHCP_MESSAGE_SIZE; i++) ASSERT_EQ(reinterpret_cast<u8 *>(&out)[i], 0) << i;
}

TEST(RawFrame, ComputedZeroSumTravelsAsFFFF) {
    TestFrame t;
    // Choose one free word so that the UDP sum comes out 0: it is sent as
    // 0xFFFF and must be accepted.
    t.f.udp.check = 0;
    t.seal();
    u16 c = ntohs(t.f.udp.check);
    // The checksum c is the complement of the sum, so adding c as one more word brings the sum to
    // 0xFFFF and its complement to 0. For example, a sum of 0x1234 gives c = 0xEDCB, and the two
    // add up to 0xFFFF. This relies on the first two bytes of sname being zero before.
    u16 w = htons(c);
    memcpy(t.f.data.sname, &w, 2);
    t.seal();
    ASSERT_EQ(t.f.udp.check, 0xFFFF);
    dhcp_message out;
    EXPECT_EQ(t.parse(&out), 300);
}

// Each case spoils one thing in a good frame. Changing ihl or the protocol also upsets the IP
// checksum, yet -2 is expected, so those fields must be checked before that checksum. The short
// message of 239 bytes is one less than the fixed part of 236 and the 4-byte cookie.
TEST(RawFrame, DamagedFramesAreDropped) {
    dhcp_message out;
    const struct {
        const char *name;
        void (*spoil)(TestFrame &);
        int result;
    } cases[] = {
        {"short dhcp", [](TestFrame &t) { t = TestFrame(239); }, -2},
        {"tot_len below headers",
         [](TestFrame &t) {
             t.f.ip.tot_len = htons(20);
             t.f.ip.check = 0;
             // The header checksum is made right again, so that the length is refused with -2 and
             // not the checksum with -1.
             t.f.ip.check = htons(checksum(&t.f.ip, 20));
         },
         -2},
        {"udp len", [](TestFrame &t) { t.f.udp.len = htons(7); }, -2},
        {"ip options", [](TestFrame &t) { t.f.ip.ihl = 6; }, -2},
        {"port 67", [](TestFrame &t) { t.f.udp.dest = htons(67); }, -2},
        {"not udp", [](TestFrame &t) { t.f.ip.protocol = 6; }, -2},
        {"ip checksum", [](TestFrame &t) { t.f.ip.check ^= 1; }, -1},
        {"udp checksum", [](TestFrame &t) { t.f.udp.check ^= 1; }, -2},
        {"cookie",
         [](TestFrame &t) {
             t.f.data.cookie = 0;
             // Sealing again keeps the UDP checksum right, leaving the cookie as the only reason
             // to refuse the frame.
             t.seal();
         },
         -2},
        {"read shorter than header", [](TestFrame &t) { t.len = 27; }, -2},
        {"tot_len beyond read", [](TestFrame &t) { t.len -= 1; }, -2},
    };
    for (const auto &c : cases) {
        // A new frame for each case, since the spoiling functions change it in place.
        TestFrame t;
        c.spoil(t);
        testing::internal::CaptureStdout();
        EXPECT_EQ(t.parse(&out), c.result) << c.name;
        testing::internal::GetCapturedStdout();
    }
    // No UDP checksum at all is accepted.
    TestFrame t;
    // Zero stands for a checksum that was not sent, so there is nothing to compare even though the
    // frame is not marked as unfinished.
    t.f.udp.check = 0;
    EXPECT_EQ(t.parse(&out), 300);
}

TEST(RequestOptions, LongTextsNeverPushEndOutOfTheSentBytes) {
    // Both arrays are laid out as options: code, length, data. The client id is the longest
    // possible one, 2 + 255 = 257 bytes.
    static u8 id[257], host[257];
    id[0] = DHCP_CLIENT_ID;
    id[1] = 255;
    memset(id + 2, 'i', 255);
    host[0] = DHCP_HOST_NAME;
    host[1] = 30;
    memset(host + 2, 'h', 30);
    // Id and host name together take 257 + 32 = 289 bytes, which leaves too little for the
    // parameter request list; it is then left out whole. With either text alone it still fits.
    const struct {
        u8 *clientid, *hostname;
        bool has55;
    } cases[] = {{nullptr, nullptr, true}, {id, nullptr, true}, {nullptr, host, true}, {id, host, false}};
    for (const auto &c : cases) {
        client_config.clientid = c.clientid;
        client_config.hostname = c.hostname;
        dhcp_message m;
        testing::internal::CaptureStdout();
        dhcpc_build_request_header(&m, DHCPDISCOVER);
        dhcpc_add_param_request_list(&m);
        testing::internal::GetCapturedStdout();
        // END at index 306 at most (the last sent byte is 307).
        EXPECT_LE(end_option(m.options), DHCP_OPTIONS_SENDSIZE - 2);
        if (c.hostname) {
            EXPECT_NE(get_option(&m, DHCP_VENDOR), nullptr);
        }
        EXPECT_EQ(get_option(&m, DHCP_PARAM_REQ) != nullptr, c.has55);
    }
    // client_config is shared by the tests of this program, so the texts must not stay set for the
    // next one.
    client_config.clientid = nullptr;
    client_config.hostname = nullptr;
}

// The ARP check of an acknowledged address: only "nobody answered" (1)
// lets the client take it; an answer (0) and a probe that could not be
// made (-1) decline it. With -q a taken lease ends the client (0).
int probe_result;
// Stands in for the ARP probe and ignores its arguments, so a test sets the outcome without a
// network.
int probe_fake(u32, const u8 *, u32, const u8 *, const char *) { return probe_result; }

dhcp_message reply_for_client(int type) {
    // The client has drawn no transaction yet (0) and its hardware address
    // is the one in client_config.
    dhcp_message m;
    init_header(&m, type);
    memcpy(m.chaddr, client_config.arp, 6);
    m.yiaddr = A("198.18.40.50");
    // add_simple_option takes its value in host order, hence the ntohl around an address; the
    // lease time below is already a plain number.
    add_simple_option(m.options, DHCP_SERVER_ID, ntohl(A("198.18.40.1")));
    add_simple_option(m.options, DHCP_LEASE_TIME, 600);
    return m;
}

TEST(AcceptAck, OnlyASilentProbeTakesTheAddress) {
    client_config_t saved = client_config;
    client_config.foreground = 1; // never detach here
    client_config.quit_after_lease = 1;
    client_config.interface = "qvtest0";
    dhcpc_io.probe = probe_fake;
    // Pairs of probe result and expected return value of the accepted ACK.
    for (auto [result, status] : {std::pair{1, 0}, {0, -1}, {-1, -1}}) {
        // Released, then asked to renew: selecting afresh.
        dhcpc_command(IPC_CMD_RELEASE);
        dhcpc_command(IPC_CMD_RENEW);
        dhcp_message offer = reply_for_client(DHCPOFFER), ack = reply_for_client(DHCPACK);
        // The offer alone takes no lease and gives -1, but it has to come first: the ACK is the
        // answer to the request that follows it.
        ASSERT_EQ(dhcpc_accept(&offer, 100), -1);
        // Set just before the ACK, since that is the message whose address is probed.
        probe_result = result;
        EXPECT_EQ(dhcpc_accept(&ack, 100), status) << "probe result " << result;
    }
    // The probe and the configuration are global, so both are put back for later tests.
    dhcpc_io.probe = arpping;
    client_config = saved;
}

// ---- command line ---------------------------------------------------------

struct OptionsCase {
    const char *name;
    std::vector<std::string> args; // after "vavuve"
    int result;
    // Changes the default options into the expected ones; an empty function leaves the defaults as
    // they are.
    std::function<void(vavuve_options &)> want; // from the defaults
};

// GoogleTest finds this by the argument's type and names the case in its messages instead of
// dumping the bytes of the struct.
void PrintTo(const OptionsCase &c, std::ostream *os) { *os << c.name; }

class VavuveOptions : public testing::TestWithParam<OptionsCase> {};

// Compares texts by content and allows null. The quotes keep a null pointer apart from the text
// "null" and from an empty one.
std::string text_or_null(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }

TEST_P(VavuveOptions, Parse) {
    const OptionsCase &c = GetParam();
    std::vector<std::string> args = {"vavuve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // getopt takes writable char pointers, so argv points into the strings of args; args must not
    // change from here on.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0; // getopt starts afresh
    vavuve_options got;
    testing::internal::CaptureStderr();
    int result = vavuve_parse_options(int(args.size()), argv.data(), &got);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, c.result);
    // The options are compared only when the client would run; after a usage error or a version
    // request their content does not matter.
    if (result != VAVUVE_RUN) return;
    // The values follow the order of the members of vavuve_options, so a member added or moved
    // there needs the same change here.
    vavuve_options want = {0, 0, 0, 0, "eth0", nullptr, "/usr/share/vavuve/default.script", nullptr, false, nullptr,
                           0, 0};
    if (c.want) c.want(want);
    EXPECT_EQ(got.foreground, want.foreground);
    EXPECT_EQ(got.quit_after_lease, want.quit_after_lease);
    EXPECT_EQ(got.abort_if_no_lease, want.abort_if_no_lease);
    EXPECT_EQ(got.background_if_no_lease, want.background_if_no_lease);
    EXPECT_EQ(text_or_null(got.interface), text_or_null(want.interface));
    EXPECT_EQ(text_or_null(got.pidfile), text_or_null(want.pidfile));
    EXPECT_EQ(text_or_null(got.script), text_or_null(want.script));
    EXPECT_EQ(text_or_null(got.clientid), text_or_null(want.clientid));
    EXPECT_EQ(got.no_clientid, want.no_clientid);
    EXPECT_EQ(text_or_null(got.hostname), text_or_null(want.hostname));
    EXPECT_EQ(got.requested_ip, want.requested_ip);
    EXPECT_EQ(got.unicast, want.unicast);
}

// Options are handled from left to right and the first that settles the result ends the parse: "-v
// -x" gives the version, "-x -v" the usage. A client id and the wish for none exclude each other
// in either order. A requested address that cannot be read leaves 0, as if none was asked for.
INSTANTIATE_TEST_SUITE_P(
    Client, VavuveOptions,
    testing::Values(
        OptionsCase{"defaults", {}, VAVUVE_RUN, nullptr},
        OptionsCase{"flags", {"-f", "-b", "-n", "-q", "-u"}, VAVUVE_RUN,
                    [](vavuve_options &o) {
                        o.foreground = o.background_if_no_lease = o.abort_if_no_lease = o.quit_after_lease = 1;
                        o.unicast = 1;
                    }},
        OptionsCase{"long_flags", {"--foreground", "--background", "--now", "--quit", "--unicast"}, VAVUVE_RUN,
                    [](vavuve_options &o) {
                        o.foreground = o.background_if_no_lease = o.abort_if_no_lease = o.quit_after_lease = 1;
                        o.unicast = 1;
                    }},
        OptionsCase{"texts", {"-i", "wan0", "-p", "/var/run/v.pid", "-s", "/bin/x", "-H", "a", "-h", "b"}, VAVUVE_RUN,
                    [](vavuve_options &o) {
                        o.interface = "wan0";
                        o.pidfile = "/var/run/v.pid";
                        o.script = "/bin/x";
                        o.hostname = "b"; // -H and -h are one option: the last counts
                    }},
        OptionsCase{"long_texts", {"--interface=wan0", "--pidfile", "/p", "--script=/s", "--hostname=h"}, VAVUVE_RUN,
                    [](vavuve_options &o) {
                        o.interface = "wan0";
                        o.pidfile = "/p";
                        o.script = "/s";
                        o.hostname = "h";
                    }},
        OptionsCase{"clientid_last_counts", {"-c", "one", "--clientid=two"}, VAVUVE_RUN,
                    [](vavuve_options &o) { o.clientid = "two"; }},
        OptionsCase{"clientid_none", {"--clientid-none"}, VAVUVE_RUN, [](vavuve_options &o) { o.no_clientid = true; }},
        OptionsCase{"clientid_then_none", {"-c", "one", "-C"}, VAVUVE_USAGE, nullptr},
        OptionsCase{"none_then_clientid", {"-C", "-c", "one"}, VAVUVE_USAGE, nullptr},
        OptionsCase{"request", {"-r", "198.18.40.9"}, VAVUVE_RUN,
                    [](vavuve_options &o) { o.requested_ip = A("198.18.40.9"); }},
        OptionsCase{"request_short_form", {"--request=198.18.40"}, VAVUVE_RUN,
                    [](vavuve_options &o) { o.requested_ip = A("198.18.0.40"); }}, // inet_addr's short form
        OptionsCase{"request_none", {"-r", "nonsense"}, VAVUVE_RUN, nullptr},
        OptionsCase{"version", {"-v"}, VAVUVE_VERSION, nullptr},
        OptionsCase{"version_first", {"-v", "-x"}, VAVUVE_VERSION, nullptr},
        OptionsCase{"unknown_first", {"-x", "-v"}, VAVUVE_USAGE, nullptr},
        OptionsCase{"missing_argument", {"-i"}, VAVUVE_USAGE, nullptr},
        OptionsCase{"operands_ignored", {"-q", "extra"}, VAVUVE_RUN, [](vavuve_options &o) { o.quit_after_lease = 1; }}),
    [](const testing::TestParamInfo<OptionsCase> &i) { return std::string(i.param.name); });

TEST(Xid, DrawsDiffer) {
    // Drawn back to back, so a generator seeded again from the clock's seconds on each call would
    // repeat itself here.
    u32 a = random_xid(), b = random_xid(), c = random_xid();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
}

} // namespace
