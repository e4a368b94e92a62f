#pragma once
// The DHCP server dazere: settings, lease table, replies and dispatch.
// Addresses are in network order throughout; compare and count them as
// numbers only through ntohl.

#include "dhcp/dhcp_common.h"
#include "lib/libqv.h"

// ---- settings -------------------------------------------------------------

struct static_lease_node {
    u8 *mac;   // 6 bytes
    u32 *ip;   // network order
    static_lease_node *next;
};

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

// ---- lease table ------------------------------------------------------------

enum {
    LEASE_FREE = 0,
    LEASE_OFFERED = 2,
    LEASE_ACKED = 5,
    LEASE_CONFLICT = 9,
};

constexpr u32 LEASE_FOREVER = 0xFFFFFFFF;

// Same layout in memory and in the shared-memory table: state and expires
// in host order, yiaddr in network order.
struct lease_record {
    u32 state;
    u8 hostname[32];
    u8 chaddr[16];
    u32 yiaddr;
    u32 expires;
};
static_assert(sizeof(lease_record) == 60, "lease_record is 60 bytes");

constexpr int DHCPS_SHM_KEY = 0x2f;
constexpr int DHCPS_SHM_SIZE = 16384;
constexpr u32 DHCPS_SHM_MAX_ROWS = DHCPS_SHM_SIZE / sizeof(lease_record) - 1; // 272

extern lease_record *leases;
extern lease_record *leases_shm;
extern const u8 blank_host_name[32];
extern const u8 blank_chaddr[16];

void clear_lease(const u8 *chaddr, u32 yiaddr);
lease_record *oldest_expired_lease();
lease_record *add_lease(u32 state, const u8 *hostname, const u8 *chaddr, u32 yiaddr, u32 seconds);
int lease_expired(const lease_record *lease);
lease_record *find_lease_by_chaddr(const u8 *chaddr);
lease_record *find_lease_by_yiaddr(u32 yiaddr);
// Whether add_lease(.., chaddr, yiaddr, ..) would find a record to use.
int lease_slot_available(const u8 *chaddr, u32 yiaddr);
int check_ip(dhcp_message *request, u32 addr);
// Whether the address (network order) lies within start..end.
bool in_pool(u32 addr);
u32 find_address(dhcp_message *request, int use_expired);

int addStaticLease(static_lease_node **head, u8 *mac, u32 *ip);
u32 getIpByMac(static_lease_node *list, const u8 *mac);
int reservedIp(static_lease_node *list, u32 ip);

int dhcps_shm_init();
void write_leases();

// now + seconds on the uptime clock, clamped to LEASE_FOREVER.
u32 dhcps_expiry(u32 seconds);

// ---- replies and dispatch -----------------------------------------------------

void dhcps_build_reply_header(dhcp_message *reply, dhcp_message *request, int type);
void dhcps_add_boot_fields(dhcp_message *reply);
int dhcps_deliver_reply(dhcp_message *reply, int force_broadcast);
int sendOffer(dhcp_message *request);
int sendACK(dhcp_message *request, u32 address);
int sendNAK(dhcp_message *request);
int send_inform(dhcp_message *request);
int check_and_ack(dhcp_message *request, u32 requested);

// One received message, after get_packet: steps from the type check to
// the reply.
void dhcps_handle_packet(dhcp_message *packet);

// The clock, the probe and the two send paths, through one table so a
// test driver can put fakes in their place.
struct dhcps_io_ops {
    long (*now)();
    int (*probe)(u32 yiaddr, const u8 *ignore_mac, u32 ip, const u8 *mac, const char *interface);
    int (*send_raw)(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
                    int dest_port, const u8 *dest_arp, int ifindex);
    int (*send_kernel)(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
                       int dest_port);
    // One event record (type 2) with its finished text.
    void (*record)(int level, const char *text);
};
extern dhcps_io_ops dhcps_io;

// An event record of the server: formatted, then handed to dhcps_io.record.
void dhcps_event(int level, const char *fmt, ...) QV_PRINTF(2, 3);

