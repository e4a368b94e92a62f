// Lexer, parser and word expansion on arbitrary bytes: each input is read
// as shell text, parsed command by command, and every word, pattern,
// redirection target and here-document of the tree is expanded. Nothing
// runs: command substitution is answered by a stub that echoes its text
// through a pipe, and leaving the shell unwinds back here.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "shell/area.h"
#include "shell/exec.h"
#include "shell/expand.h"
#include "shell/input.h"
#include "shell/lexer.h"
#include "shell/parser.h"
#include "shell/pattern.h"
#include "shell/vars.h"

#include "fresh_shell.h"

using namespace msh;

namespace {

int stub_substitution(const char *text, int *pid) {
    int pv[2];
    if (pipe2(pv, O_CLOEXEC) < 0)
        return -1;
    size_t n = strlen(text);
    if (n > 4096)
        n = 4096; // stays within the pipe's capacity
    if (write(pv[1], text, n) < 0) {
    }
    close(pv[1]);
    *pid = 0;
    return pv[0];
}

void expand_tree(shell_node *t, int depth) {
    if (!t || depth > 1000)
        return;
    if (t->words && t->kind != TPAT)
        expand_words(t->words, t->kind == TCOM ? EXP_ALL : EXP_ALL & ~EXP_KEYWORDS);
    if (t->kind == TCASE) {
        const char *w = expand_string(t->text, EXP_SUBST | EXP_TRIM);
        for (shell_node *a = t->left; a;) {
            shell_node *arm = a->kind == TLIST ? a->right : a;
            for (char **p = arm ? arm->words : nullptr; p && *p; p++)
                pattern_match(w ? w : "", expand_string(*p, EXP_SUBST));
            if (arm)
                expand_tree(arm->left, depth + 1);
            a = a->kind == TLIST ? a->left : nullptr;
        }
    }
    for (redirection **r = t->redirections; r && *r; r++) {
        if ((*r)->flags & REDIR_HERE) {
            int fd = open_here_document((*r)->doc);
            if (fd >= 0)
                close(fd);
        } else {
            expand_string((*r)->name, EXP_SUBST | EXP_TRIM);
        }
    }
    expand_tree(t->left, depth + 1);
    expand_tree(t->right, depth + 1);
}

char *positional[] = {const_cast<char *>("fuzz"), const_cast<char *>("a b"),
                      const_cast<char *>("*"), nullptr};

void setup() {
    char dir[] = "/tmp/qvfuzzXXXXXX";
    if (mkdtemp(dir) && chdir(dir) == 0) {
        close(open("a1", O_CREAT | O_WRONLY, 0600));
        close(open("b2", O_CREAT | O_WRONLY, 0600));
    }
    run_substitution = stub_substitution;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    // What the previous input left: descriptors of here-documents first,
    // while their cells are still there.
    free_here_documents(1);
    discard_pending_here_documents();
    fresh_shell();
    var_ps1 = find_variable("PS1");
    var_ps2 = find_variable("PS2");
    var_path = find_variable("PATH");
    set_variable(var_path, "/bin");
    var_home = find_variable("HOME");
    positional_words = positional;
    positional_count = 2;
    memset(option_flags, 0, sizeof option_flags);
    // Leaving the shell unwinds to the failure point instead of ending the
    // process.
    exec_replaces_shell = 1;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    input_argument bottom = string_argument(nullptr, false);
    push_input_source(&bottom, read_string);
    input_argument a = string_argument(text, false);
    push_input_source(&a, read_string_newline);
    env.io_base = env.io_top;
    for (volatile int i = 0; i < 50; i = i + 1) {
        landing land;
        landing_record(&land);
        if (sigsetjmp(land.jb, 0)) {
            landing_restore(&land);
            if (env.io_top < 1)
                break;
            continue;
        }
        fail_jump = &land.jb;
        command_words = redirection_list = nullptr;
        open_constructs = 0;
        input_open = 0;
        if (parse_input() == 0)
            expand_tree(parse_result, 0);
        if (env.io_top < 1)
            break;
        int c = next_raw_char();
        if (c == 0)
            break;
        push_back_char(c);
    }
    fail_jump = nullptr;
    free(text);
    return 0;
}
