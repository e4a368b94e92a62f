// chmod: change permission bits, optionally through a directory tree.
#include "core/entries.h"
#include "lib/libqv.h"

#include <cstring>
#include <sys/stat.h>

namespace {

struct chmod_request {
    const char *mode_text;
    const char *operand;
};

} // namespace

// Symbolic modes are relative to each file's own mode. Symbolic links met
// inside a tree are left alone (chmod would change their targets, which
// may lie outside it); a link named as an operand is followed.
static int chmod_apply_mode(const char *path, struct stat *st, void *junk)
{
    const chmod_request *req = static_cast<const chmod_request *>(junk);
    struct stat target;
    if (S_ISLNK(st->st_mode)) {
        if (path != req->operand)
            return 1;
        if (stat(path, &target) != 0) {
            qv_perror_msg("%s", path);
            return 0;
        }
        st = &target;
    }
    mode_t mode = st->st_mode;
    if (!qv_parse_mode(req->mode_text, &mode))
        qv_error_msg_and_die("invalid mode: %s", req->mode_text);
    if (chmod(path, mode) != 0) {
        qv_perror_msg("%s", path);
        return 0;
    }
    return 1;
}

int chmod_main(int argc, char **argv)
{
    bool recursive = false;
    bool options = true;
    int count = 0;
    for (int i = 1; i < argc; i++) {
        char *a = argv[i];
        if (options && a[0] == '-') {
            if (strcmp(a, "--") == 0) {
                options = false;
                continue;
            }
            if (a[1] == 'R') {
                const char *p = a + 1;
                while (*p == 'R')
                    p++;
                if (*p)
                    qv_show_usage();
                recursive = true;
                continue;
            }
            // A mode such as "-w" is the first operand.
            if (count != 0)
                qv_show_usage();
        }
        argv[count++] = a;
    }
    if (count < 2)
        qv_show_usage();

    int status = 0;
    chmod_request req = {argv[0], nullptr};
    for (int i = 1; i < count; i++) {
        req.operand = argv[i];
        if (!recursive_action(argv[i], recursive, 0, 0, chmod_apply_mode, chmod_apply_mode,
                              &req))
            status = 1;
    }
    return status;
}
