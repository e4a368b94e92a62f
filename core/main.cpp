#include "core/applets.h"

// C++ forbids calling main again: the multi-call entry re-enters the
// dispatcher instead.
int main(int argc, char **argv) { qv_dispatch_main(argc, argv); }
