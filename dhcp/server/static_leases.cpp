// The static-lease list: appended in file order, searched from the head.

#include <cstring>

#include "dhcp/server/static_leases.h"
#include "lib/alloc.h"

int addStaticLease(static_lease_node **head, u8 *mac, u32 *ip) {
    static_lease_node *node = (static_lease_node *)xmalloc(sizeof(*node));
    node->mac = mac;
    node->ip = ip;
    node->next = nullptr;
    while (*head)
        head = &(*head)->next;
    *head = node;
    return 1;
}

u32 getIpByMac(static_lease_node *list, const u8 *mac) {
    for (; list; list = list->next) {
        if (!memcmp(list->mac, mac, 6))
            return *list->ip;
    }
    return 0;
}

int reservedIp(static_lease_node *list, u32 ip) {
    for (; list; list = list->next) {
        if (*list->ip == ip)
            return 1;
    }
    return 0;
}
