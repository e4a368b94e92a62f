// vavuve: the WAN-side DHCP client. It detaches at start, obtains a lease,
// checks the acknowledged address by ARP, keeps the lease by renewing and
// rebinding, reports every change to the web management daemon and obeys
// its commands. Its entry, start-up and the select loop, which hands
// time-outs, messages and pipe events to the state machine.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/entries.h"
#include "dhcp/client/main.h"
#include "dhcp/client/messages.h"
#include "dhcp/client/queue.h"
#include "dhcp/client/report.h"
#include "dhcp/client/seams.h"
#include "dhcp/client/states.h"
#include "dhcp/daemon.h"
#include "dhcp/sockets.h"
#include "dhcp/wire.h"
#include "lib/alloc.h"
#include "lib/options.h"

namespace {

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

u8 *encode_text_option(u8 code, const char *text) {
    size_t len = strlen(text);
    if (len > 255) len = 255;
    u8 *opt = static_cast<u8 *>(xmalloc(len + 2));
    opt[0] = code;
    opt[1] = u8(len);
    memcpy(opt + 2, text, len);
    return opt;
}

// The options into the client's settings and state.
void apply_options(const vavuve_options *opts) {
    client_config.foreground = opts->foreground;
    client_config.quit_after_lease = opts->quit_after_lease;
    client_config.abort_if_no_lease = opts->abort_if_no_lease;
    client_config.background_if_no_lease = opts->background_if_no_lease;
    client_config.interface = opts->interface;
    client_config.pidfile = opts->pidfile;
    client_config.script = opts->script;
    if (opts->clientid) client_config.clientid = encode_text_option(DHCP_CLIENT_ID, opts->clientid);
    if (opts->hostname) client_config.hostname = encode_text_option(DHCP_HOST_NAME, opts->hostname);
    dhcpc.cmdline_requested_ip = opts->requested_ip;
    dhcpc.unicast_choice = opts->unicast;
}

// Everything before the loop; false, with the exit status, when the
// client cannot run.
bool set_up(const vavuve_options *opts, int *status) {
    apply_options(opts);
    start_log_and_pid("vavuve", client_config.pidfile);
    if (check_probe_interface(client_config.interface) < 0 ||
        read_interface(client_config.interface, &client_config.ifindex, nullptr, client_config.arp) < 0) {
        *status = 1;
        return false;
    }
    if (!client_config.clientid && !opts->no_clientid) {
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
    dhcp_ipc_fork(IPC_ID_DHCPC);

    dhcpc.state = SELECTING;
    run_script(nullptr, "deconfig");
    dhcpc_set_listen_mode(LISTEN_RAW);
    return true;
}

// The socket of the listen mode, when none is open: false when it cannot
// be opened.
bool open_socket() {
    if (dhcpc.listen_mode == LISTEN_NONE || dhcpc.sockfd >= 0) return true;
    if (dhcpc.listen_mode == LISTEN_KERNEL) {
        dhcpc.sockfd = listen_socket(INADDR_ANY, CLIENT_PORT, client_config.interface);
        dhcpc_listen_fd = dhcpc.sockfd;
    } else {
        dhcpc.sockfd = raw_socket(client_config.ifindex);
    }
    return dhcpc.sockfd >= 0;
}

// Waits for the socket or the signal pipe until the state's time-out, in
// slices of at most 1800 s: select's result, 0 when the time-out came (or
// had come already).
int wait_for_work(long long remaining, fd_set *rfds) {
    FD_ZERO(rfds);
    int retval = 0;
    while (remaining > 0) {
        int maxfd = ledra_sp_fd_set(rfds, dhcpc.sockfd);
        long long slice = remaining < 1800 ? remaining : 1800;
        timeval tv = {time_t(slice), 0};
        retval = select(maxfd + 1, rfds, nullptr, nullptr, &tv);
        if (retval != 0) break;
        remaining -= slice;
    }
    return retval;
}

// One message from the socket: -1 to go on, else the exit status.
int on_packet(long long now) {
    static dhcp_message packet;
    int len = dhcpc.listen_mode == LISTEN_KERNEL ? get_packet(&packet, dhcpc.sockfd)
                                                 : get_raw_packet(&packet, dhcpc.sockfd);
    // Only a failed read reopens the socket; a frame with a bad IPv4 header
    // checksum (-1 without an error) is dropped like any damaged one, so a
    // host on the segment cannot make us lose the frames queued behind it.
    if (len == -1 && errno != EINTR && errno != 0) dhcpc_set_listen_mode(dhcpc.listen_mode);
    if (len < 0) return -1;
    return dhcpc_accept(&packet, now);
}

// One event of the signal pipe: -1 to go on, else the exit status.
int on_signal(fd_set *rfds) {
    int sig = ledra_sp_read(rfds);
    if (sig == 0) return -1;
    return dhcpc_command(sig);
}

int client_loop() {
    for (;;) {
        long long remaining = dhcpc.timeout - dhcpc_io.now();
        if (!open_socket()) {
            ledra_logging(LEDRA_ERROR, "FATAL: couldn't listen on socket, %m");
            return 1;
        }

        fd_set rfds;
        int retval = wait_for_work(remaining, &rfds);
        long long now = dhcpc_io.now();

        int status = -1;
        if (retval == 0) {
            status = timeout_action(now);
        } else if (retval < 0) {
            continue;
        } else {
            int pipe_fd = ledra_signal_pair[0];
            bool pipe_ready = FD_ISSET(pipe_fd, &rfds);
            if (dhcpc.sockfd >= 0 && FD_ISSET(dhcpc.sockfd, &rfds)) status = on_packet(now);
            // A pending event is handled in the same turn, so steady traffic
            // on the socket cannot starve SIGTERM and commands.
            if (status < 0 && pipe_ready) {
                FD_ZERO(&rfds);
                FD_SET(pipe_fd, &rfds);
                status = on_signal(&rfds);
            }
        }
        if (status >= 0) return status;
    }
}

} // namespace

int vavuve_parse_options(int argc, char **argv, vavuve_options *opts) {
    *opts = {0, 0, 0, 0, "eth0", nullptr, "/usr/share/vavuve/default.script", nullptr, false, nullptr, 0, 0};
    int c;
    while ((c = qv_getopt(argc, argv, "c:CfbH:h:i:np:qr:s:uv", vavuve_long_options)) != -1) {
        switch (c) {
        case 'c':
            if (opts->no_clientid) return VAVUVE_USAGE;
            opts->clientid = optarg;
            break;
        case 'C':
            if (opts->clientid) return VAVUVE_USAGE;
            opts->no_clientid = true;
            break;
        case 'f':
            opts->foreground = 1;
            break;
        case 'b':
            opts->background_if_no_lease = 1;
            break;
        case 'H':
        case 'h':
            opts->hostname = optarg;
            break;
        case 'i':
            opts->interface = optarg;
            break;
        case 'n':
            opts->abort_if_no_lease = 1;
            break;
        case 'p':
            opts->pidfile = optarg;
            break;
        case 'q':
            opts->quit_after_lease = 1;
            break;
        case 'r':
            opts->requested_ip = inet_addr(optarg);
            if (opts->requested_ip == INADDR_NONE) opts->requested_ip = 0;
            break;
        case 's':
            opts->script = optarg;
            break;
        case 'u':
            opts->unicast = 1;
            break;
        case 'v':
            return VAVUVE_VERSION;
        default:
            return VAVUVE_USAGE;
        }
    }
    return VAVUVE_RUN;
}

int vavuve_main(int argc, char **argv) {
    vavuve_options opts;
    switch (vavuve_parse_options(argc, argv, &opts)) {
    case VAVUVE_USAGE:
        qv_show_usage();
    case VAVUVE_VERSION:
        printf("ledracd, version %s\n\n", DHCP_VERSION);
        return 0;
    }
    int status;
    if (!set_up(&opts, &status)) return status;
    return client_loop();
}
