// Fuzz target: the client's frame receive checks, option lookup in what
// they accept, and the route option parsers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dhcp/client_packet.h"
#include "dhcp/dhcp_common.h"
#include "dhcp/lease_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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
    if (dhcpc_parse_frame(&frame, int(n), &msg) < 0) return 0;
    u8 type;
    get_option_fixed(&msg, DHCP_MESSAGE_TYPE, &type, 1);
    int taken = 0;
    for (int code : {DHCP_CLASSLESS_ROUTE, DHCP_MS_CLASSLESS_ROUTE}) {
        if (const u8 *v = get_option(&msg, code)) {
            int got = dhcpc_parse_classless_routes(v, v[-1], rep.routes + taken, DHCPC_MAX_ROUTES - taken);
            if (got > 0) taken += got;
        }
    }
    if (const u8 *v = get_option(&msg, DHCP_STATIC_ROUTE))
        dhcpc_parse_static_routes(v, v[-1], rep.routes + taken, DHCPC_MAX_ROUTES - taken);
    return 0;
}
