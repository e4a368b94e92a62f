// Mount-table entry of a path or device, and the root file system's node.
#include "lib/paths.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mntent.h>

#include "lib/alloc.h"
#include "lib/messages.h"

// The first entry of table that holds name (by mount point, device name
// or device number dev), passing over "rootfs" entries with skip_rootfs;
// NULL when none does.
static struct mntent *first_match(const char *name, dev_t dev, const char *table, bool skip_rootfs)
{
    FILE *f = setmntent(table, "r");
    if (f == nullptr)
        return nullptr;
    struct mntent *m;
    while ((m = getmntent(f)) != nullptr) {
        if (skip_rootfs && strcmp(m->mnt_fsname, "rootfs") == 0)
            continue;
        if (strcmp(m->mnt_dir, name) == 0 || strcmp(m->mnt_fsname, name) == 0)
            break;
        struct stat s;
        if (stat(m->mnt_fsname, &s) == 0 && s.st_rdev == dev)
            break;
        if (stat(m->mnt_dir, &s) == 0 && s.st_dev == dev)
            break;
    }
    endmntent(f);
    return m;
}

struct mntent *find_mount_point(const char *name, const char *table)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return nullptr;
    dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    // Older kernels list the initial "rootfs" first, under the real root,
    // which every path on the root file system would match: it counts
    // only when nothing else does.
    struct mntent *m = first_match(name, dev, table, true);
    return m ? m : first_match(name, dev, table, false);
}

char *find_real_root_device_name()
{
    struct stat st;
    if (stat("/", &st) != 0) {
        qv_perror_msg("could not stat '/'");
        return qv_xstrdup("/dev/root");
    }
    dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    DIR *d = opendir("/dev");
    if (d == nullptr) {
        qv_perror_msg("could not open '/dev'");
        return qv_xstrdup("/dev/root");
    }
    char *found = nullptr;
    struct dirent *e;
    while (found == nullptr && (e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, "..") == 0)
            continue;
        char *path = concat_path_file("/dev", e->d_name);
        struct stat s;
        if (stat(path, &s) == 0 && S_ISBLK(s.st_mode) && s.st_rdev == dev)
            found = path;
        else
            free(path);
    }
    closedir(d);
    return found ? found : qv_xstrdup("/dev/root");
}
