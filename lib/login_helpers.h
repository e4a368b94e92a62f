// Log-in helpers shared by getty and login: the greeting, the password
// prompt and check, the change of identity, the log-in environment and the
// start of the user's shell.
#pragma once

struct passwd;

// Issue file with its escapes, each newline written as "\n\r"; a missing
// file prints only the leading "\r\n".
void print_login_issue(const char *issue_file, const char *tty);
// "HOSTNAME login: " on standard output.
void print_login_prompt();

// Reads one line from descriptor 0 with echo off into a static 256-byte
// buffer (the next call clears it). timeout 0 means no limit. Null on end
// of input, error or time-out.
char *qv_askpass(int timeout, const char *prompt);
void askpass_alarm_handler(int sig);

// 1 when the typed password is right or none is needed, else 0.
int correct_password(const passwd *pw);

// Null on success, else a fixed text naming the step that failed.
const char *change_identity_e2str(const passwd *pw);
void change_identity(const passwd *pw);

void setup_environment(const char *shell, int loginshell, int changeenv, const passwd *pw);
void setenv_or_die(const char *name, const char *value);

[[noreturn]] void run_shell(const char *shell, int loginshell, const char *command,
                            const char **additional_args);
