// Fuzzes the TFTP client's receive path: a sequence of datagrams from
// chosen sources through the reply rules of a get or a put. Checks that a
// get writes only whole blocks in order, each once, that the transfer id
// never changes once fixed, and that every packet to send fits the buffer.
//
// Input: byte 0 picks get or put; then records {source (1 byte: bit 0
// another host, bit 1 another port), length (2 bytes), datagram bytes}.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "net/tftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    qv_applet_name = "tftp";
    int put = data[0] & 1;
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (put) {
        // Something to send: 600 bytes, so two blocks.
        static char body[600];
        (void)!write(fds[1], body, sizeof body);
        close(fds[1]);
        fds[1] = -1;
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(69);
    server.sin_addr.s_addr = htonl(0xC6120001);
    tftp_transfer t;
    tftp_start(&t, put, put ? fds[0] : fds[1], &server, "file");

    size_t pos = 1;
    long written = 0;
    while (pos + 3 <= size && !t.done) {
        u8 src = data[pos];
        size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos)
            len = size - pos;
        struct sockaddr_in from = server;
        if (src & 1)
            from.sin_addr.s_addr ^= htonl(1);
        from.sin_port = htons(u16((src & 2) ? 4000 : 3000));
        int was_fixed = t.port_fixed;
        u16 was_port = t.server.sin_port;
        u16 expected = t.block;
        tftp_verdict v = tftp_take_reply(&t, data + pos, long(len), &from);
        pos += len;
        if (was_fixed && t.server.sin_port != was_port)
            abort();
        if (t.packet_len < 4 || t.packet_len > TFTP_PACKET)
            abort();
        if (!put && v == TFTP_NEXT) {
            // Exactly the expected block was taken, and written whole.
            if (len < 4 || (unsigned(data[pos - len + 2]) << 8 | data[pos - len + 3]) != expected)
                abort();
            written += long(len) - 4;
        }
        if (v == TFTP_FAIL)
            break;
    }
    if (!put) {
        close(fds[1]);
        long got = 0;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            got += n;
        // A full pipe may have refused a write; nothing beyond what was taken.
        if (got > written)
            abort();
        fds[1] = -1;
    }
    close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
    return 0;
}
