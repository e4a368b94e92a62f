// tftp: fetches or sends one file over UDP in octet mode.
#include "core/entries.h"
#include "net/tftp.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int TFTP_TIMEOUT_MS = 5000;
constexpr int TFTP_RETRIES = 5;
// Longest remote name: the request then fills 515 bytes.
constexpr size_t TFTP_NAME_MAX = TFTP_PACKET - 2 - 1 - sizeof "octet" - 1;

// Texts of the standard's error codes, for errors that carry none.
constexpr const char *tftp_error_texts[] = {
    "Undefined error",        "File not found",      "Access violation",
    "Disk full or allocation error", "Illegal TFTP operation", "Unknown transfer ID",
    "File already exists",    "No such user",
};

void put16(u8 *p, unsigned v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

unsigned get16(const u8 *p) { return unsigned(p[0]) << 8 | p[1]; }

// The next data block of a put.
bool build_data(tftp_transfer *t) {
    t->block++;
    put16(t->packet, TFTP_DATA);
    put16(t->packet + 2, t->block);
    long n = qv_full_read(t->local_fd, t->packet + 4, TFTP_BLOCKSIZE);
    if (n < 0) {
        qv_perror_msg("read");
        return false;
    }
    if (n < TFTP_BLOCKSIZE)
        t->last_block = 1;
    t->packet_len = int(4 + n);
    return true;
}

bool flush_out(tftp_transfer *t) {
    long n = t->out_len;
    t->out_len = 0;
    if (qv_full_write(t->local_fd, t->out, size_t(n)) != n) {
        qv_perror_msg("write");
        return false;
    }
    return true;
}

void build_ack(tftp_transfer *t, unsigned block) {
    put16(t->packet, TFTP_ACK);
    put16(t->packet + 2, block);
    t->packet_len = 4;
}

// The server's own words, with bytes a terminal could take as commands
// replaced.
void report_server_error(const u8 *pkt, long len) {
    char msg[TFTP_BLOCKSIZE];
    long n = 0;
    for (long i = 4; i < len && pkt[i] && n < long(sizeof msg) - 1; i++)
        msg[n++] = isprint(pkt[i]) ? char(pkt[i]) : '?';
    msg[n] = '\0';
    const char *text = msg;
    if (n == 0) {
        unsigned code = get16(pkt + 2);
        text = code < std::size(tftp_error_texts) ? tftp_error_texts[code] : nullptr;
    }
    if (text)
        qv_error_msg("server says: %s", text);
}

} // namespace

int tftp_start(tftp_transfer *t, int put, int local_fd, const struct sockaddr_in *server,
               const char *remote) {
    memset(t, 0, sizeof *t);
    t->put = put;
    t->local_fd = local_fd;
    t->server = *server;
    t->block = put ? 0 : 1;
    size_t name_len = strlen(remote);
    if (name_len > TFTP_NAME_MAX) {
        qv_error_msg("too long remote-filename");
        return -1;
    }
    put16(t->packet, put ? TFTP_WRQ : TFTP_RRQ);
    memcpy(t->packet + 2, remote, name_len + 1);
    memcpy(t->packet + 2 + name_len + 1, "octet", sizeof "octet");
    t->packet_len = int(2 + name_len + 1 + sizeof "octet");
    return 0;
}

tftp_verdict tftp_take_reply(tftp_transfer *t, const u8 *pkt, long len,
                             const struct sockaddr_in *from) {
    // Only the server answers, and once it has, only from its transfer id.
    if (from->sin_addr.s_addr != t->server.sin_addr.s_addr)
        return TFTP_IGNORE;
    if (t->port_fixed && from->sin_port != t->server.sin_port)
        return TFTP_IGNORE;
    if (len < 4 || len > TFTP_PACKET)
        return TFTP_IGNORE;
    unsigned opcode = get16(pkt), block = get16(pkt + 2);

    tftp_verdict v = TFTP_IGNORE;
    if (opcode == TFTP_ERROR) {
        report_server_error(pkt, len);
        v = TFTP_FAIL;
    } else if (!t->put && opcode == TFTP_DATA) {
        if (block == t->block) {
            long n = len - 4;
            bool ok = t->out_len + n <= long(sizeof t->out) || flush_out(t);
            if (ok) {
                memcpy(t->out + t->out_len, pkt + 4, size_t(n));
                t->out_len += int(n);
                if (n < TFTP_BLOCKSIZE) {
                    t->last_block = 1;
                    ok = flush_out(t);
                }
            }
            if (ok) {
                build_ack(t, t->block);
                t->acked = 1;
                t->block++;
                v = TFTP_NEXT;
            } else {
                v = TFTP_FAIL;
            }
        } else if (t->acked && block == u16(t->block - 1)) {
            v = TFTP_RESEND;
        }
    } else if (t->put && opcode == TFTP_ACK && block == t->block) {
        if (t->last_block) {
            t->done = 1;
            v = TFTP_NEXT;
        } else {
            v = build_data(t) ? TFTP_NEXT : TFTP_FAIL;
        }
    }
    if (v != TFTP_IGNORE && !t->port_fixed) {
        t->server.sin_port = from->sin_port;
        t->port_fixed = 1;
    }
    return v;
}

namespace {

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum wait_result { WAIT_NEXT, WAIT_OVER, WAIT_RESEND, WAIT_TIMEOUT };

// Waits up to the time-out for a reply a rule takes; datagrams no rule
// takes do not extend the wait. The wait is the socket's receive time-out,
// so a reply costs one call; it is set again only when a stray has used
// part of the time.
wait_result tftp_wait(int sock, tftp_transfer *t) {
    static long long socket_timeout_ms;
    u8 buf[TFTP_PACKET];
    long long deadline = monotonic_ms() + TFTP_TIMEOUT_MS;
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left <= 0)
            return WAIT_TIMEOUT;
        if (left < socket_timeout_ms - 10 || left > socket_timeout_ms) {
            struct timeval tv = {time_t(left / 1000), suseconds_t(left % 1000 * 1000)};
            if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                qv_perror_msg("select");
                return WAIT_OVER;
            }
            socket_timeout_ms = left;
        }
        struct sockaddr_in from;
        socklen_t fromlen = sizeof from;
        memset(&from, 0, sizeof from);
        // MSG_TRUNC: the datagram's real length, so an oversized one is
        // seen as such and not taken as a full block.
        long len = recvfrom(sock, buf, sizeof buf, MSG_TRUNC,
                            reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (len < 0) {
            // The time-out may end a hair early: the deadline decides.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            qv_perror_msg("recvfrom");
            return WAIT_OVER;
        }
        if (fromlen < sizeof from || from.sin_family != AF_INET)
            continue;
        switch (tftp_take_reply(t, buf, len, &from)) {
        case TFTP_IGNORE:
            continue;
        case TFTP_FAIL:
            return WAIT_OVER;
        case TFTP_NEXT:
            return t->done ? WAIT_OVER : WAIT_NEXT;
        case TFTP_RESEND:
            return WAIT_RESEND;
        }
    }
}

// Sends each packet until a reply moves the transfer on; a silent server
// gets five copies of a packet, five seconds apart.
void tftp_run(int sock, tftp_transfer *t) {
    int retries = TFTP_RETRIES;
    for (;;) {
        if (sendto(sock, t->packet, size_t(t->packet_len), 0,
                   reinterpret_cast<const struct sockaddr *>(&t->server), sizeof t->server) < 0) {
            qv_perror_msg("send");
            return;
        }
        // The acknowledgement of a get's last block goes out once.
        if (!t->put && t->last_block) {
            t->done = 1;
            return;
        }
        switch (tftp_wait(sock, t)) {
        case WAIT_NEXT:
            retries = TFTP_RETRIES;
            break;
        case WAIT_OVER:
            return;
        case WAIT_RESEND:
            break;
        case WAIT_TIMEOUT:
            qv_error_msg("timeout");
            if (--retries == 0) {
                qv_error_msg("last timeout");
                return;
            }
            break;
        }
    }
}

} // namespace

int tftp_main(int argc, char **argv) {
    int put = -1;
    const char *local = nullptr, *remote = nullptr;
    int opt;
    while ((opt = qv_getopt(argc, argv, "gpl:r:")) != -1) {
        switch (opt) {
        case 'g': put = 0; break;
        case 'p': put = 1; break;
        case 'l': local = optarg; break;
        case 'r': remote = optarg; break;
        default: break; // getopt has said what it did not know
        }
    }
    if (put < 0 || optind >= argc || (!local && !remote))
        qv_show_usage();
    if (!local)
        local = remote;
    if (!remote)
        remote = local;

    int fd;
    if (strcmp(local, "-") == 0) {
        fd = put ? STDIN_FILENO : STDOUT_FILENO;
    } else {
        fd = put ? open(local, O_RDONLY | O_CLOEXEC)
                 : open(local, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            qv_perror_msg_and_die("local file");
    }

    struct hostent *host = xgethostbyname(argv[optind]);
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    memcpy(&server.sin_addr, host->h_addr_list[0], sizeof server.sin_addr);
    server.sin_port = qv_lookup_port(optind + 1 < argc ? argv[optind + 1] : nullptr, "udp", 69);

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        qv_perror_msg("socket");
        return 1;
    }
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    (void)bind(sock, reinterpret_cast<struct sockaddr *>(&any), sizeof any);

    tftp_transfer t;
    if (tftp_start(&t, put, fd, &server, remote) == 0) {
        tftp_run(sock, &t);
        // A transfer that failed still leaves what came in the file.
        if (t.out_len)
            flush_out(&t);
    }
    close(sock);
    return t.done ? 0 : 1;
}
