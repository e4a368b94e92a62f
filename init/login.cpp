// login: ask for a name and password on the terminal, check them against
// the passwd and shadow databases, apply the root-terminal and maintenance
// rules, hand the terminal to the user and start the user's shell as a
// login shell.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "core/entries.h"
#include "init/login_input.h"
#include "lib/libqv.h"
#include "lib/login_helpers.h"

namespace {

#define LOGIN_TIMEOUT 60
#define LOGIN_STR2(x) #x
#define LOGIN_STR(x) LOGIN_STR2(x)

constexpr int LOGIN_MAX_ATTEMPTS = 3;
constexpr int LOGIN_MAX_EMPTY = 10;
constexpr int LOGIN_FAIL_DELAY = 3;

// The terminal as login found it: the time-out puts it back (echo on)
// even when it fires while the password prompt has echo off.
struct termios login_saved_tio;
volatile sig_atomic_t login_have_tio;

constexpr char login_opts[] = "f:h:p";

// The copy of the user's passwd record that login works on.
struct login_user {
    passwd pw;
    bool known;
};

void free_user(login_user *u) {
    free(u->pw.pw_name);
    free(u->pw.pw_passwd);
    free(u->pw.pw_gecos);
    free(u->pw.pw_dir);
    free(u->pw.pw_shell);
    memset(u, 0, sizeof *u);
}

void look_up_user(login_user *u, const char *name, bool overlong) {
    free_user(u);
    const passwd *pw = overlong ? nullptr : getpwnam(name);
    if (pw) {
        u->pw.pw_name = qv_xstrdup(pw->pw_name);
        u->pw.pw_passwd = qv_xstrdup(pw->pw_passwd ? pw->pw_passwd : "");
        u->pw.pw_uid = pw->pw_uid;
        u->pw.pw_gid = pw->pw_gid;
        u->pw.pw_gecos = qv_xstrdup(pw->pw_gecos ? pw->pw_gecos : "");
        u->pw.pw_dir = qv_xstrdup(pw->pw_dir ? pw->pw_dir : "");
        u->pw.pw_shell = qv_xstrdup(pw->pw_shell ? pw->pw_shell : "");
        u->known = true;
    } else {
        u->pw.pw_name = qv_xstrdup("UNKNOWN");
        u->pw.pw_passwd = qv_xstrdup("!");
        u->pw.pw_uid = static_cast<uid_t>(-1);
        u->pw.pw_gid = static_cast<gid_t>(-1);
        u->pw.pw_gecos = qv_xstrdup("");
        u->pw.pw_dir = qv_xstrdup("");
        u->pw.pw_shell = qv_xstrdup("");
        u->known = false;
    }
}

bool lock_mark(const char *p) { return p && (p[0] == '!' || p[0] == '*'); }

// Locked in passwd, or through the shadow hash that "x" points to.
bool account_locked(const passwd *pw) {
    if (lock_mark(pw->pw_passwd)) return true;
    if (strcmp(pw->pw_passwd, "x") == 0) {
        const spwd *sp = getspnam(pw->pw_name);
        if (sp && lock_mark(sp->sp_pwdp)) return true;
    }
    return false;
}

// Root may log in on the terminals "/etc/securetty" lists. Only a missing
// file lifts the restriction; one that exists but cannot be read refuses.
bool root_terminal_allowed(const char *tty) {
    FILE *fp = fopen(qv_path_securetty_file, "r");
    if (!fp) return errno == ENOENT;
    bool allowed = root_terminal_listed(fp, tty);
    fclose(fp);
    return allowed;
}

void pause_after_failure() {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= LOGIN_FAIL_DELAY) break;
        sleep(LOGIN_FAIL_DELAY);
    }
}

// Shows "/etc/nologin" when it exists. Returns true when it does.
bool show_nologin() {
    FILE *fp = fopen(qv_path_nologin_file, "r");
    if (!fp && errno == ENOENT) return false;
    bool shown = false;
    if (fp) {
        int c;
        while ((c = getc(fp)) != EOF) {
            if (c == '\n')
                fputs("\r\n", stdout);
            else
                putchar(c);
        }
        shown = !ferror(fp);
        fclose(fp);
    }
    if (!shown) fputs("\r\nSystem closed for routine maintenance.\r\n", stdout);
    fflush(stdout);
    return true;
}

void show_motd() {
    FILE *fp = fopen(qv_path_motd_file, "r");
    if (!fp) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) fwrite(buf, 1, n, stdout);
    fclose(fp);
    fflush(stdout);
}

void login_on_timeout(int) {
    static constexpr char msg[] = "\nLogin timed out after " LOGIN_STR(LOGIN_TIMEOUT) " seconds.\n";
    if (login_have_tio) tcsetattr(0, TCSANOW, &login_saved_tio);
    ssize_t r = write(2, msg, sizeof msg - 1);
    (void)r;
    _exit(0);
}

// The terminal on descriptor 0 without "/dev/", or "UNKNOWN".
void terminal_name(char *tty, size_t size) {
    const char *tn = ttyname(0);
    if (tn && strncmp(tn, "/dev/", 5) == 0)
        safe_strncpy(tty, tn + 5, size);
    else if (tn && tn[0] == '/')
        safe_strncpy(tty, tn, size);
    else
        safe_strncpy(tty, "UNKNOWN", size);
}

// Up to three attempts at a name and its password; true with *user the
// account that passed.
bool authenticate(login_options *o, const char *tty, const char *fromhost, login_user *user) {
    bool fflag = o->preauthenticated;
    memset(user, 0, sizeof *user);
    for (int count = 0;;) {
        bool failed = false;
        if (!o->username[0] && !read_login_name(o->username, &o->overlong)) return false;

        look_up_user(user, o->username, o->overlong);
        if (!user->known) {
            failed = true;
            fflag = false;
        }
        if (account_locked(&user->pw)) failed = true;

        if (fflag) {
            fflag = false;
            if (!failed) return true;
        } else {
            if (user->pw.pw_uid == 0 && !failed && !root_terminal_allowed(tty)) failed = true;
            if (user->pw.pw_passwd[0] && !correct_password(&user->pw)) failed = true;
            if (!failed) return true;
        }

        pause_after_failure();
        puts("Login incorrect");
        fflush(stdout);
        o->username[0] = '\0';
        o->overlong = false;
        if (++count == LOGIN_MAX_ATTEMPTS) {
            syslog(LOG_WARNING, "invalid password for `%s'%s\n", user->pw.pw_name, fromhost);
            return false;
        }
    }
}

// Where a log line says the attempt came from.
void origin_text(char *text, size_t size, const char *tty, const char *host) {
    if (host)
        snprintf(text, size, " on `%.100s' from `%.200s'", tty, host);
    else
        snprintf(text, size, " on `%.100s'", tty);
}

// Under "/etc/nologin" only root comes in, told so.
bool maintenance_lets_in(const passwd *pw) {
    if (!show_nologin()) return true;
    if (pw->pw_uid != 0) return false;
    fputs("\r\n[Disconnect bypassed -- root login allowed.]\r\n", stdout);
    fflush(stdout);
    return true;
}

// The terminal becomes the user's, only theirs to read and write.
void hand_over_terminal(const char *tty, const passwd *pw) {
    char full_tty[200];
    if (tty[0] == '/')
        snprintf(full_tty, sizeof full_tty, "%.198s", tty);
    else
        snprintf(full_tty, sizeof full_tty, "/dev/%.193s", tty);
    struct stat st_path, st_fd;
    if (stat(full_tty, &st_path) != 0 || fstat(0, &st_fd) != 0 || !S_ISCHR(st_path.st_mode) ||
        st_path.st_rdev != st_fd.st_rdev)
        syslog(LOG_ERR, "unable to determine TTY name, got %s\n", full_tty);
    // Through descriptor 0: that is the terminal the user sits at, whatever
    // the name above led to.
    int r = fchown(0, pw->pw_uid, pw->pw_gid);
    r |= fchmod(0, 0600);
    (void)r;
}

// The user's terminal, identity and environment, then the user's shell.
[[noreturn]] void start_session(const passwd *pw, const char *tty, const char *fromhost,
                                bool keep_environment) {
    hand_over_terminal(tty, pw);
    change_identity(pw);

    const char *shell = pw->pw_shell;
    if (!shell || !shell[0]) shell = qv_default_login_shell + 1;
    setup_environment(shell, 1, !keep_environment, pw);

    show_motd();

    qv_set_signals({SIGALRM}, SIG_DFL);
    if (pw->pw_uid == 0) syslog(LOG_INFO, "root login %s\n", fromhost);

    run_shell(shell, 1, nullptr, nullptr);
}

} // namespace

bool read_login_name(char *name, bool *overlong) {
    for (int empty = 0;;) {
        print_login_prompt();
        // Cleared first, so a newline found anywhere in it was read now: a
        // NUL byte in the line (a BREAK on a serial line reads as one) is
        // not taken for a line too long for the buffer.
        char line[1023];
        memset(line, 0, sizeof line);
        if (!fgets(line, sizeof line, stdin)) return false;
        if (!memchr(line, '\n', sizeof line)) {
            // Given up on: the rest of the line is not left to whatever
            // reads the terminal next.
            if (!feof(stdin) && !ferror(stdin)) qv_discard_line_rest(0);
            return false;
        }
        const char *p = line;
        while (isspace(static_cast<unsigned char>(*p))) p++;
        size_t len = 0;
        while (isgraph(static_cast<unsigned char>(p[len]))) len++;
        if (len > 0) {
            *overlong = len > LOGIN_NAME_SIZE - 1;
            size_t keep = *overlong ? LOGIN_NAME_SIZE - 1 : len;
            memcpy(name, p, keep);
            name[keep] = '\0';
            return true;
        }
        if (++empty >= LOGIN_MAX_EMPTY) return false;
    }
}

bool root_terminal_listed(FILE *fp, const char *tty) {
    char buf[4096];
    bool allowed = false;
    bool continuation = false;
    while (fgets(buf, sizeof buf, fp)) {
        size_t len = strlen(buf);
        bool whole = len > 0 && buf[len - 1] == '\n';
        // The rest of an overlong line is not a line of its own.
        bool skip = continuation;
        continuation = !whole && !feof(fp);
        if (skip) continue;
        while (len > 0 && isspace(static_cast<unsigned char>(buf[len - 1]))) buf[--len] = '\0';
        if (len == 0 || buf[0] == '#') continue;
        if (strcmp(buf, tty) == 0) {
            allowed = true;
            break;
        }
    }
    return allowed && !ferror(fp);
}

int login_parse_args(int argc, char **argv, bool real_root, login_options *o, const char **error) {
    memset(o, 0, sizeof *o);
    const char *user = nullptr;
    int c;
    while ((c = qv_getopt(argc, argv, login_opts, qv_applet_long_options)) != -1) {
        switch (c) {
        case 'f': user = optarg; break;
        case 'h': o->host = optarg; break;
        case 'p': o->keep_environment = true; break;
        default: return LOGIN_ARGS_USAGE;
        }
    }
    if (user) {
        // The name must be an argument of its own: "-fNAME" is refused.
        bool separate = false;
        for (int i = 1; i < argc; i++)
            if (argv[i] == user) separate = true;
        if (!separate) return LOGIN_ARGS_USAGE;
        if (!real_root) {
            *error = "-f permission denied";
            return LOGIN_ARGS_FAIL;
        }
        o->preauthenticated = true;
        o->overlong = strlen(user) > LOGIN_NAME_SIZE - 1;
        safe_strncpy(o->username, user, sizeof o->username);
    }
    if (optind < argc) {
        o->overlong = strlen(argv[optind]) > LOGIN_NAME_SIZE - 1;
        safe_strncpy(o->username, argv[optind], sizeof o->username);
    }
    // Only a name given on the command line is pre-authenticated: an empty
    // one would otherwise let whatever name is typed at the prompt in
    // without a password.
    if (!o->username[0]) o->preauthenticated = false;
    return LOGIN_ARGS_OK;
}

int login_main(int argc, char **argv) {
    login_have_tio = tcgetattr(0, &login_saved_tio) == 0;
    qv_set_signals({SIGALRM}, login_on_timeout);
    alarm(LOGIN_TIMEOUT);

    login_options o;
    const char *error = nullptr;
    int status = login_parse_args(argc, argv, getuid() == 0, &o, &error);
    if (status == LOGIN_ARGS_USAGE) qv_show_usage();
    if (status == LOGIN_ARGS_FAIL) qv_error_msg_and_die("%s", error);

    if (!isatty(0) || !isatty(1) || !isatty(2)) return 1;
    // Names are read unbuffered: nothing of the terminal's input waits in
    // a buffer here, so the rest of a line given up on is found (and
    // dropped) on descriptor 0, which the password read uses too.
    setvbuf(stdin, nullptr, _IONBF, 0);

    char tty[4096];
    terminal_name(tty, sizeof tty);
    char fromhost[512];
    origin_text(fromhost, sizeof fromhost, tty, o.host);

    setpgrp();
    openlog("login", LOG_PID | LOG_CONS | LOG_NOWAIT, LOG_AUTH);

    login_user user;
    if (!authenticate(&o, tty, fromhost, &user)) return 1;
    alarm(0);
    if (!maintenance_lets_in(&user.pw)) return 1;

    start_session(&user.pw, tty, fromhost, o.keep_environment);
}
