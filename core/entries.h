// The entry function of every applet, declared from the one applet table.
// Each applet's file includes this, and the product code is built with
// -Wmissing-declarations: an entry with a misspelt name or another
// signature is a build error, not a silent placeholder.
#pragma once

#define APPLET(n, f, d, p, u) int f(int argc, char **argv);
#define APPLET_SHARED(n, f, d, p, u)
#include "core/applets.def"
#undef APPLET
#undef APPLET_SHARED
