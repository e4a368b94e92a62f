#pragma once
// The server's lease array, the ARP conflict check, the free-address
// search and the shared-memory table the acknowledged leases are exported
// to. Addresses in network order.

#include "dhcp/wire.h"
#include "lib/types.h"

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

int dhcps_shm_init();
void write_leases();

// now + seconds on the uptime clock, clamped to LEASE_FOREVER.
u32 dhcps_expiry(u32 seconds);
