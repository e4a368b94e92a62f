// Fuzz target: the client's frame receive checks, option lookup in what
// they accept, and the route option parsers.
#include <cstddef>
#include <cstdint>
#include <arpa/inet.h>
#include <cstring>

#include "dhcp/client/messages.h"
#include "dhcp/wire.h"
#include "dhcp/daemon.h"
#include "dhcp/client/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // As the detached client: its log lines are not printed.
    ledra_detached = 1;
    static dhcp_raw_frame frame;
    static dhcp_message msg;
    static dhcpc_lease_report rep;
    // The route parsers straight on the input, as option values.
    if (size <= 255) {
        dhcpc_parse_classless_routes(data, int(size), rep.routes, DHCPC_MAX_ROUTES);
        dhcpc_parse_static_routes(data, int(size), rep.routes, DHCPC_MAX_ROUTES);
    }
    memset(&frame, 0, sizeof frame);
    size_t n = size < sizeof frame ? size : sizeof frame;
    memcpy(&frame, data, n);
    // Odd first bytes: the frame as it came. Even: its headers made
    // consistent and summed, so the message itself gets explored.
    if ((n > 0 && (data[0] & 1)) || n < 28) {
        dhcpc_parse_frame(&frame, int(n), &msg);
        return 0;
    }
    frame.ip.version = 4;
    frame.ip.ihl = 5;
    frame.ip.protocol = IPPROTO_UDP;
    frame.ip.tot_len = htons(u16(n));
    frame.udp.dest = htons(CLIENT_PORT);
    frame.udp.len = htons(u16(n - 20));
    frame.udp.check = 0;
    frame.ip.check = 0;
    frame.ip.check = htons(checksum(&frame.ip, sizeof frame.ip));
    if (dhcpc_parse_frame(&frame, int(n), &msg) < 0) return 0;
    u8 type;
    get_option_fixed(&msg, DHCP_MESSAGE_TYPE, &type, 1);
    int taken = 0;
    static const int classless_codes[] = {DHCP_CLASSLESS_ROUTE, DHCP_MS_CLASSLESS_ROUTE};
    for (int code : classless_codes) {
        if (const u8 *v = get_option(&msg, code)) {
            int got = dhcpc_parse_classless_routes(v, v[-1], rep.routes + taken, DHCPC_MAX_ROUTES - taken);
            if (got > 0) taken += got;
        }
    }
    if (const u8 *v = get_option(&msg, DHCP_STATIC_ROUTE))
        dhcpc_parse_static_routes(v, v[-1], rep.routes + taken, DHCPC_MAX_ROUTES - taken);
    return 0;
}
