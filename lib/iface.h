// Interface queries and the ARP probe, shared by the DHCP daemons and the
// network tools. Nothing here prints: the result says what failed and
// each caller reports it in its own way.
#pragma once

#include "lib/types.h"

// The step of qv_iface_query that failed.
enum {
    IFACE_SOCKET = 1, // no socket for the queries
    IFACE_ADDR,       // SIOCGIFADDR (no IPv4 address, or no such interface)
    IFACE_INDEX,      // SIOCGIFINDEX
    IFACE_HWADDR,     // SIOCGIFHWADDR
};

// The IPv4 address (network order), the index and the 6-byte hardware
// address of the named interface, in that order through one socket; a
// null pointer skips that query. 0 on success, else the IFACE_ step that
// failed, with errno telling why (ENODEV for a name longer than 15
// characters, which would otherwise be cut to another interface's name).
// What earlier steps stored stays stored.
int qv_iface_query(const char *name, u32 *addr, int *ifindex, u8 *mac);

// Longest interface name the probe's send address can carry (14 data
// bytes with the terminating zero).
constexpr int ARP_IFNAME_MAX = 13;

// Results of qv_arp_probe.
enum {
    ARP_PROBE_ANSWERED = 0,       // a host answered, or the answer is unsure
    ARP_PROBE_SILENT = 1,         // nobody answered within the second
    ARP_PROBE_NO_SOCKET = -1,     // the packet socket could not be opened
    ARP_PROBE_NO_BROADCAST = -2,  // SO_BROADCAST could not be set
    ARP_PROBE_NAME_TOO_LONG = -3, // longer than ARP_IFNAME_MAX
};

// One broadcast ARP request for `target` from ip/mac on the interface,
// then one second (monotonic) of listening for a reply that names the
// target as its sender. A reply from `ignore_mac` (6 bytes, or null) does
// not count. A failed send, wait or read counts as an answer. Addresses
// in network order.
int qv_arp_probe(u32 target, const u8 *ignore_mac, u32 ip, const u8 *mac, const char *ifname);
