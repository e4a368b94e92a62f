// Built-in commands: the table and the 20 commands the shell runs in its
// own process.
#include "shell/builtins.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include "lib/signals.h"
#include "shell/area.h"
#include "shell/cycle.h"
#include "shell/exec.h"
#include "shell/input.h"
#include "shell/lexer.h"
#include "shell/parser.h"
#include "shell/redir.h"
#include "shell/vars.h"

namespace msh {

// Looks commands up by name and runs the ones that must change the shell itself: its directory,
// variables, options, traps, input and loops. Handlers take a null-ended argv with the command
// name first, and their integer result serves as a status. Errors go through shell_error, which
// may exit the shell or jump away, so the code after such a call runs only when the report
// returns. break, continue and exec work with recorded landings, so their frames must hold no
// object with a destructor. Argument vectors and trap texts that outlive a command are kept in
// area 0 cells and released by hand.
int exit_status_explicit;

namespace {

// The vector `set` made last (its texts are cells of this shell), or none.
char **positional_cell;

// Does not return in a non-interactive shell unless option n is set, nor when env.error_jump is
// set; callers still need a sensible path for when it does.
void bad_number(const char *arg) {
    print_error_text(arg);
    shell_error(": bad number");
}

// An optional "-", then decimal digits: false when anything else is left
// over (*n then holds the value read so far).
bool read_count(const char *arg, int *n) {
    bool negative = *arg == '-';
    const char *p = arg + negative;
    unsigned v = 0; // a long number wraps, as a machine int would
    // Compares digits directly, so no sign, space or locale can slip in. "12x" stops at the x with
    // 12 stored and gives false.
    while (*p >= '0' && *p <= '9')
        v = v * 10 + unsigned(*p++ - '0');
    *n = int(negative ? 0 - v : v);
    return *p == 0;
}

int builtin_dot(shell_node *, char **argv) {
    const char *name = argv[1];
    if (!name)
        return 0;
    // The first candidate that opens wins; one that cannot be opened is passed over without a
    // message.
    for (char **c = program_candidates(name); *c; c++) {
        int fd = open(*c, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        set_exit_status(0);
        fd = move_fd_up(fd);
        if (fd >= 0)
            push_file_input(fd);
        return exit_status;
    }
    print_error_text(name);
    shell_error(": not found");
    return -1;
}

int builtin_colon(shell_node *, char **) { return 0; }

int break_or_continue(char **argv, int is_break) {
    int n = argv[1] ? parse_count(argv[1]) : 1;
    // Any count below 1 becomes 999, which stands for more loops than are expected to be nested.
    if (n < 1)
        n = 999;
    for (;;) {
        loop_frame *f = loop_frames;
        if (!f) {
            shell_error("bad break/continue level");
            return 1;
        }
        // Each pass drops the innermost frame. With "break 2" inside A within B, A goes first (n
        // becomes 1), then B (n becomes 0), and the jump lands in B's landing.
        loop_frames = f->link;
        if (--n == 0) {
            // Must be set before the jump, since both commands land in the same place and only
            // this flag tells them apart.
            break_requested = is_break;
            siglongjmp(f->land.jb, 1);
        }
    }
}

int builtin_break(shell_node *, char **argv) { return break_or_continue(argv, 1); }
int builtin_continue(shell_node *, char **argv) { return break_or_continue(argv, 0); }

int builtin_cd(shell_node *, char **argv) {
    const char *dir = argv[1] ? argv[1] : var_home->value;
    if (chdir(dir) == 0)
        return 0;
    print_error_text(dir);
    shell_error(": bad directory");
    return 1;
}

int builtin_eval(shell_node *, char **argv) {
    // Fills in a local copy, so scratch_argument itself stays unchanged.
    input_argument a = scratch_argument;
    a.fd = -1;
    a.word_list = argv + 1;
    return run_input(&a, read_word_list);
}

int builtin_exec(shell_node *t, char **argv) {
    char **words = argv + 1;
    // Only redirections: every one was made (a failure ends the command
    // before exec runs).
    if (!*words)
        return 0;
    // The words are expanded already; the redirections were applied to
    // the shell by the caller and stay.
    int n = 0;
    while (words[n])
        n++;
    char **v = static_cast<char **>(alloc_space(unsigned(sizeof(char *) * size_t(n + 2))));
    v[0] = nullptr;
    memcpy(v + 1, words, sizeof(char *) * size_t(n + 1));
    shell_node plain = *t;
    plain.redirections = nullptr;
    exec_replaces_shell = 1;
    landing land;
    landing_record(&land);
    if (sigsetjmp(land.jb, 0)) {
        landing_restore(&land);
    } else {
        fail_jump = &land.jb;
        run_command(&plain, nullptr, nullptr, EXEC_IN_PLACE, v);
        fail_jump = land.fail;
    }
    exec_replaces_shell = 0;
    return 1;
}

int builtin_exit(shell_node *, char **argv) {
    // With the flag still set, shell_exit_now would unwind to fail_jump instead of leaving.
    exec_replaces_shell = 0;
    if (argv[1]) {
        set_exit_status(parse_count(argv[1]));
        // Matters inside the EXIT trap: shell_exit_now clears this before the trap runs, and when
        // exit calls it again from there, a set flag makes the new status the final one.
        exit_status_explicit = 1;
    }
    shell_exit_now();
}

int builtin_export(shell_node *, char **argv) {
    declare_variables(argv + 1, export_variable, VAR_EXPORT);
    return 0;
}

int builtin_readonly(shell_node *, char **argv) {
    declare_variables(argv + 1, make_readonly, VAR_READONLY);
    return 0;
}

int builtin_help(shell_node *, char **) {
    printf("\nBuilt-in commands:\n-------------------\n");
    int col = 0;
    for (const builtin_command *b = builtin_commands; b->name; b++) {
        // printf returns the characters written, so col tracks the line's length, with the tab
        // counted as one.
        col += printf("%s%s", col == 0 ? "\t" : " ", b->name);
        if (col > 60) {
            printf("\n");
            col = 0;
        }
    }
    printf("\n\n");
    return 0;
}

int builtin_login(shell_node *, char **argv) {
    int lent = interactive_mode;
    if (lent)
        lend_interrupt_signals();
    // Comes back only when the program could not be started, with the reason as text; the signals
    // lent above are then taken back before the report.
    const char *reason = search_and_exec(argv[0], argv, build_environment(0, nullptr));
    if (lent)
        take_back_interrupt_signals();
    print_error_text(argv[0]);
    print_error_text(": ");
    shell_error(reason);
    return 1;
}

int read_byte(unsigned char *c) {
    for (;;) {
        // A signal with a trap set ends the read too, so that its trap
        // runs now rather than when a line comes.
        if (trap_texts_pending())
            return -1;
        long n = read(0, c, 1);
        if (n >= 0 || errno != EINTR)
            return int(n);
        check_interrupt();
        // Interrupted: read ends as at end of input, and an interactive
        // shell then drops the command.
        if (interactive_mode && interrupted)
            return -1;
    }
}

int builtin_read(shell_node *, char **argv) {
    if (!argv[1]) {
        shell_error("Usage: read name ...");
        return 1;
    }
    bool newline = false, end = false;
    for (char **name = argv + 1; *name; name++) {
        if (newline) {
            set_variable(find_variable(*name), "");
            continue;
        }
        char *p = token_text;
        bool last = !name[1];
        for (;;) {
            unsigned char c;
            if (p >= token_text + TOKEN_TEXT_SIZE - 1) {
                // The buffer is full: the rest of the line is dropped, never
                // read as lines of its own.
                while (!newline && !end) {
                    if (read_byte(&c) != 1)
                        end = true;
                    else if (c == '\n')
                        newline = true;
                }
                break;
            }
            if (read_byte(&c) != 1) {
                end = true;
                break;
            }
            if (c == '\n') {
                newline = true;
                break;
            }
            if (!last && char_in_set(c, var_ifs->value))
                break;
            if (c)
                *p++ = char(c);
        }
        if (end)
            break;
        *p = 0;
        set_variable(find_variable(*name), token_text);
    }
    return end ? 1 : 0;
}

void release_positional() {
    if (!positional_cell)
        return;
    // shift writes the pointer to word 0 into a later slot of this vector. That text is not one of
    // the vector's own copies, so the loop must not release it.
    char *zero = positional_words[0];
    for (char **p = positional_cell + 1; *p; p++)
        if (*p != zero)
            release_cell(*p);
    release_cell(positional_cell);
    positional_cell = nullptr;
}

int builtin_set(shell_node *, char **argv) {
    char **words = argv + 1;
    if (!*words) {
        for (shell_variable *v = variable_list; v; v = v->next) {
            int c = static_cast<unsigned char>(*v->text);
            if (isalnum(c) || c == '_') {
                write(1, v->text, strlen(v->text));
                write(1, "\n", 1);
            }
        }
        return 0;
    }
    if (words[0][0] == '-') {
        if (!words[0][1]) {
            // A lone "-" clears only x and v; other options keep their counts.
            option_flags[int('x')] = option_flags[int('v')] = 0;
        } else {
            for (const char *p = words[0] + 1; *p; p++) {
                int c = static_cast<unsigned char>(*p);
                // Characters outside a to z are skipped, so "--" sets nothing and only gets
                // stepped over. Option e is refused in an interactive shell, because shell_warning
                // would end it at the first error.
                if (c < 'a' || c > 'z' || (c == 'e' && interactive_mode))
                    continue;
                // Options are counters, and the cap stops a repeated one from passing 255.
                if (option_flags[c] < 255)
                    option_flags[c]++;
            }
        }
        update_dash_variable();
        words++;
    }
    if (*words) {
        int n = 0;
        while (words[n])
            n++;
        char **v = static_cast<char **>(alloc_space(unsigned(sizeof(char *) * size_t(n + 2))));
        // Area 0 keeps the vector out of reach of release_area, which landings call for area 1 and
        // up.
        set_cell_area(v, AREA_BUSY);
        v[0] = positional_words[0];
        // All copies are made before the old vector is released, so a failed allocation leaves the
        // current parameters in place.
        for (int i = 0; i < n; i++)
            v[i + 1] = area_copy_text(words[i], AREA_BUSY);
        v[n + 1] = nullptr;
        // The previous vector of set goes, so set in a long loop does not
        // use up the arena.
        release_positional();
        positional_cell = v;
        positional_words = v;
        positional_count = n;
        set_variable(find_variable("#"), number_text(n));
    }
    return 0;
}

int builtin_shift(shell_node *, char **argv) {
    int n = argv[1] ? parse_count(argv[1]) : 1;
    if (n < 0) {
        bad_number(argv[1]);
        return 1;
    }
    // Keeps positional_words from moving past the vector's closing null.
    if (positional_count < n) {
        shell_error("nothing to shift");
        return 1;
    }
    char *zero = positional_words[0];
    // Moves the start instead of the words. For "sh a b c", shift 2 makes the slot of b the new
    // slot 0 and writes sh there, so c becomes word 1 and the count drops to 1.
    positional_words += n;
    positional_words[0] = zero;
    positional_count -= n;
    set_variable(find_variable("#"), number_text(positional_count));
    return 0;
}

void print_time(clock_t ticks, long rate, const char *sep) {
    char buf[64];
    format_clock_time(buf, sizeof buf, long(ticks), rate);
    printf("%s%s", buf, sep);
}

int builtin_times(shell_node *, char **) {
    long rate = sysconf(_SC_CLK_TCK);
    struct tms t;
    times(&t);
    // The first line shows the shell's own user and system time, the second that of children it
    // has waited for.
    print_time(t.tms_utime, rate, " ");
    print_time(t.tms_stime, rate, "\n");
    print_time(t.tms_cutime, rate, " ");
    print_time(t.tms_cstime, rate, "\n");
    return 0;
}

int builtin_trap(shell_node *, char **argv) {
    if (!argv[1]) {
        for (int n = 0; n < TRAP_SIGNALS; n++) {
            if (!trap_commands[n])
                continue;
            print_error_number(unsigned(n));
            print_error_text(": ");
            print_error_text(trap_commands[n]);
            print_error_text("\n");
        }
        return 0;
    }
    char **p = argv + 1;
    const char *command = nullptr;
    // A first argument that starts with a digit is already a signal number, so no command was
    // given and the listed signals are reset.
    if (!isdigit(static_cast<unsigned char>(argv[1][0])))
        command = *p++;
    for (; *p; p++) {
        // A bad number is reported and skipped, never taken as 0 (the
        // EXIT trap).
        int n;
        if (!read_count(*p, &n)) {
            bad_number(*p);
            continue;
        }
        if (n < 0 || n >= TRAP_SIGNALS) {
            shell_error("trap: bad signal number");
            continue;
        }
        release_cell(trap_commands[n]);
        // Cleared before the new text is copied: a failed allocation unwinds from here and must
        // not leave a pointer to a released cell.
        trap_commands[n] = nullptr;
        if (!command) {
            if (interactive_mode && n == SIGINT)
                set_signal_action(n, interrupt_handler);
            else if (interactive_mode && n == SIGQUIT)
                set_signal_action(n, SIG_IGN);
            else
                set_signal_action(n, SIG_DFL);
        } else if (*command) {
            trap_commands[n] = area_copy_text(command, AREA_BUSY);
            set_signal_action(n, trap_signal_handler);
        } else {
            // An empty command means the signal is ignored.
            set_signal_action(n, SIG_IGN);
        }
    }
    return 0;
}

int builtin_umask(shell_node *, char **argv) {
    if (!argv[1]) {
        // The mask can only be read by setting it, so it is zeroed and put back at once.
        mode_t m = umask(0);
        umask(m);
        char buf[8];
        snprintf(buf, sizeof buf, "%04o\n", unsigned(m));
        print_error_text(buf);
        return 0;
    }
    if (!isdigit(static_cast<unsigned char>(argv[1][0]))) {
        bad_number(argv[1]);
        return 1;
    }
    unsigned v = 0;
    // Reads octal: "022" goes 0, 2, then 2 * 8 + 2 = 18.
    for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
        v = v * 8 + unsigned(*p - '0');
    umask(mode_t(v));
    return 0;
}

int builtin_wait(shell_node *, char **argv) {
    int pid = -1;
    if (argv[1]) {
        pid = parse_count(argv[1]);
        if (pid == 0)
            return 0;
    }
    set_exit_status(wait_for_child(pid, 1));
    return 0;
}

} // namespace

// The null name at the end stops both find_builtin and the help listing, which prints names in
// this order. login and newgrp share a handler because it runs whatever argv[0] names.
const builtin_command builtin_commands[] = {
    {".", builtin_dot},
    {":", builtin_colon},
    {"break", builtin_break},
    {"cd", builtin_cd},
    {"continue", builtin_continue},
    {"eval", builtin_eval},
    {"exec", builtin_exec},
    {"exit", builtin_exit},
    {"export", builtin_export},
    {"help", builtin_help},
    {"login", builtin_login},
    {"newgrp", builtin_login},
    {"read", builtin_read},
    {"readonly", builtin_readonly},
    {"set", builtin_set},
    {"shift", builtin_shift},
    {"times", builtin_times},
    {"trap", builtin_trap},
    {"umask", builtin_umask},
    {"wait", builtin_wait},
    {nullptr, nullptr},
};

builtin_function find_builtin(const char *name) {
    // Comparing first letters avoids most strcmp calls.
    for (const builtin_command *b = builtin_commands; b->name; b++)
        if (b->name[0] == name[0] && strcmp(b->name, name) == 0)
            return b->function;
    return nullptr;
}

void format_clock_time(char *buf, unsigned size, long ticks, long rate) {
    double seconds = double(ticks) / double(rate);
    // Truncates to whole minutes: 9050 ticks at a rate of 100 are 90.5 seconds, printed as
    // "1m30.500000s".
    int minutes = int(seconds / 60);
    snprintf(buf, size, "%dm%fs", minutes, seconds - minutes * 60.0);
}

int parse_count(const char *arg) {
    int n;
    // When the report returns, the leading digits still count: "12x" gives 12.
    if (!read_count(arg, &n))
        bad_number(arg);
    return n;
}

} // namespace msh
