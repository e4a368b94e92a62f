// Parser: recursive descent over the lexer's tokens into shell_node
// trees; word blocks for the growing vectors.
#include "shell/parser.h"

#include <cstddef>
#include <cstring>

#include "shell/area.h"
#include "shell/input.h"
#include "shell/lexer.h"

namespace msh {

// Builds the command tree: parse_input calls parse_list, which goes down through parse_and_or and
// parse_pipeline to parse_command, and that calls parse_list again for the body of a construct. A
// function that reads one token too many hands it back in peek_token for its caller to judge.
// Words and redirections gather in global growing blocks and become null-ended vectors once they
// are complete. open_constructs, raised around a construct, makes newlines act as separators
// inside it.
word_block *command_words;
word_block *redirection_list;
shell_node *parse_result;
int parse_depth;

namespace {

constexpr size_t BLOCK_HEADER = offsetof(word_block, words);

bool parse_redirection(int flags);
shell_node *parse_and_or();
shell_node *parse_pipeline(int flags);
shell_node *parse_command(int flags);

// The closing } is a reserved word, so it counts just where a command could start: { a; } closes,
// while in { a } it is one more argument of a.
shell_node *parse_bracketed(int kind, int close) {
    open_constructs++;
    shell_node *t = parse_list();
    expect_token(close, 0);
    open_constructs--;
    return make_node(kind, t, nullptr, nullptr);
}

// With only_done set, a while or until loop may go straight from its condition to done, which
// gives a null body.
shell_node *parse_do_done(int only_done) {
    int c = next_token(LEX_CONTINUE);
    if (c == TOKEN_DONE && only_done)
        return nullptr;
    if (c != TOKEN_DO)
        syntax_error();
    shell_node *t = parse_list();
    expect_token(TOKEN_DONE, 0);
    return t;
}

// Gives a node of kind 0 with the then part on the left and the else part on the right. For if a;
// then b; elif c; then d; fi that is b and a TELIF node, whose left is c and whose right is a
// further such node holding d. The fi is handed back through the recursion, so parse_command reads
// one fi for the whole chain.
shell_node *parse_then_chain() {
    int c = next_token(0);
    if (c != TOKEN_THEN) {
        peek_token = c;
        return nullptr;
    }
    shell_node *t = new_node();
    t->left = parse_list();
    if (!t->left)
        syntax_error();
    c = next_token(0);
    if (c == TOKEN_ELSE) {
        t->right = parse_list();
        if (!t->right)
            syntax_error();
    } else if (c == TOKEN_ELIF) {
        shell_node *e = new_node();
        e->kind = TELIF;
        e->left = parse_list();
        e->right = parse_then_chain();
        t->right = e;
    } else {
        peek_token = c;
    }
    return t;
}

shell_node *parse_for() {
    shell_node *t = new_node();
    t->kind = TFOR;
    expect_token(TOKEN_WORD, 0);
    t->text = token_value_word;
    open_constructs++;
    at_line_start = 1;
    int c = next_token(0);
    if (c == TOKEN_IN) {
        // Reading "in" has set the flag again; it is cleared so that a first list word spelled
        // like a reserved word stays a word.
        at_line_start = 0;
        while ((c = next_token(0)) == TOKEN_WORD)
            add_command_word(token_value_word);
        peek_token = c;
        add_command_word(nullptr);
        // Without "in", words stays null; an "in" followed by no words gives a vector holding just
        // the null.
        t->words = take_command_words();
    } else {
        peek_token = c;
    }
    c = next_token(0);
    if (c != '\n' && c != ';')
        peek_token = c;
    t->left = parse_do_done(0);
    open_constructs--;
    return t;
}

shell_node *parse_case() {
    shell_node *t = new_node();
    t->kind = TCASE;
    expect_token(TOKEN_WORD, 0);
    t->text = token_value_word;
    // Lets "in" be recognised after the word; the same step below does it for an esac where a
    // pattern could stand.
    at_line_start++;
    open_constructs++;
    expect_token(TOKEN_IN, LEX_CONTINUE);
    at_line_start++;
    shell_node *arms = nullptr;
    for (;;) {
        peek_token = next_token(LEX_CONTINUE);
        if (peek_token == TOKEN_ESAC)
            break;
        shell_node *arm = new_node();
        arm->kind = TPAT;
        int f = LEX_CONTINUE;
        for (;;) {
            expect_token(TOKEN_WORD, f);
            add_command_word(token_value_word);
            f = 0;
            int c = next_token(0);
            if (c != '|') {
                peek_token = c;
                break;
            }
        }
        add_command_word(nullptr);
        arm->words = take_command_words();
        expect_token(')', 0);
        arm->left = parse_list();
        // The last arm may end at esac without ;;. Several arms are chained with TLIST nodes,
        // while a single arm hangs on the case node directly.
        peek_token = next_token(LEX_CONTINUE);
        if (peek_token != TOKEN_ESAC)
            expect_token(TOKEN_BREAK, LEX_CONTINUE);
        arms = join_sequence(arms, arm);
    }
    t->left = arms;
    expect_token(TOKEN_ESAC, 0);
    open_constructs--;
    return t;
}

// Returns null when no command starts here. The caller's redirection list is set aside so that a
// nested command cannot mix its own into it. Words need no such care, because they are taken
// before a body is parsed.
shell_node *parse_command(int flags) {
    if (++parse_depth > PARSE_DEPTH_LIMIT)
        command_too_complicated();
    word_block *saved = redirection_list;
    redirection_list = nullptr;
    // Inside a construct, newlines before a command are skipped; once a redirection has been read,
    // a newline ends the command.
    if (open_constructs > 0)
        flags |= LEX_CONTINUE;
    while (parse_redirection(flags))
        flags = 0;
    shell_node *t;
    int c = next_token(flags);
    switch (c) {
    case '(':
        t = parse_bracketed(TPAREN, ')');
        break;
    case '{':
        t = parse_bracketed(TBRACE, '}');
        break;
    case TOKEN_FOR:
        t = parse_for();
        break;
    case TOKEN_WHILE:
    case TOKEN_UNTIL:
        open_constructs++;
        t = new_node();
        t->kind = c == TOKEN_WHILE ? TWHILE : TUNTIL;
        t->left = parse_list();
        t->right = parse_do_done(1);
        open_constructs--;
        break;
    case TOKEN_CASE:
        t = parse_case();
        break;
    case TOKEN_IF:
        open_constructs++;
        t = new_node();
        t->kind = TIF;
        t->left = parse_list();
        t->right = parse_then_chain();
        expect_token(TOKEN_FI, 0);
        open_constructs--;
        break;
    case TOKEN_DOT:
        t = new_node();
        t->kind = TDOT;
        expect_token(TOKEN_WORD, 0);
        add_command_word(token_value_word);
        add_command_word(nullptr);
        t->words = take_command_words();
        break;
    default:
        peek_token = c;
        t = nullptr;
        for (;;) {
            peek_token = next_token(0);
            if (peek_token == '<' || peek_token == '>') {
                parse_redirection(0);
            } else if (peek_token == TOKEN_WORD) {
                if (!t) {
                    t = new_node();
                    t->kind = TCOM;
                }
                peek_token = 0;
                add_command_word(token_value_word);
            } else {
                break;
            }
        }
        if (!t) {
            if (!redirection_list) {
                redirection_list = saved;
                parse_depth--;
                return nullptr;
            }
            // Redirections alone, as in >f, still make a command; its word vector holds just the
            // null.
            t = new_node();
            t->kind = TCOM;
        }
        break;
    }
    while (parse_redirection(0)) {
    }
    if (redirection_list) {
        redirection_list = append_word(nullptr, redirection_list);
        t->redirections = reinterpret_cast<redirection **>(take_words(redirection_list));
        redirection_list = nullptr;
    }
    if (t->kind == TCOM) {
        add_command_word(nullptr);
        t->words = take_command_words();
    } else if (t->kind != TPAREN && t->redirections) {
        // A compound command carries its redirections on a wrapper.
        shell_node *n = make_node(TPAREN, t, nullptr, nullptr);
        // A loop followed by >f becomes a TPAREN node with the TWHILE node on its left, and the
        // redirections move up so that they appear once in the tree.
        n->redirections = t->redirections;
        t->redirections = nullptr;
        t = n;
    }
    redirection_list = saved;
    parse_depth--;
    return t;
}

bool parse_redirection(int flags) {
    int c = next_token(flags);
    if (c != '<' && c != '>') {
        peek_token = c;
        return false;
    }
    // Taken before the name is read, since reading the next token clears token_value.
    int f = token_value;
    expect_token(TOKEN_WORD, 0);
    redirection *r = static_cast<redirection *>(alloc_tree_cell(sizeof(redirection)));
    r->unit = int16_t(pending_unit);
    r->flags = uint16_t(f);
    r->name = token_value_word;
    r->doc = nullptr;
    redirection_list = append_word(r, redirection_list);
    pending_unit = -1;
    if (f & REDIR_HERE)
        mark_here_document(r->name, r);
    return true;
}

// The command that must follow a pipe, "&&" or "||": the end of all input
// before it is an error, not a quiet end.
shell_node *parse_following(shell_node *(*parse)(int)) {
    int was_open = input_open;
    input_open = 1;
    shell_node *p = parse(LEX_CONTINUE);
    input_open = was_open;
    if (!p)
        syntax_error();
    return p;
}

// Pipes group to the left, and a left side other than TCOM or TPAREN is wrapped first. So a | b |
// c becomes TPIPE(TPAREN(TPIPE(a, b)), c).
shell_node *parse_pipeline(int flags) {
    shell_node *t = parse_command(flags);
    if (!t)
        return nullptr;
    for (;;) {
        int c = next_token(0);
        if (c != '|') {
            peek_token = c;
            return t;
        }
        shell_node *p = parse_following(parse_command);
        if (t->kind != TPAREN && t->kind != TCOM)
            t = make_node(TPAREN, t, nullptr, nullptr);
        t = make_node(TPIPE, t, p, nullptr);
    }
}

// && and || have equal rank and group to the left: a && b || c becomes TOR(TAND(a, b), c).
shell_node *parse_and_or() {
    shell_node *t = parse_pipeline(0);
    if (!t)
        return nullptr;
    for (;;) {
        int c = next_token(0);
        if (c != TOKEN_AND && c != TOKEN_OR) {
            peek_token = c;
            return t;
        }
        shell_node *p = parse_following(parse_pipeline);
        t = make_node(c == TOKEN_AND ? TAND : TOR, t, p, nullptr);
    }
}

} // namespace

shell_node *parse_list() {
    shell_node *t = parse_and_or();
    if (!t)
        return nullptr;
    // An & does two jobs: it wraps the command before it in TASYNC and, still held in peek_token,
    // is read again as the separator. So a & b gives TLIST(TASYNC(a), b).
    peek_token = next_token(0);
    if (peek_token == '&')
        t = make_node(TASYNC, t, nullptr, nullptr);
    int c = next_token(0);
    // Outside a construct a newline stops the list and is left for parse_input. A separator with
    // no command after it, as in a; ends the list without an error.
    while (c == ';' || c == '&' || (c == '\n' && open_constructs > 0)) {
        shell_node *p = parse_and_or();
        if (!p)
            return t;
        peek_token = next_token(0);
        if (peek_token == '&')
            p = make_node(TASYNC, p, nullptr, nullptr);
        t = join_sequence(t, p);
        c = next_token(0);
    }
    peek_token = c;
    return t;
}

int parse_input() {
    at_line_start = 1;
    peek_token = 0;
    syntax_error_count = 0;
    dropping_line = 0;
    parse_depth = 0;
    parse_result = parse_list();
    expect_token('\n', 0);
    return syntax_error_count != 0;
}

// Cleared because callers set just the fields they use, and a part left out must read as null.
shell_node *new_node() {
    shell_node *t = static_cast<shell_node *>(alloc_tree_cell(sizeof(shell_node)));
    memset(t, 0, sizeof *t);
    return t;
}

shell_node *make_node(int kind, shell_node *left, shell_node *right, char **words) {
    shell_node *t = new_node();
    t->kind = kind;
    t->left = left;
    t->right = right;
    t->words = words;
    return t;
}

shell_node *join_sequence(shell_node *a, shell_node *b) {
    if (!b)
        return a;
    if (!a)
        return b;
    return make_node(TLIST, a, b, nullptr);
}

word_block *new_word_block(int capacity) {
    word_block *b = static_cast<word_block *>(
        alloc_space(unsigned(BLOCK_HEADER + size_t(capacity) * sizeof(void *))));
    b->capacity = int16_t(capacity);
    b->count = 0;
    return b;
}

// The block may move when it grows, so the caller must keep the returned pointer. Capacity doubles
// from 16; at 16384 entries the next doubling would be 32768, one more than an int16_t holds, so
// growth is refused there.
word_block *append_word(void *word, word_block *block) {
    if (!block) {
        block = new_word_block(16);
    } else if (block->count >= block->capacity) {
        if (block->count > 16000) {
            // The counts are 16-bit; the arena runs out long before this.
            shell_error("out of string space");
            unwind_to_fail_jump();
        }
        word_block *n = new_word_block(2 * block->count);
        memcpy(n->words, block->words, size_t(block->count) * sizeof(void *));
        n->count = block->count;
        release_cell(block);
        block = n;
    }
    block->words[block->count++] = word;
    return block;
}

// Copies the entries to a cell of exact size and releases the block, which must not be used
// afterwards. No null is added: callers that need an end mark append it first.
void **take_words(word_block *block) {
    if (!block)
        return nullptr;
    if (block->count == 0) {
        release_cell(block);
        return nullptr;
    }
    size_t n = size_t(block->count) * sizeof(void *);
    void **v = static_cast<void **>(alloc_space(unsigned(n)));
    memcpy(v, block->words, n);
    release_cell(block);
    return v;
}

void add_command_word(char *word) { command_words = append_word(word, command_words); }

char **take_command_words() {
    char **v = reinterpret_cast<char **>(take_words(command_words));
    command_words = nullptr;
    return v;
}

} // namespace msh
