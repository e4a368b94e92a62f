// The interface queries on the loopback interface (read-only ioctls, no
// namespace needed) and the failures each step reports.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>

#include "lib/iface.h"

namespace {

// Queries the loopback interface, then names that no interface has, then hands the ARP probe a
// name it must refuse. A query returns 0 with its outputs filled in, or the code of the step that
// failed, with errno kept for the caller.
TEST(Iface, LoopbackAnswersEveryQuery)
{
    u32 addr = 0;
    int index = -1;
    // Loopback's hardware address is all zeros, so ones here show whether it was written.
    u8 mac[6] = {1, 1, 1, 1, 1, 1};
    ASSERT_EQ(qv_iface_query("lo", &addr, &index, mac), 0) << strerror(errno);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(unsigned(index), if_nametoindex("lo"));
    static const u8 zero[6] = {};
    EXPECT_EQ(memcmp(mac, zero, 6), 0);
}

TEST(Iface, FailuresNameTheirStep)
{
    struct {
        const char *name;
        bool want_addr;
        int failed;
    } cases[] = {
        {"qvnosuch0", true, IFACE_ADDR},
        {"qvnosuch0", false, IFACE_INDEX},
        // 16 characters: cut to 15 it could name another interface.
        {"lo_____________x", true, IFACE_ADDR},
        {"lo_____________x", false, IFACE_INDEX},
    };
    for (auto &c : cases) {
        u32 addr = 0;
        int index = 0;
        u8 mac[6];
        errno = 0;
        // A null address pointer leaves out the address step, so the same name fails at the index
        // step.
        EXPECT_EQ(qv_iface_query(c.name, c.want_addr ? &addr : nullptr, &index, mac), c.failed)
            << c.name;
        EXPECT_EQ(errno, ENODEV) << c.name;
    }
}

TEST(ArpProbe, NameTooLongForTheSendAddress)
{
    static const u8 mac[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(qv_arp_probe(htonl(0xc6120001), nullptr, 0, mac, "abcdefghijklmn"),
              ARP_PROBE_NAME_TOO_LONG);
}

} // namespace
