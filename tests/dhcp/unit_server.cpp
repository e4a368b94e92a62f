// The server's decisions in-process, with a fake clock, probe and send:
// configuration reader, lease table, address choice, the REQUEST table,
// delivery rules and the shared-memory export.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "dhcp/wire.h"
#include "dhcp/server/config.h"
#include "dhcp/server/decisions.h"
#include "dhcp/server/leases.h"
#include "dhcp/server/main.h"
#include "dhcp/server/replies.h"
#include "dhcp/server/seams.h"
#include "dhcp/server/static_leases.h"
#include "tests/dhcp/server_fixture.h"

namespace {

// Drives the server's decision functions directly and checks three results: the value returned,
// the state left in the lease table, and what was handed to the fakes. A test sets fake_time and
// answering; the fakes read those and fill probed, sent and events, which the test then inspects.
// The Server fixture installs the fakes in dhcps_io and resets this shared state before each of
// its tests. The configuration and command line tests need none of that and work on server_config
// or a local struct. Most decisions are tables of cases run by one parameterised test body.
long fake_time = 1000;
std::set<u32> answering; // addresses some other host answers ARP for
std::vector<u32> probed;
// One captured reply. The message is stored by value so that it can still be read after the
// sending function has returned, and kernel tells which of the two send paths carried it.
struct Sent {
    dhcp_message msg;
    bool kernel;
    u32 dest_ip;
    int dest_port;
    u8 dest_mac[6];
};
std::vector<Sent> sent;
std::vector<std::string> events;

long now_fake() { return fake_time; }
// Returns 0 when another host answers for the address and 1 when it is free. Each call is recorded
// before the answer is worked out, so tests can also check that an address was rejected without a
// probe.
int probe_fake(u32 yiaddr, const u8 *, u32, const u8 *, const char *) {
    probed.push_back(yiaddr);
    return answering.count(yiaddr) ? 0 : 1;
}
int raw_fake(dhcp_message *m, u32, int, u32 dest_ip, int dest_port, const u8 *mac, int) {
    Sent s;
    s.msg = *m;
    s.kernel = false;
    s.dest_ip = dest_ip;
    s.dest_port = dest_port;
    memcpy(s.dest_mac, mac, 6);
    sent.push_back(s);
    // The return values are non-negative, as a failed send is told by -1. The OFFER test expects
    // this 576 to come back out of sendOffer.
    return 576;
}
int kernel_fake(dhcp_message *m, u32, int, u32 dest_ip, int dest_port) {
    Sent s;
    s.msg = *m;
    s.kernel = true;
    s.dest_ip = dest_ip;
    s.dest_port = dest_port;
    // This path is given no hardware address, so the field is zeroed rather than left undefined.
    // Delivery compares dest_mac for raw sends and skips it here.
    memset(s.dest_mac, 0, 6);
    sent.push_back(s);
    return 548;
}
// Joins level and text into one string, so a single comparison covers both: level 5 with
// "DHCPS:Send NAK" is stored as "5 DHCPS:Send NAK".
void record_fake(int level, const char *text) {
    events.push_back(std::to_string(level) + " " + text);
}

u32 ip(const char *s) { return inet_addr(s); }

// Sixteen bytes wide, not six, because chaddr is copied and compared over its full width; the
// bytes after the hardware address are zero.
const u8 MAC_A[16] = {0x02, 0, 0, 0, 0, 0xa};
const u8 MAC_B[16] = {0x02, 0, 0, 0, 0, 0xb};
const u8 MAC_S[16] = {0x02, 0, 0, 0, 0, 0x5};

class Server : public testing::Test {
  protected:
    // Sixteen records are all there is behind leases, so a test that fills more has to bring its
    // own array and raise max_leases with it.
    lease_record table[16];
    std::vector<u8> shm;

    void SetUp() override {
        serve_test_lan();
        memset(table, 0, sizeof(table));
        leases = table;
        // The 0xAA filling lets the export tests tell a zero that was written from memory that was
        // never touched.
        shm.assign(16384, 0xAA);
        leases_shm = (lease_record *)shm.data();
        // The order is that of the struct's fields: clock, probe, raw send, kernel send, event
        // record. The two send functions differ in their parameters, the raw one also taking the
        // destination MAC and an interface number.
        dhcps_io = {now_fake, probe_fake, raw_fake, kernel_fake, record_fake};
        fake_time = 1000;
        answering.clear();
        probed.clear();
        sent.clear();
        events.clear();
    }
    void TearDown() override {
        release_config();
        // Both globals point into this fixture object, which is destroyed after the test, so they
        // are cleared rather than left dangling.
        leases_shm = nullptr;
        leases = nullptr;
    }

    // Puts the address and six bytes of the MAC into two separate heap blocks and passes their
    // pointers to the list. Neither block is freed here.
    void add_static(const u8 *mac, const char *addr) {
        u8 *m = (u8 *)xmalloc(6);
        memcpy(m, mac, 6);
        u32 *a = (u32 *)xmalloc(4);
        *a = ip(addr);
        addStaticLease(&server_config.static_leases, m, a);
    }

    // Builds a client message. Each entry of opts is a whole option, code and length first, and
    // the entries are appended in the order given. init_header comes first so that it cannot
    // overwrite the xid and chaddr set afterwards.
    static dhcp_message req(int type, const u8 *mac, std::vector<std::vector<u8>> opts = {}) {
        dhcp_message m;
        init_header(&m, type);
        m.xid = htonl(0xabcd0001);
        memcpy(m.chaddr, mac, 16);
        for (auto &o : opts)
            add_option_string(m.options, o.data());
        return m;
    }
    static std::vector<u8> opt_ip(u8 code, const char *a) {
        u32 v = ip(a);
        std::vector<u8> o = {code, 4, 0, 0, 0, 0};
        memcpy(o.data() + 2, &v, 4);
        return o;
    }
    // Takes a host-order number and writes its high byte first, so code 51 with 3600 gives {51, 4,
    // 0, 0, 0x0e, 0x10}.
    static std::vector<u8> opt_u32(u8 code, u32 v) {
        return {code, 4, (u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
    }
    // A reply without a lease time fails the test here, but the function still returns, so the
    // caller's own comparison is reported as well.
    static u32 lease_of(dhcp_message *m) {
        u32 v = 0;
        EXPECT_TRUE(get_option_fixed(m, DHCP_LEASE_TIME, &v, 4));
        return ntohl(v);
    }
    // Starts from 0, which is no DHCP message type and therefore cannot be mistaken for an
    // expected reply.
    static int type_of(dhcp_message *m) {
        u8 t = 0;
        get_option_fixed(m, DHCP_MESSAGE_TYPE, &t, 1);
        return t;
    }
    bool has_event(const std::string &e) {
        for (auto &x : events)
            if (x == e)
                return true;
        return false;
    }
};

// ---- configuration file ---------------------------------------------------------

struct ConfigCase {
    const char *name;
    const char *text;
    const char *stdout_text; // %s is the file name
    // Runs after the file has been read and before the configuration is released, so it can look
    // straight at server_config.
    std::function<void()> check;
};

class Config : public testing::TestWithParam<ConfigCase> {};

// Writes text to a temporary file, reads it as the configuration and returns what was printed. The
// return value must be 1 even for files with bad lines, since those are reported on stdout and
// reading goes on. The loaded configuration is left in place for the caller to check and release.
std::string run_config(const char *text, std::string *path_out) {
    char path[] = "/tmp/qv-dazere-conf-XXXXXX";
    // mkstemp replaces the X characters in the array itself, which is why path is a writable array
    // and why its final text has to be handed back.
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
    close(fd);
    // Drops whatever an earlier test loaded, so that list options from two files cannot run
    // together.
    release_config();
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_config(path), 1);
    std::string out = testing::internal::GetCapturedStdout();
    unlink(path);
    *path_out = path;
    return out;
}

TEST_P(Config, Reads) {
    const ConfigCase &c = GetParam();
    std::string path;
    std::string out = run_config(c.text, &path);
    std::string want = c.stdout_text;
    size_t at;
    // Some cases expect several error messages, so every marker is replaced. The loop ends because
    // the path itself contains no "%s".
    while ((at = want.find("%s")) != std::string::npos)
        want.replace(at, 2, path);
    EXPECT_EQ(out, want);
    c.check();
    release_config();
}

u32 ipv(const char *s) { return inet_addr(s); }
// The stored option is code, length, value; this returns the value alone. An option that is not
// configured gives an empty vector, so the comparison fails instead of reading through null.
std::vector<u8> optval(u8 code) {
    configured_option *o = find_option(server_config.options, code);
    if (!o)
        return {};
    return std::vector<u8>(o->data + 2, o->data + 2 + o->data[1]);
}

// Each row gives a file's text, the exact output expected and the checks on the result. The file
// line numbers in the messages are part of what is tested.
const ConfigCase config_cases[] = {
    {"defaults", "# nothing but a comment\n\n", "",
     [] {
         EXPECT_EQ(server_config.start, ipv("192.168.1.100"));
         EXPECT_EQ(server_config.end, ipv("192.168.1.199"));
         EXPECT_STREQ(server_config.interface, "eth0");
         EXPECT_EQ(server_config.max_leases, 254u);
         EXPECT_EQ(server_config.remaining, 1);
         EXPECT_EQ(server_config.auto_time, 7200u);
         EXPECT_EQ(server_config.offer_time, 60u);
         EXPECT_EQ(server_config.decline_time, 3600u);
         EXPECT_EQ(server_config.conflict_time, 3600u);
         EXPECT_EQ(server_config.min_lease, 60u);
         EXPECT_STREQ(server_config.pidfile, "/var/run/dazere.pid");
         EXPECT_STREQ(server_config.lease_file, "/var/lib/misc/dazere.leases");
         // String settings that were never given stay null rather than becoming empty strings.
         EXPECT_EQ(server_config.notify_file, nullptr);
         EXPECT_EQ(server_config.sname, nullptr);
         EXPECT_EQ(server_config.boot_file, nullptr);
         EXPECT_EQ(server_config.siaddr, 0u);
         EXPECT_EQ(server_config.options, nullptr);
     }},
    {"capitals and equals", "START = 198.18.10.5\nInterface\t=\tlan0  \nend=198.18.10.9\n", "",
     [] {
         // Keywords match in any letter case, and an equals sign surrounded by blanks or tabs
         // separates like a blank does. The spaces after lan0 must not end up in the name.
         EXPECT_EQ(server_config.start, ipv("198.18.10.5"));
         EXPECT_STREQ(server_config.interface, "lan0");
         EXPECT_EQ(server_config.end, ipv("192.168.1.199")); // "end=..." is one unknown word
     }},
    {"empty number", "auto_time =\n", "", [] { EXPECT_EQ(server_config.auto_time, 0u); }},
    {"bad number restores default", "auto_time 5x\n", "error, Failure parsing line 1 of %s\n",
     [] { EXPECT_EQ(server_config.auto_time, 7200u); }},
    {"number above 32 bits", "auto_time 10\nmax_leases 4294967296\n",
     "error, Failure parsing line 2 of %s\n",
     [] {
         // 4294967296 is 2^32, one more than fits. The failed line puts its own setting back to
         // the default 254 and leaves the value from the line before it alone.
         EXPECT_EQ(server_config.auto_time, 10u);
         EXPECT_EQ(server_config.max_leases, 254u);
     }},
    {"largest number", "decline_time 0xFFFFFFFF\n", "",
     [] { EXPECT_EQ(server_config.decline_time, 0xFFFFFFFFu); }},
    {"bad yes/no", "remaining no\nremaining maybe\n", "error, Failure parsing line 2 of %s\n",
     [] { EXPECT_EQ(server_config.remaining, 1); }},
    {"yes/no any case", "remaining NO\n", "", [] { EXPECT_EQ(server_config.remaining, 0); }},
    {"list option", "option dns 198.18.0.1,198.18.0.2\nopt router 198.18.10.1\nopt router 198.18.10.2\n", "",
     [] {
         // For a list option, values separated by commas in one line and values from repeated
         // lines are both joined, in file order, into one option.
         EXPECT_EQ(optval(6), (std::vector<u8>{198, 18, 0, 1, 198, 18, 0, 2}));
         EXPECT_EQ(optval(3), (std::vector<u8>{198, 18, 10, 1, 198, 18, 10, 2}));
     }},
    {"non-list option keeps first", "option subnet=255.255.255.0 255.0.0.0\noption subnet 255.255.0.0\n", "",
     [] { EXPECT_EQ(optval(1), (std::vector<u8>{255, 255, 255, 0})); }},
    {"numeric option types",
     "option lease 3600\noption mtu 1500\noption ipttl 0x40\noption timezone -3600\n"
     "option domain lan\noption lease 5\n",
     "",
     [] {
         // The option's type sets the width: 3600 is 0x0e10 in four bytes, 1500 is 0x05dc in two
         // and 0x40 takes one. The later "option lease 5" changes nothing, as this option takes a
         // single value.
         EXPECT_EQ(optval(51), (std::vector<u8>{0, 0, 0x0e, 0x10}));
         EXPECT_EQ(optval(26), (std::vector<u8>{0x05, 0xdc}));
         EXPECT_EQ(optval(23), (std::vector<u8>{0x40}));
         // A negative number is stored in two's complement: -3600 is 0xfffff1f0.
         EXPECT_EQ(optval(2), (std::vector<u8>{0xff, 0xff, 0xf1, 0xf0}));
         EXPECT_EQ(optval(15), (std::vector<u8>{'l', 'a', 'n'}));
     }},
    {"bad options", "option nosuch 1\noption dns\noption mtu 15x\noption lease 4294967296\n",
     "error, Failure parsing line 1 of %s\nerror, Failure parsing line 2 of %s\n"
     "error, Failure parsing line 3 of %s\nerror, Failure parsing line 4 of %s\n",
     [] { EXPECT_EQ(server_config.options, nullptr); }},
    {"static leases", "static_lease 02:00:00:00:00:0a 198.18.10.50\nstatic_lease 02:00:00:00:00:0a 198.18.10.51\n"
                      "static_lease 02:00:00:00:00:0b\nstatic_lease 02:00:00:00:0b 198.18.10.52\n",
     "error, Failure parsing line 3 of %s\nerror, Failure parsing line 4 of %s\n",
     [] {
         // With two entries for one MAC the first decides which address the client gets, while the
         // second address below still counts as reserved.
         EXPECT_EQ(getIpByMac(server_config.static_leases, MAC_A), ipv("198.18.10.50"));
         EXPECT_EQ(getIpByMac(server_config.static_leases, MAC_B), 0u);
         EXPECT_TRUE(reservedIp(server_config.static_leases, ipv("198.18.10.51")));
         // The last line's MAC has five bytes, so the entry is refused and its address stays
         // unreserved.
         EXPECT_FALSE(reservedIp(server_config.static_leases, ipv("198.18.10.52")));
     }},
    {"long line is split",
     "sname aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
     "auto_time x\n",
     "error, Failure parsing line 3 of %s\n",
     [] { EXPECT_EQ(strlen(server_config.sname), 73u); }},
    {"comment spans reads",
     "# aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa auto_time 9\n"
     "offer_time 30 # aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa min_lease 1\n",
     "",
     [] {
         // These comments are longer than one read. The reader has to remember that it is inside a
         // comment, or the words at the end of it would be taken for settings in the next piece.
         EXPECT_EQ(server_config.auto_time, 7200u);
         // The part of the line in front of the comment sign still counts.
         EXPECT_EQ(server_config.offer_time, 30u);
         EXPECT_EQ(server_config.min_lease, 60u);
     }},
    {"strings and boot fields", "sname bootsrv\nboot_file /pxe/boot.0\nsiaddr 198.18.10.2\nlease_file /x\nnotify_file /y\n",
     "",
     [] {
         EXPECT_STREQ(server_config.sname, "bootsrv");
         EXPECT_STREQ(server_config.boot_file, "/pxe/boot.0");
         EXPECT_EQ(server_config.siaddr, ipv("198.18.10.2"));
         EXPECT_STREQ(server_config.notify_file, "/y");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Config, testing::ValuesIn(config_cases),
                         [](const testing::TestParamInfo<ConfigCase> &i) {
                             // Test names may hold letters, digits and underscores, so everything
                             // else is replaced: "bad yes/no" becomes "bad_yes_no". Two case names
                             // must still differ after this.
                             std::string n;
                             for (const char *p = i.param.name; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

// An unreadable file gives 0 and one message, but the defaults must be in place all the same, so
// that the server can run without a file.
TEST(ConfigFile, MissingFileKeepsDefaults) {
    release_config();
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_config("/nonexistent/qv-dazere.conf"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error, unable to open config file: /nonexistent/qv-dazere.conf\n");
    EXPECT_EQ(server_config.max_leases, 254u);
    release_config();
}

// ---- command line -----------------------------------------------------------------

TEST(DazereOptions, ConfigFileIsTheFirstArgument) {
    const struct {
        std::vector<std::string> args;
        const char *config_file;
    } cases[] = {
        {{"dazere"}, "/etc/dazere.conf"},
        {{"dazere", "/var/tmp/lan.conf"}, "/var/tmp/lan.conf"},
        {{"dazere", "lan.conf", "wan.conf", "-x"}, "lan.conf"}, // the rest is ignored
        {{"dazere", "-x"}, "-x"},                              // no options: a file name
        {{}, "/etc/dazere.conf"},
    };
    for (const auto &c : cases) {
        // A copy is made because argv needs writable strings and the case table is const. After
        // argv has been filled, args must not change, since argv points into its strings.
        std::vector<std::string> args = c.args;
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // The closing null is what argv has by convention. In the last case it is the sole entry,
        // with an argument count of 0, and the default file must still be chosen.
        argv.push_back(nullptr);
        dazere_options opts;
        dazere_parse_options((int)args.size(), argv.data(), &opts);
        EXPECT_STREQ(opts.config_file, c.config_file) << args.size();
        EXPECT_EQ(opts.argv, argv.data()); // kept whole for the restart
    }
}

// ---- lease table ------------------------------------------------------------------

TEST_F(Server, FullTableRefusesUntilARecordExpires) {
    server_config.max_leases = 3;
    u8 mac[16] = {2};
    for (int i = 0; i < 3; i++) {
        // Each client needs its own MAC, because add_lease would otherwise replace the earlier
        // record and the table would never fill.
        mac[5] = (u8)i;
        ASSERT_NE(add_lease(LEASE_OFFERED, blank_host_name, mac, htonl(0xC6120A64 + i), 60), nullptr);
    }
    mac[5] = 9;
    EXPECT_EQ(add_lease(LEASE_OFFERED, blank_host_name, mac, ip("198.18.10.109"), 60), nullptr);
    EXPECT_FALSE(lease_slot_available(mac, ip("198.18.10.109")));
    EXPECT_TRUE(lease_slot_available(MAC_B, htonl(0xC6120A65))); // that address's record is cleared
    table[1].expires = 1050; // expires earlier than the others
    // The clock reaches 1055. Record 1 ran out at 1050 and the other two last until 1060, so
    // exactly one slot can be taken.
    fake_time += 55;
    lease_record *l = add_lease(LEASE_OFFERED, blank_host_name, mac, ip("198.18.10.109"), 60);
    EXPECT_EQ(l, &table[1]);
}

// A client has one record at most: the second call removes the .100 record when it stores .101.
TEST_F(Server, AddLeaseReplacesTheClientsRecordAndClamps) {
    add_lease(LEASE_OFFERED, blank_host_name, MAC_A, ip("198.18.10.100"), 60);
    // 1000 + 0xFFFFFFF0 does not fit in 32 bits and would wrap to 984, a moment already past. The
    // expiry is held at LEASE_FOREVER instead.
    lease_record *l = add_lease(LEASE_ACKED, blank_host_name, MAC_A, ip("198.18.10.101"), 0xFFFFFFF0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(find_lease_by_yiaddr(ip("198.18.10.100")), nullptr);
    EXPECT_EQ(find_lease_by_chaddr(MAC_A), l);
    EXPECT_EQ(l->expires, LEASE_FOREVER);
    EXPECT_FALSE(lease_expired(l));
}

// The range .10.254 to .11.2 holds an address ending in 255, one ending in 0 and the server's own
// .11.1. Once .10.254 is made static, .11.2 is the one left.
TEST_F(Server, FindAddressSkipsNetworkBroadcastStaticAndOwnAddress) {
    server_config.start = ip("198.18.10.254");
    server_config.end = ip("198.18.11.2");
    server_config.server_ip = ip("198.18.11.1");
    dhcp_message r = req(DHCPDISCOVER, MAC_A);
    EXPECT_EQ(find_address(&r, 0), ip("198.18.10.254"));
    add_static(MAC_S, "198.18.10.254");
    EXPECT_EQ(find_address(&r, 0), ip("198.18.11.2"));
    // One probe for each successful search. The skipped addresses, the static one included, are
    // ruled out before ARP is tried.
    EXPECT_EQ(probed, (std::vector<u32>{ip("198.18.10.254"), ip("198.18.11.2")}));
}

// The range ends at the highest 32-bit value, where a counter going one further wraps to 0 and
// stays below the end for ever. The search must stop with 0, meaning no address, after five
// probes; the address ending in 255 is skipped unprobed.
TEST_F(Server, FindAddressWalksToTheTopWithoutWrapping) {
    server_config.start = ip("255.255.255.250");
    server_config.end = ip("255.255.255.255");
    answering = {ip("255.255.255.250"), ip("255.255.255.251"), ip("255.255.255.252"),
                 ip("255.255.255.253"), ip("255.255.255.254")};
    dhcp_message r = req(DHCPDISCOVER, MAC_A);
    EXPECT_EQ(find_address(&r, 0), 0u);
    EXPECT_EQ(probed.size(), 5u);
}

// The pool is a single address whose record expired at 1010, with the clock at 1011. The second
// argument of find_address decides whether such an address may be given out again.
TEST_F(Server, ExpiredRecordsOnlyWithUseExpired) {
    server_config.end = ip("198.18.10.100");
    add_lease(LEASE_OFFERED, blank_host_name, MAC_B, ip("198.18.10.100"), 10);
    fake_time += 11;
    dhcp_message r = req(DHCPDISCOVER, MAC_A);
    EXPECT_EQ(find_address(&r, 0), 0u);
    EXPECT_EQ(find_address(&r, 1), ip("198.18.10.100"));
}

// An address that answers is kept out of the pool by a record without an owner: blank MAC, blank
// host name and an expiry conflict_time ahead. The search then goes on to the next address.
TEST_F(Server, AnsweringAddressBecomesConflictRecord) {
    answering = {ip("198.18.10.100")};
    dhcp_message r = req(DHCPDISCOVER, MAC_A);
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_address(&r, 0), ip("198.18.10.101"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "info, 198.18.10.100 belongs to someone, reserving it for 3600 seconds\n");
    lease_record *c = find_lease_by_yiaddr(ip("198.18.10.100"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, (u32)LEASE_CONFLICT);
    EXPECT_EQ(c->expires, (u32)(1000 + 3600));
    EXPECT_EQ(memcmp(c->chaddr, blank_chaddr, 16), 0);
    EXPECT_EQ(memcmp(c->hostname, blank_host_name, 32), 0);
}

// ---- OFFER --------------------------------------------------------------------------

TEST_F(Server, OfferCarriesOptionsInOrder) {
    const dhcp_option *dns = nullptr, *lease = nullptr, *subnet = nullptr;
    // The table of known options ends with an entry whose code is 0.
    for (const dhcp_option *o = dhcp_options; o->code; o++) {
        if (o->code == 6)
            dns = o;
        if (o->code == 51)
            lease = o;
        if (o->code == 1)
            subnet = o;
    }
    const u8 a[] = {198, 18, 0, 53}, l[] = {0, 0, 0, 100}, m[] = {255, 255, 255, 0};
    // Attached as 6, 51, 1 but expected in the message as 1 and then 6, so the list is kept sorted
    // by code.
    attach_option(&server_config.options, dns, a, 4);
    attach_option(&server_config.options, lease, l, 4);
    attach_option(&server_config.options, subnet, m, 4);
    server_config.sname = strdup("bootsrv");
    server_config.siaddr = ip("198.18.10.2");
    dhcp_message r = req(DHCPDISCOVER, MAC_A, {{12, 3, 'p', 'c', '1'}});
    ASSERT_EQ(sendOffer(&r), 576);
    ASSERT_EQ(sent.size(), 1u);
    dhcp_message &o = sent[0].msg;
    // Message type, server id and lease time come first, followed by the configured options. The
    // lease time is 0x000d2f00, or 864000, and the configured option 51 with 100 seconds is
    // neither used nor sent a second time.
    const u8 want[] = {53, 1, 2, 54, 4, 198, 18, 10, 1, 51, 4, 0, 0x0d, 0x2f, 0x00,
                       1,  4, 255, 255, 255, 0, 6, 4, 198, 18, 0, 53, 255};
    EXPECT_EQ(memcmp(o.options, want, sizeof(want)), 0);
    EXPECT_EQ(o.op, 2);
    EXPECT_EQ(o.xid, htonl(0xabcd0001));
    EXPECT_EQ(o.yiaddr, ip("198.18.10.100"));
    EXPECT_EQ(o.siaddr, ip("198.18.10.2"));
    EXPECT_STREQ((char *)o.sname, "bootsrv");
    EXPECT_TRUE(has_event("5 DHCPS:Send OFFER with ip 198.18.10.100"));
    lease_record *rec = find_lease_by_chaddr(MAC_A);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->state, (u32)LEASE_OFFERED);
    EXPECT_STREQ((char *)rec->hostname, "pc1");
    // The record lasts for the 60 seconds of the offer, not for the 864000 promised to the client.
    // An offer that is not taken up frees its address soon.
    EXPECT_EQ(rec->expires, 1060u);
}

// A static address needs no record to be held, so none is written at the OFFER stage.
TEST_F(Server, StaticLeaseOfferedForeverWithoutRecord) {
    add_static(MAC_S, "198.18.10.50");
    dhcp_message r = req(DHCPDISCOVER, MAC_S);
    sendOffer(&r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.yiaddr, ip("198.18.10.50"));
    EXPECT_EQ(lease_of(&sent[0].msg), LEASE_FOREVER);
    EXPECT_EQ(find_lease_by_chaddr(MAC_S), nullptr);
    // Exactly one event: the missing host name is reported when a record is written, and here none
    // is.
    EXPECT_TRUE(events.size() == 1 && events[0] == "5 DHCPS:Send OFFER with ip 198.18.10.50");
}

TEST_F(Server, StaticLeaseHeldBySomeoneElseGivesPoolAddress) {
    add_static(MAC_S, "198.18.10.50");
    answering = {ip("198.18.10.50")};
    // The message carries no host name, which accounts for the event checked at the end.
    dhcp_message r = req(DHCPDISCOVER, MAC_S, {opt_u32(51, 120)});
    // Captured to keep the conflict message out of the test output; its text is checked in another
    // test.
    testing::internal::CaptureStdout();
    sendOffer(&r);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.yiaddr, ip("198.18.10.100"));
    EXPECT_EQ(lease_of(&sent[0].msg), 864000u); // the requested time is not consulted here
    lease_record *c = find_lease_by_yiaddr(ip("198.18.10.50"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, (u32)LEASE_CONFLICT);
    EXPECT_TRUE(has_event("3 DHCPS:lease host name not found"));
}

// A static client that had to take a pool address while its own was in use
// gets its static address back once that is free again, instead of a NAK
// for every REQUEST of the address it was just offered.
TEST_F(Server, StaticClientBackFromPoolAddressIsAcked) {
    add_static(MAC_S, "198.18.10.50");
    // Runs one DISCOVER and a REQUEST for the address just offered, as a client would, and returns
    // the type of the final reply, or 0 when the number of replies was wrong.
    auto exchange = [&](u32 expect) {
        sent.clear();
        dhcp_message d = req(DHCPDISCOVER, MAC_S);
        testing::internal::CaptureStdout(); // the conflict and host-name lines
        dhcps_handle_packet(&d);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(sent.size(), 1u);
        // Without this return the next line would read an element that does not exist. A failed
        // EXPECT does not stop the function.
        if (sent.size() != 1)
            return 0;
        EXPECT_EQ(sent[0].msg.yiaddr, expect);
        std::vector<u8> asked = {50, 4, 0, 0, 0, 0};
        // The offered address has to be copied before sent is cleared below.
        memcpy(asked.data() + 2, &sent[0].msg.yiaddr, 4);
        dhcp_message r = req(DHCPREQUEST, MAC_S, {asked, opt_ip(54, "198.18.10.1")});
        sent.clear();
        testing::internal::CaptureStdout();
        dhcps_handle_packet(&r);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(sent.size(), 1u);
        return sent.size() == 1 ? type_of(&sent[0].msg) : 0;
    };
    answering = {ip("198.18.10.50")};
    EXPECT_EQ(exchange(ip("198.18.10.100")), DHCPACK);
    answering.clear();
    // 4000 seconds is past the 3600 of the conflict record but well inside the 864000 of the
    // client's pool lease. The static address must win over a record that is still valid.
    fake_time += 4000; // the conflict record has run out as well
    EXPECT_EQ(exchange(ip("198.18.10.50")), DHCPACK);
    lease_record *l = find_lease_by_chaddr(MAC_S);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->yiaddr, ip("198.18.10.50"));
    EXPECT_EQ(l->expires, LEASE_FOREVER);
    // The ACK replaced the client's record, so the pool address is free for others again.
    EXPECT_EQ(find_lease_by_yiaddr(ip("198.18.10.100")), nullptr);
}

struct RequestedCase {
    const char *name;
    const char *requested;
    const char *offered;
};

// Deriving from Server gives the cases its SetUp and helpers, and the second base supplies
// GetParam.
class Requested : public Server, public testing::WithParamInterface<RequestedCase> {};

// Three addresses are made unusable in three ways: .105 is static for another client, .104 is
// leased and .106 answers ARP. Each such request falls back to .100, the first free address of the
// pool, and the client still gets an OFFER.
TEST_P(Requested, ChoosesRequestedOnlyWhenUsable) {
    add_static(MAC_S, "198.18.10.105");
    add_lease(LEASE_ACKED, blank_host_name, MAC_B, ip("198.18.10.104"), 1000);
    answering = {ip("198.18.10.106")};
    dhcp_message r = req(DHCPDISCOVER, MAC_A, {opt_ip(50, GetParam().requested)});
    testing::internal::CaptureStdout();
    sendOffer(&r);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.yiaddr, ip(GetParam().offered));
}

INSTANTIATE_TEST_SUITE_P(Cases, Requested,
                         testing::Values(RequestedCase{"free", "198.18.10.103", "198.18.10.103"},
                                         RequestedCase{"outside", "198.18.10.99", "198.18.10.100"},
                                         RequestedCase{"static", "198.18.10.105", "198.18.10.100"},
                                         RequestedCase{"held", "198.18.10.104", "198.18.10.100"},
                                         RequestedCase{"answers", "198.18.10.106", "198.18.10.100"},
                                         RequestedCase{"own", "198.18.10.1", "198.18.10.100"}));

// The server's address is normally outside the pool, so here it is moved to the first pool address
// to show that the check does not depend on the range.
TEST_F(Server, OwnAddressInPoolIsNeverOffered) {
    server_config.server_ip = ip("198.18.10.100");
    dhcp_message r = req(DHCPDISCOVER, MAC_A, {opt_ip(50, "198.18.10.100")});
    sendOffer(&r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.yiaddr, ip("198.18.10.101"));
    // The address is ruled out before the probe, not because of its result.
    EXPECT_EQ(std::count(probed.begin(), probed.end(), ip("198.18.10.100")), 0);
}

struct LeaseTimeCase {
    const char *name;
    long requested; // -1: no option 51
    long offered_before; // seconds since an earlier offer, -1: none
    u32 expect;
};

class LeaseTime : public Server, public testing::WithParamInterface<LeaseTimeCase> {};

// A requested time is used when it is neither below the minimum nor above the configured maximum:
// 3600 is granted, while 30 and 2592000 both give 864000. For a repeated DISCOVER without a usable
// request the seconds left on the record are considered, but 60 - 20 = 40 is too short, so this
// gives 864000 as well.
TEST_P(LeaseTime, OfferLeaseTimeRules) {
    const LeaseTimeCase &c = GetParam();
    std::vector<std::vector<u8>> opts;
    if (c.requested >= 0)
        opts.push_back(opt_u32(51, (u32)c.requested));
    dhcp_message r = req(DHCPDISCOVER, MAC_A, opts);
    if (c.offered_before >= 0) {
        // The first offer creates the record that the second one finds. It is dropped from sent so
        // that the checks below see the second one alone.
        sendOffer(&r);
        fake_time += c.offered_before;
        sent.clear();
    }
    sendOffer(&r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.yiaddr, ip("198.18.10.100"));
    EXPECT_EQ(lease_of(&sent[0].msg), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaseTime,
                         testing::Values(LeaseTimeCase{"none", -1, -1, 864000},
                                         LeaseTimeCase{"thirty_days", 2592000, -1, 864000},
                                         LeaseTimeCase{"one_hour", 3600, -1, 3600},
                                         LeaseTimeCase{"below_min", 30, -1, 864000},
                                         LeaseTimeCase{"again_after_20s", -1, 20, 864000},
                                         LeaseTimeCase{"again_after_20s_asking", 30, 20, 864000},
                                         // The asked-for hour replaces the 40 s left.
                                         LeaseTimeCase{"again_after_20s_asking_an_hour", 3600, 20, 3600}),
                         [](const testing::TestParamInfo<LeaseTimeCase> &i) { return i.param.name; });

TEST_F(Server, RepeatOfferWithLongOfferTimeGivesRemainingSeconds) {
    // With 600 seconds held and 100 gone, 500 are left. That is long enough to be offered as it
    // stands, unlike the 40 seconds in the cases above.
    server_config.offer_time = 600;
    dhcp_message r = req(DHCPDISCOVER, MAC_A);
    sendOffer(&r);
    fake_time += 100;
    sendOffer(&r);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(lease_of(&sent[1].msg), 500u);
    EXPECT_EQ(probed.size(), 1u); // the record's address is taken without a probe
}

// Two different ways to abandon an OFFER, each with its own event: no address can be found, or an
// address exists but there is no free record to hold it.
TEST_F(Server, NoAddressAndFullTable) {
    server_config.end = ip("198.18.10.101");
    answering = {ip("198.18.10.100"), ip("198.18.10.101")};
    dhcp_message r = req(DHCPDISCOVER, MAC_A);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendOffer(&r), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(has_event("3 DHCPS:no ip addresses to give, OFFER abandoned"));

    // Starts the second half with an empty table and no answering hosts. It also clears events, so
    // the checks below cannot be met by the first half.
    SetUp();
    server_config.max_leases = 1;
    add_lease(LEASE_ACKED, blank_host_name, MAC_B, ip("198.18.10.110"), 1000);
    EXPECT_EQ(sendOffer(&r), -1);
    EXPECT_TRUE(has_event("3 DHCPS:lease pool is full, OFFER abandoned"));
    EXPECT_TRUE(sent.empty());
}

// The host name field has 32 bytes and the last is kept for the terminating zero, so 31 of the 40
// bytes sent are stored.
TEST_F(Server, HostNameCutTo31Bytes) {
    std::vector<u8> name = {12, 40};
    for (int i = 0; i < 40; i++)
        name.push_back((u8)('a' + i % 26));
    name[10] = '%'; // bytes, never a format
    dhcp_message r = req(DHCPDISCOVER, MAC_A, {name});
    sendOffer(&r);
    lease_record *l = find_lease_by_chaddr(MAC_A);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(memcmp(l->hostname, name.data() + 2, 31), 0);
    EXPECT_EQ(l->hostname[31], 0);
}

// ---- REQUEST decision table --------------------------------------------------------------

struct RequestCase {
    const char *name;
    int record;          // 0 none, 1 offered .100 to MAC_A, 2 other client's unexpired .100,
                         // 3 other client's expired .100, 4 static .50 for the client
    const char *server_id;   // null: absent
    const char *requested;   // null: absent
    const char *ciaddr;
    int reply;               // 0 none, DHCPACK, DHCPNAK
    const char *acked;       // yiaddr of the ACK
    std::vector<std::string> texts;
};

class Request : public Server, public testing::WithParamInterface<RequestCase> {};

// Sets up the record, sends the REQUEST through the dispatcher and compares the decision's events
// before looking at the reply.
TEST_P(Request, DecisionTable) {
    const RequestCase &c = GetParam();
    const u8 *mac = MAC_A;
    answering = {ip("198.18.10.107")};
    if (c.record == 1)
        add_lease(LEASE_OFFERED, blank_host_name, MAC_A, ip("198.18.10.100"), 60);
    if (c.record == 2 || c.record == 3)
        add_lease(LEASE_ACKED, blank_host_name, MAC_B, ip("198.18.10.100"), 60);
    // The record was made for 60 seconds, so 100 later it has expired but is still in the table.
    if (c.record == 3)
        fake_time += 100;
    if (c.record == 4) {
        add_static(MAC_S, "198.18.10.50");
        mac = MAC_S;
    }
    std::vector<std::vector<u8>> opts;
    if (c.requested)
        opts.push_back(opt_ip(50, c.requested));
    if (c.server_id)
        opts.push_back(opt_ip(54, c.server_id));
    dhcp_message r = req(DHCPREQUEST, mac, opts);
    r.ciaddr = ip(c.ciaddr);
    testing::internal::CaptureStdout();
    dhcps_handle_packet(&r);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> texts(events.begin() + 1, events.end()); // after "Recv REQUEST"
    // Only the decision's own texts, not those of the replies.
    std::vector<std::string> decision;
    for (auto &t : texts)
        if (t.find("Send ") == std::string::npos)
            decision.push_back(t);
    EXPECT_EQ(decision, c.texts);
    // Silence has to be checked separately, as there is no message to look into.
    if (!c.reply) {
        EXPECT_TRUE(sent.empty());
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(type_of(&sent[0].msg), c.reply);
    if (c.reply == DHCPACK) {
        EXPECT_EQ(sent[0].msg.yiaddr, ip(c.acked));
        // An ACK must leave a matching acknowledged record, even in rows that began without one.
        lease_record *l = find_lease_by_chaddr(mac);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->state, (u32)LEASE_ACKED);
        EXPECT_EQ(l->yiaddr, ip(c.acked));
    }
}

const char *const SRV = "198.18.10.1";
// With a record, or a static lease, for the client, a wrong address or another server's id is
// answered with a NAK. Without a record, another server's id means the client chose that server,
// so nothing is sent, while a free address inside the pool is confirmed. Addresses appear in the
// events as hexadecimal: c6120a64 is 198.18.10.100.
const RequestCase request_cases[] = {
    {"selecting_ours", 1, SRV, "198.18.10.100", "0.0.0.0", DHCPACK, "198.18.10.100", {}},
    {"selecting_other_server", 1, "198.18.10.2", "198.18.10.100", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:Wrong Server id or request an invalid ip"}},
    {"selecting_wrong_ip", 1, SRV, "198.18.10.101", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:Wrong Server id or request an invalid ip"}},
    {"server_id_only", 1, SRV, nullptr, "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:Wrong Server id or request an invalid ip"}},
    {"init_reboot_ours", 1, nullptr, "198.18.10.100", "0.0.0.0", DHCPACK, "198.18.10.100", {}},
    {"init_reboot_other", 1, nullptr, "198.18.10.102", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:Server id not found and request an invalid ip"}},
    {"renewing", 1, nullptr, nullptr, "198.18.10.100", DHCPACK, "198.18.10.100", {}},
    {"renewing_other_address", 1, nullptr, nullptr, "198.18.10.103", DHCPNAK, nullptr,
     {"5 DHCPS:Server id and requested ip not found", "5 DHCPS:c6120a64 c6120a67"}},
    {"no_record_other_server", 0, "198.18.10.2", "198.18.10.100", "0.0.0.0", 0, nullptr, {}},
    {"no_record_nothing", 0, nullptr, nullptr, "0.0.0.0", DHCPNAK, nullptr, {}},
    {"after_restart", 0, nullptr, "198.18.10.104", "0.0.0.0", DHCPACK, "198.18.10.104", {}},
    {"after_restart_outside", 0, nullptr, "198.18.10.99", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:REQUEST ip c6120a63 is not in the address pool"}},
    {"after_restart_answering", 0, nullptr, "198.18.10.107", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:REQUEST ip c6120a6b already reserved by someone"}},
    {"after_restart_own_address", 0, nullptr, "198.18.10.1", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:REQUEST ip c6120a01 already reserved by someone"}},
    {"held_by_other", 2, nullptr, "198.18.10.100", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:REQUEST ip c6120a64 already reserved by 02:00:00:00:00:0B"}},
    {"held_by_other_expired", 3, nullptr, "198.18.10.100", "0.0.0.0", DHCPACK, "198.18.10.100", {}},
    {"static_own", 4, nullptr, "198.18.10.50", "0.0.0.0", DHCPACK, "198.18.10.50", {}},
    {"static_other", 4, nullptr, "198.18.10.101", "0.0.0.0", DHCPNAK, nullptr,
     {"5 DHCPS:Server id not found and request an invalid ip"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Request, testing::ValuesIn(request_cases),
                         [](const testing::TestParamInfo<RequestCase> &i) { return i.param.name; });

// The static reservation is checked although the address is in the pool and has no record. 0x69 in
// the event text is 105.
TEST_F(Server, RequestForAnotherClientsStaticAddress) {
    add_static(MAC_S, "198.18.10.105");
    dhcp_message r = req(DHCPREQUEST, MAC_A, {opt_ip(50, "198.18.10.105")});
    dhcps_handle_packet(&r);
    EXPECT_TRUE(has_event("5 DHCPS:REQUEST ip c6120a69 is reserved as a static ip"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(type_of(&sent[0].msg), DHCPNAK);
}

// Calls sendACK directly, past the checks made for a REQUEST, to test the lease time alone. The
// rows for one client follow each other on the same table, so each ACK replaces the record of the
// one before.
TEST_F(Server, AckLeaseTimeAndStaticForever) {
    add_static(MAC_S, "198.18.10.50");
    struct {
        const u8 *mac;
        long asked;
        u32 expect;
    } cases[] = {{MAC_A, -1, 864000}, {MAC_A, 3600, 3600},  {MAC_A, 30, 864000},
                 {MAC_A, 2592000, 864000}, {MAC_S, 3600, LEASE_FOREVER}};
    for (auto &c : cases) {
        sent.clear();
        std::vector<std::vector<u8>> opts;
        if (c.asked >= 0)
            opts.push_back(opt_u32(51, (u32)c.asked));
        dhcp_message r = req(DHCPREQUEST, c.mac, opts);
        u32 a = c.mac == MAC_S ? ip("198.18.10.50") : ip("198.18.10.100");
        EXPECT_EQ(sendACK(&r, a), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(lease_of(&sent[0].msg), c.expect) << c.asked;
        // The record must hold the same time the client was told, counted from now. The static
        // lease ignores the 3600 asked for and is stored as LEASE_FOREVER without adding the clock
        // to it.
        EXPECT_EQ(find_lease_by_chaddr(c.mac)->expires,
                  c.expect == LEASE_FOREVER ? LEASE_FOREVER : (u32)(fake_time + c.expect));
    }
}

// The one record is held by another client. An ACK without a record would let the client use an
// address the table does not know about, so it gets a NAK instead.
TEST_F(Server, AckThatCannotBeRecordedBecomesNak) {
    server_config.max_leases = 1;
    add_lease(LEASE_ACKED, blank_host_name, MAC_B, ip("198.18.10.110"), 1000);
    dhcp_message r = req(DHCPREQUEST, MAC_A, {opt_ip(50, "198.18.10.104")});
    dhcps_handle_packet(&r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(type_of(&sent[0].msg), DHCPNAK);
    EXPECT_TRUE(has_event("3 DHCPS:lease pool is full, ACK abandoned"));
    EXPECT_EQ(find_lease_by_chaddr(MAC_A), nullptr);
}

// The record may become acknowledged only if the ACK could be sent. Otherwise it stays an offer
// and runs out at its original time.
TEST_F(Server, FailedAckDeliveryRecordsNothing) {
    // Replaces the raw send for this test alone; SetUp puts raw_fake back before the next one.
    dhcps_io.send_raw = [](dhcp_message *, u32, int, u32, int, const u8 *, int) { return -1; };
    add_lease(LEASE_OFFERED, blank_host_name, MAC_A, ip("198.18.10.100"), 60);
    dhcp_message r = req(DHCPREQUEST, MAC_A);
    EXPECT_EQ(sendACK(&r, ip("198.18.10.100")), -1);
    EXPECT_EQ(find_lease_by_chaddr(MAC_A)->state, (u32)LEASE_OFFERED);
}

// ---- delivery -------------------------------------------------------------------------------

struct DeliveryCase {
    const char *name;
    int type; // DHCPDISCOVER -> OFFER, DHCPREQUEST -> NAK (nothing requested), DHCPINFORM
    const char *giaddr;
    const char *ciaddr;
    bool broadcast_flag;
    bool kernel;
    const char *dest;
    int port;
    bool mac_broadcast;
    // The default lets the rows without an earlier lease leave this out.
    const char *record = nullptr; // the client's acknowledged address
};

class Delivery : public Server, public testing::WithParamInterface<DeliveryCase> {};

TEST_P(Delivery, Rules) {
    const DeliveryCase &c = GetParam();
    dhcp_message r = req(c.type, MAC_A);
    r.giaddr = ip(c.giaddr);
    r.ciaddr = ip(c.ciaddr);
    if (c.broadcast_flag)
        r.flags = htons(BROADCAST_FLAG);
    server_config.server_mask = ip("255.255.255.0");
    // Without this record the renewing REQUEST would be refused, and the row would test the
    // delivery of a NAK instead of an ACK.
    if (c.record)
        add_lease(LEASE_ACKED, blank_host_name, MAC_A, ip(c.record), 600);
    dhcps_handle_packet(&r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kernel, c.kernel);
    EXPECT_EQ(sent[0].dest_ip, ip(c.dest));
    EXPECT_EQ(sent[0].dest_port, c.port);
    if (!c.kernel) {
        const u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        EXPECT_EQ(memcmp(sent[0].dest_mac, c.mac_broadcast ? bc : MAC_A, 6), 0);
    }
    // Both fields are carried over from the request unchanged.
    EXPECT_EQ(sent[0].msg.flags, r.flags);
    EXPECT_EQ(sent[0].msg.giaddr, r.giaddr);
}

// A relay address comes before everything else and is served through the kernel on port 67.
// Without one, a NAK is broadcast even if ciaddr is set. An ACK goes to ciaddr, and the broadcast
// flag does not change that. An OFFER goes to the offered address, or to broadcast when the flag
// is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, Delivery,
    testing::Values(
        DeliveryCase{"offer_unicast", DHCPDISCOVER, "0.0.0.0", "0.0.0.0", false, false, "198.18.10.100", 68, false},
        DeliveryCase{"offer_broadcast_flag", DHCPDISCOVER, "0.0.0.0", "0.0.0.0", true, false, "255.255.255.255", 68, true},
        DeliveryCase{"offer_relay", DHCPDISCOVER, "198.18.20.1", "0.0.0.0", true, true, "198.18.20.1", 67, false},
        DeliveryCase{"nak_broadcast", DHCPREQUEST, "0.0.0.0", "0.0.0.0", false, false, "255.255.255.255", 68, true},
        DeliveryCase{"nak_relay", DHCPREQUEST, "198.18.20.1", "0.0.0.0", false, true, "198.18.20.1", 67, false},
        DeliveryCase{"inform_ciaddr_beats_flag", DHCPINFORM, "0.0.0.0", "198.18.10.77", true, false, "198.18.10.77", 68, false},
        DeliveryCase{"inform_relay", DHCPINFORM, "198.18.20.1", "198.18.20.5", false, true, "198.18.20.1", 67, false},
        // A client on another subnet, its messages routed to the server:
        // only the kernel's routing reaches it.
        DeliveryCase{"inform_other_subnet", DHCPINFORM, "0.0.0.0", "198.18.30.5", false, true, "198.18.30.5", 68, false},
        DeliveryCase{"inform_other_subnet_flag", DHCPINFORM, "0.0.0.0", "198.18.30.5", true, true, "198.18.30.5", 68, false},
        DeliveryCase{"renew_ack_own_subnet", DHCPREQUEST, "0.0.0.0", "198.18.10.105", false, false, "198.18.10.105", 68, false,
                     "198.18.10.105"},
        DeliveryCase{"renew_ack_other_subnet", DHCPREQUEST, "0.0.0.0", "198.18.30.5", false, true, "198.18.30.5", 68, false,
                     "198.18.30.5"},
        DeliveryCase{"renew_ack_other_subnet_relay", DHCPREQUEST, "198.18.20.1", "198.18.30.5", false, true, "198.18.20.1", 67,
                     false, "198.18.30.5"},
        DeliveryCase{"nak_other_subnet_broadcast", DHCPREQUEST, "0.0.0.0", "198.18.30.5", false, false, "255.255.255.255", 68,
                     true}),
    [](const testing::TestParamInfo<DeliveryCase> &i) { return i.param.name; });

TEST_F(Server, NakAndInformContents) {
    const dhcp_option *dns = nullptr;
    for (const dhcp_option *o = dhcp_options; o->code; o++)
        if (o->code == 6)
            dns = o;
    const u8 a[] = {198, 18, 0, 53};
    attach_option(&server_config.options, dns, a, 4);
    dhcp_message r = req(DHCPREQUEST, MAC_A);
    sendNAK(&r);
    // A NAK carries the message type and server id and nothing else, even though a dns option is
    // configured.
    const u8 nak[] = {53, 1, 6, 54, 4, 198, 18, 10, 1, 255};
    EXPECT_EQ(memcmp(sent[0].msg.options, nak, sizeof(nak)), 0);
    EXPECT_EQ(sent[0].msg.yiaddr, 0u);
    dhcp_message i = req(DHCPINFORM, MAC_A);
    i.ciaddr = ip("198.18.10.77");
    send_inform(&i);
    // The answer to an INFORM is an ACK with the configured options but without a lease time or an
    // address, since the client already has its address.
    const u8 ack[] = {53, 1, 5, 54, 4, 198, 18, 10, 1, 6, 4, 198, 18, 0, 53, 255};
    EXPECT_EQ(memcmp(sent[1].msg.options, ack, sizeof(ack)), 0);
    EXPECT_EQ(sent[1].msg.yiaddr, 0u);
    EXPECT_EQ(sent[1].msg.ciaddr, ip("198.18.10.77"));
    // The single event belongs to the NAK; send_inform records none.
    EXPECT_EQ(events, (std::vector<std::string>{"5 DHCPS:Send NAK"}));
}

// ---- dispatch, DECLINE and RELEASE ----------------------------------------------------------

TEST_F(Server, DroppedWithoutReply) {
    dhcp_message no_type;
    init_header(&no_type, DHCPDISCOVER);
    // Overwrites the first option byte with the end mark, which hides the message type written by
    // init_header.
    no_type.options[0] = DHCP_END;
    memcpy(no_type.chaddr, MAC_A, 16);
    dhcps_handle_packet(&no_type);
    dhcp_message zero = req(DHCPDISCOVER, blank_chaddr);
    dhcps_handle_packet(&zero);
    dhcp_message zero_req = req(DHCPREQUEST, blank_chaddr, {opt_ip(50, "198.18.10.100")});
    dhcps_handle_packet(&zero_req);
    // OFFER is a message that servers send, so one arriving here is reported on stdout and
    // dropped.
    dhcp_message offer = req(DHCPOFFER, MAC_A);
    testing::internal::CaptureStdout();
    dhcps_handle_packet(&offer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning, unsupported DHCP message (02) -- ignoring\n");
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(probed.empty());
}

TEST_F(Server, DeclineHoldsAddressReleaseFreesIt) {
    // The name is padded with zeros because host names are stored as fixed-width byte fields, not
    // as plain strings.
    add_lease(LEASE_ACKED, (const u8 *)"pc1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", MAC_A,
              ip("198.18.10.100"), 864000);
    dhcp_message d = req(DHCPDECLINE, MAC_A);
    dhcps_handle_packet(&d);
    EXPECT_EQ(events, (std::vector<std::string>{"5 DHCPS:Recv DECLINE from 02:00:00:00:00:0A"}));
    lease_record *l = find_lease_by_yiaddr(ip("198.18.10.100"));
    ASSERT_NE(l, nullptr);
    // The record loses its owner but keeps its address for decline_time, until 4600, so the
    // address is not given out while something else may be using it.
    EXPECT_EQ(memcmp(l->chaddr, blank_chaddr, 16), 0);
    EXPECT_EQ(l->expires, 1000u + 3600);
    EXPECT_EQ(l->state, (u32)LEASE_ACKED);
    EXPECT_EQ(find_lease_by_chaddr(MAC_A), nullptr);
    write_leases();
    // The state above is still LEASE_ACKED, so the export cannot go by state alone. A 0 in place
    // of the 0xAA filling shows that an end row was written first.
    EXPECT_EQ(leases_shm[0].state, 0u); // a declined record is not exported

    add_lease(LEASE_ACKED, blank_host_name, MAC_B, ip("198.18.10.101"), 864000);
    dhcp_message r = req(DHCPRELEASE, MAC_B);
    dhcps_handle_packet(&r);
    // Unlike a DECLINE, a RELEASE makes the address available at once. Neither of the two gets a
    // reply.
    EXPECT_EQ(find_lease_by_yiaddr(ip("198.18.10.101")), nullptr);
    EXPECT_TRUE(sent.empty());
}

// 1000 + 0xFFFFFFFF wraps to 999 in 32 bits, which would free the declined address immediately.
TEST_F(Server, DeclineTimeClampsAtForever) {
    server_config.decline_time = 0xFFFFFFFF;
    add_lease(LEASE_OFFERED, blank_host_name, MAC_A, ip("198.18.10.100"), 60);
    dhcp_message d = req(DHCPDECLINE, MAC_A);
    dhcps_handle_packet(&d);
    EXPECT_EQ(find_lease_by_yiaddr(ip("198.18.10.100"))->expires, LEASE_FOREVER);
}

// ---- export -------------------------------------------------------------------------------------

TEST_F(Server, ExportRows) {
    u8 name[32] = "pc1";
    u8 unknown[32] = "Unknown";
    add_static(MAC_S, "198.18.10.50");
    add_lease(LEASE_ACKED, name, MAC_A, ip("198.18.10.100"), 864000);
    add_lease(LEASE_OFFERED, name, MAC_B, ip("198.18.10.101"), 60);
    add_lease(LEASE_CONFLICT, blank_host_name, blank_chaddr, ip("198.18.10.102"), 3600);
    add_lease(LEASE_ACKED, unknown, MAC_S, ip("198.18.10.50"), LEASE_FOREVER);
    u8 mac_c[16] = {2, 0, 0, 0, 0, 0xc};
    add_lease(LEASE_ACKED, name, mac_c, ip("198.18.10.103"), 50);
    fake_time += 100;
    write_leases();
    const lease_record *rows = leases_shm;
    EXPECT_EQ(rows[0].state, (u32)LEASE_ACKED);
    EXPECT_STREQ((const char *)rows[0].hostname, "pc1");
    EXPECT_EQ(memcmp(rows[0].chaddr, MAC_A, 16), 0);
    EXPECT_EQ(rows[0].yiaddr, ip("198.18.10.100"));
    // The export holds the seconds left, not a point in time: 1000 + 864000 - 1100 = 863900. A
    // lease that never ends keeps LEASE_FOREVER without any subtraction.
    EXPECT_EQ(rows[0].expires, 863900u);
    EXPECT_STREQ((const char *)rows[1].hostname, "Unknown");
    EXPECT_EQ(rows[1].expires, LEASE_FOREVER);
    static const u8 zero[60] = {};
    // A row is 60 bytes, and one that is zero throughout marks the end for the reader.
    EXPECT_EQ(memcmp(&rows[2], zero, 60), 0);
    EXPECT_EQ(((const u8 *)&rows[3])[0], 0xAA); // rows after the end row are left alone
    // The expired offer and acknowledgement were cleaned up; the conflict stays.
    EXPECT_EQ(find_lease_by_yiaddr(ip("198.18.10.101")), nullptr);
    EXPECT_EQ(find_lease_by_yiaddr(ip("198.18.10.103")), nullptr);
    EXPECT_NE(find_lease_by_yiaddr(ip("198.18.10.102")), nullptr);

    // With remaining off the export is just an end row at the front, and expired records are not
    // removed, although the clock is now far past every limited lease.
    server_config.remaining = 0;
    fake_time += 100000000;
    write_leases();
    EXPECT_EQ(memcmp(&rows[0], zero, 60), 0);
    EXPECT_EQ(rows[1].state, (u32)LEASE_ACKED); // untouched behind the end row
    EXPECT_NE(find_lease_by_yiaddr(ip("198.18.10.100")), nullptr); // nothing zeroed with it off
}

// 272 leases and the end row take 273 * 60 = 16380 bytes of the 16384, so a full table still has
// room for its end mark.
TEST_F(Server, ExportFullTableEndsFourBytesBeforeSegmentEnd) {
    std::vector<lease_record> big(272);
    leases = big.data();
    server_config.max_leases = 272;
    server_config.start = ip("198.18.0.1");
    server_config.end = ip("198.18.3.255");
    u8 name[32] = "h";
    for (u32 i = 0; i < 272; i++) {
        // The index is spread over two bytes, as 272 clients do not fit into one and a repeated
        // MAC would replace an earlier record.
        u8 mac[16] = {2, 0, 0, 0, (u8)(i >> 8), (u8)i};
        ASSERT_NE(add_lease(LEASE_ACKED, name, mac, htonl(0xC6120001 + i), 1000), nullptr);
    }
    write_leases();
    const u8 *seg = shm.data();
    EXPECT_EQ(leases_shm[271].yiaddr, htonl(0xC6120001 + 271));
    for (int k = 272 * 60; k < 273 * 60; k++)
        EXPECT_EQ(seg[k], 0) << k;
    // The first byte behind the end row is still the filling, so the export did not write past it.
    EXPECT_EQ(seg[16380], 0xAA);
    EXPECT_EQ(273 * 60, 16380);
}

} // namespace
