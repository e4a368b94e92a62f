// Paths, modes, the tree walk and the descriptor copy.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "capture.h"

namespace {

// Checks the path helpers, the confirmation prompt and the mode formatter and parser, mostly by
// running tables of inputs against expected results. Helpers that return heap strings are read
// through take, which copies and frees them and turns null into "(null)", so a failed helper shows
// as a mismatch. Tests of error output set qv_applet_name first, because it starts the message.
// Code that replaces stdin or stdout, or ends the process, runs in a child; the working directory
// and umask are changed in-process and put back.
std::string take(char *s)
{
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

TEST(Paths, Concat)
{
    EXPECT_EQ(take(concat_path_file("/usr/", "bin")), "/usr/bin");
    EXPECT_EQ(take(concat_path_file("/usr", "/bin")), "/usr/bin");
    EXPECT_EQ(take(concat_path_file(nullptr, "x")), "/x");
    EXPECT_EQ(take(concat_path_file("", "x")), "/x");
    // These two names give null instead of a string, so they are compared without take; three dots
    // are an ordinary name.
    EXPECT_EQ(concat_subpath_file("/a", "."), nullptr);
    EXPECT_EQ(concat_subpath_file("/a", ".."), nullptr);
    EXPECT_EQ(take(concat_subpath_file("/a", "...")), "/a/...");
}

TEST(Paths, LastCharAndComponent)
{
    const char *t = "abc/";
    EXPECT_EQ(last_char_is(t, '/'), t + 3);
    EXPECT_EQ(last_char_is(t, 'c'), nullptr);
    EXPECT_EQ(last_char_is("", '/'), nullptr);
    EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);
    struct {
        const char *path, *component, *left;
    } cases[] = {
        {"/usr/bin/", "bin", "/usr/bin"}, {"//", "/", "/"}, {"name", "name", "name"},
        {"", "", ""}, {"/", "/", "/"}, {"a//", "a", "a"},
    };
    for (auto &c : cases) {
        char buf[32];
        // The helper cuts trailing slashes in place, so it needs a writable copy: "a//" is left as
        // "a", while "//" keeps one slash for the root.
        strcpy(buf, c.path);
        EXPECT_STREQ(qv_get_last_path_component(buf), c.component) << c.path;
        EXPECT_STREQ(buf, c.left) << c.path;
    }
}

TEST(Paths, Simplify)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a//b/./c/../d/", "/a/b/d"}, {"/..", "/"}, {"/", "/"}, {"/a/..", "/"},
        {"/../a/./", "/a"}, {"/a/...", "/a/..."}, {"/.x/y/..", "/.x"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(qv_simplify_path(c.in)), c.out) << c.in;
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir("/usr"), 0);
    EXPECT_EQ(take(qv_simplify_path("bin/../lib")), "/usr/lib");
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
}

TEST(Paths, GetcwdGrowsASmallBuffer)
{
    // Two bytes hold only "/" and its NUL. xgetcwd may move the block, so small must come from the
    // heap and only the returned pointer is used and freed.
    char *small = static_cast<char *>(xmalloc(2));
    char *cwd = xgetcwd(small);
    char *expected = getcwd(nullptr, 0);
    EXPECT_STREQ(cwd, expected);
    free(cwd);
    free(expected);
}

TEST(Paths, ReadlinkLongTarget)
{
    // A link may point at nothing, so a made-up name serves; readlink truncates silently, so only
    // the full 300 bytes prove the buffer was large enough.
    std::string target(300, 'x');
    std::string link = "/tmp/qvlink" + std::to_string(getpid());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(take(xreadlink(link.c_str())), target);
    unlink(link.c_str());
    qv_applet_name = "ls";
    std::string err = capture_fd(2, [] { EXPECT_EQ(xreadlink("/nonexistent/qv"), nullptr); });
    EXPECT_EQ(err, std::string("ls: /nonexistent/qv: ") + strerror(ENOENT) + "\n");
}

TEST(Paths, WfopenInput)
{
    EXPECT_EQ(qv_wfopen_input("-"), stdin);
    EXPECT_EQ(qv_wfopen_input(""), stdin);
    EXPECT_EQ(qv_wfopen_input(qv_msg_standard_input), stdin);
    qv_applet_name = "cat";
    std::string err = capture_fd(2, [] {
        EXPECT_EQ(qv_wfopen_input("/nonexistent/qv"), nullptr);
        EXPECT_EQ(errno, 0);
    });
    EXPECT_EQ(err, std::string("cat: /nonexistent/qv: ") + strerror(ENOENT) + "\n");
}

TEST(Paths, PrintFile)
{
    child_result r = run_in_child([] {
        qv_applet_name = "lsmod";
        printf("head ");
        int a = qv_xprint_file_by_name("/proc/self/comm");
        int b = qv_xprint_file_by_name("/nonexistent/qv");
        printf(" %d %d", a, b);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 5), "head "); // flushed before the copy
    EXPECT_NE(r.out.find(" 0 -1"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, std::string("lsmod: /nonexistent/qv: ") + strerror(ENOENT) + "\n");
    // A failing copy ends the process with status 1.
    r = run_in_child([] {
        // Writes to /dev/full fail with ENOSPC. The _exit(0) is reached only if the copy returns,
        // so status 1 shows that it ended the process itself.
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        qv_xprint_file_by_name("/proc/self/comm");
        _exit(0);
    });
    EXPECT_EQ(r.status, 1);
}

TEST(Paths, AskConfirmation)
{
    struct {
        const char *input;
        int answer;
        const char *rest;
    } cases[] = {
        {"y\nnext", 1, "next"}, {"  Yes\nnext", 1, "next"}, {"\nnext", 0, "next"},
        {"n y\nnext", 0, "next"}, {"y", 1, ""}, {"", 0, ""},
    };
    for (auto &c : cases) {
        child_result r = run_in_child([&c] {
            FILE *f = fmemopen(const_cast<char *>(c.input), strlen(c.input), "r");
            stdin = f;
            // The whole line is consumed whatever the answer: "n y" gives 0 and the next read
            // starts at "next".
            int a = qv_ask_confirmation();
            char rest[16] = "";
            if (!fgets(rest, sizeof(rest), stdin))
                rest[0] = '\0';
            printf("%d:%s", a, rest);
        });
        EXPECT_EQ(r.out, std::to_string(c.answer) + ":" + c.rest) << c.input;
    }
}

TEST(Modes, ModeString)
{
    // Special bits share the execute column: 04755 shows s, but 02644 lacks group execute and
    // shows S; a type with no letter shows ?.
    struct {
        int mode;
        const char *text;
    } cases[] = {
        {0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"}, {0102644, "-rw-r-Sr--"},
        {0160600, "?rw-------"}, {0120777, "lrwxrwxrwx"}, {020620, "crw--w----"},
        {060660, "brw-rw----"}, {010644, "prw-r--r--"}, {0140755, "srwxr-xr-x"},
        {041776, "drwxrwxrwT"}, {0106755, "-rwsr-sr-x"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(qv_mode_string(c.mode), c.text) << std::oct << c.mode;
}

TEST(Modes, ParseMode)
{
    // Without u, g, o or a the umask filters the change: =w under 022 asks for 0222 and sets 0200.
    // A rejected text leaves the mode as it was. An octal mode also replaces the type bits, so
    // 0100600 becomes 0644.
    struct {
        const char *text;
        mode_t umask_bits, before;
        int ok;
        mode_t after;
    } cases[] = {
        {"644", 022, 0100600, 1, 0644},
        {"8", 022, 0100600, 0, 0100600},
        {"10000", 022, 0100600, 0, 0100600},
        {"64x", 022, 0100600, 0, 0100600},
        {"u+x", 022, 0100644, 1, 0100744},
        {"=r", 022, 0100644, 1, 0100444},
        {"=w", 022, 0100644, 1, 0100200},
        {"+w", 0, 0100644, 1, 0100666},
        {"g=u", 022, 0100640, 1, 0100660},
        {"a", 022, 0100640, 0, 0100640},
        {"u+", 022, 0100640, 1, 0100640},
        {"+X", 022, 0100644, 1, 0100644},
        {"+X", 022, 0100744, 1, 0100755},
        {"+X", 022, 040644, 1, 040755},
        {"+X", 022, 060644, 1, 060644},   // a block device is no directory
        {"+X", 022, 0140644, 1, 0140644}, // nor is a socket
        {"go-rwx", 022, 0100777, 1, 0100700},
        {"u+s,g+s,+t", 022, 0100755, 1, 0107755},
        {"u=rwx,g=rx,o=", 0, 0100000, 1, 0100750},
        {"a-w,u+w", 0, 0100666, 1, 0100644},
        {"", 022, 0100640, 1, 0100640},
        {",,", 022, 0100640, 1, 0100640},
        {"u*x", 022, 0100640, 0, 0100640},
        {"u+rz", 022, 0100640, 0, 0100640},
        {"o+r-w+x", 0, 0100002, 1, 0100005},
    };
    mode_t saved = umask(0);
    for (auto &c : cases) {
        umask(c.umask_bits);
        mode_t m = c.before;
        EXPECT_EQ(qv_parse_mode(c.text, &m), c.ok) << c.text;
        EXPECT_EQ(m, c.after) << c.text << " got " << std::oct << m;
        // The umask can be read only by setting it; setting the same value returns what the parser
        // left behind.
        EXPECT_EQ(umask(c.umask_bits), c.umask_bits) << "umask restored";
    }
    umask(saved);
}

} // namespace
