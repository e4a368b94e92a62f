#pragma once
// Bridge library: the kernel's bridge requests, its records converted to
// seconds and microseconds, and a snapshot of all bridges and their ports
// taken once at start-up.

#include <net/if.h>
#include <sys/time.h>

#include "lib/libqv.h"

struct bridge_identifier {
    u8 prio[2];
    u8 addr[6];
};

struct bridge_stp_info {
    bridge_identifier designated_root;
    bridge_identifier bridge_id;
    u32 root_path_cost;
    struct timeval max_age;
    struct timeval hello_time;
    struct timeval forward_delay;
    struct timeval bridge_max_age;
    struct timeval bridge_hello_time;
    struct timeval bridge_forward_delay;
    unsigned topology_change : 1;
    unsigned topology_change_detected : 1;
    int root_port;
    unsigned stp_enabled : 1;
    struct timeval ageing_time;
    struct timeval gc_interval;
    struct timeval hello_timer_value;
    struct timeval tcn_timer_value;
    struct timeval topology_change_timer_value;
    struct timeval gc_timer_value;
};

struct port_stp_info {
    bridge_identifier designated_root;
    bridge_identifier designated_bridge;
    u16 port_id;
    u16 designated_port;
    int path_cost;
    int designated_cost;
    int state;
    unsigned top_change_ack : 1;
    unsigned config_pending : 1;
    struct timeval message_age_timer_value;
    struct timeval forward_delay_timer_value;
    struct timeval hold_timer_value;
};

struct bridge_record;

struct port_record {
    port_record *next;
    int index;
    int ifindex;
    bridge_record *parent;
    port_stp_info info;
};

constexpr int BR_PORT_SLOTS = 256;

struct bridge_record {
    bridge_record *next;
    int ifindex;
    char ifname[IFNAMSIZ];
    port_record *first_port;
    port_record *ports[BR_PORT_SLOTS];
    bridge_stp_info info;
};

struct fdb_record {
    u8 mac_addr[6];
    int port_no;
    unsigned is_local : 1;
    struct timeval ageing_timer_value;
};

extern int br_socket_fd;
extern bridge_record *bridge_list;

// Results: 0 on success, else the C library's error number of the failed
// request, unless said otherwise.
int br_init();
int br_get_version();
int br_make_bridge_list();
void br_nuke_bridge(bridge_record *br);
bridge_record *br_find_bridge(const char *name);
port_record *br_find_port(bridge_record *br, const char *name);
const char *br_get_state_name(int state);

int br_add_bridge(const char *name);
int br_del_bridge(const char *name);
int br_add_interface(bridge_record *br, int ifindex);
int br_del_interface(bridge_record *br, int ifindex);
int br_set_bridge_forward_delay(bridge_record *br, const struct timeval *tv);
int br_set_bridge_hello_time(bridge_record *br, const struct timeval *tv);
int br_set_bridge_max_age(bridge_record *br, const struct timeval *tv);
int br_set_ageing_time(bridge_record *br, const struct timeval *tv);
int br_set_gc_interval(bridge_record *br, const struct timeval *tv);
int br_set_stp_state(bridge_record *br, int stp_state);
int br_set_bridge_priority(bridge_record *br, int bridge_priority);
int br_set_port_priority(port_record *p, int port_priority);
int br_set_path_cost(port_record *p, int path_cost);

// Entries copied (0 when there are no more), or -1 when the request failed.
int br_read_fdb(bridge_record *br, fdb_record *fdbs, int offset, int num);

// Timer conversions at the kernel's reported tick rate (clock_t ticks a
// second).
u32 br_ticks_per_second();
u32 __tv_to_jiffies(const struct timeval *tv);
void __jiffies_to_tv(struct timeval *tv, u32 jiffies);
