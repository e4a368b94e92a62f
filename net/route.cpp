// route: shows the kernel's IPv4 routing table, or adds or deletes one
// route.
#include "core/entries.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "net/interface.h"
#include "net/route_line.h"

namespace {

// A table of these ends with a null word, and each real entry has a nonzero code, so that a lookup
// can return 0 for "no match".
struct route_keyword {
    const char *word;
    signed char code;
};

// Bit 0x10 of a code: the word takes an argument; bit 0x20: a flag word.
enum : signed char {
    KW_TAKES_ARG = 0x10,
    KW_FLAG = 0x20,
    KW_METRIC = 0x10,
    KW_NETMASK = 0x11,
    KW_GATEWAY = 0x12,
    KW_MSS = 0x13,
    KW_WINDOW = 0x14,
    KW_IRTT = 0x15,
    KW_DEVICE = 0x16,
};

enum { ACTION_ADD = 1, ACTION_DEL = 2 };
enum { WORD_NET = 1, WORD_HOST = 2 };

constexpr route_keyword route_verbs[] = {
    {"add", ACTION_ADD}, {"del", ACTION_DEL}, {"delete", ACTION_DEL}, {nullptr, 0}};
constexpr route_keyword route_net_host_words[] = {
    {"#net", WORD_NET}, {"#host", WORD_HOST}, {nullptr, 0}};
constexpr route_keyword route_keywords[] = {
    {"metric", KW_METRIC},   {"netmask", KW_NETMASK}, {"gw", KW_GATEWAY},
    {"gateway", KW_GATEWAY}, {"mss", KW_MSS},         {"window", KW_WINDOW},
    {"irtt", KW_IRTT},       {"dev", KW_DEVICE},      {"device", KW_DEVICE},
    {"reject", 0x20},        {"mod", 0x21},           {"dyn", 0x22},
    {"reinstate", 0x23},     {nullptr, 0}};

// Indexed by the low two bits of a flag word's code, so the order must follow the codes 0x20 to
// 0x23: "dyn" is 0x22, and 0x22 & 3 = 2 picks RTF_DYNAMIC.
constexpr unsigned short route_keyword_flags[] = {RTF_REJECT, RTF_MODIFIED, RTF_DYNAMIC,
                                                  RTF_REINSTATE};

// Each letter belongs to the mask at the same index in route_flag_masks; the assertion below
// leaves out the string's closing NUL when it compares the lengths.
constexpr char route_flag_letters[] = "GHRDM";
constexpr unsigned short route_flag_masks[] = {RTF_GATEWAY, RTF_HOST, RTF_REINSTATE, RTF_DYNAMIC,
                                               RTF_MODIFIED};
static_assert(std::size(route_flag_masks) == std::size(route_flag_letters) - 1);

// Leaves bits 0x4000 and 0x8000 clear, since displayroutes ORs one of them in for each address it
// prints.
constexpr int NORESOLVE = 0x0FFF;

// On a match, moves the caller's position past the word, and also past its argument if the code
// has KW_TAKES_ARG, so the caller finds that argument at args[-1]. With no match, or at the end of
// the words, it returns 0 and leaves the position alone.
int route_kw_lookup(const route_keyword *table, char ***pargs) {
    char *word = **pargs;
    if (word) {
        for (; table->word; table++) {
            if (strcmp(table->word, word) == 0) {
                ++*pargs;
                if (table->code & KW_TAKES_ARG) {
                    if (!**pargs)
                        qv_show_usage();
                    ++*pargs;
                }
                return table->code;
            }
        }
    }
    return 0;
}

struct sockaddr_in *sin_of(struct sockaddr *sa) { return reinterpret_cast<struct sockaddr_in *>(sa); }

// Takes the words after the verb: an optional "#net" or "#host", the target, then keywords in any
// order. They are gathered into one rtentry, which is checked as a whole only after the loop,
// because netmask, flags and device may come in any order. A single ioctl then hands it to the
// kernel.
void set_route(char **args, int action) {
    int xflag = route_kw_lookup(route_net_host_words, &args);
    if (!*args)
        qv_show_usage();

    struct rtentry rt;
    memset(&rt, 0, sizeof rt);

    const char *target = *args++;
    int isnet = INET_resolve(target, sin_of(&rt.rt_dst), xflag == WORD_HOST);
    if (isnet < 0)
        qv_error_msg_and_die("resolving %s", target);
    // An explicit "#net" or "#host" overrules what the resolver concluded from the address.
    if (xflag)
        isnet = xflag == WORD_NET;
    unsigned short flags = isnet ? RTF_UP : (RTF_UP | RTF_HOST);
    const char *netmask = qv_INET_default;
    const char *device = nullptr;

    while (*args) {
        int k = route_kw_lookup(route_keywords, &args);
        // Meaningful only if the lookup consumed an argument; otherwise it is merely the previous
        // word, which exists because the target has already been passed.
        const char *arg = args[-1];
        if (k & KW_FLAG) {
            flags |= route_keyword_flags[k & 3];
            continue;
        }
        switch (k) {
        case KW_METRIC:
            // The kernel keeps the metric plus one in a 16-bit field.
            rt.rt_metric = short(qv_xgetularg10_bnd(arg, 0, 32766) + 1);
            continue;
        case KW_NETMASK: {
            if (sin_of(&rt.rt_genmask)->sin_addr.s_addr)
                qv_show_usage();
            netmask = arg;
            struct sockaddr_in mask;
            if (INET_resolve(arg, &mask, 0) < 0)
                qv_error_msg_and_die("resolving %s", arg);
            memcpy(&rt.rt_genmask, &mask, sizeof mask);
            continue;
        }
        case KW_GATEWAY: {
            // Within this function only this case sets RTF_GATEWAY, so the flag also serves to
            // detect a second gateway.
            if (flags & RTF_GATEWAY)
                qv_show_usage();
            int r = INET_resolve(arg, sin_of(&rt.rt_gateway), 1);
            flags |= RTF_GATEWAY;
            if (r < 0)
                qv_error_msg_and_die("resolving %s", arg);
            if (r > 0)
                qv_error_msg_and_die("gateway %s is a NETWORK", arg);
            continue;
        }
        case KW_MSS:
            flags |= RTF_MSS;
            rt.rt_mss = qv_xgetularg10_bnd(arg, 64, 32768);
            continue;
        case KW_WINDOW:
            flags |= RTF_WINDOW;
            rt.rt_window = qv_xgetularg10_bnd(arg, 128, 2147483647);
            continue;
        case KW_IRTT: {
            flags |= RTF_IRTT;
            unsigned short v = (unsigned short)qv_xgetularg10(arg);
            long hz = sysconf(_SC_CLK_TCK);
            // Scales by the clock tick rate relative to 100 per second: at 100 ticks the value
            // stays as typed, at 1000 it is multiplied by 10. If sysconf fails, the factor is 1.
            rt.rt_irtt = (unsigned short)(v * (hz > 0 ? hz / 100 : 1));
            continue;
        }
        case KW_DEVICE:
            break;
        default:
            // A word that matches nothing names the device when it is last.
            if (args[1])
                qv_show_usage();
            arg = *args++;
            break;
        }
        // Reached only by "dev"/"device" and by a bare last word, as the other cases continue the
        // loop. Naming two devices is a usage error.
        if (device)
            qv_show_usage();
        device = arg;
    }

    if ((flags & RTF_REJECT) && !device)
        device = "lo";

    u32 m = ntohl(sin_of(&rt.rt_genmask)->sin_addr.s_addr);
    if (m) {
        u32 inv = ~m;
        if ((flags & RTF_HOST) && inv)
            qv_error_msg_and_die("netmask %.8x and host route conflict", inv);
        if (inv & (inv + 1))
            qv_error_msg_and_die("bogus netmask %s", netmask);
        if (ntohl(sin_of(&rt.rt_dst)->sin_addr.s_addr) & inv)
            qv_error_msg_and_die("netmask and route address conflict");
    }

    // Done after the mask checks, so a host route added without a netmask still gets the full one;
    // a delete keeps the mask as typed.
    if (action == ACTION_ADD && (flags & RTF_HOST)) {
        sin_of(&rt.rt_genmask)->sin_family = AF_INET;
        sin_of(&rt.rt_genmask)->sin_addr.s_addr = INADDR_BROADCAST;
    }

    rt.rt_flags = flags;
    rt.rt_dev = const_cast<char *>(device);

    int skfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (skfd < 0)
        qv_perror_msg_and_die("socket");
    if (ioctl(skfd, action == ACTION_ADD ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        qv_perror_msg_and_die("SIOC[ADD|DEL]RT");
    close(skfd);
}

void displayroutes(int noresolve, int other_columns) {
    FILE *fp = qv_xfopen("/proc/net/route", "re");
    qv_printf("Kernel IP routing table\n"
              "Destination     Gateway         Genmask         Flags %s Iface\n",
              other_columns ? "  MSS Window  irtt" : "Metric Ref    Use");
    char *line = nullptr;
    size_t cap = 0;
    // Drops the heading line; a table without even that is an error.
    if (getline(&line, &cap, fp) < 0)
        qv_error_msg_and_die("fscanf");
    while (getline(&line, &cap, fp) >= 0) {
        route_line r;
        int n = parse_route_line(line, &r);
        if (n < 0)
            continue; // white space only
        if (n != 11)
            qv_error_msg_and_die("fscanf");
        if (!(r.flags & RTF_UP))
            continue;
        // Room for "U" or "!", five letters and the NUL. A route that is up and has a gateway
        // shows as "UG".
        char flags[8];
        int i = 0;
        flags[i++] = (r.flags & RTF_REJECT) ? '!' : 'U';
        for (size_t j = 0; j < std::size(route_flag_masks); j++)
            if (r.flags & route_flag_masks[j])
                flags[i++] = route_flag_letters[j];
        flags[i] = '\0';

        struct sockaddr_in s;
        memset(&s, 0, sizeof s);
        s.sin_family = AF_INET;
        char sdest[16], sgw[16];
        s.sin_addr.s_addr = r.destination;
        INET_rresolve(sdest, sizeof sdest, &s, noresolve | 0x8000, r.mask);
        s.sin_addr.s_addr = r.gateway;
        INET_rresolve(sgw, sizeof sgw, &s, noresolve | 0x4000, r.mask);
        s.sin_addr.s_addr = r.mask;
        qv_printf("%-16s%-16s%-16s%-6s", sdest, sgw, inet_ntoa(s.sin_addr), flags);
        if (other_columns)
            qv_printf("%5d %-5d %6d %s\n", r.mtu, r.window, r.irtt, r.iface);
        else
            qv_printf("%-6d %-2d %7d %s\n", r.metric, r.refcnt, r.use, r.iface);
    }
    free(line);
    // getline returns -1 both at the end and on a read error, so the stream must be asked which it
    // was.
    if (ferror(fp))
        qv_error_msg_and_die("fscanf");
    fclose(fp);
}

} // namespace

// The widths and order of the conversions must match the kernel's columns: %63s leaves room for
// the NUL in iface, and the mask is the eighth field. Addresses are copied only if the count shows
// they were read, since the locals start out unset. On a short line the other members of r keep
// their old contents.
int parse_route_line(const char *line, route_line *r) {
    unsigned long d, g, m;
    int n = sscanf(line, "%63s%lx%lx%X%d%d%d%lx%d%d%d", r->iface, &d, &g, &r->flags, &r->refcnt,
                   &r->use, &r->metric, &m, &r->mtu, &r->window, &r->irtt);
    if (n >= 3) {
        r->destination = u32(d);
        r->gateway = u32(g);
    }
    if (n >= 8)
        r->mask = u32(m);
    return n;
}

int route_main(int argc, char **argv) {
    // "-net" and "-host" are words, not options: hide them from the option
    // parser.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-net") == 0 || strcmp(argv[i], "-host") == 0)
            argv[i][0] = '#';

    static constexpr char route_opts[] = "A:ne";
    constexpr u32 OPT_A = qv_opt_bit(route_opts, 'A'), OPT_n = qv_opt_bit(route_opts, 'n'),
                  OPT_e = qv_opt_bit(route_opts, 'e');
    char *family = nullptr;
    u32 opt = qv_getopt_ulflags(argc, argv, route_opts, &family);
    if ((opt & OPT_A) && strcmp(family, "inet") != 0)
        qv_show_usage();

    // With no words left after the options the table is printed; otherwise a verb and at least one
    // more word are required.
    char **args = argv + optind;
    if (!*args) {
        displayroutes((opt & OPT_n) ? NORESOLVE : 0, (opt & OPT_e) != 0);
        qv_xferror_stdout();
        qv_fflush_stdout_and_exit(0);
    }
    int what = route_kw_lookup(route_verbs, &args);
    if (!what || !*args)
        qv_show_usage();
    set_route(args, what);
    return 0;
}
