// The arena: unit counts, growth, the strict limit, reuse of newer areas
// and release by area; the report routines' exits.
#include <gtest/gtest.h>

#include <cstring>

#include "fresh_shell.h"

using namespace msh;

namespace {

void fresh() {
    fresh_shell();
    init_arena();
}

TEST(Arena, UnitsPerRequest) {
    fresh();
    struct {
        unsigned bytes, units;
    } table[] = {{1, 2}, {8, 2}, {9, 3}, {16, 3}, {17, 4}, {100, 14}};
    for (auto &row : table)
        EXPECT_EQ(cell_units(getcell(row.bytes)), row.units) << row.bytes;
}

TEST(Arena, FirstGrowthIs256UnitsLargeRequestsExactly) {
    fresh();
    EXPECT_EQ(arena_units_taken(), 1u); // the end marker
    getcell(1);
    EXPECT_EQ(arena_units_taken(), 257u);
    fresh();
    getcell(256 * 8); // 256 payload units and the header
    EXPECT_EQ(arena_units_taken(), 1u + 257u);
}

TEST(Arena, LimitIsStrict) {
    // 90,000 bytes are 11,250 units; the end may not reach the limit, so
    // one unit short of it is the most a single growth can take.
    fresh();
    EXPECT_EQ(getcell((11250 - 1 - 1) * 8), nullptr);
    fresh();
    void *c = getcell((11250 - 1 - 2) * 8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(arena_units_taken(), 11249u);
    EXPECT_EQ(getcell(1), nullptr);
}

TEST(Arena, NewerAreasCountAsFree) {
    fresh();
    current_area = 2;
    char *p = static_cast<char *>(getcell(16));
    current_area = 1;
    // Nobody released p, yet its area is newer than the current one.
    merge_free_cells();
    EXPECT_EQ(getcell(16), p);
}

TEST(Arena, ReleaseAreaFreesThatAreaAndNewer) {
    fresh();
    current_area = 3;
    void *keep = getcell(8);
    current_area = 4;
    void *gone = getcell(8);
    current_area = 5;
    void *gone_too = getcell(8);
    current_area = 6;
    release_area(4);
    EXPECT_EQ(cell_area(keep), 3);
    EXPECT_EQ(cell_area(gone), AREA_FREE);
    EXPECT_EQ(cell_area(gone_too), AREA_FREE);
}

TEST(Arena, ReleasedCellIsReusedFirstFit) {
    fresh();
    void *a = getcell(24);
    getcell(24);
    release_cell(a);
    EXPECT_EQ(getcell(16), a);
}

TEST(Arena, CopyTextToChosenArea) {
    fresh();
    char *c = area_copy_text("abc", AREA_BUSY);
    EXPECT_STREQ(c, "abc");
    EXPECT_EQ(cell_area(c), AREA_BUSY);
}

TEST(Arena, NumberTextSharesOneBuffer) {
    const char *a = unsigned_to_text(12);
    const char *b = unsigned_to_text(4294967295u);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "4294967295");
    EXPECT_STREQ(number_text(-1), "4294967295");
}

TEST(ArenaDeath, OutOfStringSpaceEndsNonInteractiveShell) {
    EXPECT_EXIT(
        {
            fresh();
            while (getcell(4096)) {
            }
            alloc_space(4096);
        },
        testing::ExitedWithCode(255), "^out of string space\n$");
}

TEST(ArenaDeath, TextThatCannotBeCopiedEndsTheCommand) {
    // An empty text in place of the copy would let the command run with a
    // word silently lost.
    EXPECT_EXIT(
        {
            fresh();
            while (getcell(8)) {
            }
            area_copy_text("word", current_area);
            _exit(0);
        },
        testing::ExitedWithCode(255), "^out of string space\n$");
}

TEST(ArenaDeath, EmptyWarningPrintsNewlineOnly) {
    EXPECT_EXIT(
        {
            fresh();
            exit_status = 7;
            shell_warning("");
            _exit(exit_status);
        },
        testing::ExitedWithCode(7), "^\n$");
}

} // namespace
