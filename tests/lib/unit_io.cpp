// Descriptor copy, terminal size, kernel release, speed table, device
// open, port lookup and signal names.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <termios.h>

#include "capture.h"

namespace {

// Checks the descriptor copy on files, pipes, a sparse memory file and failing destinations, then
// small system helpers from device open to signal names. temp_file_with makes input files, which
// its callers unlink. Error messages are captured from descriptor 2, and the test that lowers a
// process limit runs in a child so that the limit ends with it. Expected values that differ
// between machines are taken from the platform's calls and constants.
std::string temp_file_with(size_t size)
{
    char path[] = "/tmp/qvcopyXXXXXX";
    int fd = mkstemp(path);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = char('a' + i % 26);
    EXPECT_EQ(write(fd, data.data(), size), ssize_t(size));
    close(fd);
    return path;
}

TEST(Copy, FileSizes)
{
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(10000)}) {
        std::string path = temp_file_with(size);
        int src = open(path.c_str(), O_RDONLY);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        // Nothing reads the pipe until the copy has returned, so it must hold the largest size,
        // 10000 bytes, or the copy would block for good.
        fcntl(pipefd[1], F_SETPIPE_SZ, 65536);
        EXPECT_EQ(qv_copyfd_eof(src, pipefd[1]), long(size));
        // With the write end still open, the full read below would wait for the rest of its 20000
        // bytes instead of meeting end of file.
        close(pipefd[1]);
        char buf[20000];
        EXPECT_EQ(qv_full_read(pipefd[0], buf, sizeof(buf)), ssize_t(size));
        close(pipefd[0]);
        close(src);
        // A negative destination counts without writing.
        src = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(qv_copyfd_eof(src, -1), long(size));
        close(src);
        src = open(path.c_str(), O_RDONLY);
        // Whichever comes first ends the copy: 10000 bytes give 100, a file of 1 byte gives 1.
        EXPECT_EQ(qv_copyfd_limited(src, -1, 100), long(size < 100 ? size : 100));
        // A limit of 0 means copy nothing, not copy without limit.
        EXPECT_EQ(qv_copyfd_limited(src, -1, 0), 0);
        close(src);
        unlink(path.c_str());
    }
    EXPECT_EQ(qv_copyfd_eof(-1, 1), -1);
}

TEST(Copy, WithoutLimitRunsToEndOfFile)
{
    // Past 4 GiB (a sparse memory file, read as zeros): the copy must not
    // stop at 4294967295 bytes and pass for complete.
    int src = memfd_create("qvhuge", MFD_CLOEXEC);
    ASSERT_GE(src, 0) << strerror(errno);
    const off_t size = off_t(0x100000000LL) + 10;
    ASSERT_EQ(ftruncate(src, size), 0);
    // The count returned stops at 0x7fffffff although 4294967306 bytes went through; the file
    // offset checked next is what proves that the whole file was read.
    EXPECT_EQ(qv_copyfd_eof(src, -1), 0x7fffffffL);
    EXPECT_EQ(lseek(src, 0, SEEK_CUR), size);
    close(src);
}

TEST(Copy, WriteFailureReportedOnce)
{
    qv_applet_name = "cat";
    std::string path = temp_file_with(10000);
    int src = open(path.c_str(), O_RDONLY);
    // Opening /dev/full succeeds, but each write to it fails with ENOSPC.
    int full = open("/dev/full", O_WRONLY);
    std::string err;
    err = capture_fd(2, [&] { EXPECT_EQ(qv_copyfd_eof(src, full), -1); });
    EXPECT_EQ(err, std::string("cat: Write Error: ") + strerror(ENOSPC) + "\n");
    // It stopped reading at the failing block.
    EXPECT_EQ(lseek(src, 0, SEEK_CUR), 4096);
    close(full);
    close(src);
    unlink(path.c_str());
}

TEST(Copy, LaterWriteFailureFailsTheCopy)
{
    // The first block is written, the second fails: the copy as a whole
    // has failed and must say so.
    std::string path = temp_file_with(10000);
    child_result r = run_in_child([&] {
        qv_applet_name = "cat";
        // Writing past the size limit raises SIGXFSZ, which by default kills the process. Ignored,
        // it lets the write fail with EFBIG, the error expected here.
        signal(SIGXFSZ, SIG_IGN);
        // Blocks are 4096 bytes: the first ends below 5000, the second would reach 8192 and so
        // runs into the limit.
        struct rlimit lim = {5000, 5000};
        setrlimit(RLIMIT_FSIZE, &lim);
        char out[] = "/tmp/qvfszXXXXXX";
        int dst = mkstemp(out);
        unlink(out);
        int src = open(path.c_str(), O_RDONLY);
        // The result travels to the parent as text on the child's standard output.
        printf("%ld", qv_copyfd_eof(src, dst));
    });
    unlink(path.c_str());
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(r.err, std::string("cat: Write Error: ") + strerror(EFBIG) + "\n");
}

TEST(Copy, ReadFailureFailsTheCopy)
{
    qv_applet_name = "cat";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(write(pipefd[1], "abc", 3), 3);
    // The write end stays open, so once "abc" is taken a non-blocking read fails with EAGAIN;
    // closing it would give end of file and a successful copy.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    int out = open("/dev/null", O_WRONLY);
    std::string err = capture_fd(2, [&] { EXPECT_EQ(qv_copyfd_eof(pipefd[0], out), -1); });
    EXPECT_EQ(err, std::string("cat: Read Error: ") + strerror(EAGAIN) + "\n");
    close(out);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(Copy, BlocksPassOnAsTheyArrive)
{
    // One read per block: a short pipe read is written before the next
    // read waits.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // If the child kept its copy of in[1], the pipe would never count as closed and the copy
        // would wait forever.
        close(in[1]);
        close(out[0]);
        // _exit skips the exit handlers and stream buffers inherited from the test process. The
        // status carries only whether all 6 bytes were counted.
        _exit(qv_copyfd_eof(in[0], out[1]) == 6 ? 0 : 1);
    }
    close(in[0]);
    close(out[1]);
    char buf[8];
    ASSERT_EQ(write(in[1], "abc", 3), 3);
    // Reading before "def" is sent is the point: a copy that waited to fill its block would leave
    // both processes waiting on each other.
    EXPECT_EQ(read(out[0], buf, sizeof(buf)), 3);
    ASSERT_EQ(write(in[1], "def", 3), 3);
    EXPECT_EQ(read(out[0], buf, sizeof(buf)), 3);
    close(in[1]);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(out[0]);
}

TEST(FullIo, ReadAndWrite)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(qv_full_write(p[1], "hello", 5), 5);
    close(p[1]);
    char buf[16];
    // 16 bytes are asked for and the writer is closed, so the short count of 5 means end of file;
    // the next call then returns 0.
    EXPECT_EQ(qv_full_read(p[0], buf, sizeof(buf)), 5);
    EXPECT_EQ(qv_full_read(p[0], buf, sizeof(buf)), 0);
    close(p[0]);
    EXPECT_LT(qv_full_write(-1, "x", 1), 0);
    EXPECT_LT(qv_full_read(-1, buf, 1), 0);
}

TEST(DeviceOpen, BlockingStateAndFailure)
{
    int fd = device_open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    fd = device_open("/dev/null", O_RDWR | O_NONBLOCK);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(device_open("/nonexistent/qv", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Terminal, WidthHeight)
{
    int w = 0, h = 0;
    int fd = open("/dev/null", O_RDONLY);
    // /dev/null is no terminal, so the size falls back to 80 by 24.
    get_terminal_width_height(fd, &w, &h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 24);
    close(fd);
    int master, slave;
    struct winsize ws = {};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    // Rows come first on the way in, width first on the way out: 50 rows and 132 columns give w
    // 132, h 50. Sizes of 0 and 1 fall back to 80 by 24, while 2 is taken as it is.
    struct {
        unsigned short rows, cols;
        int w, h;
    } cases[] = {{50, 132, 132, 50}, {0, 0, 80, 24}, {1, 1, 80, 24}, {2, 2, 2, 2}};
    for (auto &c : cases) {
        ws.ws_row = c.rows;
        ws.ws_col = c.cols;
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
        get_terminal_width_height(slave, &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        // Either result may be left out; null pointers must not be written through.
        get_terminal_width_height(slave, nullptr, nullptr);
    }
    close(master);
    close(slave);
}

TEST(Kernel, Revision)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    int a = 0, b = 0, c = 0;
    sscanf(u.release, "%d.%d.%d", &a, &b, &c);
    // Each part has one byte in the packed number, so a part above 255 is held there instead of
    // carrying into its neighbour.
    auto clamp = [](int v) { return v > 255 ? 255 : v; };
    EXPECT_EQ(get_kernel_revision(), clamp(a) * 65536 + clamp(b) * 256 + clamp(c));
}

TEST(Kernel, ReleaseTexts)
{
    // 2.6.21 packs to 2 * 65536 + 6 * 256 + 21 = 132629. Missing parts count as 0, and text after
    // the digits, such as -rc1, is ignored.
    struct {
        const char *release;
        int number;
    } cases[] = {
        {"2.6.21", 132629}, {"4.19.0-rc1", 4 * 65536 + 19 * 256}, {"6.1", 6 * 65536 + 256},
        {"5", 5 * 65536}, {"", 0}, {"2.6.300", 2 * 65536 + 6 * 256 + 255},
        {"3.999.1", 3 * 65536 + 255 * 256 + 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(qv_kernel_revision_of(c.release), c.number) << c.release;
}

TEST(Speed, Table)
{
    struct {
        unsigned long code;
        unsigned long baud;
    } cases[] = {
        {B0, 0},         {B50, 50},         {B9600, 9600},     {B19200, 19200},
        {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
        {B460800, 460800},
    };
    for (auto &c : cases) {
        EXPECT_EQ(qv_baud_to_value(c.code), c.baud);
        EXPECT_EQ(qv_value_to_baud(c.baud), long(c.code));
    }
    // An unlisted speed gives -1, but an unlisted code gives 0, the same answer as B0, so a caller
    // cannot tell those two apart.
    EXPECT_EQ(qv_value_to_baud(14400), -1);
    EXPECT_EQ(qv_baud_to_value(B921600), 0u);
    EXPECT_EQ(sizeof(speed_table) / sizeof(speed_table[0]), 20u);
}

TEST(Net, LookupPort)
{
    // A marker: the lookups below, including those that fall back to the default, must leave the
    // caller's errno alone.
    errno = 1234;
    EXPECT_EQ(qv_lookup_port("69", "udp", 7), htons(69));
    EXPECT_EQ(qv_lookup_port(nullptr, "udp", 7), htons(7));
    // 70000 is above 65535, so the default is used, not the number cut to 16 bits.
    EXPECT_EQ(qv_lookup_port("70000", "udp", 7), htons(7));
    EXPECT_EQ(qv_lookup_port("qv-no-such-service", "udp", 7), htons(7));
    EXPECT_EQ(errno, 1234);
    const servent *se = getservbyname("tftp", "udp");
    if (se) {
        // s_port is already in network order, as the lookup's result is, so no htons here. Without
        // a tftp entry on the machine the comparison is skipped.
        EXPECT_EQ(qv_lookup_port("tftp", "udp", 7), u16(se->s_port));
    }
}

// Expectations from the platform's own constants, so every build passes;
// the target's numbers are checked on the target.
TEST(Signals, NamesAndNumbers)
{
    // -5 is no signal number, so it shows whether the call wrote to sig.
    int sig = -5;
    // A name is answered with SIG in front, a number without it, and a last argument of -1 asks
    // for the number as text.
    EXPECT_STREQ(u_signal_names("hup", &sig, 0), "SIGHUP");
    EXPECT_EQ(sig, SIGHUP);
    sig = -5;
    EXPECT_STREQ(u_signal_names("SIGHUP", &sig, -1), std::to_string(SIGHUP).c_str());
    EXPECT_EQ(sig, SIGHUP);
    for (const char *kill_text : {"kill", "KILL", "SigKill", "9"}) {
        sig = -5;
        EXPECT_NE(u_signal_names(kill_text, &sig, 0), nullptr) << kill_text;
        EXPECT_EQ(sig, SIGKILL) << kill_text;
    }
    sig = -5;
    EXPECT_STREQ(u_signal_names("0", &sig, 1), "EXIT");
    EXPECT_EQ(sig, 0);
    EXPECT_STREQ(u_signal_names(std::to_string(SIGTERM).c_str(), &sig, 0), "TERM");
    EXPECT_STREQ(u_signal_names("9", &sig, 0), "KILL");
    // A refused text must give null and leave sig untouched. SIGEXIT is among them: EXIT is known
    // only without the prefix.
    for (const char *bad : {"9x", "200", "SIGFOO", "SIGEXIT", ""}) {
        sig = -5;
        EXPECT_EQ(u_signal_names(bad, &sig, 0), nullptr) << bad;
        EXPECT_EQ(sig, -5) << bad;
    }
    // Several names can share a number; the earlier table row wins, so ABRT is found before IOT,
    // CHLD before CLD and IO before POLL.
    sig = SIGABRT;
    EXPECT_STREQ(u_signal_names(nullptr, &sig, 1), "SIGABRT");
    sig = SIGCHLD;
    EXPECT_STREQ(u_signal_names(nullptr, &sig, 1), "SIGCHLD");
    sig = SIGIO;
    EXPECT_STREQ(u_signal_names(nullptr, &sig, 1), "SIGIO");
    sig = 0;
    EXPECT_STREQ(u_signal_names(nullptr, &sig, 0), "EXIT");
    // With 1 as the last argument neither number 0 in sig nor the name exit is found; with 0 both
    // are.
    EXPECT_EQ(u_signal_names(nullptr, &sig, 1), nullptr);
    EXPECT_STREQ(u_signal_names("exit", &sig, 0), "EXIT");
    EXPECT_EQ(u_signal_names("exit", &sig, 1), nullptr);
    sig = 0;
    EXPECT_STREQ(u_signal_names("cld", &sig, -1), std::to_string(SIGCHLD).c_str());
}

TEST(Signals, TableOrder)
{
    static const char *order[] = {"EXIT", "HUP",  "INT",  "QUIT", "ILL",  "ABRT",  "FPE",
                                  "KILL", "SEGV", "PIPE", "ALRM", "TERM", "USR1",  "USR2",
                                  "CHLD", "CONT", "STOP", "TSTP", "TTIN", "TTOU",  "TRAP",
                                  "IOT",  "EMT",  "BUS",  "SYS",  "URG",  "IO",    "POLL",
                                  "CLD",  "XCPU", "XFSZ", "VTALRM", "PROF", "PWR", "WINCH"};
    size_t i = 0;
    for (const char *name : order) {
        // i moves only on a match, so a name this platform lacks is passed over. A row out of
        // order or unknown stops i there, and the check for the empty end row fails.
        if (strcmp(signal_name_table[i].name, name) == 0)
            i++;
    }
    // Every row present appears in this order, and nothing else is there.
    EXPECT_STREQ(signal_name_table[i].name, "");
    // The list has 35 names, so at most two may be absent.
    EXPECT_GE(i, 33u);
}

#if defined(__mips__)
TEST(Signals, TargetNumbers)
{
    static const struct {
        const char *name;
        int number;
    } target[] = {
        {"HUP", 1},   {"INT", 2},    {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},   {"FPE", 8},
        {"KILL", 9},  {"SEGV", 11},  {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},  {"USR1", 16},
        {"USR2", 17}, {"CHLD", 18},  {"CONT", 25}, {"STOP", 23}, {"TSTP", 24},  {"TTIN", 26},
        {"TTOU", 27}, {"TRAP", 5},   {"IOT", 6},   {"EMT", 7},   {"BUS", 10},   {"SYS", 12},
        {"URG", 21},  {"IO", 22},    {"POLL", 22}, {"CLD", 18},  {"XCPU", 30},  {"XFSZ", 31},
        {"VTALRM", 28}, {"PROF", 29}, {"PWR", 19}, {"WINCH", 20},
    };
    for (auto &t : target) {
        int sig = -1;
        EXPECT_NE(u_signal_names(t.name, &sig, 1), nullptr) << t.name;
        EXPECT_EQ(sig, t.number) << t.name;
    }
}
#endif

} // namespace

TEST(DiscardLineRest, StopsAtTheNewlineAndNeverWaits)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Nothing there: back at once (the pipe's writer is still open).
    qv_discard_line_rest(p[0]);
    ASSERT_EQ(write(p[1], "tail\nnext", 9), 9);
    qv_discard_line_rest(p[0]);
    // Zero-filled, so the 4 bytes read below end as a string.
    char buf[16] = {};
    // Bytes taken from a pipe cannot be put back, so getting "next" whole shows that nothing past
    // the newline was read.
    ASSERT_EQ(read(p[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "next");
    // A rest without its newline yet: what is there goes, nothing more.
    ASSERT_EQ(write(p[1], "partial", 7), 7);
    qv_discard_line_rest(p[0]);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // Getting just the one byte proves that "partial" was dropped.
    EXPECT_EQ(read(p[0], buf, sizeof buf), 1);
    close(p[0]);
    close(p[1]);
}
