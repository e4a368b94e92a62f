// Tree walk. Directories are entered through descriptors (openat with
// O_NOFOLLOW, checked against the stat record that chose to enter them),
// so a directory swapped for a symbolic link during the walk is never
// followed out of the tree.
#include "lib/paths.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/messages.h"

namespace {

struct walk_params {
    int recurse;
    int follow_links;
    int depth_first;
    walk_action file_action;
    walk_action dir_action;
    void *user_data;
};

// Opens the directory NAME under DIRFD only when it is still the one that
// ST describes. Returns a stream or NULL with errno set.
DIR *open_checked_dir(int dirfd, const char *name, const struct stat *st, bool follow)
{
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return nullptr;
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino) {
        close(fd);
        errno = ENOENT;
        return nullptr;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return d;
}

int walk_at(int dirfd, const char *name, const char *path, const walk_params &w)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, w.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        qv_perror_msg("%s", path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return w.file_action ? w.file_action(path, &st, w.user_data) : 1;
    if (!w.recurse)
        return w.dir_action ? w.dir_action(path, &st, w.user_data) : 1;

    // A failing action has reported its own failure.
    if (w.dir_action && !w.depth_first) {
        int r = w.dir_action(path, &st, w.user_data);
        if (r == 0)
            return 0;
        if (r == 2)
            return 1;
    }
    DIR *d = open_checked_dir(dirfd, name, &st, w.follow_links);
    if (d == nullptr) {
        qv_perror_msg("%s", path);
        return 0;
    }
    int status = 1;
    int fd = ::dirfd(d);
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        char *child = concat_subpath_file(path, e->d_name);
        if (child == nullptr)
            continue;
        if (!walk_at(fd, e->d_name, child, w))
            status = 0;
        free(child);
    }
    closedir(d);
    if (w.dir_action && w.depth_first) {
        if (w.dir_action(path, &st, w.user_data) == 0)
            return 0;
    }
    return status;
}

} // namespace

int recursive_action(const char *path, int recurse, int follow_links, int depth_first,
                     walk_action file_action, walk_action dir_action, void *user_data)
{
    walk_params w = {recurse, follow_links, depth_first, file_action, dir_action, user_data};
    return walk_at(AT_FDCWD, path, path, w);
}
