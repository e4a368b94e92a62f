// Fixed-width names and the printf-format check every header of the
// library uses.
#pragma once

#include <cstdint>

typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;

#define QV_PRINTF(f, a) __attribute__((format(printf, f, a)))

// A global that every start writes: it goes with the initialised data,
// whose page the loader writes anyway, rather than taking a page of the
// zero-filled area (a page fault more on each start) for itself.
#define QV_STARTUP_DATA [[gnu::section(".data.startup")]]
