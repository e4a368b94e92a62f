#pragma once
// ICMP echo helpers of ping.

#include "lib/libqv.h"

struct ping_reply {
    int type;
    unsigned seq;
    int ttl;
    long icmp_len;       // bytes after the IPv4 header
    u32 sent_sec, sent_usec; // echo replies: the send time they carry
    bool checksum_ok;        // the ICMP checksum over icmp_len bytes holds
};

// RFC 1071 checksum of len bytes.
u16 in_cksum(const u8 *buf, int len);

// Reads an IPv4 datagram holding an ICMP message with our identifier;
// false for one that is not ours or too short to read (an echo reply must
// hold its send time).
bool parse_ping_reply(const u8 *buf, long len, u16 id, ping_reply *r);

// Whether the 16-bit sequence number seq belongs to one of the last
// requests sent (at most the 1024 the duplicate table tells apart), when
// transmitted requests have gone out numbered from 0.
bool ping_seq_sent(unsigned seq, long transmitted);
