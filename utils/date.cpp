// date: print the time (now, a given one, or a file's) in a format, or set
// the system clock.
#include "core/entries.h"
#include "lib/libqv.h"
#include "utils/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern int optind;

namespace {

constexpr char date_opts[] = "Rs:ud:r:";
constexpr u32 DATE_OPT_RFC822 = qv_opt_bit(date_opts, 'R');
constexpr u32 DATE_OPT_SET = qv_opt_bit(date_opts, 's');
constexpr u32 DATE_OPT_UTC = qv_opt_bit(date_opts, 'u');
constexpr u32 DATE_OPT_REFERENCE = qv_opt_bit(date_opts, 'r');
// The rule "d~ds:s~ds" reports -d and -s together, or either twice.
constexpr u32 DATE_OPT_CONFLICT = 0x80000000u;

void set_utc()
{
    if (putenv(const_cast<char *>("TZ=UTC0")) != 0)
        qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
}

// The format with each "%s" replaced by the seconds of tm, which are
// mktime's, as strftime would give them: the 32-bit target's C library
// computes them with its own 32-bit time inside strftime, -1 for any date
// past January 2038.
char *with_seconds(const char *format, const struct tm *tm)
{
    struct tm copy = *tm;
    char secs[24];
    snprintf(secs, sizeof secs, "%lld", (long long)mktime(&copy));
    // At most one number per two format characters.
    char *out = static_cast<char *>(xmalloc(strlen(format) / 2 * strlen(secs) + strlen(format) + 1));
    char *o = out;
    for (const char *p = format; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            *o++ = *p++;
            *o++ = *p;
        } else if (p[0] == '%' && p[1] == 's') {
            o = stpcpy(o, secs);
            p++;
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

// strftime says 0 both for "did not fit" and for an empty result: a
// marker character at the end tells them apart, and the buffer grows
// until the text fits.
char *format_time(const char *format, const struct tm *tm)
{
    char *expanded = with_seconds(format, tm);
    size_t flen = strlen(expanded);
    char *marked = static_cast<char *>(xmalloc(flen + 2));
    memcpy(marked, expanded, flen);
    free(expanded);
    marked[flen] = '.';
    marked[flen + 1] = '\0';
    size_t size = 200;
    char *buf = static_cast<char *>(xmalloc(size));
    size_t n;
    while ((n = strftime(buf, size, marked, tm)) == 0) {
        size *= 2;
        buf = static_cast<char *>(xrealloc(buf, size));
    }
    buf[n - 1] = '\0';
    free(marked);
    return buf;
}

// The forms of a date text that holds a ":", tried in this order.
struct date_form {
    const char *scan;
    int count;
    int tm::*fields[6];
};

constexpr date_form colon_forms[] = {
    {"%d:%d:%d", 3, {&tm::tm_hour, &tm::tm_min, &tm::tm_sec}},
    {"%d:%d", 2, {&tm::tm_hour, &tm::tm_min}},
    {"%d.%d-%d:%d:%d", 5, {&tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min, &tm::tm_sec}},
    {"%d.%d-%d:%d", 4, {&tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min}},
    {"%d.%d.%d-%d:%d:%d", 6,
     {&tm::tm_year, &tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min, &tm::tm_sec}},
    {"%d.%d.%d-%d:%d", 5, {&tm::tm_year, &tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min}},
};

// Months count from 0 and years from 1900 in the tm record; a value that
// would leave the int range is no date.
bool shift_field(int *field, int by)
{
    long long v = (long long)*field - by;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *field = int(v);
    return true;
}

} // namespace

bool date_parse_text(const char *text, struct tm *tm)
{
    if (strchr(text, ':')) {
        for (const date_form &f : colon_forms) {
            int v[6];
            if (sscanf(text, f.scan, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != f.count)
                continue;
            struct tm t = *tm;
            for (int i = 0; i < f.count; i++) {
                t.*f.fields[i] = v[i];
                if (f.fields[i] == &tm::tm_mon && !shift_field(&t.tm_mon, 1))
                    return false;
                if (f.fields[i] == &tm::tm_year && !shift_field(&t.tm_year, 1900))
                    return false;
            }
            *tm = t;
            return true;
        }
        return false;
    }
    int mon, mday, hour, min, year;
    int n = sscanf(text, "%2d%2d%2d%2d%d", &mon, &mday, &hour, &min, &year);
    if (n < 4)
        return false;
    const char *dot = strchr(text, '.');
    if (dot && sscanf(dot + 1, "%2d", &tm->tm_sec) != 1)
        return false;
    if (n == 5) {
        if (year >= 1900)
            year -= 1900;
        tm->tm_year = year;
    }
    tm->tm_mon = mon;
    tm->tm_mday = mday;
    tm->tm_hour = hour;
    tm->tm_min = min;
    return shift_field(&tm->tm_mon, 1);
}

int date_main(int argc, char **argv)
{
    char *date_text = nullptr;
    char *reference = nullptr;
    qv_opt_complementaly = "d~ds:s~ds";
    u32 opt = qv_getopt_ulflags(argc, argv, date_opts, &date_text, &date_text, &reference);
    if (opt & DATE_OPT_UTC)
        set_utc();
    if (opt & DATE_OPT_CONFLICT)
        qv_show_usage();

    // Only -s and a plain operand set the clock; -d only displays.
    bool set_clock = (opt & DATE_OPT_SET) != 0;
    const char *format = nullptr;
    if (optind < argc && argv[optind][0] != '+' && date_text == nullptr) {
        date_text = argv[optind++];
        set_clock = true;
    }
    // The format may follow the date text, as the usage text shows.
    if (optind < argc && argv[optind][0] == '+')
        format = argv[optind] + 1;

    time_t t;
    if (opt & DATE_OPT_REFERENCE) {
        struct stat st;
        if (stat(reference, &st) != 0)
            qv_perror_msg_and_die("File '%s' not found.\n", reference);
        t = st.st_mtime;
    } else {
        t = time(nullptr);
    }
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        qv_error_msg_and_die(qv_msg_invalid_date, reference ? reference : "now");

    if (date_text) {
        tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
        if (!date_parse_text(date_text, &tm))
            qv_error_msg_and_die(qv_msg_invalid_date, date_text);
        tm.tm_isdst = -1;
        t = mktime(&tm);
        if (t < 0)
            qv_error_msg_and_die(qv_msg_invalid_date, date_text);
        if (opt & DATE_OPT_UTC)
            set_utc();
        if (set_clock) {
            struct timespec ts = {t, 0};
            if (clock_settime(CLOCK_REALTIME, &ts) != 0)
                qv_perror_msg("cannot set date");
        }
    }

    if (format == nullptr) {
        if (opt & DATE_OPT_RFC822)
            format = (opt & DATE_OPT_UTC) ? "%a, %d %b %Y %H:%M:%S GMT" : "%a, %d %b %Y %H:%M:%S %z";
        else
            format = "%a %b %e %H:%M:%S %Z %Y";
    } else if (*format == '\0') {
        putchar('\n');
        qv_fflush_stdout_and_exit(0);
    } else if (strncmp(format, "%f", 2) == 0) {
        format = "%Y.%m.%d-%H:%M:%S";
    }
    char *text = format_time(format, &tm);
    puts(text);
    free(text);
    qv_xfflush_stdout();
    qv_xferror_stdout();
    return 0;
}
