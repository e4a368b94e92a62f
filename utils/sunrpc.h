// The small Sun RPC client the NFS mount needs (neither the target's C
// library nor its sysroot has one): XDR records, calls over UDP and TCP
// with AUTH_UNIX credentials, the portmapper's GETPORT and DUMP, and a
// bind to a reserved port. A reply counts only when it carries the call's
// transaction id and comes from the server's address and port.
#pragma once

#include "lib/libqv.h"

#include <netinet/in.h>

constexpr u32 PMAP_PROGRAM = 100000;
constexpr u32 PMAP_VERSION = 2;
constexpr u16 PMAP_PORT = 111;
constexpr u32 PMAPPROC_GETPORT = 3;
constexpr u32 PMAPPROC_DUMP = 4;

// ---- XDR ------------------------------------------------------------------

// A cursor over a buffer; any overrun sets failed and every later read
// gives zeros, so a decoder checks failed once at its end.
struct xdr_stream {
    u8 *buf;
    size_t size;
    size_t pos;
    bool failed;
};

void xdr_init(xdr_stream *x, void *buf, size_t size);
void xdr_put_u32(xdr_stream *x, u32 v);
// Variable-length opaque data: a length word, the bytes, zero padding.
void xdr_put_opaque(xdr_stream *x, const void *data, size_t len);
void xdr_put_string(xdr_stream *x, const char *s);
u32 xdr_get_u32(xdr_stream *x);
// n bytes and their padding; NULL (and failed) when the buffer is short.
const u8 *xdr_get_fixed(xdr_stream *x, size_t n);
// Variable-length opaque data of at most max bytes.
const u8 *xdr_get_opaque(xdr_stream *x, size_t max, size_t *len);

// ---- calls ----------------------------------------------------------------

enum rpc_status {
    RPC_SUCCESS,
    RPC_CANTENCODEARGS,
    RPC_CANTDECODERES,
    RPC_CANTSEND,
    RPC_CANTRECV,
    RPC_TIMEDOUT,
    RPC_VERSMISMATCH,
    RPC_AUTHERROR,
    RPC_PROGUNAVAIL,
    RPC_PROGVERSMISMATCH,
    RPC_PROCUNAVAIL,
    RPC_CANTDECODEARGS,
    RPC_SYSTEMERROR,
    RPC_UNKNOWNHOST,
    RPC_PMAPFAILURE,
    RPC_PROGNOTREGISTERED,
};

struct rpc_error {
    rpc_status status;
    int errno_value;  // for RPC_CANTSEND and RPC_CANTRECV
    u32 low, high;    // versions offered, for the two mismatches
    u32 why;          // authentication status, for RPC_AUTHERROR
};

// Largest reply a client accepts (a TCP record of several fragments
// included); a portmapper map of thousands of entries still fits.
constexpr size_t RPC_MAX_REPLY = 256 * 1024;

struct rpc_client {
    int fd;
    int proto;  // IPPROTO_UDP or IPPROTO_TCP
    sockaddr_in server;
    u32 prog, vers;
    u32 xid;
    int retrans_ms;  // UDP retransmission interval
    u8 cred[432];    // encoded credentials and verifier
    size_t cred_len;
    u8 *reply;       // reply buffer (RPC_MAX_REPLY bytes)
    rpc_error err;
};

// Checks one received message against the call with transaction id xid.
// 0: not the reply to that call (ignore it). 1: it is; *err holds the
// outcome and, on RPC_SUCCESS, *body reads the procedure's result.
int rpc_parse_reply(const u8 *msg, size_t len, u32 xid, rpc_error *err, xdr_stream *body);

// Makes a client for prog/vers at server over proto (UDP: connected, so
// refusals come back as ECONNREFUSED; TCP: connected within timeout_ms).
// Root gets a reserved local port where one is free. Gives 0, or -1 with
// errno set and nothing left open.
int rpc_client_open(rpc_client *c, const sockaddr_in *server, u32 prog, u32 vers, int proto,
                    int retrans_ms, int timeout_ms);
// AUTH_UNIX credentials of the calling process (host name, effective ids,
// up to 16 supplementary groups); without this call AUTH_NONE is sent.
void rpc_set_auth_unix(rpc_client *c);
// One call. The status is also left in c->err; on RPC_SUCCESS *result
// reads the result body (inside c->reply, valid until the next call).
rpc_status rpc_call(rpc_client *c, u32 proc, const u8 *args, size_t args_len,
                    xdr_stream *result, int timeout_ms);
void rpc_client_close(rpc_client *c);

// "RPC: TEXT" for an outcome, as the C library's clnt_sperror words it
// after its prefix; RPC_ERROR_TEXT_SIZE holds any of them.
constexpr size_t RPC_ERROR_TEXT_SIZE = 128;
void rpc_error_text(const rpc_error *e, char *buf, size_t size);
// "PREFIX: RPC: TEXT" on standard error, as the C library's clnt_perror.
void rpc_perror(const rpc_error *e, const char *prefix);

// Binds fd to a free port below 1024 (any address); 0, or -1 with errno.
int rpc_bind_reserved_port(int fd);

// ---- portmapper -----------------------------------------------------------

struct pmap_mapping {
    u32 prog, vers, prot, port;
};

// The port registered for prog/vers/prot at server's portmapper (UDP),
// or 0 when none is registered or the portmapper does not answer.
u16 pmap_getport(const sockaddr_in *server, u32 prog, u32 vers, u32 prot);
// The whole map of server's portmapper (TCP). The count (the list is
// heap memory, NULL for none), or -1 when it could not be read.
int pmap_getmaps(const sockaddr_in *server, pmap_mapping **list);
// Decodes a DUMP result; the count, or -1 for a malformed one.
int pmap_decode_dump(xdr_stream *x, pmap_mapping **list);
