// The time text of `times`: the seconds after the whole minutes.
#include <gtest/gtest.h>

#include "shell/builtins.h"

namespace {

TEST(Times, SecondsAreTheRemainder) {
    struct {
        long ticks, rate;
        const char *text;
    } table[] = {{0, 100, "0m0.000000s"}, {9000, 100, "1m30.000000s"},
                 {15025, 100, "2m30.250000s"}, {5999, 100, "0m59.990000s"}};
    char buf[64];
    for (auto &row : table) {
        msh::format_clock_time(buf, sizeof buf, row.ticks, row.rate);
        EXPECT_STREQ(buf, row.text) << row.ticks;
    }
}

} // namespace
