// login's command line: options and the operand into the options record,
// or the refusal (the usage text, with getopt's message, or a text to end
// with), for a caller whose real user is root and for one who is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "init/login_input.h"
#include "tests/lib/argv.h"

// The cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct Seen {
    int status = LOGIN_ARGS_OK;
    std::string said; // the text to end with, or what getopt wrote
    std::string username = "";
    bool overlong = false;
    bool preauthenticated = false;
    std::string host = "(none)";
    bool keep_environment = false;
    bool operator==(const Seen &) const = default;
};

void PrintTo(const Seen &s, std::ostream *os)
{
    *os << "{status " << s.status << ", said \"" << s.said << "\", user \"" << s.username << "\""
        << (s.overlong ? " overlong" : "") << (s.preauthenticated ? " -f" : "") << ", host "
        << s.host << (s.keep_environment ? ", -p" : "") << "}";
}

Seen parse(const std::vector<const char *> &words, bool real_root)
{
    args a("login", words);
    login_options o;
    const char *error = nullptr;
    int status = 0;
    Seen s;
    s.said = parse_as("login",
                      [&] { status = login_parse_args(a.argc(), a.argv(), real_root, &o, &error); });
    s.status = status;
    if (status == LOGIN_ARGS_FAIL)
        s.said = error;
    if (status != LOGIN_ARGS_OK)
        return s;
    s.username = o.username;
    s.overlong = o.overlong;
    s.preauthenticated = o.preauthenticated;
    s.host = o.host ? o.host : "(none)";
    s.keep_environment = o.keep_environment;
    return s;
}

Seen usage(std::string said = "")
{
    return {.status = LOGIN_ARGS_USAGE, .said = said};
}

const std::string long_name(40, 'a');

struct Case {
    const char *name;
    std::vector<const char *> words;
    Seen as_root;
    Seen as_user;
};

TEST(LoginArgs, Table)
{
    const Seen denied = {.status = LOGIN_ARGS_FAIL, .said = "-f permission denied"};
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"operand_names_the_first_attempt", {"alice"}, {.username = "alice"}, {.username = "alice"}},
        {"further_operands_ignored", {"alice", "bob"}, {.username = "alice"}, {.username = "alice"}},
        {"overlong_name_is_cut_and_marked", {long_name.c_str()},
         {.username = long_name.substr(0, 31), .overlong = true},
         {.username = long_name.substr(0, 31), .overlong = true}},
        {"f_is_for_root_alone", {"-f", "root"}, {.username = "root", .preauthenticated = true}, denied},
        // The operand replaces the name -f gave, which it vouches for.
        {"operand_after_f", {"-f", "root", "alice"}, {.username = "alice", .preauthenticated = true},
         denied},
        {"overlong_name_after_f", {"-f", long_name.c_str()},
         {.username = long_name.substr(0, 31), .overlong = true, .preauthenticated = true}, denied},
        // Only a name on the command line is vouched for.
        {"f_with_an_empty_name", {"-f", ""}, {}, denied},
        {"f_with_an_empty_operand", {"-f", "root", ""}, {}, denied},
        {"host_and_keep_environment", {"-h", "remote.example", "-p", "alice"},
         {.username = "alice", .host = "remote.example", .keep_environment = true},
         {.username = "alice", .host = "remote.example", .keep_environment = true}},
        {"options_after_the_operand", {"alice", "-h", "far"}, {.username = "alice", .host = "far"},
         {.username = "alice", .host = "far"}},

        // The name in the same word as -f: the usage text, whoever asks.
        {"f_name_in_the_same_word", {"-froot"}, usage(), usage()},
        {"unknown_option", {"-x"}, usage("login: invalid option -- 'x'\n"),
         usage("login: invalid option -- 'x'\n")},
        {"f_without_a_name", {"-f"}, usage("login: option requires an argument -- 'f'\n"),
         usage("login: option requires an argument -- 'f'\n")},
        {"h_without_a_host", {"alice", "-h"}, usage("login: option requires an argument -- 'h'\n"),
         usage("login: option requires an argument -- 'h'\n")},
        {"long_option", {"--preserve"}, usage("login: unrecognized option '--preserve'\n"),
         usage("login: unrecognized option '--preserve'\n")},
        // Every option is read before -f is judged.
        {"unknown_option_after_f", {"-f", "root", "-x"},
         usage("login: invalid option -- 'x'\n"), usage("login: invalid option -- 'x'\n")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse(c.words, true), c.as_root) << c.name << " as root";
        EXPECT_EQ(parse(c.words, false), c.as_user) << c.name << " as a user";
    }
}

} // namespace
