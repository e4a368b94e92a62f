#pragma once
// The client's state machine: its states and timers, and what it does
// when a state's time-out comes, with a received message and with a
// command of the web daemon or a signal. The main loop calls it; the unit
// tests and the fuzz harness drive it too.

#include "dhcp/wire.h"
#include "lib/types.h"

enum dhcpc_state_id {
    SELECTING,
    REQUESTING,
    BOUND,
    RENEWING,
    REBINDING,
    RENEW_ORDERED,
    RELEASED,
};

enum dhcpc_listen_mode { LISTEN_NONE, LISTEN_KERNEL, LISTEN_RAW };

// The RELEASED state's "never"; every computed time-out is clamped to it.
constexpr long long TIMEOUT_NEVER = 0x7FFFFFFF;

// The client's process-wide state.
struct dhcpc_state_t {
    int state;
    u32 requested_ip; // network order
    u32 server_addr;  // network order
    long long timeout; // uptime second of the state's time-out action
    int packet_num;    // messages sent in the state's series
    int listen_mode;
    int sockfd; // the listening socket, -1 while none is open
    u32 xid;
    u32 lease;
    // Lease arithmetic in 64 bits: leases of 2^29 s and more do not wrap.
    long long t1, t2;
    long long start; // uptime second the lease began
    int failed_series;
    int unicast_choice;
    u32 cmdline_requested_ip; // -r
};
extern dhcpc_state_t dhcpc;

// Closes the listening socket and records the mode: the loop opens the
// new socket.
void dhcpc_set_listen_mode(int mode);
void dhcpc_go_background();
void dhcpc_force_renew();
void dhcpc_force_release();

// The state's time-out action at uptime second `now`: -1 to go on, else
// the exit status.
int timeout_action(long long now);

// One received message (already checked as a frame): -1 to go on, else
// the exit status. Messages for another transaction or hardware address,
// and messages without a type, are passed over.
int dhcpc_accept(dhcp_message *packet, long long now);

// One event of the signal pipe: a command code or a signal number. -1 to
// go on, else the exit status.
int dhcpc_command(int event);
