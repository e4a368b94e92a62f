// Dispatch paths that a real exec cannot produce: an empty argument vector
// and argument texts that do not lie back to back.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "core/applets.h"
#include "core/entries.h"
#include "tests/lib/capture.h"

namespace {

TEST(Dispatch, EmptyArgumentVector)
{
    child_result r = run_in_child([] {
        char *none[] = {nullptr};
        qv_dispatch_main(0, none);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qorvane: applet not found\n");
}

TEST(Dispatch, SeparateArgumentTextsShiftOnlyPointers)
{
    // Texts in separate blocks: moving bytes between them would corrupt
    // memory; the pointers alone shift.
    child_result r = run_in_child([] {
        static char a0[] = "qorvane", a1[] = "cat", a2[] = "/nonexistent/qv-file";
        char *argv[] = {a0, a1, a2, nullptr};
        qorvane_main(3, argv);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cat: /nonexistent/qv-file: No such file or directory\n");
}

TEST(Dispatch, BackToBackTextsMoveInPlace)
{
    child_result r = run_in_child([] {
        static char block[] = "qorvane\0echo\0a\0bc";
        char *argv[] = {block, block + 8, block + 13, block + 15, nullptr};
        // The applet sees the moved texts; check them through its output.
        qorvane_main(4, argv);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a bc\n");
}

TEST(Dispatch, LookupIsExact)
{
    EXPECT_NE(find_applet_by_name("["), nullptr);
    EXPECT_NE(find_applet_by_name("vconfig"), nullptr);
    EXPECT_EQ(find_applet_by_name("Cat"), nullptr);
    EXPECT_EQ(find_applet_by_name("ca"), nullptr);
    EXPECT_EQ(find_applet_by_name(""), nullptr);
    EXPECT_STREQ(qv_usage_text(find_applet_by_name("false")), "\n\nReturn an exit code of FALSE (1).");
    EXPECT_STREQ(qv_usage_text(find_applet_by_name("sh")), "\b");
    EXPECT_STREQ(applets[QV_APPLET_COUNT].name, "");
    EXPECT_EQ(find_applet_by_name("sh")->main, find_applet_by_name("msh")->main);
    EXPECT_EQ(find_applet_by_name("init")->main, find_applet_by_name("linuxrc")->main);
    EXPECT_EQ(find_applet_by_name("login")->flags >> 24 & 0xf, u32(PRIV_REQUIRE_ROOT));
    EXPECT_EQ(find_applet_by_name("ping")->flags >> 24 & 0xf, u32(PRIV_KEEP));
    EXPECT_EQ(find_applet_by_name("linuxrc")->flags >> 28, u32(INSTALL_ROOT));
    EXPECT_EQ(find_applet_by_name("dazere")->flags >> 28, u32(INSTALL_USR_SBIN));
    EXPECT_EQ(find_applet_by_name("vavuve")->flags >> 28, u32(INSTALL_SBIN));
}

} // namespace
