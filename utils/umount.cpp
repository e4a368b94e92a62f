// umount: unmount file systems by mount point or device, or all of them,
// with a forced unmount and a read-only remount of a busy one as fallbacks.
#include "core/entries.h"
#include "lib/libqv.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/mount.h>

namespace {

struct umount_cache_entry {
    char *device;
    char *mountpoint;
    umount_cache_entry *next;
};

umount_cache_entry *umount_cache;
bool umount_all, umount_force, umount_remount;

// The kernel's table, last line first (so -a unmounts in reverse order of
// mounting).
void umount_load_cache()
{
    FILE *t = setmntent(qv_path_mtab_file, "r");
    if (t == nullptr) {
        qv_error_msg("Cannot open %s", qv_path_mtab_file);
        return;
    }
    struct mntent *m;
    while ((m = getmntent(t)) != nullptr) {
        auto *e = static_cast<umount_cache_entry *>(xmalloc(sizeof(umount_cache_entry)));
        e->device = qv_xstrdup(m->mnt_fsname);
        e->mountpoint = qv_xstrdup(m->mnt_dir);
        e->next = umount_cache;
        umount_cache = e;
    }
    endmntent(t);
}

// '1': the mount point of the entry whose mount point or device is name;
// '2': its device ("rootfs" entries never match, "/dev/root" is replaced
// by the real node).
const char *umount_lookup(const char *name, char which)
{
    for (umount_cache_entry *e = umount_cache; e; e = e->next) {
        if (strcmp(e->mountpoint, name) != 0 && strcmp(e->device, name) != 0)
            continue;
        if (which == '1')
            return e->mountpoint;
        if (strcmp(e->device, "rootfs") == 0)
            continue;
        if (strcmp(e->device, "/dev/root") == 0) {
            free(e->device);
            e->device = find_real_root_device_name();
        }
        return e->device;
    }
    return nullptr;
}

const char *umount_next_mountpoint(umount_cache_entry **it)
{
    if (it == nullptr || *it == nullptr)
        return nullptr;
    const char *mp = (*it)->mountpoint;
    *it = (*it)->next;
    return mp;
}

int umount_one(const char *name)
{
    const char *device = umount_lookup(name, '2');
    if (device && strcmp(device, name) == 0) {
        const char *mp = umount_lookup(device, '1');
        if (mp)
            name = mp;
    }
    if (umount(name) == 0)
        return 1;
    if (umount_force) {
        // The forced unmount needs the mount point: the kernel resolves
        // the path it is given, and a device node is not mounted on.
        if (umount2(name, MNT_FORCE) == 0)
            return 1;
        qv_error_msg_and_die("forced umount of %s failed!", name);
    }
    if (umount_remount && errno == EBUSY) {
        const char *what = device ? device : name;
        if (mount(device, name, nullptr, MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            qv_error_msg("%s busy - remounted read-only", what);
            return 1;
        }
        qv_error_msg("Cannot remount %s read-only", what);
    }
    return 0;
}

} // namespace

int umount_main(int argc, char **argv)
{
    if (argc < 2)
        qv_show_usage();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        for (const char *p = argv[i] + 1; *p; p++) {
            switch (*p) {
            case 'a': umount_all = true; break;
            case 'f': umount_force = true; break;
            case 'r': umount_remount = true; break;
            case 'v': break;
            default: qv_show_usage();
            }
        }
    }
    umount_load_cache();

    if (umount_all) {
        int failed = 0;
        umount_cache_entry *it = umount_cache;
        while (const char *mp = umount_next_mountpoint(&it)) {
            if (strstr(mp, "proc"))
                continue;
            if (umount_one(mp))
                continue;
            if (errno == EBUSY) {
                qv_perror_msg("%s", mp);
                failed = 1;
            } else if (!umount_one(mp)) {
                int e = errno;
                const char *device = umount_lookup(mp, '2');
                printf("Couldn't umount %s on %s: %s\n", mp, device ? device : "", strerror(e));
                failed = 1;
            }
        }
        return failed;
    }

    int failures = 0;
    // Without a name after the options one empty name is tried (and fails).
    do {
        const char *arg = i < argc ? argv[i] : "";
        char path[PATH_MAX];
        if (realpath(arg, path) == nullptr) {
            qv_perror_msg("%s", arg);
            failures++;
        } else if (!umount_one(path)) {
            qv_perror_msg("%s", path);
            failures++;
        }
    } while (++i < argc);
    // A count of failures, but never one that wraps to success.
    return failures > 255 ? 255 : failures;
}
