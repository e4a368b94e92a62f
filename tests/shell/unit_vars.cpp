// Variable lookups by hash: every record is found again by its name (also
// given as "NAME=value", and among hundreds, as the table grows), the list
// keeps the newest-first order the listings and children see, and a fresh
// start forgets the old records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fresh_shell.h"
#include "shell/parser.h"

using namespace msh;

namespace {

TEST(Variables, FoundByNameAmongManyAndListedNewestFirst) {
    fresh_shell();
    std::vector<shell_variable *> made;
    std::vector<std::string> names;
    // Names of one letter, long names, names that share beginnings and
    // ends (and so hash alike more often than random ones).
    for (int i = 0; i < 600; i++) {
        std::string n = i < 26 ? std::string(1, char('a' + i))
                               : "LAN_IF_" + std::to_string(i) + (i % 2 ? "_X" : "");
        names.push_back(n);
        shell_variable *v = find_variable(n.c_str());
        ASSERT_TRUE(is_unset(v)) << n;
        set_variable(v, ("value" + std::to_string(i)).c_str());
        made.push_back(v);
    }
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(find_variable(names[i].c_str()), made[i]) << names[i];
        EXPECT_EQ(find_variable((names[i] + "=other").c_str()), made[i]) << names[i];
        EXPECT_STREQ(variable_value(names[i].c_str()), ("value" + std::to_string(i)).c_str());
    }
    // A name that is the start of another is a variable of its own.
    EXPECT_EQ(variable_value("LAN_IF_3"), nullptr);
    EXPECT_EQ(variable_value("LAN_IF_30_"), nullptr);
    // The environment of a child lists them newest first, IFS (the first)
    // last.
    char **env = build_environment(1, nullptr);
    size_t n = 0;
    for (; env[n]; n++) {
        if (n < names.size()) {
            size_t i = names.size() - 1 - n;
            EXPECT_EQ(env[n], names[i] + "=value" + std::to_string(i)) << n;
        }
    }
    EXPECT_EQ(n, names.size() + 1);
    EXPECT_STREQ(env[n - 1], "IFS= \t\n");
}

TEST(Variables, FreshStartForgetsTheOldRecords) {
    fresh_shell();
    set_variable(find_variable("OLD"), "1");
    ASSERT_STREQ(variable_value("OLD"), "1");
    fresh_shell();
    EXPECT_EQ(variable_value("OLD"), nullptr);
    EXPECT_TRUE(is_unset(find_variable("OLD")));
}

} // namespace
