// Entries of applets not built yet. Each is weak, so the applet's own
// definition replaces it as soon as it is linked in, and visible, so that
// one left over still shows as weak in the executable's symbols (the
// build reports count them there).
#include "core/entries.h"
#include "lib/messages.h"

#define APPLET(n, f, d, p, u)                                                                  \
    __attribute__((weak, visibility("default"))) int f(int, char **) {                         \
        qv_error_msg("applet not built");                                                      \
        return 1;                                                                              \
    }
#define APPLET_SHARED(n, f, d, p, u)
#include "core/applets.def"
