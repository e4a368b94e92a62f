// Bridge library: one socket for every bridge request, the kernel's records
// converted into ours, and the start-up snapshot of bridges and ports.
#include "net/libbridge.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_bridge.h>
#include <linux/sockios.h>

// Talks to the kernel's bridge code through one socket and keeps what it learned as a linked list
// of bridge records, each with its own ports. br_init has to run first: it opens the socket,
// compares versions and has br_make_bridge_list fill the list. Requests that concern no particular
// bridge go through br_ioctl, those on one bridge or its ports through br_device_ioctl, which
// finds the bridge by its interface name. The setters and the add and delete calls change only the
// kernel, so the records keep the values read when the list was built.
int br_socket_fd = -1;
bridge_record *bridge_list;

namespace {

// Room for interface indices in one list request; bridges beyond this number do not enter the
// snapshot.
constexpr int MAX_BRIDGES = 32;
// Returned by br_init in place of an error number, and outside the range Linux uses for those, so
// a caller can tell the two apart.
constexpr int BR_BAD_VERSION = 12345;

// Only a negative result fails: list requests return their counts.
int br_ioctl(unsigned long arg0, unsigned long arg1, unsigned long arg2) {
    unsigned long arg[3] = {arg0, arg1, arg2};
    return ioctl(br_socket_fd, SIOCGIFBR, arg);
}

// A request on one bridge travels as a private device ioctl: the interface name selects the
// bridge, and ifr_data points at four words, the command first. The words can live on the stack
// because the call is finished with them when it returns.
int br_device_ioctl32(const bridge_record *br, unsigned long arg0, unsigned long arg1,
                      unsigned long arg2, unsigned long arg3) {
    unsigned long args[4] = {arg0, arg1, arg2, arg3};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, br->ifname, IFNAMSIZ);
    ifr.ifr_data = reinterpret_cast<char *>(args);
    return ioctl(br_socket_fd, SIOCDEVPRIVATE, &ifr);
}

int br_device_ioctl(const bridge_record *br, unsigned long arg0, unsigned long arg1,
                    unsigned long arg2, unsigned long arg3) {
    return br_device_ioctl32(br, arg0, arg1, arg2, arg3);
}

// Has to wrap the request directly, since any library call in between could overwrite errno.
// Positive results count as success.
int result_of(int ret) { return ret < 0 ? errno : 0; }

unsigned long ptr_arg(void *p) { return reinterpret_cast<unsigned long>(p); }

// The kernel's internal tick rate: the resolution of its coarse clock is
// one tick. Three of the bridge-information fields come in these ticks,
// not in clock_t.
u32 kernel_ticks_per_second() {
    // Worked out on the first call and kept for later ones.
    static long hz;
    if (hz <= 0) {
        struct timespec res;
        // The division rounds to nearest: 4000000 ns gives 250, and 3333334 ns gives 300 where
        // plain division would give 299. A failed call or a resolution of a second or more falls
        // back to the clock_t rate, so the result is at least 1 and can be divided by.
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 && res.tv_nsec > 0)
            hz = (1000000000L + res.tv_nsec / 2) / res.tv_nsec;
        else
            hz = br_ticks_per_second();
    }
    return u32(hz);
}

void ticks_to_tv(struct timeval *tv, u32 ticks, u32 hz) {
    // Multiplies before dividing to keep the fraction, in 64 bits because 32 would overflow above
    // 4294 ticks. 1550 ticks at 100 a second make 15500000 microseconds, thus 15 s and 500000 us.
    unsigned long long tvusec = (1000000ULL * ticks) / hz;
    tv->tv_sec = time_t(tvusec / 1000000);
    tv->tv_usec = suseconds_t(tvusec % 1000000);
}

// The kernel's 64-bit word is copied byte by byte in memory order: the first two bytes land in
// prio, the other six in addr. No byte swapping is wanted here.
void copy_id(bridge_identifier *dst, const __u64 *src) { memcpy(dst, src, sizeof *dst); }

void __copy_fdb(fdb_record *ent, const __fdb_entry *f) {
    memcpy(ent->mac_addr, f->mac_addr, 6);
    // The port number comes in two bytes: port_hi 1 and port_no 4 make port 260.
    ent->port_no = f->port_no | (f->port_hi << 8);
    ent->is_local = f->is_local ? 1 : 0;
    __jiffies_to_tv(&ent->ageing_timer_value, f->ageing_timer_value);
}

int br_read_info(bridge_record *br) {
    // The name has to be known before anything else, because br_device_ioctl addresses the bridge
    // by it.
    if (!if_indextoname(unsigned(br->ifindex), br->ifname))
        return 1;
    struct __bridge_info i;
    memset(&i, 0, sizeof i);
    if (br_device_ioctl(br, BRCTL_GET_BRIDGE_INFO, ptr_arg(&i), 0, 0) < 0)
        return 1;
    bridge_stp_info &b = br->info;
    copy_id(&b.designated_root, &i.designated_root);
    copy_id(&b.bridge_id, &i.bridge_id);
    b.root_path_cost = i.root_path_cost;
    b.topology_change = i.topology_change ? 1 : 0;
    b.topology_change_detected = i.topology_change_detected ? 1 : 0;
    b.root_port = i.root_port;
    b.stp_enabled = i.stp_enabled ? 1 : 0;
    // The kernel gives the current forward delay and the configured
    // maximum age and hello time in its internal ticks, the others in
    // clock_t.
    const u32 clock_t_hz = br_ticks_per_second(), raw_hz = kernel_ticks_per_second();
    // Pairs each timer with the rate of its raw value. With 250 internal ticks a second, a forward
    // delay of 15 s arrives as 3750; converted at the clock_t rate of 100 it would read 37.5 s.
    struct {
        struct timeval *tv;
        __u32 ticks;
        u32 hz;
    } const timers[] = {
        {&b.max_age, i.max_age, clock_t_hz},
        {&b.hello_time, i.hello_time, clock_t_hz},
        {&b.forward_delay, i.forward_delay, raw_hz},
        {&b.bridge_max_age, i.bridge_max_age, raw_hz},
        {&b.bridge_hello_time, i.bridge_hello_time, raw_hz},
        {&b.bridge_forward_delay, i.bridge_forward_delay, clock_t_hz},
        {&b.ageing_time, i.ageing_time, clock_t_hz},
        {&b.gc_interval, i.gc_interval, clock_t_hz},
        {&b.hello_timer_value, i.hello_timer_value, clock_t_hz},
        {&b.tcn_timer_value, i.tcn_timer_value, clock_t_hz},
        {&b.topology_change_timer_value, i.topology_change_timer_value, clock_t_hz},
        {&b.gc_timer_value, i.gc_timer_value, clock_t_hz},
    };
    for (const auto &t : timers)
        ticks_to_tv(t.tv, t.ticks, t.hz);
    return 0;
}

// Needs parent and index set beforehand, and the parent's name already read: the request goes to
// the bridge and picks the port by its number there.
int br_read_port_info(port_record *p) {
    struct __port_info i;
    memset(&i, 0, sizeof i);
    if (br_device_ioctl(p->parent, BRCTL_GET_PORT_INFO, ptr_arg(&i), unsigned(p->index), 0) < 0)
        return errno;
    port_stp_info &info = p->info;
    copy_id(&info.designated_root, &i.designated_root);
    copy_id(&info.designated_bridge, &i.designated_bridge);
    info.port_id = i.port_id;
    info.designated_port = i.designated_port;
    info.path_cost = int(i.path_cost);
    info.designated_cost = int(i.designated_cost);
    info.state = i.state;
    info.top_change_ack = i.top_change_ack ? 1 : 0;
    info.config_pending = i.config_pending ? 1 : 0;
    __jiffies_to_tv(&info.message_age_timer_value, i.message_age_timer_value);
    __jiffies_to_tv(&info.forward_delay_timer_value, i.forward_delay_timer_value);
    __jiffies_to_tv(&info.hold_timer_value, i.hold_timer_value);
    return 0;
}

// The kernel fills one interface index per port number and leaves 0 where there is no port. Each
// port found is reachable both by number through ports and in sequence through first_port.
int br_make_port_list(bridge_record *br) {
    int ifindices[BR_PORT_SLOTS];
    memset(ifindices, 0, sizeof ifindices);
    if (br_device_ioctl(br, BRCTL_GET_PORT_LIST, ptr_arg(ifindices), 0, 0) < 0)
        return errno;
    // Counts down because each port is put at the head of the list: with ports 1 and 3, port 3
    // goes in first and port 1 ends up before it, so the list runs in ascending order.
    for (int i = BR_PORT_SLOTS - 1; i >= 0; i--) {
        if (!ifindices[i])
            continue;
        port_record *p = static_cast<port_record *>(xcalloc(1, sizeof *p));
        p->index = i;
        p->ifindex = ifindices[i];
        p->parent = br;
        br->ports[i] = p;
        // Linked in before its information is read, so that br_nuke_bridge also frees this record
        // if the read fails.
        p->next = br->first_port;
        br->first_port = p;
        int err = br_read_port_info(p);
        if (err)
            return err;
    }
    return 0;
}

int set_time(bridge_record *br, int cmd, const struct timeval *tv) {
    return result_of(br_device_ioctl(br, unsigned(cmd), __tv_to_jiffies(tv), 0, 0));
}

// The kernel keeps at most 15 characters of a name: a longer one would
// make or remove a bridge of another name.
int bridge_name_request(int cmd, const char *name) {
    char buf[IFNAMSIZ];
    if (strlen(name) >= sizeof buf)
        return EINVAL;
    // Clearing the whole buffer terminates the name and keeps leftover stack bytes out of the
    // request.
    memset(buf, 0, sizeof buf);
    memcpy(buf, name, strlen(name));
    return result_of(br_ioctl(unsigned(cmd), ptr_arg(buf), 0));
}

} // namespace

// The kernel's tick rate for the clock_t values it hands out and takes
// (100 on every Linux we know, but it says so itself).
u32 br_ticks_per_second() {
    static long hz;
    if (hz <= 0) {
        hz = sysconf(_SC_CLK_TCK);
        if (hz <= 0)
            hz = 100;
    }
    return u32(hz);
}

// Inverse of __jiffies_to_tv, rounding down to whole ticks: at 100 a second, 15.5 s gives 1550 and
// 19 ms gives 1.
u32 __tv_to_jiffies(const struct timeval *tv) {
    unsigned long long tvusec = 1000000ULL * (unsigned long long)tv->tv_sec + (unsigned long long)tv->tv_usec;
    return u32((br_ticks_per_second() * tvusec) / 1000000ULL);
}

void __jiffies_to_tv(struct timeval *tv, u32 jiffies) { ticks_to_tv(tv, jiffies, br_ticks_per_second()); }

// A failed request gives -1, which br_init then reports as a version mismatch.
int br_get_version() { return br_ioctl(BRCTL_GET_VERSION, 0, 0); }

// Frees the bridge and its ports but does not unlink it from bridge_list, so the caller must fetch
// next beforehand. The ports array holds the same pointers as the list and needs no freeing of its
// own.
void br_nuke_bridge(bridge_record *br) {
    port_record *p = br->first_port;
    while (p) {
        port_record *next = p->next;
        free(p);
        p = next;
    }
    free(br);
}

int br_make_bridge_list() {
    int ifindices[MAX_BRIDGES];
    // The result is the number of indices filled in; only that many entries of the array may be
    // read, as the rest is uninitialised. Zero bridges is a success with an empty list.
    int num = br_ioctl(BRCTL_GET_BRIDGES, ptr_arg(ifindices), MAX_BRIDGES);
    if (num < 0)
        return errno;
    if (num > MAX_BRIDGES)
        num = MAX_BRIDGES;
    bridge_list = nullptr;
    for (int i = 0; i < num; i++) {
        bridge_record *br = static_cast<bridge_record *>(xcalloc(1, sizeof *br));
        br->ifindex = ifindices[i];
        br->next = bridge_list;
        // Heading the list before it is read lets the failure path below free a half-read bridge
        // too. The list ends up in the reverse of the kernel's order.
        bridge_list = br;
        int err = br_read_info(br);
        if (!err)
            err = br_make_port_list(br);
        if (err) {
            // One failure discards the whole snapshot: bridge_list is null again afterwards.
            while (bridge_list) {
                bridge_record *next = bridge_list->next;
                br_nuke_bridge(bridge_list);
                bridge_list = next;
            }
            return err;
        }
    }
    return 0;
}

int br_init() {
    // Serves only as a handle for ioctl; nothing is connected or sent on it.
    br_socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (br_socket_fd < 0)
        return errno;
    if (br_get_version() != BRCTL_VERSION)
        return BR_BAD_VERSION;
    return br_make_bridge_list();
}

// Searches the snapshot only, so a bridge added since then is not found.
bridge_record *br_find_bridge(const char *name) {
    for (bridge_record *b = bridge_list; b; b = b->next)
        if (strcmp(b->ifname, name) == 0)
            return b;
    return nullptr;
}

// Compares by interface index, as port records hold no name. Null means either that no such
// interface exists or that it is not a port of this bridge.
port_record *br_find_port(bridge_record *br, const char *name) {
    unsigned ifindex = if_nametoindex(name);
    if (!ifindex)
        return nullptr;
    for (port_record *p = br->first_port; p; p = p->next)
        if (unsigned(p->ifindex) == ifindex)
            return p;
    return nullptr;
}

const char *br_get_state_name(int state) {
    // The position in the table is the kernel's port state number, so the order must stay.
    static constexpr const char *names[] = {"disabled", "listening", "learning", "forwarding",
                                            "blocking"};
    if (state >= 0 && state < int(std::size(names)))
        return names[state];
    return "<INVALID STATE>";
}

int br_add_bridge(const char *name) { return bridge_name_request(BRCTL_ADD_BRIDGE, name); }

int br_del_bridge(const char *name) { return bridge_name_request(BRCTL_DEL_BRIDGE, name); }

int br_add_interface(bridge_record *br, int ifindex) {
    return result_of(br_device_ioctl(br, BRCTL_ADD_IF, unsigned(ifindex), 0, 0));
}

int br_del_interface(bridge_record *br, int ifindex) {
    return result_of(br_device_ioctl(br, BRCTL_DEL_IF, unsigned(ifindex), 0, 0));
}

int br_set_bridge_forward_delay(bridge_record *br, const struct timeval *tv) {
    return set_time(br, BRCTL_SET_BRIDGE_FORWARD_DELAY, tv);
}

int br_set_bridge_hello_time(bridge_record *br, const struct timeval *tv) {
    return set_time(br, BRCTL_SET_BRIDGE_HELLO_TIME, tv);
}

int br_set_bridge_max_age(bridge_record *br, const struct timeval *tv) {
    return set_time(br, BRCTL_SET_BRIDGE_MAX_AGE, tv);
}

int br_set_ageing_time(bridge_record *br, const struct timeval *tv) {
    return set_time(br, BRCTL_SET_AGEING_TIME, tv);
}

int br_set_gc_interval(bridge_record *br, const struct timeval *tv) {
    return set_time(br, BRCTL_SET_GC_INTERVAL, tv);
}

int br_set_stp_state(bridge_record *br, int stp_state) {
    return result_of(br_device_ioctl(br, BRCTL_SET_BRIDGE_STP_STATE, unsigned(stp_state), 0, 0));
}

int br_set_bridge_priority(bridge_record *br, int bridge_priority) {
    return result_of(
        br_device_ioctl(br, BRCTL_SET_BRIDGE_PRIORITY, unsigned(bridge_priority), 0, 0));
}

// The port is named by its number within the parent bridge, not by its interface index.
int br_set_port_priority(port_record *p, int port_priority) {
    return result_of(br_device_ioctl(p->parent, BRCTL_SET_PORT_PRIORITY, unsigned(p->index),
                                     unsigned(port_priority), 0));
}

int br_set_path_cost(port_record *p, int path_cost) {
    return result_of(br_device_ioctl(p->parent, BRCTL_SET_PATH_COST, unsigned(p->index),
                                     unsigned(path_cost), 0));
}

// Reads one page of the forwarding table. The caller provides room for num records in fdbs and
// moves offset on by the returned count until that is 0.
int br_read_fdb(bridge_record *br, fdb_record *fdbs, int offset, int num) {
    __fdb_entry *f = static_cast<__fdb_entry *>(xcalloc(size_t(num), sizeof *f));
    int n = br_device_ioctl(br, BRCTL_GET_FDB_ENTRIES, ptr_arg(f), unsigned(num), unsigned(offset));
    if (n < 0) {
        free(f);
        return -1;
    }
    // Both buffers hold num entries, so a larger count must not drive the copy loop.
    if (n > num)
        n = num;
    for (int i = 0; i < n; i++)
        __copy_fdb(fdbs + i, f + i);
    free(f);
    return n;
}
