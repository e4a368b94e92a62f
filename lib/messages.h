// Diagnostics with the applet-name prefix, the one exit path of the
// library, and the texts and paths several applets share.
#pragma once

#include <cstdarg>

#include "lib/types.h"

// The running applet's name: the prefix of every message below. The
// dispatcher sets it before the applet runs.
extern const char *qv_applet_name;

extern const int qv_default_error_retval;

// Every exit of the library goes through qv_exit. A hook, when set, runs
// instead of the C library's exit and must not return: a fork or vfork
// child points it at _exit (no flush, none of the parent's exit handlers),
// the shell at its own exit path.
extern void (*qv_exit_hook)(int status);
[[noreturn]] void qv_exit(int status);

// Arrays rather than pointers: nothing to relocate at start-up.
extern const char qv_msg_full_version[];
extern const char qv_msg_memory_exhausted[];
extern const char qv_msg_invalid_date[];
extern const char qv_msg_write_error[];
extern const char qv_msg_can_not_create_raw_socket[];
extern const char qv_msg_perm_denied_are_you_root[];
extern const char qv_msg_standard_input[];
extern const char qv_msg_standard_output[];
extern const char qv_path_nologin_file[];
extern const char qv_path_securetty_file[];
extern const char qv_path_motd_file[];
extern const char qv_default_login_shell[];
extern const char qv_path_mtab_file[13];
extern const char qv_INET_default[8];

// "NAME: text" on standard error (standard output flushed first); the
// perror forms add ": " and the error number's text, the herror forms the
// resolver's; the _and_die forms end the process with status 1.
void qv_verror_msg(const char *fmt, va_list ap) QV_PRINTF(1, 0);
void qv_error_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_error_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);
void qv_vperror_msg(const char *fmt, va_list ap) QV_PRINTF(1, 0);
void qv_perror_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_perror_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);
void qv_vherror_msg(const char *fmt, va_list ap) QV_PRINTF(1, 0);
void qv_herror_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_herror_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);
