// Diagnostics: one prefix (the applet name), one destination (standard
// error), standard output flushed first so messages follow earlier output.
#include "lib/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

QV_STARTUP_DATA const char *qv_applet_name;
const int qv_default_error_retval = 1;

void (*qv_exit_hook)(int status);

void qv_exit(int status)
{
    // Without a hook, exit runs the registered exit handlers and flushes the stdio streams.
    if (qv_exit_hook)
        qv_exit_hook(status);
    exit(status);
}

const char qv_msg_full_version[] = "Qorvane v1.01 (2012.11.01-11:18+0000) multi-call binary";
const char qv_msg_memory_exhausted[] = "memory exhausted";
const char qv_msg_invalid_date[] = "invalid date `%s'";
const char qv_msg_write_error[] = "Write Error";
const char qv_msg_can_not_create_raw_socket[] = "can`t create raw socket";
const char qv_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char qv_msg_standard_input[] = "standard input";
const char qv_msg_standard_output[] = "standard output";
const char qv_path_nologin_file[] = "/etc/nologin";
const char qv_path_securetty_file[] = "/etc/securetty";
const char qv_path_motd_file[] = "/etc/motd";
const char qv_default_login_shell[] = "-/bin/sh";
// The size counts the terminating zero, 12 characters and 1, and must match the declaration in the
// header.
const char qv_path_mtab_file[13] = "/proc/mounts";
const char qv_INET_default[8] = "default";

static const char *applet_prefix()
{
    return qv_applet_name ? qv_applet_name : "qorvane";
}

// Uses up ap: the caller still owns it, must call va_end and cannot read arguments from it again.
void qv_verror_msg(const char *fmt, va_list ap)
{
    fflush(stdout);
    fprintf(stderr, "%s: ", applet_prefix());
    vfprintf(stderr, fmt, ap);
}

void qv_error_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_verror_msg(fmt, ap);
    va_end(ap);
    putc('\n', stderr);
}

void qv_error_msg_and_die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_verror_msg(fmt, ap);
    va_end(ap);
    putc('\n', stderr);
    qv_exit(qv_default_error_retval);
}

// The error number is read before anything is flushed or printed, so the
// text is the one of the caller's failure, not of the flush.
void qv_vperror_msg(const char *fmt, va_list ap)
{
    int e = errno;
    // A null or empty format leaves just the prefix and the error text, without a second colon.
    if (fmt == nullptr)
        fmt = "";
    qv_verror_msg(fmt, ap);
    fprintf(stderr, "%s%s\n", *fmt ? ": " : "", strerror(e));
}

void qv_perror_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_vperror_msg(fmt, ap);
    va_end(ap);
}

void qv_perror_msg_and_die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_vperror_msg(fmt, ap);
    va_end(ap);
    qv_exit(qv_default_error_retval);
}

void qv_vherror_msg(const char *fmt, va_list ap)
{
    // Saved first, as with errno above, so that nothing done while printing can change it.
    int h = h_errno;
    if (fmt == nullptr)
        fmt = "";
    qv_verror_msg(fmt, ap);
    fprintf(stderr, "%s%s\n", *fmt ? ": " : "", hstrerror(h));
}

void qv_herror_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_vherror_msg(fmt, ap);
    va_end(ap);
}

void qv_herror_msg_and_die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_vherror_msg(fmt, ap);
    va_end(ap);
    qv_exit(qv_default_error_retval);
}
