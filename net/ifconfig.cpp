// ifconfig: shows interfaces, or applies settings to one interface word by
// word; the exit status counts the words that failed.
#include "core/entries.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <net/if_arp.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "net/interface.h"

namespace {

// Prefix bits: what a word does written without or with a leading "-".
enum : u8 {
    // An option's prefix says which forms are legal and what they do: arp has A_CLR | A_SET_DASH,
    // so arp clears IFF_NOARP and -arp sets it. A form without a bit is an error.
    A_CLR = 0x01,
    A_CLR_DASH = 0x02,
    A_SET = 0x04,
    A_SET_DASH = 0x08,
    A_ARG = 0x10,
    A_ARG_DASH = 0x20,
    A_NO_DASH = A_CLR | A_SET | A_ARG,
    A_DASH = A_CLR_DASH | A_SET_DASH | A_ARG_DASH,
    A_ANY_ARG = A_ARG | A_ARG_DASH,
    A_ANY_SET = A_SET | A_SET_DASH,
};

// Argument bits.
enum : u8 {
    ARG_RESOLVE = 0x01,
    ARG_SOCKADDR = 0x02,
    ARG_REQUIRED = 0x10,
    ARG_NETMASK = 0x20,
    ARG_SET_FLAGS = 0x40,
    ARG_ALIAS_CHECK = 0x80,
};

struct arg_request {
    const char *text;
    unsigned long request;
};

// Rows pair by position with the first eight of ifconfig_options, and the last row serves the bare
// address. SIOCSIFDSTADDR stands twice because dstaddr and pointopoint each need a row in their
// own place.
constexpr arg_request ifconfig_arg_requests[] = {
    {"SIOCSIFMETRIC", SIOCSIFMETRIC},   {"SIOCSIFMTU", SIOCSIFMTU},
    {"SIOCSIFTXQLEN", SIOCSIFTXQLEN},   {"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
    {"SIOCSIFNETMASK", SIOCSIFNETMASK}, {"SIOCSIFBRDADDR", SIOCSIFBRDADDR},
    {"SIOCSIFHWADDR", SIOCSIFHWADDR},   {"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
    {"SIOCSIFADDR", SIOCSIFADDR},
};

struct ifconfig_option {
    const char *word;
    u8 prefix;
    u8 args;
    u16 flags;
};

constexpr ifconfig_option ifconfig_options[] = {
    {"metric", A_ARG, ARG_REQUIRED, 0},
    {"mtu", A_ARG, ARG_REQUIRED, 0},
    {"txqueuelen", A_ARG, ARG_REQUIRED, 0},
    {"dstaddr", A_ARG, ARG_REQUIRED | ARG_SOCKADDR | ARG_RESOLVE, 0},
    {"netmask", A_ARG, ARG_REQUIRED | ARG_NETMASK | ARG_SOCKADDR | ARG_RESOLVE, 0},
    {"broadcast", A_ARG | A_CLR_DASH, ARG_REQUIRED | ARG_SET_FLAGS | ARG_SOCKADDR | ARG_RESOLVE,
     IFF_BROADCAST},
    {"hw", A_ARG, ARG_REQUIRED | ARG_SOCKADDR, 0},
    {"pointopoint", A_ARG | A_CLR_DASH, ARG_REQUIRED | ARG_SET_FLAGS | ARG_SOCKADDR | ARG_RESOLVE,
     IFF_POINTOPOINT},
    {"arp", A_CLR | A_SET_DASH, 0, IFF_NOARP},
    {"trailers", A_CLR | A_SET_DASH, 0, IFF_NOTRAILERS},
    {"promisc", A_SET | A_CLR_DASH, 0, IFF_PROMISC},
    {"multicast", A_SET | A_CLR_DASH, 0, IFF_MULTICAST},
    {"allmulti", A_SET | A_CLR_DASH, 0, IFF_ALLMULTI},
    {"dynamic", A_SET | A_CLR_DASH, 0, IFF_DYNAMIC},
    {"up", A_SET, 0, IFF_UP | IFF_RUNNING},
    {"down", A_CLR, 0, IFF_UP},
    // Any other word: an address, then up and running.
    {nullptr, 0, ARG_ALIAS_CHECK | ARG_SET_FLAGS | ARG_SOCKADDR | ARG_RESOLVE, IFF_UP | IFF_RUNNING},
};
// The 8 are the words from arp to down, which take no argument and have no request. This catches a
// missing row but not two rows swapped.
static_assert(std::size(ifconfig_options) == std::size(ifconfig_arg_requests) + 8);

int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // tolower needs an unsigned char value; a negative char would be outside its range.
    c = char(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Six groups of one or two hex digits, colons between them optional.
bool in_ether(const char *bufp, struct sockaddr *sap) {
    u8 *ptr = reinterpret_cast<u8 *>(sap->sa_data);
    for (int i = 0; i < 6; i++) {
        if (i > 0 && *bufp == ':')
            bufp++;
        // Text that ends early also fails here, as the terminator is no hex digit. 0:1a:2B3c4d5e
        // gives the bytes 00 1a 2b 3c 4d 5e: a single digit must be followed by a colon or the
        // end, while full pairs may run on.
        int hi = hexval(*bufp);
        if (hi < 0)
            return false;
        bufp++;
        int lo = hexval(*bufp);
        unsigned val;
        if (lo >= 0) {
            val = unsigned(hi << 4 | lo);
            bufp++;
        } else if (*bufp == ':' || *bufp == '\0') {
            val = unsigned(hi);
        } else {
            return false;
        }
        ptr[i] = u8(val);
    }
    if (*bufp != '\0')
        return false;
    sap->sa_family = ARPHRD_ETHER;
    return true;
}

// A request on the interface; a name the request record cannot hold would
// be cut to another interface's name, so it names none.
int if_request(int fd, unsigned long request, struct ifreq *ifr, bool name_fits) {
    if (!name_fits) {
        errno = ENODEV;
        return -1;
    }
    return ioctl(fd, request, ifr);
}

} // namespace

int ifconfig_main(int argc, char **argv) {
    (void)argc;
    ++argv;
    if (*argv && strcmp(*argv, "-a") == 0) {
        interface_opt_a = 1;
        ++argv;
    }
    // Fewer than two words means display, and display_interfaces ends the process. The code below
    // counts on that, since it needs an interface name and at least one setting word.
    if (!*argv || !argv[1])
        display_interfaces(*argv);

    int sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0)
        qv_perror_msg_and_die("socket");

    // One request record serves all words. The arguments and replies of the ioctls go into its
    // union while the name stays, so the name is filled in once.
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    const char *ifname = *argv;
    bool name_fits = strlen(ifname) < sizeof ifr.ifr_name;
    safe_strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);

    // A failed word adds one and the loop goes on, so later words are still applied.
    unsigned goterr = 0;
    bool netmask_given = false;
    while (*++argv) {
        const char *word = *argv;
        u8 mask = A_NO_DASH;
        if (*word == '-') {
            ++word;
            mask = A_DASH;
        }
        const ifconfig_option *op = ifconfig_options;
        for (; op->word; op++)
            if (strcmp(word, op->word) == 0)
                break;
        const arg_request *req = nullptr;
        u8 a1op = op->args;
        const char *arg = nullptr;
        if (op->word) {
            // What remains is the action for this form: -promisc leaves A_CLR_DASH and so clears
            // the flag, while -mtu leaves 0 and counts as an error.
            mask &= op->prefix;
            if (!mask) {
                ++goterr;
                continue;
            }
            // Just the argument form reads a value: broadcast takes the next word, whereas
            // -broadcast leaves A_CLR_DASH, keeps req null and goes straight to the flags.
            if (mask & A_ANY_ARG) {
                req = &ifconfig_arg_requests[op - ifconfig_options];
                if ((a1op & ARG_NETMASK) && netmask_given)
                    qv_show_usage();
                if (!argv[1])
                    qv_show_usage();
                arg = *++argv;
            }
        } else {
            req = &ifconfig_arg_requests[std::size(ifconfig_arg_requests) - 1];
            // The word is used whole, with any leading dash, because it is taken as an address and
            // not as an option.
            arg = *argv;
            mask = A_SET;
        }

        if (req) {
            if (a1op & ARG_NETMASK)
                netmask_given = true;
            if (a1op & ARG_SOCKADDR) {
                if (a1op & ARG_RESOLVE) {
                    char host[128];
                    safe_strncpy(host, arg, sizeof host);
                    struct sockaddr_in sai;
                    memset(&sai, 0, sizeof sai);
                    sai.sin_family = AF_INET;
                    sai.sin_port = 0;
                    // A host name lookup comes last, after the default word and dotted notation,
                    // so numeric addresses need none.
                    if (strcmp(host, qv_INET_default) == 0) {
                        sai.sin_addr.s_addr = INADDR_ANY;
                    } else if (!inet_aton(host, &sai.sin_addr)) {
                        struct hostent *hp = gethostbyname(host);
                        if (!hp || hp->h_addrtype != AF_INET || !hp->h_addr_list[0]) {
                            ++goterr;
                            continue;
                        }
                        memcpy(&sai.sin_addr, hp->h_addr_list[0], sizeof sai.sin_addr);
                    }
                    memcpy(&ifr.ifr_addr, &sai, sizeof sai);
                } else {
                    // "hw ether ADDRESS"
                    if (strcmp(arg, "ether") != 0 || !argv[1])
                        qv_show_usage();
                    char host[128];
                    safe_strncpy(host, *++argv, sizeof host);
                    struct sockaddr sa;
                    memset(&sa, 0, sizeof sa);
                    if (!in_ether(host, &sa)) {
                        qv_error_msg("invalid hw-addr %s", host);
                        ++goterr;
                        continue;
                    }
                    memcpy(&ifr.ifr_hwaddr, &sa, sizeof sa);
                }
            } else {
                // No check: a word that is not a number sends 0, and the
                // kernel decides.
                int i = int(strtoul(arg, nullptr, 0));
                // metric, mtu and txqueuelen all use an int at the start of the union, so one copy
                // serves the three.
                memcpy(&ifr.ifr_ifru, &i, sizeof i);
            }
            if (if_request(sockfd, req->request, &ifr, name_fits) < 0) {
                perror(req->text);
                ++goterr;
                continue;
            }
            // An alias name that ends in a dash, such as eth0:1-, skips the flag step once the
            // address request has succeeded.
            if (a1op & ARG_ALIAS_CHECK) {
                const char *colon = strchr(ifname, ':');
                if (colon && ifname[strlen(ifname) - 1] == '-')
                    continue;
            }
            if (!(a1op & ARG_SET_FLAGS))
                continue;
            // An argument word has just A_ARG left in mask, which would select clearing below.
            // With A_SET, a successful broadcast ADDRESS also sets IFF_BROADCAST.
            mask = A_SET;
        }

        // The current flags are read first and written back with just the option's bits changed,
        // so the other flags survive.
        if (if_request(sockfd, SIOCGIFFLAGS, &ifr, name_fits) < 0) {
            perror("SIOCGIFFLAGS");
            ++goterr;
            continue;
        }
        if (mask & A_ANY_SET)
            ifr.ifr_flags = short(ifr.ifr_flags | op->flags);
        else
            ifr.ifr_flags = short(ifr.ifr_flags & ~op->flags);
        if (if_request(sockfd, SIOCSIFFLAGS, &ifr, name_fits) < 0) {
            perror("SIOCSIFFLAGS");
            ++goterr;
        }
    }
    // An exit status holds 8 bits: more failures must not wrap to success.
    return goterr > 255 ? 255 : int(goterr);
}
