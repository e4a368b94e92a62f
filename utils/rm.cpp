// rm: remove files and trees.
#include "lib/libqv.h"

#include <cstring>

extern int optind;

int rm_main(int argc, char **argv)
{
    qv_opt_complementaly = "f-i:i-f";
    u32 opt = qv_getopt_ulflags(argc, argv, "fiRr");
    int flags = 0;
    if (opt & 1)
        flags |= REMOVE_FORCE;
    if (opt & 2)
        flags |= REMOVE_INTERACTIVE;
    if (opt & (4 | 8))
        flags |= REMOVE_RECURSIVE;

    char **files = argv + optind;
    if (*files == nullptr) {
        if (flags & REMOVE_FORCE)
            return 0;
        qv_show_usage();
    }
    int status = 0;
    for (; *files; files++) {
        const char *base = qv_get_last_path_component(*files);
        if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
            qv_error_msg("cannot remove `.' or `..'");
            status = 1;
            continue;
        }
        if (remove_file(*files, flags) < 0)
            status = 1;
    }
    return status;
}
