#pragma once
// The DHCP server's settings and the keyword file they are read from.
// Addresses are in network order throughout; compare and count them as
// numbers only through ntohl.

#include "dhcp/server/static_leases.h"
#include "dhcp/wire.h"
#include "lib/types.h"

struct server_config {
    u32 server_ip;
    u32 start;
    u32 end;
    configured_option *options;
    char *interface;
    int ifindex;
    u8 server_mac[6];
    u32 server_mask; // the interface's netmask, network order; 0 unknown
    u32 lease_time;
    u32 max_leases;
    u8 remaining;
    u32 auto_time;
    u32 decline_time;
    u32 conflict_time;
    u32 offer_time;
    u32 min_lease;
    char *lease_file;
    char *pidfile;
    char *notify_file;
    u32 siaddr;
    char *sname;
    char *boot_file;
    static_lease_node *static_leases;
};
extern struct server_config server_config;

// Texts held in the row: fewer pointers to relocate at every start.
struct config_keyword {
    char keyword[14];
    int (*handler)(const char *line, void *var);
    void *var;
    char def[28];
};
extern const config_keyword config_keywords[];

int read_config(const char *file);
int config_parse_ip(const char *line, void *arg);
int config_parse_string(const char *line, void *arg);
int config_parse_number(const char *line, void *arg);
int config_parse_yes_no(const char *line, void *arg);
int config_parse_option(const char *line, void *arg);
int config_parse_static_lease(const char *line, void *arg);
