// The client's lease report: status, address, mask, router, name servers
// and the routes of options 121, 249 and 33.
#include "dhcp/client/report.h"

#include <arpa/inet.h>
#include <cstring>

#include "dhcp/client/seams.h"
#include "dhcp/wire.h"

namespace {

u32 last_ip;

u32 prefix_mask(int width) {
    if (width == 0) return 0;
    return htonl(0xFFFFFFFFu << (32 - width));
}

// 255 for each byte up to and including the last nonzero one.
u32 classful_mask(u32 dest) {
    u8 b[4], m[4] = {0, 0, 0, 0};
    memcpy(b, &dest, 4);
    int last = -1;
    for (int i = 0; i < 4; i++)
        if (b[i]) last = i;
    for (int i = 0; i <= last; i++) m[i] = 255;
    u32 r;
    memcpy(&r, m, 4);
    return r;
}

void fill_row(dhcpc_route_entry *row, u32 dest, u32 mask, u32 gw) {
    memset(row, 0, sizeof *row);
    row->destination = dest;
    row->mask = mask;
    row->gateway = gw;
    row->flag = 1;
}

struct route_option {
    u8 code;
    bool classless;
    const char *ok_text;
    const char *error_text;
};

constexpr route_option route_options[] = {
    {DHCP_CLASSLESS_ROUTE, true, "DHCPC: get %d static route from classless static route option(121)",
     "DHCPC: parse classless static route option error"},
    {DHCP_MS_CLASSLESS_ROUTE, true,
     "DHCPC: get %d static route from Microsoft classless static route option(249)",
     "DHCPC: parse Microsoft classless static route option error"},
    {DHCP_STATIC_ROUTE, false, "DHCPC: get %d static route from static route option(33)",
     "DHCPC: parse static route option error"},
};

} // namespace

int dhcpc_event_status(const char *name) {
    if (!strcmp(name, "bound") || !strcmp(name, "renew")) return REPORT_LEASE_OK;
    if (!strcmp(name, "deconfig") || !strcmp(name, "nak")) return REPORT_LEASE_LOST;
    return REPORT_OTHER;
}

int dhcpc_parse_classless_routes(const u8 *value, int len, dhcpc_route_entry *rows, int room) {
    if (len <= 0 || room <= 0) return -1;
    int i = 0, n = 0;
    while (i < len && n < room) {
        int width = value[i];
        if (width > 32) return -1;
        int dbytes = (width + 7) / 8;
        if (1 + dbytes + 4 > len - i) return -1;
        u8 d[4] = {0, 0, 0, 0};
        memcpy(d, value + i + 1, size_t(dbytes));
        u32 dest, gw;
        memcpy(&dest, d, 4);
        memcpy(&gw, value + i + 1 + dbytes, 4);
        fill_row(&rows[n++], dest, prefix_mask(width), gw);
        i += 1 + dbytes + 4;
    }
    return n;
}

int dhcpc_parse_static_routes(const u8 *value, int len, dhcpc_route_entry *rows, int room) {
    if (len <= 0 || len % 8 != 0 || room <= 0) return -1;
    int n = 0;
    for (int i = 0; i < len && n < room; i += 8) {
        u32 dest, gw;
        memcpy(&dest, value + i, 4);
        memcpy(&gw, value + i + 4, 4);
        fill_row(&rows[n++], dest, classful_mask(dest), gw);
    }
    return n;
}

int dhcpc_build_report(dhcp_message *packet, const char *name, dhcpc_lease_report *report) {
    memset(report, 0, sizeof *report);
    report->status = u8(dhcpc_event_status(name));
    if (report->status != REPORT_LEASE_OK || !packet) return DHCPC_REPORT_HEAD;

    report->address = packet->yiaddr;
    get_option_fixed(packet, DHCP_SUBNET, &report->mask, 4);
    get_option_fixed(packet, DHCP_ROUTER, &report->router, 4);
    // Lists and routes may come in several pieces (RFC 3396): each is read
    // whole.
    u8 value[DHCP_JOINED_OPTION_MAX];
    int len = get_option_joined(packet, DHCP_DNS_SERVER, value);
    if (len >= 4) memcpy(&report->dns1, value, 4);
    if (len >= 8) memcpy(&report->dns2, value + 4, 4);

    int taken = 0;
    for (const route_option &ro : route_options) {
        len = get_option_joined(packet, ro.code, value);
        if (len < 0) continue;
        const u8 *v = value;
        int got = ro.classless
                      ? dhcpc_parse_classless_routes(v, len, report->routes + taken, DHCPC_MAX_ROUTES - taken)
                      : dhcpc_parse_static_routes(v, len, report->routes + taken, DHCPC_MAX_ROUTES - taken);
        if (got < 0) {
            // Rows a failed parse wrote are overwritten by the next option
            // and never sent: clear them so the report holds no leftovers.
            memset(report->routes + taken, 0, sizeof(dhcpc_route_entry) * size_t(DHCPC_MAX_ROUTES - taken));
            dhcpc_event("%s", ro.error_text);
        } else {
            taken += got;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            dhcpc_event(ro.ok_text, got);
#pragma GCC diagnostic pop
        }
    }
    report->route_count = u32(taken);
    return DHCPC_REPORT_HEAD + int(sizeof(dhcpc_route_entry)) * taken;
}

int update_info(dhcp_message *packet, const char *name) {
    if (!name) return -1;
    static dhcpc_lease_report report;
    int len = dhcpc_build_report(packet, name, &report);
    if (report.status == REPORT_LEASE_OK && packet) {
        dhcpc_event("DHCPC:GET ip:%x mask:%x gateway:%x dns1:%x dns2:%x static route:%x",
                    ntohl(report.address), ntohl(report.mask), ntohl(report.router), ntohl(report.dns1),
                    ntohl(report.dns2), report.route_count);
        last_ip = report.address;
    }
    dhcpc_io.report(&report, len);
    return 0;
}

int run_script(dhcp_message *packet, const char *name) { return update_info(packet, name); }

u32 dhcpc_get_last_ip() { return last_ip; }
