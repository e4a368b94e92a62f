// vavuve: the WAN-side DHCP client. It detaches at start, obtains a lease,
// checks the acknowledged address by ARP, keeps the lease by renewing and
// rebinding, reports every change to the web management daemon and obeys
// its commands.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/entries.h"
#include "dhcp/client_packet.h"
#include "dhcp/dhcp_common.h"
#include "dhcp/dhcp_daemon.h"
#include "dhcp/dhcp_socket.h"
#include "dhcp/dhcpc.h"
#include "lib/evtrec.h"
#include "dhcp/ipc_queue.h"
#include "dhcp/lease_report.h"
#include "lib/system.h"
#include "lib/libqv.h"

namespace {

// Runs the client as a state machine driven by one absolute deadline. client_loop opens the socket
// that the current listen mode asks for, waits in select, and passes control to timeout_action,
// handle_message or handle_pipe_event. These change the shared state, deadline, send counter and
// listen mode, and the next turn acts on them. Handlers return -1 to go on, while 0 or more ends
// the process with that status. A lease normally moves from SELECTING through REQUESTING to BOUND,
// then through RENEWING and REBINDING until an ACK restores BOUND or the lease is lost.
enum client_state {
    SELECTING,
    REQUESTING,
    BOUND,
    RENEWING,
    REBINDING,
    RENEW_ORDERED,
    RELEASED,
};

// BOUND and RELEASED use LISTEN_NONE. LISTEN_RAW serves the states without a lease, since frames
// can be read there before the interface has an address; LISTEN_KERNEL serves the renewing states.
enum listen_mode { LISTEN_NONE, LISTEN_KERNEL, LISTEN_RAW };

// The RELEASED state's "never"; every computed time-out is clamped to it.
constexpr long long TIMEOUT_NEVER = 0x7FFFFFFF;

int state;
u32 requested_ip; // network order
u32 server_addr;  // network order
// Absolute time in seconds on the uptime() clock, not a duration. Setting it to now or to 0 makes
// timeout_action run on the next turn.
long long timeout;
// Messages sent so far in the current SELECTING, REQUESTING or RENEW_ORDERED series. Whoever
// enters one of these states must set it to 0, or the series starts part-way through.
int packet_num;
int listen_mode;
// A value of -1 while listen_mode is not LISTEN_NONE tells client_loop to open a socket on its
// next turn.
int sockfd = -1;
u32 xid;
u32 lease;
// Lease arithmetic in 64 bits: leases of 2^29 s and more do not wrap.
long long t1, t2;
// Uptime at which the last ACK arrived. t1 and t2 are offsets in seconds from it, and both move
// forward as renewals go unanswered.
long long start;
// DISCOVER series that ended without an answer since the last ACK; each one lengthens the next
// pause by 30 seconds.
int failed_series;
// Handed to set_runtime_dhcp_flags when a DISCOVER series starts, so a change made by a command
// has no effect on a series already running.
int unicast_choice;
u32 cmdline_requested_ip; // -r

// For a lease of 0xFFFFFFFF, t1 is 2147483647, so adding any positive uptime passes the limit and
// the deadline becomes TIMEOUT_NEVER.
long long clamp_time(long long t) { return t > TIMEOUT_NEVER ? TIMEOUT_NEVER : t; }

// Closes the socket at once but leaves the opening to client_loop. Calling it with the current
// mode is therefore the way to reopen a broken socket. dhcpc_listen_fd is cleared too, so that it
// does not keep a closed descriptor number.
void dhcpc_set_listen_mode(int mode) {
    listen_mode = mode;
    if (sockfd >= 0) close(sockfd);
    sockfd = -1;
    dhcpc_listen_fd = -1;
}

void dhcpc_go_background() {
    background(client_config.pidfile);
    // Both settings are changed so that a later ACK or a failed DISCOVER series does not detach a
    // second time.
    client_config.foreground = 1;
    client_config.background_if_no_lease = 0;
}

void event(const char *fmt, ...) QV_PRINTF(1, 2);
void event(const char *fmt, ...) {
    char text[480];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not read as a format. Text
    // beyond 479 characters has been cut by then.
    evtrecd(5, EVTREC_TYPE_DHCP, "%s", text);
}

// Starts a renewal or a new search, depending on the state. BOUND has no socket and needs one,
// while RENEWING and REBINDING already listen through the kernel. A second order during
// RENEW_ORDERED gives up the configured address and starts over.
void dhcpc_force_renew() {
    event("DHCPC perform a DHCP renew");
    switch (state) {
    case BOUND:
        dhcpc_set_listen_mode(LISTEN_KERNEL);
        state = RENEW_ORDERED;
        break;
    case RENEWING:
    case REBINDING:
        state = RENEW_ORDERED;
        break;
    case RENEW_ORDERED:
        run_script(nullptr, "deconfig");
        dhcpc_set_listen_mode(LISTEN_RAW);
        state = SELECTING;
        break;
    case REQUESTING:
    case RELEASED:
        dhcpc_set_listen_mode(LISTEN_RAW);
        state = SELECTING;
        break;
    case SELECTING:
        break;
    }
    packet_num = 0;
    // Zero lies in the past, so client_loop skips select, opens the socket if the mode needs one,
    // and then sends.
    timeout = 0;
}

// Tells the server only when the state is BOUND, RENEWING or REBINDING; the other states just fall
// silent. RELEASED is then left only through dhcpc_force_renew.
void dhcpc_force_release() {
    if (state == BOUND || state == RENEWING || state == REBINDING) {
        char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
        event("DHCPC Unicasting a release of %s to %s", dotted(requested_ip, a), dotted(server_addr, b));
        send_release(server_addr, requested_ip);
        run_script(nullptr, "release");
    }
    event("DHCPC Entering released state");
    dhcpc_set_listen_mode(LISTEN_NONE);
    state = RELEASED;
    timeout = TIMEOUT_NEVER;
}

u32 discover_address() {
    u32 last = dhcpc_get_last_ip();
    if (last) return last;
    // Before the first lease the -r address is asked for.
    return cmdline_requested_ip;
}

// Returns -1 to go on, else the exit status.
int timeout_action(long long now) {
    switch (state) {
    case SELECTING:
        // Five DISCOVERs leave at 0, 2, 4, 8 and 10 seconds, and the series counts as failed at
        // 12.
        if (packet_num < 5) {
            if (packet_num == 0) {
                // One xid serves the whole exchange, from DISCOVER to later renewals. A new one
                // per series makes dhcpc_accept drop late answers to an earlier series.
                xid = random_xid();
                set_runtime_dhcp_flags(unicast_choice);
            }
            // Three messages without an OFFER suggest that replies do not get through in the
            // chosen way, so the last two go out with the flag inverted.
            if (packet_num == 3) invert_runtime_dhcp_flags();
            requested_ip = discover_address();
            send_discover(xid, requested_ip);
            event("DHCPC Send DISCOVER with request ip %X and unicast flag %d", ntohl(requested_ip),
                  get_runtime_dhcp_flags());
            timeout = now + (packet_num == 2 ? 4 : 2);
            packet_num++;
        } else {
            run_script(nullptr, "leasefail");
            event("DHCPC DHCP Service unavailable, recv no OFFER");
            if (client_config.background_if_no_lease) {
                ledra_logging(LEDRA_INFO, "No lease, forking to background.");
                dhcpc_go_background();
            } else if (client_config.abort_if_no_lease) {
                ledra_logging(LEDRA_INFO, "No lease, failing.");
                return 1;
            }
            packet_num = 0;
            // The pause grows from 10 seconds to 40, then 70, and so on. failed_series is raised
            // afterwards, so the first failure waits just 10.
            timeout = clamp_time(now + 10 + 30LL * failed_series);
            failed_series++;
        }
        break;
    case REQUESTING:
    case RENEW_ORDERED:
        // REQUESTs leave at 0, 2 and 4 seconds. The third is given 10 seconds, so the client falls
        // back to SELECTING at 14.
        if (packet_num < 3) {
            if (state == REQUESTING)
                send_selecting(xid, server_addr, requested_ip);
            else
                send_renew(xid, server_addr, requested_ip);
            event("DHCPC Send REQUEST to server %x with request ip %x", ntohl(server_addr),
                  ntohl(requested_ip));
            timeout = now + (packet_num == 2 ? 10 : 2);
            packet_num++;
        } else {
            // Only an ordered renewal has an address on the interface to take down; REQUESTING has
            // not configured one yet.
            if (state == RENEW_ORDERED) run_script(nullptr, "deconfig");
            state = SELECTING;
            timeout = now;
            packet_num = 0;
            dhcpc_set_listen_mode(LISTEN_RAW);
        }
        break;
    case BOUND:
        // The RENEWING action follows at once, but on the next turn: the
        // UDP socket must be open before the REQUEST goes out, or a quick
        // ACK arrives while nothing listens and the renewal is lost.
        state = RENEWING;
        dhcpc_set_listen_mode(LISTEN_KERNEL);
        timeout = now;
        break;
    case RENEWING: {
        // Each unanswered REQUEST halves the time left until t2. With a lease of 86400, t1 is
        // 43200 and t2 75600: the first gap is 32400, so the next REQUEST goes at 59400, then at
        // 67500. Once the gap is within the margin, here 7 seconds, sending stops and REBINDING
        // begins when t2 is reached.
        long long d = t2 - t1;
        long long margin = lease / 14400 + 1;
        if (d > margin) {
            send_renew(xid, server_addr, requested_ip);
            event("DHCPC Send REQUEST to server %x with request ip %x", ntohl(server_addr),
                  ntohl(requested_ip));
            t1 += d / 2;
            // Counted from start rather than now, so late wake-ups do not add up and push the
            // schedule past the lease.
            timeout = clamp_time(start + t1);
        } else {
            state = REBINDING;
            timeout = clamp_time(now + d);
        }
        break;
    }
    case REBINDING: {
        // The same halving, now between t2 and the end of the lease, with REQUESTs to any server.
        // For a lease of 86400 the gap runs 10800, 5400, 2700 and so on down to 6, which is within
        // the margin of 7, so the address is given up 6 seconds before the lease ends.
        long long d = (long long)lease - t2;
        long long margin = lease / 14400 + 1;
        if (d > margin) {
            send_renew(xid, 0, requested_ip);
            event("DHCPC Broadcast REQUEST with request ip %x", ntohl(requested_ip));
            t2 += d / 2;
            timeout = clamp_time(start + t2);
        } else {
            ledra_logging(LEDRA_INFO, "Lease lost, entering init state");
            run_script(nullptr, "deconfig");
            state = SELECTING;
            timeout = now;
            packet_num = 0;
            dhcpc_set_listen_mode(LISTEN_RAW);
        }
        break;
    }
    case RELEASED:
        timeout = TIMEOUT_NEVER;
        break;
    }
    return -1;
}

// Returns -1 to go on, else the exit status.
int handle_message(long long now) {
    static dhcp_message packet;
    // The kernel socket delivers the bare DHCP message, while the packet socket delivers whole
    // IPv4 frames, so the reader must match the mode in which sockfd was opened.
    int len = listen_mode == LISTEN_KERNEL ? get_packet(&packet, sockfd) : get_raw_packet(&packet, sockfd);
    // Only a failed read reopens the socket; a frame with a bad IPv4 header
    // checksum (-1 without an error) is dropped like any damaged one, so a
    // host on the segment cannot make us lose the frames queued behind it.
    if (len == -1 && errno != EINTR && errno != 0) dhcpc_set_listen_mode(listen_mode);
    // Covers -2 as well, so a datagram with a wrong cookie is dropped while the socket stays open.
    if (len < 0) return -1;
    return dhcpc_accept(&packet, now);
}

// Returns -1 to go on, else the exit status.
int handle_pipe_event(fd_set *rfds) {
    int sig = ledra_sp_read(rfds);
    if (sig == 0) return -1;
    return dhcpc_command(sig);
}

// Builds an option in wire form: code, length, then the text without its zero byte. The host name
// "abc" becomes 0c 03 61 62 63. The length has to fit one byte, so longer text is cut to 255
// bytes. The caller owns the block.
u8 *encode_text_option(u8 code, const char *text) {
    size_t len = strlen(text);
    if (len > 255) len = 255;
    u8 *opt = static_cast<u8 *>(xmalloc(len + 2));
    opt[0] = code;
    opt[1] = u8(len);
    memcpy(opt + 2, text, len);
    return opt;
}

// Each long name yields the letter of its short form, so one switch in vavuve_main serves both.
const struct option vavuve_long_options[] = {
    {"clientid", required_argument, nullptr, 'c'},
    {"clientid-none", no_argument, nullptr, 'C'},
    {"foreground", no_argument, nullptr, 'f'},
    {"background", no_argument, nullptr, 'b'},
    {"hostname", required_argument, nullptr, 'H'},
    {"hostname", required_argument, nullptr, 'h'},
    {"interface", required_argument, nullptr, 'i'},
    {"now", no_argument, nullptr, 'n'},
    {"pidfile", required_argument, nullptr, 'p'},
    {"quit", no_argument, nullptr, 'q'},
    {"request", required_argument, nullptr, 'r'},
    {"script", required_argument, nullptr, 's'},
    {"unicast", no_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

int client_loop() {
    for (;;) {
        // Worked out afresh on every turn, because any handler may have moved the deadline. When
        // it is zero or less, select is skipped and the time-out action runs before pending input
        // is looked at.
        long long remaining = timeout - uptime();

        // Opening comes before the wait and before any time-out action, so a REQUEST is not sent
        // without a socket ready for the answer.
        if (listen_mode != LISTEN_NONE && sockfd < 0) {
            if (listen_mode == LISTEN_KERNEL) {
                sockfd = listen_socket(INADDR_ANY, CLIENT_PORT, client_config.interface);
                dhcpc_listen_fd = sockfd;
            } else {
                sockfd = raw_socket(client_config.ifindex);
            }
            if (sockfd < 0) {
                ledra_logging(LEDRA_ERROR, "FATAL: couldn't listen on socket, %m");
                return 1;
            }
        }

        fd_set rfds;
        FD_ZERO(&rfds);
        int retval = 0;
        // Long waits are split into slices of at most half an hour; 43200 seconds take 24 of them.
        // select overwrites the set, so it is filled again for every slice.
        while (remaining > 0) {
            int maxfd = ledra_sp_fd_set(&rfds, sockfd);
            long long slice = remaining < 1800 ? remaining : 1800;
            timeval tv = {time_t(slice), 0};
            retval = select(maxfd + 1, &rfds, nullptr, nullptr, &tv);
            if (retval != 0) break;
            remaining -= slice;
        }
        long long now = uptime();

        int status = -1;
        if (retval == 0) {
            status = timeout_action(now);
        } else if (retval < 0) {
            // An interrupted select loses nothing: the next turn recomputes the wait from the same
            // deadline.
            continue;
        } else {
            int pipe_fd = ledra_signal_pair[0];
            bool pipe_ready = FD_ISSET(pipe_fd, &rfds);
            if (sockfd >= 0 && FD_ISSET(sockfd, &rfds)) status = handle_message(now);
            // A pending event is handled in the same turn, so steady traffic
            // on the socket cannot starve SIGTERM and commands.
            if (status < 0 && pipe_ready) {
                FD_ZERO(&rfds);
                FD_SET(pipe_fd, &rfds);
                status = handle_pipe_event(&rfds);
            }
        }
        if (status >= 0) return status;
    }
}

} // namespace

// dhcpc_accept probes through this pointer, so whatever it points to must keep arpping's results,
// where 1 alone means that nobody holds the address.
int (*dhcpc_arp_check)(u32 yiaddr, const u8 *ignore_mac, u32 ip, const u8 *mac,
                       const char *interface) = arpping;

// Takes a message only if it carries the current xid, our hardware address and a message type;
// anything else leaves the state untouched. What an accepted message does depends on the state, so
// an ACK while SELECTING is ignored. The result is 0 only after a lease obtained with -q.
int dhcpc_accept(dhcp_message *packet_in, long long now) {
    dhcp_message &packet = *packet_in;
    u8 type;
    if (packet.xid != xid || memcmp(packet.chaddr, client_config.arp, 6) != 0 ||
        !get_option_fixed(&packet, DHCP_MESSAGE_TYPE, &type, 1))
        return -1;

    u32 sid;
    switch (state) {
    case SELECTING:
        // The first OFFER that names its server wins, since later ones arrive in REQUESTING and
        // are ignored there. Without the server identifier, send_selecting would have no server to
        // name.
        if (type == DHCPOFFER && get_option_fixed(&packet, DHCP_SERVER_ID, &sid, 4)) {
            server_addr = sid;
            requested_ip = packet.yiaddr;
            event("DHCPC Recv OFFER from server %x with ip %x", ntohl(server_addr), ntohl(requested_ip));
            state = REQUESTING;
            timeout = now;
            packet_num = 0;
        }
        break;
    case REQUESTING:
    case RENEWING:
    case REBINDING:
    case RENEW_ORDERED:
        if (type == DHCPACK) {
            u32 lt;
            if (get_option_fixed(&packet, DHCP_LEASE_TIME, &lt, 4)) {
                lease = ntohl(lt);
            } else {
                ledra_logging(LEDRA_ERROR, "No lease time with ACK, using 1 hour lease");
                lease = 3600;
            }
            // An RFC 5227 probe (sender address 0.0.0.0): a host that
            // holds the address answers it, and no neighbour's cache is
            // overwritten with an address we may not get.
            // Only "nobody answered" clears the address: a probe that could
            // not be made is no proof that the address is free.
            if (dhcpc_arp_check(packet.yiaddr, nullptr, 0, client_config.arp, client_config.interface) != 1) {
                event("DHCPC: offered address is in use (got ARP reply), Send decline");
                // The decline needs the server and address of this ACK, so it goes out before the
                // state is reset.
                send_decline(xid, server_addr, packet.yiaddr);
                // In the renewing states the address is already on the interface and has to be
                // taken down; in REQUESTING it was never set.
                if (state != REQUESTING) run_script(nullptr, "deconfig");
                dhcpc_set_listen_mode(LISTEN_RAW);
                // Waits before searching again, so that a server which keeps offering the same
                // address is not asked in a tight loop.
                timeout = now + 12;
                state = SELECTING;
                requested_ip = 0;
                packet_num = 0;
                break;
            }
            // A lease of 3600 gives t1 = 1800 and t2 = 3150. The factor 7LL makes the product 64
            // bits wide before the division.
            t2 = 7LL * lease / 8;
            t1 = lease / 2;
            char a[INET_ADDRSTRLEN];
            ledra_logging(LEDRA_INFO, "Lease of %s obtained, lease time %lu", dotted(packet.yiaddr, a),
                          (unsigned long)lease);
            timeout = clamp_time(now + t1);
            // now was read before the ARP probe, which listens for about a second, so the lease is
            // counted from the arrival of the ACK and not from the end of the probe.
            start = now;
            requested_ip = packet.yiaddr;
            // After a broadcast REQUEST another server may have answered, and later renewals must
            // go to that one. An ACK without the option keeps the known server.
            if (get_option_fixed(&packet, DHCP_SERVER_ID, &sid, 4)) server_addr = sid;
            event("DHCPC Recv ACK from server %x with ip %x lease time %lu", ntohl(server_addr),
                  ntohl(packet.yiaddr), (unsigned long)lease);
            // Must run before state becomes BOUND, because the old state picks the word. A renewal
            // ordered by command reports "bound", like a first lease.
            run_script(&packet, state == RENEWING || state == REBINDING ? "renew" : "bound");
            state = BOUND;
            dhcpc_set_listen_mode(LISTEN_NONE);
            failed_series = 0;
            if (client_config.quit_after_lease) return 0;
            if (!client_config.foreground) dhcpc_go_background();
        } else if (type == DHCPNAK) {
            ledra_logging(LEDRA_INFO, "Received DHCP NAK");
            if (get_option_fixed(&packet, DHCP_SERVER_ID, &sid, 4)) server_addr = sid;
            // Logged before requested_ip is cleared below, so that the event shows the refused
            // address.
            event("DHCPC Recv NAK from server %x with ip %x", ntohl(server_addr), ntohl(requested_ip));
            run_script(&packet, "nak");
            if (state != REQUESTING) run_script(nullptr, "deconfig");
            timeout = now + 3;
            state = SELECTING;
            requested_ip = 0;
            packet_num = 0;
            dhcpc_set_listen_mode(LISTEN_RAW);
        }
        break;
    default:
        break;
    }
    return -1;
}

// Carries out one event from the signal pair, either a command or a signal number. SIGTERM alone
// returns 0 and so ends client_loop; no release is sent in that case.
int dhcpc_command(int sig) {
    printf("sig:%d\n", sig);
    switch (sig) {
    case IPC_CMD_RENEW:
        puts("renew");
        dhcpc_force_renew();
        break;
    case IPC_CMD_RELEASE:
        puts("release");
        dhcpc_force_release();
        break;
    case IPC_CMD_UNICAST_RENEW:
        puts("unicast renew");
        // Set before the renewal starts, but read only when a DISCOVER series begins, so a plain
        // renewal REQUEST does not pick it up.
        unicast_choice = 1;
        dhcpc_force_renew();
        break;
    case IPC_CMD_BROADCAST_RENEW:
        puts("broadcast renew");
        unicast_choice = 0;
        dhcpc_force_renew();
        break;
    case IPC_CMD_MAC_CLONE:
        // The lease is given up before the hardware address in client_config changes, because
        // dhcpc_accept matches replies against that address. The client then stays RELEASED until
        // a renew command arrives.
        dhcpc_force_release();
        if (read_interface(client_config.interface, &client_config.ifindex, nullptr, client_config.arp) >= 0)
            event("DHCPC: mac clone, re-read WAN interface information");
        else
            event("DHCPC: Error after mac clone, can't read WAN interface information");
        break;
    case SIGTERM:
        ledra_logging(LEDRA_INFO, "Received SIGTERM");
        return 0;
    default:
        break;
    }
    return -1;
}

// Reads the options, checks the interface, detaches, and then sets up the event channel and enters
// the loop. Option arguments kept as plain pointers refer to argv, which lasts as long as the
// process.
int vavuve_main(int argc, char **argv) {
    bool no_clientid = false;
    int c;
    while ((c = qv_getopt(argc, argv, "c:CfbH:h:i:np:qr:s:uv", vavuve_long_options)) != -1) {
        switch (c) {
        case 'c':
            // -c and -C exclude each other in either order, so each case checks for the other.
            if (no_clientid) qv_show_usage();
            free(client_config.clientid);
            client_config.clientid = encode_text_option(DHCP_CLIENT_ID, optarg);
            break;
        case 'C':
            if (client_config.clientid) qv_show_usage();
            no_clientid = true;
            break;
        case 'f':
            client_config.foreground = 1;
            break;
        case 'b':
            client_config.background_if_no_lease = 1;
            break;
        case 'H':
        case 'h':
            free(client_config.hostname);
            client_config.hostname = encode_text_option(DHCP_HOST_NAME, optarg);
            break;
        case 'i':
            client_config.interface = optarg;
            break;
        case 'n':
            client_config.abort_if_no_lease = 1;
            break;
        case 'p':
            client_config.pidfile = optarg;
            break;
        case 'q':
            client_config.quit_after_lease = 1;
            break;
        case 'r':
            cmdline_requested_ip = inet_addr(optarg);
            // inet_addr returns INADDR_NONE for text it cannot parse, and 0 stands for no address
            // given.
            if (cmdline_requested_ip == INADDR_NONE) cmdline_requested_ip = 0;
            break;
        case 's':
            client_config.script = optarg;
            break;
        case 'u':
            unicast_choice = 1;
            break;
        case 'v':
            printf("ledracd, version %s\n\n", DHCP_VERSION);
            return 0;
        default:
            qv_show_usage();
        }
    }

    start_log_and_pid("vavuve", client_config.pidfile);
    // These checks come before detaching, so whoever started the client still sees exit status 1;
    // after the fork the starter ends with 0.
    if (check_probe_interface(client_config.interface) < 0)
        return 1;
    if (read_interface(client_config.interface, &client_config.ifindex, nullptr, client_config.arp) < 0)
        return 1;
    if (!client_config.clientid && !no_clientid) {
        // Default client identifier of 9 bytes: code, length 7, hardware type 1 for Ethernet, and
        // the six address bytes.
        u8 *id = static_cast<u8 *>(xmalloc(9));
        id[0] = DHCP_CLIENT_ID;
        id[1] = 7;
        id[2] = 1;
        memcpy(id + 3, client_config.arp, 6);
        client_config.clientid = id;
    }
    // The client always detaches here, whatever -f and -b say.
    dhcpc_go_background();
    ledra_sp_setup();
    // Comes after ledra_sp_setup because the queue poller reports through the signal pair, which
    // must exist by then.
    dhcp_ipc_fork(IPC_ID_DHCPC);

    state = SELECTING;
    // Clears whatever an earlier run left on the interface before the first DISCOVER.
    run_script(nullptr, "deconfig");
    dhcpc_set_listen_mode(LISTEN_RAW);
    // timeout and packet_num are still zero here, so the first turn opens the packet socket and
    // sends a DISCOVER at once.
    return client_loop();
}
