// Frees what the server's configuration owns, so that each case of a test
// or fuzz run starts from nothing and the leak checker sees no lost block.
#pragma once

#include <cstdlib>
#include <cstring>

#include "dhcp/server/config.h"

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
