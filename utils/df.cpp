// df: size, use and free space of mounted file systems in 1024-byte units.
#include "core/entries.h"
#include "lib/libqv.h"
#include "utils/internal.h"

#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/vfs.h>

extern int optind;

namespace {

// Rounded to the nearest KiB; 64-bit throughout, so file systems of 2 TiB
// and more (or with more than 2^31 blocks) show their real figures.
int64_t scale_to_kib(uint64_t blocks, uint64_t block_size)
{
    if (block_size % 1024 == 0)
        return int64_t(blocks * (block_size / 1024));
    return int64_t((blocks * block_size + 512) / 1024);
}

// Prints one file system's line; false when it could not be read.
bool df_print(const struct mntent *m, bool named)
{
    struct statfs s;
    if (statfs(m->mnt_dir, &s) != 0) {
        qv_perror_msg("%s", m->mnt_dir);
        return false;
    }
    if (!named && s.f_blocks == 0)
        return true;
    if (strcmp(m->mnt_fsname, "rootfs") == 0)
        return true;
    char *root_device = nullptr;
    const char *device = m->mnt_fsname;
    if (strcmp(device, "/dev/root") == 0)
        device = root_device = find_real_root_device_name();
    df_figures f = df_compute(s.f_blocks, s.f_bfree, s.f_bavail, uint64_t(s.f_bsize));
    qv_printf("%-21s%9lld %9lld %9lld %3d%% %s\n", device, (long long)f.total_kib,
              (long long)f.used_kib, (long long)f.available_kib, f.percent, m->mnt_dir);
    free(root_device);
    return true;
}

} // namespace

df_figures df_compute(uint64_t blocks, uint64_t free_blocks, uint64_t available_blocks,
                      uint64_t block_size)
{
    // A file system may report more free blocks than it has (reserved
    // space accounted oddly): used never goes below 0.
    uint64_t used = blocks > free_blocks ? blocks - free_blocks : 0;
    uint64_t base = used + available_blocks;
    df_figures f;
    f.total_kib = scale_to_kib(blocks, block_size);
    f.used_kib = scale_to_kib(used, block_size);
    f.available_kib = scale_to_kib(available_blocks, block_size);
    f.percent = base == 0 ? 0 : int((used * 100 + base / 2) / base);
    return f;
}

int df_main(int argc, char **argv)
{
    qv_getopt_ulflags(argc, argv, "k");
    int status = 0;
    qv_printf("Filesystem%11s%-15sUsed Available Use%% Mounted on\n", "", "1k-blocks");
    if (optind >= argc) {
        FILE *table = setmntent(qv_path_mtab_file, "r");
        if (table == nullptr)
            qv_perror_msg_and_die("%s", qv_path_mtab_file);
        struct mntent *m;
        while ((m = getmntent(table)) != nullptr)
            if (!df_print(m, false))
                status = 1;
        endmntent(table);
    } else {
        for (int i = optind; i < argc; i++) {
            struct mntent *m = find_mount_point(argv[i], qv_path_mtab_file);
            if (m == nullptr) {
                qv_error_msg("%s: can't find mount point.", argv[i]);
                status = 1;
                continue;
            }
            if (!df_print(m, true))
                status = 1;
        }
    }
    qv_fflush_stdout_and_exit(status);
}
