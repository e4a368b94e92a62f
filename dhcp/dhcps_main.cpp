// dazere: the LAN-side DHCP server. Start-up, the select loop, signals and
// the dispatch of received messages.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/entries.h"
#include "dhcp/dhcp_daemon.h"
#include "dhcp/dhcp_socket.h"
#include "dhcp/dhcps.h"
#include "lib/evtrec.h"

// The text is already formatted, so it goes through "%s": a percent sign in it must not be read as
// a conversion again.
static void record_event(int level, const char *text) {
    evtrecd(level, EVTREC_TYPE_DHCP, "%s", text);
}

// Filled by position, so the entries must keep the order of the struct's members.
dhcps_io_ops dhcps_io = {uptime, arpping, raw_packet, kernel_packet, record_event};

// Text beyond 499 characters is cut, and the record is still handed on.
void dhcps_event(int level, const char *fmt, ...) {
    char text[500];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    dhcps_io.record(level, text);
}

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
// Evaluates its argument six times, so pass a plain pointer without side effects.
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

static unsigned hexaddr(u32 addr) {
    return (unsigned)ntohl(addr);
}

// Last checks for an address no live lease holds: not reserved for a static client, not in use,
// and inside the pool. Each path ends in exactly one ACK or NAK, whose send result is returned.
// The pool test comes last, so an address outside the pool may still be probed first.
int check_and_ack(dhcp_message *request, u32 requested) {
    if (reservedIp(server_config.static_leases, requested)) {
        dhcps_event(5, "DHCPS:REQUEST ip %x is reserved as a static ip",
                hexaddr(requested));
        return sendNAK(request);
    }
    // The server's own address is in use by definition; no probe answers
    // for it, since the probe goes out from it.
    if (requested == server_config.server_ip ||
        (requested != request->ciaddr && check_ip(request, requested))) {
        dhcps_event(5, "DHCPS:REQUEST ip %x already reserved by someone",
                hexaddr(requested));
        return sendNAK(request);
    }
    if (in_pool(requested))
        return sendACK(request, requested);
    dhcps_event(5, "DHCPS:REQUEST ip %x is not in the address pool", hexaddr(requested));
    return sendNAK(request);
}

// Answers a REQUEST from the client's record if there is one, else from whoever holds the
// requested address. The lease may be the caller's temporary static record, so it must not be kept
// after the return.
static void handle_request(dhcp_message *packet, lease_record *lease) {
    u32 requested = 0, server_id = 0;
    bool have_requested = get_option_fixed(packet, DHCP_REQUESTED_IP, &requested, 4);
    bool have_server_id = get_option_fixed(packet, DHCP_SERVER_ID, &server_id, 4);

    if (lease) {
        if (have_server_id) {
            if (have_requested && server_id == server_config.server_ip && requested == lease->yiaddr) {
                sendACK(packet, requested);
            } else {
                dhcps_event(5, "DHCPS:Wrong Server id or request an invalid ip");
                sendNAK(packet);
            }
        } else if (have_requested) {
            if (requested == lease->yiaddr) {
                sendACK(packet, requested);
            } else {
                dhcps_event(5, "DHCPS:Server id not found and request an invalid ip");
                sendNAK(packet);
            }
        } else if (lease->yiaddr == packet->ciaddr) {
            sendACK(packet, lease->yiaddr);
        } else {
            dhcps_event(5, "DHCPS:Server id and requested ip not found");
            dhcps_event(5, "DHCPS:%x %x", hexaddr(lease->yiaddr), hexaddr(packet->ciaddr));
            sendNAK(packet);
        }
        return;
    }

    if (have_server_id)
        return; // selecting another server, or us without a record: not ours to answer
    if (!have_requested) {
        sendNAK(packet);
        return;
    }
    lease_record *holder = find_lease_by_yiaddr(requested);
    if (!holder) {
        check_and_ack(packet, requested);
    } else if (lease_expired(holder)) {
        // The old client loses its expired record here, before the checks, and so even when they
        // end in a NAK.
        memset(holder->chaddr, 0, sizeof(holder->chaddr));
        check_and_ack(packet, requested);
    } else {
        dhcps_event(5, "DHCPS:REQUEST ip %x already reserved by " MAC_FMT,
                hexaddr(requested), MAC_ARGS(holder->chaddr));
        sendNAK(packet);
    }
}

void dhcps_handle_packet(dhcp_message *packet) {
    u8 type;
    if (!get_option_fixed(packet, DHCP_MESSAGE_TYPE, &type, 1))
        return;
    // An all-zero hardware address would match every free, declined and
    // conflict record.
    if (!memcmp(packet->chaddr, blank_chaddr, 6))
        return;

    // Stands in for a table record when a client has a static address but no lease yet. It lives
    // on this stack frame, so what DECLINE or RELEASE write to it is gone on return and the
    // configured reservation stays as it was.
    lease_record static_lease;
    lease_record *lease = find_lease_by_chaddr(packet->chaddr);
    if (!lease) {
        u32 static_ip = getIpByMac(server_config.static_leases, packet->chaddr);
        if (static_ip) {
            memset(&static_lease, 0, sizeof(static_lease));
            memcpy(static_lease.chaddr, packet->chaddr, 16);
            static_lease.yiaddr = static_ip;
            lease = &static_lease;
        }
    }

    const u8 *mac = packet->chaddr;
    switch (type) {
    case DHCPDISCOVER:
        dhcps_event(5, "DHCPS:Recv DISCOVER from " MAC_FMT, MAC_ARGS(mac));
        // The record found above is not passed on; sendOffer works from the packet alone.
        if (sendOffer(packet) < 0)
            ledra_logging(LEDRA_ERROR, "send OFFER failed");
        break;
    case DHCPREQUEST:
        dhcps_event(5, "DHCPS:Recv REQUEST from " MAC_FMT, MAC_ARGS(mac));
        handle_request(packet, lease);
        break;
    case DHCPDECLINE:
        dhcps_event(5, "DHCPS:Recv DECLINE from " MAC_FMT, MAC_ARGS(mac));
        if (lease) {
            // The address stays in the record without an owner, and the new expiry holds it back
            // for decline_time seconds.
            memset(lease->chaddr, 0, sizeof(lease->chaddr));
            lease->expires = dhcps_expiry(server_config.decline_time);
        }
        break;
    case DHCPRELEASE:
        dhcps_event(5, "DHCPS:Recv RELEASE from " MAC_FMT, MAC_ARGS(mac));
        // Unlike DECLINE, this wipes the address and the expiry too, so the record is free at
        // once.
        if (lease)
            memset(lease, 0, sizeof(*lease));
        break;
    case DHCPINFORM:
        dhcps_event(5, "DHCPS:Recv INFORM from " MAC_FMT, MAC_ARGS(mac));
        send_inform(packet);
        break;
    default:
        ledra_logging(LEDRA_WARNING, "unsupported DHCP message (%02x) -- ignoring", type);
        break;
    }
}

// SIGUSR2: a fresh start of this very program with the same arguments.
// Every descriptor is close-on-exec, so the new image binds port 67 alone.
static void restart_self(char **argv) {
    execv("/proc/self/exe", argv);
    // ENOENT with no /proc/self means that /proc is not mounted, so the path the program was
    // started by is tried instead.
    if (errno == ENOENT && access("/proc/self", F_OK) != 0)
        execv(argv[0], argv);
    printf("errno:%d\n", errno);
}

// Going through unsigned long first keeps a 32-bit clock value with its top bit set from being
// sign-extended into a huge number; the sum is then made in 64 bits and does not wrap.
static unsigned long long next_export_at() {
    return (unsigned long long)(unsigned long)dhcps_io.now() + server_config.auto_time;
}

// Runs the server until SIGTERM and returns the exit status: 0 for SIGTERM, 1 when the interface
// cannot be used, 2 when the listening socket cannot be opened, -1 when the shared table cannot be
// set up.
int dazere_main(int argc, char **argv) {
    // A restart runs /proc/self/exe, which would rename the process "exe";
    // keep the applet's name, by which the web daemon and ps find it.
    prctl(PR_SET_NAME, qv_applet_name ? qv_applet_name : "dazere", 0, 0, 0);
    memset(&server_config, 0, sizeof(server_config));
    int server_socket = -1;

    // Has to precede the steps below, which take the pid file, the pool, the interface and the
    // options from the settings.
    read_config(argc > 1 ? argv[1] : "/etc/dazere.conf");
    start_log_and_pid("dazere", server_config.pidfile);

    configured_option *lease_opt = find_option(server_config.options, DHCP_LEASE_TIME);
    server_config.lease_time = 864000;
    // data[1] is the option's length and the value follows from data + 2. It is copied out because
    // it may be unaligned, and is in network order; without a usable option the lease time is
    // 864000 seconds, ten days.
    if (lease_opt && lease_opt->data[1] >= 4) {
        u32 v;
        memcpy(&v, lease_opt->data + 2, 4);
        server_config.lease_time = ntohl(v);
    }

    // The bounds are swapped if given in reverse, since the count below would otherwise wrap.
    if (ntohl(server_config.end) < ntohl(server_config.start)) {
        u32 t = server_config.start;
        server_config.start = server_config.end;
        server_config.end = t;
    }
    // Both ends belong to the pool: .100 to .199 gives 100. The count is 64 bits wide because the
    // full address range has 2^32 addresses, one more than a u32 can hold.
    unsigned long long pool = (unsigned long long)ntohl(server_config.end) -
                              ntohl(server_config.start) + 1;
    if (server_config.max_leases > pool) {
        ledra_logging(LEDRA_ERROR, "max_leases value (%lu) not sane, setting to %lu instead",
                      (unsigned long)server_config.max_leases, (unsigned long)pool);
        server_config.max_leases = (u32)pool;
    }

    if (dhcps_shm_init() != 0)
        return -1;

    // At least one element, so a table of no leases is still an allocation.
    leases = (lease_record *)xcalloc(server_config.max_leases ? server_config.max_leases : 1,
                                     sizeof(lease_record));

    if (check_probe_interface(server_config.interface) < 0)
        return 1;
    if (read_interface(server_config.interface, &server_config.ifindex, &server_config.server_ip,
                       server_config.server_mac) < 0)
        return 1;
    // Unknown, every client counts as one of the LAN's.
    read_netmask(server_config.interface, &server_config.server_mask);

    // The interface is read before detaching, so that its errors still reach the console and the
    // exit status still reaches the starter.
    background(server_config.pidfile);
    ledra_sp_setup();

    unsigned long long next_export = next_export_at();
    dhcp_message packet;

    for (;;) {
        // Opens the socket on the first pass and again after a receive error closed it.
        if (server_socket < 0) {
            server_socket = listen_socket(INADDR_ANY, SERVER_PORT, server_config.interface);
            if (server_socket < 0) {
                ledra_logging(LEDRA_ERROR, "FATAL: couldn't create server socket, %m");
                return 2;
            }
        }

        fd_set rfds;
        int max_sock = ledra_sp_fd_set(&rfds, server_socket);
        int retval;
        if (server_config.auto_time) {
            // Worked out anew on each pass, so steady traffic cannot put off the export: with
            // next_export 1300 and the clock at 1290, select waits at most 10 seconds. An export
            // already due is done before waiting.
            long long left = (long long)next_export - (long long)(unsigned long)dhcps_io.now();
            if (left <= 0) {
                write_leases();
                next_export = next_export_at();
                continue;
            }
            if (left > 0x7fffffff)
                left = 0x7fffffff; // time_t is 32 bits on the board
            struct timeval tv;
            tv.tv_sec = (time_t)left;
            tv.tv_usec = 0;
            retval = select(max_sock + 1, &rfds, nullptr, nullptr, &tv);
        } else {
            // With auto_time 0 there is no periodic export; the wait ends only with a packet or a
            // signal event.
            retval = select(max_sock + 1, &rfds, nullptr, nullptr, nullptr);
        }

        if (retval == 0) {
            write_leases();
            next_export = next_export_at();
            continue;
        }
        if (retval < 0)
            continue; // interrupted or failed: the sets say nothing, select again

        // Events go before packets. Cases that continue lose no packet: a waiting datagram stays
        // in the socket and the next select reports it.
        switch (ledra_sp_read(&rfds)) {
        case 0:
            break;
        case SIGTERM:
            ledra_logging(LEDRA_INFO, "Received a SIGTERM");
            return 0;
        case SIGUSR1:
            ledra_logging(LEDRA_INFO, "Received a SIGUSR1");
            write_leases();
            next_export = next_export_at();
            continue;
        case SIGUSR2:
            ledra_logging(LEDRA_INFO, "Received a SIGUSR2, now DHCP SERVER restart");
            // Reached again only if the restart failed; a packet already reported in rfds is then
            // still handled.
            restart_self(argv);
            break;
        default:
            continue;
        }

        if (!FD_ISSET(server_socket, &rfds))
            continue;
        int bytes = get_packet(&packet, server_socket);
        if (bytes < 0) {
            // Only -1 with a real receive error gives up the socket; after an interruption or
            // another negative result it stays open and just this message is skipped.
            if (bytes == -1 && errno != EINTR) {
                close(server_socket);
                server_socket = -1;
            }
            continue;
        }
        dhcps_handle_packet(&packet);
    }
}
