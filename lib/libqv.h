// The whole shared library in one include: applets may include this or
// only the headers of the areas they use.
#pragma once

#include "lib/alloc.h"
#include "lib/evtrec.h"
#include "lib/iface.h"
#include "lib/io.h"
#include "lib/login_helpers.h"
#include "lib/messages.h"
#include "lib/net.h"
#include "lib/options.h"
#include "lib/paths.h"
#include "lib/procps.h"
#include "lib/signals.h"
#include "lib/streams.h"
#include "lib/system.h"
#include "lib/term.h"
#include "lib/types.h"
