// The client's handling of accepted messages and of the web daemon's
// commands: offers, ACKs (the lease report and its routes), NAKs and the
// state changes they make, mixed with renew, release and the other
// commands, on a fake clock, with the ARP check answering from the input.
// Sends go nowhere (an isolated namespace in scripts/test) and nothing is
// printed: the harness runs as a detached, foreground-only client would.
//
// Input: records {kind (1 byte), clock step (1 byte), then for a message:
// length (2 bytes) and the message bytes}. Kind bit 0: a command (the
// second byte is its code) rather than a message; bit 1: the message is
// for this client (its transaction and hardware address are set); bit 2:
// the ARP check finds the address in use.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dhcp/client/messages.h"
#include "dhcp/wire.h"
#include "dhcp/daemon.h"
#include "dhcp/client/seams.h"
#include "dhcp/client/states.h"

namespace {

bool in_use;

int arp_check_fake(u32, const u8 *, u32, const u8 *, const char *) { return in_use ? 0 : 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        ledra_detached = 1;
        client_config.foreground = 1; // never detach
        client_config.interface = "qvfuzz0";
        dhcpc_io.probe = arp_check_fake;
        return freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)ready;
    static dhcp_message msg;
    long long now = 1000;
    size_t i = 0;
    while (i + 2 <= size) {
        u8 kind = data[i], step = data[i + 1];
        i += 2;
        now += step;
        if (kind & 1) {
            // SIGTERM ends the client: the harness goes on with the next input.
            if (step != 15) dhcpc_command(step);
            continue;
        }
        if (i + 2 > size) break;
        size_t n = size_t(data[i] << 8 | data[i + 1]);
        i += 2;
        if (n > size - i) n = size - i;
        if (n > sizeof msg) n = sizeof msg;
        memset(&msg, 0, sizeof msg);
        memcpy(&msg, data + i, n);
        i += n;
        in_use = kind & 4;
        if (kind & 2) {
            // Whatever the last request's transaction was: take this one.
            msg.xid = 0;
            memcpy(msg.chaddr, client_config.arp, 6);
        }
        dhcpc_accept(&msg, now);
    }
    return 0;
}
