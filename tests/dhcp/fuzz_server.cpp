// Fuzzes the server's receive path: get_packet on a datagram socket, the
// option walk (overload included) and the dispatch of DISCOVER, REQUEST,
// DECLINE, RELEASE and INFORM, with a fake clock, probe and send. Checks
// that every reply keeps END inside the sent bytes and that the lease table
// never holds one client or one address twice.
//
// Input: a sequence of records {clock step (1 byte), probe answers (1 byte),
// length (2 bytes), message bytes}.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "dhcp/wire.h"
#include "dhcp/daemon.h"
#include "dhcp/server/config.h"
#include "dhcp/server/decisions.h"
#include "dhcp/server/leases.h"
#include "dhcp/server/seams.h"
#include "tests/dhcp/server_fixture.h"

namespace {

long fake_now = 1000;
uint8_t probe_bits = 0;
lease_record table[8];
lease_record export_rows[16384 / sizeof(lease_record) + 1];
int pair[2] = {-1, -1};

long now_fake() { return fake_now; }

int probe_fake(u32 yiaddr, const u8 *, u32, const u8 *, const char *) {
    // Deterministic answers from the input: bit (last octet % 8).
    return (probe_bits >> (ntohl(yiaddr) & 7)) & 1 ? 0 : 1;
}

void check_reply(dhcp_message *m) {
    if (end_option(m->options) >= DHCP_OPTIONS_SENDSIZE - 1)
        abort();
    u8 type;
    if (!get_option_fixed(m, DHCP_MESSAGE_TYPE, &type, 1) || m->op != BOOTREPLY)
        abort();
}

int raw_fake(dhcp_message *m, u32, int, u32, int, const u8 *, int) {
    check_reply(m);
    return 576;
}

int kernel_fake(dhcp_message *m, u32, int, u32, int) {
    check_reply(m);
    return 548;
}

void record_fake(int, const char *text) {
    if (strlen(text) >= 500)
        abort();
}

void check_table() {
    for (u32 i = 0; i < server_config.max_leases; i++) {
        for (u32 j = i + 1; j < server_config.max_leases; j++) {
            if (table[i].yiaddr && table[i].yiaddr == table[j].yiaddr)
                abort();
            if (memcmp(table[i].chaddr, blank_chaddr, 16) && !memcmp(table[i].chaddr, table[j].chaddr, 16))
                abort();
        }
    }
}

void setup_once() {
    if (pair[0] >= 0)
        return;
    ledra_detached = 1; // quiet, as the running daemon is
    serve_test_lan();
    // Eight addresses, one for each bit of the probe answers, and fewer
    // records than addresses; short holds, so that records expire within
    // an input.
    server_config.end = inet_addr("198.18.10.107");
    server_config.max_leases = 6;
    server_config.conflict_time = 600;
    server_config.decline_time = 300;
    server_config.sname = qv_xstrdup("srv");
    config_parse_option("dns 198.18.0.1,198.18.0.2", &server_config.options);
    config_parse_option("domain lan", &server_config.options);
    config_parse_option("lease 7200", &server_config.options);
    config_parse_static_lease("02:00:00:00:00:05 198.18.10.50", &server_config.static_leases);
    config_parse_static_lease("02:00:00:00:00:06 198.18.10.101", &server_config.static_leases);
    leases = table;
    leases_shm = export_rows;
    dhcps_io = {now_fake, probe_fake, raw_fake, kernel_fake, record_fake};
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup_once();
    memset(table, 0, sizeof(table));
    fake_now = 1000;
    size_t at = 0;
    while (at + 4 <= size) {
        fake_now += data[at];
        probe_bits = data[at + 1];
        size_t len = (size_t)data[at + 2] << 8 | data[at + 3];
        at += 4;
        if (len > size - at)
            len = size - at;
        if (len > DHCP_MESSAGE_SIZE)
            len = DHCP_MESSAGE_SIZE;
        if (send(pair[1], data + at, len, 0) < 0)
            break;
        at += len;
        dhcp_message packet;
        if (get_packet(&packet, pair[0]) < 0)
            continue;
        static const int codes[] = {DHCP_MESSAGE_TYPE, DHCP_HOST_NAME, DHCP_REQUESTED_IP, DHCP_SERVER_ID, 99};
        for (int code : codes)
            get_option(&packet, code);
        dhcps_handle_packet(&packet);
        check_table();
        write_leases();
    }
    return 0;
}
