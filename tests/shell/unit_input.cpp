// The input stack: two files that share the common buffer, read one
// after the other, each go on where they stopped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fresh_shell.h"

using namespace msh;

namespace {

int file_holding(const std::string &text) {
    char path[] = "/tmp/qv_unit_inputXXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string text_of(char first, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += i % 61 == 60 ? '\n' : char(first + i % 26);
    return s + "\n";
}

std::string read_chars(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char(next_raw_char());
    return s;
}

TEST(Input, BufferedFilesReadInTurnKeepTheirPlaces) {
    fresh_shell();
    // Longer than the buffer, so both need refills.
    std::string a = text_of('a', 1500), b = text_of('A', 1300);
    input_argument bottom = string_argument(nullptr, false);
    push_input_source(&bottom, read_string);
    push_file_input(file_holding(a));
    ASSERT_EQ(env.io_top, 1);
    std::string got = read_chars(700);
    push_file_input(file_holding(b));
    EXPECT_EQ(read_chars(b.size()), b);
    got += read_chars(a.size() - 700);
    EXPECT_EQ(got, a);
    EXPECT_EQ(env.io_top, 1);
}

} // namespace
