// Executor: runs parse trees. Compound commands run in the shell; simple
// commands are built-ins (in the shell) or programs (in a vfork child
// prepared completely beforehand); shell code that must run apart (a
// background job, a built-in or compound command in a pipeline, a command
// substitution) runs in a fork()ed child that ends with _exit.
#include "shell/exec.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/libqv.h"
#include "shell/builtins.h"
#include "shell/cycle.h"
#include "shell/expand.h"
#include "shell/lexer.h"
#include "shell/parser.h"
#include "shell/pattern.h"
#include "shell/redir.h"
#include "shell/vars.h"

namespace msh {

loop_frame *loop_frames;
int break_requested;
int exec_replaces_shell;

namespace {

// Expansion of a word list in which no word is an assignment (a for list,
// a "." file name).
constexpr int EXP_WORDS_ONLY = 32;

char **expand_list(char **words, int flags) {
    if (!(flags & EXP_WORDS_ONLY))
        return expand_words(words, flags);
    // Word by word, in order; the empty assignment part comes first.
    flags &= ~(EXP_WORDS_ONLY | EXP_KEYWORDS);
    word_block *b = append_word(nullptr, nullptr);
    for (char **p = words; *p; p++)
        if (!expand_word(*p, &b, flags))
            return nullptr;
    b = append_word(nullptr, b);
    return reinterpret_cast<char **>(take_words(b));
}

bool needs_member_fork(shell_node *t) {
    if (t->kind == TCOM || t->kind == TPIPE)
        return false;
    return !(t->kind == TPAREN && t->left && t->left->kind == TPIPE);
}

void trace_words(char **words) {
    size_t n = 2;
    for (char **w = words; *w; w++)
        n += strlen(*w) + 1;
    char *buf = static_cast<char *>(alloc_space(unsigned(n)));
    char *p = buf;
    *p++ = '+';
    for (char **w = words; *w; w++) {
        if (w != words)
            *p++ = ' ';
        size_t l = strlen(*w);
        memcpy(p, *w, l);
        p += l;
    }
    *p++ = '\n';
    write(2, buf, size_t(p - buf));
    release_cell(buf);
}

// No child could be made for a command (the system is out of processes or
// memory): reported, and the command fails.
int no_child() {
    print_error_text(qv_msg_memory_exhausted);
    print_error_text("\n");
    return set_exit_status(-1);
}

// Forks a child that runs shell code as a pipeline member: in the child
// (result 0) the pipes are its units 0 and 1; the parent gets the pid, or
// -1 when there is no child.
int fork_member(int *in, int *out) {
    fflush(stdout);
    int pid = fork_retry();
    if (pid < 0) {
        if (in)
            close_pipe(in);
        return no_child();
    }
    if (pid == 0) {
        become_child();
        if (in) {
            dup2(in[0], 0);
            close_pipe(in);
        }
        if (out) {
            dup2(out[1], 1);
            close_pipe(out);
        }
    }
    return pid;
}

// The parent's side: the next member goes on at once; the last is waited
// for.
int member_started(int pid, int *in, int *out) {
    if (in)
        close_pipe(in);
    if (out)
        return 0;
    return set_exit_status(wait_for_child(pid, 0));
}

int run_forked_member(shell_node *t, int *in, int *out) {
    int pid = fork_member(in, out);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int act = EXEC_IN_PLACE | (in ? EXEC_PIPED_IN : 0) | (out ? EXEC_PIPED_OUT : 0);
        exit_status = execute_node(t, nullptr, nullptr, act);
        shell_exit_now();
    }
    return member_started(pid, in, out);
}

int run_async(shell_node *t, int *in) {
    fflush(stdout);
    int pid = fork_retry();
    if (pid < 0)
        return no_child();
    if (pid == 0) {
        // Caught signals (an interactive shell's SIGTERM too) go back to
        // their defaults; interrupts and quits are ignored.
        become_child();
        qv_set_signals({SIGINT, SIGQUIT}, SIG_IGN);
        if (!in) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd >= 0 && fd != 0) {
                dup2(fd, 0);
                close(fd);
            }
        }
        exit_status = execute_node(t->left, in, nullptr, EXEC_IN_PLACE);
        shell_exit_now();
    }
    set_variable(find_variable("!"), unsigned_to_text(unsigned(pid)));
    if (in)
        close_pipe(in);
    if (interactive_mode) {
        print_error_number(unsigned(pid));
        print_error_text("\n");
    }
    return set_exit_status(0);
}

// The values of a for loop: its expanded list, or a copy of the
// positional parameters (set in the body may replace them).
char **for_values(shell_node *t, char **words) {
    if (t->words) {
        while (*words)
            words++;
        return words + 1;
    }
    int n = positional_count;
    char **values = static_cast<char **>(alloc_space(unsigned(sizeof(char *) * size_t(n + 1))));
    for (int k = 0; k < n; k++)
        values[k] = area_copy_text(positional_words[k + 1], current_area);
    values[n] = nullptr;
    return values;
}

int run_for(shell_node *t, char **const values) {
    shell_variable *const v = find_variable(t->text);
    volatile int i = 0;
    volatile int status = 0;
    loop_frame frame;
    landing_record(&frame.land);
    if (sigsetjmp(frame.land.jb, 0)) {
        landing_restore(&frame.land);
        if (break_requested)
            return status;
        i = i + 1; // continue: the next value
    }
    push_loop_frame(&frame);
    while (values[i]) {
        set_variable(v, values[i]);
        status = execute_node(t->left, nullptr, nullptr, 0);
        i = i + 1;
    }
    loop_frames = frame.link;
    return status;
}

int run_while(shell_node *t) {
    volatile int status = 0;
    loop_frame frame;
    landing_record(&frame.land);
    if (sigsetjmp(frame.land.jb, 0)) {
        landing_restore(&frame.land);
        if (break_requested)
            return status;
    }
    push_loop_frame(&frame);
    for (;;) {
        int s = execute_node(t->left, nullptr, nullptr, 0);
        if ((s == 0) != (t->kind == TWHILE))
            break;
        status = execute_node(t->right, nullptr, nullptr, 0);
    }
    loop_frames = frame.link;
    return status;
}

// ". FILE": the whole file is parsed, then run, in the shell.
int run_dot(char **words, int *in, int *out) {
    while (*words)
        words++;
    const char *name = words[1];
    if (!name)
        return 0;
    // A level of its own: however the parse ends, the file is closed and
    // the input is as it was.
    push_environment(env.error_jump);
    if (open_input_file(name)) {
        pop_environment();
        return -1;
    }
    shell_node *saved = parse_result;
    open_constructs++;
    shell_node *list = parse_list();
    open_constructs--;
    parse_result = saved;
    peek_token = 0;
    pop_environment();
    return execute_node(list, in, out, 0);
}

int run_builtin(shell_node *t, int *in, int *out, int act, char **assigns, char **cmd,
                builtin_function bf) {
    if (in || out) {
        // A built-in in a pipeline runs apart, so the shell's own
        // descriptors stay as they are.
        int pid = fork_member(in, out);
        if (pid < 0)
            return -1;
        if (pid == 0) {
            exit_status = run_builtin(t, nullptr, nullptr, act, assigns, cmd, bf);
            shell_exit_now();
        }
        return member_started(pid, in, out);
    }
    for (char **w = assigns; *w; w++)
        if (!assign_word(*w, 1))
            break;
    if (t->redirections) {
        if (strcmp(cmd[0], "exec") != 0) {
            print_error_text(cmd[0]);
            shell_error(": cannot redirect shell command");
            return -1;
        }
        if (apply_redirections(t->redirections, nullptr, nullptr, act, 0))
            return set_exit_status(-1);
    }
    int status = bf(t, cmd);
    fflush(stdout);
    return set_exit_status(status);
}

int run_program(shell_node *t, int *in, int *out, int act, char **assigns, char **cmd) {
    for (char **w = assigns; *w; w++) {
        if (!assign_word(*w, 1))
            break;
        export_variable(find_variable(*w));
    }
    fd_plan plan;
    if (prepare_redirections(t->redirections, in, out, act, &plan, 1)) {
        if (in)
            close_pipe(in);
        return out ? 0 : set_exit_status(255);
    }
    if (!*cmd) {
        // Only redirections: the files are made, nothing runs.
        close_plan(&plan);
        if (in)
            close_pipe(in);
        return out ? 0 : set_exit_status(0);
    }
    program_start ps;
    prepare_program(&ps, cmd[0], cmd, build_environment(0, nullptr));
    ps.plan = plan;
    ps.in = in;
    ps.out = out;
    ps.reset_intquit = interactive_mode;
    if (act & EXEC_IN_PLACE) {
        if (!exec_replaces_shell)
            start_prepared_program(&ps);
        // exec: the program replaces the shell itself.
        for (int i = 0; i < ps.plan.count; i++) {
            fd_move *m = &ps.plan.moves[i];
            if (m->from >= 0)
                dup2(m->from, m->unit);
            else
                close(m->unit);
        }
        close_plan(&ps.plan);
        const char *reason = exec_candidates(&ps);
        print_error_text(cmd[0]);
        print_error_text(": ");
        shell_error(reason);
        unwind_to_fail_jump();
    }
    fflush(stdout);
    // No handler of the shell may run in the child before it has reset
    // them: signals stay blocked until then.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &ps.mask);
    int pid, tries = 0;
    for (;;) {
        pid = vfork();
        if (pid != -1 || errno != EAGAIN || ++tries > 5)
            break;
        usleep(20000u * unsigned(tries));
    }
    if (pid == 0)
        start_prepared_program(&ps);
    sigprocmask(SIG_SETMASK, &ps.mask, nullptr);
    close_plan(&plan);
    if (in)
        close_pipe(in);
    if (pid < 0)
        return no_child();
    if (out)
        return 0;
    return set_exit_status(wait_for_child(pid, 0));
}

} // namespace

int fork_retry() {
    for (int tries = 0;; tries++) {
        int pid = fork();
        if (pid >= 0 || errno != EAGAIN || tries == 7)
            return pid;
        usleep(10000u << tries);
    }
}

void become_child() {
    in_child = 1;
    interactive_mode = 0;
    interrupted = 0;
    loop_frames = nullptr;
    fail_jump = nullptr;
    exec_replaces_shell = 0;
    env.error_jump = nullptr;
    trap_commands[0] = nullptr;
    for (int n = 1; n < TRAP_SIGNALS; n++)
        trap_commands[n] = nullptr;
    reset_caught_signals();
}

void push_loop_frame(loop_frame *f) {
    f->link = loop_frames;
    loop_frames = f;
}

int execute_node(shell_node *t, int *in, int *out, int act) {
    if (!t)
        return 0;
    int a = current_area;
    current_area = a + 1;
    int status = 0;
    if ((in || out) && needs_member_fork(t)) {
        status = run_forked_member(t, in, out);
    } else {
        char **words = nullptr;
        bool failed = false;
        if (t->words && t->kind != TPAT) {
            int flags = EXP_ALL;
            if (t->kind == TFOR || t->kind == TDOT)
                flags = EXP_ALL | EXP_WORDS_ONLY;
            words = expand_list(t->words, flags);
            failed = !words;
        }
        switch (t->kind) {
        case TCOM:
            if (failed) {
                if (in)
                    close_pipe(in);
                status = set_exit_status(-1);
            } else {
                status = run_command(t, in, out, act, words);
            }
            break;
        case TPAREN:
            if (t->redirections) {
                int depth = saved_fd_depth();
                if (apply_redirections(t->redirections, in, out, act, 1))
                    status = set_exit_status(-1);
                else
                    status = execute_node(t->left, in, out, act & EXEC_IN_PLACE);
                restore_saved_fds(depth);
            } else {
                status = execute_node(t->left, in, out, act & EXEC_IN_PLACE);
            }
            break;
        case TPIPE: {
            int pv[2];
            if (open_pipe(pv) < 0) {
                status = -1;
                break;
            }
            execute_node(t->left, in, pv, 0);
            status = execute_node(t->right, pv, out, 0);
            break;
        }
        case TLIST:
            execute_node(t->left, in, out, 0);
            status = execute_node(t->right, in, out, 0);
            break;
        case TOR:
        case TAND:
            status = execute_node(t->left, in, out, 0);
            if (t->right && (status == 0) == (t->kind == TAND))
                status = execute_node(t->right, in, out, 0);
            break;
        case TFOR:
            if (!failed)
                status = run_for(t, for_values(t, words));
            else
                status = -1;
            break;
        case TWHILE:
        case TUNTIL:
            status = run_while(t);
            break;
        case TIF:
        case TELIF:
            if (t->right) {
                int s = execute_node(t->left, in, out, 0);
                shell_node *chosen = s == 0 ? t->right->left : t->right->right;
                status = chosen ? execute_node(chosen, in, out, 0) : 0;
            }
            break;
        case TCASE: {
            const char *w = expand_string(t->text, EXP_SUBST | EXP_TRIM);
            shell_node **arm = find_case_arm(t->left, w ? w : "");
            status = arm && *arm ? execute_node(*arm, in, out, 0) : 0;
            break;
        }
        case TBRACE:
            status = execute_node(t->left, in, out, act & EXEC_IN_PLACE);
            break;
        case TASYNC:
            status = run_async(t, in);
            break;
        case TDOT:
            status = failed ? -1 : run_dot(words, in, out);
            break;
        default:
            break;
        }
        // A loop, if or case leaves its own status in $?, not that of the
        // last command it ran (a loop that ended normally succeeded).
        if (t->kind == TFOR || t->kind == TWHILE || t->kind == TUNTIL || t->kind == TIF ||
            t->kind == TCASE)
            set_exit_status(status);
    }
    break_requested = 0;
    free_here_documents(current_area);
    release_area(current_area);
    current_area = a;
    if (interactive_mode && interrupted)
        unwind_to_fail_jump();
    check_interrupt();
    if (traps_pending())
        run_pending_traps();
    return status;
}

int run_command(shell_node *t, int *in, int *out, int act, char **words) {
    char **assigns = words;
    char **cmd = words;
    while (*cmd)
        cmd++;
    cmd++;
    if (option_flags[int('x')])
        trace_words(*cmd ? cmd : assigns);
    if (!*cmd && !t->redirections) {
        for (char **w = assigns; *w; w++)
            if (!assign_word(*w, 1))
                break;
        if (in)
            close_pipe(in);
        return set_exit_status(0);
    }
    builtin_function bf = *cmd ? find_builtin(*cmd) : nullptr;
    if (bf)
        return run_builtin(t, in, out, act, assigns, cmd, bf);
    return run_program(t, in, out, act, assigns, cmd);
}

int run_input(const input_argument *arg, input_reader reader) {
    int a = current_area;
    current_area = a + 1;
    word_block *saved_words = command_words;
    word_block *saved_redirections = redirection_list;
    shell_node *saved_result = parse_result;
    sigjmp_buf *saved_fail = fail_jump;
    int saved_constructs = open_constructs;
    int saved_open = input_open;
    int saved_peek = peek_token;
    volatile int status = -1;
    landing land;
    landing_record(&land);
    if (sigsetjmp(land.jb, 0)) {
        landing_restore(&land);
    } else {
        push_environment(&land.jb);
        command_words = nullptr;
        redirection_list = nullptr;
        open_constructs = 0;
        input_open = 0;
        push_input_source(arg, reader);
        env.io_base = env.io_top;
        fail_jump = &land.jb;
        // Every command of the text, one line after another.
        for (;;) {
            syntax_error_count = 0;
            if (parse_input() == 0)
                status = execute_node(parse_result, nullptr, nullptr, 0);
            int c = next_raw_char();
            if (c == 0)
                break;
            push_back_char(c);
        }
        pop_environment();
    }
    command_words = saved_words;
    redirection_list = saved_redirections;
    parse_result = saved_result;
    fail_jump = saved_fail;
    open_constructs = saved_constructs;
    input_open = saved_open;
    peek_token = saved_peek;
    // A parse of the text that failed may leave here-documents pending:
    // they die with its area and must not be read by the next parse.
    discard_pending_here_documents();
    free_here_documents(a + 1);
    release_area(a + 1);
    current_area = a;
    return status;
}

shell_node **find_case_arm(shell_node *arms, const char *word) {
    if (!arms)
        return nullptr;
    if (arms->kind == TLIST) {
        shell_node **r = find_case_arm(arms->left, word);
        return r ? r : find_case_arm(arms->right, word);
    }
    for (char **p = arms->words; p && *p; p++) {
        const char *pattern = expand_string(*p, EXP_SUBST);
        if (pattern && pattern_match(word, pattern))
            return &arms->left;
    }
    return nullptr;
}

shell_node *scantree(shell_node *t) {
    if (!t)
        return nullptr;
    if (shell_node *l = scantree(t->left))
        return l;
    if (shell_node *r = scantree(t->right))
        return r;
    if (t->kind != TDOT && t->words && t->words[0] && strcmp(t->words[0], ".") == 0)
        return t;
    return nullptr;
}

} // namespace msh
