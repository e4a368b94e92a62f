// The client's state machine as a decision table, through its seams (a
// fake clock, ARP check, send paths, event record and lease report): a
// state with its retry count and timers, then a time-out, a message or a
// command at one moment, gives what is sent and reported, the next
// time-out and the new state.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dhcp/client/messages.h"
#include "dhcp/client/queue.h"
#include "dhcp/client/report.h"
#include "dhcp/client/seams.h"
#include "dhcp/client/states.h"
#include "dhcp/wire.h"

namespace {

// The one moment at which each row happens: the fake clock returns it and Decide hands it to the
// client. It is far from 0, so a time-out of 0, which a renew command leaves, cannot be mistaken
// for one due NOW.
constexpr long long NOW = 5000;
constexpr u32 XID = 0x5eed0001;
const u8 CLIENT_MAC[6] = {0x02, 0, 0, 0, 0, 0x44};
const char *const SERVER = "198.18.40.1";
const char *const LEASED = "198.18.40.50";  // the lease the client holds, and its last report
const char *const OFFERED = "198.18.40.60"; // in the messages of the table

// Gives network byte order, the form in which yiaddr, ciaddr and the client's requested_ip are
// held. Where a number is needed, as by add_simple_option, it goes through ntohl.
u32 A(const char *dotted) { return inet_addr(dotted); }

std::string dotted_text(u32 a) {
    char buf[INET_ADDRSTRLEN];
    return dotted(a, buf);
}

// Written by the fakes below, which are plain functions and have no fixture to keep data in. sent
// and sent_xids grow together, so index i in both is the same message; SetUp empties the lists
// before each row.
std::vector<std::string> sent, events, reports;
std::vector<u32> sent_xids;
bool in_use;

// One sent message as a line: "TYPE raw|kernel [from SRC] to DEST [bcast]
// [ciaddr X] [50 X] [54 X]".
std::string describe(dhcp_message *m, bool kernel, u32 source, u32 dest) {
    // Indexed by message type, 1 to 8. Slot 0 stands for a type that is missing or out of range.
    static const char *const names[] = {"?", "DISCOVER", "OFFER", "REQUEST", "DECLINE",
                                        "ACK", "NAK", "RELEASE", "INFORM"};
    u8 type = 0;
    get_option_fixed(m, DHCP_MESSAGE_TYPE, &type, 1);
    std::string s = names[type < 9 ? type : 0];
    // Appended piece by piece: GCC 12 at -O3 takes "text" + string for an
    // overlapping copy.
    auto add = [&s](const char *label, u32 addr) {
        s += label;
        s += dotted_text(addr);
    };
    if (kernel)
        add(" kernel from ", source);
    else
        s += " raw";
    add(" to ", dest);
    if (ntohs(m->flags) & BROADCAST_FLAG) s += " bcast";
    if (m->ciaddr) add(" ciaddr ", m->ciaddr);
    u32 a;
    // a is filled only when the call returns nonzero, so a leftover value never reaches the line.
    // A REQUEST from REQUESTING shows both options; one from RENEWING has neither and shows ciaddr
    // instead.
    if (get_option_fixed(m, DHCP_REQUESTED_IP, &a, 4)) add(" 50 ", a);
    if (get_option_fixed(m, DHCP_SERVER_ID, &a, 4)) add(" 54 ", a);
    return s;
}

long now_fake() { return long(NOW); }
// The result is the reverse of the flag: 0 says that someone answered for the address, 1 that it
// is free.
int probe_fake(u32, const u8 *, u32, const u8 *, const char *) { return in_use ? 0 : 1; }
// Checks what holds for the raw sends of every row: broadcast hardware address, client port to
// server port. A failed check counts against the row that is running, because the client calls
// this from inside its action.
int raw_fake(dhcp_message *m, u32, int sport, u32 dest, int dport, const u8 *mac, int) {
    const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(mac, bcast, 6), 0);
    EXPECT_EQ(sport, CLIENT_PORT);
    EXPECT_EQ(dport, SERVER_PORT);
    sent.push_back(describe(m, false, 0, dest));
    sent_xids.push_back(m->xid);
    return 576;
}
int kernel_fake(dhcp_message *m, u32 source, int sport, u32 dest, int dport) {
    EXPECT_EQ(sport, CLIENT_PORT);
    EXPECT_EQ(dport, SERVER_PORT);
    sent.push_back(describe(m, true, source, dest));
    sent_xids.push_back(m->xid);
    return 548;
}
void record_fake(int level, const char *text) {
    std::string line = std::to_string(level);
    line += ' ';
    line += text;
    events.push_back(line);
}
// A report as its status byte, with the address when a lease comes with it.
int report_fake(const dhcpc_lease_report *r, int len) {
    EXPECT_EQ(len, DHCPC_REPORT_HEAD); // no routes in the table's messages
    std::string line = std::to_string(r->status);
    if (r->address) {
        line += ' ';
        line += dotted_text(r->address);
    }
    reports.push_back(line);
    return 0;
}

// What a test row does at NOW besides a time-out.
enum { TIMEOUT = 0 };
// The two offsets keep the kinds of event apart in one int: 0 is a time-out, an OFFER (type 2) is
// 102, a command or signal is 200 and up. Decide takes the offset off again. A message type must
// stay below 100 for this to hold.
constexpr int message(int type) { return 100 + type; }
constexpr int command(int code) { return 200 + code; }

// One decision: the state before, the event, and what is expected after it. The defaults describe
// a client whose lease goes on undisturbed, so a row lists only what differs. Designated
// initializers must follow the order of declaration, so a new field has to go where the rows can
// name it in turn.
struct Row {
    const char *name;
    // before
    int state;
    // Messages already sent in the present series, kept in packet_num. It picks the branch on a
    // time-out: in SELECTING 0 to 4 sends a DISCOVER and 5 gives up; in REQUESTING 0 to 2 sends a
    // REQUEST and 3 gives up.
    int count = 0;
    u32 lease = 3600;
    // Seconds from the start of the lease, at half and seven eighths of it: 3600 / 2 = 1800 and
    // 3600 * 7 / 8 = 3150. They are 64 bits wide because the long-lease row uses 0xDFFFFFFF, which
    // a signed 32-bit int cannot hold.
    long long t1 = 1800, t2 = 3150;
    int failed = 0;
    int flags_choice = 0; // the broadcast-flag choice in force: 0 the flag is set
    // The choice asked for by command. The first DISCOVER of a series makes it the choice in
    // force, which is why discover_first_unicast starts with flags_choice 0 and still sends
    // without the flag.
    int unicast = 0;
    bool abort_if_no_lease = false;
    // at NOW
    int event = TIMEOUT;
    // The expected lease time is then 3600, the same as the row's lease, and not 600; t1 and t2
    // follow from it as 1800 and 3150.
    bool no_lease_time = false; // the message has no option 51
    bool address_in_use = false;
    // after
    std::vector<std::string> sent = {};
    std::vector<std::string> reports = {}; // status bytes, each with the lease's address
    std::vector<std::string> events = {};
    // -1 in the rows where the client carries on. SIGTERM gives 0, and a series without an offer
    // gives 1 when abort_if_no_lease is set.
    int status = -1;
    int state_after = -1; // -1: unchanged
    int count_after = -1; // -1: unchanged
    // The pause depends on this count: after the first failed series it is 10 s, after the third
    // 10 + 60 = 70 s.
    int failed_after = -1; // DISCOVER series without an offer; -1: unchanged
    // Has no mark for unchanged: the time-out before the row is NOW as well, so the default covers
    // both a time-out left alone and one set to fire at once.
    long long timeout_after = NOW;
    int listen_after = -1; // -1: as the state's
    // A renewal moves t1 halfway to t2: 1800 + (3150 - 1800) / 2 = 2475. A rebind moves t2 halfway
    // to the lease's end: 3150 + (3600 - 3150) / 2 = 3375.
    long long t1_after = -1, t2_after = -1; // -1: unchanged
    const char *requested_after = LEASED;
    bool new_xid = false;
    int unicast_after = -1; // -1: unchanged
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// The listen mode a state is in once the loop has entered it.
int listen_of(int state) {
    // Serves both to set up the start of a row and to check its end. REBINDING falls to the kernel
    // mode although its REQUEST goes out raw, so the way of listening does not follow from the way
    // of sending.
    switch (state) {
    case SELECTING:
    case REQUESTING:
        return LISTEN_RAW;
    case BOUND:
    case RELEASED:
        return LISTEN_NONE;
    default:
        return LISTEN_KERNEL;
    }
}

// A message that matches the client's own exchange: same transaction, same hardware address, and a
// server identifier. Beyond those and the type it carries at most a lease time, hence the zeros in
// GOT_EVENT.
dhcp_message from_server(int type, bool with_lease_time) {
    dhcp_message m;
    init_header(&m, type);
    m.xid = XID;
    memcpy(m.chaddr, CLIENT_MAC, 6);
    // A NAK grants no address. The address in the client's NAK event is therefore its own
    // requested one, c6122832.
    m.yiaddr = type == DHCPNAK ? 0 : A(OFFERED);
    add_simple_option(m.options, DHCP_SERVER_ID, ntohl(A(SERVER)));
    if (with_lease_time) add_simple_option(m.options, DHCP_LEASE_TIME, 600);
    return m;
}

// The client keeps its state in globals, so each row saves them, sets them and puts them back;
// otherwise one row would start from what the last one left.
class States : public testing::TestWithParam<Row> {
  protected:
    client_config_t saved_config;
    dhcpc_state_t saved_state;
    dhcpc_io_ops saved_io;
    int saved_flags;

    void SetUp() override {
        saved_config = client_config;
        saved_state = dhcpc;
        saved_io = dhcpc_io;
        saved_flags = get_runtime_dhcp_flags();
        // The fakes go in before update_info is called below, so that what it reports lands in the
        // vectors and not in the real report path. The initializer is positional and follows the
        // order of the seams.
        dhcpc_io = {{now_fake, probe_fake, raw_fake, kernel_fake, record_fake}, report_fake};
        client_config.foreground = 1; // never detach
        client_config.quit_after_lease = 0;
        client_config.background_if_no_lease = 0;
        client_config.interface = "qvtest0";
        client_config.clientid = nullptr;
        client_config.hostname = nullptr;
        memcpy(client_config.arp, CLIENT_MAC, 6);
        // The last report held LEASED: every DISCOVER asks for it again.
        dhcp_message ack = from_server(DHCPACK, true);
        ack.yiaddr = A(LEASED);
        update_info(&ack, "bound");
        // Must come after update_info, so that what it reports or logs is not counted as the
        // row's.
        sent.clear();
        sent_xids.clear();
        events.clear();
        reports.clear();
    }
    void TearDown() override {
        client_config = saved_config;
        dhcpc = saved_state;
        dhcpc_io = saved_io;
        set_runtime_dhcp_flags(saved_flags);
    }
};

TEST_P(States, Decide) {
    const Row &r = GetParam();
    // The time-out is due NOW, and the lease start is NOW - t1, so the row plays exactly at t1.
    // With the defaults the lease began at 5000 - 1800 = 3200, reaches t2 at 6350 and ends at
    // 6800. The initializer is positional: a member added in the middle of the state struct would
    // shift the rest.
    dhcpc = {r.state, A(LEASED), A(SERVER), NOW, r.count, listen_of(r.state), -1, XID, r.lease, r.t1, r.t2,
             NOW - r.t1, r.failed, r.unicast, 0};
    set_runtime_dhcp_flags(r.flags_choice);
    client_config.abort_if_no_lease = r.abort_if_no_lease;
    in_use = r.address_in_use;

    testing::internal::CaptureStdout(); // the console log line, and the commands' own lines
    testing::internal::CaptureStderr();
    int status;
    // Commands are tested before messages because their codes, from 200 up, would also pass a test
    // for 100 and more.
    if (r.event == TIMEOUT) {
        status = timeout_action(NOW);
    } else if (r.event >= command(0)) {
        status = dhcpc_command(r.event - command(0));
    } else {
        dhcp_message m = from_server(r.event - message(0), !r.no_lease_time);
        status = dhcpc_accept(&m, NOW);
    }
    // Both captures end before the checks below, so that their failures are printed to the real
    // console. The captured text itself is not compared.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, r.status);
    // Whole vectors are compared, so order counts and an empty list demands that nothing was sent.
    EXPECT_EQ(sent, r.sent);
    EXPECT_EQ(reports, r.reports);
    EXPECT_EQ(events, r.events);
    int state = r.state_after >= 0 ? r.state_after : r.state;
    EXPECT_EQ(dhcpc.state, state);
    EXPECT_EQ(dhcpc.packet_num, r.count_after >= 0 ? r.count_after : r.count);
    EXPECT_EQ(dhcpc.timeout, r.timeout_after);
    EXPECT_EQ(dhcpc.listen_mode, r.listen_after >= 0 ? r.listen_after : listen_of(state));
    EXPECT_EQ(dhcpc.failed_series, r.failed_after >= 0 ? r.failed_after : r.failed);
    EXPECT_EQ(dhcpc.t1, r.t1_after >= 0 ? r.t1_after : r.t1);
    EXPECT_EQ(dhcpc.t2, r.t2_after >= 0 ? r.t2_after : r.t2);
    EXPECT_EQ(dhcpc.requested_ip, A(r.requested_after));
    EXPECT_EQ(dhcpc.unicast_choice, r.unicast_after >= 0 ? r.unicast_after : r.unicast);
    EXPECT_EQ(dhcpc.xid != XID, r.new_xid);
    // Every message of a lease's exchange carries its transaction; only a
    // RELEASE draws one of its own.
    for (size_t i = 0; i < sent.size(); i++) {
        // rfind at position 0 tests for a prefix only. The release row still expects dhcpc.xid
        // itself to be unchanged.
        if (sent[i].rfind("RELEASE", 0) != 0) {
            EXPECT_EQ(sent_xids[i], dhcpc.xid) << sent[i];
        }
    }
}

// The client logs addresses in hex, upper case here and lower case in the next two: C6 12 28 32 is
// 198.18.40.50. The digit each row appends is 1 when the message goes without the broadcast flag.
const std::string DISCOVER_EVENT = "5 DHCPC Send DISCOVER with request ip C6122832 and unicast flag ";
const std::string REQUEST_EVENT = "5 DHCPC Send REQUEST to server c6122801 with request ip c6122832";
const std::string GOT_EVENT = "5 DHCPC:GET ip:c612283c mask:0 gateway:0 dns1:0 dns2:0 static route:0";

// With a lease of 3600 the margin is 3600 / 14400 + 1 = 1 s. In t2_reached t1 = 3149 is only 1 s
// short of t2, so no further renewal is sent; the lease began at 5000 - 3149 = 1851 and t2 falls
// at 1851 + 3150 = 5001, NOW + 1. In lease_ended t2 = 3599 is 1 s short of 3600, and the client
// starts over.
const Row rows[] = {
    // ---- SELECTING: five DISCOVERs at 0, 2, 4, 8, 10 s, the last two
    // with the choice flipped; then leasefail and a pause that grows.
    {.name = "discover_first",
     .state = SELECTING,
     .sent = {"DISCOVER raw to 255.255.255.255 bcast 50 198.18.40.50"},
     .events = {DISCOVER_EVENT + "0"},
     .count_after = 1,
     .timeout_after = NOW + 2,
     .new_xid = true},
    {.name = "discover_first_unicast",
     .state = SELECTING,
     .flags_choice = 0,
     .unicast = 1,
     .sent = {"DISCOVER raw to 255.255.255.255 50 198.18.40.50"},
     .events = {DISCOVER_EVENT + "1"},
     .count_after = 1,
     .timeout_after = NOW + 2,
     .new_xid = true},
    {.name = "discover_third_waits_four",
     .state = SELECTING,
     .count = 2,
     .flags_choice = 1,
     .sent = {"DISCOVER raw to 255.255.255.255 50 198.18.40.50"},
     .events = {DISCOVER_EVENT + "1"},
     .count_after = 3,
     .timeout_after = NOW + 4},
    {.name = "discover_fourth_flips",
     .state = SELECTING,
     .count = 3,
     .flags_choice = 1,
     .sent = {"DISCOVER raw to 255.255.255.255 bcast 50 198.18.40.50"},
     .events = {DISCOVER_EVENT + "0"},
     .count_after = 4,
     .timeout_after = NOW + 2},
    {.name = "discover_fifth",
     .state = SELECTING,
     .count = 4,
     .flags_choice = 0,
     .sent = {"DISCOVER raw to 255.255.255.255 bcast 50 198.18.40.50"},
     .events = {DISCOVER_EVENT + "0"},
     .count_after = 5,
     .timeout_after = NOW + 2},
    {.name = "no_offer",
     .state = SELECTING,
     .count = 5,
     .reports = {"2"},
     .events = {"5 DHCPC DHCP Service unavailable, recv no OFFER"},
     .count_after = 0,
     .failed_after = 1,
     .timeout_after = NOW + 10},
    {.name = "no_offer_third_series",
     .state = SELECTING,
     .count = 5,
     .failed = 2,
     .reports = {"2"},
     .events = {"5 DHCPC DHCP Service unavailable, recv no OFFER"},
     .count_after = 0,
     .failed_after = 3,
     .timeout_after = NOW + 10 + 60},
    {.name = "no_offer_now",
     .state = SELECTING,
     .count = 5,
     .abort_if_no_lease = true,
     .reports = {"2"},
     .events = {"5 DHCPC DHCP Service unavailable, recv no OFFER"},
     .status = 1},

    // ---- REQUESTING and RENEW_ORDERED: three REQUESTs at 0, 2, 4 s, then
    // SELECTING 10 s after the last; deconfig only after a renew command.
    {.name = "request_selecting",
     .state = REQUESTING,
     .sent = {"REQUEST raw to 255.255.255.255 bcast 50 198.18.40.50 54 198.18.40.1"},
     .events = {REQUEST_EVENT},
     .count_after = 1,
     .timeout_after = NOW + 2},
    {.name = "request_third_waits_ten",
     .state = REQUESTING,
     .count = 2,
     .flags_choice = 1,
     .sent = {"REQUEST raw to 255.255.255.255 50 198.18.40.50 54 198.18.40.1"},
     .events = {REQUEST_EVENT},
     .count_after = 3,
     .timeout_after = NOW + 10},
    {.name = "request_unanswered", .state = REQUESTING, .count = 3, .state_after = SELECTING, .count_after = 0},
    {.name = "renew_ordered_request",
     .state = RENEW_ORDERED,
     .sent = {"REQUEST kernel from 198.18.40.50 to 198.18.40.1 bcast ciaddr 198.18.40.50"},
     .events = {REQUEST_EVENT},
     .count_after = 1,
     .timeout_after = NOW + 2},
    {.name = "renew_ordered_unanswered",
     .state = RENEW_ORDERED,
     .count = 3,
     .reports = {"1"},
     .state_after = SELECTING,
     .count_after = 0},

    // ---- BOUND, RENEWING, REBINDING: renewals halve the time to t2, then
    // rebinds the time to the lease's end; margin lease / 14400 + 1.
    {.name = "t1_reached", .state = BOUND, .state_after = RENEWING},
    {.name = "renew_unicast",
     .state = RENEWING,
     .flags_choice = 1,
     .sent = {"REQUEST kernel from 198.18.40.50 to 198.18.40.1 ciaddr 198.18.40.50"},
     .events = {REQUEST_EVENT},
     .timeout_after = NOW - 1800 + 2475,
     .t1_after = 2475},
    {.name = "t2_reached",
     .state = RENEWING,
     .t1 = 3149,
     .state_after = REBINDING,
     .timeout_after = NOW + 1},
    {.name = "rebind_broadcast",
     .state = REBINDING,
     .sent = {"REQUEST raw to 255.255.255.255 bcast ciaddr 198.18.40.50"},
     .events = {"5 DHCPC Broadcast REQUEST with request ip c6122832"},
     .timeout_after = NOW - 1800 + 3375,
     .t2_after = 3375},
    {.name = "lease_ended",
     .state = REBINDING,
     .t2 = 3599,
     .reports = {"1"},
     .state_after = SELECTING,
     .count_after = 0},
    {.name = "renew_long_lease_never_wraps",
     .state = RENEWING,
     .lease = 0xFFFFFFFF,
     .t1 = 0x7FFFFFFF,
     .t2 = 0xDFFFFFFF,
     .flags_choice = 1,
     .sent = {"REQUEST kernel from 198.18.40.50 to 198.18.40.1 ciaddr 198.18.40.50"},
     .events = {REQUEST_EVENT},
     .timeout_after = NOW + 0x30000000, // t1 + (t2 - t1) / 2 past the lease start, in 64 bits
     .t1_after = 0x7FFFFFFFLL + 0x30000000},
    {.name = "released_waits", .state = RELEASED, .timeout_after = TIMEOUT_NEVER},

    // ---- messages
    {.name = "offer_taken",
     .state = SELECTING,
     .count = 2,
     .event = message(DHCPOFFER),
     .events = {"5 DHCPC Recv OFFER from server c6122801 with ip c612283c"},
     .state_after = REQUESTING,
     .count_after = 0,
     .requested_after = OFFERED},
    {.name = "ack_bound",
     .state = REQUESTING,
     .event = message(DHCPACK),
     .reports = {"0 198.18.40.60"},
     .events = {"5 DHCPC Recv ACK from server c6122801 with ip c612283c lease time 600", GOT_EVENT},
     .state_after = BOUND,
     .failed_after = 0,
     .timeout_after = NOW + 300,
     .t1_after = 300,
     .t2_after = 525,
     .requested_after = OFFERED},
    {.name = "ack_renewed",
     .state = RENEWING,
     .failed = 3,
     .event = message(DHCPACK),
     .reports = {"0 198.18.40.60"},
     .events = {"5 DHCPC Recv ACK from server c6122801 with ip c612283c lease time 600", GOT_EVENT},
     .state_after = BOUND,
     .failed_after = 0,
     .timeout_after = NOW + 300,
     .t1_after = 300,
     .t2_after = 525,
     .requested_after = OFFERED},
    {.name = "ack_without_lease_time",
     .state = RENEW_ORDERED,
     .event = message(DHCPACK),
     .no_lease_time = true,
     .reports = {"0 198.18.40.60"},
     .events = {"5 DHCPC Recv ACK from server c6122801 with ip c612283c lease time 3600", GOT_EVENT},
     .state_after = BOUND,
     .timeout_after = NOW + 1800,
     .t1_after = 1800,
     .t2_after = 3150,
     .requested_after = OFFERED},
    {.name = "ack_address_in_use",
     .state = REQUESTING,
     .event = message(DHCPACK),
     .address_in_use = true,
     .sent = {"DECLINE raw to 255.255.255.255 bcast 50 198.18.40.60 54 198.18.40.1"},
     .events = {"5 DHCPC: offered address is in use (got ARP reply), Send decline"},
     .state_after = SELECTING,
     .count_after = 0,
     .timeout_after = NOW + 12,
     .requested_after = "0.0.0.0"},
    {.name = "ack_address_in_use_renewing",
     .state = RENEWING,
     .event = message(DHCPACK),
     .address_in_use = true,
     .sent = {"DECLINE raw to 255.255.255.255 bcast 50 198.18.40.60 54 198.18.40.1"},
     .reports = {"1"},
     .events = {"5 DHCPC: offered address is in use (got ARP reply), Send decline"},
     .state_after = SELECTING,
     .count_after = 0,
     .timeout_after = NOW + 12,
     .requested_after = "0.0.0.0"},
    {.name = "nak_requesting",
     .state = REQUESTING,
     .count = 1,
     .event = message(DHCPNAK),
     .reports = {"1"},
     .events = {"5 DHCPC Recv NAK from server c6122801 with ip c6122832"},
     .state_after = SELECTING,
     .count_after = 0,
     .timeout_after = NOW + 3,
     .requested_after = "0.0.0.0"},
    {.name = "nak_renew_ordered",
     .state = RENEW_ORDERED,
     .event = message(DHCPNAK),
     .reports = {"1", "1"},
     .events = {"5 DHCPC Recv NAK from server c6122801 with ip c6122832"},
     .state_after = SELECTING,
     .count_after = 0,
     .timeout_after = NOW + 3,
     .requested_after = "0.0.0.0"},
    {.name = "ack_when_bound_dropped", .state = BOUND, .event = message(DHCPACK)},
    {.name = "offer_when_requesting_dropped", .state = REQUESTING, .event = message(DHCPOFFER)},

    // ---- commands of the web daemon, and SIGTERM
    {.name = "renew_bound",
     .state = BOUND,
     .count = 2,
     .event = command(IPC_CMD_RENEW),
     .events = {"5 DHCPC perform a DHCP renew"},
     .state_after = RENEW_ORDERED,
     .count_after = 0,
     .timeout_after = 0},
    {.name = "renew_twice",
     .state = RENEW_ORDERED,
     .event = command(IPC_CMD_RENEW),
     .reports = {"1"},
     .events = {"5 DHCPC perform a DHCP renew"},
     .state_after = SELECTING,
     .timeout_after = 0},
    {.name = "renew_requesting",
     .state = REQUESTING,
     .event = command(IPC_CMD_RENEW),
     .events = {"5 DHCPC perform a DHCP renew"},
     .state_after = SELECTING,
     .timeout_after = 0},
    {.name = "renew_selecting",
     .state = SELECTING,
     .count = 3,
     .event = command(IPC_CMD_RENEW),
     .events = {"5 DHCPC perform a DHCP renew"},
     .count_after = 0,
     .timeout_after = 0},
    {.name = "unicast_renew_released",
     .state = RELEASED,
     .event = command(IPC_CMD_UNICAST_RENEW),
     .events = {"5 DHCPC perform a DHCP renew"},
     .state_after = SELECTING,
     .timeout_after = 0,
     .unicast_after = 1},
    {.name = "broadcast_renew_rebinding",
     .state = REBINDING,
     .unicast = 1,
     .event = command(IPC_CMD_BROADCAST_RENEW),
     .events = {"5 DHCPC perform a DHCP renew"},
     .state_after = RENEW_ORDERED,
     .timeout_after = 0,
     .unicast_after = 0},
    {.name = "release_bound",
     .state = BOUND,
     .event = command(IPC_CMD_RELEASE),
     .sent = {"RELEASE kernel from 198.18.40.50 to 198.18.40.1 bcast ciaddr 198.18.40.50 54 198.18.40.1"},
     .reports = {"2"},
     .events = {"5 DHCPC Unicasting a release of 198.18.40.50 to 198.18.40.1", "5 DHCPC Entering released state"},
     .state_after = RELEASED,
     .timeout_after = TIMEOUT_NEVER},
    {.name = "release_selecting_sends_nothing",
     .state = SELECTING,
     .event = command(IPC_CMD_RELEASE),
     .events = {"5 DHCPC Entering released state"},
     .state_after = RELEASED,
     .timeout_after = TIMEOUT_NEVER},
    {.name = "sigterm", .state = RENEWING, .event = command(SIGTERM), .status = 0},
    {.name = "sigusr1_ignored", .state = RENEWING, .event = command(SIGUSR1)},
};

// GoogleTest builds the test's name from the row's, so row names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Client, States, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

} // namespace
