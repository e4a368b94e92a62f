#pragma once
// One line of /proc/net/route.

#include "lib/libqv.h"

struct route_line {
    char iface[64];
    u32 destination, gateway, mask; // network order, as the kernel prints them
    unsigned flags;
    int refcnt, use, metric, mtu, window, irtt;
};

// Scans one table line; returns the number of fields read (11 for a whole
// line), or -1 for a line of white space only.
int parse_route_line(const char *line, route_line *r);
