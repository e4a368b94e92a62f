// Any bytes as "/etc/fstab" (and as a -o option list): the choice of the
// entries to mount, with -a and with one operand, and the option parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/mount.h"

namespace {
void choose_all(const std::string &text, bool all, const char *operand)
{
    mount_state st;
    mount_state_init(&st);
    st.all = all;
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr) {
        mount_state_free(&st);
        return;
    }
    while (mount_fstab_next(f, &st, operand)) {
        if (strlen(st.device) >= MOUNT_PATH_BUF || strlen(st.directory) >= MOUNT_PATH_BUF)
            __builtin_trap();
        if (!all)
            break;
    }
    fclose(f);
    mount_state_free(&st);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    choose_all(text, true, nullptr);
    // The first word of the text as the one operand.
    std::string operand = text.substr(0, text.find_first_of(" \t\n"));
    choose_all(text, false, operand.c_str());

    std::string list(text.c_str());  // up to the first NUL
    u32 flags = 0;
    char *opts = static_cast<char *>(malloc(1));
    opts[0] = '\0';
    mount_parse_options(list.c_str(), &flags, &opts);
    if (strlen(opts) > list.size())
        __builtin_trap();
    free(opts);
    return 0;
}
