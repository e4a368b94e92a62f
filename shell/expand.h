// Word expansion of the command shell: parameters, command substitution,
// quote removal, field splitting at IFS, and the hand-over to pathname
// expansion.
#pragma once

struct word_block;

namespace msh {

enum {
    EXP_SUBST = 1,
    EXP_SPLIT = 2,
    EXP_GLOB = 4,
    EXP_KEYWORDS = 8,
    EXP_TRIM = 16,
    EXP_ALL = 31,
};

char **expand_words(char **words, int flags);
char *expand_string(const char *text, int flags);
int expand_word(const char *text, word_block **block, int flags);
int next_substituted_char(int end, int quoted);
int command_substitution(int quoted);

// How a command substitution runs its text: in a forked copy of the shell.
// Tests replace it to drive expansion without processes; it returns the
// read end of a pipe carrying the output (and the child's pid in *pid, 0
// for none), or -1 after a reported failure.
typedef int (*substitution_runner)(const char *text, int *pid);
extern substitution_runner run_substitution;
int fork_substitution(const char *text, int *pid);

} // namespace msh
