// The byte layout of every record another program or the kernel reads: the
// DHCP lease table in shared memory, the queue messages to the web daemon
// and the lease report in them, the log ring, the DHCP message and the
// kernel's NFS mount record; on the target also the kernel's records that
// the route, VLAN and bridge requests and the uptime call pass. They hold
// no time_t, so 64-bit time (or any other build switch) must leave them
// exactly as the router's other programs and its kernel know them. Each
// row states a field's offset and width; the build fails on a mismatch
// (static_assert) and the test names it.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <linux/if_vlan.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/sysinfo.h>
#include <sys/types.h>

#include "dhcp/wire.h"
#include "dhcp/server/leases.h"
#include "dhcp/client/queue.h"
#include "dhcp/client/report.h"
#include "syslog/syslog_common.h"
#include "utils/nfsmount.h"

namespace {

struct layout_row {
    const char *field;
    size_t offset, width;     // as built
    size_t want_offset, want_width;
};

#define ROW(rec, f, off, w) {#rec "." #f, offsetof(rec, f), sizeof(rec::f), off, w}
#define SIZE(rec, n) {#rec, 0, sizeof(rec), 0, n}

constexpr layout_row layout[] = {
    // The lease table (key 0x2f, 16,384 bytes): rows of 60 bytes.
    SIZE(lease_record, 60),
    ROW(lease_record, state, 0, 4),
    ROW(lease_record, hostname, 4, 32),
    ROW(lease_record, chaddr, 36, 16),
    ROW(lease_record, yiaddr, 52, 4),
    ROW(lease_record, expires, 56, 4),
    // Queue messages (key 0x3f): after the type word, the header and the
    // payload; the client's lease report is a payload.
    SIZE(ipc_message_header, 24),
    ROW(ipc_message_header, magic, 0, 4),
    ROW(ipc_message_header, version, 4, 4),
    ROW(ipc_message_header, dest_id, 8, 4),
    ROW(ipc_message_header, src_id, 12, 4),
    ROW(ipc_message_header, msg_type, 16, 4),
    ROW(ipc_message_header, reserved, 20, 4),
    SIZE(dhcpc_lease_report, 1052),
    ROW(dhcpc_lease_report, status, 0, 1),
    ROW(dhcpc_lease_report, reserved, 1, 3),
    ROW(dhcpc_lease_report, address, 4, 4),
    ROW(dhcpc_lease_report, mask, 8, 4),
    ROW(dhcpc_lease_report, router, 12, 4),
    ROW(dhcpc_lease_report, dns1, 16, 4),
    ROW(dhcpc_lease_report, dns2, 20, 4),
    ROW(dhcpc_lease_report, route_count, 24, 4),
    ROW(dhcpc_lease_report, routes, 28, 1024),
    SIZE(dhcpc_route_entry, 32),
    ROW(dhcpc_route_entry, destination, 0, 4),
    ROW(dhcpc_route_entry, mask, 4, 4),
    ROW(dhcpc_route_entry, gateway, 8, 4),
    ROW(dhcpc_route_entry, flag, 12, 4),
    ROW(dhcpc_route_entry, reserved, 16, 16),
    // The log ring (key 0x414e4547, 16,384 bytes; the last 4 unused).
    SIZE(log_ring, 16380),
    ROW(log_ring, capacity, 0, 4),
    ROW(log_ring, head, 4, 4),
    ROW(log_ring, tail, 8, 4),
    ROW(log_ring, data, 12, 16368),
    // The DHCP message as on the wire.
    SIZE(dhcp_message, 996),
    ROW(dhcp_message, op, 0, 1),
    ROW(dhcp_message, htype, 1, 1),
    ROW(dhcp_message, hlen, 2, 1),
    ROW(dhcp_message, hops, 3, 1),
    ROW(dhcp_message, xid, 4, 4),
    ROW(dhcp_message, secs, 8, 2),
    ROW(dhcp_message, flags, 10, 2),
    ROW(dhcp_message, ciaddr, 12, 4),
    ROW(dhcp_message, yiaddr, 16, 4),
    ROW(dhcp_message, siaddr, 20, 4),
    ROW(dhcp_message, giaddr, 24, 4),
    ROW(dhcp_message, chaddr, 28, 16),
    ROW(dhcp_message, sname, 44, 64),
    ROW(dhcp_message, file, 108, 128),
    ROW(dhcp_message, cookie, 236, 4),
    ROW(dhcp_message, options, 240, 756),
    // The kernel's NFS mount record (versions 1 to 4).
    SIZE(nfs_mount_data, 424),
    ROW(nfs_mount_data, version, 0, 4),
    ROW(nfs_mount_data, fd, 4, 4),
    ROW(nfs_mount_data, old_root, 8, 32),
    ROW(nfs_mount_data, flags, 40, 4),
    ROW(nfs_mount_data, rsize, 44, 4),
    ROW(nfs_mount_data, wsize, 48, 4),
    ROW(nfs_mount_data, timeo, 52, 4),
    ROW(nfs_mount_data, retrans, 56, 4),
    ROW(nfs_mount_data, acregmin, 60, 4),
    ROW(nfs_mount_data, acregmax, 64, 4),
    ROW(nfs_mount_data, acdirmin, 68, 4),
    ROW(nfs_mount_data, acdirmax, 72, 4),
    ROW(nfs_mount_data, addr, 76, 16),
    ROW(nfs_mount_data, hostname, 92, 256),
    ROW(nfs_mount_data, namlen, 348, 4),
    ROW(nfs_mount_data, bsize, 352, 4),
    ROW(nfs_mount_data, root, 356, 66),
};

#if defined(__mips__)
// The kernel's records for 32-bit MIPS (o32), as our requests hand them over.
using sysinfo_record = struct sysinfo; // the call has the record's name
constexpr layout_row kernel_layout[] = {
    SIZE(rtentry, 84),
    ROW(rtentry, rt_dst, 4, 16),
    ROW(rtentry, rt_gateway, 20, 16),
    ROW(rtentry, rt_genmask, 36, 16),
    ROW(rtentry, rt_flags, 52, 2),
    ROW(rtentry, rt_metric, 64, 2),
    ROW(rtentry, rt_dev, 68, 4),
    SIZE(vlan_ioctl_args, 56),
    ROW(vlan_ioctl_args, cmd, 0, 4),
    ROW(vlan_ioctl_args, device1, 4, 24),
    ROW(vlan_ioctl_args, u, 28, 24),
    ROW(vlan_ioctl_args, vlan_qos, 52, 2),
    SIZE(__bridge_info, 72),
    ROW(__bridge_info, hello_timer_value, 56, 4),
    SIZE(__port_info, 48),
    SIZE(__fdb_entry, 16),
    ROW(__fdb_entry, ageing_timer_value, 8, 4),
    SIZE(ifreq, 32),
    SIZE(sysinfo_record, 64),
    ROW(sysinfo_record, uptime, 0, 4),
};
#endif

#undef ROW
#undef SIZE

template <size_t N> constexpr bool all_as_stated(const layout_row (&rows)[N]) {
    for (const layout_row &r : rows)
        if (r.offset != r.want_offset || r.width != r.want_width) return false;
    return true;
}
static_assert(all_as_stated(layout), "an external record moved: see unit/build's Layout test");
#if defined(__mips__)
static_assert(all_as_stated(kernel_layout), "a kernel record moved: see unit/build's Layout test");
#endif

// The table in shared memory: 272 rows and the all-zero end row.
static_assert(DHCPS_SHM_MAX_ROWS == 272 && (DHCPS_SHM_MAX_ROWS + 1) * sizeof(lease_record) <= 16384);
// The NFS record's handle: a 16-bit length, then its bytes.
static_assert(offsetof(nfs_mount_data, root.size) == 356 && offsetof(nfs_mount_data, root.data) == 358);

void expect_rows(const layout_row *rows, size_t n) {
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(rows[i].offset, rows[i].want_offset) << rows[i].field;
        EXPECT_EQ(rows[i].width, rows[i].want_width) << rows[i].field;
    }
}

TEST(Layout, ExternalRecordsAsTheOtherProgramsReadThem) {
    expect_rows(layout, std::size(layout));
#if defined(__mips__)
    expect_rows(kernel_layout, std::size(kernel_layout));
#endif
}

TEST(Layout, TimeAndOffsetsAre64Bits) {
    // Dates past 19 January 2038 and files over 2 GiB, also on the 32-bit
    // target; the queue's type word is the kernel's long.
    EXPECT_EQ(sizeof(time_t), 8u);
    EXPECT_EQ(sizeof(off_t), 8u);
#if defined(__mips__)
    EXPECT_EQ(sizeof(long), 4u);
#endif
}

} // namespace
