// syslogd's command line into its options record, or the usage text with
// getopt's message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "syslog/syslog_common.h"
#include "tests/lib/argv.h"

// The cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct Seen {
    int status = SYSLOGD_ARGS_OK;
    std::string said; // what getopt wrote
    long mark_interval = 3600;
    bool foreground = false;
    std::string log_file = "/var/log/messages";
    std::string remote_host = "(none)";
    int remote_port = 514;
    bool remote = false;
    bool local = true;
    bool ring = false;
    int local_level = -1;
    int remote_level = -1;
    bool operator==(const Seen &) const = default;
};

void PrintTo(const Seen &s, std::ostream *os)
{
    *os << "{status " << s.status << ", said \"" << s.said << "\", mark " << s.mark_interval
        << (s.foreground ? ", -n" : "") << ", file " << s.log_file << ", remote " << s.remote_host
        << ":" << s.remote_port << (s.remote ? " on" : " off") << (s.local ? ", local" : "")
        << (s.ring ? ", ring" : "") << ", levels " << s.local_level << "/" << s.remote_level << "}";
}

Seen parse(const std::vector<const char *> &words)
{
    args a("syslogd", words);
    syslogd_options o;
    int status = 0;
    Seen s;
    s.said = parse_as("syslogd", [&] { status = syslogd_parse_args(a.argc(), a.argv(), &o); });
    s.status = status;
    if (status == SYSLOGD_ARGS_OK) {
        s.mark_interval = o.mark_interval;
        s.foreground = o.foreground;
        s.log_file = o.log_file;
        s.remote_host = o.remote_host ? o.remote_host : "(none)";
        s.remote_port = o.remote_port;
        s.remote = o.remote;
        s.local = o.local;
        s.ring = o.ring;
        s.local_level = o.local_level;
        s.remote_level = o.remote_level;
    }
    free(o.remote_host);
    return s;
}

Seen usage(std::string said = "")
{
    return {.status = SYSLOGD_ARGS_USAGE, .said = said};
}

struct Case {
    const char *name;
    std::vector<const char *> words;
    Seen want;
};

TEST(SyslogdArgs, Table)
{
    const Case cases[] = {
        {"defaults", {}, {}},
        {"mark_minutes", {"-m", "20"}, {.mark_interval = 1200}},
        {"mark_off", {"-m", "0"}, {.mark_interval = 0}},
        {"mark_negative_is_off", {"-m", "-5"}, {.mark_interval = 0}},
        {"mark_not_a_number_is_off", {"-m", "soon"}, {.mark_interval = 0}},
        // Cut so that the seconds still fit a 32-bit long.
        {"mark_huge", {"-m", "99999999999"}, {.mark_interval = 0x7fffffffL / 60 * 60}},
        {"foreground", {"-n"}, {.foreground = true}},
        {"log_file", {"-O", "/tmp/log"}, {.log_file = "/tmp/log"}},
        {"smaller_output_accepted", {"-S"}, {}},
        // Remote logging alone, unless -L asks for local lines too.
        {"remote_host", {"-R", "loghost"}, {.remote_host = "loghost", .remote = true, .local = false}},
        {"remote_host_and_port", {"-R", "loghost:600"},
         {.remote_host = "loghost", .remote_port = 600, .remote = true, .local = false}},
        {"remote_and_local", {"-R", "loghost", "-L"},
         {.remote_host = "loghost", .remote = true, .local = true}},
        {"last_remote_host_counts", {"-R", "a:600", "-R", "b"},
         {.remote_host = "b", .remote_port = 600, .remote = true, .local = false}},
        {"ring", {"-C"}, {.ring = true}},
        // The ring's size is fixed: a word after -C is no argument of it.
        {"ring_size_word_ignored", {"-C", "32"}, {.ring = true}},
        {"levels", {"-l", "4", "-r", "6"}, {.local_level = 4, .remote_level = 6}},
        {"level_not_a_number", {"-l", "x"}, {.local_level = 0}},
        {"local_flag_alone", {"-L"}, {}},

        {"s_is_not_taken", {"-s", "1"}, usage()},
        {"b_is_not_taken", {"-b", "1"}, usage()},
        {"unknown_option", {"-x"}, usage("syslogd: invalid option -- 'x'\n")},
        {"missing_argument", {"-O"}, usage("syslogd: option requires an argument -- 'O'\n")},
        // No long options: "--" words are read as letters.
        {"long_option", {"--foo"}, usage("syslogd: invalid option -- '-'\n")},
        // Refused at the first bad option: nothing after it is read.
        {"stops_at_the_first_bad_option", {"-x", "-O"}, usage("syslogd: invalid option -- 'x'\n")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.words), c.want) << c.name;
}

} // namespace
