// Interface status display (the classic multi-line layout) and the IPv4
// name helpers shared by ifconfig and route.
#include "net/interface.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The list is kept in nstrcmp order with one record per name, linked both ways by
// add_interface_sorted. Both pointers are null when it is empty, and an insert at either end must
// update the matching one.
interface_record *interface_list, *interface_list_tail;
int interface_opt_a;

namespace {

int interface_query_socket = -1;
// Set when the whole of /proc/net/dev is read, so a second call returns at once. A read for one
// target may stop early and therefore does not set it.
int proc_net_dev_done;

const char proc_net_dev_path[] = "/proc/net/dev";

// ---- address families --------------------------------------------------------

const char *inet_sprint_addr(const struct sockaddr *sap, int numeric);
const char *unspec_sprint_addr(const struct sockaddr *sap, int numeric);

// fd caches the family's socket, with -1 for not open, which is why the table below cannot be
// const. sprint may return a static buffer that its next call overwrites.
struct aftype_entry {
    const char *name;
    const char *title;
    int family;
    int alen;
    const char *(*sprint)(const struct sockaddr *, int);
    int fd;
};

aftype_entry aftypes_table[] = {
    {"inet", "DARPA Internet", AF_INET, 4, inet_sprint_addr, -1},
    {"unspec", "UNSPEC", 0, 0, unspec_sprint_addr, -1},
};

// Family 0 asks for all families. The row with family 0 has no socket and is skipped, sockets
// already open are reused, and the last usable one is returned, or -1 after a message.
int open_af_sockets(int family) {
    int sfd = -1;
    for (aftype_entry &af : aftypes_table) {
        if (af.family == 0 || (family && af.family != family))
            continue;
        if (af.fd == -1)
            af.fd = socket(af.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (af.fd >= 0)
            sfd = af.fd;
    }
    if (sfd < 0)
        qv_error_msg("No usable address families found.");
    return sfd;
}

const aftype_entry *find_aftype(int family) {
    for (const aftype_entry &af : aftypes_table)
        if (af.family == family)
            return &af;
    return nullptr;
}

// This opens nothing: it gives -1 for an unknown family and also while open_af_sockets has not yet
// opened that one.
int aftype_socket(int family) {
    const aftype_entry *af = find_aftype(family);
    return af ? af->fd : -1;
}

// ---- hardware types ------------------------------------------------------------

const char *print_ether_addr(const u8 *ptr);
const char *unspec_print_hex(const u8 *ptr);

// alen is how many address bytes print_interface tests for being all zero, and a null print means
// that no HWaddr field is shown.
struct hwtype_entry {
    const char *name;
    const char *title;
    int type;
    int alen;
    const char *(*print)(const u8 *);
    int suppress_null_addr;
};

// The row with type -1 must stay: print_interface falls back on it without a null test, and
// fetch_interface stores -1 when the hardware address query fails.
constexpr hwtype_entry hwtypes_table[] = {
    {"loop", "Local Loopback", 772, 0, nullptr, 0},
    {"ether", "Ethernet", 1, 6, print_ether_addr, 0},
    {"ppp", "Point-Point Protocol", 512, 0, nullptr, 0},
    {"unspec", "UNSPEC", -1, 0, unspec_print_hex, 0},
};

const hwtype_entry *find_hwtype(int type) {
    for (const hwtype_entry &hw : hwtypes_table)
        if (hw.type == type)
            return &hw;
    return nullptr;
}

const char *print_ether_addr(const u8 *ptr) {
    static char buff[sizeof "00:00:00:00:00:00"];
    snprintf(buff, sizeof buff, "%02X:%02X:%02X:%02X:%02X:%02X", ptr[0], ptr[1], ptr[2], ptr[3],
             ptr[4], ptr[5]);
    return buff;
}

// ptr must give 16 readable bytes. Each takes three characters, so 48 are written plus a
// terminator, and the last dash is then overwritten to end the text.
const char *unspec_print_hex(const u8 *ptr) {
    static char buff[16 * 3 + 1];
    char *p = buff;
    for (int i = 0; i < 16; i++)
        p += sprintf(p, "%02X-", ptr[i]);
    p[-1] = '\0';
    return buff;
}

const char *unspec_sprint_addr(const struct sockaddr *sap, int numeric) {
    (void)numeric;
    if (sap->sa_family == 0xFFFF || sap->sa_family == 0)
        return "[NONE SET]";
    // sa_data is 14 bytes, so the last two of the 16 that unspec_print_hex reads come from the
    // zero fill.
    u8 data[16] = {};
    memcpy(data, sap->sa_data, sizeof sap->sa_data);
    return unspec_print_hex(data);
}

const char *inet_sprint_addr(const struct sockaddr *sap, int numeric) {
    static char buff[128];
    if (sap->sa_family == 0xFFFF || sap->sa_family == 0)
        return "[NONE SET]";
    struct sockaddr_in sin;
    memcpy(&sin, sap, sizeof sin);
    if (INET_rresolve(buff, sizeof buff, &sin, numeric, 0xffffff00) != 0)
        return nullptr;
    return buff;
}

constexpr struct {
    unsigned short mask;
    const char *word;
} interface_flag_words[] = {
    {IFF_UP, "UP "},
    {IFF_BROADCAST, "BROADCAST "},
    {IFF_DEBUG, "DEBUG "},
    {IFF_LOOPBACK, "LOOPBACK "},
    {IFF_POINTOPOINT, "POINTOPOINT "},
    {IFF_NOTRAILERS, "NOTRAILERS "},
    {IFF_RUNNING, "RUNNING "},
    {IFF_NOARP, "NOARP "},
    {IFF_PROMISC, "PROMISC "},
    {IFF_ALLMULTI, "ALLMULTI "},
    {IFF_SLAVE, "SLAVE "},
    {IFF_MASTER, "MASTER "},
    {IFF_MULTICAST, "MULTICAST "},
};

constexpr const char *media_names[] = {"unknown",  "10base2",   "10baseT", "AUI",
                                       "100baseT", "100baseTX", "100baseFX"};

// ---- the list ------------------------------------------------------------------

// Order of two names with embedded numbers compared by value: negative when
// a sorts before b, 0 when equal, positive after.
int nstrcmp(const char *a, const char *b) {
    // Both markers point at the start of the digit run being compared. For eth2 and eth10 they
    // stand on 2 and 10 when the characters differ, so the result is -1, where plain character
    // order would put eth10 first. For eth1 and eth10 the terminator meets 0, and the byte
    // difference puts the shorter name first.
    const char *a_num = a, *b_num = b;
    while (*a == *b) {
        if (*a == '\0')
            return 0;
        if (!isdigit(static_cast<unsigned char>(*a)) && isdigit(static_cast<unsigned char>(a[1]))) {
            a_num = a + 1;
            b_num = b + 1;
        }
        a++;
        b++;
    }
    if (isdigit(static_cast<unsigned char>(*a)) && isdigit(static_cast<unsigned char>(*b)))
        return atoi(a_num) > atoi(b_num) ? 1 : -1;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int read_ifconf_list() {
    int skfd = aftype_socket(AF_INET);
    if (skfd < 0) {
        qv_perror_msg("warning: no inet socket available");
        skfd = open_af_sockets(0);
        if (skfd < 0)
            return -1;
    }
    struct ifconf ifc;
    ifc.ifc_buf = nullptr;
    int numreqs = 30;
    for (;;) {
        ifc.ifc_len = int(sizeof(struct ifreq)) * numreqs;
        ifc.ifc_buf = static_cast<char *>(xrealloc(ifc.ifc_buf, size_t(ifc.ifc_len)));
        int asked = ifc.ifc_len;
        if (ioctl(skfd, SIOCGIFCONF, &ifc) < 0) {
            perror("SIOCGIFCONF");
            free(ifc.ifc_buf);
            return -1;
        }
        // A full buffer may mean that there was more to give, so the query is repeated with ten
        // more slots until some room is left. Exactly 30 entries in 30 slots thus cause a second
        // call with 40.
        if (ifc.ifc_len < asked)
            break;
        numreqs += 10;
    }
    const struct ifreq *ifr = ifc.ifc_req;
    for (int n = 0; n + int(sizeof(struct ifreq)) <= ifc.ifc_len; n += int(sizeof(struct ifreq))) {
        char name[IFNAMSIZ];
        memcpy(name, ifr->ifr_name, IFNAMSIZ - 1);
        name[IFNAMSIZ - 1] = '\0';
        // A name already known from /proc/net/dev gets its existing record back, so running both
        // readers makes no duplicates.
        add_interface_sorted(name);
        ifr++;
    }
    free(ifc.ifc_buf);
    return 0;
}

int read_proc_net_dev(const char *target) {
    if (proc_net_dev_done)
        return 0;
    if (target == nullptr)
        proc_net_dev_done = 1;
    FILE *fh = fopen(proc_net_dev_path, "re");
    if (fh == nullptr) {
        qv_perror_msg("Warning: cannot open %s. Limited output.", proc_net_dev_path);
        return read_ifconf_list();
    }
    int err = read_proc_net_dev_stream(fh, target);
    if (err < 0) {
        perror(proc_net_dev_path);
        // A failed read takes the flag back, so a later call can try again.
        proc_net_dev_done = 0;
    }
    fclose(fh);
    return err;
}

// One 32-byte request named after the record.
void name_request(struct ifreq *ifr, const interface_record *ife) {
    // The zero fill matters when a record is reused, because the last reply still lies in the
    // union that carries the next request's input.
    memset(ifr, 0, sizeof *ifr);
    memcpy(ifr->ifr_name, ife->name, sizeof ife->name);
}

// A failed flags query ends with -1. The later queries fall back on neutral values instead, so a
// device that lacks one property is still shown.
int fetch_interface(interface_record *ife) {
    int skfd = interface_query_socket;
    struct ifreq ifr;

    name_request(&ifr, ife);
    if (ioctl(skfd, SIOCGIFFLAGS, &ifr) < 0) {
        int e = errno;
        qv_error_msg("%s: error fetching interface information: %s\n", ife->name,
                     e == ENODEV ? "Device not found" : strerror(e));
        return -1;
    }
    ife->flags = short(ifr.ifr_flags);

    name_request(&ifr, ife);
    if (ioctl(skfd, SIOCGIFHWADDR, &ifr) >= 0) {
        memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, 8);
        ife->type = short(ifr.ifr_hwaddr.sa_family);
    } else {
        // No hardware address: shown as a type without a row.
        memset(ife->hwaddr, 0, sizeof ife->hwaddr);
        ife->type = -1;
    }

    name_request(&ifr, ife);
    ife->metric = ioctl(skfd, SIOCGIFMETRIC, &ifr) < 0 ? 0 : ifr.ifr_metric;
    name_request(&ifr, ife);
    ife->mtu = ioctl(skfd, SIOCGIFMTU, &ifr) < 0 ? 0 : ifr.ifr_mtu;
    name_request(&ifr, ife);
    if (ioctl(skfd, SIOCGIFMAP, &ifr) == 0)
        ife->map = ifr.ifr_map;
    else
        memset(&ife->map, 0, sizeof ife->map);
    name_request(&ifr, ife);
    // -1 marks the queue length as unknown, and print_interface then leaves the field out.
    ife->tx_queue_len = ioctl(skfd, SIOCGIFTXQLEN, &ifr) < 0 ? -1 : ifr.ifr_qlen;

    int fd = aftype_socket(AF_INET);
    if (fd >= 0) {
        name_request(&ifr, ife);
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
            ife->has_ip = 1;
            ife->addr = ifr.ifr_addr;
            struct {
                unsigned long request;
                struct sockaddr *dst;
            } const more[] = {
                {SIOCGIFDSTADDR, &ife->dstaddr},
                {SIOCGIFBRDADDR, &ife->broadaddr},
                {SIOCGIFNETMASK, &ife->netmask},
            };
            // name_request must run for each query, since a reply replaces what the record held. A
            // zeroed address has family 0, which inet_sprint_addr shows as [NONE SET].
            for (const auto &q : more) {
                name_request(&ifr, ife);
                if (ioctl(fd, q.request, &ifr) >= 0)
                    *q.dst = ifr.ifr_addr;
                else
                    memset(q.dst, 0, sizeof *q.dst);
            }
        } else {
            memset(&ife->addr, 0, sizeof ife->addr);
        }
    }
    return 0;
}

int print_interface_if_up(interface_record *ife, const int *opt_a) {
    int res = fetch_interface(ife);
    if (res >= 0 && ((ife->flags & IFF_UP) || *opt_a))
        print_interface(ife);
    return res;
}

} // namespace

// ---- list and /proc/net/dev ------------------------------------------------------

interface_record *add_interface_sorted(const char *name) {
    interface_record *ife;
    // The search runs from the tail, so names that arrive in order are appended after one
    // comparison. With eth0 and eth2 listed, eth1 passes eth2 and stops at eth0. A null ife after
    // the loop means the new record becomes the head.
    for (ife = interface_list_tail; ife; ife = ife->prev) {
        int n = nstrcmp(ife->name, name);
        if (n == 0)
            return ife;
        if (n < 0)
            break;
    }
    interface_record *nw = static_cast<interface_record *>(xcalloc(1, sizeof *nw));
    safe_strncpy(nw->name, name, IFNAMSIZ);
    nw->prev = ife;
    // The old successor must be taken before ife->next changes; null means that nothing follows,
    // so the new record becomes the tail.
    interface_record *after = ife ? ife->next : interface_list;
    nw->next = after;
    if (after)
        after->prev = nw;
    else
        interface_list_tail = nw;
    if (ife)
        ife->next = nw;
    else
        interface_list = nw;
    return nw;
}

// name needs IFNAMSIZ bytes and comes back empty when the line has no usable name. Otherwise the
// result points just past the colon that ends the name, where the counters begin.
const char *get_name(char *name, const char *line) {
    while (isspace(static_cast<unsigned char>(*line)))
        line++;
    const char *start = line;
    const char *p = line;
    while (*p && *p != ':' && !isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p != ':') {
        name[0] = '\0';
        return start + (*start ? 1 : 0);
    }
    // An alias line: "eth0:1: ..." names eth0:1.
    const char *q = p + 1;
    // Digits after the first colon are part of the name just when another colon ends them. In
    // eth0:1234 5 the digits stop at a blank, so the name is eth0 and 1234 is the first counter.
    while (isdigit(static_cast<unsigned char>(*q)))
        q++;
    if (*q == ':')
        p = q;
    size_t len = size_t(p - start);
    if (len >= IFNAMSIZ) {
        name[0] = '\0';
        return start + 1;
    }
    memcpy(name, start, len);
    name[len] = '\0';
    return p + 1;
}

int proc_net_dev_version(const char *header) {
    // This word is tested first, because a header that holds both words must give 2.
    if (strstr(header, "compressed"))
        return 2;
    if (strstr(header, "bytes"))
        return 1;
    return 0;
}

void parse_dev_counters(const char *rest, int version, interface_counters *c) {
    // The columns each layout has, in file order; the others stay 0.
    enum { RXB, RXP, RXE, RXD, RXF, RXFR, RXC, RXM, TXB, TXP, TXE, TXD, TXF, COLL, TXCA, TXC };
    static constexpr signed char v2[] = {RXB, RXP, RXE, RXD, RXF, RXFR, RXC, RXM,
                                         TXB, TXP, TXE, TXD, TXF, COLL, TXCA, TXC, -1};
    static constexpr signed char v1[] = {RXB, RXP, RXE, RXD, RXF,  RXFR, TXB,
                                         TXP, TXE, TXD, TXF, COLL, TXCA, -1};
    static constexpr signed char v0[] = {RXP, RXE, RXD, RXF, RXFR, TXP,
                                         TXE, TXD, TXF, COLL, TXCA, -1};
    const signed char *cols = version == 2 ? v2 : version == 1 ? v1 : v0;
    memset(c, 0, sizeof *c);
    // The two tables share the column numbers, and each column has a pointer in exactly one of
    // them: bytes and packets go to wide, the rest to narrow. wide stops after TXP, so its size is
    // checked before indexing.
    unsigned long long *wide[] = {&c->rx_bytes, &c->rx_packets, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,      nullptr,        &c->tx_bytes, &c->tx_packets};
    u32 *narrow[] = {nullptr,           nullptr,           &c->rx_errors,     &c->rx_dropped,
                     &c->rx_fifo_errors, &c->rx_frame_errors, &c->rx_compressed, &c->rx_multicast,
                     nullptr,           nullptr,           &c->tx_errors,     &c->tx_dropped,
                     &c->tx_fifo_errors, &c->collisions,    &c->tx_carrier_errors,
                     &c->tx_compressed};
    const char *p = rest;
    for (const signed char *col = cols; *col >= 0; col++) {
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        // Anything but a digit ends the scan, and the remaining counters stay 0. This also keeps a
        // minus sign from strtoull, which would accept it and wrap the value.
        if (!isdigit(static_cast<unsigned char>(*p)))
            break;
        char *end;
        // strtoull does not clear errno, so an old ERANGE would be mistaken for an overflow of
        // this number.
        errno = 0;
        unsigned long long v = strtoull(p, &end, 10);
        if (errno == ERANGE)
            v = ~0ULL;
        p = end;
        if (*col < int(std::size(wide)) && wide[*col])
            *wide[*col] = v;
        else
            *narrow[*col] = u32(v);
    }
}

int read_proc_net_dev_stream(FILE *fh, const char *target) {
    char buf[512];
    int version = 0;
    bool overlong = false;
    int header = 0;
    while (fgets(buf, sizeof buf, fh)) {
        // fgets cuts a line at 511 characters, so a buffer without a newline is a fragment, unless
        // the file just ends without one.
        bool whole = strchr(buf, '\n') != nullptr || feof(fh);
        // The rest of a line longer than the buffer is not a line of its own.
        if (overlong) {
            overlong = !whole;
            continue;
        }
        if (!whole) {
            overlong = true;
            if (header >= 2)
                continue; // skipped whole: a cut line would give wrong counters
        }
        // The first two lines are headings, and the second decides the column layout. An overlong
        // heading still counts, judged by its first piece.
        if (header < 2) {
            if (++header == 2)
                version = proc_net_dev_version(buf);
            continue;
        }
        char name[IFNAMSIZ];
        const char *rest = get_name(name, buf);
        if (name[0] == '\0')
            continue; // a name no interface can have
        interface_record *ife = add_interface_sorted(name);
        parse_dev_counters(rest, version, &ife->counters);
        ife->statistics_valid = 1;
        // Records for the interfaces before the target have been added by now, so a targeted read
        // leaves a partial list.
        if (target && strcmp(target, name) == 0)
            break;
    }
    return ferror(fh) ? -1 : 0;
}

// ---- printing ------------------------------------------------------------------

void print_scaled_bytes(unsigned long long value, const char *end) {
    static constexpr const char *ext[] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long int_part = value;
    unsigned frac_part = 0;
    int i = 0;
    while (i < 4 && int_part >= 1024) {
        // The tenth comes from the remainder of the last division and is cut, not rounded. 1536
        // leaves 512, and 512 * 10 / 1024 is 5, so it shows as 1.5 KiB. Four steps reach Ti, and
        // larger values stay in that unit.
        frac_part = unsigned(((int_part % 1024) * 10) / 1024);
        int_part /= 1024;
        i++;
    }
    qv_printf("X bytes:%llu (%llu.%u %sB)%s", value, int_part, frac_part, ext[i], end);
}

void print_interface(const interface_record *ptr) {
    // This lookup and the one for the hardware type end on a real row, because family 0 and type
    // -1 are in the tables; the pointers are used below without tests.
    const aftype_entry *ap = find_aftype(ptr->addr.sa_family);
    if (ap == nullptr)
        ap = find_aftype(0);
    const hwtype_entry *hw = find_hwtype(ptr->type);
    if (hw == nullptr)
        hw = find_hwtype(-1);
    bool can_compress = ptr->type == 257 || ptr->type == 259;

    qv_printf("%-9.9s Link encap:%s  ", ptr->name, hw->title);
    if (hw->print) {
        bool null_addr = true;
        for (int i = 0; i < hw->alen; i++)
            if (ptr->hwaddr[i])
                null_addr = false;
        if (!(null_addr && hw->suppress_null_addr)) {
            u8 bytes[32];
            memcpy(bytes, ptr->hwaddr, sizeof bytes);
            qv_printf("HWaddr %s  ", hw->print(bytes));
        }
    }
    if (ptr->flags & IFF_PORTSEL) {
        unsigned port = ptr->map.port;
        qv_printf("Media:%s", port < std::size(media_names) ? media_names[port] : "unknown");
        if (ptr->flags & IFF_AUTOMEDIA)
            qv_printf("(auto)");
    }
    qv_printf("\n");

    if (ptr->has_ip) {
        // Each address gets its own qv_printf, because sprint reuses one static buffer: two calls
        // in one argument list would show the same text twice. The 1 asks for dotted notation, so
        // no name lookup takes place.
        qv_printf("          %s addr:%s ", ap->name, ap->sprint(&ptr->addr, 1));
        if (ptr->flags & IFF_POINTOPOINT)
            qv_printf(" P-t-P:%s ", ap->sprint(&ptr->dstaddr, 1));
        if (ptr->flags & IFF_BROADCAST)
            qv_printf(" Bcast:%s ", ap->sprint(&ptr->broadaddr, 1));
        qv_printf(" Mask:%s\n", ap->sprint(&ptr->netmask, 1));
    }

    qv_printf("          ");
    if (ptr->flags == 0) {
        qv_printf("[NO FLAGS] ");
    } else {
        for (const auto &f : interface_flag_words)
            if (ptr->flags & f.mask)
                qv_printf("%s", f.word);
    }
    // A metric of 0, which also stands for a failed query, is shown as 1.
    qv_printf(" MTU:%d  Metric:%d\n", ptr->mtu, ptr->metric ? ptr->metric : 1);

    if (ptr->statistics_valid) {
        const interface_counters &s = ptr->counters;
        qv_printf("          RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n",
                  s.rx_packets, (unsigned long)s.rx_errors, (unsigned long)s.rx_dropped,
                  (unsigned long)s.rx_fifo_errors, (unsigned long)s.rx_frame_errors);
        if (can_compress)
            qv_printf("             compressed:%lu\n", (unsigned long)s.rx_compressed);
        qv_printf("          TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n",
                  s.tx_packets, (unsigned long)s.tx_errors, (unsigned long)s.tx_dropped,
                  (unsigned long)s.tx_fifo_errors, (unsigned long)s.tx_carrier_errors);
        qv_printf("          collisions:%lu ", (unsigned long)s.collisions);
        if (can_compress)
            qv_printf("compressed:%lu ", (unsigned long)s.tx_compressed);
        if (ptr->tx_queue_len != -1)
            qv_printf("txqueuelen:%d ", ptr->tx_queue_len);
        // print_scaled_bytes begins its text with X, so the R here and the T passed as the end
        // text complete RX and TX. The order of these calls makes the line.
        qv_printf("\n          R");
        print_scaled_bytes(s.rx_bytes, "  T");
        print_scaled_bytes(s.tx_bytes, "\n");
    }

    if (ptr->map.irq || ptr->map.mem_start || ptr->map.dma || ptr->map.base_addr) {
        qv_printf("          ");
        if (ptr->map.irq)
            qv_printf("Interrupt:%d ", ptr->map.irq);
        if (ptr->map.base_addr >= 0x100)
            qv_printf("Base address:0x%lx ", (unsigned long)ptr->map.base_addr);
        if (ptr->map.mem_start)
            qv_printf("Memory:%lx-%lx ", (unsigned long)ptr->map.mem_start,
                      (unsigned long)ptr->map.mem_end);
        if (ptr->map.dma)
            qv_printf("DMA chan:%x ", ptr->map.dma);
        qv_printf("\n");
    }
    qv_printf("\n");
}

// Control does not come back to the caller: the paths through here end the process, with status 1
// for a negative result.
void display_interfaces(const char *name) {
    interface_query_socket = open_af_sockets(0);
    if (interface_query_socket < 0)
        qv_perror_msg_and_die("socket");
    int res;
    if (name == nullptr) {
        res = 0;
        if (interface_list == nullptr) {
            // Both sources are read: /proc/net/dev brings the counters, and SIOCGIFCONF adds names
            // that it did not list.
            res = read_proc_net_dev(nullptr);
            if (res == 0)
                res = read_ifconf_list();
        }
        if (res >= 0) {
            for (interface_record *ife = interface_list; ife; ife = ife->next) {
                // The first interface whose query fails ends the listing, and its -1 becomes exit
                // status 1.
                res = print_interface_if_up(ife, &interface_opt_a);
                if (res)
                    break;
            }
        }
    } else if (strlen(name) >= IFNAMSIZ) {
        // Cut to fit, the name would show another interface.
        qv_error_msg("%s: error fetching interface information: %s\n", name, "Device not found");
        res = -1;
    } else {
        res = read_proc_net_dev(name);
        if (res >= 0) {
            // The record is made even if /proc/net/dev had no such name, so it is fetch_interface
            // that decides whether the interface exists. Without counters, the statistics lines
            // are left out.
            interface_record *ife = add_interface_sorted(name);
            res = fetch_interface(ife);
            if (res >= 0)
                print_interface(ife);
        }
    }
    qv_fflush_stdout_and_exit(res < 0 ? 1 : 0);
}

// ---- IPv4 names ------------------------------------------------------------------

int INET_resolve(const char *name, struct sockaddr_in *s_in, int host_first) {
    // Result 0 means a host address, 1 a network or the default word, and -1 no match. Dotted text
    // is tried before names, and host_first decides whether hosts or networks are searched first.
    memset(s_in, 0, sizeof *s_in);
    s_in->sin_family = AF_INET;
    s_in->sin_port = 0;
    if (strcmp(name, qv_INET_default) == 0) {
        s_in->sin_addr.s_addr = INADDR_ANY;
        return 1;
    }
    if (inet_aton(name, &s_in->sin_addr))
        return 0;
    struct hostent *hp;
    if (host_first && (hp = gethostbyname(name)) != nullptr && hp->h_addrtype == AF_INET &&
        hp->h_addr_list[0]) {
        memcpy(&s_in->sin_addr, hp->h_addr_list[0], sizeof s_in->sin_addr);
        return 0;
    }
    if (struct netent *np = getnetbyname(name)) {
        // getnetbyname gives the number in host byte order, while sin_addr needs network order.
        s_in->sin_addr.s_addr = htonl(np->n_net);
        return 1;
    }
    if (!host_first && (hp = gethostbyname(name)) != nullptr && hp->h_addrtype == AF_INET &&
        hp->h_addr_list[0]) {
        memcpy(&s_in->sin_addr, hp->h_addr_list[0], sizeof s_in->sin_addr);
        return 0;
    }
    errno = h_errno;
    return -1;
}

namespace {

// host is part of the key, as the same number may have one name as a host and another as a
// network.
struct rresolve_cache_entry {
    struct sockaddr_in addr;
    char *name;
    int host;
    rresolve_cache_entry *next;
};

rresolve_cache_entry *rresolve_cache;

} // namespace

int INET_rresolve(char *buffer, size_t size, const struct sockaddr_in *s_in, int flags,
                  u32 netmask) {
    if (s_in->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    u32 ad = s_in->sin_addr.s_addr;
    // Any bit in 0x0FFF asks for dotted text and skips both names and cache. For address 0 without
    // such a bit, 0x8000 chooses the default word over the asterisk.
    if (ad == INADDR_ANY && !(flags & 0x0FFF)) {
        safe_strncpy(buffer, (flags & 0x8000) ? qv_INET_default : "*", size);
        return 0;
    }
    if (flags & 0x0FFF) {
        safe_strncpy(buffer, inet_ntoa(s_in->sin_addr), size);
        return 0;
    }
    int host = ((ad & ~netmask) != 0 || (flags & 0x4000)) ? 1 : 0;
    for (rresolve_cache_entry *pn = rresolve_cache; pn; pn = pn->next) {
        if (pn->addr.sin_addr.s_addr == ad && pn->host == host) {
            safe_strncpy(buffer, pn->name, size);
            return 0;
        }
    }
    const char *found = nullptr;
    if (host) {
        // gethostbyaddr takes the address in network byte order, while getnetbyaddr below wants
        // host order, hence the ntohl there.
        if (struct hostent *ent = gethostbyaddr(&s_in->sin_addr, 4, AF_INET))
            found = ent->h_name;
    } else if (struct netent *np = getnetbyaddr(ntohl(ad), AF_INET)) {
        found = np->n_name;
    }
    // A failed lookup falls back on dotted text, and that is cached too, so the same address does
    // not cost a second lookup.
    safe_strncpy(buffer, found ? found : inet_ntoa(s_in->sin_addr), size);
    rresolve_cache_entry *pn = static_cast<rresolve_cache_entry *>(xmalloc(sizeof *pn));
    pn->addr = *s_in;
    pn->name = qv_xstrdup(buffer);
    pn->host = host;
    pn->next = rresolve_cache;
    rresolve_cache = pn;
    return 0;
}
