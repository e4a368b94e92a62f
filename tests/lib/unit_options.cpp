// Option letters and rules, number parsing bounds, escapes.
#include <cerrno>
#include <cstring>
#include <getopt.h>
#include <gtest/gtest.h>
#include <vector>

#include "argv.h"
#include "capture.h"
#include "core/applets.h"

namespace {

// Runs one option parse with its rules and returns the flag word. The rules travel in a global, so
// they are cleared afterwards, or a later parse would apply them to its own letters.
u32 parse(args &a, const char *opts, const char *rules)
{
    // 0 rather than 1 makes glibc's getopt start afresh, dropping its place inside the previous
    // argv.
    optind = 0;
    qv_opt_complementaly = rules;
    u32 r = qv_getopt_ulflags(a.argc(), a.argv(), opts);
    qv_opt_complementaly = nullptr;
    return r;
}

// The usage text of a table row, shown as the dispatcher shows it.
void usage_of(const char *name)
{
    // These globals are not put back, so callers use this inside a forked child.
    current_applet = find_applet_by_name(name);
    qv_usage_hook = qv_print_usage;
}

TEST(Getopt, RulesTable)
{
    // A letter's bit is its place in the option text. For -i -f with "fiRr", i sets 2, then f sets
    // 1 and f-i clears i, leaving 1: the later option wins. A ~ rule raises bit 31 only if the
    // other letter was seen earlier.
    struct {
        std::initializer_list<const char *> argv;
        const char *opts;
        const char *rules;
        u32 expected;
    } cases[] = {
        {{"cat", "-u", "f"}, "u", nullptr, 1},
        {{"rm", "-i", "-f"}, "fiRr", "f-i:i-f", 1},
        {{"rm", "-f", "-i"}, "fiRr", "f-i:i-f", 2},
        {{"rm", "-fi"}, "fiRr", "f-i:i-f", 2},
        {{"rm", "-rR"}, "fiRr", "f-i:i-f", 12},
        {{"x", "-a"}, "ab", "a-b:zab", 1},          // a group for a letter not in the text
        {{"x", "-a"}, "ab", "ab", 3},               // a switches b on
        {{"x", "-b", "-a"}, "ab", "a~b", 0x80000003}, // conflict with an earlier b
        {{"x", "-a", "-b"}, "ab", "a~b", 3},        // b after a is no conflict for a
        // The 32nd letter owns bit 31, which is also the conflict flag.
        {{"x", "-F"}, "abcdefghijklmnopqrstuvwxyzABCDEF", nullptr, 0x80000000},
    };
    for (auto &c : cases) {
        args a(c.argv);
        EXPECT_EQ(parse(a, c.opts, c.rules), c.expected) << c.opts << " " << (c.rules ? c.rules : "");
    }
}

TEST(Getopt, BitsNamedFromTheOptionText)
{
    static constexpr char ls_opts[] = "Cadil1gnsxAkcetuSXrvLT:w:";
    static_assert(qv_opt_bit(ls_opts, 'C') == 1u << 0);
    static_assert(qv_opt_bit(ls_opts, 'a') == 1u << 1);
    // The colon after T takes no bit, so w follows T's 21 with 22. A leading + takes none either,
    // which puts d at bit 0 below.
    static_assert(qv_opt_bit(ls_opts, 'w') == 1u << 22);
    static_assert(qv_opt_bit("+d:", 'd') == 1u);
    char *tab = nullptr, *width = nullptr;
    args a({"ls", "-w", "9", "-1a", "-T", "4", "-X"});
    optind = 0;
    // Argument pointers follow the order of the option text, T before w, although -w comes first
    // on this command line.
    u32 got = qv_getopt_ulflags(a.argc(), a.argv(), ls_opts, &tab, &width);
    EXPECT_EQ(got, qv_opt_bit(ls_opts, 'w') | qv_opt_bit(ls_opts, '1') | qv_opt_bit(ls_opts, 'a') |
                       qv_opt_bit(ls_opts, 'T') | qv_opt_bit(ls_opts, 'X'));
    EXPECT_STREQ(tab, "4");
    EXPECT_STREQ(width, "9");
}

TEST(Getopt, MessagesNameTheApplet)
{
    // Started by a path, as a link in /bin is; getopt would name the path.
    child_result r = run_in_child([] {
        qv_applet_name = "cat";
        // Without a usage text the message stands alone, so the whole error output can be
        // compared.
        qv_usage_hook = nullptr;
        args a({"/some/dir/cat", "-Z"});
        optind = 0;
        qv_getopt_ulflags(a.argc(), a.argv(), "u");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cat: invalid option -- 'Z'\n");
    r = run_in_child([] {
        qv_applet_name = "logger";
        args a({"./logger", "-t"});
        optind = 0;
        char **argv = a.argv();
        // Unlike the flag parser, this call returns '?' on a bad option and lets the process go
        // on.
        int c = qv_getopt(a.argc(), argv, "t:");
        // The caller's argv[0] is left as it was.
        printf("%c %s", c, argv[0]);
    });
    EXPECT_EQ(r.err, "logger: option requires an argument -- 't'\n");
    EXPECT_EQ(r.out, "? ./logger");
}

TEST(Getopt, DateRulesAndArguments)
{
    // "Rs:ud:r:": R bit 0, s bit 1, u bit 2, d bit 3, r bit 4.
    struct {
        std::initializer_list<const char *> argv;
        u32 expected;
        const char *d;
    } cases[] = {
        {{"date", "-d", "x", "-s", "y"}, 0x80000000 | 0x8 | 0x2, "x"},
        {{"date", "-d", "x"}, 0x8, "x"},
        {{"date", "-d", "x", "-d", "y"}, 0x80000000 | 0x8, "y"},
        {{"date", "-u", "-R"}, 0x5, nullptr},
    };
    for (auto &c : cases) {
        const char *s = nullptr, *d = nullptr, *r = nullptr;
        args a(c.argv);
        optind = 0;
        // Each of d and s conflicts with itself and with the other. The check looks at letters
        // seen before, so a single -d gives 0x8, while a second one adds 0x80000000 and its
        // argument replaces the first.
        qv_opt_complementaly = "d~ds:s~ds";
        u32 got = qv_getopt_ulflags(a.argc(), a.argv(), "Rs:ud:r:", &s, &d, &r);
        qv_opt_complementaly = nullptr;
        EXPECT_EQ(got, c.expected);
        EXPECT_STREQ(d, c.d);
    }
}

TEST(Getopt, ArgumentsBitsAndOptind)
{
    const char *t = nullptr, *w = nullptr;
    args a({"ls", "-C", "-w", "40", "-T4", "-a", "file"});
    optind = 0;
    u32 got = qv_getopt_ulflags(a.argc(), a.argv(), "Cadil1gnsxAkcetuSXrvLT:w:", &t, &w);
    // C and a are bits 0 and 1, T and w bits 21 and 22; -T4 and -w 40 show the attached and the
    // separate form of an argument.
    EXPECT_EQ(got, (1u << 0) | (1u << 1) | (1u << 21) | (1u << 22));
    EXPECT_STREQ(t, "4");
    EXPECT_STREQ(w, "40");
    EXPECT_STREQ(a.argv()[optind], "file");
}

TEST(Getopt, ListOptionCollectsArguments)
{
    llist *list = nullptr;
    args a({"x", "-o", "a", "-o", "b"});
    optind = 0;
    // The star makes o collect into a list instead of keeping the last argument. New entries go in
    // front, so the last one given is read first.
    qv_opt_complementaly = "o*";
    qv_getopt_ulflags(a.argc(), a.argv(), "o:", &list);
    qv_opt_complementaly = nullptr;
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, "b");
    ASSERT_NE(list->link, nullptr);
    EXPECT_STREQ(list->link->data, "a");
    EXPECT_EQ(list->link->link, nullptr);
    // The second node goes first, since its address is read from the first.
    free(list->link);
    free(list);
}

TEST(Getopt, UnknownOptionShowsUsage)
{
    // A bad option ends the process, so the parse needs a child.
    child_result r = run_in_child([] {
        usage_of("cat");
        qv_applet_name = "cat";
        args a({"cat", "-z"});
        optind = 0;
        qv_getopt_ulflags(a.argc(), a.argv(), "u");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n\nUsage: cat [-u] [FILE]...\n"), std::string::npos) << r.err;
}

TEST(Getopt, LlistGrowsAtTheFront)
{
    char a[] = "a", b[] = "b";
    llist *l = llist_add_to(llist_add_to(nullptr, a), b);
    EXPECT_STREQ(l->data, "b");
    EXPECT_STREQ(l->link->data, "a");
    free(l->link);
    free(l);
}

TEST(Numbers, AcceptedValues)
{
    EXPECT_EQ(qv_xgetularg10("12"), 12u);
    EXPECT_EQ(qv_xgetularg10("4294967295"), 4294967295u);
    EXPECT_EQ(qv_xgetularg10_bnd("4", 1, 4), 4u);
    EXPECT_EQ(qv_xgetularg_bnd("ff", 16, 0, 255), 255u);
    static const number_suffix sfx[] = {{"k", 1024}, {nullptr, 0}};
    // The suffix multiplies: 3 * 1024 = 3072. The row with a null suffix ends the table.
    EXPECT_EQ(qv_xgetularg_bnd_sfx("3k", 10, 0, 0xffffffffUL, sfx), 3072u);
}

TEST(Numbers, RejectedValuesShowUsage)
{
    // strtoul alone would take the minus sign and the leading blank. 4294967296 is one past the
    // largest 32-bit value, and the last text overflows wider types too.
    static const char *bad[] = {"-1", " 1", "", "1x", "0x10", "4294967296",
                                "99999999999999999999999"};
    for (const char *text : bad) {
        child_result r = run_in_child([text] {
            usage_of("route");
            qv_xgetularg10(text);
        });
        EXPECT_EQ(r.status, 1) << "'" << text << "'";
        EXPECT_NE(r.err.find("Usage: route "), std::string::npos) << text;
    }
    child_result r = run_in_child([] {
        usage_of("route");
        qv_xgetularg10_bnd("5", 1, 4);
    });
    EXPECT_EQ(r.status, 1);
    r = run_in_child([] {
        static const number_suffix sfx[] = {{"G", 0x40000000}, {nullptr, 0}};
        usage_of("route");
        // 4 * 0x40000000 is 4294967296, one above the upper bound. It must be refused, not wrap to
        // 0 in 32 bits and pass.
        qv_xgetularg_bnd_sfx("4G", 10, 0, 0xffffffffUL, sfx);
    });
    EXPECT_EQ(r.status, 1);
}

TEST(Numbers, SafeStrtoul)
{
    // The prefix picks the base: 0x1f is 31, 017 is octal 15. On failure the value is still
    // written: 12ab returns 1 but stores 12, and an empty text stores 0.
    struct {
        const char *text;
        int result;
        unsigned long value;
    } cases[] = {
        {"0x1f", 0, 31}, {"017", 0, 15}, {"10", 0, 10}, {"12ab", 1, 12}, {"", 1, 0},
    };
    for (auto &c : cases) {
        unsigned long v = 99;
        EXPECT_EQ(safe_strtoul(c.text, &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(Escapes, DecodeAndAdvance)
{
    // The text starts after the backslash. Octal takes up to three digits but stops before passing
    // 255: 777 would be 511, so 77 gives 63 and the last 7 stays. Hex takes at most two digits. An
    // unknown escape returns the backslash itself and advances by 0, so the letter is still there
    // for the caller.
    struct {
        const char *text;
        char expected;
        int advance;
    } cases[] = {
        {"n", '\n', 1},  {"t", '\t', 1},    {"\\", '\\', 1}, {"a", 7, 1},   {"v", 11, 1},
        {"x41", 'A', 3}, {"x414", 'A', 3},  {"xg", '\\', 0}, {"101", 'A', 3},
        {"777", 63, 2},  {"0", '\0', 1},    {"q", '\\', 0},  {"", '\\', 0}, {"400", 32, 2},
    };
    for (auto &c : cases) {
        const char *p = c.text;
        EXPECT_EQ(qv_process_escape_sequence(&p), c.expected) << c.text;
        EXPECT_EQ(p - c.text, c.advance) << c.text;
    }
}

TEST(Escapes, SkipWhitespace)
{
    const char *s = " \t\n x";
    // Blank, tab, newline and blank are four characters to skip.
    EXPECT_EQ(qv_skip_whitespace(s), s + 4);
    EXPECT_EQ(*qv_skip_whitespace(""), '\0');
}

} // namespace
