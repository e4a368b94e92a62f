// File and tree removal with rm's questions. Directories are entered and
// emptied through descriptors (openat with O_NOFOLLOW, checked against the
// stat record, then unlinkat), so a directory swapped for a symbolic link
// during the removal is never followed out of the tree.
#include "lib/paths.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/messages.h"

namespace {

// Removes a path and, with REMOVE_RECURSIVE, what lies below it. remove_file starts remove_at at
// the working directory; remove_at examines the entry, asks where flags or permissions call for
// it, and either unlinks it or calls itself for each child before removing the directory. Names
// are looked up from the parent's descriptor, while the joined path serves questions and messages.
// A result of -1 means a failure was reported; a declined question alone counts as 0.
bool ask(const char *question, const char *path)
{
    fprintf(stderr, question, qv_applet_name, path);
    return qv_ask_confirmation() != 0;
}

bool not_writable(int dirfd, const char *name)
{
    return faccessat(dirfd, name, W_OK, 0) != 0;
}

int remove_at(int dirfd, const char *name, const char *path, int flags)
{
    const bool recursive = flags & REMOVE_RECURSIVE;
    const bool force = flags & REMOVE_FORCE;
    const bool interactive = flags & REMOVE_INTERACTIVE;
    struct stat st;

    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            qv_perror_msg("unable to stat `%s'", path);
            return -1;
        }
        if (force)
            return 0;
        qv_perror_msg("cannot remove `%s'", path);
        return -1;
    }

    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            qv_error_msg("%s: is a directory", path);
            return -1;
        }
        // Without the interactive flag, only an unwritable directory is asked about, and only when
        // force is off and standard input is a terminal, so a script is not stopped by a question.
        if (interactive || (!force && not_writable(dirfd, name) && isatty(0))) {
            if (!ask("%s: descend into directory `%s'? ", path))
                return 0;
        }
        int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat now;
            if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
                close(fd);
                fd = -1;
                errno = ENOENT;
            }
        }
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (d == nullptr) {
            int e = errno;
            // fdopendir takes over fd only when it succeeds. The saved errno keeps close from
            // changing the reason reported.
            if (fd >= 0)
                close(fd);
            errno = e;
            qv_perror_msg("unable to open `%s'", path);
            return -1;
        }
        int status = 0;
        struct dirent *e;
        while ((e = readdir(d)) != nullptr) {
            char *child = concat_subpath_file(path, e->d_name);
            if (child == nullptr)
                continue;
            // The :: picks the library's dirfd over the parameter of that name. A failed child is
            // remembered, but its siblings are still tried.
            if (remove_at(::dirfd(d), e->d_name, child, flags) < 0)
                status = -1;
            free(child);
        }
        if (closedir(d) != 0) {
            qv_perror_msg("unable to close `%s'", path);
            return -1;
        }
        if (interactive && !ask("%s: remove directory `%s'? ", path))
            return status;
        if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
            qv_perror_msg("unable to remove `%s'", path);
            return -1;
        }
        return status;
    }

    // The access check follows links and would judge the target, so a symbolic link is left out of
    // the permission question.
    if (interactive ||
        (!force && not_writable(dirfd, name) && !S_ISLNK(st.st_mode) && isatty(0))) {
        if (!ask("%s: remove `%s'? ", path))
            return 0;
    }
    if (unlinkat(dirfd, name, 0) != 0) {
        qv_perror_msg("unable to remove `%s'", path);
        return -1;
    }
    return 0;
}

} // namespace

int remove_file(const char *path, int flags)
{
    return remove_at(AT_FDCWD, path, path, flags);
}
