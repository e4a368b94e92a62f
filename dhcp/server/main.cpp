// dazere: the LAN-side DHCP server. Its entry, start-up, and the select
// loop that hands the export timer, signals and messages to their
// handlers.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/entries.h"
#include "dhcp/daemon.h"
#include "dhcp/server/config.h"
#include "dhcp/server/decisions.h"
#include "dhcp/server/leases.h"
#include "dhcp/server/main.h"
#include "dhcp/server/seams.h"
#include "dhcp/sockets.h"
#include "dhcp/wire.h"
#include "lib/alloc.h"
#include "lib/messages.h"

namespace {

// What the loop keeps from one turn to the next.
struct server_loop {
    int socket;                     // -1 while none is open
    unsigned long long next_export; // uptime second the next export is due
    char **argv;                    // for the restart
};

// A handler's result besides an exit status.
constexpr int GO_ON = -1;     // on with this turn
constexpr int NEXT_TURN = -2; // this turn is over

// The settings from the file and the defaults, made usable: the lease
// time, the pool in order, no more records than pool addresses.
void configure(const char *config_file) {
    memset(&server_config, 0, sizeof(server_config));
    read_config(config_file);
    start_log_and_pid("dazere", server_config.pidfile);

    configured_option *lease_opt = find_option(server_config.options, DHCP_LEASE_TIME);
    server_config.lease_time = 864000;
    if (lease_opt && lease_opt->data[1] >= 4) {
        u32 v;
        memcpy(&v, lease_opt->data + 2, 4);
        server_config.lease_time = ntohl(v);
    }

    if (ntohl(server_config.end) < ntohl(server_config.start)) {
        u32 t = server_config.start;
        server_config.start = server_config.end;
        server_config.end = t;
    }
    unsigned long long pool = (unsigned long long)ntohl(server_config.end) -
                              ntohl(server_config.start) + 1;
    if (server_config.max_leases > pool) {
        ledra_logging(LEDRA_ERROR, "max_leases value (%lu) not sane, setting to %lu instead",
                      (unsigned long)server_config.max_leases, (unsigned long)pool);
        server_config.max_leases = (u32)pool;
    }
}

// Everything before the loop; false, with the exit status, when the
// server cannot serve.
bool set_up(const dazere_options *opts, int *status) {
    // A restart runs /proc/self/exe, which would rename the process "exe";
    // keep the applet's name, by which the web daemon and ps find it.
    prctl(PR_SET_NAME, qv_applet_name ? qv_applet_name : "dazere", 0, 0, 0);
    configure(opts->config_file);

    if (dhcps_shm_init() != 0) {
        *status = -1;
        return false;
    }
    // At least one element, so a table of no leases is still an allocation.
    leases = (lease_record *)xcalloc(server_config.max_leases ? server_config.max_leases : 1,
                                     sizeof(lease_record));

    if (check_probe_interface(server_config.interface) < 0 ||
        read_interface(server_config.interface, &server_config.ifindex, &server_config.server_ip,
                       server_config.server_mac) < 0) {
        *status = 1;
        return false;
    }
    // Unknown, every client counts as one of the LAN's.
    read_netmask(server_config.interface, &server_config.server_mask);

    background(server_config.pidfile);
    ledra_sp_setup();
    return true;
}

unsigned long long next_export_at() {
    return (unsigned long long)(unsigned long)dhcps_io.now() + server_config.auto_time;
}

// SIGUSR2: a fresh start of this very program with the same arguments.
// Every descriptor is close-on-exec, so the new image binds port 67 alone.
void restart_self(char **argv) {
    execv("/proc/self/exe", argv);
    if (errno == ENOENT && access("/proc/self", F_OK) != 0)
        execv(argv[0], argv);
    printf("errno:%d\n", errno);
}

// Waits for the signal pipe or the socket, with periodic exports no
// longer than until the next one is due: select's result, or 0 at once
// when an export is due already.
int wait_for_work(const server_loop *loop, fd_set *rfds) {
    int max_sock = ledra_sp_fd_set(rfds, loop->socket);
    if (!server_config.auto_time)
        return select(max_sock + 1, rfds, nullptr, nullptr, nullptr);
    long long left = (long long)loop->next_export - (long long)(unsigned long)dhcps_io.now();
    if (left <= 0)
        return 0;
    if (left > 0x7fffffff)
        left = 0x7fffffff; // time_t is 32 bits on the board
    struct timeval tv;
    tv.tv_sec = (time_t)left;
    tv.tv_usec = 0;
    return select(max_sock + 1, rfds, nullptr, nullptr, &tv);
}

// The export timer, and SIGUSR1: the leases to the shared-memory table.
void on_timer(server_loop *loop) {
    write_leases();
    loop->next_export = next_export_at();
}

// An event of the signal pipe, if one is ready.
int on_signal(server_loop *loop, fd_set *rfds) {
    switch (ledra_sp_read(rfds)) {
    case 0:
        return GO_ON;
    case SIGTERM:
        ledra_logging(LEDRA_INFO, "Received a SIGTERM");
        return 0;
    case SIGUSR1:
        ledra_logging(LEDRA_INFO, "Received a SIGUSR1");
        on_timer(loop);
        return NEXT_TURN;
    case SIGUSR2:
        ledra_logging(LEDRA_INFO, "Received a SIGUSR2, now DHCP SERVER restart");
        restart_self(loop->argv);
        return GO_ON;
    default:
        return NEXT_TURN;
    }
}

// One message from the socket, if one is ready.
void on_packet(server_loop *loop, fd_set *rfds) {
    if (!FD_ISSET(loop->socket, rfds))
        return;
    dhcp_message packet;
    int bytes = get_packet(&packet, loop->socket);
    if (bytes < 0) {
        if (bytes == -1 && errno != EINTR) {
            close(loop->socket);
            loop->socket = -1;
        }
        return;
    }
    dhcps_handle_packet(&packet);
}

int serve(server_loop *loop) {
    for (;;) {
        if (loop->socket < 0) {
            loop->socket = listen_socket(INADDR_ANY, SERVER_PORT, server_config.interface);
            if (loop->socket < 0) {
                ledra_logging(LEDRA_ERROR, "FATAL: couldn't create server socket, %m");
                return 2;
            }
        }

        fd_set rfds;
        int retval = wait_for_work(loop, &rfds);
        int status = GO_ON;
        if (retval == 0) {
            on_timer(loop);
        } else if (retval < 0) {
            continue; // interrupted or failed: the sets say nothing, select again
        } else {
            status = on_signal(loop, &rfds);
            if (status == GO_ON)
                on_packet(loop, &rfds);
        }
        if (status >= 0)
            return status;
    }
}

} // namespace

void dazere_parse_options(int argc, char **argv, dazere_options *opts) {
    opts->config_file = argc > 1 ? argv[1] : "/etc/dazere.conf";
    opts->argv = argv;
}

int dazere_main(int argc, char **argv) {
    dazere_options opts;
    dazere_parse_options(argc, argv, &opts);
    int status;
    if (!set_up(&opts, &status))
        return status;
    server_loop loop = {-1, next_export_at(), opts.argv};
    return serve(&loop);
}
