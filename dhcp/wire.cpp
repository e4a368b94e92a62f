#include "dhcp/wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dhcp/daemon.h"

// ---- option table ---------------------------------------------------------

constexpr u8 REQ = OPT_REQUESTED;
constexpr u8 LIST = OPT_LIST;

const dhcp_option dhcp_options[DHCP_OPTION_COUNT + 1] = {
    {"subnet", OPT_IP | REQ, 0x01},
    {"timezone", OPT_S32, 0x02},
    {"router", OPT_IP | LIST | REQ, 0x03},
    {"timesvr", OPT_IP | LIST, 0x04},
    {"namesvr", OPT_IP | LIST, 0x05},
    {"dns", OPT_IP | LIST | REQ, 0x06},
    {"logsvr", OPT_IP | LIST, 0x07},
    {"cookiesvr", OPT_IP | LIST, 0x08},
    {"lprsvr", OPT_IP | LIST, 0x09},
    {"hostname", OPT_STRING, 0x0c},
    {"bootsize", OPT_U16, 0x0d},
    {"domain", OPT_STRING | REQ, 0x0f},
    {"swapsvr", OPT_IP, 0x10},
    {"rootpath", OPT_STRING, 0x11},
    {"ipttl", OPT_U8, 0x17},
    {"mtu", OPT_U16, 0x1a},
    {"broadcast", OPT_IP, 0x1c},
    {"srouter", OPT_U8 | LIST | REQ, 0x21},
    {"ntpsrv", OPT_IP | LIST, 0x2a},
    {"vsinfo", OPT_U8 | LIST | REQ, 0x2b},
    {"wins", OPT_IP | LIST | REQ, 0x2c},
    {"nbnt", OPT_U8 | REQ, 0x2e},
    {"nbs", OPT_U8 | LIST | REQ, 0x2f},
    {"requestip", OPT_IP, 0x32},
    {"lease", OPT_U32, 0x33},
    {"dhcptype", OPT_U8, 0x35},
    {"serverid", OPT_IP, 0x36},
    {"message", OPT_STRING, 0x38},
    {"maxsize", OPT_U16, 0x39},
    {"tftp", OPT_STRING, 0x42},
    {"bootfile", OPT_STRING, 0x43},
    {"csrouter", OPT_U8 | LIST | REQ, 0x79},
    // Ten letters fill the field: no terminating zero byte.
    {{'m', 's', 'c', 's', 'r', 'o', 'u', 't', 'e', 'r'}, OPT_U8 | LIST | REQ, 0xf9},
    {"", 0x00, 0x00},
};

const int option_lengths[10] = {0, 4, 8, 1, 1, 1, 2, 2, 4, 4};

const char *const broadcast_vendor_classes[] = {"MSFT 98", nullptr};

bool dhcp_option_name_equals(const dhcp_option *row, const char *name) {
    size_t n = strnlen(row->name, sizeof(row->name));
    return strlen(name) == n && strncasecmp(row->name, name, n) == 0;
}

// ---- option search --------------------------------------------------------

static const char bogus_options[] = "bogus packet, option fields too long.";

namespace {

// Walks the option areas in RFC 3396 order: the options field, then file
// and sname as the overload option names them. Calls piece(value) for each
// option of `code` until it returns false. Returns false for a malformed
// area before any piece (logged); true once the walk ended or piece()
// stopped it. Damage after a piece ends the walk there: what came before
// it stays as good as it was on its own.
template <class Piece> bool walk_options(dhcp_message *packet, int code, Piece piece) {
    u8 *opt = packet->options;
    int limit = DHCP_OPTIONS_BUFSIZE;
    int field = 0; // 0 options, 1 file, 2 sname
    int over = 0;
    int i = 0;
    bool any = false;
    // The last option ended on the area's last byte. A server that
    // overloads fills the options field to the end, leaving no room for
    // END there (ISC dhcpd does): the area ends as at END.
    bool flush = false;
    auto bogus = [&] {
        if (any)
            return true;
        ledra_logging(LEDRA_WARNING, "%s", bogus_options);
        return false;
    };
    for (;;) {
        if ((i < limit && opt[i] == DHCP_END) || (i == limit && flush)) {
            if (field == 0 && (over & FILE_FIELD)) {
                opt = packet->file;
                limit = DHCP_FILE_SIZE;
                field = 1;
            } else if (field < 2 && (over & SNAME_FIELD)) {
                opt = packet->sname;
                limit = DHCP_SNAME_SIZE;
                field = 2;
            } else {
                return true;
            }
            i = 0;
            flush = false;
            continue;
        }
        if (i >= limit || (opt[i] != DHCP_PADDING && i == limit - 1))
            return bogus();
        if (opt[i] == DHCP_PADDING) {
            i++;
            flush = false;
            continue;
        }
        int len = opt[i + 1];
        if ((opt[i] == code || opt[i] == DHCP_OPTION_OVER) && i + 1 + len >= limit)
            return bogus();
        if (opt[i] == code) {
            any = true;
            if (!piece(opt + i + 2))
                return true;
        }
        // An overload option without its value byte says nothing.
        if (opt[i] == DHCP_OPTION_OVER && len >= 1)
            over = opt[i + 2];
        i += len + 2;
        flush = i == limit;
    }
}

} // namespace

u8 *get_option(dhcp_message *packet, int code) {
    // Pad and END are no options; asking for them would read a length byte
    // that need not exist.
    if (code == DHCP_PADDING || code == DHCP_END)
        return nullptr;
    u8 *found = nullptr;
    walk_options(packet, code, [&](u8 *value) {
        found = value;
        return false;
    });
    return found;
}

int get_option_joined(dhcp_message *packet, int code, u8 *out) {
    if (code == DHCP_PADDING || code == DHCP_END)
        return -1;
    int len = -1;
    // Values lie inside the three areas, so the joined value never
    // outgrows DHCP_JOINED_OPTION_MAX.
    walk_options(packet, code, [&](u8 *value) {
        if (len < 0)
            len = 0;
        memcpy(out + len, value, value[-1]);
        len += value[-1];
        return true;
    });
    return len;
}

int get_option_fixed(dhcp_message *packet, int code, void *out, int width) {
    u8 value[DHCP_JOINED_OPTION_MAX];
    if (get_option_joined(packet, code, value) < width)
        return 0;
    memcpy(out, value, width);
    return 1;
}

int end_option(const u8 *optionptr) {
    int i = 0;
    while (i < DHCP_OPTIONS_BUFSIZE && optionptr[i] != DHCP_END) {
        if (optionptr[i] == DHCP_PADDING) {
            i++;
        } else {
            if (i + 1 >= DHCP_OPTIONS_BUFSIZE)
                return DHCP_OPTIONS_BUFSIZE;
            i += optionptr[i + 1] + 2;
        }
    }
    return i;
}

int add_option_string(u8 *optionptr, const u8 *string) {
    int end = end_option(optionptr);
    int n = string[1];
    if (end + n + 3 < DHCP_OPTIONS_SENDSIZE) {
        memcpy(optionptr + end, string, n + 2);
        optionptr[end + n + 2] = DHCP_END;
        return n + 2;
    }
    ledra_logging(LEDRA_ERROR, "Option 0x%02x did not fit into the packet!", string[0]);
    return 0;
}

int add_simple_option(u8 *optionptr, u8 code, u32 data) {
    int width = 0;
    bool found = false;
    for (const dhcp_option *row = dhcp_options; row->code; row++) {
        if (row->code == code) {
            width = option_lengths[row->flags & TYPE_MASK];
            found = true;
        }
    }
    if (!found || (width != 1 && width != 2 && width != 4))
        return 0;
    u8 option[6];
    option[0] = code;
    option[1] = (u8)width;
    for (int k = 0; k < width; k++)
        option[2 + k] = (u8)(data >> (8 * (width - 1 - k)));
    return add_option_string(optionptr, option);
}

configured_option *find_option(configured_option *head, u8 code) {
    while (head && head->data[0] < code)
        head = head->next;
    if (head && head->data[0] == code)
        return head;
    return nullptr;
}

void attach_option(configured_option **head, const dhcp_option *row, const u8 *value,
                   int length) {
    if (length < 0 || length > 255)
        return;
    configured_option *existing = find_option(*head, row->code);
    if (existing) {
        int have = existing->data[1];
        if ((row->flags & OPT_LIST) && have + length < 256) {
            existing->data = (u8 *)xrealloc(existing->data, have + length + 2);
            memcpy(existing->data + 2 + have, value, length);
            existing->data[1] = (u8)(have + length);
        }
        return;
    }
    configured_option *node = (configured_option *)xmalloc(sizeof(*node));
    node->data = (u8 *)xmalloc(length + 2);
    node->data[0] = row->code;
    node->data[1] = (u8)length;
    memcpy(node->data + 2, value, length);
    configured_option **link = head;
    while (*link && (*link)->data[0] < row->code)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
}

// ---- headers and the receive path ------------------------------------------

void init_header(dhcp_message *packet, int type) {
    memset(packet, 0, sizeof(*packet));
    switch (type) {
    case DHCPDISCOVER:
    case DHCPREQUEST:
    case DHCPDECLINE:
    case DHCPRELEASE:
    case DHCPINFORM:
        packet->op = BOOTREQUEST;
        break;
    case DHCPOFFER:
    case DHCPACK:
    case DHCPNAK:
        packet->op = BOOTREPLY;
        break;
    }
    packet->htype = 1;
    packet->hlen = 6;
    packet->cookie = htonl(DHCP_MAGIC);
    packet->options[0] = DHCP_END;
    add_simple_option(packet->options, DHCP_MESSAGE_TYPE, (u32)type);
}

int get_packet(dhcp_message *packet, int fd) {
    memset(packet, 0, sizeof(*packet));
    ssize_t bytes = read(fd, packet, sizeof(*packet));
    if (bytes < 0)
        return -1;
    if (ntohl(packet->cookie) != DHCP_MAGIC) {
        ledra_logging(LEDRA_ERROR, "received bogus message, ignoring");
        return -2;
    }
    if (packet->op == BOOTREQUEST) {
        u8 *vendor = get_option(packet, DHCP_VENDOR);
        if (vendor) {
            size_t len = vendor[-1];
            for (int k = 0; broadcast_vendor_classes[k]; k++) {
                const char *cls = broadcast_vendor_classes[k];
                if (strlen(cls) == len && memcmp(cls, vendor, len) == 0)
                    packet->flags |= htons(BROADCAST_FLAG);
            }
        }
    }
    return (int)bytes;
}

// ---- checksum and the send paths ---------------------------------------------

u16 checksum(const void *addr, int count) {
    const u8 *p = (const u8 *)addr;
    u32 sum = 0;
    while (count > 1) {
        sum += (u32)((p[0] << 8) | p[1]);
        p += 2;
        count -= 2;
    }
    if (count > 0)
        sum += (u32)(p[0] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)(~sum & 0xffff);
}

// The frame socket stays open between sends: closing a packet socket waits
// for the kernel's network grace period (tens of milliseconds), which would
// cap a server at a few dozen replies a second. Protocol 0 receives nothing.
static int raw_send_fd = -1;

int raw_packet(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
               int dest_port, const u8 *dest_arp, int ifindex) {
    if (raw_send_fd < 0) {
        raw_send_fd = socket(PF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (raw_send_fd < 0)
            return -1;
    }

    struct sockaddr_ll dest;
    dhcp_raw_frame packet;
    memset(&dest, 0, sizeof(dest));
    memset(&packet, 0, sizeof(packet));

    dest.sll_family = AF_PACKET;
    dest.sll_protocol = htons(ETH_P_IP);
    dest.sll_ifindex = ifindex;
    dest.sll_halen = 6;
    memcpy(dest.sll_addr, dest_arp, 6);

    // With the rest of the IPv4 header still zero, the header area holds
    // exactly the words of the UDP pseudo-header.
    packet.ip.protocol = IPPROTO_UDP;
    packet.ip.saddr = source_ip;
    packet.ip.daddr = dest_ip;
    packet.udp.source = htons((u16)source_port);
    packet.udp.dest = htons((u16)dest_port);
    packet.udp.len = htons(DHCP_UDP_LEN);
    packet.ip.tot_len = htons(DHCP_UDP_LEN);
    memcpy(&packet.data, payload, sizeof(dhcp_message));
    u16 sum = checksum(&packet, DHCP_IP_LEN);
    // A zero sum would read as "no checksum" (RFC 768).
    packet.udp.check = htons(sum ? sum : 0xffff);

    packet.ip.tot_len = htons(DHCP_IP_LEN);
    packet.ip.ihl = 5;
    packet.ip.version = 4;
    packet.ip.tos = 0;
    packet.ip.frag_off = 0;
    packet.ip.ttl = 64;
    srand((unsigned)uptime());
    packet.ip.id = htons((u16)(rand() & 0xffff));
    packet.ip.check = htons(checksum(&packet.ip, sizeof(packet.ip)));

    ssize_t result =
        sendto(raw_send_fd, &packet, DHCP_IP_LEN, 0, (struct sockaddr *)&dest, sizeof(dest));
    if (result < 0 && errno != ENOBUFS && errno != EAGAIN) {
        // A broken socket is opened anew by the next send.
        close(raw_send_fd);
        raw_send_fd = -1;
    }
    return (int)result;
}

int kernel_packet(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
                  int dest_port) {
    int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        close(fd);
        return -1;
    }
    struct sockaddr_in client;
    memset(&client, 0, sizeof(client));
    client.sin_family = AF_INET;
    client.sin_port = htons((u16)source_port);
    client.sin_addr.s_addr = source_ip;
    if (bind(fd, (struct sockaddr *)&client, sizeof(client)) < 0) {
        close(fd);
        return -1;
    }
    memset(&client, 0, sizeof(client));
    client.sin_family = AF_INET;
    client.sin_port = htons((u16)dest_port);
    client.sin_addr.s_addr = dest_ip;
    if (connect(fd, (struct sockaddr *)&client, sizeof(client)) < 0) {
        close(fd);
        return -1;
    }
    ssize_t result = write(fd, payload, DHCP_SEND_SIZE);
    close(fd);
    return (int)result;
}
