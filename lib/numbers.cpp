// Number parsing that ends with the usage text on a bad value, and the
// small text helpers (backslash escapes, white space).
#include "lib/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Turns command-line text into numbers and characters. The qv_xgetularg functions each fill in a
// default (no suffixes, base 10, the range 0 to 0xffffffff) and end in one parser, which shows the
// usage text and exits on bad input, so callers need no error check; safe_strtoul returns 1
// instead. Both parsers clear errno before strtoul, to tell an overflow from a genuine maximum,
// and put the old value back on success.
unsigned long qv_xgetularg_bnd_sfx(const char *arg, int base, unsigned long lower,
                                   unsigned long upper, const number_suffix *suffixes)
{
    // strtoul would skip leading white space and accept a minus sign, turning "-1" into the
    // largest unsigned long.
    if (*arg == '-' || isspace(static_cast<unsigned char>(*arg)))
        qv_show_usage();
    int saved = errno;
    errno = 0;
    char *end;
    unsigned long r = strtoul(arg, &end, base);
    if (errno != 0 || end == arg)
        qv_show_usage();
    errno = saved;
    if (suffixes && *end) {
        for (const number_suffix *s = suffixes; s->suffix; s++) {
            if (strcmp(end, s->suffix) == 0) {
                // Tested before multiplying, so the product cannot pass 0xffffffff: with a mult of
                // 1024, r may be 4194303 at most. The bounds below then apply to the product.
                if (s->mult != 0 && r > 0xffffffffUL / s->mult)
                    qv_show_usage();
                r *= s->mult;
                end += strlen(end);
                break;
            }
        }
    }
    if (*end || r < lower || r > upper)
        qv_show_usage();
    return r;
}

unsigned long qv_xgetularg_bnd(const char *arg, int base, unsigned long lower,
                               unsigned long upper)
{
    return qv_xgetularg_bnd_sfx(arg, base, lower, upper, nullptr);
}

unsigned long qv_xgetularg10_bnd(const char *arg, unsigned long lower, unsigned long upper)
{
    return qv_xgetularg_bnd(arg, 10, lower, upper);
}

unsigned long qv_xgetularg10(const char *arg)
{
    return qv_xgetularg10_bnd(arg, 0, 0xffffffffUL);
}

int safe_strtoul(const char *arg, unsigned long *value)
{
    int saved = errno;
    errno = 0;
    char *end;
    *value = strtoul(arg, &end, 0);
    if (errno != 0 || *end != '\0' || end == arg)
        return 1;
    errno = saved;
    return 0;
}

static int digit_value(char c, unsigned base)
{
    if (c >= '0' && c <= '7')
        return c - '0';
    if (base == 16) {
        if (c >= '8' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
    }
    return -1;
}

char qv_process_escape_sequence(const char **ptr)
{
    const char *q = *ptr;
    unsigned base = 8;
    int max_digits = 3;
    if (*q == 'x') {
        base = 16;
        max_digits = 2;
        q++;
    }
    unsigned value = 0;
    int digits = 0;
    while (digits < max_digits) {
        int d = digit_value(*q, base);
        // Stops before the value outgrows one byte: "400" uses up "40" (32) and leaves the last 0
        // unread, since 32 * 8 is 256.
        if (d < 0 || value * base + unsigned(d) > 255)
            break;
        value = value * base + unsigned(d);
        q++;
        digits++;
    }
    if (digits > 0) {
        *ptr = q;
        return static_cast<char>(value);
    }
    static const char letters[] = "abfnrtv\\";
    static const char codes[] = {7, 8, 12, 10, 13, 9, 11, '\\'};
    // Starts again from the original position, which also undoes the step over an "x" that no hex
    // digit follows.
    q = *ptr;
    if (*q) {
        const char *p = strchr(letters, *q);
        if (p) {
            *ptr = q + 1;
            return codes[p - letters];
        }
    }
    // *ptr has not moved, so the unknown character is still there to be read after the backslash.
    return '\\';
}

const char *qv_skip_whitespace(const char *s)
{
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    return s;
}
