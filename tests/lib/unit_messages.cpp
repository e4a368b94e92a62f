// Diagnostics, checked allocation and the stream helpers.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "capture.h"

namespace {

const char *empty_format = &"x"[1]; // an empty format the compiler cannot see

// A format that is no literal is the case under test here.
#pragma GCC diagnostic ignored "-Wformat-security"

struct named_applet {
    named_applet(const char *name) : saved(qv_applet_name) { qv_applet_name = name; }
    ~named_applet() { qv_applet_name = saved; }
    const char *saved;
};

TEST(Messages, PrefixFormatsAndErrorTexts)
{
    named_applet as("ls");
    std::string noent = strerror(ENOENT);
    struct {
        const char *what;
        void (*call)();
        std::string expected;
    } cases[] = {
        {"error_msg", [] { qv_error_msg("n=%d", 5); }, "ls: n=5\n"},
        {"perror empty", [] { errno = ENOENT; qv_perror_msg(empty_format); }, "ls: " + noent + "\n"},
        {"perror %s empty", [] { errno = ENOENT; qv_perror_msg("%s", ""); }, "ls: : " + noent + "\n"},
        {"perror null", [] { errno = ENOENT; qv_perror_msg(nullptr); }, "ls: " + noent + "\n"},
        {"perror path", [] { errno = ENOENT; qv_perror_msg("%s", "/x"); }, "ls: /x: " + noent + "\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(capture_fd(2, c.call), c.expected) << c.what;
}

TEST(Messages, StandardOutputFlushedBeforeMessage)
{
    named_applet as("ls");
    // Both descriptors into one file: the order shows the flush.
    child_result r = run_in_child([] {
        dup2(1, 2);
        printf("out ");
        qv_error_msg("err");
    });
    EXPECT_EQ(r.out, "out ls: err\n");
}

TEST(Messages, EveryLibraryExitTakesTheHook)
{
    // A fork child ends through _exit: what the parent buffered stays
    // unwritten and its exit handlers do not run.
    static const struct {
        void (*die)();
        int status;
    } cases[] = {
        {[] { qv_error_msg_and_die("x"); }, 1},
        {[] { errno = EIO; qv_perror_msg_and_die("x"); }, 1},
        {[] { qv_herror_msg_and_die("x"); }, 1},
        {[] { qv_show_usage(); }, 1},
        {[] { xmalloc(SIZE_MAX - 16); }, 1},
        {[] { qv_fflush_stdout_and_exit(3); }, 3},
    };
    for (auto &c : cases) {
        child_result r = run_in_child([&c] {
            atexit([] { (void)!write(1, "handler", 7); });
            qv_exit_hook = [](int status) { _exit(40 + status); };
            c.die();
        });
        EXPECT_EQ(r.status, 40 + c.status);
        EXPECT_EQ(r.out.find("handler"), std::string::npos) << r.out;
    }
}

TEST(Messages, PerrorKeepsTheCallersErrorNumber)
{
    named_applet as("cat");
    // The flush of a full standard output must not replace the error text.
    child_result r = run_in_child([] {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        printf("pending");
        errno = EACCES;
        qv_perror_msg("%s", "f");
    });
    EXPECT_EQ(r.err, std::string("cat: f: ") + strerror(EACCES) + "\n");
}

TEST(Messages, DieFormsEndWithStatusOne)
{
    named_applet as("ls");
    child_result r = run_in_child([] { qv_error_msg_and_die("bad %s", "x"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ls: bad x\n");
    r = run_in_child([] { errno = ENOENT; qv_perror_msg_and_die("%s", "p"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("ls: p: ") + strerror(ENOENT) + "\n");
}

TEST(Allocation, ZeroSizesAndStrings)
{
    free(xmalloc(0));
    free(xcalloc(0, 8));
    free(xcalloc(8, 0));
    EXPECT_EQ(qv_xstrdup(nullptr), nullptr);
    char *s = qv_xstrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
    // A huge n must not wrap the block size.
    s = qv_xstrndup("abcdef", SIZE_MAX);
    EXPECT_STREQ(s, "abcdef");
    free(s);
    char *p = nullptr;
    EXPECT_EQ(qv_xasprintf(&p, "%d-%s", 7, "x"), 3);
    EXPECT_STREQ(p, "7-x");
    free(p);
}

TEST(Allocation, ExhaustionEndsTheProcess)
{
    named_applet as("ls");
    child_result r = run_in_child([] { xmalloc(SIZE_MAX - 16); });
    EXPECT_EQ(r.status, 1);
    // (A sanitizer may warn first; the message is the last line.)
    const std::string tail = "ls: memory exhausted\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    r = run_in_child([] { qv_xstrndup(nullptr, 3); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ls: qv_xstrndup bug\n");
}

TEST(Strings, SafeStrncpy)
{
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    safe_strncpy(buf, "abcdef", 4);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 'z', sizeof(buf));
    safe_strncpy(buf, "abcdef", 0); // writes nothing
    EXPECT_EQ(buf[0], 'z');
    safe_strncpy(buf, "ab", sizeof(buf));
    EXPECT_STREQ(buf, "ab");
}

TEST(Streams, FlushAndExitStatus)
{
    child_result r = run_in_child([] {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        printf("x");
        qv_fflush_stdout_and_exit(0);
    });
    EXPECT_EQ(r.status, 1);
    // A write that already failed (nothing left to flush) still fails.
    r = run_in_child([] {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        setvbuf(stdout, nullptr, _IONBF, 0);
        printf("x");
        qv_fflush_stdout_and_exit(0);
    });
    EXPECT_EQ(r.status, 1);
    r = run_in_child([] {
        printf("y");
        qv_fflush_stdout_and_exit(3);
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "y");
}

TEST(Streams, FcloseNonstdinLeavesStdinOpen)
{
    EXPECT_EQ(qv_fclose_nonstdin(stdin), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    FILE *f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qv_fclose_nonstdin(f), 0);
}

TEST(Streams, XfopenAndXferror)
{
    named_applet as("df");
    child_result r = run_in_child([] { qv_xfopen("/nonexistent/qv", "r"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("df: /nonexistent/qv: ") + strerror(ENOENT) + "\n");
    r = run_in_child([] {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        setvbuf(stdout, nullptr, _IONBF, 0);
        qv_printf("x");
        qv_xferror_stdout();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "df: standard output\n");
}

TEST(Texts, SharedTexts)
{
    EXPECT_STREQ(qv_msg_full_version, "Qorvane v1.01 (2012.11.01-11:18+0000) multi-call binary");
    EXPECT_STREQ(qv_path_mtab_file, "/proc/mounts");
    EXPECT_EQ(sizeof(qv_path_mtab_file), 13u);
    EXPECT_STREQ(qv_INET_default, "default");
    EXPECT_STREQ(qv_default_login_shell, "-/bin/sh");
    EXPECT_STREQ(qv_msg_can_not_create_raw_socket, "can`t create raw socket");
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Let the allocator report exhaustion as the C library does, so the
// checked allocators' own handling is what the tests see.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
