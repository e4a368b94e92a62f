// The DHCP daemons' sockets, and their reports of the shared interface
// queries and ARP probe.
#include "dhcp/sockets.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dhcp/daemon.h"

int check_probe_interface(const char *interface) {
    if (strlen(interface) <= (size_t)ARP_IFNAME_MAX)
        return 0;
    ledra_logging(LEDRA_ERROR, "interface name %s is longer than %d characters", interface, ARP_IFNAME_MAX);
    return -1;
}

int read_interface(const char *interface, int *ifindex, u32 *addr, u8 *arp) {
    int failed = qv_iface_query(interface, addr, ifindex, arp);
    switch (failed) {
    case 0:
        return 0;
    case IFACE_SOCKET:
        ledra_logging(LEDRA_ERROR, "socket failed!: %m");
        break;
    case IFACE_ADDR:
        ledra_logging(LEDRA_ERROR, "SIOCGIFADDR failed, is the interface up and configured?: %m");
        break;
    case IFACE_INDEX:
        ledra_logging(LEDRA_ERROR, "SIOCGIFINDEX failed!: %m");
        break;
    default:
        ledra_logging(LEDRA_ERROR, "SIOCGIFHWADDR failed!: %m");
        break;
    }
    return -1;
}

int read_netmask(const char *interface, u32 *mask) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    if (strlen(interface) >= sizeof(ifr.ifr_name))
        return -1;
    memcpy(ifr.ifr_name, interface, strlen(interface));
    ifr.ifr_addr.sa_family = AF_INET;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r = ioctl(fd, SIOCGIFNETMASK, &ifr);
    close(fd);
    if (r != 0)
        return -1;
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_netmask, sizeof(sin));
    *mask = sin.sin_addr.s_addr;
    return 0;
}

int listen_socket(u32 ip, int port, const char *inf) {
    int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int on = 1;
    char name[IFNAMSIZ];
    memset(name, 0, sizeof(name));
    strncpy(name, inf, sizeof(name) - 1);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((u16)port);
    addr.sin_addr.s_addr = ip;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) < 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int raw_socket(int ifindex) {
    int fd = socket(PF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0)
        return -1;
    struct sockaddr_ll sock;
    memset(&sock, 0, sizeof(sock));
    sock.sll_family = AF_PACKET;
    sock.sll_protocol = htons(ETH_P_IP);
    sock.sll_ifindex = ifindex;
    if (bind(fd, (struct sockaddr *)&sock, sizeof(sock)) < 0) {
        close(fd);
        return -1;
    }
    // Each frame's status with it: get_raw_packet learns which frames carry
    // a checksum the sender's device has yet to fill in. Without it every
    // frame is checked in full.
    int on = 1;
    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    return fd;
}

int arpping(u32 yiaddr, const u8 *ignore_mac, u32 ip, const u8 *mac, const char *interface) {
    int rv = qv_arp_probe(yiaddr, ignore_mac, ip, mac, interface);
    switch (rv) {
    case ARP_PROBE_NAME_TOO_LONG:
        ledra_logging(LEDRA_ERROR, "interface name %s is too long for the ARP probe", interface);
        return -1;
    case ARP_PROBE_NO_SOCKET:
        ledra_logging(LEDRA_ERROR, "%s", qv_msg_can_not_create_raw_socket);
        return -1;
    case ARP_PROBE_NO_BROADCAST:
        ledra_logging(LEDRA_ERROR, "Could not setsocketopt on raw socket");
        return -1;
    default:
        return rv;
    }
}
