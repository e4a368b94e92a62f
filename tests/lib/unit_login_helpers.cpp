// The password prompt and check of the log-in helpers, fed through a pipe
// on descriptor 0 (no terminal: the echo switching is skipped), with
// standard output captured.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "lib/login_helpers.h"

namespace {

// "secret" under three methods, with fixed salts (as this machine's
// libcrypt makes them: the target's must agree).
constexpr const char *sha512_secret =
    "$6$saltsaltsalt$PMWE8DTlam1JU37Piyk43bHcMxTJq6sgu5DKB0/tGPjanN35jcY68QkpDfPFUGPWX5uCxIQkSPzMmqEiVNgts.";
constexpr const char *md5_secret = "$1$saltsalt$9xy1btjgzLYfb7hivXtC//";
constexpr const char *yescrypt_secret = "$y$j9T$saltsaltsaltsaltsalt$N.44bTTVedjKfuW7ar67CoWirFXUzuQT9Fy.bPddci7";

// Runs fn with `input` readable on descriptor 0 and returns what it wrote
// on standard output.
template <class F> std::string with_input(const std::string &input, F fn) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    close(in[1]);
    fflush(stdout);
    int saved0 = dup(0), saved1 = dup(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(out[1]);
    fn();
    fflush(stdout);
    dup2(saved0, 0);
    dup2(saved1, 1);
    close(saved0);
    close(saved1);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(out[0]);
    return got;
}

passwd account(const char *field) {
    passwd pw{};
    pw.pw_name = const_cast<char *>("nobody-qv");
    pw.pw_passwd = const_cast<char *>(field);
    return pw;
}

struct PasswordCase {
    const char *stored;
    const char *typed;
    int right;
    bool prompts;
};

const PasswordCase password_cases[] = {
    {sha512_secret, "secret\n", 1, true},
    {sha512_secret, "secret\r\n", 1, true},
    {md5_secret, "secret\n", 1, true},
    {yescrypt_secret, "secret\n", 1, true},
    {yescrypt_secret, "secret \n", 0, true},
    {sha512_secret, "Secret\n", 0, true},
    {sha512_secret, "secre\n", 0, true},
    {sha512_secret, "secret2\n", 0, true},
    {sha512_secret, "", 0, true}, // end of input
    {"!$6$saltsaltsalt$PMWE8DTlam1JU37Piyk43bHcMxTJq6sgu5DKB0/tGPjanN35jcY68QkpDfPFUGPWX5uCxIQkSPzMmqEiVNgts.",
     "secret\n", 0, true}, // locked
    {"*0", "anything\n", 0, true},   // the library's failure token never matches
    {"ab", "\n", 0, true},           // two-character DES salt, wrong
    {"", "never read\n", 1, false},  // no password needed
};

class CorrectPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(CorrectPassword, ChecksTypedTextAgainstStoredHash) {
    const PasswordCase &c = GetParam();
    passwd pw = account(c.stored);
    int result = -1;
    std::string shown = with_input(c.typed, [&] { result = correct_password(&pw); });
    EXPECT_EQ(result, c.right);
    EXPECT_EQ(shown, c.prompts ? "Password: \n" : "");
}

INSTANTIATE_TEST_SUITE_P(Table, CorrectPassword, ::testing::ValuesIn(password_cases));

TEST(CorrectPassword, WipesTheTypedText) {
    char *buf = nullptr;
    with_input("first\n", [&] { buf = qv_askpass(0, ""); });
    ASSERT_NE(buf, nullptr);
    passwd pw = account(sha512_secret);
    with_input("secret\nmore typed after it", [&] { correct_password(&pw); });
    for (int i = 0; i < 256; i++) ASSERT_EQ(buf[i], '\0') << "byte " << i;
}

TEST(Askpass, CutsAtLineEndAnd255Characters) {
    char *got = nullptr;
    with_input("pass word\rjunk\n", [&] { got = qv_askpass(0, "P: "); });
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "pass word");

    std::string longline(300, 'z');
    longline += "\n";
    std::string shown = with_input(longline, [&] { got = qv_askpass(0, "P: "); });
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), std::string(255, 'z'));
    EXPECT_EQ(shown, "P: \n");
}

TEST(Askpass, TimeOutGivesNull) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int saved0 = dup(0);
    dup2(in[0], 0);
    char *got = qv_askpass(1, "");
    dup2(saved0, 0);
    close(saved0);
    close(in[0]);
    close(in[1]);
    fflush(stdout);
    EXPECT_EQ(got, nullptr);
}

// Without the login-shell flag the environment is only adjusted: HOME and
// SHELL with the change-environment flag, USER and LOGNAME too for a user
// other than root; nothing else is touched and the folder stays.
struct EnvCase {
    uid_t uid;
    int changeenv;
    const char *home, *shell, *user; // expected values, null: left as before
};

const EnvCase env_cases[] = {
    {1001, 1, "/home/qv", "/bin/qvsh", "qvuser"},
    {0, 1, "/home/qv", "/bin/qvsh", nullptr},
    {1001, 0, nullptr, nullptr, nullptr},
};

class SetupEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SetupEnvironment, AdjustsOnlyItsOwnVariables) {
    const EnvCase &c = GetParam();
    passwd pw{};
    pw.pw_name = const_cast<char *>("qvuser");
    pw.pw_dir = const_cast<char *>("/home/qv");
    pw.pw_uid = c.uid;
    const char *names[] = {"HOME", "SHELL", "USER", "LOGNAME", "QV_KEEP"};
    std::string saved[5];
    bool had[5];
    for (int i = 0; i < 5; i++) {
        const char *v = getenv(names[i]);
        had[i] = v != nullptr;
        if (v) saved[i] = v;
        setenv(names[i], "old", 1);
    }
    char cwd_before[4096], cwd_after[4096];
    ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);

    setup_environment("/bin/qvsh", 0, c.changeenv, &pw);

    const char *want[] = {c.home, c.shell, c.user, c.user, nullptr};
    for (int i = 0; i < 5; i++) EXPECT_STREQ(getenv(names[i]), want[i] ? want[i] : "old") << names[i];
    ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
    EXPECT_STREQ(cwd_after, cwd_before);
    for (int i = 0; i < 5; i++) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SetupEnvironment, ::testing::ValuesIn(env_cases));

} // namespace
