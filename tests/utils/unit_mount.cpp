// mount's option table and fstab choice, the NFS client's options, port
// choice, status texts and retry passes (fake clock), and the RPC layer's
// reply and map decoding.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "tests/lib/capture.h"
#include "utils/mount.h"
#include "utils/nfsmount.h"
#include "utils/sunrpc.h"

namespace {

// ---- mount options ----------------------------------------------------------

TEST(MountOptions, Table)
{
    // Each row starts from flags_in and gives the flags and data text expected after parsing.
    // "ro,foo=1,sync,bar" from 0 sets two bits and leaves "foo=1,bar", in the original order.
    // Known names match in any case ("RO", "SYNC"), while an unknown item such as "Mode=755" keeps
    // its spelling. The negative forms clear bits already present, so "rw,suid" takes MS_RDONLY |
    // MS_NOSUID back to 0.
    struct {
        u32 flags_in;
        const char *list;
        u32 flags;
        const char *data;
    } cases[] = {
        {0, "ro,foo=1,sync,bar", MS_RDONLY | MS_SYNCHRONOUS, "foo=1,bar"},
        {0, "RO", MS_RDONLY, ""},
        {0, "noatime,atime", 0, ""},
        {0, "defaults,noauto", 0, ""},
        {MS_RDONLY | MS_NOSUID, "rw,suid", 0, ""},
        {MS_SYNCHRONOUS | MS_NODEV | MS_NOEXEC | MS_NODIRATIME, "async,dev,exec,diratime", 0, ""},
        {0, "nosuid,nodev,noexec,nodiratime,remount,bind,move",
         MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NODIRATIME | MS_REMOUNT | MS_BIND | MS_MOVE, ""},
        {0, "", 0, ""},
        {0, "a,,b", 0, "a,,b"},  // empty items are kept as unknown options
        {0, "size=1m,Mode=755,SYNC", MS_SYNCHRONOUS, "size=1m,Mode=755"},
    };
    for (auto &c : cases) {
        u32 flags = c.flags_in;
        // The parser gets the address of this pointer and may put another string in its place, so
        // it must start as a heap string and whatever it holds afterwards is freed.
        char *data = qv_xstrdup("");
        // A writable copy is parsed, so a parser that cut the list at its commas would show up in
        // the comparison with c.list below.
        std::string list = c.list;
        mount_parse_options(list.c_str(), &flags, &data);
        EXPECT_EQ(flags, c.flags) << c.list;
        EXPECT_STREQ(data, c.data) << c.list;
        EXPECT_EQ(list, c.list);
        free(data);
    }
    // Options accumulate on an existing data string.
    u32 flags = 0;
    char *data = qv_xstrdup("");
    mount_parse_options("a=1", &flags, &data);
    // "ro" becomes a bit and adds no text, so only "b" is joined to "a=1", with a single comma.
    mount_parse_options("ro,b", &flags, &data);
    EXPECT_STREQ(data, "a=1,b");
    EXPECT_EQ(flags, u32(MS_RDONLY));
    free(data);
}

// ---- fstab choice -----------------------------------------------------------

struct chosen {
    // These are std::string copies because the mount_state they come from is filled again for the
    // next entry and freed before choose returns.
    std::string device, dir, type, data;
    u32 flags;
};

// Runs mount_fstab_next over an fstab held in memory. With all set it gathers entries until the
// function returns false. Otherwise it stops at the first match, so the result has at most one
// element. cmdline_flags and cmdline_data stand for options given before the table is read.
std::vector<chosen> choose(const std::string &fstab, bool all, const char *operand,
                           u32 cmdline_flags = 0, const char *cmdline_data = "")
{
    mount_state st;
    mount_state_init(&st);
    st.all = all;
    st.flags = cmdline_flags;
    // The string left by mount_state_init is released before a heap copy of cmdline_data replaces
    // it, or it would leak.
    free(st.data);
    st.data = qv_xstrdup(cmdline_data);
    // The stream is opened for reading only, so the const_cast never leads to a write into the
    // shared table.
    FILE *f = fmemopen(const_cast<char *>(fstab.data()), fstab.size(), "r");
    std::vector<chosen> out;
    while (mount_fstab_next(f, &st, operand)) {
        out.push_back({st.device, st.directory, st.type, st.data, st.flags});
        if (!all)
            break;
    }
    fclose(f);
    mount_state_free(&st);
    return out;
}

// Five entries after a comment line. Two of them have "none" as device, so /var has to be found by
// its directory. "defaults,ro" mixes a word without effect with a real flag, "size=1m,nosuid"
// mixes data with a flag, and the nfs options are data only.
const std::string fstab =
    "# device dir type options\n"
    "/dev/sda1 / ext2 defaults,ro 0 1\n"
    "none /var tmpfs size=1m,nosuid 0 0\n"
    "/dev/sda2 none swap sw 0 0\n"
    "/dev/sdb1 /mnt/usb vfat noauto,user 0 0\n"
    "srv:/export /mnt/nfs nfs soft,timeo=10 0 0\n";

TEST(MountFstab, AllSkipsNoautoAndSwapAndResetsOptions)
{
    // MS_NOEXEC and "cmd=1" are passed in so that they would be seen in the results if they leaked
    // into an entry.
    auto got = choose(fstab, true, nullptr, MS_NOEXEC, "cmd=1");
    // Swap and noauto take two of the five entries away. The check is an ASSERT because the lines
    // below index got[0] to got[2].
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].device, "/dev/sda1");
    EXPECT_EQ(got[0].flags, u32(MS_RDONLY));  // the command line never counts under -a
    EXPECT_EQ(got[0].data, "");
    EXPECT_EQ(got[1].dir, "/var");
    EXPECT_EQ(got[1].type, "tmpfs");
    // An exact match also shows that MS_RDONLY from the root entry before it was not carried over.
    EXPECT_EQ(got[1].flags, u32(MS_NOSUID));
    EXPECT_EQ(got[1].data, "size=1m");
    EXPECT_EQ(got[2].device, "srv:/export");
    EXPECT_EQ(got[2].data, "soft,timeo=10");
}

TEST(MountFstab, OneOperandByDeviceOrMountPoint)
{
    // flags_in and data_in play the command line, and the last three fields are what the chosen
    // entry must end up with. For /var with MS_RDONLY, the entry's nosuid and size=1m are both
    // dropped. With only "mode=700" given, the entry's own options win and "mode=700" disappears.
    struct {
        const char *operand;
        u32 flags_in;
        const char *data_in;
        const char *device;
        u32 flags;
        const char *data;
    } cases[] = {
        {"/var", 0, "", "none", MS_NOSUID, "size=1m"},
        {"/dev/sdb1", 0, "", "/dev/sdb1", 0, "user"},  // noauto counts only under -a
        // A flag from the command line makes the entry's options not count.
        {"/var", MS_RDONLY, "", "none", MS_RDONLY, ""},
        // Data-only options from the command line are replaced by the entry's.
        {"/var", 0, "mode=700", "none", MS_NOSUID, "size=1m"},
    };
    for (auto &c : cases) {
        auto got = choose(fstab, false, c.operand, c.flags_in, c.data_in);
        ASSERT_EQ(got.size(), 1u) << c.operand;
        EXPECT_EQ(got[0].device, c.device);
        EXPECT_EQ(got[0].flags, c.flags) << c.operand;
        EXPECT_EQ(got[0].data, c.data) << c.operand;
    }
    EXPECT_TRUE(choose(fstab, false, "/nowhere").empty());
}

// ---- NFS options --------------------------------------------------------------

TEST(NfsOptions, RecordAndOptions)
{
    nfs_mount_data rec;
    nfs_mount_options o;
    // Sets the record version first, then the defaults, then parses, so each call starts afresh
    // although rec and o are shared by the whole test. It returns the parser's result together
    // with what was written to standard output, where both warnings and errors are expected.
    auto parse = [&](int version, const char *text) {
        nfs_mount_version = version;
        nfs_option_defaults(&rec, &o);
        int r = 0;
        std::string out = capture_fd(1, [&] { r = nfs_parse_options(text, &rec, &o); });
        return std::make_pair(r, out);
    };

    auto r = parse(4, "");
    EXPECT_EQ(r, std::make_pair(0, std::string()));
    EXPECT_EQ(rec.retrans, 3);
    EXPECT_EQ(rec.acregmin, 3);
    EXPECT_EQ(rec.acregmax, 60);
    EXPECT_EQ(rec.acdirmin, 30);
    EXPECT_EQ(rec.acdirmax, 60);
    EXPECT_EQ(rec.namlen, 255);
    EXPECT_EQ(rec.timeo, 0);
    EXPECT_EQ(o.retry, 10000);
    EXPECT_EQ(o.mountprog, 100005);
    EXPECT_EQ(o.nfsprog, 100003);

    r = parse(4, "rsize=8192,wsize=4096,timeo=14,retrans=5,actimeo=9,namlen=100,addr=1.2.3.4");
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(rec.rsize, 8192);
    EXPECT_EQ(rec.wsize, 4096);
    EXPECT_EQ(rec.timeo, 14);
    EXPECT_EQ(rec.retrans, 5);
    // actimeo sets all four attribute cache times at once, so the sum is 4 * 9 = 36.
    EXPECT_EQ(rec.acregmin + rec.acregmax + rec.acdirmin + rec.acdirmax, 36);
    EXPECT_EQ(rec.namlen, 100);

    // These values go to the client's own options (o), not to the mount record. "vers" ends up in
    // nfsvers.
    r = parse(4, "port=2050,mountport=700,mountprog=7,mountvers=2,nfsprog=9,vers=3,retry=5");
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(o.port, 2050);
    EXPECT_EQ(o.mountport, 700);
    EXPECT_EQ(o.mountprog, 7);
    EXPECT_EQ(o.mountvers, 2);
    EXPECT_EQ(o.nfsprog, 9);
    EXPECT_EQ(o.nfsvers, 3);
    EXPECT_EQ(o.retry, 5);

    r = parse(4, "soft,hard,intr,posix,nocto,noac,tcp,nofg,nolock");
    EXPECT_EQ(r.first, 0);
    // Of two opposite options the later one wins, so "soft,hard" leaves soft at 0.
    EXPECT_EQ(o.soft, 0);
    // Seven switches, each 1. "nofg" counts as bg, and "nocto" and "noac" set fields that are
    // themselves named in the negative.
    EXPECT_EQ(o.intr + o.posix + o.nocto + o.noac + o.tcp + o.bg + o.nolock, 7);
    r = parse(4, "tcp,udp,cto,ac,fg,lock");
    EXPECT_EQ(o.tcp + o.nocto + o.noac + o.bg + o.nolock, 0);

    r = parse(4, "mounthost=srv,proto=tcp");
    EXPECT_STREQ(o.mounthost, "srv");
    EXPECT_EQ(o.tcp, 1);
    // mounthost is a heap string that belongs to the caller, so it is freed before the next parse
    // reuses o.
    free(o.mounthost);
    // An unknown protocol only warns: the result stays 0 and the tcp chosen just before it remains
    // in force.
    r = parse(4, "proto=udp,tcp,proto=sctp");
    EXPECT_EQ(r, std::make_pair(0, std::string("Warning: Unrecognized proto= option.\n")));
    EXPECT_EQ(o.tcp, 1);

    // Older record versions lack fields and flags.
    EXPECT_EQ(parse(2, "nolock").second, "Warning: option nolock is not supported.\n");
    // The warning is not a failure, but the option has no effect. The same holds for namlen=9
    // under version 1, where the default 255 stays.
    EXPECT_EQ(o.nolock, 0);
    EXPECT_EQ(parse(1, "namlen=9").second, "Warning: Option namlen is not supported.\n");
    EXPECT_EQ(rec.namlen, 255);

    // Unknown options fail, after the options before them took effect.
    EXPECT_EQ(parse(4, "timeo=3,foo=1,rsize=5"),
              std::make_pair(-1, std::string("unknown nfs mount parameter: foo=1\n")));
    EXPECT_EQ(rec.timeo, 3);
    // Parsing stops at the unknown item, so rsize=5 behind it is never reached.
    EXPECT_EQ(rec.rsize, 0);
    // An unknown item without "=" is called an option and one with "=" a parameter. The message
    // keeps the "no" prefix as typed.
    EXPECT_EQ(parse(4, "nofoo"), std::make_pair(-1, std::string("unknown nfs mount option: nofoo\n")));
    EXPECT_EQ(parse(4, "bar"), std::make_pair(-1, std::string("unknown nfs mount option: bar\n")));

    // The caller's text is never cut up, whatever happens.
    std::string text = "soft,foo=1,timeo=5";
    // foo=1 ends the parse in the middle of the text, so the text must be whole on the early
    // return too.
    parse(4, text.c_str());
    EXPECT_EQ(text, "soft,foo=1,timeo=5");
    // nfs_mount_version is a global that outlives this test, so it is left at 4.
    nfs_mount_version = 4;
}

TEST(NfsOptions, StatusTexts)
{
    EXPECT_STREQ(nfs_status_text(13), strerror(EACCES));
    // Status numbers come from the NFS protocol, not from the local errno table. Linux numbers
    // ESTALE differently, so 70 has to be translated before strerror can name it.
    EXPECT_STREQ(nfs_status_text(70), strerror(ESTALE));
    EXPECT_STREQ(nfs_status_text(99), "unknown nfs status return value: 99");
    EXPECT_STREQ(nfs_status_text(-1), "unknown nfs status return value: -1");
}

// ---- where the MOUNT service is -------------------------------------------

TEST(NfsPortChoice, Table)
{
    // Columns are program, version, protocol (17 is UDP, 6 is TCP) and port. Rows of other
    // programs must be passed over. Version 2 exists for UDP only and stands after version 3, so
    // the choice cannot rest on taking the first or last MOUNT row.
    const pmap_mapping ganesha[] = {
        {100000, 2, 6, 111},    {100005, 1, 17, 900}, {100005, 1, 6, 901},
        {100005, 3, 17, 902},   {100005, 3, 6, 903},  {100005, 2, 17, 904},
        {100003, 3, 17, 2049},
    };
    // In the wish, 0 for vers or port means any. highest caps the version: with UDP and a cap of
    // 2, the version 3 row on port 902 is out and version 2 on 904 is taken. Asking for port 900
    // leaves just the version 1 row, even though higher versions exist.
    struct {
        u32 vers, prot, port;
        int highest;
        pmap_mapping want;
    } cases[] = {
        {0, 17, 0, 3, {100005, 3, 17, 902}},  // any version: the highest usable
        {0, 17, 0, 2, {100005, 2, 17, 904}},  // record versions below 4 stop at 2
        {0, 6, 0, 3, {100005, 3, 6, 903}},
        {3, 17, 0, 3, {100005, 3, 17, 902}},
        {1, 17, 0, 3, {100005, 2, 17, 904}},  // 1 or 2 wanted: the last of at most 2
        {0, 17, 900, 3, {100005, 1, 17, 900}},  // mountport must match
        {0, 17, 999, 3, {100005, 1, 17, 999}},  // nothing matches: defaults fill in
    };
    for (auto &c : cases) {
        // choice goes in as the wish and comes back as the answer, so it is built anew for each
        // row.
        pmap_mapping choice = {100005, c.vers, c.prot, c.port};
        nfs_choose_mount_port(ganesha, 7, c.highest, &choice);
        EXPECT_EQ(choice.prog, c.want.prog);
        EXPECT_EQ(choice.vers, c.want.vers) << c.vers << " " << c.prot << " " << c.port;
        EXPECT_EQ(choice.prot, c.want.prot);
        EXPECT_EQ(choice.port, c.want.port) << c.vers << " " << c.prot << " " << c.port;
    }
    // No map at all: version 1, port 635, TCP.
    pmap_mapping choice = {100005, 0, 0, 0};
    // Only the zero fields are filled from the defaults. In the table's last row protocol 17 and
    // port 999 were given, and they stay.
    nfs_choose_mount_port(nullptr, 0, 3, &choice);
    EXPECT_EQ(choice.vers, 1u);
    EXPECT_EQ(choice.port, 635u);
    EXPECT_EQ(choice.prot, 6u);
}

// ---- bg retries on a fake clock -------------------------------------------

long fake_now;
std::vector<unsigned> slept;
long now_fake() { return fake_now; }
// Notes the length of the sleep and moves the clock by it instead of waiting. Without the move, a
// loop that runs until a deadline would never get there.
void sleep_fake(unsigned s)
{
    slept.push_back(s);
    fake_now += s;
}

struct script {
    int attempts = 0;
    // Attempts count from 1, so the default of -1 never matches and each attempt is refused.
    int done_at = -1;      // attempt number that succeeds
    bool fail_hard = false;
    long last_attempt_time = 0;
};

// The attempt callback given to nfs_retry_passes, with the script arriving through the void
// pointer. It notes the time before adding its own second, so last_attempt_time is when the
// attempt began. fail_hard is looked at before done_at.
nfs_attempt_result scripted(void *p)
{
    auto *s = static_cast<script *>(p);
    s->attempts++;
    s->last_attempt_time = fake_now;
    fake_now += 1;  // an attempt takes a moment
    if (s->fail_hard)
        return NFS_ATTEMPT_FAILED;
    return s->attempts == s->done_at ? NFS_ATTEMPT_DONE : NFS_ATTEMPT_REFUSED;
}

struct retry_run {
    int result;
    std::string err;
};

// Runs the retry loop with the fake clock, starting at 1000, so a deadline is 1000 plus 60 *
// retry. nfs_clock is global and is put back afterwards. Standard error is captured, and node is
// the mount point the loop looks at.
retry_run passes(int bg, int retry, const char *node, script *s)
{
    fake_now = 1000;
    slept.clear();
    nfs_retry_clock saved = nfs_clock;
    nfs_clock = {now_fake, sleep_fake};
    retry_run r;
    r.err = capture_fd(2, [&] { r.result = nfs_retry_passes(bg, retry, "srv:/x", node, scripted, s); });
    nfs_clock = saved;
    return r;
}

TEST(NfsRetry, ForegroundMakesOnePass)
{
    // The script never succeeds, yet with bg at 0 a refused attempt ends the run without a sleep,
    // whatever the retry time of 10000 says.
    script s;
    auto r = passes(0, 10000, "/", &s);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(s.attempts, 1);
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(r.err, "");
}

TEST(NfsRetry, BackgroundEndsAfterRetryMinutes)
{
    qv_applet_name = "mount";
    for (int minutes : {10000, 1, 0}) {
        script s;
        auto r = passes(1, minutes, "/", &s);
        EXPECT_EQ(r.result, 0);
        long budget = 60L * minutes;
        // Attempts every 30 s until the deadline, and nothing after it.
        EXPECT_LE(s.last_attempt_time, 1000 + budget) << minutes;
        // An attempt may start right on the deadline and then takes one second, so the clock can
        // end slightly past it.
        EXPECT_LE(fake_now, 1000 + budget + 2) << minutes;
        // A full round is at most 30 seconds of sleep and one of attempt. For 10000 minutes that
        // means at least 600000 / 31 = 19354 attempts, and for one minute at least 1.
        EXPECT_GE(s.attempts, int(budget / 31)) << minutes;
        for (unsigned z : slept)
            EXPECT_LE(z, 30u);
        if (minutes == 0) {
            // With no time to retry there is still one attempt, and no promise of waiting is
            // printed.
            EXPECT_EQ(s.attempts, 1);
            EXPECT_EQ(r.err, "");
        } else {
            // One word that the mount waits, not one per pass.
            EXPECT_EQ(r.err, "mount: srv:/x: not ready yet, retrying for up to " +
                                 std::to_string(minutes) + " minutes\n");
        }
    }
}

TEST(NfsRetry, HugeRetryDoesNotWrap)
{
    script s;
    s.done_at = 4;
    // INT_MAX * 60 does not fit in 32 bits and would wrap to -60, a deadline before the start,
    // which would end the run ahead of the fourth attempt.
    auto r = passes(1, INT_MAX, "/", &s);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(s.attempts, 4);
}

TEST(NfsRetry, HardFailureEndsAtOnce)
{
    script s;
    s.fail_hard = true;
    // The result is 0, as when the time runs out. The single attempt is what shows that no retry
    // followed.
    EXPECT_EQ(passes(1, 10000, "/", &s).result, 0);
    EXPECT_EQ(s.attempts, 1);
}

TEST(NfsRetry, MissingMountPointWaitsWithoutAttempts)
{
    script s;
    // The directory does not exist, so the loop only waits for it and the callback is never
    // called.
    auto r = passes(1, 2, "/nonexistent/qv-mount-point", &s);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(s.attempts, 0);
    ASSERT_GE(slept.size(), 6u);
    // The waits double from 1 second and are capped at 30, where the next step would have been 32.
    EXPECT_EQ(std::vector<unsigned>(slept.begin(), slept.begin() + 6),
              (std::vector<unsigned>{1, 2, 4, 8, 16, 30}));
    // No attempt adds its second here, so the last sleep must be cut to end by the deadline at
    // 1120.
    EXPECT_LE(fake_now, 1000 + 120);
}

// ---- RPC replies and maps ---------------------------------------------------

std::vector<u8> words(std::initializer_list<u32> ws)
{
    std::vector<u8> b;
    for (u32 w : ws) {
        // XDR words are big-endian, so 5 becomes the bytes 0 0 0 5 on any host.
        u32 n = htonl(w);
        const u8 *p = reinterpret_cast<const u8 *>(&n);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

TEST(RpcReply, Table)
{
    const u32 xid = 0x1234;
    // An accepted reply is xid, 1, 0, verifier flavor, verifier length, status, results. In the
    // first row 7 and 8 follow the status, so body is 8 bytes. In the second a 4-byte verifier is
    // skipped first, which leaves only the 7. A reply cut off after the message type is still ours
    // but cannot be decoded, while a lone xid is not taken as an answer.
    struct {
        std::vector<u8> msg;
        int ours;
        rpc_status status;
        u32 low, high, why;
        size_t body;
    } cases[] = {
        {words({xid, 1, 0, 0, 0, 0, 7, 8}), 1, RPC_SUCCESS, 0, 0, 0, 8},
        {words({xid, 1, 0, 1, 4, 0xAABBCCDD, 0, 7}), 1, RPC_SUCCESS, 0, 0, 0, 4},  // verifier body
        {words({xid + 1, 1, 0, 0, 0, 0}), 0, RPC_SUCCESS, 0, 0, 0, 0},             // other call
        {words({xid, 0, 2, 100005}), 0, RPC_SUCCESS, 0, 0, 0, 0},                   // a call
        {words({xid, 1, 0, 0, 0, 1}), 1, RPC_PROGUNAVAIL, 0, 0, 0, 0},
        {words({xid, 1, 0, 0, 0, 2, 1, 3}), 1, RPC_PROGVERSMISMATCH, 1, 3, 0, 0},
        {words({xid, 1, 0, 0, 0, 2, 1}), 1, RPC_CANTDECODERES, 1, 0, 0, 0},  // cut short
        {words({xid, 1, 0, 0, 0, 3}), 1, RPC_PROCUNAVAIL, 0, 0, 0, 0},
        {words({xid, 1, 0, 0, 0, 4}), 1, RPC_CANTDECODEARGS, 0, 0, 0, 0},
        {words({xid, 1, 0, 0, 0, 5}), 1, RPC_SYSTEMERROR, 0, 0, 0, 0},
        {words({xid, 1, 0, 0, 0, 9}), 1, RPC_CANTDECODERES, 0, 0, 0, 0},
        {words({xid, 1, 1, 0, 2, 2}), 1, RPC_VERSMISMATCH, 2, 2, 0, 0},
        {words({xid, 1, 1, 1, 5}), 1, RPC_AUTHERROR, 0, 0, 5, 0},
        {words({xid, 1, 0, 0, 500}), 1, RPC_CANTDECODERES, 0, 0, 0, 0},  // verifier too long
        {words({xid, 1}), 1, RPC_CANTDECODERES, 0, 0, 0, 0},
        {words({xid}), 0, RPC_SUCCESS, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        rpc_error e;
        // Rows expect 0 in the fields their status does not use, so the fields must not hold stack
        // garbage.
        memset(&e, 0, sizeof(e));
        xdr_stream body = {};
        int ours = rpc_parse_reply(c.msg.data(), c.msg.size(), xid, &e, &body);
        EXPECT_EQ(ours, c.ours) << &c - cases;
        if (!ours)
            continue;
        EXPECT_EQ(e.status, c.status) << &c - cases;
        EXPECT_EQ(e.low, c.low);
        EXPECT_EQ(e.high, c.high);
        EXPECT_EQ(e.why, c.why);
        if (c.status == RPC_SUCCESS) {
            EXPECT_EQ(body.size, c.body) << &c - cases;
        }
    }
}

TEST(RpcReply, ErrorTexts)
{
    qv_applet_name = "mount";
    // Fields are status, errno, low, high and why. The status decides which of them are printed:
    // the version range here, the errno text for a failed receive, the reason for an
    // authentication error.
    rpc_error e = {RPC_PROGVERSMISMATCH, 0, 1, 3, 0};
    EXPECT_EQ(capture_fd(2, [&] { rpc_perror(&e, "mount"); }),
              "mount: RPC: Program/version mismatch; low version = 1, high version = 3\n");
    e = {RPC_CANTRECV, ECONNREFUSED, 0, 0, 0};
    EXPECT_EQ(capture_fd(2, [&] { rpc_perror(&e, "mount"); }),
              std::string("mount: RPC: Unable to receive; errno = ") + strerror(ECONNREFUSED) + "\n");
    e = {RPC_AUTHERROR, 0, 0, 0, 2};
    EXPECT_EQ(capture_fd(2, [&] { rpc_perror(&e, "mount"); }),
              "mount: RPC: Authentication error; why = Server rejected credential\n");
}

TEST(RpcReply, ReasonTexts)
{
    // The texts after clnt_sperror's prefix: the reason a failed mount gives.
    struct {
        rpc_error e;
        std::string text;
    } cases[] = {
        {{RPC_TIMEDOUT, 0, 0, 0, 0}, "RPC: Timed out"},
        {{RPC_CANTDECODERES, 0, 0, 0, 0}, "RPC: Can't decode result"},
        {{RPC_SYSTEMERROR, 0, 0, 0, 0}, "RPC: Remote system error"},
        {{RPC_CANTSEND, EHOSTUNREACH, 0, 0, 0},
         std::string("RPC: Unable to send; errno = ") + strerror(EHOSTUNREACH)},
        {{RPC_VERSMISMATCH, 0, 4294967295u, 4294967295u, 0},
         "RPC: Incompatible versions of RPC; low version = 4294967295, high version = 4294967295"},
        {{RPC_AUTHERROR, 0, 0, 0, 99}, "RPC: Authentication error; why = (unknown authentication error)"},
    };
    for (auto &c : cases) {
        // The text must fit RPC_ERROR_TEXT_SIZE even with two ten-digit versions, which are
        // printed unsigned. An authentication reason without a text of its own, such as 99, gets
        // the fallback wording.
        char text[RPC_ERROR_TEXT_SIZE];
        rpc_error_text(&c.e, text, sizeof(text));
        EXPECT_EQ(text, c.text);
    }
}

// MOUNT results: a version 3 handle of any length is read (the caller
// refuses one of 0 or more than 64 bytes); broken replies are not.
TEST(MountReply, HandleLengths)
{
    // Builds a version 3 result: status 0, the length, the handle bytes, the number of flavors and
    // at most one flavor.
    auto v3 = [](u32 len, u32 flavors) {
        std::vector<u8> b = words({0, len});
        // Opaque data is padded to a multiple of 4: a length of 1 takes 4 bytes, 64 takes 64, 65
        // takes 68.
        b.insert(b.end(), (len + 3) & ~3u, 0xab);
        auto tail = words({flavors, 1});
        b.insert(b.end(), tail.begin(), tail.begin() + 4 + 4 * std::min<u32>(flavors, 1));
        return b;
    };
    // given is the length the reply states and kept the length stored, which is 0 for a handle
    // over 64 bytes. The 28-byte reply read as version 1 has no length word: that word and the 28
    // bytes after it make up the fixed 32. A length of 0xFFFFFFFF would wrap to a small number if
    // rounded up in 32 bits, and it has to be refused.
    struct {
        std::vector<u8> msg;
        u32 vers;
        bool ok;
        int status;
        size_t given, kept;
    } cases[] = {
        {v3(24, 1), 3, true, 0, 24, 24},
        {v3(1, 0), 3, true, 0, 1, 1},
        {v3(64, 1), 3, true, 0, 64, 64},
        {v3(0, 1), 3, true, 0, 0, 0},
        {v3(65, 1), 3, true, 0, 65, 0},
        {v3(1000, 1), 3, true, 0, 1000, 0},
        {words({0, 0xFFFFFFFF, 1, 1}), 3, false, 0, 0, 0},
        {words({0, 8, 1}), 3, false, 0, 0, 0},          // handle cut short
        {words({13}), 3, true, 13, 0, 0},               // a server status
        {{}, 3, false, 0, 0, 0},
        {v3(28, 1), 1, true, 0, 32, 32},                // version 1: always 32 bytes
        {words({0, 1, 2, 3}), 1, false, 0, 0, 0},
    };
    for (auto &c : cases) {
        xdr_stream x;
        xdr_init(&x, c.msg.data(), c.msg.size());
        // Left unset on purpose of the checks below: the decoder has to fill status and both
        // lengths itself, even when the server's status is an error and no handle follows.
        nfs_mount_reply m;
        EXPECT_EQ(nfs_decode_mount_reply(&x, c.vers, &m), c.ok) << &c - cases;
        if (!c.ok)
            continue;
        EXPECT_EQ(m.status, c.status) << &c - cases;
        EXPECT_EQ(m.given_len, c.given) << &c - cases;
        EXPECT_EQ(m.handle_len, c.kept) << &c - cases;
    }
}

TEST(PortmapDump, Table)
{
    // Each mapping is preceded by the word 1, and a 0 ends the list. Any other marker, a missing
    // end or a mapping cut short makes the whole list fail with -1, even if complete mappings came
    // before.
    struct {
        std::vector<u8> msg;
        int count;
    } cases[] = {
        {words({0}), 0},
        {words({1, 100005, 3, 17, 900, 1, 100003, 3, 6, 2049, 0}), 2},
        {words({1, 100005, 3, 17, 900}), -1},  // no end
        {words({1, 100005, 3}), -1},           // cut short
        {words({2, 100005, 3, 17, 900, 0}), -1},
        {{}, -1},
    };
    for (auto &c : cases) {
        xdr_stream x;
        xdr_init(&x, c.msg.data(), c.msg.size());
        pmap_mapping *list;
        int n = pmap_decode_dump(&x, &list);
        EXPECT_EQ(n, c.count) << &c - cases;
        if (n == 2) {
            EXPECT_EQ(list[0].port, 900u);
            EXPECT_EQ(list[1].prot, 6u);
        }
        // Freed for every count, so the decoder must set the pointer on failure and for an empty
        // list as well.
        free(list);
    }
}

TEST(Xdr, OpaquePaddingAndBounds)
{
    u8 buf[12];
    xdr_stream x;
    xdr_init(&x, buf, sizeof(buf));
    // The string takes 4 bytes of length, 5 of text and 3 of padding, which fills the buffer
    // exactly. The next word therefore has no room and sets failed.
    xdr_put_string(&x, "abcde");
    EXPECT_FALSE(x.failed);
    EXPECT_EQ(x.pos, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 12), std::string("\0\0\0\5abcde\0\0\0", 12));
    xdr_put_u32(&x, 1);
    EXPECT_TRUE(x.failed);

    // Starting over clears failed and the position, while buf still holds the encoded string to be
    // read back.
    xdr_init(&x, buf, sizeof(buf));
    size_t len;
    EXPECT_EQ(xdr_get_opaque(&x, 4, &len), nullptr);  // longer than allowed
    EXPECT_TRUE(x.failed);
    xdr_init(&x, buf, sizeof(buf));
    // len is the true length of 5, without the padding, and 8 is only the upper limit.
    const u8 *p = xdr_get_opaque(&x, 8, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), "abcde");
}

} // namespace
