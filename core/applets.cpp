// The applet table, the usage texts, the dispatcher and the multi-call
// entry.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "core/applets.h"
#include "core/entries.h"
#include "lib/libqv.h"

#define APPLET(n, f, d, p, u) {n, f, (u32(d) << 28) | (u32(p) << 24)},
#define APPLET_SHARED APPLET
const applet_entry applets[QV_APPLET_COUNT + 1] = {
#include "core/applets.def"
    {"", nullptr, 0},
};
#undef APPLET
#undef APPLET_SHARED

// One block of NUL-terminated texts, row i's text after i NULs.
#define APPLET(n, f, d, p, u) u "\0"
#define APPLET_SHARED APPLET
constexpr char usage_messages[] =
#include "core/applets.def"
    ;
#undef APPLET
#undef APPLET_SHARED

namespace {

#define APPLET(n, f, d, p, u) std::string_view(n),
#define APPLET_SHARED APPLET
constexpr std::string_view applet_names[] = {
#include "core/applets.def"
};
#undef APPLET
#undef APPLET_SHARED

constexpr bool names_sorted() {
    for (size_t i = 1; i < std::size(applet_names); i++) {
        // strcmp order is unsigned byte order, as string_view compares chars;
        // all names are ASCII so the two agree.
        if (!(applet_names[i - 1] < applet_names[i])) return false;
    }
    return true;
}

constexpr size_t usage_nul_count() {
    size_t n = 0;
    for (size_t i = 0; i + 1 < sizeof usage_messages; i++)
        if (usage_messages[i] == '\0') n++;
    return n;
}

static_assert(std::size(applet_names) == QV_APPLET_COUNT, "applet row count");
static_assert(names_sorted(), "applet rows must be sorted by name");
static_assert(usage_nul_count() == QV_APPLET_COUNT, "one usage text per applet row");

int applet_name_cmp(const void *key, const void *row) {
    return strcmp(static_cast<const char *>(key), static_cast<const applet_entry *>(row)->name);
}

} // namespace

QV_STARTUP_DATA const applet_entry *current_applet;
QV_STARTUP_DATA int dispatch_depth;
QV_STARTUP_DATA int been_there_done_that;

const char *qv_usage_text(const applet_entry *a) {
    const char *p = usage_messages;
    for (long i = a - applets; i > 0; i--) p += strlen(p) + 1;
    return p;
}

void qv_print_usage() {
    const char *text = qv_usage_text(current_applet);
    if (text[0] == '\b')
        fprintf(stderr, "%s\n\nNo help available.\n\n", qv_msg_full_version);
    else
        fprintf(stderr, "%s\n\nUsage: %s %s\n\n", qv_msg_full_version, current_applet->name,
                text);
}

const applet_entry *find_applet_by_name(const char *name) {
    return static_cast<const applet_entry *>(
        bsearch(name, applets, QV_APPLET_COUNT, sizeof(applet_entry), applet_name_cmp));
}

void run_applet_by_name(const char *name, int argc, char **argv) {
    dispatch_depth++;
    current_applet = find_applet_by_name(name);
    if (!current_applet) {
        if (dispatch_depth == 1) run_applet_by_name("qorvane", argc, argv);
        dispatch_depth--;
        return;
    }
    qv_applet_name = current_applet->name;

    // The first byte is tested here: most starts then read none of the
    // constant data (one page fault less).
    if (argc > 1 && argv[1][0] == '-' && strcmp(argv[1], "--help") == 0) {
        if (strcmp(current_applet->name, "qorvane") == 0)
            current_applet = argc > 2 ? find_applet_by_name(argv[2]) : nullptr;
        if (current_applet) qv_show_usage();
        been_there_done_that = 1;
        char *noargs[] = {const_cast<char *>("qorvane"), nullptr};
        exit(qorvane_main(1, noargs));
    }

    switch ((current_applet->flags >> 24) & 0x0f) {
    case PRIV_REQUIRE_ROOT:
        if (geteuid() != 0) qv_error_msg_and_die("This applet requires root priviledges!");
        break;
    case PRIV_DROP: {
        // Never run the applet with ids it should have lost. The saved ids
        // go too: setgid/setuid alone keep them when the effective id is
        // not root, and the applet could switch back to them.
        gid_t rgid = getgid();
        uid_t ruid = getuid();
        if (setresgid(rgid, rgid, rgid) != 0) qv_perror_msg_and_die("setgid");
        if (setresuid(ruid, ruid, ruid) != 0) qv_perror_msg_and_die("setuid");
        break;
    }
    default:
        break;
    }
    // The applet has returned: its status ends the process the ordinary
    // way, whatever exit hook it left behind.
    exit(current_applet->main(argc, argv));
}

void qv_dispatch_main(int argc, char **argv) {
    qv_usage_hook = qv_print_usage;
    if (argc < 1 || !argv || !argv[0]) {
        qv_applet_name = "qorvane";
        qv_error_msg_and_die("applet not found");
    }
    const char *s = argv[0];
    if (*s == '-') s++;
    const char *slash = strrchr(s, '/');
    qv_applet_name = slash ? slash + 1 : s;
    run_applet_by_name(qv_applet_name, argc, argv);
    qv_error_msg_and_die("applet not found");
}

namespace {

// Drop argv[0] so that the process's command line starts with the applet
// name. The texts are moved only when they lie back to back, as the kernel
// passes them; otherwise only the pointer vector shifts.
void shift_arguments(int argc, char **argv) {
    bool contiguous = true;
    for (int i = 0; i + 1 < argc; i++) {
        if (argv[i + 1] != argv[i] + strlen(argv[i]) + 1) {
            contiguous = false;
            break;
        }
    }
    if (contiguous) {
        size_t dist = size_t(argv[1] - argv[0]);
        char *end = argv[argc - 1] + strlen(argv[argc - 1]);
        memmove(argv[0], argv[1], size_t(end - argv[1]));
        memset(end - dist, 0, dist);
        for (int i = 1; i < argc; i++) argv[i - 1] = argv[i] - dist;
    } else {
        for (int i = 1; i < argc; i++) argv[i - 1] = argv[i];
    }
    argv[argc - 1] = nullptr;
}

} // namespace

int qorvane_main(int argc, char **argv) {
    if (been_there_done_that != 1 && argc >= 2) {
        been_there_done_that = 1;
        shift_arguments(argc, argv);
        qv_dispatch_main(argc - 1, argv);
    }

    int cols = 80;
    get_terminal_width_height(0, &cols, nullptr);
    int limit = cols - 20;
    printf("%s\n\nUsage: qorvane [function] [arguments]...\n   or: [function] [arguments]...\n\n"
           "\tQorvane is a multi-call binary that combines many common Unix\n"
           "\tutilities into a single executable.  Most people will create a\n"
           "\tlink to qorvane for each function they wish to use and Qorvane\n"
           "\twill act like whatever it was invoked as!\n\nCurrently defined functions:\n",
           qv_msg_full_version);
    int count = 0;
    for (int i = 0; i < QV_APPLET_COUNT; i++) {
        count += printf("%s%s", count == 0 ? "\t" : ", ", applets[i].name);
        if (count > limit && i + 1 < QV_APPLET_COUNT) {
            printf(",\n");
            count = 0;
        }
    }
    printf("\n\n");
    qv_fflush_stdout_and_exit(0);
}
