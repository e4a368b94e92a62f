#pragma once
// Interface status display and the IPv4 name helpers of the network tools.

#include <cstdio>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/libqv.h"

struct interface_counters {
    unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
    u32 rx_errors, tx_errors, rx_dropped, tx_dropped, rx_multicast, rx_compressed,
        tx_compressed, collisions, rx_frame_errors, rx_fifo_errors, tx_carrier_errors,
        tx_fifo_errors;
};

struct interface_record {
    interface_record *next, *prev;
    char name[IFNAMSIZ];
    short type;
    short flags;
    int metric;
    int mtu;
    int tx_queue_len;
    struct ifmap map;
    struct sockaddr addr, dstaddr, broadaddr, netmask;
    int has_ip;
    u8 hwaddr[32];
    int statistics_valid;
    interface_counters counters;
};

extern interface_record *interface_list, *interface_list_tail;
extern int interface_opt_a;

// Shows every interface (name null; only those up unless interface_opt_a)
// or the named one, then ends the process: status 0, or 1 on failure.
[[noreturn]] void display_interfaces(const char *name);

// Fills an IPv4 socket address from a word: 1 for "default" and network
// names, 0 for dotted quads and host names, -1 when nothing matched.
int INET_resolve(const char *name, struct sockaddr_in *s_in, int host_first);

// Text of an IPv4 socket address into buffer (always terminated). flags:
// low 12 bits numeric; 0x8000 the zero address reads "default" (else
// "*"); 0x4000 look it up as a host. 0, or -1 with EAFNOSUPPORT.
int INET_rresolve(char *buffer, size_t size, const struct sockaddr_in *s_in, int flags,
                  u32 netmask);

// ---- pieces of the display, reachable for tests -----------------------------

// The record of that name, made (zero-filled, in numeric-aware name
// order) when there is none.
interface_record *add_interface_sorted(const char *name);

// The name at the start of a /proc/net/dev line into name (16 bytes; empty
// when it cannot be held); returns where the counters start.
const char *get_name(char *name, const char *line);

// Layout version of /proc/net/dev from its second header line.
int proc_net_dev_version(const char *header);

// Counters of one line's rest in the given layout version.
void parse_dev_counters(const char *rest, int version, interface_counters *c);

// Reads a /proc/net/dev stream into the list (stops after target's line
// when target is not null). 0, or -1 on a stream error.
int read_proc_net_dev_stream(FILE *f, const char *target);

// Prints a record in the classic layout on standard output.
void print_interface(const interface_record *ife);

// "X bytes:N (I.F UB)" and the end text.
void print_scaled_bytes(unsigned long long value, const char *end);
