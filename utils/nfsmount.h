// The NFS mount client: from "host:path" and the NFS options to the
// kernel's NFS mount record, through the server's portmapper and MOUNT
// service.
#pragma once

#include "lib/libqv.h"
#include "utils/sunrpc.h"

#include <netinet/in.h>

// Flags of the kernel record.
constexpr int NFS_MOUNT_SOFT = 0x1;
constexpr int NFS_MOUNT_INTR = 0x2;
constexpr int NFS_MOUNT_POSIX = 0x8;
constexpr int NFS_MOUNT_NOCTO = 0x10;
constexpr int NFS_MOUNT_NOAC = 0x20;
constexpr int NFS_MOUNT_TCP = 0x40;
constexpr int NFS_MOUNT_VER3 = 0x80;
constexpr int NFS_MOUNT_NONLM = 0x200;

constexpr u32 MOUNT_PROGRAM = 100005;
constexpr u32 NFS_PROGRAM = 100003;
constexpr u16 MOUNT_PORT = 635;
constexpr u16 NFS_PORT = 2049;
constexpr u32 MOUNTPROC_MNT = 1;
constexpr u32 MOUNTPROC_UMNT = 3;

// The kernel's NFS mount record, record versions 1 to 4, host byte order.
struct nfs_mount_data {
    int version;
    int fd;
    u8 old_root[32];  // version-2 file handle
    int flags;
    int rsize;
    int wsize;
    int timeo;
    int retrans;
    int acregmin;
    int acregmax;
    int acdirmin;
    int acdirmax;
    sockaddr_in addr;  // the server, with the NFS port
    char hostname[256];
    int namlen;
    unsigned int bsize;
    struct {
        u16 size;
        u8 data[64];
    } root;
};
static_assert(sizeof(nfs_mount_data) == 424, "the kernel's record is 424 bytes");

// Options of one call besides the record's own fields.
struct nfs_mount_options {
    int bg, soft, intr, posix, nocto, noac, nolock, tcp;
    int retry;  // minutes
    int port, mountport, mountprog, mountvers, nfsprog, nfsvers;
    char *mounthost;  // heap copy, or NULL
};

// Record version for the running kernel (chosen once per process; a test
// may set it first).
extern int nfs_mount_version;

// Prepares the mount of spec ("host:path") on node. Reads *flags
// (MS_REMOUNT), replaces *mount_opts by a new text with ",addr=SERVER"
// added, and on success resizes the heap string *data to the 424-byte
// record and fills it. 0 on success, 32 on failure (reported).
int nfsmount(const char *spec, const char *node, const u32 *flags, char **mount_opts,
             char **data);

// Why the last failed nfsmount failed: the RPC error ("RPC: Timed out"),
// the server's status, the resolver's or the system's error text.
const char *nfs_failure_reason();

// After a successful nfsmount whose kernel mount then failed: tells the
// MOUNT server to forget the export again.
void nfs_release_export();

// The result of MNT: fhstatus (versions 1 and 2) or mountres3 (3).
constexpr size_t NFS_FHSIZE3 = 64;  // the longest version 3 file handle

struct nfs_mount_reply {
    int status;
    u8 handle[NFS_FHSIZE3];
    size_t handle_len;  // the bytes in handle
    size_t given_len;   // the length the server gave (version 3: any)
};
bool nfs_decode_mount_reply(xdr_stream *r, u32 vers, nfs_mount_reply *out);

// Text of an NFS status (static buffer for unknown ones).
const char *nfs_status_text(int status);

// Record defaults and the NFS options of text (a copy is split, text
// stays as it is) into *rec and *o. 0, or -1 after the message.
void nfs_option_defaults(nfs_mount_data *rec, nfs_mount_options *o);
int nfs_parse_options(const char *text, nfs_mount_data *rec, nfs_mount_options *o);

// Where the MOUNT service is: the portmapper's map applied to *choice,
// which comes in as {program, wanted version, protocol, port}.
void nfs_choose_mount_port(const pmap_mapping *map, int n, int highest_version,
                           pmap_mapping *choice);

// One attempt of the MOUNT call: done, refused (worth another pass with
// "bg"), or failed for good (reported).
enum nfs_attempt_result { NFS_ATTEMPT_DONE, NFS_ATTEMPT_REFUSED, NFS_ATTEMPT_FAILED };

// The clock and sleep of the retry passes, replaceable by a test.
struct nfs_retry_clock {
    long (*now)();               // seconds, never jumping with the date
    void (*sleep)(unsigned secs);
};
extern nfs_retry_clock nfs_clock;

// Runs attempts in passes: one without bg; with bg, until one is done or
// fails for good, or retry minutes have passed. A pass makes no attempt
// while node does not exist yet. 1 when an attempt was done, else 0.
int nfs_retry_passes(int bg, int retry_minutes, const char *spec, const char *node,
                     nfs_attempt_result (*attempt)(void *ctx), void *ctx);
