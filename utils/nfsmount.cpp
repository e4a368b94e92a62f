// NFS mount client: options, the MOUNT call through the server's
// portmapper, the kernel's socket and record.
#include "utils/nfsmount.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

// An NFS mount is prepared here in user space, leaving the final mount call to the caller. Options
// are parsed, the server's address is resolved, and the MOUNT service is asked for the directory's
// file handle, with retries for a background mount. The handle, a socket and the NFS address then
// go into a binary record that replaces the caller's data. The kernel version decides first which
// record version and protocol features may be used. What the server granted is remembered, so that
// a later failure can be undone with an unmount call.
int nfs_mount_version = 4;

namespace {

constexpr int revision(int major, int minor, int patch)
{
    // Packed so that plain comparison orders versions while minor and patch stay below 256: 2.2.18
    // becomes 131072 + 512 + 18 = 131602.
    return major * 65536 + minor * 256 + patch;
}

int kernel_revision;

// The record version the running kernel understands, chosen once.
void choose_record_version()
{
    static bool chosen;
    if (chosen)
        return;
    chosen = true;
    kernel_revision = get_kernel_revision();
    // An unknown kernel version keeps the initial record version 4.
    if (kernel_revision == 0)
        return;
    // 2.1.31 gets 1, 2.2.17 gets 3, 2.2.18 gets 4, 2.3.50 gets 3 and 2.3.99 gets 4. The 2.3 range
    // needs its own test because its numbers lie above 2.2.18.
    if (kernel_revision < revision(2, 1, 32))
        nfs_mount_version = 1;
    else if (kernel_revision < revision(2, 2, 18))
        nfs_mount_version = 3;
    else if (kernel_revision >= revision(2, 3, 0) && kernel_revision < revision(2, 3, 99))
        nfs_mount_version = 3;
    else
        nfs_mount_version = 4;
}

// Pairs a status number sent by the server with the local errno. The two differ in places: 63 on
// the wire is ENAMETOOLONG, which Linux itself numbers 36.
struct status_entry {
    int status;
    int err;
};

constexpr status_entry nfs_status_errors[] = {
    {0, 0},           {1, EPERM},       {2, ENOENT},        {5, EIO},
    {6, ENXIO},       {13, EACCES},     {17, EEXIST},       {19, ENODEV},
    {20, ENOTDIR},    {21, EISDIR},     {27, EFBIG},        {28, ENOSPC},
    {30, EROFS},      {63, ENAMETOOLONG}, {66, ENOTEMPTY},  {69, EDQUOT},
    {70, ESTALE},     {71, EREMOTE},    {-1, EIO},
};

// Why the last nfsmount failed, for the caller's message.
char failure_reason[RPC_ERROR_TEXT_SIZE];

void fail_because(const char *text)
{
    safe_strncpy(failure_reason, text, sizeof(failure_reason));
}

void fail_because_errno(int e)
{
    fail_because(strerror(e));
}

// What the last successful MOUNT call reached, so a kernel mount that
// fails afterwards can be taken back at the server.
struct {
    // Set only after a MNT reply with status 0, and cleared at the start of each nfsmount and by
    // the release.
    bool valid;
    sockaddr_in server;  // with the MOUNT port
    pmap_mapping used;
    char path[1024];
} granted;

// Inputs and outputs of one MOUNT attempt.
struct attempt_state {
    sockaddr_in mount_server;
    const char *path;
    const nfs_mount_options *o;
    u32 proto;
    // The highest MOUNT version that the record version allows, 3 or 2.
    int highest;
    // The version found here later decides between NFS 2 and NFS 3.
    pmap_mapping used;
    nfs_mount_reply reply;
};

// Encodes the directory path argument of MNT and UMNT.
size_t dirpath_args(const char *path, u8 *buf, size_t size)
{
    // XDR writes a 4-byte length and pads the text to a multiple of 4, so "/home" takes 4 + 8 = 12
    // bytes. A path that does not fit gives 0.
    xdr_stream x;
    xdr_init(&x, buf, size);
    xdr_put_string(&x, path);
    return x.failed ? 0 : x.pos;
}

int open_mount_client(rpc_client *c, const sockaddr_in *to, const pmap_mapping &m)
{
    bool ok = false;
    // UDP is tried first when chosen and falls back to TCP on the same port; a choice of TCP never
    // falls back to UDP. On -1 there is no open client for the caller to close.
    if (m.prot == IPPROTO_UDP)
        ok = rpc_client_open(c, to, m.prog, m.vers, IPPROTO_UDP, 3000, 20000) == 0;
    if (!ok && (m.prot == IPPROTO_UDP || m.prot == IPPROTO_TCP))
        ok = rpc_client_open(c, to, m.prog, m.vers, IPPROTO_TCP, 0, 20000) == 0;
    if (!ok)
        return -1;
    rpc_set_auth_unix(c);
    return 0;
}

// Where the MOUNT service was found last, reset by each lookup.
pmap_mapping nfs_mount_port_choice;

nfs_attempt_result mount_attempt(void *p)
{
    attempt_state *a = static_cast<attempt_state *>(p);
    const nfs_mount_options *o = a->o;
    pmap_mapping &choice = nfs_mount_port_choice;
    choice.prog = o->mountprog ? u32(o->mountprog) : MOUNT_PROGRAM;
    choice.vers = u32(o->mountvers > a->highest ? a->highest : o->mountvers);
    choice.prot = a->proto;
    choice.port = u32(o->mountport);
    pmap_mapping *map;
    int n = pmap_getmaps(&a->mount_server, &map);
    nfs_choose_mount_port(map, n < 0 ? 0 : n, a->highest, &choice);
    free(map);
    a->used = choice;
    sockaddr_in to = a->mount_server;
    to.sin_port = htons(u16(choice.port));
    rpc_client c;
    if (open_mount_client(&c, &to, choice) < 0) {
        fail_because_errno(errno);
        return NFS_ATTEMPT_REFUSED;
    }
    u8 args[1100];
    size_t alen = dirpath_args(a->path, args, sizeof(args));
    xdr_stream r;
    rpc_status st = rpc_call(&c, MOUNTPROC_MNT, args, alen, &r, 20000);
    if (st == RPC_SUCCESS && !nfs_decode_mount_reply(&r, choice.vers, &a->reply))
        c.err.status = st = RPC_CANTDECODERES;
    nfs_attempt_result res = NFS_ATTEMPT_DONE;
    if (st == RPC_SUCCESS) {
        if (a->reply.status == 0) {
            granted.valid = true;
            granted.server = to;
            granted.used = choice;
            safe_strncpy(granted.path, a->path, sizeof(granted.path));
        }
    } else if ((st == RPC_CANTSEND || st == RPC_CANTRECV) && c.err.errno_value == ECONNREFUSED) {
        fail_because_errno(ECONNREFUSED);
        res = NFS_ATTEMPT_REFUSED;
    } else {
        rpc_perror(&c.err, "mount");
        char text[RPC_ERROR_TEXT_SIZE];
        rpc_error_text(&c.err, text, sizeof(text));
        fail_because(text);
        res = NFS_ATTEMPT_FAILED;
    }
    int e = c.err.errno_value;
    rpc_client_close(&c);
    errno = e;
    return res;
}

long monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec);
}

void sleep_seconds(unsigned s)
{
    sleep(s);
}

// The server's IPv4 address from a dotted text or a host name; what to
// say for a lookup that gives more than four bytes differs per caller.
bool resolve_host(const char *name, bool dotted_first, const char *bad_length, in_addr *out)
{
    if (dotted_first && inet_aton(name, out))
        return true;
    hostent *h = gethostbyname(name);
    if (h == nullptr) {
        qv_herror_msg("%s", name);
        fail_because(hstrerror(h_errno));
        return false;
    }
    size_t len = size_t(h->h_length);
    if (len > 4) {
        qv_error_msg("%s", bad_length);
        len = 4;
    }
    memset(out, 0, sizeof(*out));
    memcpy(out, h->h_addr_list[0], len);
    return true;
}

} // namespace

// The retry loop reads the time and sleeps only through this pair, so both can be replaced
// together, for example by a clock that does not really wait.
nfs_retry_clock nfs_clock = {monotonic_seconds, sleep_seconds};

bool nfs_decode_mount_reply(xdr_stream *r, u32 vers, nfs_mount_reply *out)
{
    out->status = int(xdr_get_u32(r));
    out->handle_len = 0;
    out->given_len = 0;
    if (r->failed)
        return false;
    if (out->status != 0)
        return true;
    const u8 *h;
    if (vers == 3) {
        // Any length is read past, so that a handle the protocol does not
        // allow is told apart from a reply that cannot be read.
        out->given_len = xdr_get_u32(r);
        if (r->failed || out->given_len > r->size - r->pos)
            return false;
        h = xdr_get_fixed(r, out->given_len);
        u32 flavors = xdr_get_u32(r);
        if (r->failed || flavors > (r->size - r->pos) / 4)
            return false;
        xdr_get_fixed(r, size_t(flavors) * 4);
        if (r->failed || h == nullptr)
            return false;
        out->handle_len = out->given_len <= sizeof(out->handle) ? out->given_len : 0;
    } else {
        out->given_len = 32;
        out->handle_len = 32;
        h = xdr_get_fixed(r, 32);
        if (r->failed || h == nullptr)
            return false;
    }
    memcpy(out->handle, h, out->handle_len);
    return true;
}

const char *nfs_status_text(int status)
{
    // The text for an unknown status lives in this buffer until the next unknown one overwrites
    // it.
    static char buf[64];
    for (const status_entry *e = nfs_status_errors; e->status != -1; e++)
        if (e->status == status)
            return strerror(e->err);
    snprintf(buf, sizeof(buf), "unknown nfs status return value: %d", status);
    return buf;
}

void nfs_option_defaults(nfs_mount_data *rec, nfs_mount_options *o)
{
    // Fields left at 0 are either off or filled in later. tcp at 0 means UDP, timeo gets its
    // default once the protocol is known, and a version of 0 means none was asked for.
    memset(rec, 0, sizeof(*rec));
    rec->retrans = 3;
    rec->acregmin = 3;
    rec->acregmax = 60;
    rec->acdirmin = 30;
    rec->acdirmax = 60;
    rec->namlen = 255;
    memset(o, 0, sizeof(*o));
    // In minutes, so a background mount keeps trying for almost seven days.
    o->retry = 10000;
    o->mountprog = int(MOUNT_PROGRAM);
    o->nfsprog = int(NFS_PROGRAM);
}

int nfs_parse_options(const char *text, nfs_mount_data *rec, nfs_mount_options *o)
{
    // A private copy is split, so the caller's text is never left cut up.
    char *copy = qv_xstrdup(text);
    int result = 0;
    char *save;
    // strtok_r skips empty items, so doubled commas do no harm.
    for (char *item = strtok_r(copy, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(item, '=');
        if (eq) {
            *eq = '\0';
            const char *value = eq + 1;
            // atoi gives 0 for text that is no number, and for timeo or port that is the same as
            // not giving the option.
            int val = atoi(value);
            // Built anew for each item, since the pointers lead into this call's rec and o.
            struct {
                const char *name;
                int *field;
            } const numeric[] = {
                {"rsize", &rec->rsize},       {"wsize", &rec->wsize},
                {"timeo", &rec->timeo},       {"retrans", &rec->retrans},
                {"acregmin", &rec->acregmin}, {"acregmax", &rec->acregmax},
                {"acdirmin", &rec->acdirmin}, {"acdirmax", &rec->acdirmax},
                {"retry", &o->retry},         {"port", &o->port},
                {"mountport", &o->mountport}, {"mountprog", &o->mountprog},
                {"mountvers", &o->mountvers}, {"nfsprog", &o->nfsprog},
                {"nfsvers", &o->nfsvers},     {"vers", &o->nfsvers},
            };
            // A continue inside the inner loop would only advance that loop, so the match is
            // carried out in a flag.
            bool known = false;
            for (const auto &n : numeric)
                if (strcmp(item, n.name) == 0) {
                    *n.field = val;
                    known = true;
                    break;
                }
            if (known)
                continue;
            if (strcmp(item, "actimeo") == 0) {
                rec->acregmin = rec->acregmax = rec->acdirmin = rec->acdirmax = val;
            } else if (strcmp(item, "mounthost") == 0) {
                // A repeated mounthost replaces the earlier one. The name belongs to o, and
                // nfsmount frees it on both of its exits.
                free(o->mounthost);
                o->mounthost = qv_xstrndup(value, strcspn(value, " \t\n\r,"));
            } else if (strcmp(item, "proto") == 0) {
                if (strncmp(value, "tcp", 3) == 0)
                    o->tcp = 1;
                else if (strncmp(value, "udp", 3) == 0)
                    o->tcp = 0;
                else
                    printf("Warning: Unrecognized proto= option.\n");
            } else if (strcmp(item, "namlen") == 0) {
                if (nfs_mount_version >= 2)
                    rec->namlen = val;
                else
                    printf("Warning: Option namlen is not supported.\n");
            } else if (strcmp(item, "addr") != 0) {
                printf("unknown nfs mount parameter: %s=%d\n", item, val);
                result = -1;
                // Leaving the loop instead of returning lets copy be freed. Options before the bad
                // one have already been applied.
                break;
            }
        } else {
            int val = 1;
            const char *opt = item;
            // "noac" becomes "ac" with val 0, and its inverse flag then stores noac = 1. "ac" has
            // val 1 and stores 0. "hard" in the same way stores soft = 0.
            if (strncmp(opt, "no", 2) == 0) {
                val = 0;
                opt += 2;
            }
            struct {
                const char *name;
                int *field;
                bool inverse;
            } const words[] = {
                {"bg", &o->bg, false},      {"fg", &o->bg, true},     {"soft", &o->soft, false},
                {"hard", &o->soft, true},   {"intr", &o->intr, false}, {"posix", &o->posix, false},
                {"cto", &o->nocto, true},   {"ac", &o->noac, true},   {"tcp", &o->tcp, false},
                {"udp", &o->tcp, true},
            };
            bool known = false;
            for (const auto &w : words)
                if (strcmp(opt, w.name) == 0) {
                    *w.field = w.inverse ? !val : val;
                    known = true;
                    break;
                }
            if (known)
                continue;
            if (strcmp(opt, "lock") == 0) {
                if (nfs_mount_version >= 3)
                    o->nolock = !val;
                else
                    printf("Warning: option nolock is not supported.\n");
            } else {
                printf("unknown nfs mount option: %s%s\n", val ? "" : "no", opt);
                result = -1;
                break;
            }
        }
    }
    free(copy);
    return result;
}

void nfs_choose_mount_port(const pmap_mapping *map, int n, int highest_version,
                           pmap_mapping *choice)
{
    // Kept apart because each accepted entry overwrites choice, while the version and port asked
    // for must go on filtering the rest of the list.
    const u32 wanted = choice->vers;
    const u32 port = choice->port;
    for (int i = 0; i < n; i++) {
        const pmap_mapping &e = map[i];
        if (e.prog != choice->prog)
            continue;
        // With no version asked for, the highest one wins. For UDP and a limit of 3, a list of v1
        // UDP, v3 UDP, v3 TCP, v2 UDP takes v1, then v3; TCP fails the protocol test and v2 is
        // lower than v3.
        if (wanted == 0 && e.vers < choice->vers)
            continue;
        if (wanted > 2 && e.vers != wanted)
            continue;
        // Versions 1 and 2 stand in for each other, as both return a 32-byte handle; version 3 has
        // to match exactly.
        if ((wanted == 1 || wanted == 2) && e.vers > 2)
            continue;
        if (e.vers > u32(highest_version))
            continue;
        if (choice->prot && e.prot != choice->prot)
            continue;
        if (port && e.port != port)
            continue;
        *choice = e;
    }
    // These defaults fill what neither the options nor the portmapper supplied.
    if (choice->vers == 0)
        choice->vers = 1;
    if (choice->port == 0)
        choice->port = MOUNT_PORT;
    if (choice->prot == 0)
        choice->prot = IPPROTO_TCP;
}

int nfs_retry_passes(int bg, int retry_minutes, const char *spec, const char *node,
                     nfs_attempt_result (*attempt)(void *ctx), void *ctx)
{
    // The deadline is counted on a clock that the date cannot move, in 64
    // bits, and no sleep runs past it.
    long long deadline = (long long)nfs_clock.now() + 60LL * (retry_minutes > 0 ? retry_minutes : 0);
    auto nap = [&](long long secs) {
        long long left = deadline - nfs_clock.now();
        if (secs > left)
            secs = left;
        if (secs > 0)
            nfs_clock.sleep(unsigned(secs));
    };
    long long t = 30, prevt = 0;
    long long delay = 1;
    bool told = false;
    for (;;) {
        struct stat st;
        if (bg && stat(node, &st) != 0) {
            fail_because_errno(errno);
            nap(delay);
            delay = delay * 2 > 30 ? 30 : delay * 2;
        } else {
            if (t - prevt < 30)
                nap(30);
            nfs_attempt_result r = attempt(ctx);
            if (r == NFS_ATTEMPT_DONE)
                return 1;
            if (r == NFS_ATTEMPT_FAILED)
                return 0;
            prevt = t;
        }
        if (!bg)
            return 0;
        t = nfs_clock.now();
        if (t >= deadline)
            return 0;
        if (!told) {
            qv_error_msg("%s: not ready yet, retrying for up to %d minutes", spec, retry_minutes);
            told = true;
        }
    }
}

int nfsmount(const char *spec, const char *node, const u32 *flags, char **mount_opts, char **data)
{
    choose_record_version();
    granted.valid = false;
    fail_because("");
    int fsock = -1;
    nfs_mount_data rec;
    nfs_mount_options o;
    nfs_option_defaults(&rec, &o);
    char host[1024];
    const char *path;
    char *colon;
    in_addr server_ip, mount_ip;
    sockaddr_in server;
    attempt_state a;
    int highest;
    u32 proto;

    if (strlen(spec) >= sizeof(host)) {
        qv_error_msg("excessively long host:dir argument");
        fail_because_errno(ENAMETOOLONG);
        goto fail;
    }
    safe_strncpy(host, spec, sizeof(host));
    colon = strchr(host, ':');
    if (colon == nullptr) {
        qv_error_msg("directory to mount not in host:dir format");
        fail_because_errno(EINVAL);
        goto fail;
    }
    *colon = '\0';
    path = colon + 1;
    if (char *comma = strchr(host, ',')) {
        *comma = '\0';
        qv_error_msg("warning: multiple hostnames not supported");
    }

    if (!resolve_host(host, true, "got bad hp->h_length", &server_ip))
        goto fail;
    memset(&server, 0, sizeof(server));
    server.sin_family = AF_INET;
    server.sin_addr = server_ip;

    {
        const char *old = *mount_opts ? *mount_opts : "";
        const char *dotted = inet_ntoa(server_ip);
        if (strlen(old) + strlen(dotted) + 10 >= 1024) {
            qv_error_msg("excessively long option argument");
            fail_because_errno(E2BIG);
            goto fail;
        }
        qv_xasprintf(mount_opts, "%s%saddr=%s", old, *old ? "," : "", dotted);
        if (nfs_parse_options(old, &rec, &o) < 0) {
            fail_because_errno(EINVAL);
            goto fail;
        }
    }

    proto = o.tcp ? IPPROTO_TCP : IPPROTO_UDP;
    rec.flags = (o.soft ? NFS_MOUNT_SOFT : 0) | (o.intr ? NFS_MOUNT_INTR : 0) |
                (o.posix ? NFS_MOUNT_POSIX : 0) | (o.nocto ? NFS_MOUNT_NOCTO : 0) |
                (o.noac ? NFS_MOUNT_NOAC : 0);
    if (nfs_mount_version >= 2 && o.tcp)
        rec.flags |= NFS_MOUNT_TCP;
    if (nfs_mount_version >= 3 && o.nolock)
        rec.flags |= NFS_MOUNT_NONLM;

    highest = nfs_mount_version == 4 ? 3 : 2;
    if (o.nfsvers > highest || o.mountvers > highest) {
        qv_error_msg("NFSv%d not supported!", o.nfsvers);
        fail_because_errno(EPROTONOSUPPORT);
        goto fail;
    }
    if (o.nfsvers && !o.mountvers)
        o.mountvers = o.nfsvers < 3 ? 1 : o.nfsvers;
    if (o.nfsvers && o.nfsvers < o.mountvers)
        o.mountvers = o.nfsvers;

    if (rec.timeo == 0)
        rec.timeo = o.tcp ? 70 : 7;
    rec.version = nfs_mount_version;

    if (*flags & MS_REMOUNT)
        goto store;

    if (o.mounthost) {
        // A name that merely starts with a digit is still a name.
        bool dotted = isdigit(static_cast<unsigned char>(o.mounthost[0]));
        if (!resolve_host(o.mounthost, dotted, "got bad hp->h_length?", &mount_ip))
            goto fail;
    } else {
        mount_ip = server_ip;
    }

    memset(&a, 0, sizeof(a));
    a.mount_server = server;
    a.mount_server.sin_addr = mount_ip;
    a.path = path;
    a.o = &o;
    a.proto = proto;
    a.highest = highest;
    if (!nfs_retry_passes(o.bg, o.retry, spec, node, mount_attempt, &a))
        goto fail;

    {
        int nfs_version = a.used.vers < 2 ? 2 : int(a.used.vers);
        if (a.reply.status != 0) {
            qv_error_msg("%s:%s failed, reason given by server: %s", host, path,
                         nfs_status_text(a.reply.status));
            fail_because(nfs_status_text(a.reply.status));
            goto fail;
        }
        // An empty handle, or one longer than version 3 allows, names no
        // directory the kernel could mount.
        if (nfs_version == 3 && (a.reply.given_len == 0 || a.reply.given_len > NFS_FHSIZE3)) {
            qv_error_msg("%s:%s failed, server gave a file handle of %u bytes", host, path,
                         unsigned(a.reply.given_len));
            fail_because_errno(EPROTO);
            goto fail;
        }
        if (nfs_version == 2) {
            memcpy(rec.root.data, a.reply.handle, 32);
            rec.root.size = 32;
            memcpy(rec.old_root, a.reply.handle, 32);
        } else {
            memset(rec.old_root, 0, sizeof(rec.old_root));
            memset(&rec.root, 0, sizeof(rec.root));
            rec.root.size = u16(a.reply.handle_len);
            memcpy(rec.root.data, a.reply.handle, a.reply.handle_len);
            rec.flags |= NFS_MOUNT_VER3;
        }

        if (o.tcp) {
            if (nfs_mount_version < 3) {
                printf("NFS over TCP is not supported.\n");
                fail_because_errno(EPROTONOSUPPORT);
                goto fail;
            }
            fsock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        } else {
            fsock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        }
        if (fsock < 0) {
            fail_because_errno(errno);
            perror("nfs socket");
            goto fail;
        }
        if (rpc_bind_reserved_port(fsock) < 0) {
            fail_because_errno(errno);
            perror("nfs bindresvport");
            goto fail;
        }
        u16 port = u16(o.port);
        if (port == 0) {
            port = pmap_getport(&server, u32(o.nfsprog), u32(nfs_version), proto);
            if (port == 0)
                port = NFS_PORT;
        }
        server.sin_port = htons(port);
        if (kernel_revision != 0 && kernel_revision <= revision(1, 3, 10) &&
            connect(fsock, reinterpret_cast<sockaddr *>(&server), sizeof(server)) < 0) {
            fail_because_errno(errno);
            perror("nfs connect");
            goto fail;
        }
        rec.fd = fsock;
        rec.addr = server;
        // At most 255 characters and always terminated.
        safe_strncpy(rec.hostname, host, sizeof(rec.hostname));
    }

store:
    *data = static_cast<char *>(xrealloc(*data, sizeof(rec)));
    memcpy(*data, &rec, sizeof(rec));
    free(o.mounthost);
    return 0;

fail:
    {
        int e = errno;
        if (fsock >= 0)
            close(fsock);
        nfs_release_export();
        free(o.mounthost);
        errno = e;
    }
    return 32;
}

const char *nfs_failure_reason()
{
    return failure_reason[0] ? failure_reason : "unknown error";
}

void nfs_release_export()
{
    if (!granted.valid)
        return;
    // Cleared before the call, so a second release does nothing, even if this one does not reach
    // the server.
    granted.valid = false;
    int e = errno;
    rpc_client c;
    if (open_mount_client(&c, &granted.server, granted.used) == 0) {
        u8 args[1100];
        size_t alen = dirpath_args(granted.path, args, sizeof(args));
        xdr_stream r;
        // The result is not checked: the mount has failed anyway, and errno is restored to the
        // cause of that.
        rpc_call(&c, MOUNTPROC_UMNT, args, alen, &r, 10000);
        rpc_client_close(&c);
    }
    errno = e;
}
