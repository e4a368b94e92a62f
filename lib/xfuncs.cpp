// Checked allocation and standard-stream helpers: a failure ends the
// process with status 1 instead of handing NULL or a lost error back.
#include "libqv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void *xmalloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr && size != 0)
        qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

void *xrealloc(void *block, size_t size)
{
    void *p = realloc(block, size);
    if (p == nullptr && size != 0)
        qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    void *p = calloc(count, size);
    if (p == nullptr && count != 0 && size != 0)
        qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

char *qv_xstrdup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    char *p = strdup(s);
    if (p == nullptr)
        qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

char *qv_xstrndup(const char *s, size_t n)
{
    if (s == nullptr)
        qv_error_msg_and_die("qv_xstrndup bug");
    // Never allocate more than the text needs: n+1 must not wrap to 0.
    size_t len = strnlen(s, n);
    char *p = static_cast<char *>(xmalloc(len + 1));
    memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

int qv_xasprintf(char **result, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vasprintf(result, fmt, ap);
    va_end(ap);
    if (r < 0)
        qv_perror_msg_and_die("qv_xasprintf");
    return r;
}

FILE *qv_xfopen(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (f == nullptr)
        qv_perror_msg_and_die("%s", path);
    return f;
}

void qv_xferror(FILE *stream, const char *name)
{
    if (ferror(stream))
        qv_error_msg_and_die("%s", name);
}

void qv_xferror_stdout()
{
    qv_xferror(stdout, qv_msg_standard_output);
}

void qv_xfflush_stdout()
{
    if (fflush(stdout) != 0)
        qv_perror_msg_and_die("%s", qv_msg_standard_output);
}

// An earlier automatic flush may have failed and dropped its data, leaving
// nothing for this flush to fail on: the stream's error flag tells.
void qv_fflush_stdout_and_exit(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout))
        exit(qv_default_error_retval);
    exit(status);
}

int qv_fclose_nonstdin(FILE *stream)
{
    if (stream == stdin)
        return 0;
    return fclose(stream);
}

int qv_vfprintf(FILE *stream, const char *fmt, va_list ap)
{
    int r = vfprintf(stream, fmt, ap);
    if (r < 0) {
        // Make the failure visible to a later qv_xferror even when the
        // library failed before writing (a format error).
#ifdef _IO_ERR_SEEN
        stream->_flags |= _IO_ERR_SEEN;
#endif
    }
    return r;
}

int qv_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = qv_vfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}

size_t qv_strlen(const char *s)
{
    return strlen(s);
}

char *safe_strncpy(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return dst;
    dst[size - 1] = '\0';
    return strncpy(dst, src, size - 1);
}
