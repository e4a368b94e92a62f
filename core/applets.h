// The applet table and the dispatcher.
#pragma once

#include "lib/types.h"

enum {
    INSTALL_ROOT = 0,
    INSTALL_BIN = 1,
    INSTALL_SBIN = 2,
    INSTALL_USR_BIN = 3,
    INSTALL_USR_SBIN = 4,
};

enum {
    PRIV_DROP = 0,
    PRIV_KEEP = 1,
    PRIV_REQUIRE_ROOT = 2,
};

// The name is held in the row (no pointer to relocate at every start); the
// longest applet name has 8 characters.
struct applet_entry {
    char name[9];
    int (*main)(int argc, char **argv);
    u32 flags;
};

constexpr int QV_APPLET_COUNT = 39;

extern const applet_entry applets[QV_APPLET_COUNT + 1];
extern const char usage_messages[];
extern const applet_entry *current_applet;
extern int dispatch_depth;
extern int been_there_done_that;

// The dispatcher behind main: never returns.
[[noreturn]] void qv_dispatch_main(int argc, char **argv);
void run_applet_by_name(const char *name, int argc, char **argv);
const applet_entry *find_applet_by_name(const char *name);
const char *qv_usage_text(const applet_entry *a);
// Writes current_applet's usage text on standard error (the library's
// usage hook while an applet runs).
void qv_print_usage();
