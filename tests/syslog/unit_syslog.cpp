// The log ring's append against a model of what readers must see, the
// kernel-log line splitting and klogd's main loop behind its kernel-log
// seam, and the name lookups of logger.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/entries.h"
#include "syslog/syslog_common.h"

namespace {

// Entries a reader rebuilds walking from head to tail, each part printed in
// turn; a part ending in the area's last byte continues at offset 0.
std::vector<std::string> walk(const log_ring_state &st, const char *data) {
    std::vector<std::string> out;
    std::string cur;
    int32_t p = st.head;
    int steps = 0;
    // The step limit turns a ring whose entries jump over the tail into a failed comparison
    // instead of an endless loop.
    while (p != st.tail && steps++ < 100000) {
        // An entry cut by the end of the area may have no NUL there, so the search stops at the
        // last byte.
        size_t len = strnlen(data + p, size_t(st.capacity - p));
        cur.append(data + p, len);
        p += int32_t(len) + 1;
        // True both for a cut entry and for one whose NUL is the last byte. The text is kept in
        // either case, so after an exact fit a NUL at offset 0 must close the entry, or the next
        // one would be joined to it.
        if (p >= st.capacity) {
            p = 0;
            continue; // the rest of this entry starts at 0
        }
        out.push_back(cur);
        cur.clear();
    }
    // Text still open when the walk stops is reported too, so that a damaged last entry shows up
    // in the comparison.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

TEST(LogRing, ReadersSeeTheNewestWholeEntries) {
    static char data[LOG_RING_CAPACITY];
    // A fixed seed repeats the same lengths on each run with the same C library.
    srand(7);
    for (int round = 0; round < 4; round++) {
        memset(data, 0, sizeof data);
        log_ring_state st = {LOG_RING_CAPACITY, 0, 0};
        std::vector<std::string> sent;
        size_t total = 0;
        for (int i = 0; i < 3000; i++) {
            // Mostly short lines, now and then one of the longest.
            size_t len = (rand() % 5 == 0) ? 1 + size_t(rand() % 1021) : 20 + size_t(rand() % 120);
            // The last round uses near-equal sizes: from i = 1000 on, each text is 4 + 1 + 994 + 1
            // = 1000 bytes, 1001 with its NUL.
            if (round == 3) len = 994;
            std::string text = std::to_string(i) + ":" + std::string(len, char('a' + i % 26)) + "\n";
            // The longest text would be 4 + 1 + 1021 + 1 = 1027 bytes. The cut to 1022 can remove
            // the newline, so the last byte is set again below.
            text.resize(std::min<size_t>(text.size(), 1022));
            text.back() = '\n';
            log_ring_append(&st, data, text.c_str());
            sent.push_back(text);
            total += text.size() + 1;
            ASSERT_GE(st.head, 0);
            ASSERT_LT(st.head, st.capacity);
            ASSERT_GE(st.tail, 0);
            ASSERT_LT(st.tail, st.capacity);
            // Equal positions are how an empty ring looks, so an append must not leave them equal
            // even when it fills the area.
            ASSERT_NE(st.head, st.tail) << "ring reads as empty after a write, i=" << i;
            std::vector<std::string> got = walk(st, data);
            ASSERT_FALSE(got.empty());
            // Checked before the loop below, where the unsigned difference of the sizes would wrap
            // if more entries were read than sent.
            ASSERT_LE(got.size(), sent.size());
            // The held entries are the newest ones, whole and in order...
            for (size_t k = 0; k < got.size(); k++)
                ASSERT_EQ(got[k], sent[sent.size() - got.size() + k]) << "i=" << i << " k=" << k;
            // ...and about the whole area is in use once it has wrapped.
            size_t held = 0;
            for (auto &g : got) held += g.size() + 1;
            if (total > size_t(LOG_RING_CAPACITY)) {
                // Allows fewer than 2050 unused bytes, a little more than two of the longest
                // entries at 1023 bytes each.
                ASSERT_GT(held, size_t(LOG_RING_CAPACITY) - 2 * 1024 - 2) << i;
            }
        }
    }
}

TEST(LogRing, EntryThatFitsExactlyWraps) {
    static char data[LOG_RING_CAPACITY];
    memset(data, 0, sizeof data);
    log_ring_state st = {LOG_RING_CAPACITY, 0, LOG_RING_CAPACITY - 11};
    log_ring_append(&st, data, "0123456789"); // 11 bytes up to the end
    // Ten characters and the NUL use up the last 11 bytes. The tail goes to 1, not 0, because the
    // NUL at offset 0 is what ends the entry for a reader that wraps, as walk does.
    EXPECT_EQ(st.tail, 1);
    EXPECT_EQ(std::string(data + LOG_RING_CAPACITY - 11), "0123456789");
    EXPECT_EQ(data[0], '\0');
}

struct split_capture {
    std::vector<std::pair<int, std::string>> lines;
};

// Callback for klogd_split. It copies the line into a string, so the result outlives later changes
// to the splitter's buffer.
void capture(int pri, const char *line, void *user) {
    static_cast<split_capture *>(user)->lines.emplace_back(pri, line);
}

// Acts as one kernel-log read: the bytes go behind whatever the last split left over. The caller
// must keep them within the free room, as nothing is checked here.
void feed(klogd_splitter *s, const char *bytes, split_capture *c, bool flush = false) {
    size_t n = strlen(bytes);
    memcpy(s->buf + s->used, bytes, n);
    s->used += n;
    klogd_split(s, flush, capture, c);
}

// Lines and even prefixes may be split between reads: "<1" waits in the buffer until "2>split
// prefix" makes it priority 12. A line without a prefix gets LOG_INFO, "<>" gives 0, and "<7"
// without its bracket gives 7 with empty text.
TEST(KlogdSplit, PrioritiesAndCarry) {
    static klogd_splitter s;
    s.used = 0;
    split_capture c;
    feed(&s, "<3>first\n<6>second\nplain\n<4>part", &c);
    feed(&s, "ial\n<1", &c);
    feed(&s, "2>split prefix\n<>none\n<7\n", &c);
    std::vector<std::pair<int, std::string>> want = {
        {3, "first"}, {6, "second"}, {LOG_INFO, "plain"}, {4, "partial"},
        {12, "split prefix"}, {0, "none"}, {7, ""},
    };
    EXPECT_EQ(c.lines, want);
    EXPECT_EQ(s.used, 0u);
}

// Without flush an unfinished line is held back whole; with flush it is emitted as it stands and
// the buffer is emptied.
TEST(KlogdSplit, FullBufferWithoutNewlineIsFlushed) {
    static klogd_splitter s;
    s.used = 0;
    split_capture c;
    std::string big(4096, 'k');
    memcpy(s.buf, big.data(), big.size());
    s.used = big.size();
    klogd_split(&s, false, capture, &c);
    EXPECT_TRUE(c.lines.empty());
    EXPECT_EQ(s.used, 4096u);
    klogd_split(&s, true, capture, &c);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].second, big);
    EXPECT_EQ(s.used, 0u);
}

// klogd_main with the kernel log and the syslog client replaced: every
// call goes to a trace file that the parent reads after the child ended.
const char *trace_path;
// Script for fake_klogctl: one string per read, next_read counting them. Once they run out, a
// nonzero read_error makes the read fail, and zero ends the daemon by SIGTERM.
std::vector<std::string> kernel_reads;
size_t next_read;
int read_error;

// The child's memory is lost to the parent, so calls are recorded in a file. Closing it each time
// gets the line out before the child can exit.
void trace(const std::string &s) {
    FILE *f = fopen(trace_path, "a");
    fputs(s.c_str(), f);
    fclose(f);
}

int fake_klogctl(int type, char *buf, int len) {
    char t[64];
    // A read's length is logged as 0, since it depends on the room left in the caller's buffer.
    snprintf(t, sizeof t, "ctl %d %d\n", type, type == 2 ? 0 : len);
    trace(t);
    if (type != 2) return 0;
    if (next_read < kernel_reads.size()) {
        const std::string &r = kernel_reads[next_read++];
        // A string longer than the room offered is cut and its rest is dropped, because next_read
        // has already moved on.
        int n = std::min<int>(len, int(r.size()));
        memcpy(buf, r.data(), size_t(n));
        return n;
    }
    if (read_error) {
        errno = read_error;
        return -1;
    }
    raise(SIGTERM); // the handler runs the exit while the read waits
    errno = EINTR;
    return -1;
}

void fake_syslog(int pri, const char *fmt, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The newline is added even if the message ends in one, hence the blank line expected in
    // ReadFailureIsLoggedAndEnds.
    trace("log " + std::to_string(pri) + " " + text + "\n");
}

std::string run_klogd(std::vector<const char *> args, std::vector<std::string> reads, int error,
                      int status) {
    char path[] = "/tmp/qvklogdXXXXXX";
    int fd = mkstemp(path);
    close(fd);
    // Points into this function's own array, so trace may be used only while run_klogd is running.
    trace_path = path;
    kernel_reads = reads;
    next_read = 0;
    read_error = error;
    args.insert(args.begin(), "klogd");
    args.push_back(nullptr);
    // The replacements are made inside the child, so they do not reach other tests. Setting optind
    // to 0 makes getopt start afresh, and the argument count leaves out the closing null.
    EXPECT_EXIT(
        {
            klogd_klogctl = fake_klogctl;
            klogd_syslog = fake_syslog;
            optind = 0;
            klogd_main(int(args.size() - 1), const_cast<char **>(args.data()));
        },
        testing::ExitedWithCode(status), "");
    std::string out;
    FILE *f = fopen(path, "r");
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    fclose(f);
    unlink(path);
    return out;
}

// "<5>rest" is logged only after the second read completes it. The third read finds the script
// empty and raises SIGTERM, whose handler produces the last three trace lines.
TEST(KlogdMain, SetsLevelLogsLinesAndExits) {
    std::string t = run_klogd({"-n", "-c", "4"}, {"<3>disk error\n<6>link up\nno prefix\n<5>rest", " of it\n"}, 0, 0);
    EXPECT_EQ(t,
              "ctl 1 0\nctl 8 4\nlog 5 klogd started: Qorvane v1.01 (2012.11.01-11:18+0000)\n"
              "ctl 2 0\nlog 3 disk error\nlog 6 link up\nlog 6 no prefix\n"
              "ctl 2 0\nlog 5 rest of it\n"
              "ctl 2 0\nctl 7 0\nctl 0 0\nlog 5 Kernel log daemon exiting.\n");
}

// Control call 8 appears only with -c; call 7 is made on exit either way.
TEST(KlogdMain, WithoutLevelLeavesConsoleAlone) {
    std::string t = run_klogd({"-n"}, {}, 0, 0);
    EXPECT_EQ(t, "ctl 1 0\nlog 5 klogd started: Qorvane v1.01 (2012.11.01-11:18+0000)\n"
                 "ctl 2 0\nctl 7 0\nctl 0 0\nlog 5 Kernel log daemon exiting.\n");
}

// A failed read ends with status 1 and skips the closing calls 7 and 0 and the exit message.
TEST(KlogdMain, ReadFailureIsLoggedAndEnds) {
    std::string t = run_klogd({"-n"}, {}, EIO, 1);
    EXPECT_EQ(t, std::string("ctl 1 0\nlog 5 klogd started: Qorvane v1.01 (2012.11.01-11:18+0000)\n"
                             "ctl 2 0\nlog 3 klogd: Error return from sys_sycall: 5 - ") +
                     strerror(EIO) + ".\n\n");
}

// Case is ignored, a leading number counts even with text after it, and unknown or empty names
// give -1. Facility values are already shifted: local7 is 23 * 8 = 184.
TEST(Logger, DecodeName) {
    EXPECT_EQ(logger_decode_name("err", prioritynames), 3);
    EXPECT_EQ(logger_decode_name("WARNING", prioritynames), 4);
    EXPECT_EQ(logger_decode_name("12x", prioritynames), 12);
    EXPECT_EQ(logger_decode_name("bogus", prioritynames), -1);
    EXPECT_EQ(logger_decode_name("security", facilitynames), 32);
    EXPECT_EQ(logger_decode_name("local7", facilitynames), 184);
    EXPECT_EQ(logger_decode_name("", facilitynames), -1);
}

// Several names can share a value, as "auth" and "security" do with 32, so the table's order
// decides which one is shown. A value without a row gives null.
TEST(Names, FirstRowWins) {
    EXPECT_STREQ(syslog_code_by_value(facilitynames, 32)->c_name, "auth");
    EXPECT_STREQ(syslog_code_by_value(prioritynames, 3)->c_name, "err");
    EXPECT_STREQ(syslog_code_by_value(prioritynames, 4)->c_name, "warn");
    EXPECT_STREQ(syslog_code_by_value(prioritynames, 0)->c_name, "emerg");
    EXPECT_EQ(syslog_code_by_value(facilitynames, 200), nullptr);
}

} // namespace
