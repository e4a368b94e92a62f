#pragma once
// DHCP sockets shared by the server and the client: interface query, the
// UDP listening socket, the packet socket for whole IPv4 frames and the
// ARP probe.

#include "lib/iface.h"
#include "lib/libqv.h"

// -1 (logged) when the name is too long for the ARP probe's send address,
// else 0. Both daemons refuse such an interface at start-up: run without
// the probe they would hand out or take addresses another host holds.
int check_probe_interface(const char *interface);

// Fills the interface index, the IPv4 address (network order; pass null
// to skip it) and the 6-byte hardware address (qv_iface_query). 0 on
// success, -1 (logged) on failure.
int read_interface(const char *interface, int *ifindex, u32 *addr, u8 *arp);

// The interface's IPv4 netmask (network order) into *mask; 0 on success,
// -1 (nothing logged, *mask untouched) on failure.
int read_netmask(const char *interface, u32 *mask);

// UDP socket bound to ip:port (ip in network order) and to the interface
// by name; -1 on failure, nothing logged. Close-on-exec.
int listen_socket(u32 ip, int port, const char *inf);

// Packet socket for IPv4 frames bound to the interface index; -1 on
// failure, nothing logged. Close-on-exec.
int raw_socket(int ifindex);

// qv_arp_probe with the daemons' log lines: one ARP request for `yiaddr`
// from ip/mac on `interface`, then about one second (monotonic) of
// listening. Returns 0 when a host answered (or the
// answer is unsure), 1 when nobody did, -1 when the probe socket could not
// be set up (also for an interface name longer than ARP_IFNAME_MAX).
// A reply from `ignore_mac` (6 bytes, or null) does not count. Addresses
// in network order.
int arpping(u32 yiaddr, const u8 *ignore_mac, u32 ip, const u8 *mac, const char *interface);
