// Tree walk and mount lookup on real trees in a temporary folder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mntent.h>
#include <string>
#include <vector>

#include "capture.h"

namespace {

// Runs the tree walk, remove_file and the mount lookups against real files. The walk tests build a
// folder under /tmp, which the destructor deletes, and pass record to recursive_action as its
// callback with a visits object as user data. record logs the path it is given and can skip, fail
// or swap a chosen one, and the test then compares the log, the return value and captured stderr.
// Expected messages begin with qv_applet_name, so it is set before them.
struct tree {
    tree()
    {
        // mkdtemp fills in the X's of this writable array and returns a pointer into it; root
        // copies the text before the array goes away.
        char t[] = "/tmp/qvwalkXXXXXX";
        root = mkdtemp(t);
    }
    ~tree() { std::system(("rm -rf '" + root + "'").c_str()); }
    // Parents are not created, so callers make a folder before its entries.
    std::string mk(const std::string &rel, bool dir = false)
    {
        std::string p = root + "/" + rel;
        if (dir)
            mkdir(p.c_str(), 0755);
        else
            close(open(p.c_str(), O_CREAT | O_WRONLY, 0644));
        return p;
    }
    std::string root;
};

// A default object selects no path, so record only logs; tests assign a new one between walks to
// drop the old log.
struct visits {
    std::vector<std::string> seen;
    std::string skip;     // directory whose action gives 2
    std::string fail;     // path whose action gives 0
    std::string swap_dir; // directory swapped for a link when visited
    std::string swap_to;
};

// Returns 1 to go on, 2 to keep the walk out of this directory and 0 to report failure. The path
// is logged first, so failed visits appear too.
int record(const char *path, struct stat *, void *ud)
{
    visits *v = static_cast<visits *>(ud);
    v->seen.push_back(path);
    if (v->skip == path)
        return 2;
    if (v->fail == path) {
        qv_error_msg("action failed on %s", path);
        return 0;
    }
    // The swap happens inside the callback, after the walk has seen a directory here and before it
    // reads the entries.
    if (v->swap_dir == path) {
        std::string moved = v->swap_dir + ".moved";
        rename(path, moved.c_str());
        EXPECT_EQ(symlink(v->swap_to.c_str(), path), 0);
    }
    return 1;
}

// Directory entries come in no fixed order, so whole logs are compared sorted.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Walk, OrderSkipAndFollow)
{
    tree t;
    t.mk("d", true);
    t.mk("d/f");
    t.mk("d/sub", true);
    t.mk("d/sub/g");
    std::string d = t.root + "/d";
    ASSERT_EQ(symlink("sub", (d + "/lnk").c_str()), 0);

    visits v;
    // The numbers are recurse, follow links and depth first; the file action comes before the
    // directory action. The link lnk is visited itself but not entered.
    EXPECT_EQ(recursive_action(d.c_str(), 1, 0, 0, record, record, &v), 1);
    ASSERT_FALSE(v.seen.empty());
    EXPECT_EQ(v.seen.front(), d); // directory before its entries
    EXPECT_EQ(sorted(v.seen), sorted({d, d + "/f", d + "/sub", d + "/sub/g", d + "/lnk"}));

    v = visits();
    EXPECT_EQ(recursive_action(d.c_str(), 1, 0, 1, record, record, &v), 1);
    EXPECT_EQ(v.seen.back(), d); // depth first: directory last

    v = visits();
    v.skip = d + "/sub";
    EXPECT_EQ(recursive_action(d.c_str(), 1, 0, 0, record, record, &v), 1);
    EXPECT_EQ(std::count(v.seen.begin(), v.seen.end(), d + "/sub/g"), 0);

    // Without recursion a directory gets the directory action only.
    v = visits();
    EXPECT_EQ(recursive_action(d.c_str(), 0, 0, 0, record, nullptr, &v), 1);
    EXPECT_TRUE(v.seen.empty());

    // Following links enters the linked directory too.
    v = visits();
    EXPECT_EQ(recursive_action(d.c_str(), 1, 1, 0, record, record, &v), 1);
    EXPECT_EQ(std::count(v.seen.begin(), v.seen.end(), d + "/lnk/g"), 1);
}

TEST(Walk, FailuresReportedOnce)
{
    tree t;
    t.mk("d", true);
    t.mk("d/f");
    std::string d = t.root + "/d";
    qv_applet_name = "chmod";
    visits v;
    v.fail = d;
    std::string err = capture_fd(2, [&] {
        EXPECT_EQ(recursive_action(d.c_str(), 1, 0, 0, record, record, &v), 0);
    });
    // record has printed its own message, so an exact match shows that the walk adds no second
    // one.
    EXPECT_EQ(err, "chmod: action failed on " + d + "\n");

    v = visits();
    v.fail = d + "/f";
    err = capture_fd(2, [&] {
        EXPECT_EQ(recursive_action(d.c_str(), 1, 0, 1, record, record, &v), 0);
    });
    EXPECT_EQ(err, "chmod: action failed on " + d + "/f\n");
    EXPECT_EQ(v.seen.back(), d); // the other entries and the directory still ran

    err = capture_fd(2, [&] {
        EXPECT_EQ(recursive_action((t.root + "/none").c_str(), 1, 0, 0, record, record, &v), 0);
    });
    EXPECT_EQ(err, "chmod: " + t.root + "/none: " + strerror(ENOENT) + "\n");
}

TEST(Walk, SwappedDirectoryIsNotFollowed)
{
    tree t;
    t.mk("outside", true);
    t.mk("outside/secret");
    t.mk("d", true);
    t.mk("d/sub", true);
    std::string d = t.root + "/d";
    qv_applet_name = "chmod";
    visits v;
    v.swap_dir = d + "/sub";
    v.swap_to = t.root + "/outside";
    std::string err = capture_fd(2, [&] {
        EXPECT_EQ(recursive_action(d.c_str(), 1, 0, 0, record, record, &v), 0);
    });
    EXPECT_EQ(std::count(v.seen.begin(), v.seen.end(), d + "/sub/secret"), 0);
    // Only the start of the message is fixed; rfind with position 0 tests for a prefix.
    EXPECT_EQ(err.rfind("chmod: " + d + "/sub: ", 0), 0u) << err;
}

TEST(Remove, FilesTreesAndMessages)
{
    tree t;
    qv_applet_name = "rm";
    std::string missing = t.root + "/missing";
    EXPECT_EQ(remove_file(missing.c_str(), REMOVE_FORCE), 0);
    std::string err = capture_fd(2, [&] { EXPECT_EQ(remove_file(missing.c_str(), 0), -1); });
    EXPECT_EQ(err, "rm: cannot remove `" + missing + "': " + strerror(ENOENT) + "\n");

    std::string d = t.mk("d", true);
    t.mk("d/f");
    t.mk("d/e", true);
    t.mk("d/e/g");
    err = capture_fd(2, [&] { EXPECT_EQ(remove_file(d.c_str(), 0), -1); });
    EXPECT_EQ(err, "rm: " + d + ": is a directory\n");
    EXPECT_EQ(remove_file(d.c_str(), REMOVE_RECURSIVE), 0);
    EXPECT_NE(access(d.c_str(), F_OK), 0);
}

TEST(Mounts, FindMountPoint)
{
    struct mntent *m = find_mount_point("/proc", "/proc/mounts");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->mnt_dir, "/proc");
    // /proc/self is no mount point itself, so the entry of the file system that holds it is
    // returned.
    m = find_mount_point("/proc/self", "/proc/mounts");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->mnt_type, "proc");
    EXPECT_EQ(find_mount_point("/nonexistent/qv", "/proc/mounts"), nullptr);
    EXPECT_EQ(find_mount_point("/", "/nonexistent/mounts"), nullptr);
}

// Older kernels list the initial "rootfs" first, under the real root: a
// path on the root file system belongs to the real root's entry, and to
// "rootfs" only where nothing else is mounted on "/".
TEST(Mounts, FindMountPointPassesOverRootfs)
{
    tree t;
    struct {
        const char *table, *name, *device;
    } cases[] = {
        {"rootfs / rootfs rw 0 0\n/dev/root / ext2 ro 0 0\nproc /proc proc rw 0 0\n", "/", "/dev/root"},
        {"rootfs / rootfs rw 0 0\n/dev/root / ext2 ro 0 0\n", "/etc", "/dev/root"},
        {"rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\n", "/", "rootfs"},
        {"rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\n", "/proc", "proc"},
    };
    std::string table = t.root + "/mounts";
    for (auto &c : cases) {
        // Each case overwrites the same file; fclose must flush it before the lookup opens it by
        // name.
        FILE *f = fopen(table.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.table, f);
        fclose(f);
        struct mntent *m = find_mount_point(c.name, table.c_str());
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_STREQ(m->mnt_fsname, c.device) << c.table << c.name;
    }
}

TEST(Mounts, RealRootDeviceName)
{
    char *name = find_real_root_device_name();
    ASSERT_NE(name, nullptr);
    struct stat root, dev;
    ASSERT_EQ(stat("/", &root), 0);
    // /dev/root may be only a name without a device node, so stat is tried on other names alone.
    // There st_rdev, the device the node stands for, must equal the st_dev of files on /.
    if (strcmp(name, "/dev/root") != 0) {
        ASSERT_EQ(stat(name, &dev), 0);
        EXPECT_TRUE(S_ISBLK(dev.st_mode));
        EXPECT_EQ(dev.st_rdev, root.st_dev);
    }
    free(name);
}

} // namespace
