// rm: remove files and trees.
#include "core/entries.h"
#include "lib/libqv.h"

#include <cstring>

// Each operand goes to remove_file with the REMOVE_ flags built from the options, and a failure on
// one sets the exit status without stopping the rest.
extern int optind;

namespace {

constexpr char rm_opts[] = "fiRr";
constexpr u32 OPT_f = qv_opt_bit(rm_opts, 'f');
constexpr u32 OPT_i = qv_opt_bit(rm_opts, 'i');
constexpr u32 OPT_R = qv_opt_bit(rm_opts, 'R');
constexpr u32 OPT_r = qv_opt_bit(rm_opts, 'r');

} // namespace

int rm_main(int argc, char **argv)
{
    // The later of -f and -i wins.
    qv_opt_complementaly = "f-i:i-f";
    u32 opt = qv_getopt_ulflags(argc, argv, rm_opts);
    int flags = 0;
    if (opt & OPT_f)
        flags |= REMOVE_FORCE;
    if (opt & OPT_i)
        flags |= REMOVE_INTERACTIVE;
    if (opt & (OPT_R | OPT_r))
        flags |= REMOVE_RECURSIVE;

    char **files = argv + optind;
    if (*files == nullptr) {
        // With -f an empty operand list counts as success; without it the usage text is shown.
        if (flags & REMOVE_FORCE)
            return 0;
        qv_show_usage();
    }
    int status = 0;
    for (; *files; files++) {
        // Only the last component is compared, so "a/.." is refused just as ".." is.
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
