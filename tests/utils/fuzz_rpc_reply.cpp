// Any bytes as the reply to an RPC call of the NFS mount: the reply
// header, then the body as a MOUNT result of each version, a portmapper
// map and a GETPORT port; and as NFS options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/nfsmount.h"
#include "utils/sunrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > RPC_MAX_REPLY)
        return 0;
    u32 xid;
    memcpy(&xid, data, 4);
    xid = ntohl(xid);
    rpc_error err;
    xdr_stream body;
    if (rpc_parse_reply(data, size, xid, &err, &body) == 1 && err.status == RPC_SUCCESS) {
        if (body.buf < data || body.buf + body.size != data + size)
            __builtin_trap();
        for (u32 vers : {1u, 3u}) {
            xdr_stream r = body;
            nfs_mount_reply m;
            if (nfs_decode_mount_reply(&r, vers, &m) && m.handle_len > sizeof(m.handle))
                __builtin_trap();
        }
        xdr_stream r = body;
        pmap_mapping *list;
        int n = pmap_decode_dump(&r, &list);
        if (n > 0 && size_t(n) * 20 > size)
            __builtin_trap();
        free(list);
    }

    std::string text(reinterpret_cast<const char *>(data), size);
    nfs_mount_data rec;
    nfs_mount_options o;
    nfs_option_defaults(&rec, &o);
    // Its warnings go to standard output: keep them out of the log.
    static FILE *null = fopen("/dev/null", "w");
    FILE *saved = stdout;
    stdout = null;
    nfs_parse_options(text.c_str(), &rec, &o);
    stdout = saved;
    free(o.mounthost);
    return 0;
}
