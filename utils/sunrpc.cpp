// Sun RPC client for the NFS mount: XDR, calls over UDP and TCP, AUTH_UNIX,
// the portmapper, reserved ports.
#include "utils/sunrpc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Encodes Sun RPC calls as XDR, sends them over UDP or TCP and decodes the replies.
// rpc_client_open connects the socket, allocates the reply buffer and encodes empty credentials,
// which rpc_set_auth_unix may replace before a call. rpc_call joins header, credentials and
// arguments and passes them to call_udp or call_tcp; both hand what arrives to rpc_parse_reply
// until a message matches the transaction id or the deadline passes. The portmapper queries open a
// client of their own and take their values out of the reply before rpc_client_close frees it.
constexpr u32 RPC_VERSION = 2;
constexpr u32 MSG_CALL = 0;
constexpr u32 MSG_REPLY = 1;
constexpr u32 AUTH_NONE = 0;
constexpr u32 AUTH_UNIX = 1;
// Bounds the AUTH_UNIX body built here as well as the verifier accepted from a server. With 8
// bytes of flavor and length before the body and 8 of empty verifier after it, the longest
// credentials are 416 bytes, which fit the client's 432-byte cred.
constexpr size_t MAX_AUTH_BODY = 400;
// The top bit of a TCP record mark; the lower 31 bits are the fragment's length.
constexpr u32 LAST_FRAGMENT = 0x80000000u;

// Deadlines are absolute values of this monotonic clock, so setting the system date neither
// shortens nor extends a wait.
long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

u32 next_xid()
{
    static u32 xid;
    // Seeded on first use from process id and time, then counted up for all clients of the
    // process, so a late reply to an earlier call does not match the current one.
    if (xid == 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        xid = (u32(getpid()) << 16) ^ u32(ts.tv_nsec) ^ u32(ts.tv_sec);
    }
    return ++xid;
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0
// timed out, -1 failed.
int wait_fd(int fd, short events, long deadline)
{
    for (;;) {
        // The time left is worked out anew on each pass, so an interrupted poll does not restart
        // the full wait. A wait of 150 seconds becomes polls of 60, 60 and 30 seconds, which also
        // keeps the value within poll's int.
        long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, int(left > 60000 ? 60000 : left));
        // An error or hang-up on fd also counts as ready; the caller's next read or getsockopt
        // then finds out what happened.
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

bool same_peer(const sockaddr_in &a, const sockaddr_in &b)
{
    // Both sides are in network byte order, so they compare without conversion.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void set_failure(rpc_error *e, rpc_status s, int err)
{
    // Clears the version range and authentication status an earlier call may have left in the same
    // record.
    memset(e, 0, sizeof(*e));
    e->status = s;
    e->errno_value = err;
}

// Reads exactly n bytes before the deadline: 1, or 0 with *err set (0 for
// a time-out, else the error number; a closed connection counts as reset).
int read_exact(int fd, u8 *buf, size_t n, long deadline, int *err)
{
    size_t got = 0;
    while (got < n) {
        int w = wait_fd(fd, POLLIN, deadline);
        if (w <= 0) {
            *err = w == 0 ? 0 : errno;
            return 0;
        }
        // A stream may deliver fewer bytes than asked for, so the loop goes on from got. The
        // deadline covers the whole of n, not the single read.
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            *err = r == 0 ? ECONNRESET : errno;
            return 0;
        }
        got += size_t(r);
    }
    return 1;
}

rpc_status call_udp(rpc_client *c, const u8 *msg, size_t len, u32 xid, xdr_stream *result,
                    long deadline)
{
    // One pass is one transmission. Retransmissions carry the same xid, so a reply to any of the
    // copies completes the call. With 3000 ms between sends and a 20000 ms limit, the call goes
    // out at 0, 3, 6, 9, 12, 15 and 18 seconds, and the last wait is cut at 20.
    for (;;) {
        // An interrupted send is treated like a lost datagram: the next retransmission makes up
        // for it.
        if (send(c->fd, msg, len, 0) < 0 && errno != EINTR) {
            set_failure(&c->err, RPC_CANTSEND, errno);
            return RPC_CANTSEND;
        }
        long resend = now_ms() + c->retrans_ms;
        if (resend > deadline)
            resend = deadline;
        // Datagrams that don't belong to this call lead back here with resend unchanged, so stray
        // traffic can't put off the retransmission.
        for (;;) {
            int w = wait_fd(c->fd, POLLIN, resend);
            if (w < 0) {
                set_failure(&c->err, RPC_CANTRECV, errno);
                return RPC_CANTRECV;
            }
            if (w == 0)
                break;
            sockaddr_in from;
            socklen_t fl = sizeof(from);
            // MSG_TRUNC makes the return value the datagram's real length even when it exceeds the
            // buffer, which is how the check below detects a cut one.
            ssize_t n = recvfrom(c->fd, c->reply, RPC_MAX_REPLY, MSG_TRUNC,
                                 reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                set_failure(&c->err, RPC_CANTRECV, errno);
                return RPC_CANTRECV;
            }
            // Only the server's own address and port answer this call; a
            // datagram cut short by the buffer is no reply either.
            if (size_t(n) > RPC_MAX_REPLY || fl < sizeof(from) || from.sin_family != AF_INET ||
                !same_peer(from, c->server))
                continue;
            // Any reply to this call ends it, refusals included; the parsed status says which it
            // was.
            if (rpc_parse_reply(c->reply, size_t(n), xid, &c->err, result))
                return c->err.status;
        }
        if (now_ms() >= deadline) {
            set_failure(&c->err, RPC_TIMEDOUT, 0);
            return RPC_TIMEDOUT;
        }
    }
}

// msg must begin with four free bytes, which rpc_call reserves for TCP, and len counts them. The
// mark leaves them out: a DUMP call of 4 + 24 header + 16 credential bytes has len 44 and the mark
// 0x80000028.
rpc_status call_tcp(rpc_client *c, u8 *msg, size_t len, u32 xid, xdr_stream *result,
                    long deadline)
{
    // Record marking: one fragment, flagged as the last.
    u32 mark = htonl(LAST_FRAGMENT | u32(len - 4));
    memcpy(msg, &mark, 4);
    if (qv_full_write(c->fd, msg, len) != ssize_t(len)) {
        set_failure(&c->err, RPC_CANTSEND, errno);
        return RPC_CANTSEND;
    }
    // Each pass assembles one record in c->reply. A record with another transaction id is dropped
    // by starting over at offset 0, still under the same deadline.
    for (;;) {
        size_t total = 0;
        bool last = false;
        int err = 0;
        while (!last) {
            u8 head[4];
            if (!read_exact(c->fd, head, 4, deadline, &err))
                goto failed;
            u32 h;
            memcpy(&h, head, 4);
            h = ntohl(h);
            last = (h & LAST_FRAGMENT) != 0;
            size_t frag = h & ~LAST_FRAGMENT;
            // The length comes from the server and is checked before anything is read. total never
            // exceeds RPC_MAX_REPLY, so the subtraction can't wrap, while adding frag to total
            // could on a 32-bit size_t.
            if (frag > RPC_MAX_REPLY - total) {
                set_failure(&c->err, RPC_CANTDECODERES, 0);
                return RPC_CANTDECODERES;
            }
            if (frag && !read_exact(c->fd, c->reply + total, frag, deadline, &err))
                goto failed;
            total += frag;
        }
        if (rpc_parse_reply(c->reply, total, xid, &c->err, result))
            return c->err.status;
        continue;
    failed:
        // read_exact leaves err at 0 for a time-out; everything else, a closed connection
        // included, has an error number.
        if (err == 0) {
            set_failure(&c->err, RPC_TIMEDOUT, 0);
            return RPC_TIMEDOUT;
        }
        set_failure(&c->err, RPC_CANTRECV, err);
        return RPC_CANTRECV;
    }
}

// Connects in non-blocking mode so that poll can limit the wait. On success the old flags come
// back, and later writes block as usual. On failure fd stays non-blocking, which is harmless to
// rpc_client_open because it closes it.
int connect_within(int fd, const sockaddr_in *to, int timeout_ms)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd, reinterpret_cast<const sockaddr *>(to), sizeof(*to));
    if (r < 0 && errno == EINPROGRESS) {
        int w = wait_fd(fd, POLLOUT, now_ms() + timeout_ms);
        if (w == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // A socket turns writable when the connection fails too, so the outcome has to be fetched
        // with SO_ERROR and moved into errno for the caller.
        int soerr = 0;
        socklen_t sl = sizeof(soerr);
        if (w < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0)
            return -1;
        if (soerr) {
            errno = soerr;
            return -1;
        }
        r = 0;
    }
    if (r == 0)
        fcntl(fd, F_SETFL, fl);
    return r;
}

const char *auth_text(u32 why)
{
    static const char *const texts[] = {
        "Authentication OK",          "Invalid client credential", "Server rejected credential",
        "Invalid client verifier",    "Server rejected verifier",  "Client credential too weak",
        "Invalid server verifier",    "Failed (unspecified error)",
    };
    // why is a number sent by the server, hence the bounds check: 0 to 7 index the table, 8 and
    // above get the fallback text.
    return why < sizeof(texts) / sizeof(texts[0]) ? texts[why] : "(unknown authentication error)";
}

} // namespace

// ---- XDR ------------------------------------------------------------------

void xdr_init(xdr_stream *x, void *buf, size_t size)
{
    // The stream borrows buf: nothing is copied, and the buffer must outlive the stream and the
    // pointers the get functions return.
    x->buf = static_cast<u8 *>(buf);
    x->size = size;
    x->pos = 0;
    x->failed = false;
}

// Every put and get passes through here. pos never exceeds size, so size - pos can't wrap, whereas
// pos + n could. Once failed is set no further access succeeds, which lets callers chain
// operations and check at the end.
static u8 *xdr_room(xdr_stream *x, size_t n)
{
    if (x->failed || n > x->size - x->pos) {
        x->failed = true;
        return nullptr;
    }
    u8 *p = x->buf + x->pos;
    x->pos += n;
    return p;
}

void xdr_put_u32(xdr_stream *x, u32 v)
{
    u8 *p = xdr_room(x, 4);
    if (p) {
        // XDR words are big-endian; memcpy avoids assuming that the position is aligned for a u32.
        v = htonl(v);
        memcpy(p, &v, 4);
    }
}

void xdr_put_opaque(xdr_stream *x, const void *data, size_t len)
{
    if (len > 0xffffffffu) {
        x->failed = true;
        return;
    }
    xdr_put_u32(x, u32(len));
    // Rounds up to a multiple of four: 5 bytes take 8, or 12 with the length word. The length word
    // holds the unpadded 5.
    size_t padded = (len + 3) & ~size_t(3);
    u8 *p = xdr_room(x, padded);
    if (p) {
        memcpy(p, data, len);
        memset(p + len, 0, padded - len);
    }
}

void xdr_put_string(xdr_stream *x, const char *s)
{
    xdr_put_opaque(x, s, strlen(s));
}

u32 xdr_get_u32(xdr_stream *x)
{
    const u8 *p = xdr_room(x, 4);
    // The 0 for an overrun looks like a real zero; failed alone tells them apart.
    if (!p)
        return 0;
    u32 v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

const u8 *xdr_get_fixed(xdr_stream *x, size_t n)
{
    // Checked before rounding, because n + 3 could wrap for a huge n and turn it into a tiny
    // request that succeeds.
    if (n > x->size) {
        x->failed = true;
        return nullptr;
    }
    return xdr_room(x, (n + 3) & ~size_t(3));
}

const u8 *xdr_get_opaque(xdr_stream *x, size_t max, size_t *len)
{
    u32 n = xdr_get_u32(x);
    // max is tested before the bytes are claimed, so a decoder can copy the result into a buffer
    // of max bytes.
    if (x->failed || n > max) {
        x->failed = true;
        *len = 0;
        return nullptr;
    }
    *len = n;
    return xdr_get_fixed(x, n);
}

// ---- calls ----------------------------------------------------------------

int rpc_parse_reply(const u8 *msg, size_t len, u32 xid, rpc_error *err, xdr_stream *body)
{
    xdr_stream x;
    // The cast is needed because xdr_stream serves both directions; only get functions run on it
    // here, so msg isn't written.
    xdr_init(&x, const_cast<u8 *>(msg), len);
    // Foreign or too short messages return 0 before err is touched.
    if (xdr_get_u32(&x) != xid || x.failed)
        return 0;
    if (xdr_get_u32(&x) != MSG_REPLY || x.failed)
        return 0;
    memset(err, 0, sizeof(*err));
    // From here on the message counts as the reply. The status starts as undecodable, so truncated
    // messages and unknown codes end with that outcome without a branch of their own.
    err->status = RPC_CANTDECODERES;
    u32 reply_stat = xdr_get_u32(&x);
    if (reply_stat == 0) {
        xdr_get_u32(&x);  // verifier flavor
        size_t vlen;
        // The verifier is skipped without looking at its content; its length still has to be read
        // to find the accept status behind it.
        xdr_get_opaque(&x, MAX_AUTH_BODY, &vlen);
        u32 accept = xdr_get_u32(&x);
        if (x.failed)
            return 1;
        switch (accept) {
        case 0:
            err->status = RPC_SUCCESS;
            // The result begins right after the accept status. body points into msg and lives no
            // longer than that buffer.
            xdr_init(body, x.buf + x.pos, x.size - x.pos);
            break;
        case 1:
            err->status = RPC_PROGUNAVAIL;
            break;
        case 2:
            err->low = xdr_get_u32(&x);
            err->high = xdr_get_u32(&x);
            err->status = x.failed ? RPC_CANTDECODERES : RPC_PROGVERSMISMATCH;
            break;
        case 3:
            err->status = RPC_PROCUNAVAIL;
            break;
        case 4:
            err->status = RPC_CANTDECODEARGS;
            break;
        case 5:
            err->status = RPC_SYSTEMERROR;
            break;
        default:
            break;
        }
    } else if (reply_stat == 1) {
        u32 reject = xdr_get_u32(&x);
        if (reject == 0) {
            err->low = xdr_get_u32(&x);
            err->high = xdr_get_u32(&x);
            if (!x.failed)
                err->status = RPC_VERSMISMATCH;
        } else if (reject == 1) {
            err->why = xdr_get_u32(&x);
            if (!x.failed)
                err->status = RPC_AUTHERROR;
        }
    }
    return 1;
}

int rpc_client_open(rpc_client *c, const sockaddr_in *server, u32 prog, u32 vers, int proto,
                    int retrans_ms, int timeout_ms)
{
    memset(c, 0, sizeof(*c));
    // With fd at -1 and reply NULL, rpc_client_close is harmless on a client whose opening failed.
    c->fd = -1;
    int fd = socket(AF_INET, (proto == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Servers often take requests only from reserved ports; where none is
    // free the call still goes out from an ordinary one.
    if (geteuid() == 0)
        rpc_bind_reserved_port(fd);
    // For UDP, connect sends nothing; it fixes the peer that send uses.
    int r = proto == IPPROTO_TCP
                ? connect_within(fd, server, timeout_ms)
                : connect(fd, reinterpret_cast<const sockaddr *>(server), sizeof(*server));
    if (r < 0) {
        // close may change errno, and the caller is promised the error of the failed connect.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    c->fd = fd;
    c->proto = proto;
    c->server = *server;
    c->prog = prog;
    c->vers = vers;
    c->retrans_ms = retrans_ms;
    // Allocated after the connection stands, so the failure returns above have nothing to free.
    c->reply = static_cast<u8 *>(xmalloc(RPC_MAX_REPLY));
    xdr_stream x;
    xdr_init(&x, c->cred, sizeof(c->cred));
    for (int i = 0; i < 4; i++)
        xdr_put_u32(&x, AUTH_NONE);  // empty credentials and verifier
    c->cred_len = x.pos;
    return 0;
}

void rpc_set_auth_unix(rpc_client *c)
{
    char host[256];
    if (gethostname(host, sizeof(host)) != 0)
        host[0] = '\0';
    // gethostname need not terminate a name it had to cut.
    host[sizeof(host) - 1] = '\0';
    gid_t groups[16];
    int n = getgroups(16, groups);
    if (n < 0)
        n = 0;  // more than 16 groups: send none rather than fail
    // Built separately because its length must precede it in the credentials. The largest case is
    // 4 for the time, 260 for a 255-byte name, 12 for ids and count, and 64 for 16 groups: 340
    // bytes, within the 400.
    u8 body[MAX_AUTH_BODY];
    xdr_stream b;
    xdr_init(&b, body, sizeof(body));
    xdr_put_u32(&b, u32(time(nullptr)));
    xdr_put_string(&b, host);
    xdr_put_u32(&b, geteuid());
    xdr_put_u32(&b, getegid());
    xdr_put_u32(&b, u32(n));
    for (int i = 0; i < n; i++)
        xdr_put_u32(&b, groups[i]);
    xdr_stream x;
    xdr_init(&x, c->cred, sizeof(c->cred));
    xdr_put_u32(&x, AUTH_UNIX);
    xdr_put_opaque(&x, body, b.pos);
    xdr_put_u32(&x, AUTH_NONE);
    xdr_put_u32(&x, 0);
    c->cred_len = x.pos;
}

rpc_status rpc_call(rpc_client *c, u32 proc, const u8 *args, size_t args_len,
                    xdr_stream *result, int timeout_ms)
{
    u8 msg[4096];
    xdr_stream x;
    xdr_init(&x, msg, sizeof(msg));
    if (c->proto == IPPROTO_TCP)
        xdr_put_u32(&x, 0);  // room for the record mark
    u32 xid = next_xid();
    xdr_put_u32(&x, xid);
    xdr_put_u32(&x, MSG_CALL);
    xdr_put_u32(&x, RPC_VERSION);
    xdr_put_u32(&x, c->prog);
    xdr_put_u32(&x, c->vers);
    xdr_put_u32(&x, proc);
    // Reserves credentials and arguments in one step. If they don't fit in msg, the call ends here
    // with nothing sent.
    u8 *p = xdr_room(&x, c->cred_len + args_len);
    if (p == nullptr) {
        set_failure(&c->err, RPC_CANTENCODEARGS, 0);
        return RPC_CANTENCODEARGS;
    }
    memcpy(p, c->cred, c->cred_len);
    if (args_len)
        memcpy(p + c->cred_len, args, args_len);
    // One deadline for the whole call, sending, retransmissions and reading included.
    long deadline = now_ms() + timeout_ms;
    if (c->proto == IPPROTO_TCP)
        return call_tcp(c, msg, x.pos, xid, result, deadline);
    return call_udp(c, msg, x.pos, xid, result, deadline);
}

void rpc_client_close(rpc_client *c)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    // Any result stream from rpc_call points into this buffer and is invalid from now on. Clearing
    // fd and reply makes a second close do nothing.
    free(c->reply);
    c->reply = nullptr;
}

void rpc_error_text(const rpc_error *e, char *buf, size_t size)
{
    const char *plain = nullptr;
    // Outcomes with details format their own text and return; the others set plain and share the
    // snprintf at the end.
    switch (e->status) {
    case RPC_SUCCESS: plain = "Success"; break;
    case RPC_CANTENCODEARGS: plain = "Can't encode arguments"; break;
    case RPC_CANTDECODERES: plain = "Can't decode result"; break;
    case RPC_CANTSEND:
        snprintf(buf, size, "RPC: Unable to send; errno = %s", strerror(e->errno_value));
        return;
    case RPC_CANTRECV:
        snprintf(buf, size, "RPC: Unable to receive; errno = %s", strerror(e->errno_value));
        return;
    case RPC_TIMEDOUT: plain = "Timed out"; break;
    case RPC_VERSMISMATCH:
        snprintf(buf, size, "RPC: Incompatible versions of RPC; low version = %u, high version = %u",
                 e->low, e->high);
        return;
    case RPC_AUTHERROR:
        snprintf(buf, size, "RPC: Authentication error; why = %s", auth_text(e->why));
        return;
    case RPC_PROGUNAVAIL: plain = "Program unavailable"; break;
    case RPC_PROGVERSMISMATCH:
        snprintf(buf, size, "RPC: Program/version mismatch; low version = %u, high version = %u",
                 e->low, e->high);
        return;
    case RPC_PROCUNAVAIL: plain = "Procedure unavailable"; break;
    case RPC_CANTDECODEARGS: plain = "Server can't decode arguments"; break;
    case RPC_SYSTEMERROR: plain = "Remote system error"; break;
    case RPC_UNKNOWNHOST: plain = "Unknown host"; break;
    case RPC_PMAPFAILURE: plain = "Port mapper failure"; break;
    case RPC_PROGNOTREGISTERED: plain = "Program not registered"; break;
    }
    snprintf(buf, size, "RPC: %s", plain ? plain : "(unknown error code)");
}

void rpc_perror(const rpc_error *e, const char *prefix)
{
    char text[RPC_ERROR_TEXT_SIZE];
    rpc_error_text(e, text, sizeof(text));
    // Pushes out buffered normal output first, so the message appears after it when both go to the
    // same place.
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", prefix, text);
}

int rpc_bind_reserved_port(int fd)
{
    // Ports 600-1023: the ones below 600 belong to well-known services.
    constexpr int low = 600, count = 1024 - low;
    // Starting at a port derived from the process id keeps processes from all trying the same ones
    // first. Process 1000 starts at 600 + 1000 % 424 = 752, goes up to 1023 and continues at 600.
    int start = int(getpid() % count);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    for (int i = 0; i < count; i++) {
        a.sin_port = htons(u16(low + (start + i) % count));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
            return 0;
        // A port in use is worth trying the next one; any other error, such as missing privilege,
        // would repeat for all of them.
        if (errno != EADDRINUSE)
            return -1;
    }
    errno = EADDRINUSE;
    return -1;
}

// ---- portmapper -----------------------------------------------------------

u16 pmap_getport(const sockaddr_in *server, u32 prog, u32 vers, u32 prot)
{
    sockaddr_in to = *server;
    to.sin_port = htons(PMAP_PORT);
    rpc_client c;
    if (rpc_client_open(&c, &to, PMAP_PROGRAM, PMAP_VERSION, IPPROTO_UDP, 3000, 20000) < 0)
        return 0;
    u8 args[16];
    xdr_stream a;
    xdr_init(&a, args, sizeof(args));
    xdr_put_u32(&a, prog);
    xdr_put_u32(&a, vers);
    xdr_put_u32(&a, prot);
    // The request has the layout of a map entry, whose port field has no meaning in GETPORT.
    xdr_put_u32(&a, 0);
    xdr_stream r;
    u16 port = 0;
    if (rpc_call(&c, PMAPPROC_GETPORT, args, a.pos, &r, 20000) == RPC_SUCCESS) {
        u32 p = xdr_get_u32(&r);
        // Checked before narrowing: 65537 would otherwise become port 1.
        if (!r.failed && p <= 0xffff)
            port = u16(p);
    }
    rpc_client_close(&c);
    return port;
}

int pmap_decode_dump(xdr_stream *x, pmap_mapping **list)
{
    *list = nullptr;
    int n = 0, room = 0;
    for (;;) {
        // The map is an XDR linked list: a 1 precedes each entry and a 0 ends the list. Any other
        // value means the data is malformed, and the entries gathered so far are freed.
        u32 more = xdr_get_u32(x);
        if (x->failed || more > 1) {
            free(*list);
            *list = nullptr;
            return -1;
        }
        if (more == 0)
            return n;
        pmap_mapping m;
        m.prog = xdr_get_u32(x);
        m.vers = xdr_get_u32(x);
        m.prot = xdr_get_u32(x);
        m.port = xdr_get_u32(x);
        if (x->failed)
            continue;  // reported by the next read
        // Room grows 16, 32, 64 and so on. An entry takes 20 bytes on the wire, so a reply of
        // RPC_MAX_REPLY bytes bounds the count at about 13100.
        if (n == room) {
            room = room ? room * 2 : 16;
            *list = static_cast<pmap_mapping *>(xrealloc(*list, size_t(room) * sizeof(m)));
        }
        (*list)[n++] = m;
    }
}

int pmap_getmaps(const sockaddr_in *server, pmap_mapping **list)
{
    *list = nullptr;
    sockaddr_in to = *server;
    to.sin_port = htons(PMAP_PORT);
    rpc_client c;
    if (rpc_client_open(&c, &to, PMAP_PROGRAM, PMAP_VERSION, IPPROTO_TCP, 0, 20000) < 0)
        return -1;
    xdr_stream r;
    int n = -1;
    // The decoder copies the entries to the heap, so the list survives closing the client; the
    // caller frees it.
    if (rpc_call(&c, PMAPPROC_DUMP, nullptr, 0, &r, 20000) == RPC_SUCCESS)
        n = pmap_decode_dump(&r, list);
    rpc_client_close(&c);
    return n;
}
