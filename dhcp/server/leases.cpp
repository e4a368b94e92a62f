// The server's lease array, the ARP conflict check, the free-address
// search and the shared-memory export.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "dhcp/daemon.h"
#include "dhcp/server/config.h"
#include "dhcp/server/leases.h"
#include "dhcp/server/seams.h"
#include "dhcp/server/static_leases.h"
#include "lib/net.h"

lease_record *leases = nullptr;
lease_record *leases_shm = nullptr;
const u8 blank_host_name[32] = {};
const u8 blank_chaddr[16] = {};

static u32 now_u32() {
    long t = dhcps_io.now();
    return t < 0 ? 0 : (u32)t;
}

u32 dhcps_expiry(u32 seconds) {
    unsigned long long sum = (unsigned long long)now_u32() + seconds;
    return sum > LEASE_FOREVER ? LEASE_FOREVER : (u32)sum;
}

void clear_lease(const u8 *chaddr, u32 yiaddr) {
    bool chaddr_set = memcmp(chaddr, blank_chaddr, 16) != 0;
    for (u32 i = 0; i < server_config.max_leases; i++) {
        if ((chaddr_set && !memcmp(leases[i].chaddr, chaddr, 16)) ||
            (yiaddr && leases[i].yiaddr == yiaddr))
            memset(&leases[i], 0, sizeof(lease_record));
    }
}

lease_record *oldest_expired_lease() {
    lease_record *oldest = nullptr;
    u32 now = now_u32();
    for (u32 i = 0; i < server_config.max_leases; i++) {
        if (leases[i].expires < now && (!oldest || leases[i].expires < oldest->expires))
            oldest = &leases[i];
    }
    return oldest;
}

int lease_slot_available(const u8 *chaddr, u32 yiaddr) {
    bool chaddr_set = memcmp(chaddr, blank_chaddr, 16) != 0;
    u32 now = now_u32();
    for (u32 i = 0; i < server_config.max_leases; i++) {
        if (leases[i].expires < now)
            return 1;
        // add_lease clears these first, so they become free.
        if ((chaddr_set && !memcmp(leases[i].chaddr, chaddr, 16)) ||
            (yiaddr && leases[i].yiaddr == yiaddr))
            return 1;
    }
    return 0;
}

lease_record *add_lease(u32 state, const u8 *hostname, const u8 *chaddr, u32 yiaddr, u32 seconds) {
    clear_lease(chaddr, yiaddr);
    lease_record *lease = oldest_expired_lease();
    if (!lease)
        return nullptr;
    lease->state = state;
    memcpy(lease->hostname, hostname, 32);
    memcpy(lease->chaddr, chaddr, 16);
    lease->yiaddr = yiaddr;
    lease->expires = dhcps_expiry(seconds);
    return lease;
}

int lease_expired(const lease_record *lease) {
    return lease->expires < now_u32();
}

lease_record *find_lease_by_chaddr(const u8 *chaddr) {
    for (u32 i = 0; i < server_config.max_leases; i++) {
        if (!memcmp(leases[i].chaddr, chaddr, 16))
            return &leases[i];
    }
    return nullptr;
}

lease_record *find_lease_by_yiaddr(u32 yiaddr) {
    for (u32 i = 0; i < server_config.max_leases; i++) {
        if (leases[i].yiaddr == yiaddr)
            return &leases[i];
    }
    return nullptr;
}

int check_ip(dhcp_message *request, u32 addr) {
    if (dhcps_io.probe(addr, request->chaddr, server_config.server_ip, server_config.server_mac,
                       server_config.interface) == 0) {
        char text[INET_ADDRSTRLEN];
        ledra_logging(LEDRA_INFO, "%s belongs to someone, reserving it for %ld seconds",
                      dotted(addr, text), (long)server_config.conflict_time);
        add_lease(LEASE_CONFLICT, blank_host_name, blank_chaddr, addr, server_config.conflict_time);
        return 1;
    }
    return 0;
}

bool in_pool(u32 addr) {
    u32 a = ntohl(addr);
    return a >= ntohl(server_config.start) && a <= ntohl(server_config.end);
}

u32 find_address(dhcp_message *request, int use_expired) {
    // Walked as numbers in host order, in 64 bits so the walk ends at
    // 255.255.255.255 instead of wrapping.
    unsigned long long first = ntohl(server_config.start);
    unsigned long long last = ntohl(server_config.end);
    for (unsigned long long a = first; a <= last; a++) {
        u32 addr = htonl((u32)a);
        u8 octet = (u8)(a & 0xff);
        if (octet == 0 || octet == 0xff)
            continue;
        // The server's own address is never handed out.
        if (addr == server_config.server_ip)
            continue;
        if (reservedIp(server_config.static_leases, addr))
            continue;
        lease_record *lease = find_lease_by_yiaddr(addr);
        if (lease && !(use_expired && lease_expired(lease)))
            continue;
        if (!check_ip(request, addr))
            return addr;
    }
    return 0;
}

// ---- shared-memory export ---------------------------------------------------------

int dhcps_shm_init() {
    int id = shmget(DHCPS_SHM_KEY, DHCPS_SHM_SIZE, 0);
    if (id < 0) {
        perror("shmget");
        return -1;
    }
    // The table is written as root: only a segment that root or we made,
    // and that is large enough, is trusted.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        perror("shmget");
        return -1;
    }
    uid_t me = geteuid();
    if ((ds.shm_perm.uid != 0 && ds.shm_perm.uid != me) ||
        (ds.shm_perm.cuid != 0 && ds.shm_perm.cuid != me) || ds.shm_segsz < (size_t)DHCPS_SHM_SIZE) {
        errno = EPERM;
        perror("shmget");
        return -1;
    }
    void *at = shmat(id, nullptr, 0);
    if (at == (void *)-1) {
        perror("shmat");
        return -1;
    }
    if (server_config.max_leases > DHCPS_SHM_MAX_ROWS) {
        printf("two many clients\n");
        shmdt(at);
        return -1;
    }
    leases_shm = (lease_record *)at;
    return 0;
}

void write_leases() {
    if (!leases_shm)
        return;
    u32 row = 0;
    u32 now = now_u32();
    if (server_config.remaining) {
        for (u32 i = 0; i < server_config.max_leases; i++) {
            lease_record *lease = &leases[i];
            if (!lease->yiaddr)
                continue;
            if (lease->expires < now) {
                memset(lease, 0, sizeof(*lease));
                continue;
            }
            if (lease->state != LEASE_ACKED || !lease->hostname[0] ||
                !memcmp(lease->chaddr, blank_chaddr, 6))
                continue;
            if (row >= DHCPS_SHM_MAX_ROWS)
                break;
            lease_record out;
            memcpy(&out, lease, sizeof(out));
            if (out.expires != LEASE_FOREVER)
                out.expires -= now;
            memcpy(&leases_shm[row], &out, sizeof(out));
            row++;
        }
    }
    memset(&leases_shm[row], 0, sizeof(lease_record));
}
