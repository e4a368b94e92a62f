#pragma once
// The SysV message queue shared with the router's web management daemon:
// the client's lease reports go to id 1, commands for the client (id 6)
// are polled by a forked child and handed to the main loop through the
// signal pipe.

#include "lib/libqv.h"

constexpr int IPC_QUEUE_KEY = 0x3f;
constexpr u32 IPC_MAGIC = 0xBABEFACE;
constexpr u32 IPC_VERSION = 0x10;
constexpr int IPC_ID_WEBD = 1;
constexpr int IPC_ID_DHCPC = 6;
constexpr int IPC_MSG_LEASE_REPORT = 3;
constexpr int IPC_MAX_PAYLOAD = 2024;
constexpr int IPC_MAX_MESSAGE = 2048; // after the type word

// Commands of the web daemon (first payload byte of a message for id 6).
enum {
    IPC_CMD_RENEW = 1,
    IPC_CMD_RELEASE = 2,
    IPC_CMD_UNICAST_RENEW = 3,
    IPC_CMD_BROADCAST_RENEW = 4,
    IPC_CMD_MAC_CLONE = 5,
};

// 24 bytes after the type word; every field in host byte order.
struct ipc_message_header {
    u32 magic;
    u32 version;
    u32 dest_id;
    u32 src_id;
    u32 msg_type;
    u32 reserved;
};
static_assert(sizeof(ipc_message_header) == 24, "ipc_message_header is 24 bytes");

// 0 when queued; -1 for a payload over 2024 bytes or a missing queue
// (the negative msgget result); -2 when sending failed otherwise (a full
// queue is retried a bounded number of times first).
int wq_ipc_send(int dest_id, int msg_type, const void *payload, int len);

// The command code (0..255) of the next message for own_id; -1 when there
// is none, it is too short or the queue cannot be read; -2 wrong
// destination, -3 wrong magic, -4 wrong version (each printed).
int dhcp_ipc_rcv(int own_id);
// The checks of dhcp_ipc_rcv on a message's n bytes after its type word.
int dhcp_ipc_command(const u8 *text, size_t n, int own_id);

// Forks the queue poller; returns at once in the client. The poller ends
// when the client does.
void dhcp_ipc_fork(int own_id);
