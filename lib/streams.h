// Standard-stream helpers that report a failure instead of losing it, and
// the bounded string copy.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "lib/types.h"

FILE *qv_xfopen(const char *path, const char *mode);
void qv_xferror(FILE *stream, const char *name);
void qv_xferror_stdout();
void qv_xfflush_stdout();
// Flushes standard output and exits with the status, or with 1 when the
// output was lost.
[[noreturn]] void qv_fflush_stdout_and_exit(int status);
int qv_fclose_nonstdin(FILE *stream);
int qv_vfprintf(FILE *stream, const char *fmt, va_list ap) QV_PRINTF(2, 0);
int qv_printf(const char *fmt, ...) QV_PRINTF(1, 2);
size_t qv_strlen(const char *s);
// Copies at most size-1 characters and always terminates.
char *safe_strncpy(char *dst, const char *src, size_t size);
