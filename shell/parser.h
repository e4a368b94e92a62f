// Parser of the command shell: one complete command line, over as many
// lines as its constructs need, becomes a tree of shell_node records in the
// current area.
#pragma once

#include <cstdint>

namespace msh {
struct here_document;
}

enum {
    TCOM = 1,
    TPAREN = 2,
    TPIPE = 3,
    TLIST = 4,
    TOR = 5,
    TAND = 6,
    TFOR = 7,
    TDO = 8,
    TCASE = 9,
    TIF = 10,
    TWHILE = 11,
    TUNTIL = 12,
    TELIF = 13,
    TPAT = 14,
    TBRACE = 15,
    TASYNC = 16,
    TDOT = 17,
};

struct redirection {
    int16_t unit;
    uint16_t flags;
    char *name;
    msh::here_document *doc;
};

enum {
    REDIR_IN = 0x01,
    REDIR_HERE = 0x02,
    REDIR_OUT = 0x04,
    REDIR_APPEND = 0x08,
    REDIR_HERE_SUBST = 0x10,
    REDIR_DUP = 0x20,
    REDIR_CLOSE = 0x40,
};

struct shell_node {
    int kind;
    char **words;
    redirection **redirections;
    shell_node *left;
    shell_node *right;
    char *text;
};

struct word_block {
    int16_t capacity;
    int16_t count;
    void *words[1];
};

namespace msh {

// Nesting of constructs a parse may open before it is refused.
constexpr int PARSE_DEPTH_LIMIT = 200;

extern word_block *command_words;
extern word_block *redirection_list;
extern shell_node *parse_result;
extern int parse_depth;

int parse_input();
shell_node *parse_list();
shell_node *new_node();
shell_node *make_node(int kind, shell_node *left, shell_node *right, char **words);
shell_node *join_sequence(shell_node *a, shell_node *b);
word_block *new_word_block(int capacity);
word_block *append_word(void *word, word_block *block);
void **take_words(word_block *block);
void add_command_word(char *word);
char **take_command_words();

} // namespace msh
