// Start-up, signals, traps and the command cycle: msh_main sets the shell
// up from its arguments and environment, then parses and runs one command
// after another until the input ends or a command leaves.
#include "shell/cycle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/entries.h"
#include "lib/libqv.h"
#include "shell/area.h"
#include "shell/cmdedit.h"
#include "shell/exec.h"
#include "shell/input.h"
#include "shell/lexer.h"
#include "shell/parser.h"
#include "shell/redir.h"
#include "shell/vars.h"

extern char **environ;

namespace msh {

int interactive_mode;
volatile sig_atomic_t interrupted;
int heed_interrupt = 1;
int in_parse;
char *trap_commands[TRAP_SIGNALS];
unsigned char trapped_signals[TRAP_SIGNALS];

namespace {

volatile sig_atomic_t pending_signals[TRAP_SIGNALS];
volatile sig_atomic_t any_pending;
unsigned char inherited_ignore[TRAP_SIGNALS];
char *last_exported_path;

void install(int n, void (*action)(int)) {
    // No SA_RESTART: a blocking read or wait returns, and the shell acts
    // on the flag the handler set.
    qv_set_signals({n}, action);
    note_caught(n, action != SIG_IGN && action != SIG_DFL);
}

void leave() {
    exec_replaces_shell = 0;
    shell_exit_now();
}

void set_default(shell_variable *v, const char *value) {
    if (is_unset(v))
        set_variable(v, value);
}

// The default shell: the path after the dash of the login shell text.
const char *shell_path() { return qv_default_login_shell + 1; }

void push_profile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    fd = move_fd_up(fd);
    if (fd >= 0)
        push_file_input(fd);
}

} // namespace

int ignored_at_start(int n) { return n > 0 && n < TRAP_SIGNALS && inherited_ignore[n]; }

void trap_signal_handler(int n) {
    if (n > 0 && n < TRAP_SIGNALS) {
        pending_signals[n] = 1;
        any_pending = 1;
    }
}

void interrupt_handler(int) { interrupted = 1; }

void set_signal_action(int n, void (*action)(int)) {
    if (n <= 0 || n >= TRAP_SIGNALS)
        return;
    struct sigaction old;
    if (qv_set_signals({n}, SIG_IGN, 0, &old) < 0)
        return;
    if (old.sa_handler != SIG_IGN || trapped_signals[n]) {
        trapped_signals[n] = 1;
        install(n, action);
    } else {
        // Ignored by the shell's parent: it stays ignored.
        inherited_ignore[n] = 1;
    }
}

int traps_pending() { return any_pending; }

int trap_texts_pending() {
    if (!any_pending)
        return 0;
    for (int n = 1; n < TRAP_SIGNALS; n++)
        if (pending_signals[n] && trap_commands[n])
            return 1;
    return 0;
}

namespace {
void (*lent_actions[2])(int);
constexpr int lent_signals[2] = {SIGINT, SIGQUIT};
} // namespace

void lend_interrupt_signals() {
    for (int i = 0; i < 2; i++) {
        struct sigaction old;
        sigaction(lent_signals[i], nullptr, &old);
        lent_actions[i] = old.sa_handler;
        set_signal_action(lent_signals[i], SIG_DFL);
    }
}

void take_back_interrupt_signals() {
    for (int i = 0; i < 2; i++)
        set_signal_action(lent_signals[i], lent_actions[i]);
}

void run_trap(int n) {
    if (!trap_commands[n])
        return;
    // A copy: the trap may replace its own text.
    char *text = area_copy_text(trap_commands[n], current_area);
    if (n == 0)
        trap_commands[0] = nullptr;
    input_argument a = string_argument(text, false);
    run_input(&a, read_string_newline);
}

void run_pending_traps() {
    while (any_pending) {
        any_pending = 0;
        for (int n = 1; n < TRAP_SIGNALS; n++) {
            if (pending_signals[n]) {
                pending_signals[n] = 0;
                run_trap(n);
            }
        }
    }
}

void check_interrupt() {
    if (!interrupted)
        return;
    if (interactive_mode) {
        if (in_parse) {
            // The command being read is dropped.
            write(2, "\n", 1);
            unwind_to_fail_jump();
        }
        return;
    }
    if (heed_interrupt)
        leave();
}

namespace {

// After a failed parse or an unwinding to the command cycle.
void abandon_command(landing *land) {
    landing_restore(land);
    while (env.link)
        pop_environment();
    discard_pending_here_documents();
    if (!interactive_mode && interrupted)
        leave();
    in_parse = 0;
    interrupted = 0;
    fail_jump = nullptr;
}

} // namespace

void run_one_command() {
    while (env.link)
        pop_environment();
    current_area = 1;
    free_here_documents(1);
    release_area(1);
    merge_free_cells();
    command_words = nullptr;
    redirection_list = nullptr;
    env.error_jump = nullptr;
    env.line_pointer = token_text;
    syntax_error_count = 0;
    open_constructs = 0;
    input_open = 0;
    in_parse = 1;
    interrupted = 0;
    exec_replaces_shell = 0;
    loop_frames = nullptr;
    landing land;
    landing_record(&land);
    if (sigsetjmp(land.jb, 0)) {
        abandon_command(&land);
        return;
    }
    fail_jump = &land.jb;
    if (parse_input() || interrupted) {
        abandon_command(&land);
        return;
    }
    in_parse = 0;
    loop_frames = nullptr;
    interrupted = 0;
    exec_replaces_shell = 0;
    if (!option_flags[int('n')])
        execute_node(parse_result, nullptr, nullptr, 0);
    if (!interactive_mode && interrupted)
        leave();
    run_pending_traps();
    fail_jump = nullptr;
}

} // namespace msh

using namespace msh;

namespace {

// Library code that ends the process goes through the shell's own exit.
void library_exit(int status) {
    exit_status = status;
    exec_replaces_shell = 0;
    shell_exit_now();
}

} // namespace

int msh_main(int argc, char **argv) {
    qv_exit_hook = library_exit;
    // An interrupt while a terminal line is edited gives the line up.
    cmdedit_interrupt_flag = &interrupted;
    init_arena();
    env.line_pointer = token_text;
    env.io_base = 0;
    env.io_top = -1;
    env.fd_floor = FD_FLOOR;

    // The environment: every valid NAME=value becomes an exported
    // variable; IFS is never taken from it.
    for (char **e = environ; e && *e; e++) {
        if (strncmp(*e, "IFS=", 4) == 0)
            continue;
        assign_word(*e, 0);
        export_variable(find_variable(*e));
    }
    for (int fd = FD_FLOOR; fd < FD_FLOOR + 10; fd++)
        close(fd);
    current_area = 1;

    var_shell = find_variable("SHELL");
    set_default(var_shell, shell_path());
    export_variable(var_shell);
    var_home = find_variable("HOME");
    set_default(var_home, "/");
    export_variable(var_home);
    set_variable(find_variable("$"), unsigned_to_text(unsigned(getpid())));
    var_path = find_variable("PATH");
    set_default(var_path, geteuid() == 0 ? "/sbin:/bin:/usr/sbin:/usr/bin" : "/bin:/usr/bin");
    export_variable(var_path);
    var_ifs = find_variable("IFS");
    set_default(var_ifs, " \t\n");
    var_ps1 = find_variable("PS1");
    set_variable(var_ps1, "$ ");
    if (geteuid() == 0) {
        set_variable(var_ps1, "# ");
        var_ps1->status &= ~VAR_EXPORT;
    }
    var_ps2 = find_variable("PS2");
    set_variable(var_ps2, "> ");

    // Options: only the first argument.
    int ai = 1;
    bool have_text = false, line_mode = false, c_given = false;
    void (*quit_action)(int) = SIG_IGN;
    if (ai < argc && argv[ai][0] == '-' && argv[ai][1]) {
        const char *opts = argv[ai++] + 1;
        for (const char *p = opts; *p; p++) {
            switch (*p) {
            case 'c':
                c_given = true;
                set_variable(var_ps1, "");
                set_variable(var_ps2, "");
                var_ps1->status &= ~VAR_EXPORT;
                var_ps2->status &= ~VAR_EXPORT;
                if (ai < argc && !have_text) {
                    input_argument a = string_argument(argv[ai++], false);
                    push_input_source(&a, read_string_newline);
                    have_text = true;
                }
                break;
            case 'i':
                interactive_mode = 1;
                option_flags[int('i')]++;
                break;
            case 'q':
                quit_action = SIG_DFL;
                break;
            case 's':
                break;
            case 't':
                line_mode = true;
                set_variable(var_ps1, "");
                var_ps1->status &= ~VAR_EXPORT;
                break;
            default:
                if (*p >= 'a' && *p <= 'z' && option_flags[int(*p)] < 255)
                    option_flags[int(*p)]++;
                break;
            }
        }
    }
    char *zero = argv[0];
    if (!have_text && !line_mode && ai < argc) {
        set_variable(var_ps1, "");
        set_variable(var_ps2, "");
        var_ps1->status &= ~VAR_EXPORT;
        var_ps2->status &= ~VAR_EXPORT;
        zero = argv[ai++];
        if (open_input_file(zero))
            _exit(1);
    }
    update_dash_variable();
    if (env.io_top < 0) {
        push_file_input(0);
        if (line_mode)
            input_stack[0].reader = read_line_char;
        if (isatty(0) && isatty(1) && !c_given) {
            interactive_mode = 1;
            puts("\n\nQorvane v1.01 (2012.11.01-11:18+0000) Built-in shell (msh)");
            puts("Enter 'help' for a list of built-in commands.\n");
            fflush(stdout);
        }
    }
    // Through set_signal_action, so that a trap can still catch quits the
    // shell ignores itself (only the parent's ignoring is final).
    set_signal_action(SIGQUIT, quit_action);
    if (argv[0][0] == '-') {
        interactive_mode = 1;
        char path[1024];
        int n = snprintf(path, sizeof path, "%s/.profile", var_home->value);
        if (n > 0 && size_t(n) < sizeof path)
            push_profile(path);
        push_profile("/etc/profile");
    }
    if (interactive_mode)
        set_signal_action(SIGTERM, trap_signal_handler);
    set_signal_action(SIGINT, interrupt_handler);

    // Positional parameters: $0, then every further argument as it is
    // (never an assignment).
    char **pv = static_cast<char **>(alloc_space(unsigned(sizeof(char *) * size_t(argc - ai + 2))));
    set_cell_area(pv, AREA_BUSY);
    pv[0] = zero;
    int n = 0;
    for (; ai < argc; ai++)
        pv[++n] = argv[ai];
    pv[n + 1] = nullptr;
    positional_words = pv;
    positional_count = n;
    set_variable(find_variable("#"), number_text(n));

    for (;;) {
        if (interactive_mode && env.io_top <= env.io_base)
            prompt_text = var_ps1->value;
        run_one_command();
        // Programs that read PATH from the process environment see the
        // current one.
        if (!last_exported_path || strcmp(last_exported_path, var_path->value) != 0) {
            setenv("PATH", var_path->value, 1);
            free(last_exported_path);
            last_exported_path = strdup(var_path->value);
        }
    }
}
