// pattern_match: the table of its rules, quoted characters, data bytes
// with bit 7 set, and patterns that would take exponential time to a
// naive matcher.
#include <gtest/gtest.h>

#include <string>

#include "shell/input.h"
#include "shell/pattern.h"

using namespace msh;

namespace {

// Test notation: a backslash marks the next character as quoted; bytes
// with bit 7 set become the two-byte data form of marked text.
std::string marked(const char *p) {
    std::string s;
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\' && p[1]) {
            s += char(p[1] | 0x80);
            p++;
        } else if (c >= 0x80) {
            s += char(0x80);
            s += char(c);
        } else {
            s += char(c);
        }
    }
    return s;
}

TEST(Pattern, Table) {
    struct {
        const char *string, *pattern;
        int match;
    } table[] = {
        {"abc", "abc", 1},   {"abc", "ab", 0},     {"ab", "abc", 0},   {"", "", 1},
        {"abc", "a?c", 1},   {"ac", "a?c", 0},     {"a", "?", 1},      {"", "?", 0},
        {"", "*", 1},        {"abc", "*", 1},      {"abc", "a*", 1},   {"abc", "*c", 1},
        {"abc", "a*c", 1},   {"abc", "a*b", 0},    {"abcbc", "a*bc", 1}, {"x", "[a-z]", 1},
        {"X", "[a-z]", 0},   {"b", "[!a]", 1},     {"a", "[!a]", 0},   {"", "[!a]", 0},
        {"", "[a]", 0},      {"a", "[a-]", 1},     {"-", "[a-]", 1},   {"b", "[a-]", 0},
        {"]", "[]x]", 1},    {"x", "[]x]", 1},     {"y", "[]x]", 0},   {"]", "[!]]", 0},
        {"a[bc", "a[bc", 0}, {"ab", "a[bc", 0},    {"*", "\\*", 1},    {"ab", "\\*", 0},
        {"?", "\\?", 1},     {"a", "\\?", 0},      {"[a]", "\\[a]", 1}, {"a", "[\\a]", 0},
        {"a", "\\a", 1},     {"ab", "[ab][ab]", 1},
        {"\xc3\xa9", "??", 1}, {"\xc3\xa9", "?", 0}, {"\xc3\xa9", "\xc3\xa9", 1},
        {"\xc3\xa9", "\xc3?", 1}, {"\xe1", "\\a", 0}, {"\xe1", "[\\a]", 0},
    };
    for (auto &row : table)
        EXPECT_EQ(pattern_match(row.string, marked(row.pattern).c_str()), row.match)
            << row.string << " ~ " << row.pattern;
}

TEST(Pattern, NoneOrNull) {
    EXPECT_EQ(pattern_match(nullptr, "*"), 0);
    EXPECT_EQ(pattern_match("a", nullptr), 0);
}

TEST(Pattern, ManyStarsStayFast) {
    // A naive matcher retries every split of 64 characters among 20 stars.
    std::string s(64, 'a');
    std::string p;
    for (int i = 0; i < 20; i++)
        p += "*a";
    p += "*b";
    EXPECT_EQ(pattern_match(s.c_str(), p.c_str()), 0);
    s += "b";
    EXPECT_EQ(pattern_match(s.c_str(), p.c_str()), 1);
}

TEST(Sort, ElementsInByteOrder) {
    const char *names[] = {"b", "a", "c", "a", "B", "\xc3\xa9", "ab", "b"};
    func = compare_names;
    globv = sizeof(char *);
    sort_elements(reinterpret_cast<char *>(names), reinterpret_cast<char *>(names + 8));
    const char *want[] = {"B", "a", "a", "ab", "b", "b", "c", "\xc3\xa9"};
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(names[i], want[i]) << i;
}

} // namespace
