#pragma once
// What getty and login make of their outside input, apart from the
// terminal itself: their command lines, getty's list of speeds and the
// characters of a name, login's name line and its list of root terminals.
// The applets use these; the fuzz harness and the unit tests drive them.

#include <cstddef>
#include <cstdio>
#include <termios.h>

// ---- getty ------------------------------------------------------------------

enum {
    GETTY_PARSE = 0x01,      // -m
    GETTY_ISSUE = 0x02,      // cleared by -i
    GETTY_RTSCTS = 0x04,     // -h
    GETTY_LOCAL = 0x08,      // -L
    GETTY_INITSTRING = 0x10, // -I
    GETTY_WAITCRLF = 0x20,   // -w
    GETTY_CUSTISSUE = 0x40,  // -f
    GETTY_NOPROMPT = 0x80,   // -n
};

constexpr int GETTY_MAX_SPEED = 10;

struct getty_options_t {
    int flags;
    int timeout; // seconds, 0 none
    const char *login;
    const char *tty;
    const char *initstring;
    const char *issue;
    int numspeed;
    speed_t speeds[GETTY_MAX_SPEED];
    const char *termtype; // the third operand, or null
};

// Fills op from the command line. GETTY_ARGS_USAGE: an unknown option
// (getopt has said which) or a missing operand; GETTY_ARGS_FAIL: a bad
// value, with the text to log in error (GETTY_ERROR_SIZE bytes).
enum { GETTY_ARGS_OK, GETTY_ARGS_USAGE, GETTY_ARGS_FAIL };
constexpr size_t GETTY_ERROR_SIZE = 256;
int getty_parse_args(int argc, char **argv, getty_options_t *op, char *error);

// The speed codes of a comma-separated list of baud rates, into codes (at
// most max): their count; -1 for an item that is no known rate (*bad and
// *bad_len tell which); -2 for more than max.
int getty_speed_list(const char *list, speed_t *codes, int max, const char **bad, int *bad_len);

// One character typed at getty's name prompt, taken into the name read so
// far (*len characters, echoed on standard output, erase and kill applied,
// the terminal's parity and characters learnt).
enum {
    GETTY_NAME_MORE,    // go on reading
    GETTY_NAME_LINE,    // the line ended
    GETTY_NAME_SPEED,   // a BREAK (NUL) with other speeds to try
    GETTY_NAME_EOF,     // end of input (control-D)
    GETTY_NAME_OVERRUN, // longer than the name buffer
};
int getty_name_char(unsigned char c, size_t *len, bool other_speeds);
// Starts a name afresh (the characters learnt are forgotten).
void getty_name_reset();
// The name of *len characters, lower-cased when typed all in capitals.
const char *getty_name_done(size_t len);

// ---- login ------------------------------------------------------------------

constexpr size_t LOGIN_NAME_SIZE = 32;

// What login's command line asks for.
struct login_options {
    char username[LOGIN_NAME_SIZE]; // for the first attempt, or empty
    bool overlong;                  // that name was cut to fit
    bool preauthenticated;          // -f with a name: no password asked first
    const char *host;               // -h, or null
    bool keep_environment;          // -p
};

// Fills o from the command line of a caller whose real user is root or
// not (-f is root's alone). LOGIN_ARGS_USAGE: an unknown option (getopt
// has said which) or -f with its name in the same word; LOGIN_ARGS_FAIL:
// refused, with *error the text to end with.
enum { LOGIN_ARGS_OK, LOGIN_ARGS_USAGE, LOGIN_ARGS_FAIL };
int login_parse_args(int argc, char **argv, bool real_root, login_options *o, const char **error);

// Prompts for a name and reads it from standard input into name (of
// LOGIN_NAME_SIZE bytes). False on end of input, an overlong line or too
// many empty names. A name longer than the buffer sets *overlong: the
// caller treats it as unknown rather than cutting it into another
// account's name.
bool read_login_name(char *name, bool *overlong);

// Whether the list of root terminals (the "/etc/securetty" text) names tty.
bool root_terminal_listed(FILE *list, const char *tty);
