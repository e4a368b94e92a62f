// mount: list the mounted file systems, mount one from the command line or
// "/etc/fstab", or every suitable "/etc/fstab" entry.
#include "utils/mount.h"
#include "core/entries.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <strings.h>
#include <sys/mount.h>
#include <unistd.h>

#include "utils/nfsmount.h"

// Options, operands and "/etc/fstab" entries are gathered into one mount_state, from which each
// mount is then made. With no operand and no -a, the mounted file systems are listed and the
// process exits. Two operands mount directly, while one operand or -a takes device, directory and
// type from "/etc/fstab". A device name with a colon goes through the NFS client first, which
// replaces the option text by a binary record. The state is reused from entry to entry, so the
// reader has to reset what the last mount left in it.
extern int optind;
extern char *optarg;

// An option first clears bits with and_mask, then sets those in or_mask, so the later of two
// opposite options wins: "ro,rw" sets MS_RDONLY and clears it again. "defaults" and "noauto"
// change no bit, but being listed here keeps them out of the data string for the file system. The
// null name ends the search.
const mount_option_entry mount_option_table[20] = {
    {"async", ~u32(MS_SYNCHRONOUS), 0},
    {"atime", ~u32(MS_NOATIME), 0},
    {"defaults", ~0u, 0},
    {"noauto", ~0u, 0},
    {"dev", ~u32(MS_NODEV), 0},
    {"diratime", ~u32(MS_NODIRATIME), 0},
    {"exec", ~u32(MS_NOEXEC), 0},
    {"noatime", ~0u, MS_NOATIME},
    {"nodev", ~0u, MS_NODEV},
    {"nodiratime", ~0u, MS_NODIRATIME},
    {"noexec", ~0u, MS_NOEXEC},
    {"nosuid", ~0u, MS_NOSUID},
    {"remount", ~0u, MS_REMOUNT},
    {"ro", ~0u, MS_RDONLY},
    {"rw", ~u32(MS_RDONLY), 0},
    {"suid", ~u32(MS_NOSUID), 0},
    {"sync", ~0u, MS_SYNCHRONOUS},
    {"bind", ~0u, MS_BIND},
    {"move", ~0u, MS_MOVE},
    {nullptr, 0, 0},
};

void mount_state_init(mount_state *st)
{
    memset(st, 0, sizeof(*st));
    // Each string is on the heap from the start, so it can be freed or reallocated without asking
    // where it came from.
    st->data = qv_xstrdup("");
    st->type = qv_xstrdup("auto");
    st->device = static_cast<char *>(xmalloc(MOUNT_PATH_BUF));
    st->directory = static_cast<char *>(xmalloc(MOUNT_PATH_BUF));
    st->device[0] = st->directory[0] = '\0';
    // This stays 1 until a mount is tried, so an operand not found in "/etc/fstab" ends with
    // status 1.
    st->result = 1;
}

void mount_state_free(mount_state *st)
{
    free(st->data);
    free(st->type);
    free(st->device);
    free(st->directory);
}

void mount_append_text(char **s, const char *text)
{
    // text must not point into *s, because xrealloc may move the block before the copy. The
    // terminator is copied along with the text.
    size_t have = strlen(*s), add = strlen(text);
    *s = static_cast<char *>(xrealloc(*s, have + add + 1));
    memcpy(*s + have, text, add + 1);
}

void mount_parse_options(const char *list, u32 *flags, char **data)
{
    for (;;) {
        // "ro,size=1m,noexec" sets MS_RDONLY and MS_NOEXEC and leaves "size=1m" in the data. Names
        // match in either case. An empty list is one empty item, which leaves empty data empty.
        size_t n = strcspn(list, ",");
        char *item = qv_xstrndup(list, n);
        const mount_option_entry *e = mount_option_table;
        while (e->name && strcasecmp(e->name, item) != 0)
            e++;
        if (e->name) {
            *flags = (*flags & e->and_mask) | e->or_mask;
        } else {
            if (**data)
                mount_append_text(data, ",");
            mount_append_text(data, item);
        }
        free(item);
        if (list[n] == '\0')
            break;
        list += n + 1;
    }
}

int mount_fstab_next(FILE *fstab, mount_state *st, const char *operand)
{
    struct mntent *m;
    while ((m = getmntent(fstab)) != nullptr) {
        // operand is null under -a, so all has to be tested before the strcmp calls.
        if (!st->all && strcmp(m->mnt_fsname, operand) != 0 && strcmp(m->mnt_dir, operand) != 0)
            continue;
        // Both tests look for a substring, so the word counts wherever it stands in the field.
        if (st->all && (strstr(m->mnt_opts, "noauto") || strstr(m->mnt_type, "swap")))
            continue;
        // Command-line flags, when there are any, win over the entry's
        // options; under -a the entry's options always count.
        if (st->all || st->flags == 0) {
            // Under -a the state still holds the previous entry's options, and after an NFS mount
            // data is a binary record; both are emptied before this entry is parsed.
            st->flags = 0;
            st->data[0] = '\0';
            mount_parse_options(m->mnt_opts, &st->flags, &st->data);
        }
        // getmntent reuses its storage on the next call, so the fields are copied into st.
        safe_strncpy(st->device, m->mnt_fsname, MOUNT_PATH_BUF);
        safe_strncpy(st->directory, m->mnt_dir, MOUNT_PATH_BUF);
        free(st->type);
        st->type = qv_xstrdup(m->mnt_type);
        return 1;
    }
    return 0;
}

namespace {

// One mount call; 1 when it mounted (or, under -a, found the file system
// already mounted), 0 with errno left by the call. *told: the medium was
// already said to be write-protected in this mount.
int mount_try(const char *device, const char *directory, const char *type, u32 flags,
              const char *data, bool fake, bool all, bool *told)
{
    if (fake)
        return 1;
    int r = mount(device, directory, type, flags, data);
    // A write-protected medium: Linux answers EACCES for a read-only
    // block device, EROFS for some media; one read-only retry.
    if (r != 0 && (errno == EROFS || errno == EACCES) && !(flags & MS_RDONLY)) {
        if (!*told)
            qv_error_msg("%s is write-protected, mounting read-only", device);
        *told = true;
        r = mount(device, directory, type, flags | MS_RDONLY, data);
    }
    if (r != 0 && errno == EBUSY && all)
        return 1;
    if (r == 0)
        return 1;
    if (errno == EPERM)
        qv_error_msg_and_die("%s", qv_msg_perm_denied_are_you_root);
    return 0;
}

// Tries the types of "/etc/filesystems", then (when it is missing or says
// "*") the device-backed types of "/proc/filesystems".
int mount_probe_types(const mount_state *st, u32 flags, bool *told)
{
    int ok = 0;
    bool star = false;
    char line[255];
    FILE *f = fopen("/etc/filesystems", "r");
    if (f) {
        while (!ok && fgets(line, sizeof(line), f)) {
            if (line[0] == '*') {
                star = true;
                continue;
            }
            if (line[0] == '#')
                continue;
            line[strcspn(line, " \t\n\r\f\v")] = '\0';
            if (line[0])
                ok = mount_try(st->device, st->directory, line, flags, st->data, st->fake, st->all,
                               told);
        }
        fclose(f);
    }
    if (f == nullptr || (star && !ok)) {
        FILE *p = qv_xfopen("/proc/filesystems", "r");
        while (!ok && fgets(line, sizeof(line), p)) {
            if (line[0] != '\t')
                continue;
            line[strcspn(line, "\n")] = '\0';
            ok = mount_try(st->device, st->directory, line + 1, flags, st->data, st->fake, st->all,
                           told);
        }
        fclose(p);
    }
    return ok;
}

void mount_one(mount_state *st)
{
    st->result = 0;
    const char *type = st->type;
    bool nfs = strchr(st->device, ':') != nullptr;
    bool nfs_ready = false;
    if (nfs) {
        type = "nfs";
        char *opts = st->data;
        if (nfsmount(st->device, st->directory, &st->flags, &opts, &st->data) != 0) {
            qv_error_msg("nfsmount failed: %s", nfs_failure_reason());
            st->result = 1;
        } else {
            nfs_ready = true;
        }
        if (opts != st->data)
            free(opts);
    }
    u32 flags = st->flags | MS_MGC_VAL;
    bool told = false;
    int ok;
    if (strcmp(type, "auto") == 0)
        ok = mount_probe_types(st, flags, &told);
    else
        ok = mount_try(st->device, st->directory, type, flags, st->data, st->fake, st->all, &told);
    if (!ok) {
        qv_perror_msg("Mounting %s on %s failed", st->device, st->directory);
        st->result = 1;
        if (nfs_ready)
            nfs_release_export();
    }
}

[[noreturn]] void mount_list(const mount_state *st)
{
    FILE *t = setmntent(qv_path_mtab_file, "r");
    if (t == nullptr)
        qv_perror_msg_and_die("%s", qv_path_mtab_file);
    struct mntent *m;
    while ((m = getmntent(t)) != nullptr) {
        if (strcmp(m->mnt_fsname, "rootfs") == 0)
            continue;
        if (st->type_given && strcmp(m->mnt_type, st->type) != 0)
            continue;
        // Only a looked-up root device name is on the heap; for other entries this stays null and
        // free does nothing.
        char *real = nullptr;
        const char *device = m->mnt_fsname;
        if (strcmp(device, "/dev/root") == 0)
            device = real = find_real_root_device_name();
        printf("%s on %s type %s (%s)\n", device, m->mnt_dir, m->mnt_type, m->mnt_opts);
        free(real);
    }
    endmntent(t);
    qv_fflush_stdout_and_exit(0);
}

} // namespace

int mount_main(int argc, char **argv)
{
    mount_state st;
    mount_state_init(&st);
    int c;
    while ((c = qv_getopt(argc, argv, "o:rt:wafnv")) != -1) {
        switch (c) {
        case 'o':
            mount_parse_options(optarg, &st.flags, &st.data);
            break;
        case 'r':
            st.flags |= MS_RDONLY;
            break;
        case 'w':
            st.flags &= ~u32(MS_RDONLY);
            break;
        case 't':
            free(st.type);
            st.type = qv_xstrdup(optarg);
            st.type_given = true;
            break;
        case 'a':
            st.all = true;
            break;
        case 'f':
            st.fake = true;
            break;
        default:
            // -n, -v and unknown letters (getopt has complained) change
            // nothing.
            break;
        }
    }
    int operands = argc - optind;
    if (!st.all && operands == 0)
        mount_list(&st);

    char *operand = nullptr;
    if (operands >= 1) {
        struct stat sb;
        const char *arg = argv[optind];
        // Only an existing path is simplified, so names such as "proc" or "server:/dir" are kept
        // as typed.
        char *simple = stat(arg, &sb) == 0 ? qv_simplify_path(arg) : nullptr;
        safe_strncpy(st.device, simple ? simple : arg, MOUNT_PATH_BUF);
        free(simple);
        // The search needs its own copy, because a matching entry overwrites st.device.
        operand = qv_xstrdup(st.device);
    }
    if (operands >= 2) {
        char *simple = qv_simplify_path(argv[optind + 1]);
        safe_strncpy(st.directory, simple, MOUNT_PATH_BUF);
        free(simple);
    }

    int status;
    if (operands >= 2 && !st.all) {
        mount_one(&st);
        status = st.result;
    } else {
        FILE *fstab = setmntent("/etc/fstab", "r");
        if (fstab == nullptr)
            qv_perror_msg_and_die("\nCannot read /etc/fstab");
        bool tried = false, failed = false;
        // Without -a the first matching entry is the only one tried, even if it fails.
        while (mount_fstab_next(fstab, &st, st.all ? nullptr : operand)) {
            tried = true;
            mount_one(&st);
            if (st.result != 0)
                failed = true;
            if (!st.all)
                break;
        }
        endmntent(fstab);
        if (!st.all && !tried)
            fprintf(stderr, "Can't find %s in /etc/fstab\n", operand);
        // Under -a one failed entry fails the run, whatever came after it.
        status = st.all ? (tried ? failed : 1) : st.result;
    }
    free(operand);
    mount_state_free(&st);
    return status;
}
