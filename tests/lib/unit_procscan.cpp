// User names of the process records (the scan itself runs over known
// processes in a sandbox: test_procscan.py with tool_procscan).
#include <gtest/gtest.h>
#include <pwd.h>

#include "capture.h"

namespace {

TEST(UserNames, Getug)
{
    char buf[9];
    EXPECT_EQ(my_getug(buf, const_cast<char *>("abcdefghij"), 5, sizeof(buf), 'u'), buf);
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(my_getug(buf, nullptr, 123, sizeof(buf), 'u'), nullptr);
    EXPECT_STREQ(buf, "123");
    if (getpwuid(0) != nullptr) {
        EXPECT_STREQ(my_getpwuid(buf, 0, sizeof(buf)), "root");
    }
    qv_applet_name = "logger";
    child_result r = run_in_child([] {
        char b[4];
        my_getug(b, nullptr, 77, -1, 'g');
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "logger: unknown gid 77\n");
}

} // namespace
