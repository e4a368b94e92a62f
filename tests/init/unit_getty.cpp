// getty's command line: options and operands into the options record, or
// the refusal (the usage text, with getopt's message, or a text to log).
#include <gtest/gtest.h>

#include <string>
#include <termios.h>
#include <vector>

#include "init/login_input.h"
#include "tests/lib/argv.h"

// The cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A parse's outcome; the record's fields only when it was taken.
struct Seen {
    int status = GETTY_ARGS_OK;
    std::string said; // the text to log, or what getopt wrote
    int flags = GETTY_ISSUE;
    int timeout = 0;
    std::string login = "/bin/login";
    std::string tty = "ttyS0";
    std::string initstring = "";
    std::string issue = "/etc/issue";
    std::vector<speed_t> speeds = {B9600};
    std::string termtype = "(none)";
    bool operator==(const Seen &) const = default;
};

void PrintTo(const Seen &s, std::ostream *os)
{
    *os << "{status " << s.status << ", said \"" << s.said << "\", flags 0x" << std::hex << s.flags
        << std::dec << ", timeout " << s.timeout << ", login " << s.login << ", tty " << s.tty
        << ", init \"" << s.initstring << "\", issue " << s.issue << ", speeds";
    for (speed_t v : s.speeds)
        *os << " " << v;
    *os << ", term " << s.termtype << "}";
}

Seen parse(const std::vector<const char *> &words)
{
    args a("getty", words);
    getty_options_t op;
    char error[GETTY_ERROR_SIZE] = "";
    int status = 0;
    Seen s;
    s.said = parse_as("getty", [&] { status = getty_parse_args(a.argc(), a.argv(), &op, error); });
    s.status = status;
    if (status == GETTY_ARGS_FAIL)
        s.said = error;
    if (status != GETTY_ARGS_OK)
        return s;
    s.flags = op.flags;
    s.timeout = op.timeout;
    s.login = op.login;
    s.tty = op.tty;
    s.initstring = op.initstring;
    s.issue = op.issue;
    s.speeds.assign(op.speeds, op.speeds + op.numspeed);
    s.termtype = op.termtype ? op.termtype : "(none)";
    return s;
}

Seen usage(std::string said = "")
{
    return {.status = GETTY_ARGS_USAGE, .said = said};
}

Seen fails(std::string said)
{
    return {.status = GETTY_ARGS_FAIL, .said = said};
}

struct Case {
    const char *name;
    std::vector<const char *> words;
    Seen want;
};

const std::string ten_speeds = "9600,9600,9600,9600,9600,9600,9600,9600,9600,9600";
const std::string eleven_speeds = ten_speeds + ",9600";
const std::string long_rate(300, '9');

TEST(GettyArgs, Table)
{
    const Case cases[] = {
        {"tty_then_speed", {"ttyS0", "9600"}, {}},
        {"speed_first_and_terminal_type", {"115200", "ttyS0", "vt100"},
         {.speeds = {B115200}, .termtype = "vt100"}},
        {"speed_list", {"ttyS0", "9600,19200,38400"}, {.speeds = {B9600, B19200, B38400}}},
        {"ten_speeds", {"ttyS0", ten_speeds.c_str()}, {.speeds = std::vector<speed_t>(10, B9600)}},
        {"hexadecimal_rate", {"ttyS0", "0x12c"}, {.speeds = {B300}}},
        {"line_already_open", {"-", "9600"}, {.tty = "-"}},
        {"every_flag", {"-L", "-h", "-i", "-m", "-w", "-n", "ttyS0", "9600"},
         {.flags = GETTY_LOCAL | GETTY_RTSCTS | GETTY_PARSE | GETTY_WAITCRLF | GETTY_NOPROMPT}},
        {"every_value",
         {"-I", "AT\\r", "-H", "somehost", "-f", "/etc/other", "-l", "/bin/stub", "-t", "30", "ttyS0",
          "9600"},
         {.flags = GETTY_ISSUE | GETTY_INITSTRING | GETTY_CUSTISSUE, .timeout = 30, .login = "/bin/stub",
          .initstring = "AT\\r", .issue = "/etc/other"}},
        {"options_after_the_operands", {"ttyS0", "9600", "-t", "5"}, {.timeout = 5}},
        {"last_time_limit_counts", {"-t", "0", "-t", "5", "ttyS0", "9600"}, {.timeout = 5}},

        {"no_operands", {}, usage()},
        {"one_operand", {"ttyS0"}, usage()},
        {"unknown_option", {"-z", "ttyS0", "9600"}, usage("getty: invalid option -- 'z'\n")},
        {"missing_argument", {"ttyS0", "9600", "-l"},
         usage("getty: option requires an argument -- 'l'\n")},
        {"long_option", {"--speed", "ttyS0", "9600"}, usage("getty: unrecognized option '--speed'\n")},
        // Every option is read before any value is judged.
        {"unknown_option_before_bad_time_limit", {"-t", "0", "-z"},
         usage("getty: invalid option -- 'z'\n")},
        {"time_limit_zero", {"-t", "0", "ttyS0", "9600"}, fails("bad timeout value: 0")},
        {"time_limit_not_a_number", {"-t", "soon", "ttyS0", "9600"}, fails("bad timeout value: soon")},
        {"time_limit_negative", {"-t", "-3", "ttyS0", "9600"}, fails("bad timeout value: -3")},
        // The time limit is judged before the operands are counted.
        {"bad_time_limit_without_operands", {"-t", "0"}, fails("bad timeout value: 0")},
        {"unknown_rate", {"ttyS0", "9600,1234"}, fails("bad speed: 1234")},
        {"rate_zero", {"ttyS0", "0"}, fails("bad speed: 0")},
        {"empty_item", {"ttyS0", "9600,,19200"}, fails("bad speed: ")},
        {"bad_rate_in_a_first_list", {"9600,x", "ttyS0"}, fails("bad speed: x")},
        {"eleven_speeds", {"ttyS0", eleven_speeds.c_str()}, fails("too many alternate speeds")},
        // The text to log is cut to 255 characters.
        {"long_bad_rate", {"ttyS0", long_rate.c_str()},
         fails("bad speed: " + std::string(255 - 11, '9'))},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.words), c.want) << c.name;
}

} // namespace
