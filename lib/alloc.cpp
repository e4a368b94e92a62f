// Checked allocation: a failure ends the process with status 1 instead of
// handing NULL back.
#include "lib/alloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"

// Wrappers around the C library's allocation calls that leave callers without a failure path of
// their own. A null result ends the process through qv_error_msg_and_die, or qv_perror_msg_and_die
// for the formatter, except where nothing was asked for: a zero size may still yield null.
// qv_xstrndup takes its block from xmalloc and relies on the check there.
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
    // With size 0, realloc may free the block and return null, which is no failure here.
    if (p == nullptr && size != 0)
        qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    void *p = calloc(count, size);
    // A count times size that overflows makes calloc return null, so it ends here too.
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
    // Null is fatal here, whereas qv_xstrdup hands it through.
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
