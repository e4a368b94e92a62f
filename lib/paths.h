// File, path, mode and mount helpers: joining and simplifying paths,
// reported opens, printing a file, yes/no answers, mode texts, the tree
// walk, file removal and the mount-table lookups.
#pragma once

#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

struct mntent;

typedef int (*walk_action)(const char *path, struct stat *st, void *user_data);

enum {
    REMOVE_RECURSIVE = 4,
    REMOVE_FORCE = 8,
    REMOVE_INTERACTIVE = 16,
};

char *concat_path_file(const char *path, const char *name);
char *concat_subpath_file(const char *path, const char *name);
char *last_char_is(const char *s, int c);
char *qv_get_last_path_component(char *path);
char *qv_simplify_path(const char *path);
char *xgetcwd(char *cwd);
char *xreadlink(const char *path);
FILE *qv_wfopen(const char *path, const char *mode);
FILE *qv_wfopen_input(const char *path);
int qv_xprint_and_close_file(FILE *file);
int qv_xprint_file_by_name(const char *path);
int qv_ask_confirmation();
const char *qv_mode_string(int mode);
int qv_parse_mode(const char *s, mode_t *current_mode);
int recursive_action(const char *path, int recurse, int follow_links, int depth_first,
                     walk_action file_action, walk_action dir_action, void *user_data);
int remove_file(const char *path, int flags);
struct mntent *find_mount_point(const char *name, const char *table);
char *find_real_root_device_name();
