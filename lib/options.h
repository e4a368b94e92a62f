// Option letters to one bit mask, option walking, number parsing and the
// small text helpers (backslash escapes, white space).
#pragma once

#include "lib/types.h"

struct option;

struct llist {
    char *data;
    llist *link;
};

struct number_suffix {
    const char *suffix;
    u32 mult;
};

// Prints the running applet's usage text on standard error. The
// dispatcher sets it; qv_show_usage then ends the process with status 1.
extern void (*qv_usage_hook)();
[[noreturn]] void qv_show_usage();

extern const char *qv_opt_complementaly;
extern const struct option *qv_applet_long_options;

// One bit per letter of applet_opts, in the order of the text; then the
// rules of qv_opt_complementaly. Bad options end with the usage text.
u32 qv_getopt_ulflags(int argc, char **argv, const char *applet_opts, ...);
llist *llist_add_to(llist *list, char *data);

// getopt_long (getopt when longopts is NULL) whose own messages name the
// applet rather than the path the program was started by.
int qv_getopt(int argc, char **argv, const char *opts, const struct option *longopts = nullptr);

// Never defined: reaching it in a constant evaluation fails the build.
void qv_option_letter_not_in_text();

// The bit qv_getopt_ulflags gives the option letter of applet_opts:
// letters count in order; a leading "+" or "-" and the ":" after a letter
// do not. A letter the text lacks, or one past the 32nd, fails the build.
consteval u32 qv_opt_bit(const char *applet_opts, char letter)
{
    const char *s = applet_opts;
    if (*s == '+' || *s == '-')
        s++;
    for (int n = 0; *s && n < 32; n++) {
        if (*s == letter)
            return u32(1) << n;
        for (s++; *s == ':'; s++) {
        }
    }
    qv_option_letter_not_in_text();
    return 0;
}

unsigned long qv_xgetularg_bnd_sfx(const char *arg, int base, unsigned long lower,
                                   unsigned long upper, const number_suffix *suffixes);
unsigned long qv_xgetularg_bnd(const char *arg, int base, unsigned long lower,
                               unsigned long upper);
unsigned long qv_xgetularg10_bnd(const char *arg, unsigned long lower, unsigned long upper);
unsigned long qv_xgetularg10(const char *arg);
int safe_strtoul(const char *arg, unsigned long *value);
char qv_process_escape_sequence(const char **ptr);
const char *qv_skip_whitespace(const char *s);
