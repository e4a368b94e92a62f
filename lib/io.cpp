// Descriptor reads and writes that survive interrupted calls, whole-buffer
// loops, the block copy and the non-blocking device open.
#include "lib/io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "lib/messages.h"
#include "lib/types.h"

ssize_t safe_read(int fd, void *buf, size_t count)
{
    ssize_t n;
    do
        n = read(fd, buf, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t safe_write(int fd, const void *buf, size_t count)
{
    ssize_t n;
    do
        n = write(fd, buf, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t qv_full_read(int fd, void *buf, size_t count)
{
    char *p = static_cast<char *>(buf);
    size_t total = 0;
    while (total < count) {
        ssize_t n = safe_read(fd, p + total, count - total);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        total += size_t(n);
    }
    return ssize_t(total);
}

ssize_t qv_full_write(int fd, const void *buf, size_t count)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = safe_write(fd, p + done, count - done);
        if (n < 0)
            return n;
        if (n == 0) {
            // Nothing written and no error: retrying would spin for ever.
            errno = EIO;
            return -1;
        }
        done += size_t(n);
    }
    return ssize_t(count);
}

// Copies block by block, one read per block so that data from a terminal
// or a pipe is passed on as it arrives. Any failing read or write makes the
// whole copy fail, so callers never take a broken copy for a good one.
// Without a limit the copy runs to end of file: a stop after 4 GiB would
// cut a large file short and still look like success.
static long qv_copyfd_blocks(int src, int dst, u32 limit)
{
    char buf[4096];
    if (src < 0)
        return -1;
    uint64_t max = limit ? limit : UINT64_MAX;
    uint64_t total = 0;
    while (total < max) {
        uint64_t want = max - total;
        if (want > sizeof(buf))
            want = sizeof(buf);
        ssize_t n = safe_read(src, buf, size_t(want));
        if (n == 0)
            break;
        if (n < 0) {
            qv_perror_msg("%s", "Read Error");
            return -1;
        }
        if (dst >= 0) {
            ssize_t w = qv_full_write(dst, buf, size_t(n));
            if (w < n) {
                qv_perror_msg("%s", qv_msg_write_error);
                return -1;
            }
        }
        total += uint64_t(n);
    }
    // A 32-bit long cannot hold every count; a large count must not read
    // as a failure.
    if (total > 0x7fffffffU)
        total = 0x7fffffffU;
    return long(total);
}

long qv_copyfd_eof(int src, int dst)
{
    return qv_copyfd_blocks(src, dst, 0);
}

long qv_copyfd_limited(int src, int dst, uint64_t limit)
{
    if (limit == 0)
        return 0;
    // The low 32 bits are the limit; low bits of 0 still mean 4294967295.
    u32 low = u32(limit);
    return qv_copyfd_blocks(src, dst, low ? low : 0xffffffffU);
}

int device_open(const char *path, int flags)
{
    int fd = -1;
    for (int i = 0; i < 5 && fd < 0; i++)
        fd = open(path, flags | O_NONBLOCK, 0600);
    if (fd >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return fd;
}

void qv_discard_line_rest(int fd)
{
    // One byte at a time: what follows the newline belongs to the next read.
    char c;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            return;
        if (safe_read(fd, &c, 1) != 1 || c == '\n')
            return;
    }
}
