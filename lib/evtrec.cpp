#include "lib/evtrec.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char evtrec_socket_path[] = "/var/log";

// One unconnected socket for the process's life: a socket per record cost
// the DHCP server most of its time per reply. Each send names the path, so
// a log daemon started anew on it is found again.
static int evtrec_fd = -1;

int evtrecd(int level, int type, const char *fmt, ...) {
    if (type < 1 || type > 8 || level < 0 || level > 7) {
        printf("fail to write log, logType = %d out of range\n", type);
        return -1;
    }
    char record[500];
    int prefix = snprintf(record, sizeof(record), "<%d><%c%c>", level, '0' + type, '0' + level);
    va_list ap;
    va_start(ap, fmt);
    int text = vsnprintf(record + prefix, sizeof(record) - prefix, fmt, ap);
    va_end(ap);
    size_t len = (size_t)prefix;
    if (text > 0)
        len += (size_t)text;
    if (len > sizeof(record) - 1)
        len = sizeof(record) - 1; // cut to the buffer, as vsnprintf did

    if (evtrec_fd < 0)
        evtrec_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (evtrec_fd < 0) {
        printf("create local unix socket error.\n");
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, evtrec_socket_path, sizeof(evtrec_socket_path) - 1);
    socklen_t alen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + sizeof(evtrec_socket_path) - 1);
    ssize_t sent = sendto(evtrec_fd, record, len, MSG_DONTWAIT, (struct sockaddr *)&addr, alen);
    // Closed under us (a daemon's descriptor clean-up): a fresh one next time.
    if (sent < 0 && (errno == EBADF || errno == ENOTSOCK))
        evtrec_fd = -1;
    return sent < 0 ? -1 : 0;
}
