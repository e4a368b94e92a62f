#pragma once
// ARP message building and reading of arping.

#include <netinet/in.h>

#include "lib/libqv.h"

struct arp_view {
    int op;
    const u8 *sha, *tha; // inside the message
    struct in_addr spa, tpa;
};

// The ARP message after the link header: returns its length,
// 8 + 2 x (hlen + 4).
int build_arp_probe(u8 *buf, int op, const u8 *sha, int hlen, struct in_addr spa, const u8 *tha,
                    struct in_addr tpa);

// Reads a received ARP message: false unless it is an IPv4 request or
// reply of the receiving device's hardware type (or Ethernet on FDDI)
// with our address length, whole.
bool parse_arp(const u8 *buf, long len, int hatype, int own_hlen, arp_view *a);
