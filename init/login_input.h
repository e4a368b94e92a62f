#pragma once
// What getty and login make of their outside input, apart from the
// terminal itself: getty's list of speeds and the characters of a name,
// login's name line and its list of root terminals. The applets use these;
// the fuzz harness drives them.

#include <cstddef>
#include <cstdio>
#include <termios.h>

// ---- getty ------------------------------------------------------------------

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

// Prompts for a name and reads it from standard input into name (of
// LOGIN_NAME_SIZE bytes). False on end of input, an overlong line or too
// many empty names. A name longer than the buffer sets *overlong: the
// caller treats it as unknown rather than cutting it into another
// account's name.
bool read_login_name(char *name, bool *overlong);

// Whether the list of root terminals (the "/etc/securetty" text) names tty.
bool root_terminal_listed(FILE *list, const char *tty);
