#pragma once
// DHCP wire layer shared by the server (dazere) and the client (vavuve):
// the message record, the option table, option search and encoding, the
// header set-up, the Internet checksum and the two send paths.
//
// Byte order: every multi-byte field of dhcp_message is in network order,
// and IPv4 addresses are carried in network order everywhere. Numbers that
// the routines below take or return (option values, checksums, ports) are
// host-order numbers unless a comment says otherwise.

#include <cstddef>
#include <cstdint>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include "lib/libqv.h"

// ---- sizes ----------------------------------------------------------------

constexpr int DHCP_OPTIONS_BUFSIZE = 756;  // options area of a received message
constexpr int DHCP_OPTIONS_SENDSIZE = 308; // options area that is ever sent
constexpr int DHCP_FILE_SIZE = 128;
constexpr int DHCP_SNAME_SIZE = 64;
constexpr int DHCP_MESSAGE_SIZE = 996;     // whole in-memory message
constexpr int DHCP_SEND_SIZE = 548;        // part of it that goes on the wire
constexpr int DHCP_UDP_LEN = 556;          // UDP length of every frame sent
constexpr int DHCP_IP_LEN = 576;           // IPv4 total length of every frame sent
constexpr int DHCP_RAW_FRAME_SIZE = 1024;

constexpr int SERVER_PORT = 67;
constexpr int CLIENT_PORT = 68;

constexpr u32 DHCP_MAGIC = 0x63825363; // host order; the field holds htonl()

constexpr u8 BOOTREQUEST = 1;
constexpr u8 BOOTREPLY = 2;
constexpr u16 BROADCAST_FLAG = 0x8000; // host order; the field holds htons()

// ---- option codes ---------------------------------------------------------

enum {
    DHCP_PADDING = 0x00,
    DHCP_SUBNET = 0x01,
    DHCP_TIME_OFFSET = 0x02,
    DHCP_ROUTER = 0x03,
    DHCP_DNS_SERVER = 0x06,
    DHCP_HOST_NAME = 0x0c,
    DHCP_DOMAIN_NAME = 0x0f,
    DHCP_BROADCAST = 0x1c,
    DHCP_STATIC_ROUTE = 0x21,
    DHCP_REQUESTED_IP = 0x32,
    DHCP_LEASE_TIME = 0x33,
    DHCP_OPTION_OVER = 0x34,
    DHCP_MESSAGE_TYPE = 0x35,
    DHCP_SERVER_ID = 0x36,
    DHCP_PARAM_REQ = 0x37,
    DHCP_MESSAGE = 0x38,
    DHCP_MAX_SIZE = 0x39,
    DHCP_T1 = 0x3a,
    DHCP_T2 = 0x3b,
    DHCP_VENDOR = 0x3c,
    DHCP_CLIENT_ID = 0x3d,
    DHCP_CLASSLESS_ROUTE = 0x79,
    DHCP_MS_CLASSLESS_ROUTE = 0xf9,
    DHCP_END = 0xff,
};

// Message types (values of option 53).
enum {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8,
};

// Overload (option 52) bits.
enum { FILE_FIELD = 1, SNAME_FIELD = 2 };

// ---- the message ----------------------------------------------------------

// One DHCP message exactly in its wire layout (no padding: every field is
// naturally aligned). Multi-byte fields are in network order.
struct dhcp_message {
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    u32 xid;
    u16 secs;
    u16 flags;
    u32 ciaddr;
    u32 yiaddr;
    u32 siaddr;
    u32 giaddr;
    u8 chaddr[16];
    u8 sname[64];
    u8 file[128];
    u32 cookie;
    u8 options[DHCP_OPTIONS_BUFSIZE];
};
static_assert(sizeof(dhcp_message) == DHCP_MESSAGE_SIZE, "dhcp_message is 996 bytes");
static_assert(offsetof(dhcp_message, chaddr) == 28 && offsetof(dhcp_message, sname) == 44 &&
                  offsetof(dhcp_message, file) == 108 && offsetof(dhcp_message, cookie) == 236 &&
                  offsetof(dhcp_message, options) == 240,
              "dhcp_message keeps the wire offsets");

// Build and receive buffer of the frame paths: IPv4 header without
// options, UDP header, a whole message.
struct dhcp_raw_frame {
    struct iphdr ip;
    struct udphdr udp;
    dhcp_message data;
};
static_assert(sizeof(dhcp_raw_frame) == DHCP_RAW_FRAME_SIZE, "dhcp_raw_frame is 1024 bytes");

// ---- option table ---------------------------------------------------------

enum {
    OPT_NONE = 0,
    OPT_IP = 1,
    OPT_IP_PAIR = 2,
    OPT_STRING = 3,
    OPT_BOOLEAN = 4,
    OPT_U8 = 5,
    OPT_U16 = 6,
    OPT_S16 = 7,
    OPT_U32 = 8,
    OPT_S32 = 9,
};
constexpr u8 TYPE_MASK = 0x0F;
constexpr u8 OPT_REQUESTED = 0x10;
constexpr u8 OPT_LIST = 0x20;

// One row of dhcp_options. The name is read within its 10 bytes: a name of
// 10 letters has no terminating zero byte.
struct dhcp_option {
    char name[10];
    u8 flags;
    u8 code;
};

constexpr int DHCP_OPTION_COUNT = 33;
// 33 rows, then an all-zero end row (code 0 ends every walk).
extern const dhcp_option dhcp_options[DHCP_OPTION_COUNT + 1];
// Width of one value of each type, indexed by type (0..9).
extern const int option_lengths[10];
// Vendor classes treated as if they set the broadcast flag; ends with null.
extern const char *const broadcast_vendor_classes[];

// Compares a table name (10-byte field) with a C string, ignoring case.
bool dhcp_option_name_equals(const dhcp_option *row, const char *name);

// A node of the server's configured option list: data holds code, length
// and value bytes exactly as they go on the wire. Sorted by code.
struct configured_option {
    u8 *data;
    configured_option *next;
};

// ---- option routines ------------------------------------------------------

// Value bytes of the first option with this code (length at result[-1]),
// walking options, then file and sname as option 52 says (1 file, 2
// sname, 3 both, file first); null when absent or malformed ("bogus
// packet, option fields too long." is logged). An area whose last option
// ends on its last byte needs no END. The value always lies inside the
// message's field.
u8 *get_option(dhcp_message *packet, int code);

// Room for the longest value an option can have once its pieces are
// joined: the three areas together.
constexpr int DHCP_JOINED_OPTION_MAX = DHCP_OPTIONS_BUFSIZE + DHCP_FILE_SIZE + DHCP_SNAME_SIZE;

// The value of option `code` with all its pieces joined (RFC 3396: a long
// option is sent as several options of that code, in the options field,
// then file, then sname as option 52 names them) into out; returns its
// length, or -1 when absent or when the areas are damaged before its first
// piece (logged as get_option does). Damage after a piece ends the value
// there: a message good enough for get_option gives at least its piece.
int get_option_joined(dhcp_message *packet, int code, u8 *out);

// Copies exactly `width` value bytes (as on the wire, network order) of
// option `code`, its pieces joined, into out and returns 1; returns 0 (out
// untouched) when the option is absent or shorter than `width`. Use this
// for every fixed-width value (addresses, lease time, message type,
// overload).
int get_option_fixed(dhcp_message *packet, int code, void *out, int width);

// Index of the END byte in an options area (pads count 1, other options
// length + 2). A walk that runs off the 756-byte area returns an index at
// or past 756, which add_option_string refuses.
int end_option(const u8 *optionptr);

// Appends {code, len, value...} at the END byte when the new END lands at
// index 306 or lower; returns len + 2, or 0 (logged) when it does not fit.
int add_option_string(u8 *optionptr, const u8 *string);

// Appends option `code` with `data` cut to the width of the code's type,
// written most significant byte first. `data` is a host-order number: pass
// an address as ntohl(address). Returns 0 when the code has no row or its
// type has width 0.
int add_simple_option(u8 *optionptr, u8 code, u32 data);

configured_option *find_option(configured_option *head, u8 code);
// Files a value of `length` (at most 255) bytes under row->code.
void attach_option(configured_option **head, const dhcp_option *row, const u8 *value,
                   int length);

// Clears the message and sets op, htype, hlen, the cookie, END and option 53.
void init_header(dhcp_message *packet, int type);

// Reads one datagram (at most 996 bytes) from a kernel UDP socket: byte
// count, -1 on a failed read (errno kept), -2 for a wrong cookie.
int get_packet(dhcp_message *packet, int fd);

// RFC 1071 Internet checksum as a host-order number (store with htons).
// Verifying: checksum over data that includes the stored sum is 0.
u16 checksum(const void *addr, int count);

// Sends the message as a complete IPv4/UDP frame on a packet socket.
// Addresses in network order, ports host-order numbers, dest_arp 6 bytes.
// Returns the bytes sent or -1. A computed UDP sum of 0 goes out as 0xFFFF.
int raw_packet(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
               int dest_port, const u8 *dest_arp, int ifindex);

// Sends the first 548 bytes through the kernel's UDP. Returns the bytes
// written or -1.
int kernel_packet(dhcp_message *payload, u32 source_ip, int source_port, u32 dest_ip,
                  int dest_port);
