// Descriptor reads and writes that survive interrupted calls, whole-buffer
// loops, the block copy and the non-blocking device open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

ssize_t safe_read(int fd, void *buf, size_t count);
ssize_t safe_write(int fd, const void *buf, size_t count);
ssize_t qv_full_read(int fd, void *buf, size_t count);
ssize_t qv_full_write(int fd, const void *buf, size_t count);
long qv_copyfd_eof(int src, int dst);
long qv_copyfd_limited(int src, int dst, uint64_t limit);
int device_open(const char *path, int flags);
// Reads and drops what is left of the current input line on fd, up to and
// with its newline, taking only what is already there: it never waits. So
// the tail of an overlong answer never becomes the next one.
void qv_discard_line_rest(int fd);
