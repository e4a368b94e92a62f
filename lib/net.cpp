// Network helpers: raw ICMP socket, port and host lookups.
#include "lib/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/messages.h"

// Opens sockets and fills in addresses for network programs, ending the process with a message
// when a socket, host lookup or connection fails. The raw socket is opened first and the extra
// rights are given up straight after, so the caller goes on with its real ids. For TCP,
// qv_lookup_host_addr must run before the port from qv_lookup_port is stored, because it clears
// the whole structure; qv_tcp_connect then takes the result. Addresses and returned ports are in
// network byte order.
int create_icmp_socket()
{
    const struct protoent *proto = getprotobyname("icmp");
    int fd = socket(AF_INET, SOCK_RAW, proto ? proto->p_proto : 1);
    if (fd < 0) {
        if (errno == EPERM)
            qv_error_msg_and_die("%s", qv_msg_perm_denied_are_you_root);
        qv_perror_msg_and_die("%s", qv_msg_can_not_create_raw_socket);
    }
    // A set-user-id start keeps its privilege only for opening the socket.
    xdrop_privileges();
    return fd;
}

void xdrop_privileges()
{
    gid_t gid = getgid();
    uid_t uid = getuid();
    // Group first: once the user id is gone, the group could not be
    // changed any more. All three ids of each, so none can be taken back.
    if (setresgid(gid, gid, gid) != 0)
        qv_perror_msg_and_die("setgid");
    if (setresuid(uid, uid, uid) != 0)
        qv_perror_msg_and_die("setuid");
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // Reads all six ids back, as success from the set calls is not taken as proof; one that
    // differs ends the process.
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
        eu != uid || su != uid || rg != gid || eg != gid || sg != gid)
        qv_error_msg_and_die("cannot drop privileges");
}

u16 qv_lookup_port(const char *port, const char *protocol, u16 default_port)
{
    u16 result = htons(default_port);
    if (port == nullptr)
        return result;
    int saved = errno;
    errno = 0;
    char *end;
    long v = strtol(port, &end, 10);
    // Text that is not wholly a number from 0 to 65535 is tried as a service name, and an unknown
    // name leaves the default: "80" gives htons(80), while "70000" goes to getservbyname.
    if (errno != 0 || *end != '\0' || end == port || v < 0 || v > 65535) {
        const struct servent *se = getservbyname(port, protocol);
        if (se)
            result = static_cast<u16>(se->s_port);
    } else {
        result = htons(static_cast<u16>(v));
    }
    errno = saved;
    return result;
}

hostent *xgethostbyname(const char *name)
{
    hostent *h = gethostbyname(name);
    if (h == nullptr)
        qv_herror_msg_and_die("%s", name);
    return h;
}

void qv_lookup_host_addr(sockaddr_in *s_in, const char *host)
{
    memset(s_in, 0, sizeof(*s_in));
    s_in->sin_family = AF_INET;
    hostent *h = xgethostbyname(host);
    size_t len = size_t(h->h_length);
    // A longer address would overrun the four bytes of sin_addr.
    if (len > sizeof(s_in->sin_addr))
        len = sizeof(s_in->sin_addr);
    memcpy(&s_in->sin_addr, h->h_addr_list[0], len);
}

const char *dotted(u32 addr, char *buf)
{
    struct in_addr a;
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
}

int qv_tcp_connect(sockaddr_in *s_addr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(s_addr), sizeof(*s_addr)) < 0)
        qv_perror_msg_and_die("Unable to connect to remote host (%s)", inet_ntoa(s_addr->sin_addr));
    return fd;
}
