#pragma once
// TFTP client transfer state and its reply rules (octet mode, 512-byte
// blocks).

#include <netinet/in.h>

#include "lib/libqv.h"

enum {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
};

constexpr int TFTP_BLOCKSIZE = 512;
constexpr int TFTP_PACKET = TFTP_BLOCKSIZE + 4;

struct tftp_transfer {
    int put;                  // 1 put, 0 get
    int local_fd;             // written by a get, read by a put
    struct sockaddr_in server; // port becomes the server's transfer id
    int port_fixed;           // the server's port is known
    u16 block;                // get: next block expected; put: last block sent
    int acked;                // get: some block was acknowledged
    int last_block;           // get: the short block was written; put: sent
    int done;                 // the transfer succeeded
    u8 packet[TFTP_PACKET];   // next packet to send
    int packet_len;
    // A get's data taken but not yet written: the file is written in
    // whole buffers, and all of it before the last block is acknowledged.
    u8 out[8 * TFTP_BLOCKSIZE];
    int out_len;
};

enum tftp_verdict {
    TFTP_IGNORE, // not for us, or nothing to do: go on waiting
    TFTP_NEXT,   // taken: send the new packet
    TFTP_RESEND, // a repeated block: send the same acknowledgement again
    TFTP_FAIL,   // the transfer failed (message printed)
};

// Sets up a transfer and builds its request; -1 (message printed) when the
// remote name does not fit.
int tftp_start(tftp_transfer *t, int put, int local_fd, const struct sockaddr_in *server,
               const char *remote);

// Applies one received datagram (its full length, which may exceed the
// buffer) from `from`.
tftp_verdict tftp_take_reply(tftp_transfer *t, const u8 *pkt, long len,
                             const struct sockaddr_in *from);
