// The server's configuration for the drivers of its routines (the unit
// tests and the fuzz target): freeing what it owns, so that each case
// starts from nothing and the leak checker sees no lost block, and the
// LAN they serve.
#pragma once

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "dhcp/server/config.h"
#include "lib/alloc.h"

inline void release_config() {
    for (configured_option *o = server_config.options, *n; o; o = n) {
        n = o->next;
        free(o->data);
        free(o);
    }
    for (static_lease_node *s = server_config.static_leases, *n; s; s = n) {
        n = s->next;
        free(s->mac);
        free(s->ip);
        free(s);
    }
    char **strings[] = {&server_config.interface, &server_config.lease_file, &server_config.pidfile,
                        &server_config.notify_file, &server_config.sname, &server_config.boot_file};
    for (char **p : strings)
        free(*p);
    memset(&server_config, 0, sizeof(server_config));
}

// The server at 198.18.10.1 on lan0, the pool 198.18.10.100 to .110 with
// a record for each address, ten-day leases, offers held a minute,
// declined and answering addresses an hour, export on.
inline void serve_test_lan() {
    release_config();
    server_config.server_ip = inet_addr("198.18.10.1");
    server_config.start = inet_addr("198.18.10.100");
    server_config.end = inet_addr("198.18.10.110");
    server_config.max_leases = 11;
    server_config.lease_time = 864000;
    server_config.min_lease = 60;
    server_config.offer_time = 60;
    server_config.conflict_time = 3600;
    server_config.decline_time = 3600;
    server_config.remaining = 1;
    server_config.interface = qv_xstrdup("lan0");
}
