// Checked allocation: a failure ends the process with "memory exhausted"
// instead of handing NULL back.
#pragma once

#include <cstddef>

#include "lib/types.h"

void *xmalloc(size_t size);
void *xrealloc(void *block, size_t size);
void *xcalloc(size_t count, size_t size);
char *qv_xstrdup(const char *s);
char *qv_xstrndup(const char *s, size_t n);
int qv_xasprintf(char **result, const char *fmt, ...) QV_PRINTF(2, 3);
