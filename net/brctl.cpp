// brctl: one bridge command per call on top of the bridge library's
// start-up snapshot. Messages carry no applet-name prefix.
#include "core/entries.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <net/if.h>

#include "net/libbridge.h"

namespace {

// Handlers make no null checks and rely on brctl_main: br is null when the command's row has
// needs_bridge 0, and arg0 and arg1 are null beyond the row's nargs. brctl_main does not read the
// result.
typedef int (*br_handler)(bridge_record *br, const char *arg0, const char *arg1);

// The two priority bytes come before the dot: 80 00 with address 00 11 22 33 44 55 prints as
// 8000.001122334455. No newline follows, because callers put the id inside a wider line.
void br_dump_bridge_id(const bridge_identifier *id) {
    printf("%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x", id->prio[0], id->prio[1], id->addr[0],
           id->addr[1], id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

void br_show_timer(const struct timeval *tv) {
    // Dividing by 10000 turns microseconds into hundredths and drops the rest, so 12 s and 459999
    // us end in 12.45. Padding to two digits makes 50000 us print as .05 and not .5.
    printf("%4i.%.2i", int(tv->tv_sec), int(tv->tv_usec / 10000));
}

// A port whose interface has gone since the snapshot is shown by index.
const char *port_name(const port_record *p, char *buf) {
    if (if_indextoname(unsigned(p->ifindex), buf))
        return buf;
    snprintf(buf, IFNAMSIZ, "<ifindex %d>", p->ifindex);
    return buf;
}

void br_dump_interface_list(const bridge_record *br) {
    char ifname[IFNAMSIZ];
    const port_record *p = br->first_port;
    // The first port shares the line br_cmd_show has begun; later ports get lines of their own,
    // indented to the interfaces column. Without ports the newline is still needed, or the next
    // bridge would run on.
    if (p) {
        printf("%s", port_name(p, ifname));
        p = p->next;
    }
    printf("\n");
    for (; p; p = p->next)
        printf("\t\t\t\t\t\t\t%s\n", port_name(p, ifname));
}

void br_dump_port_info(const port_record *p) {
    char ifname[IFNAMSIZ];
    const port_stp_info *pi = &p->info;
    printf("%s (%i)\n", port_name(p, ifname), p->index);
    printf(" port id\t\t%.4x\t\t\t", pi->port_id);
    printf("state\t\t\t%s\n", br_get_state_name(pi->state));
    printf(" designated root\t");
    br_dump_bridge_id(&pi->designated_root);
    printf("\tpath cost\t\t%4i\n", pi->path_cost);
    printf(" designated bridge\t");
    br_dump_bridge_id(&pi->designated_bridge);
    printf("\tmessage age timer\t");
    br_show_timer(&pi->message_age_timer_value);
    printf("\n designated port\t%.4x", pi->designated_port);
    printf("\t\t\tforward delay timer\t");
    br_show_timer(&pi->forward_delay_timer_value);
    printf("\n designated cost\t%4i", pi->designated_cost);
    printf("\t\t\thold timer\t\t");
    br_show_timer(&pi->hold_timer_value);
    printf("\n flags\t\t\t");
    if (pi->config_pending)
        printf("CONFIG_PENDING ");
    if (pi->top_change_ack)
        printf("TOPOLOGY_CHANGE_ACK ");
    printf("\n\n");
}

void br_dump_info(const bridge_record *br) {
    const bridge_stp_info *bri = &br->info;
    printf("%s\n", br->ifname);
    if (!bri->stp_enabled) {
        printf(" STP is disabled for this interface\n");
        return;
    }
    printf(" bridge id\t\t");
    br_dump_bridge_id(&bri->bridge_id);
    printf("\n designated root\t");
    br_dump_bridge_id(&bri->designated_root);
    printf("\n root port\t\t%4i\t\t\t", bri->root_port);
    printf("path cost\t\t%4i\n", int(bri->root_path_cost));
    // The labels carry the layout: left-hand ones begin with a newline, right-hand ones with tabs.
    // The first has no newline because the path cost line has already ended. Rows should be added
    // in pairs to keep two columns.
    const struct {
        const char *label;
        const struct timeval *tv;
    } timers[] = {
        {" max age\t\t", &bri->max_age},
        {"\t\t\tbridge max age\t\t", &bri->bridge_max_age},
        {"\n hello time\t\t", &bri->hello_time},
        {"\t\t\tbridge hello time\t", &bri->bridge_hello_time},
        {"\n forward delay\t\t", &bri->forward_delay},
        {"\t\t\tbridge forward delay\t", &bri->bridge_forward_delay},
        {"\n ageing time\t\t", &bri->ageing_time},
        {"\t\t\tgc interval\t\t", &bri->gc_interval},
        {"\n hello timer\t\t", &bri->hello_timer_value},
        {"\t\t\ttcn timer\t\t", &bri->tcn_timer_value},
        {"\n topology change timer\t", &bri->topology_change_timer_value},
        {"\t\t\tgc timer\t\t", &bri->gc_timer_value},
    };
    for (const auto &t : timers) {
        printf("%s", t.label);
        br_show_timer(t.tv);
    }
    printf("\n flags\t\t\t");
    if (bri->topology_change)
        printf("TOPOLOGY_CHANGE ");
    if (bri->topology_change_detected)
        printf("TOPOLOGY_CHANGE_DETECTED ");
    printf("\n\n\n");
    for (const port_record *p = br->first_port; p; p = p->next)
        br_dump_port_info(p);
}

// A time in seconds: anything but a finite non-negative number whose ticks
// fit the kernel's 32-bit field would send a value nobody asked for.
bool parse_time(const char *text, struct timeval *tv) {
    double secs;
    // The tests run left to right, so secs is not used until sscanf has stored it. The upper bound
    // is on ticks: at 100 ticks per second it lies at 42949672.96 seconds.
    if (sscanf(text, "%lf", &secs) != 1 || !std::isfinite(secs) || secs < 0 ||
        secs * br_ticks_per_second() >= 4294967296.0) {
        fprintf(stderr, "bad time value %s\n", text);
        return false;
    }
    // The cast drops the fraction, which then becomes microseconds: 1.5 gives tv_sec 1 and tv_usec
    // 500000. secs is non-negative here, so neither field can be negative.
    tv->tv_sec = time_t(secs);
    tv->tv_usec = suseconds_t((secs - double(tv->tv_sec)) * 1000000);
    return true;
}

bool parse_number(const char *text, int *value) {
    // The %i format takes the base from the prefix, so 16, 0x10 and 020 all store 16. On failure
    // value may be unset, so callers must test the result before using it.
    if (sscanf(text, "%i", value) != 1) {
        fprintf(stderr, "bad number %s\n", text);
        return false;
    }
    return true;
}

int br_cmd_addbr(bridge_record *, const char *name, const char *) {
    // The result is 0 or an error number, and errno is not relied on. That is why the number is
    // copied into errno before perror, which reads it from there.
    int err = br_add_bridge(name);
    if (err == EEXIST)
        fprintf(stderr, "device %s already exists; can't create bridge with the same name\n",
                name);
    else if (err) {
        errno = err;
        perror("br_add_bridge");
    }
    return 0;
}

int br_cmd_delbr(bridge_record *, const char *name, const char *) {
    int err = br_del_bridge(name);
    if (err == ENXIO)
        fprintf(stderr, "bridge %s doesn't exist; can't delete it\n", name);
    else if (err == EBUSY)
        fprintf(stderr, "bridge %s is still up; can't delete it\n", name);
    else if (err) {
        errno = err;
        perror("br_del_bridge");
    }
    return 0;
}

int br_cmd_addif(bridge_record *br, const char *ifname, const char *) {
    int ifindex = int(if_nametoindex(ifname));
    // Index 0 belongs to no interface: if_nametoindex returns it for an unknown name, so it is
    // caught before the library is called.
    if (!ifindex) {
        fprintf(stderr, "interface %s does not exist!\n", ifname);
        return 0;
    }
    int err = br_add_interface(br, ifindex);
    if (err == EBUSY)
        fprintf(stderr, "device %s is already a member of a bridge; can't enslave it to bridge %s.\n",
                ifname, br->ifname);
    else if (err == ELOOP)
        fprintf(stderr,
                "device %s is a bridge device itself; can't enslave a bridge device to a bridge "
                "device.\n",
                ifname);
    else if (err) {
        errno = err;
        perror("br_add_interface");
    }
    return 0;
}

int br_cmd_delif(bridge_record *br, const char *ifname, const char *) {
    int ifindex = int(if_nametoindex(ifname));
    if (!ifindex) {
        fprintf(stderr, "interface %s does not exist!\n", ifname);
        return 0;
    }
    int err = br_del_interface(br, ifindex);
    if (err == EINVAL)
        fprintf(stderr, "device %s is not a slave of %s\n", ifname, br->ifname);
    else if (err) {
        errno = err;
        perror("br_del_interface");
    }
    return 0;
}

// The setter is a template argument, so each table row gets a plain function of the br_handler
// type while the parsing is shared. After a bad time, already reported by parse_time, the setter
// is not called.
template <int (*setter)(bridge_record *, const struct timeval *)>
int br_cmd_set_time(bridge_record *br, const char *time, const char *) {
    struct timeval tv;
    if (!parse_time(time, &tv))
        return 0;
    setter(br, &tv);
    return 0;
}

int br_cmd_setbridgeprio(bridge_record *br, const char *arg0, const char *) {
    int prio;
    if (!parse_number(arg0, &prio))
        return 0;
    br_set_bridge_priority(br, prio);
    return 0;
}

// The port is looked up before the value is parsed, so when both are wrong the message is about
// the port.
template <int (*setter)(port_record *, int)>
int br_cmd_set_port(bridge_record *br, const char *port, const char *value) {
    port_record *p = br_find_port(br, port);
    if (!p) {
        fprintf(stderr, "can't find port %s in bridge %s\n", port, br->ifname);
        return 0;
    }
    int v;
    if (!parse_number(value, &v))
        return 0;
    setter(p, v);
    return 0;
}

int br_cmd_stp(bridge_record *br, const char *arg0, const char *) {
    // The match is exact and case-sensitive: on, yes and 1 give 1, and any other word, off
    // included, gives 0.
    int stp = strcmp(arg0, "on") == 0 || strcmp(arg0, "yes") == 0 || strcmp(arg0, "1") == 0;
    br_set_stp_state(br, stp);
    return 0;
}

int br_cmd_showstp(bridge_record *br, const char *, const char *) {
    br_dump_info(br);
    return 0;
}

int br_cmd_show(bridge_record *, const char *, const char *) {
    printf("bridge name\tbridge id\t\tSTP enabled\tinterfaces\n");
    for (const bridge_record *br = bridge_list; br; br = br->next) {
        printf("%s\t\t", br->ifname);
        br_dump_bridge_id(&br->info.bridge_id);
        printf("\t%s\t\t", br->info.stp_enabled ? "yes" : "no");
        br_dump_interface_list(br);
    }
    return 0;
}

int fdb_mac_compare(const void *a, const void *b) {
    // memcmp compares bytes as unsigned values, so the order is that of the printed hex digits.
    return memcmp(static_cast<const fdb_record *>(a)->mac_addr,
                  static_cast<const fdb_record *>(b)->mac_addr, 6);
}

void __dump_fdb_entry(const fdb_record *f) {
    printf("%3i\t", f->port_no);
    printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\t", f->mac_addr[0], f->mac_addr[1], f->mac_addr[2],
           f->mac_addr[3], f->mac_addr[4], f->mac_addr[5]);
    printf("%s\t\t", f->is_local ? "yes" : "no");
    br_show_timer(&f->ageing_timer_value);
    printf("\n");
}

int br_cmd_showmacs(bridge_record *br, const char *, const char *) {
    // The table is read, sorted and printed in pieces of up to CHUNK records, so memory stays
    // fixed whatever its size. The order by address holds within a piece, not across pieces.
    constexpr int CHUNK = 1024;
    printf("port\tmac addr\t\tlocal\tageing timer\n");
    fdb_record *fdb = static_cast<fdb_record *>(xcalloc(CHUNK, sizeof *fdb));
    int offset = 0;
    for (;;) {
        // offset advances by the records received, not by CHUNK: reads of 1024 and then 476
        // records are followed by one at offset 1500. A result of 0 or below ends the loop.
        int num = br_read_fdb(br, fdb, offset, CHUNK);
        if (num <= 0)
            break;
        qsort(fdb, size_t(num), sizeof *fdb, fdb_mac_compare);
        for (int i = 0; i < num; i++)
            __dump_fdb_entry(fdb + i);
        offset += num;
    }
    free(fdb);
    return 0;
}

// needs_bridge makes brctl_main take the first word as the name of a known bridge and pass its
// record; nargs counts the words after that and must match exactly.
struct brctl_command {
    int needs_bridge;
    int nargs;
    const char *name;
    br_handler func;
};

// addbr and delbr have needs_bridge 0 and get the name as a plain argument; addbr's bridge need
// not exist yet. A handler must read no more arguments than its nargs promises.
constexpr brctl_command brctl_commands[] = {
    {0, 1, "addbr", br_cmd_addbr},
    {1, 1, "addif", br_cmd_addif},
    {0, 1, "delbr", br_cmd_delbr},
    {1, 1, "delif", br_cmd_delif},
    {1, 1, "setageing", br_cmd_set_time<br_set_ageing_time>},
    {1, 1, "setbridgeprio", br_cmd_setbridgeprio},
    {1, 1, "setfd", br_cmd_set_time<br_set_bridge_forward_delay>},
    {1, 1, "setgcint", br_cmd_set_time<br_set_gc_interval>},
    {1, 1, "sethello", br_cmd_set_time<br_set_bridge_hello_time>},
    {1, 1, "setmaxage", br_cmd_set_time<br_set_bridge_max_age>},
    {1, 2, "setpathcost", br_cmd_set_port<br_set_path_cost>},
    {1, 2, "setportprio", br_cmd_set_port<br_set_port_priority>},
    {0, 0, "show", br_cmd_show},
    {1, 0, "showmacs", br_cmd_showmacs},
    {1, 0, "showstp", br_cmd_showstp},
    {1, 1, "stp", br_cmd_stp},
};

const brctl_command *br_command_lookup(const char *name) {
    for (const brctl_command &c : brctl_commands)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

} // namespace

int brctl_main(int argc, char **argv) {
    // A failed snapshot leaves it empty; commands that need no bridge work.
    br_init();
    // This call must not return: argv[1] would be null in the lookup. The same holds for the usage
    // call below, after which cmd is dereferenced.
    if (argc < 2)
        qv_show_usage();
    const brctl_command *cmd = br_command_lookup(argv[1]);
    if (!cmd) {
        fprintf(stderr, "never heard of command [%s]\n", argv[1]);
        qv_show_usage();
    }
    // From here argc and argv cover just the words after the command. For setpathcost br0 eth0 50,
    // argc drops from 5 to 3, the bridge name takes it to 2, which equals nargs, and the handler
    // gets eth0 and 50.
    argc -= 2;
    argv += 2;
    bridge_record *br = nullptr;
    if (cmd->needs_bridge) {
        if (argc < 1) {
            fprintf(stderr, "this option requires a bridge name as argument\n");
            return 1;
        }
        br = br_find_bridge(argv[0]);
        if (!br) {
            fprintf(stderr, "bridge %s doesn't exist!\n", argv[0]);
            return 1;
        }
        argc--;
        argv++;
    }
    // This check lets handlers use arg0 and arg1 without a null test; extra words are refused as
    // well as missing ones.
    if (argc != cmd->nargs) {
        fprintf(stderr, "incorrect number of arguments for command\n");
        return 1;
    }
    // Once a handler has run the status is 0, whatever it reported.
    cmd->func(br, argc > 0 ? argv[0] : nullptr, argc > 1 ? argv[1] : nullptr);
    // No return statement follows, so the function counts on this call to flush the output and end
    // the process.
    qv_fflush_stdout_and_exit(0);
}
