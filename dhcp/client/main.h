#pragma once
// vavuve's command line.

#include "lib/types.h"

struct vavuve_options {
    u8 foreground;             // -f
    u8 quit_after_lease;       // -q
    u8 abort_if_no_lease;      // -n
    u8 background_if_no_lease; // -b
    const char *interface;     // -i, "eth0"
    const char *pidfile;       // -p, none
    const char *script;        // -s, stored and never used
    const char *clientid;      // -c text, or null
    bool no_clientid;          // -C
    const char *hostname;      // -H or -h text, or null
    u32 requested_ip;          // -r (network order), 0 when none or unreadable
    int unicast;               // -u
};

// What the command line asks for.
enum { VAVUVE_RUN, VAVUVE_VERSION, VAVUVE_USAGE };

// Fills the options from the command line (getopt_long from optind on).
// VAVUVE_USAGE for an unknown option and for -c with -C.
int vavuve_parse_options(int argc, char **argv, vavuve_options *opts);
