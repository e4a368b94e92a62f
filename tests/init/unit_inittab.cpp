// The inittab reader and the entry list, fed from memory. Terminals are
// "/dev/null" (the console here too), so nothing touches a real terminal;
// bad lines go to a recorder instead of the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "init/init_internal.h"

namespace {

// Shared with the tests: read_tab empties it before each read, and the Reads test looks at it
// after read_tab has returned.
std::vector<std::string> bad_lines;

// The line comes as a C string, so the copy ends at the first NUL: for nul_in_overlong_line only
// "::once:/bin/a" is kept.
void record_bad(const char *line) { bad_lines.push_back(line); }

// A copy of one list entry in owned strings, so results can be compared after the list has been
// emptied. Vectors of these compare in order, so the cases also fix the order of the list.
struct Entry {
    int kind;
    std::string command;
    std::string terminal;
    bool operator==(const Entry &o) const {
        return kind == o.kind && command == o.command && terminal == o.terminal;
    }
};

// googletest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Entry.
void PrintTo(const Entry &e, std::ostream *os) {
    *os << "{" << e.kind << ", \"" << e.command << "\", \"" << e.terminal << "\"}";
}

// Ends only because removing the head makes init_entry_list point at another entry or null.
void clear_list() {
    while (init_entry_list) init_entry_remove(init_entry_list);
}

std::vector<Entry> read_tab(const std::string &text) {
    clear_list();
    bad_lines.clear();
    init_bad_line_report = record_bad;
    // Set before the read, since lines with an empty first field take their terminal from here.
    strcpy(init_console, "/dev/null");
    // The size is passed explicitly so that NUL bytes inside the text reach the reader. Mode "r"
    // never writes, which makes the const_cast harmless.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    init_read_tab(f);
    fclose(f);
    std::vector<Entry> out;
    for (init_entry *e = init_entry_list; e; e = e->next)
        out.push_back({e->kind, e->command, e->terminal});
    clear_list();
    return out;
}

struct Case {
    const char *name;
    std::string text;
    std::vector<Entry> entries;
    std::vector<std::string> bad;
};

// "::once:/bin/a" is 13 characters, so this is 255 in all. Text appended to it makes the line
// overlong, and the expected report is just these 255.
const std::string long_head = "::once:/bin/a" + std::string(255 - 13, 'x');
// The prefix is 12 characters, plus 243 of 'y': the longest line still accepted. substr(7) in its
// case drops "::once:", leaving a 248-character command.
const std::string exact = "::once:/bin/" + std::string(255 - 12, 'y');

// A NUL byte early in an overlong line must not make its tail a line.
const std::string nul_head = std::string("::once:/bin/a") + '\0' + std::string(300, 'x');

// Dropped is not the same as bad: a missing terminal, or askfirst on /dev/null, yields no entry
// and no report. A repeated command on the same terminal leaves one entry with the later action.
const Case cases[] = {
    {"sysinit_on_console", "::sysinit:/etc/rc.d/rcS\n", {{INIT_SYSINIT, "/etc/rc.d/rcS", "/dev/null"}}, {}},
    {"dev_prefix_is_the_same_terminal",
     "null::respawn:/sbin/getty x 9600\n/dev/null::once:/sbin/getty x 9600\n",
     {{INIT_ONCE, "/sbin/getty x 9600", "/dev/null"}}, {}},
    {"colons_stay_in_the_process", "::once:/bin/echo a:b\n", {{INIT_ONCE, "/bin/echo a:b", "/dev/null"}}, {}},
    {"bad_lines",
     "::Respawn:/bin/sh\n::respawn:\ntty1:respawn:/bin/sh\n::once: \t \nnull::wait:/bin/ok\n",
     {{INIT_WAIT, "/bin/ok", "/dev/null"}},
     {"::Respawn:/bin/sh", "::respawn:", "tty1:respawn:/bin/sh", "::once: \t "}},
    {"comments_and_blank_lines", "# x\n  \t# y\n\n \t \n   ", {}, {}},
    {"askfirst_on_dev_null_is_dropped", "null::askfirst:/bin/a\nnull::respawn:/bin/b\n",
     {{INIT_RESPAWN, "/bin/b", "/dev/null"}}, {}},
    {"missing_terminal_is_dropped", "nosuchtty0::respawn:/bin/a\n", {}, {}},
    {"overlong_line_reported_once", long_head + "::once:/bin/tail\n::once:/bin/next\n",
     {{INIT_ONCE, "/bin/next", "/dev/null"}}, {long_head}},
    {"nul_in_overlong_line", nul_head + "\n::once:/bin/next\n", {{INIT_ONCE, "/bin/next", "/dev/null"}},
     {"::once:/bin/a"}},
    {"overlong_blank_line_is_ignored", std::string(300, ' ') + "\n::once:/bin/z\n",
     {{INIT_ONCE, "/bin/z", "/dev/null"}}, {}},
    {"overlong_comment_is_silent", "#" + std::string(300, 'c') + "::once:/bin/tail\n", {}, {}},
    {"comment_after_overlong_blanks_is_silent",
     std::string(300, ' ') + "\t# c::once:/bin/tail\n::once:/bin/z\n", {{INIT_ONCE, "/bin/z", "/dev/null"}}, {}},
    {"line_of_exactly_255", exact + "\n::once:/bin/z\n",
     {{INIT_ONCE, exact.substr(7), "/dev/null"}, {INIT_ONCE, "/bin/z", "/dev/null"}}, {}},
    {"last_line_without_newline", "::wait:/bin/w", {{INIT_WAIT, "/bin/w", "/dev/null"}}, {}},
    {"every_action",
     "::sysinit:/a\n::respawn:/b\nzero::askfirst:/c\n::wait:/d\n::once:/e\n::ctrlaltdel:/f\n"
     "::shutdown:/g\n::restart:/h\n",
     {{INIT_SYSINIT, "/a", "/dev/null"}, {INIT_RESPAWN, "/b", "/dev/null"},
      {INIT_ASKFIRST, "/c", "/dev/zero"}, {INIT_WAIT, "/d", "/dev/null"},
      {INIT_ONCE, "/e", "/dev/null"}, {INIT_CTRLALTDEL, "/f", "/dev/null"},
      {INIT_SHUTDOWN, "/g", "/dev/null"}, {INIT_RESTART, "/h", "/dev/null"}},
     {}},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class InittabCase : public ::testing::TestWithParam<Case> {};

TEST_P(InittabCase, Reads) {
    const Case &c = GetParam();
    // Must come before the check of bad_lines, which this call fills.
    EXPECT_EQ(read_tab(c.text), c.entries);
    EXPECT_EQ(bad_lines, c.bad);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, InittabCase, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

TEST(InitEntries, RemoveOfAnEntryNotInTheListDoesNothing) {
    clear_list();
    strcpy(init_console, "/dev/null");
    init_entry_add(INIT_ONCE, "/bin/a", "");
    // Zeroed and never linked in, so removal has nothing to match and the list must keep its one
    // entry.
    init_entry outside{};
    init_entry_remove(&outside);
    ASSERT_NE(init_entry_list, nullptr);
    EXPECT_STREQ(init_entry_list->command, "/bin/a");
    clear_list();
}

} // namespace
