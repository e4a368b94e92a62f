// Standard-stream helpers: a failure ends the process with status 1
// instead of being lost.
#include "lib/streams.h"

#include <cstring>

#include "lib/messages.h"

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
        qv_exit(qv_default_error_retval);
    qv_exit(status);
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
