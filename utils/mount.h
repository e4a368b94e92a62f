// mount's option table, its state and the "/etc/fstab" reader, shared
// with the tests.
#pragma once

#include "lib/libqv.h"

#include <cstdio>

constexpr size_t MOUNT_PATH_BUF = 4096;

struct mount_option_entry {
    const char *name;
    u32 and_mask;
    u32 or_mask;
};

extern const mount_option_entry mount_option_table[20];

// The state of one mount run.
struct mount_state {
    u32 flags;
    char *data;       // heap: the options the table does not know
    char *type;       // heap: the file-system type, "auto" to probe
    bool type_given;
    char *device;     // MOUNT_PATH_BUF bytes
    char *directory;  // MOUNT_PATH_BUF bytes
    bool all;
    bool fake;
    int result;
};

void mount_state_init(mount_state *st);
void mount_state_free(mount_state *st);

void mount_append_text(char **s, const char *text);
// Applies each comma-separated option of list to *flags, or appends it to
// the data string *data; list is left as it is.
void mount_parse_options(const char *list, u32 *flags, char **data);

// Reads "/etc/fstab" entries from fstab up to the next one to mount (with
// all set: any that is not noauto or swap; otherwise one whose device or
// mount point is operand) and puts it into st. 0 at the end.
int mount_fstab_next(FILE *fstab, mount_state *st, const char *operand);
