// Log-in helpers: greeting, password entry and check, identity, the
// log-in environment and the user's shell.
#include "lib/login_helpers.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "lib/libqv.h"

namespace {

char askpass_buf[256];

// A name that fits the host-name limit (64) is printed whole: the buffer
// has room for the terminating NUL even when gethostname fills it.
void put_host_name() {
    char buf[65];
    memset(buf, 0, sizeof buf);
    gethostname(buf, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    fputs(buf, stdout);
}

// Wipes a secret so that the compiler cannot drop the stores.
void wipe(void *p, size_t n) { explicit_bzero(p, n); }

// Compares without stopping at the first difference, so the time taken
// does not tell how much of a guess was right.
int same_text(const char *a, const char *b) {
    size_t la = strlen(a);
    size_t lb = strlen(b);
    unsigned diff = la == lb ? 0 : 1;
    for (size_t i = 0; i < la; i++) {
        unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(a[i]) ^ cb;
    }
    return diff == 0;
}

} // namespace

void print_login_issue(const char *issue_file, const char *tty) {
    time_t now = time(nullptr);
    struct utsname uts;
    if (uname(&uts) != 0) memset(&uts, 0, sizeof uts);

    puts("\r");
    FILE *fp = fopen(issue_file, "r");
    if (!fp) return;

    char buf[256];
    int c;
    while ((c = getc(fp)) != EOF) {
        if (c == '\n') {
            fputs("\n\r", stdout);
            continue;
        }
        if (c != '\\' && c != '%') {
            putchar(c);
            continue;
        }
        c = getc(fp);
        if (c == EOF) break;
        switch (c) {
        case 's':
            fputs(uts.sysname, stdout);
            break;
        case 'n':
            fputs(uts.nodename, stdout);
            break;
        case 'r':
            fputs(uts.release, stdout);
            break;
        case 'v':
            fputs(uts.version, stdout);
            break;
        case 'm':
            fputs(uts.machine, stdout);
            break;
        case 'h':
            memset(buf, 0, sizeof buf);
            gethostname(buf, sizeof buf - 1);
            buf[sizeof buf - 1] = '\0';
            fputs(buf, stdout);
            break;
        case 'D':
        case 'o':
            memset(buf, 0, sizeof buf);
            getdomainname(buf, sizeof buf - 1);
            buf[sizeof buf - 1] = '\0';
            fputs(buf, stdout);
            break;
        case 'd':
        case 't': {
            struct tm tm;
            if (localtime_r(&now, &tm) &&
                strftime(buf, sizeof buf, c == 'd' ? "%A, %d %B %Y" : "%H:%M:%S", &tm) > 0)
                fputs(buf, stdout);
            break;
        }
        case 'l':
            fputs(tty, stdout);
            break;
        default:
            putchar(c);
            break;
        }
    }
    fclose(fp);
    fflush(stdout);
}

void print_login_prompt() {
    put_host_name();
    fputs(" login: ", stdout);
    fflush(stdout);
}

void askpass_alarm_handler(int) {}

char *qv_askpass(int timeout, const char *prompt) {
    struct termios old;
    bool have_tio = tcgetattr(0, &old) == 0;

    wipe(askpass_buf, sizeof askpass_buf);
    // Echo goes off before the prompt appears: whatever is typed as soon
    // as it shows must not be echoed in clear.
    if (have_tio) {
        struct termios tio = old;
        tio.c_iflag &= ~(IUCLC | IXON | IXANY | IXOFF);
        tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | TOSTOP);
        tcsetattr(0, TCSANOW, &tio);
    }
    fputs(prompt, stdout);
    fflush(stdout);

    struct sigaction old_sa;
    if (timeout) {
        // No SA_RESTART: the alarm must end the read.
        qv_set_signals({SIGALRM}, askpass_alarm_handler, 0, &old_sa);
        alarm(static_cast<unsigned>(timeout));
    }

    char *ret = nullptr;
    ssize_t n = read(0, askpass_buf, sizeof askpass_buf - 1);
    // A line longer than the buffer: its rest is no answer to what is asked
    // next (it would be taken at once as the next name).
    if (n == ssize_t(sizeof askpass_buf - 1) && !memchr(askpass_buf, '\n', size_t(n)))
        qv_discard_line_rest(0);
    if (n > 0) {
        askpass_buf[n] = '\0';
        askpass_buf[strcspn(askpass_buf, "\r\n")] = '\0';
        ret = askpass_buf;
    }

    if (timeout) {
        alarm(0);
        qv_restore_signals({SIGALRM}, &old_sa);
    }
    if (have_tio) tcsetattr(0, TCSANOW, &old);
    putchar('\n');
    fflush(stdout);
    return ret;
}

int correct_password(const passwd *pw) {
    const char *correct = pw->pw_passwd;
    if (correct && (strcmp(correct, "x") == 0 || strcmp(correct, "*") == 0)) {
        struct spwd *sp = getspnam(pw->pw_name);
        if (!sp) qv_error_msg_and_die("no valid shadow password");
        correct = sp->sp_pwdp;
    }
    if (!correct || correct[0] == '\0') return 1;

    char *typed = qv_askpass(0, "Password: ");
    if (!typed) {
        wipe(askpass_buf, sizeof askpass_buf);
        return 0;
    }
    const char *encrypted = crypt(typed, correct);
    wipe(askpass_buf, sizeof askpass_buf);
    // No hash at all, the library's failure token ("*0", "*1"), or a stored
    // field that marks a locked account never matches.
    if (!encrypted || encrypted[0] == '*') return 0;
    if (correct[0] == '!' || correct[0] == '*') return 0;
    return same_text(encrypted, correct);
}

const char *change_identity_e2str(const passwd *pw) {
    if (initgroups(pw->pw_name, pw->pw_gid) == -1) return "cannot set groups";
    endgrent();
    if (setgid(pw->pw_gid) != 0) return "cannot set group id";
    if (setuid(pw->pw_uid) != 0) return "cannot set user id";
    return nullptr;
}

void change_identity(const passwd *pw) {
    const char *err = change_identity_e2str(pw);
    if (err) qv_perror_msg_and_die("%s", err);
}

void setenv_or_die(const char *name, const char *value) {
    if (setenv(name, value, 1) != 0) qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
}

void setup_environment(const char *shell, int loginshell, int changeenv, const passwd *pw) {
    if (loginshell) {
        if (chdir(pw->pw_dir) != 0) {
            if (chdir("/") != 0) {
                syslog(LOG_WARNING, "unable to cd to `%s' for user `%s'\n", pw->pw_dir,
                       pw->pw_name);
                qv_error_msg_and_die("cannot cd to home directory or /");
            }
            fputs("warning: cannot change to home directory\n", stderr);
        }
        // Keep a copy: clearing the environment may free the old text.
        const char *term = getenv("TERM");
        char *saved_term = term ? qv_xstrdup(term) : nullptr;
        clearenv();
        if (saved_term) {
            setenv_or_die("TERM", saved_term);
            free(saved_term);
        }
        setenv_or_die("HOME", pw->pw_dir);
        setenv_or_die("SHELL", shell);
        setenv_or_die("USER", pw->pw_name);
        setenv_or_die("LOGNAME", pw->pw_name);
        setenv_or_die("PATH", pw->pw_uid == 0 ? "/usr/sbin:/bin:/usr/bin:/sbin" : "/bin:/usr/bin");
    } else if (changeenv) {
        setenv_or_die("HOME", pw->pw_dir);
        setenv_or_die("SHELL", shell);
        if (pw->pw_uid != 0) {
            setenv_or_die("USER", pw->pw_name);
            setenv_or_die("LOGNAME", pw->pw_name);
        }
    }
}

void run_shell(const char *shell, int loginshell, const char *command,
               const char **additional_args) {
    size_t extra = 0;
    if (additional_args)
        while (additional_args[extra]) extra++;
    const char **args = static_cast<const char **>(xmalloc(sizeof(char *) * (extra + 4)));

    char *copy = qv_xstrdup(shell);
    char *base = qv_get_last_path_component(copy);
    if (loginshell) {
        char *dashed;
        qv_xasprintf(&dashed, "-%s", base);
        args[0] = dashed;
    } else {
        args[0] = base;
    }
    size_t i = 1;
    if (command) {
        args[i++] = "-c";
        args[i++] = command;
    }
    for (size_t j = 0; j < extra; j++) args[i++] = additional_args[j];
    args[i] = nullptr;

    execv(shell, const_cast<char *const *>(args));
    qv_perror_msg_and_die("cannot run %s", shell);
}
