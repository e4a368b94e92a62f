// Fixed-width names and the printf-format check every header of the
// library uses.
#pragma once

#include <cstdint>

typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;

#define QV_PRINTF(f, a) __attribute__((format(printf, f, a)))
