// Path joining and simplifying, the current directory and link targets in
// growing buffers, reported opens, printing a file, and yes/no answers.
#include "lib/paths.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/io.h"
#include "lib/messages.h"
#include "lib/streams.h"

// Builds and tidies path texts, and wraps file opening, printing and yes/no answers. Newly made
// paths are heap memory for the caller to free, while last_char_is and qv_get_last_path_component
// point into the text they were given. qv_simplify_path joins a relative path to the result of
// xgetcwd before removing dots and doubled slashes, going by the text alone without looking at
// links. A failed open or link read is reported and gives NULL, but a failed copy to standard
// output ends the process.
char *last_char_is(const char *s, int c)
{
    if (s == nullptr || *s == '\0')
        return nullptr;
    const char *last = s + strlen(s) - 1;
    return *last == c ? const_cast<char *>(last) : nullptr;
}

char *concat_path_file(const char *path, const char *name)
{
    if (path == nullptr)
        path = "";
    const char *sep = last_char_is(path, '/') ? "" : "/";
    while (*name == '/')
        name++;
    char *r;
    qv_xasprintf(&r, "%s%s%s", path, sep, name);
    return r;
}

// Gives NULL for "." and "..", so a tree walk neither enters the same directory again nor climbs
// to its parent.
char *concat_subpath_file(const char *path, const char *name)
{
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        return nullptr;
    return concat_path_file(path, name);
}

// Writes into path, which must be modifiable: "/usr/lib//" becomes "/usr/lib" and the result
// points at "lib".
char *qv_get_last_path_component(char *path)
{
    char *end = path + strlen(path);
    // Cut trailing slashes, keeping one when the path is only slashes.
    while (end > path + 1 && end[-1] == '/')
        end--;
    *end = '\0';
    if (end == path + 1 && path[0] == '/')
        return path;
    char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// cwd must be NULL or heap memory, as it is resized, and freed on failure; only the returned
// pointer may be used afterwards.
char *xgetcwd(char *cwd)
{
    size_t size = 4098;
    // A caller's buffer may be smaller than the size we tell getcwd, so
    // always work in a buffer of known size.
    cwd = static_cast<char *>(xrealloc(cwd, size));
    while (getcwd(cwd, size) == nullptr) {
        if (errno != ERANGE) {
            qv_perror_msg("getcwd()");
            free(cwd);
            return nullptr;
        }
        size += 32;
        cwd = static_cast<char *>(xrealloc(cwd, size));
    }
    return cwd;
}

char *qv_simplify_path(const char *path)
{
    char *s;
    if (path[0] == '/') {
        s = qv_xstrdup(path);
    } else {
        char *cwd = xgetcwd(nullptr);
        s = concat_path_file(cwd ? cwd : "/", path);
        free(cwd);
    }
    // Copy in place: r writes, p reads; the text starts with "/".
    char *r = s;
    const char *p = s;
    while (*p) {
        if (*p == '/') {
            if (r > s && r[-1] == '/') {
                p++;
                continue;
            }
            *r++ = *p++;
            continue;
        }
        if (p[0] == '.' && (p[1] == '/' || p[1] == '\0') && r > s && r[-1] == '/') {
            p++;
            continue;
        }
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0') && r > s &&
            r[-1] == '/') {
            // In "/a/b/../c", r stands after "/a/b/" here; it steps back over that slash and then
            // over b, leaving "/a/" for c to follow.
            p += 2;
            // Drop the component before, never going above the root.
            if (r > s + 1) {
                r--; // the slash before
                while (r > s + 1 && r[-1] != '/')
                    r--;
            }
            continue;
        }
        while (*p && *p != '/')
            *r++ = *p++;
    }
    if (r > s + 1 && r[-1] == '/')
        r--;
    if (r == s)
        *r++ = '/';
    *r = '\0';
    return s;
}

char *xreadlink(const char *path)
{
    size_t size = 0;
    char *buf = nullptr;
    for (;;) {
        size += 80;
        buf = static_cast<char *>(xrealloc(buf, size));
        ssize_t n = readlink(path, buf, size);
        if (n < 0) {
            qv_perror_msg("%s", path);
            free(buf);
            return nullptr;
        }
        // readlink cuts a long target silently and adds no terminator, so a full buffer counts as
        // too small: an 80-byte target is read again with room for 160.
        if (size_t(n) < size) {
            buf[n] = '\0';
            return buf;
        }
    }
}

FILE *qv_wfopen(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (f == nullptr) {
        qv_perror_msg("%s", path);
        errno = 0;
    }
    return f;
}

FILE *qv_wfopen_input(const char *path)
{
    if (path == qv_msg_standard_input || path[0] == '\0' || strcmp(path, "-") == 0)
        return stdin;
    return qv_wfopen(path, "r");
}

int qv_xprint_and_close_file(FILE *file)
{
    // The copy writes straight to descriptor 1, so text still waiting in stdout must go out first
    // to keep its place.
    qv_xfflush_stdout();
    if (qv_copyfd_eof(fileno(file), 1) == -1)
        qv_exit(qv_default_error_retval);
    return fclose(file);
}

int qv_xprint_file_by_name(const char *path)
{
    FILE *f = qv_wfopen(path, "r");
    if (f == nullptr)
        return -1;
    qv_xprint_and_close_file(f);
    return 0;
}

int qv_ask_confirmation()
{
    int answer = 0;
    bool first = true;
    int c;
    // Reads to the end of the line so that leftovers cannot answer the next question. The first
    // character that is not white space decides; an empty line or end of input means no.
    while ((c = getchar()) != EOF && c != '\n') {
        if (first && !isspace(c)) {
            answer = (c == 'y' || c == 'Y');
            first = false;
        }
    }
    return answer;
}
