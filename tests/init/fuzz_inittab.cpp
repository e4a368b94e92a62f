// libFuzzer target: whole inittab files (long lines, missing colons, odd
// bytes) through the reader and the entry list. Terminals resolve under
// /dev only for the access check; bad lines go nowhere.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "init/init_internal.h"

static void ignore_bad(const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    init_bad_line_report = ignore_bad;
    strcpy(init_console, "/dev/null");
    if (size == 0) return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f) return 0;
    init_read_tab(f);
    fclose(f);
    for (init_entry *e = init_entry_list; e; e = e->next) {
        if (strlen(e->command) > 255 || strlen(e->terminal) > 31 || e->command[0] == '\0') __builtin_trap();
        if (e->kind == 0 || (e->kind & (e->kind - 1))) __builtin_trap();
    }
    while (init_entry_list) init_entry_remove(init_entry_list);
    return 0;
}
