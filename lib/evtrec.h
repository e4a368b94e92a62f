#pragma once
// Event-record log call of the platform's log library: one printf-style
// record as one datagram "<L><TL>text" on the log daemon's socket
// "/var/log". Kept behind this one call so the target's own library can be
// linked in its place.

#include "lib/types.h"

// level 0..7, type 1..8; otherwise "fail to write log, logType = %d out of
// range" on stdout and nothing is sent. Returns 0 when the record was
// handed to the socket, -1 otherwise; callers ignore it.
int evtrecd(int level, int type, const char *fmt, ...) QV_PRINTF(3, 4);

// Every record of the DHCP daemons has this type.
constexpr int EVTREC_TYPE_DHCP = 2;
