// Option letters to one bit mask, with a small rule language for options
// that switch others on or off or conflict with them; the option walker
// behind it and the usage exit.
#include "lib/options.h"

#include <cstdarg>
#include <getopt.h>

#include "lib/alloc.h"
#include "lib/messages.h"

QV_STARTUP_DATA void (*qv_usage_hook)();

void qv_show_usage()
{
    if (qv_usage_hook)
        qv_usage_hook();
    qv_exit(qv_default_error_retval);
}

const char *qv_opt_complementaly;

// Empty: every long option is unknown.
static const struct option no_long_options[1] = {{nullptr, 0, nullptr, 0}};
const struct option *qv_applet_long_options = no_long_options;

namespace {

// What a letter does when seen: bits to set, to clear and to clash with, and where its argument
// goes. dest is a char **, or an llist ** when list_flag is nonzero.
struct opt_rule {
    u8 letter;
    u8 list_flag;
    u32 on_mask;
    u32 off_mask;
    u32 conflict_mask;
    void *dest;
};

constexpr int max_rules = 32;

opt_rule *find_rule(opt_rule *rules, int count, int c)
{
    for (int i = 0; i < count; i++)
        if (rules[i].letter == c)
            return &rules[i];
    return nullptr;
}

} // namespace

int qv_getopt(int argc, char **argv, const char *opts, const struct option *longopts)
{
    // The C library's messages name argv[0], which may be any path the
    // program was started by; every other message names the applet.
    char *started_as = argc > 0 ? argv[0] : nullptr;
    if (started_as && qv_applet_name)
        argv[0] = const_cast<char *>(qv_applet_name);
    int c = getopt_long(argc, argv, opts, longopts, nullptr);
    if (started_as)
        argv[0] = started_as;
    return c;
}

// Puts the new node in front, so arguments 1 and 2 read back as 2, 1. Only the pointer is kept, so
// data must outlive the list.
llist *llist_add_to(llist *list, char *data)
{
    llist *node = static_cast<llist *>(xmalloc(sizeof(llist)));
    node->data = data;
    node->link = list;
    return node;
}

u32 qv_getopt_ulflags(int argc, char **argv, const char *applet_opts, ...)
{
    opt_rule rules[max_rules + 1];
    int count = 0;
    va_list ap;
    va_start(ap, applet_opts);

    const char *s = applet_opts;
    if (*s == '+' || *s == '-')
        s++;
    while (*s && count < max_rules) {
        opt_rule &r = rules[count];
        r.letter = static_cast<u8>(*s);
        r.list_flag = 0;
        r.on_mask = u32(1) << count;
        r.off_mask = 0;
        r.conflict_mask = 0;
        r.dest = nullptr;
        s++;
        if (*s == ':') {
            // One pointer is taken per letter with a colon, "::" included, so the caller's
            // pointers must follow the order of those letters.
            r.dest = va_arg(ap, void *);
            while (*s == ':')
                s++;
        }
        count++;
    }
    rules[count].letter = 0;
    va_end(ap);

    if (qv_opt_complementaly && *qv_opt_complementaly) {
        const char *g = qv_opt_complementaly;
        while (*g) {
            opt_rule *x = find_rule(rules, count, static_cast<u8>(*g));
            enum { ON, OFF, CONFLICT } mode = ON;
            g++;
            // A sign holds until the next sign or the colon. With options "abc", the text
            // "b-a:c~b" makes b clear a, and c clash with b: -a -b -c gives 1, then 2, then
            // 0x80000006.
            for (; *g && *g != ':'; g++) {
                if (*g == '-') {
                    mode = OFF;
                } else if (*g == '~') {
                    mode = CONFLICT;
                } else if (*g == '*') {
                    if (x)
                        x->list_flag++;
                } else {
                    opt_rule *y = find_rule(rules, count, static_cast<u8>(*g));
                    if (x && y) {
                        u32 bit = u32(1) << (y - rules);
                        if (mode == ON)
                            x->on_mask |= bit;
                        else if (mode == OFF)
                            x->off_mask |= bit;
                        else
                            x->conflict_mask |= bit;
                    }
                }
            }
            if (*g == ':')
                g++;
        }
    }

    u32 result = 0;
    int c;
    while ((c = qv_getopt(argc, argv, applet_opts, qv_applet_long_options)) > 0) {
        opt_rule *r = find_rule(rules, count, c);
        if (!r)
            qv_show_usage();
        // Looks only at options already seen, so a rule on c against b catches -b -c but not -c
        // -b; the reverse needs a rule on b.
        if (result & r->conflict_mask)
            result |= 0x80000000u;
        result &= ~r->off_mask;
        result |= r->on_mask;
        if (r->list_flag) {
            if (r->dest) {
                llist **lp = static_cast<llist **>(r->dest);
                *lp = llist_add_to(*lp, optarg);
            }
        } else if (r->dest) {
            *static_cast<char **>(r->dest) = optarg;
        }
    }
    return result;
}
