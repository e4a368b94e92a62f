// DHCP wire layer: option search with its bounds, option encoding, the
// configured option list, headers, the checksum and the receive path.

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dhcp/wire.h"
#include "dhcp/daemon.h"
#include "lib/evtrec.h"

namespace {

// A message that is all zero but for the cookie: it has no type option and no END. A test has to
// write an END itself unless the lack of one is the point.
struct Msg {
    dhcp_message m;
    Msg() {
        memset(&m, 0, sizeof(m));
        m.cookie = htonl(DHCP_MAGIC);
    }
};

// The field is 756 bytes long: code at 750, length at 751, value at 752 to 755. The option must be
// found although no byte is left for an END.
TEST(GetOption, EndsAtLastByteOfOptionsField) {
    Msg p;
    memset(p.m.options, 0, sizeof(p.m.options));
    // Option 12 of length 4 whose value ends at index 755.
    p.m.options[750] = 12;
    p.m.options[751] = 4;
    memcpy(p.m.options + 752, "abcd", 4);
    u8 *v = get_option(&p.m, 12);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, p.m.options + 752);
    EXPECT_EQ(v[-1], 4);
}

TEST(GetOption, OneBytePastTheFieldIsBogus) {
    Msg p;
    p.m.options[750] = 12;
    p.m.options[751] = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_option(&p.m, 12), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning, bogus packet, option fields too long.\n");
}

TEST(GetOption, OnlyPadsIsBogus) {
    Msg p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_option(&p.m, 53), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning, bogus packet, option fields too long.\n");
}

TEST(GetOption, CodeAtLastByteIsBogus) {
    Msg p;
    p.m.options[755] = 12; // its length byte would lie past the field
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_option(&p.m, 53), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning, bogus packet, option fields too long.\n");
}

struct OverloadCase {
    int overload;
    bool in_file;
    bool found;
};

class Overload : public testing::TestWithParam<OverloadCase> {};

TEST_P(Overload, FieldsSearchedAsOptionSaysOnly) {
    const OverloadCase &c = GetParam();
    Msg p;
    u8 *o = p.m.options;
    o[0] = DHCP_OPTION_OVER;
    o[1] = 1;
    o[2] = (u8)c.overload;
    o[3] = DHCP_END;
    u8 *area = c.in_file ? p.m.file : p.m.sname;
    // With 3 the file field is searched before sname, so it has to be well formed, if empty, for
    // the search to go on.
    if (!c.in_file)
        p.m.file[0] = DHCP_END;
    area[0] = 15;
    area[1] = 3;
    memcpy(area + 2, "lan", 3);
    area[5] = DHCP_END;
    u8 *v = get_option(&p.m, 15);
    if (c.found) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(memcmp(v, "lan", 3), 0);
        EXPECT_EQ(v, area + 2);
    } else {
        EXPECT_EQ(v, nullptr);
    }
}

// Option 52 is a pair of bits: 1 opens the file field, 2 the sname field, 3 both, 0 neither. The
// expected result is whether the field that holds option 15 is among them.
INSTANTIATE_TEST_SUITE_P(Cases, Overload,
                         testing::Values(OverloadCase{1, true, true}, OverloadCase{3, true, true},
                                         OverloadCase{2, true, false}, OverloadCase{3, false, true},
                                         OverloadCase{2, false, true}, OverloadCase{1, false, false},
                                         OverloadCase{0, true, false}));

TEST(GetOption, OverloadWithoutValueByteIsIgnored) {
    Msg p;
    u8 *o = p.m.options;
    o[0] = DHCP_OPTION_OVER;
    o[1] = 0;
    // With length 0 this END sits where the value would be. Read as a value, 255 has the bits for
    // both fields set, and option 15 in the file field would be found.
    o[2] = DHCP_END;
    p.m.file[0] = 15;
    p.m.file[1] = 1;
    p.m.file[2] = 'x';
    p.m.file[3] = DHCP_END;
    EXPECT_EQ(get_option(&p.m, 15), nullptr);
}

// Pieces of one option (RFC 3396): a piece is {code, length, bytes}; the
// areas are written in wire form, each ended by END.
struct Piece {
    int area; // 0 options, 1 file, 2 sname
    std::string bytes;
};

// Pieces may be listed in any order across areas; within one area they are written as listed. A
// result of 0 is an option that is there but empty, -1 one that is absent.
struct JoinCase {
    const char *name;
    int overload; // -1: no overload option
    std::vector<Piece> pieces;
    int result;          // joined length, or -1
    const char *joined;  // expected bytes
    bool bogus;          // "bogus packet ..." logged
};

class Joined : public testing::TestWithParam<JoinCase> {};

TEST_P(Joined, PiecesInAreaOrder) {
    const JoinCase &c = GetParam();
    Msg p;
    u8 *areas[3] = {p.m.options, p.m.file, p.m.sname};
    // Next free index in each area. The overload option, if there is one, takes 0 to 2 of the
    // options field, so pieces there start at 3.
    int at[3] = {0, 0, 0};
    if (c.overload >= 0) {
        p.m.options[0] = DHCP_OPTION_OVER;
        p.m.options[1] = 1;
        p.m.options[2] = (u8)c.overload;
        at[0] = 3;
    }
    for (const Piece &pc : c.pieces) {
        memcpy(areas[pc.area] + at[pc.area], pc.bytes.data(), pc.bytes.size());
        at[pc.area] += (int)pc.bytes.size();
    }
    // An area without pieces gets no END and stays all pads, except the options field, which is
    // closed in every case.
    for (int a = 0; a < 3; a++)
        if (at[a] || a == 0)
            areas[a][at[a]] = DHCP_END;
    u8 out[DHCP_JOINED_OPTION_MAX];
    memset(out, 0xAA, sizeof out);
    testing::internal::CaptureStdout();
    int n = get_option_joined(&p.m, 121, out);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, c.bogus ? "warning, bogus packet, option fields too long.\n" : "");
    ASSERT_EQ(n, c.result);
    if (n >= 0) {
        EXPECT_EQ(std::string((const char *)out, (size_t)n), c.joined);
    }
}

// piece("ab") is the four bytes 121, 2, 'a', 'b'. The length must fit one byte.
std::string piece(const char *value) {
    std::string s = {(char)121, (char)strlen(value)};
    return s + value;
}
const std::string other = std::string{(char)12, 3} + "pc1";

// In the two damaged cases length 127 plus the code and length bytes makes 129, one more than the
// 128 bytes of the file field. If a piece was already found, the value gathered so far is returned
// without a warning; if not, the result is -1 and the warning is printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Joined,
    testing::Values(
        JoinCase{"one", -1, {{0, piece("ab")}}, 2, "ab", false},
        JoinCase{"absent", -1, {{0, other}}, -1, "", false},
        JoinCase{"empty_piece", -1, {{0, piece("")}}, 0, "", false},
        JoinCase{"two_in_options", -1, {{0, piece("ab")}, {0, other}, {0, piece("cd")}}, 4, "abcd", false},
        JoinCase{"options_file_sname", 3, {{2, piece("ef")}, {1, piece("cd")}, {0, piece("ab")}}, 6, "abcdef", false},
        JoinCase{"sname_only", 2, {{0, piece("ab")}, {1, piece("no")}, {2, piece("cd")}}, 4, "abcd", false},
        JoinCase{"file_only", 1, {{0, piece("ab")}, {1, piece("cd")}, {2, piece("no")}}, 4, "abcd", false},
        JoinCase{"not_overloaded", -1, {{0, piece("ab")}, {1, piece("no")}, {2, piece("no")}}, 2, "ab", false},
        JoinCase{"only_in_sname", 2, {{2, piece("cd")}}, 2, "cd", false},
        // A damaged later piece ends the value; what came before stays.
        JoinCase{"bad_after_piece", 1, {{0, piece("ab")}, {1, std::string{(char)121, 127}}}, 2, "ab", false},
        JoinCase{"bad_before_piece", 1, {{1, std::string{(char)12, 127}}, {2, piece("no")}}, -1, "", true}),
    [](const testing::TestParamInfo<JoinCase> &i) { return std::string(i.param.name); });

TEST(GetOptionJoined, LongestOptionFillsEveryArea) {
    // Pieces of 255 bytes and then smaller ones up to each area's END.
    Msg p;
    p.m.options[0] = DHCP_OPTION_OVER;
    p.m.options[1] = 1;
    p.m.options[2] = 3;
    std::string want;
    // Each piece takes all that is left, up to 255, but for three bytes: code, length and the END.
    // The options field holds values of 255, 255 and 236, the file field 125 and sname 61, 932
    // bytes in all.
    auto fill = [&](u8 *area, int at, int size) {
        while (size - at > 2) {
            int n = std::min(255, size - at - 3);
            area[at] = 121;
            area[at + 1] = (u8)n;
            for (int k = 0; k < n; k++) {
                // The pattern repeats every 256 bytes while pieces are at most 255 long, so a long
                // piece that is shifted or joined in the wrong place changes the bytes compared.
                // Both lines see the same size, as the argument is worked out before the string
                // grows.
                area[at + 2 + k] = (u8)(want.size() * 7);
                want.push_back((char)(want.size() * 7));
            }
            at += n + 2;
        }
        area[at] = DHCP_END;
    };
    fill(p.m.options, 3, DHCP_OPTIONS_BUFSIZE);
    fill(p.m.file, 0, DHCP_FILE_SIZE);
    fill(p.m.sname, 0, DHCP_SNAME_SIZE);
    u8 out[DHCP_JOINED_OPTION_MAX];
    int n = get_option_joined(&p.m, 121, out);
    ASSERT_EQ(n, (int)want.size());
    EXPECT_LE(n, DHCP_JOINED_OPTION_MAX);
    EXPECT_EQ(memcmp(out, want.data(), want.size()), 0);
}

TEST(GetOption, FullOptionsFieldNeedsNoEnd) {
    // As ISC dhcpd overloads: the options field used to its last byte, the
    // overload option last, no END; the file field goes on.
    Msg p;
    u8 *o = p.m.options;
    o[0] = 121;
    o[1] = 2;
    o[2] = 'a';
    o[3] = 'b';
    o[4] = 17; // filler up to the last three bytes
    // The cast keeps the low byte: 756 - 9 = 747 becomes 235. The filler's value thus ends at
    // index 240, and the zeros from 241 to 752 are pads that lead the search to the overload
    // option.
    o[5] = (u8)(DHCP_OPTIONS_BUFSIZE - 4 - 2 - 3);
    o[DHCP_OPTIONS_BUFSIZE - 3] = DHCP_OPTION_OVER;
    o[DHCP_OPTIONS_BUFSIZE - 2] = 1;
    o[DHCP_OPTIONS_BUFSIZE - 1] = 1;
    const u8 file[] = {121, 2, 'c', 'd', DHCP_SUBNET, 4, 255, 255, 255, 0, DHCP_END};
    memcpy(p.m.file, file, sizeof file);
    testing::internal::CaptureStdout();
    u8 *mask = get_option(&p.m, DHCP_SUBNET);
    u8 out[DHCP_JOINED_OPTION_MAX];
    int n = get_option_joined(&p.m, 121, out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask, p.m.file + 6);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(memcmp(out, "abcd", 4), 0);
    // Pads up to the end are no such option: still no END.
    Msg q;
    q.m.options[0] = 17;
    q.m.options[1] = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_option(&q.m, DHCP_SUBNET), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning, bogus packet, option fields too long.\n");
}

// get_option would point at the first two bytes only; get_option_fixed needs both pieces joined to
// reach the width, 2 + 2 = 4. The result stays in wire order, the same as inet_addr gives.
TEST(GetOptionFixed, ValueSplitAcrossOptionsAndFile) {
    Msg p;
    const u8 opts[] = {DHCP_OPTION_OVER, 1, 1, DHCP_SUBNET, 2, 255, 255, DHCP_END};
    const u8 file[] = {DHCP_SUBNET, 2, 255, 0, DHCP_END};
    memcpy(p.m.options, opts, sizeof opts);
    memcpy(p.m.file, file, sizeof file);
    u32 mask = 0;
    EXPECT_EQ(get_option_fixed(&p.m, DHCP_SUBNET, &mask, 4), 1);
    EXPECT_EQ(mask, inet_addr("255.255.255.0"));
}

TEST(GetOptionFixed, ShorterThanWidthCountsAsAbsent) {
    Msg p;
    init_header(&p.m, DHCPREQUEST);
    const u8 short_ip[] = {DHCP_REQUESTED_IP, 2, 198, 18};
    add_option_string(p.m.options, short_ip);
    // A value that must survive: on a short option the call returns 0 and leaves the caller's
    // variable alone.
    u32 v = 0x11111111;
    EXPECT_EQ(get_option_fixed(&p.m, DHCP_REQUESTED_IP, &v, 4), 0);
    EXPECT_EQ(v, 0x11111111u);
    const u8 empty_type[] = {DHCP_MESSAGE_TYPE, 0};
    Msg q;
    q.m.options[0] = empty_type[0];
    q.m.options[1] = 0;
    q.m.options[2] = DHCP_END;
    u8 t = 0;
    EXPECT_EQ(get_option_fixed(&q.m, DHCP_MESSAGE_TYPE, &t, 1), 0);
    u8 type;
    EXPECT_EQ(get_option_fixed(&p.m, DHCP_MESSAGE_TYPE, &type, 1), 1);
    EXPECT_EQ(type, DHCPREQUEST);
}

// The result is the number of bytes added, 0 if refused. From an END at 300, an option of 2 + 3
// bytes moves it to 305, one of 2 + 4 to 306; 2 + 5 would give 307 and is refused, although the
// buffer is longer.
TEST(AddOption, FitsOnlyWhenEndLandsAt306OrLower) {
    u8 opts[DHCP_OPTIONS_BUFSIZE];
    memset(opts, 0, sizeof(opts));
    opts[300] = DHCP_END;
    const u8 three[] = {12, 3, 'a', 'b', 'c'};
    EXPECT_EQ(add_option_string(opts, three), 5);
    EXPECT_EQ(opts[304], 'c');
    EXPECT_EQ(opts[305], DHCP_END);
    EXPECT_EQ(end_option(opts), 305);

    memset(opts, 0, sizeof(opts));
    opts[300] = DHCP_END;
    const u8 four[] = {12, 4, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(add_option_string(opts, four), 6);
    EXPECT_EQ(end_option(opts), 306);

    memset(opts, 0, sizeof(opts));
    opts[300] = DHCP_END;
    const u8 five[] = {12, 5, 'a', 'b', 'c', 'd', 'e'};
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_option_string(opts, five), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error, Option 0x0c did not fit into the packet!\n");
    EXPECT_EQ(opts[300], DHCP_END);
    EXPECT_EQ(opts[301], 0);
}

TEST(AddOption, SimpleOptionIsWrittenMostSignificantByteFirst) {
    Msg p;
    init_header(&p.m, DHCPDISCOVER);
    // Option 57 is two bytes wide, so 1024 is written as 04 00 and 4 bytes are added. The next
    // option starts on the old END at 3 + 4 = 7 and moves it to 13, where the two refused codes
    // leave it.
    EXPECT_EQ(add_simple_option(p.m.options, DHCP_MAX_SIZE, 1024), 4);
    const u8 want[] = {53, 1, 1, 57, 2, 0x04, 0x00, 255};
    EXPECT_EQ(memcmp(p.m.options, want, sizeof(want)), 0);
    EXPECT_EQ(add_simple_option(p.m.options, DHCP_SERVER_ID, 0xC6120A01), 6);
    const u8 ip[] = {54, 4, 198, 18, 10, 1, 255};
    EXPECT_EQ(memcmp(p.m.options + 7, ip, sizeof(ip)), 0);
    EXPECT_EQ(add_simple_option(p.m.options, 99, 1), 0);       // no row
    EXPECT_EQ(add_simple_option(p.m.options, DHCP_END, 1), 0); // no row either
    EXPECT_EQ(end_option(p.m.options), 13);
}

TEST(ConfiguredOptions, ListsGrowNonListsKeepFirstValue) {
    configured_option *head = nullptr;
    const dhcp_option *router = nullptr, *subnet = nullptr, *ms = nullptr;
    for (const dhcp_option *r = dhcp_options; r->code; r++) {
        if (r->code == DHCP_ROUTER)
            router = r;
        if (r->code == DHCP_SUBNET)
            subnet = r;
        if (r->code == 249)
            ms = r;
    }
    ASSERT_TRUE(router && subnet && ms);
    const u8 a[] = {198, 18, 10, 1}, b[] = {198, 18, 10, 2};
    attach_option(&head, router, a, 4);
    attach_option(&head, router, b, 4);
    attach_option(&head, subnet, a, 4);
    attach_option(&head, subnet, b, 4);
    u8 big[255];
    memset(big, 7, sizeof(big));
    attach_option(&head, ms, big, 250);
    attach_option(&head, ms, big, 6); // 256 would not fit a length byte
    configured_option *r = find_option(head, DHCP_ROUTER);
    ASSERT_NE(r, nullptr);
    const u8 both[] = {3, 8, 198, 18, 10, 1, 198, 18, 10, 2};
    EXPECT_EQ(memcmp(r->data, both, sizeof(both)), 0);
    configured_option *s = find_option(head, DHCP_SUBNET);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->data[1], 4);
    // data holds code, length, then value, so byte 5 is the last of the address: 1 from a, where b
    // would have left 2. A second value for an option that is no list is dropped.
    EXPECT_EQ(s->data[5], 1);
    EXPECT_EQ(find_option(head, 249)->data[1], 250);
    // Sorted by code, codes above 127 after the others.
    EXPECT_EQ(head, s);
    EXPECT_EQ(head->next, r);
    EXPECT_EQ(head->next->next->data[0], 249);
    EXPECT_EQ(find_option(head, 6), nullptr);
    for (configured_option *n; head; head = n) {
        n = head->next;
        free(head->data);
        free(head);
    }
}

TEST(OptionTable, NamesAndWidths) {
    int n = 0;
    for (const dhcp_option *r = dhcp_options; r->code; r++)
        n++;
    // Ties the table's size to the indices below: 33 rows make 32 the last.
    EXPECT_EQ(n, 33);
    EXPECT_TRUE(dhcp_option_name_equals(&dhcp_options[32], "mscsrouter"));
    EXPECT_TRUE(dhcp_option_name_equals(&dhcp_options[32], "MSCSROUTER"));
    EXPECT_FALSE(dhcp_option_name_equals(&dhcp_options[31], "csrouter2"));
    EXPECT_EQ(option_lengths[OPT_IP_PAIR], 8);
    EXPECT_EQ(option_lengths[OPT_S32], 4);
}

TEST(Header, OpFollowsType) {
    struct {
        int type;
        u8 op;
    } cases[] = {{DHCPDISCOVER, 1}, {DHCPREQUEST, 1}, {DHCPDECLINE, 1}, {DHCPRELEASE, 1},
                 {DHCPINFORM, 1},   {DHCPOFFER, 2},   {DHCPACK, 2},     {DHCPNAK, 2}};
    for (auto &c : cases) {
        dhcp_message m;
        // Filled with junk so that the zeros checked below, in xid and after the END, prove that
        // init_header clears the message itself.
        memset(&m, 0x55, sizeof(m));
        init_header(&m, c.type);
        EXPECT_EQ(m.op, c.op) << c.type;
        EXPECT_EQ(m.htype, 1);
        EXPECT_EQ(m.hlen, 6);
        EXPECT_EQ(ntohl(m.cookie), DHCP_MAGIC);
        const u8 want[] = {53, 1, (u8)c.type, 255};
        EXPECT_EQ(memcmp(m.options, want, 4), 0);
        EXPECT_EQ(m.xid, 0u);
        EXPECT_EQ(m.options[4], 0);
    }
}

TEST(Checksum, KnownValues) {
    // Words are read high byte first and an odd last byte is filled up with zero: 0x6162 + 0x6300
    // = 0xC462, whose complement is 0x3B9D.
    EXPECT_EQ(checksum("abc", 3), 0x3B9D);
    EXPECT_EQ(checksum("", 0), 0xFFFF);
    // A buffer holding its own sum verifies to 0.
    u8 buf[6] = {0x45, 0x00, 0x12, 0x34, 0, 0};
    u16 s = checksum(buf, 6);
    // 0x4500 + 0x1234 = 0x5734, so s is 0xA8CB and goes in high byte first. The full sum is then
    // 0xFFFF, and its complement 0.
    buf[4] = (u8)(s >> 8);
    buf[5] = (u8)s;
    EXPECT_EQ(checksum(buf, 6), 0);
}

struct VendorCase {
    const char *vendor;
    u8 op;
    bool broadcast;
};

class Vendor : public testing::TestWithParam<VendorCase> {};

TEST_P(Vendor, Msft98GetsBroadcastFlag) {
    const VendorCase &c = GetParam();
    int sv[2];
    // A datagram pair keeps message boundaries, so one write is one packet to get_packet, without
    // a network.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    dhcp_message m;
    init_header(&m, DHCPDISCOVER);
    m.op = c.op;
    u8 opt[64] = {DHCP_VENDOR, (u8)strlen(c.vendor)};
    memcpy(opt + 2, c.vendor, strlen(c.vendor));
    add_option_string(m.options, opt);
    ASSERT_EQ(write(sv[1], &m, 300), 300);
    dhcp_message got;
    EXPECT_EQ(get_packet(&got, sv[0]), 300);
    EXPECT_EQ((ntohs(got.flags) & BROADCAST_FLAG) != 0, c.broadcast);
    close(sv[0]);
    close(sv[1]);
}

// The flag is set only for the exact text, in upper case and with no trailing space, and only with
// op 1, a client's request.
INSTANTIATE_TEST_SUITE_P(Cases, Vendor,
                         testing::Values(VendorCase{"MSFT 98", 1, true}, VendorCase{"MSFT 98 ", 1, false},
                                         VendorCase{"msft 98", 1, false}, VendorCase{"MSFT 5.0", 1, false},
                                         VendorCase{"MSFT 98", 2, false}));

TEST(GetPacket, WrongCookieAndShortDatagram) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    dhcp_message m;
    init_header(&m, DHCPDISCOVER);
    // The last byte is one higher than in the right cookie. -2 tells such a message from a failed
    // read, which gives -1 at the end of the test.
    m.cookie = htonl(0x63825364);
    ASSERT_EQ(write(sv[1], &m, 548), 548);
    dhcp_message got;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_packet(&got, sv[0]), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error, received bogus message, ignoring\n");
    // A short datagram is accepted and the rest reads as zero.
    init_header(&m, DHCPDISCOVER);
    // Old bytes in the caller's buffer must not be taken for options. 243 is the 240 bytes before
    // the options plus 53, 1, 1, so the END at index 3 is cut off and has to read as 0, not 255 or
    // 0x77.
    memset(got.options, 0x77, sizeof(got.options));
    ASSERT_EQ(write(sv[1], &m, 243), 243);
    EXPECT_EQ(get_packet(&got, sv[0]), 243);
    EXPECT_EQ(got.options[3], 0);
    EXPECT_EQ(got.options[500], 0);
    close(sv[1]);
    close(sv[0]);
    EXPECT_EQ(get_packet(&got, sv[0]), -1);
}

TEST(SignalPipe, FdSetAndEventsInOrder) {
    ledra_sp_setup();
    fd_set rfds;
    EXPECT_EQ(ledra_sp_fd_set(&rfds, -1), ledra_signal_pair[0]);
    FD_ZERO(&rfds);
    EXPECT_EQ(ledra_sp_read(&rfds), 0);
    // raise returns after the handler has run, so all three signals are queued before the first is
    // read. Each read then hands out one, oldest first.
    raise(SIGUSR1);
    raise(SIGTERM);
    raise(SIGUSR2);
    int want[] = {SIGUSR1, SIGTERM, SIGUSR2};
    for (int w : want) {
        ledra_sp_fd_set(&rfds, -1);
        EXPECT_EQ(ledra_sp_read(&rfds), w);
    }
    // Back to the default actions, so that SIGTERM ends the test program again.
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST(StartUp, NoDescriptorLeftForTheDuplicatesDoesNotHang) {
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If the call under test hangs, SIGALRM kills the child after 5 s; the parent then sees a
        // signal instead of an exit, and the WIFEXITED check fails.
        alarm(5);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        close(quiet);
        close(0);
        // /dev/null gets descriptor 0, and no duplicate of it fits.
        struct rlimit one = {1, 1};
        setrlimit(RLIMIT_NOFILE, &one);
        start_log_and_pid("dazere", nullptr);
        // Descriptor 0 must still be open afterwards; 3 reports that it is not. _exit leaves
        // without running the test program's exit handlers in the child.
        _exit(fcntl(0, F_GETFD) == -1 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EventRecord, OutOfRangeIsRefusedWithTheType) {
    // Levels 8 and -1 and types 0 and 9 are refused. The message names the type even when the
    // level is at fault.
    struct {
        int level, type;
        const char *out;
    } cases[] = {{8, 2, "fail to write log, logType = 2 out of range\n"},
                 {-1, 2, "fail to write log, logType = 2 out of range\n"},
                 {5, 0, "fail to write log, logType = 0 out of range\n"},
                 {5, 9, "fail to write log, logType = 9 out of range\n"}};
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(evtrecd(c.level, c.type, "DHCPS:%s", "x"), -1);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

} // namespace
