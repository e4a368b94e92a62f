#pragma once
// The server's fixed MAC-to-address assignments, from the configuration's
// static_lease lines, kept in the order of the file.

#include "lib/types.h"

struct static_lease_node {
    u8 *mac;   // 6 bytes
    u32 *ip;   // network order
    static_lease_node *next;
};

// Appends at the tail; always 1.
int addStaticLease(static_lease_node **head, u8 *mac, u32 *ip);
// The address of the first node for the first six bytes of mac, or 0.
u32 getIpByMac(static_lease_node *list, const u8 *mac);
int reservedIp(static_lease_node *list, u32 ip);
