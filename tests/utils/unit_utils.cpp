// Routines of the file and process utilities where a table of cases shows
// a fault more directly than a run of the applet: date texts, df figures
// past 32 bits, the module tools' texts, kill's process ids, and the test
// grammar's error paths.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/libqv.h"
#include "utils/internal.h"

namespace {

// 15 July 2026, 09:08:07 (tm_mon counts from 0, tm_year from 1900). The time fields all differ, so
// a field that the parser left alone can be told from one it set.
struct tm base_time()
{
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = 126; // 2026
    t.tm_mon = 6;
    t.tm_mday = 15;
    t.tm_hour = 9;
    t.tm_min = 8;
    t.tm_sec = 7;
    return t;
}

TEST(Date, TextForms)
{
    // Fields missing from the text keep the base time, so "10:20" still has second 7. Eight digits
    // are month, day, hour and minute: "01021530" is 2 January, 15:30. Four more digits are a full
    // year, 2012 giving 112, while two more are stored as they stand, and ".45" sets the seconds.
    struct {
        const char *text;
        bool ok;
        int year, mon, mday, hour, min, sec; // tm values after the parse
    } cases[] = {
        {"10:20", true, 126, 6, 15, 10, 20, 7},
        {"10:20:30", true, 126, 6, 15, 10, 20, 30},
        {"1.5-3:04:05", true, 126, 0, 5, 3, 4, 5},
        {"1.5-3:04", true, 126, 0, 5, 3, 4, 7},
        {"2012.11.01-11:18", true, 112, 10, 1, 11, 18, 7},
        {"2012.11.01-11:18:19", true, 112, 10, 1, 11, 18, 19},
        {"01021530", true, 126, 0, 2, 15, 30, 7},
        {"010215302012", true, 112, 0, 2, 15, 30, 7},
        {"010215302012.45", true, 112, 0, 2, 15, 30, 45},
        {"0102153012", true, 12, 0, 2, 15, 30, 7}, // 1912: mktime's to refuse
        {"123", false, 0, 0, 0, 0, 0, 0},
        {"01021530.", false, 0, 0, 0, 0, 0, 0},
        {"x:y", false, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0},
        // Month and year shifts that would leave the int range.
        {"-2147483648.1-1:1", false, 0, 0, 0, 0, 0, 0},
        {"-2147483648.1.1-1:1", false, 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        // Each row needs a fresh base, because the parser writes into t.
        struct tm t = base_time();
        bool ok = date_parse_text(c.text, &t);
        EXPECT_EQ(ok, c.ok) << c.text;
        // After a failed parse the contents of t are not checked.
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(t.tm_year, c.year) << c.text;
        EXPECT_EQ(t.tm_mon, c.mon) << c.text;
        EXPECT_EQ(t.tm_mday, c.mday) << c.text;
        EXPECT_EQ(t.tm_hour, c.hour) << c.text;
        EXPECT_EQ(t.tm_min, c.min) << c.text;
        EXPECT_EQ(t.tm_sec, c.sec) << c.text;
    }
}

TEST(Df, Figures)
{
    // Inputs are in blocks of bsize bytes, results in KiB. In the first row 1000 - 250 = 750
    // blocks are used, or 3000 KiB, and the percentage is 750 of the 750 + 200 that are used or
    // available, giving 79. It comes from the blocks, not the rounded KiB: the 512-byte row shows
    // 1 of 2 KiB used but 67 percent. An empty file system gives 0 and must not divide by zero.
    struct {
        uint64_t blocks, bfree, bavail, bsize;
        int64_t total, used, avail;
        int percent;
    } cases[] = {
        {1000, 250, 200, 4096, 4000, 3000, 800, 79},
        {0, 0, 0, 4096, 0, 0, 0, 0},
        {10, 10, 10, 1024, 10, 0, 10, 0},
        {3, 1, 1, 512, 2, 1, 1, 67}, // half-KiB blocks round to nearest
        {1, 0, 0, 1, 0, 0, 0, 100},
        // 2^32 and more blocks, and sizes far past 2 TiB: no 32-bit wrap.
        {uint64_t(1) << 33, uint64_t(1) << 32, uint64_t(1) << 31, 4096,
         int64_t(1) << 35, int64_t(1) << 34, int64_t(1) << 33, 67},
        {uint64_t(3) << 30, 0, 0, 4096, int64_t(3) << 32, int64_t(3) << 32, 0, 100},
        // More free than total (odd accounting) never gives a negative use.
        {100, 120, 120, 1024, 100, 0, 120, 0},
    };
    for (auto &c : cases) {
        df_figures f = df_compute(c.blocks, c.bfree, c.bavail, c.bsize);
        EXPECT_EQ(f.total_kib, c.total) << c.blocks;
        EXPECT_EQ(f.used_kib, c.used) << c.blocks;
        EXPECT_EQ(f.available_kib, c.avail) << c.blocks;
        EXPECT_EQ(f.percent, c.percent) << c.blocks;
    }
}

TEST(Modules, ParameterText)
{
    // Each argument is followed by a space, the last one too. One that contains a space is put in
    // double quotes as a whole, name included, and an empty value as in "c=" stays.
    struct {
        std::vector<const char *> args;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{"x=1"}, "x=1 "},
        {{"x=1", "s=a b"}, "x=1 \"s=a b\" "},
        {{"a=1", "b=x y", "c="}, "a=1 \"b=x y\" c= "},
        {{" "}, "\" \" "},
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        // insmod_parameters gets no count, so the null pointer is what ends the list.
        argv.push_back(nullptr);
        char *text = insmod_parameters(argv.data());
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

TEST(Modules, RemovedName)
{
    // The directory goes first, then the suffix, and dashes become underscores. "dir.d/x-y.ko.gz"
    // shows why the order matters: cutting at the first dot of the whole path would leave "dir". A
    // path that ends in a slash gives an empty name, not a null pointer.
    struct {
        const char *operand, *name;
    } cases[] = {
        {"ext2", "ext2"},
        {"ext2.ko", "ext2"},
        {"/lib/modules/ext2.o", "ext2"},
        {"/lib/modules/usb-storage.ko", "usb_storage"},
        {"snd-pcm", "snd_pcm"},
        {"dir.d/x-y.ko.gz", "x_y"},
        {"a/", ""},
    };
    for (auto &c : cases) {
        char *name = rmmod_module_name(c.operand);
        EXPECT_STREQ(name, c.name) << c.operand;
        free(name);
    }
}

TEST(Kill, ProcessIds)
{
    // The prefix picks the base as in C, so "010" is 8 and "08" is an error. -1 means refused,
    // which is also the answer for the text "-1". 4294967297 would become process 1 if cut to 32
    // bits. Signs and blanks, which strtol would accept in front, are refused.
    struct {
        const char *text;
        int pid;
    } cases[] = {
        {"123", 123},
        {"0", 0},
        {"0x1f", 31},
        {"010", 8},
        {"2147483647", 2147483647},
        {"2147483648", -1},
        {"4294967295", -1},
        {"4294967297", -1},
        {"99999999999999999999", -1},
        {"08", -1},
        {"12abc", -1},
        {"12 ", -1},
        {"", -1},
        {"-1", -1},
        {" 1", -1},
        {"+1", -1},
        {"0x", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(kill_parse_pid(c.text), c.pid) << c.text;
}

// The grammar's answers and error messages for operand lists that touch no
// file (the file operators are tested through the applet on real files).
TEST(Test, Grammar)
{
    // Status 0 is true, 1 false and 2 an error. text is the operand at fault, or null when there
    // is none to name. The number of words matters: a lone "-f" is just a non-empty string, and in
    // "-n = -n" the middle word is the operator. An empty string counts as 0 in a numeric
    // comparison, and blanks around a number are allowed.
    struct {
        std::vector<const char *> args;
        int status;
        const char *text, *message;
    } cases[] = {
        {{}, 1, nullptr, nullptr},
        {{"-f"}, 0, nullptr, nullptr},
        {{""}, 1, nullptr, nullptr},
        {{"!", ""}, 0, nullptr, nullptr},
        {{"!", "x"}, 1, nullptr, nullptr},
        {{"!", "-f"}, 1, nullptr, nullptr},
        {{"-n", "=", "-n"}, 0, nullptr, nullptr},
        {{"(", "a", ")"}, 0, nullptr, nullptr},
        {{"!", "a", "=", "b"}, 0, nullptr, nullptr},
        {{"!", "a", "=", "a"}, 1, nullptr, nullptr},
        {{"", "-eq", "0"}, 0, nullptr, nullptr},
        {{" 12 ", "-eq", "12"}, 0, nullptr, nullptr},
        {{"-5", "-lt", "3"}, 0, nullptr, nullptr},
        {{"a", "-a", "b", "-o", ""}, 0, nullptr, nullptr},
        {{"", "-a", "b", "-o", ""}, 1, nullptr, nullptr},
        {{"a", "-o", "b", "-a", ""}, 0, nullptr, nullptr}, // -a binds tighter
        {{"!", "!", "x", "-a", "y"}, 0, nullptr, nullptr},
        {{"-z", "", "-a", "-n", "x"}, 0, nullptr, nullptr},
        {{"abc", "<", "abd"}, 0, nullptr, nullptr},
        {{"abc", ">", "abd"}, 1, nullptr, nullptr},
        {{"a", "!=", "b", "-a", "(", "x", "=", "x", ")"}, 0, nullptr, nullptr},
        // 32-bit range on every architecture.
        {{"2147483647", "-eq", "2147483647"}, 0, nullptr, nullptr},
        {{"-2147483648", "-lt", "0"}, 0, nullptr, nullptr},
        {{"2147483648", "-eq", "0"}, 2, "2147483648", "out of range"},
        {{"0", "-eq", "-2147483649"}, 2, "-2147483649", "out of range"},
        {{"99999999999", "-eq", "1"}, 2, "99999999999", "out of range"},
        {{"1x", "-eq", "1"}, 2, "1x", "bad number"},
        {{"1", "-eq", "2", "-a", "x", "-lt", "3"}, 2, "x", "bad number"},
        {{"-t", "4294967296"}, 2, "4294967296", "out of range"},
        {{"(", "a"}, 2, nullptr, "closing paren expected"},
        {{"a", "b"}, 2, "b", "unknown operand"},
        {{"a", "b", "c", "d", "e"}, 2, "b", "unknown operand"},
        {{"x", "-a", "-f"}, 2, "-f", "argument expected"},
        {{"x", "=", "y", "-o"}, 2, nullptr, "argument expected"},
        {{"x", "-a", "y", "="}, 2, "=", "argument expected"},
        {{"!", "!", "!", "!", "!"}, 2, nullptr, "argument expected"},
        {{"a", "=", "b", "", ""}, 2, "", "unknown operand"},
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        std::string shown;
        for (const char *a : c.args) {
            argv.push_back(const_cast<char *>(a));
            // The quoted operands are shown when a check fails, so that empty words can be seen.
            shown += std::string("'") + a + "' ";
        }
        argv.push_back(nullptr);
        test_failure f = {nullptr, nullptr};
        EXPECT_EQ(test_evaluate(argv.data(), &f), c.status) << shown;
        // The failure record is compared only when an error is expected.
        if (c.status == 2) {
            EXPECT_STREQ(f.message, c.message) << shown;
            if (c.text)
                EXPECT_STREQ(f.text, c.text) << shown;
            else
                EXPECT_EQ(f.text, nullptr) << shown;
        }
    }
}

// Nesting of "(" and "!" is bounded at 1000 levels, counted together and
// afresh for each evaluation; chains of -a and -o do not nest.
TEST(Test, NestingDepth)
{
    // words is a copy that lives until test_evaluate has returned, so the pointers in argv stay
    // valid for the whole evaluation.
    auto eval = [](std::vector<std::string> words, test_failure *f) {
        std::vector<char *> argv;
        // The loop has to use a reference: a copied w would be gone after each round and leave a
        // dangling pointer in argv.
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        *f = {nullptr, nullptr};
        return test_evaluate(argv.data(), f);
    };
    // The bangs come first, then the parentheses around the inner word: nested(1, 2, "a") is ! ! (
    // a ).
    auto nested = [](int parens, int bangs, const char *inner) {
        std::vector<std::string> w(size_t(bangs), "!");
        w.insert(w.end(), size_t(parens), "(");
        w.push_back(inner);
        w.insert(w.end(), size_t(parens), ")");
        return w;
    };
    test_failure f;
    EXPECT_EQ(eval(nested(1000, 0, "a"), &f), 0);
    EXPECT_EQ(eval(nested(1001, 0, "a"), &f), 2);
    EXPECT_STREQ(f.message, "expression nested too deeply");
    EXPECT_EQ(f.text, nullptr);
    // An even number of negations cancels out, so "a" stays true.
    EXPECT_EQ(eval(nested(0, 1000, "a"), &f), 0);
    EXPECT_EQ(eval(nested(0, 1001, "a"), &f), 2);
    // 500 of each make exactly 1000 levels, which is still allowed. The answer is 1 because the
    // inner word is empty. One more "!" goes over the limit.
    EXPECT_EQ(eval(nested(500, 500, ""), &f), 1);
    EXPECT_EQ(eval(nested(500, 501, ""), &f), 2);
    // Levels closed again are given back: side by side they never add up.
    std::vector<std::string> row;
    // Three groups of 900 would come to 2700 levels if closing a parenthesis did not give its
    // level back.
    for (int i = 0; i < 3; i++) {
        auto one = nested(900, 0, "a");
        row.insert(row.end(), one.begin(), one.end());
        row.push_back("-a");
    }
    // The row ends in "-a", which needs an operand after it.
    row.push_back("a");
    EXPECT_EQ(eval(row, &f), 0);
    // A failed evaluation leaves nothing behind for the next one.
    EXPECT_EQ(eval(nested(999, 0, "a"), &f), 0);
    std::vector<std::string> chain;
    // 100000 words, each followed by "-o", then one last empty word. Evaluating one more level for
    // each "-o" would pass the limit of 1000 early on. The last word is false, so the true result
    // comes from the "a" words before it.
    for (int i = 0; i < 100000; i++) {
        chain.push_back(i % 2 ? "" : "a");
        chain.push_back("-o");
    }
    chain.push_back("");
    EXPECT_EQ(eval(chain, &f), 0);
}

} // namespace
