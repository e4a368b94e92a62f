// Lexer: words with their quoting kept in the text, reserved words,
// operators and redirection operators; here-document bodies are read at
// the newline that ends the line naming them.
#include "shell/lexer.h"

#include <cstring>

#include "shell/area.h"
#include "shell/cycle.h"
#include "shell/input.h"
#include "shell/parser.h"
#include "shell/vars.h"

namespace msh {

char token_text[TOKEN_TEXT_SIZE];
char *token_value_word;
int token_value;
int peek_token;
int at_line_start;
int pending_unit = -1;
int open_constructs;
int syntax_error_count;
int dropping_line;

namespace {

struct reserved_word {
    const char *text;
    int code;
};

// Holds the two-character operators as well as the words, so both go through lookup_reserved_word;
// the entry with code 0 ends the scan and must stay last.
constexpr reserved_word reserved_words[] = {
    {"for", TOKEN_FOR},     {"case", TOKEN_CASE}, {"esac", TOKEN_ESAC}, {"while", TOKEN_WHILE},
    {"do", TOKEN_DO},       {"done", TOKEN_DONE}, {"if", TOKEN_IF},     {"in", TOKEN_IN},
    {"then", TOKEN_THEN},   {"else", TOKEN_ELSE}, {"elif", TOKEN_ELIF}, {"until", TOKEN_UNTIL},
    {"fi", TOKEN_FI},       {";;", TOKEN_BREAK},  {"||", TOKEN_OR},     {"&&", TOKEN_AND},
    {"{", '{'},             {"}", '}'},           {".", TOKEN_DOT},     {"", 0},
};
static_assert(sizeof reserved_words / sizeof reserved_words[0] == 20);

// Quoted characters carry bit 7 and match no case here, so they stay inside a word. # and digits
// are left out because they are special just at the start of a token: a#b is one word.
bool is_stop_char(int c) {
    switch (c) {
    case '`': case '$': case ' ': case '\'': case '"': case '\t': case ';': case '&':
    case '<': case '>': case '(': case ')': case '|': case '^': case '\n':
        return true;
    default:
        return false;
    }
}

void continuation_prompt() {
    if (interactive_mode && env.io_top <= 0)
        prompt_text = var_ps2->value;
}

// The second character must repeat the first, so <> is an error. For 2>&1 the digit is already in
// pending_unit, c1 is &, and the flags become REDIR_OUT | REDIR_DUP; the 1 is then read as the
// word after the operator.
int redirection_operator(int c) {
    int c1 = next_lex_char(0);
    int flags;
    if (c1 == '<' || c1 == '>') {
        if (c1 != c)
            syntax_error();
        flags = c == '>' ? REDIR_OUT | REDIR_APPEND : REDIR_HERE;
        c1 = next_lex_char(0);
    } else {
        flags = c == '>' ? REDIR_OUT : REDIR_IN;
    }
    if (c1 == '&' && flags != REDIR_HERE)
        flags |= REDIR_DUP;
    else
        push_back_char(c1);
    token_value = flags;
    return c;
}

} // namespace

void store_token_char(int c) {
    if (env.line_pointer + marked_size(c) > token_text + TOKEN_TEXT_SIZE - 1)
        return;
    env.line_pointer = marked_put(env.line_pointer, c);
}

int lookup_reserved_word(const char *text) {
    for (const reserved_word *r = reserved_words; r->code; r++)
        if (r->text[0] == text[0] && strcmp(r->text, text) == 0)
            return r->code;
    return 0;
}

int next_token(int flags) {
    if (peek_token > 0) {
        int c = peek_token;
        peek_token = 0;
        if (c == '\n')
            at_line_start = 1;
        return c;
    }
    int s = at_line_start;
    at_line_start = 0;
    token_value = 0;
    token_value_word = nullptr;
    env.line_pointer = token_text;
    token_text[TOKEN_TEXT_SIZE - 1] = 0;
    for (;;) {
        int c;
        do
            c = next_lex_char(0);
        while (c == ' ' || c == '\t');
        bool pack = true;
        switch (c) {
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            int c1 = next_lex_char(0);
            push_back_char(c1);
            if (c1 == '<' || c1 == '>') {
                pending_unit = c - '0';
                pack = false;
            } else {
                store_token_char(c);
            }
            break;
        }
        case '#':
            do
                c = next_lex_char(0);
            while (c != '\n' && c != 0);
            push_back_char(c);
            pack = false;
            break;
        case 0:
            return 0;
        case '$':
            store_token_char(c);
            c = next_lex_char(0);
            if (c == '{') {
                int r = scan_quoted('{', '}');
                if (r)
                    return r;
            } else {
                push_back_char(c);
            }
            break;
        case '`': case '\'': case '"': {
            int r = scan_quoted(c, c);
            if (r)
                return r;
            break;
        }
        case '|': case '&': case ';': {
            at_line_start = 1;
            int c1 = next_lex_char(0);
            char two[3] = {char(c), char(c1 > 0 && c1 < 0x80 ? c1 : 0), 0};
            int code = two[1] ? lookup_reserved_word(two) : 0;
            if (code)
                return code;
            push_back_char(c1);
            return c;
        }
        case '^':
            at_line_start = 1;
            return '|';
        case '<': case '>':
            return redirection_operator(c);
        case '\n':
            collect_here_documents();
            at_line_start = 1;
            if (open_constructs > 0 || (flags & LEX_CONTINUE)) {
                continuation_prompt();
                if (flags & LEX_CONTINUE) {
                    pack = false;
                    break;
                }
            }
            return '\n';
        case '(': case ')':
            at_line_start = 1;
            return c;
        default:
            push_back_char(c);
            break;
        }
        if (!pack)
            continue;
        // Word packing.
        for (;;) {
            c = next_lex_char(0);
            if (c == 0 || is_stop_char(c))
                break;
            if (env.line_pointer >= token_text + LINE_GUARD) {
                if (dropping_line)
                    continue; // its line is being dropped already
                // The word cannot be held: its line goes, so that the
                // command never runs with the word cut short.
                do
                    c = next_lex_char(0);
                while (c != '\n' && c != 0);
                shell_error("word too long");
                if (interactive_mode)
                    unwind_to_fail_jump();
                break; // -n: nothing runs
            }
            store_token_char(c);
        }
        push_back_char(c);
        if (c == '"' || c == '\'' || c == '`' || c == '$')
            continue; // the quoted or $ part continues the same word
        *env.line_pointer = 0;
        if (s) {
            int code = lookup_reserved_word(token_text);
            if (code) {
                at_line_start = 1;
                return code;
            }
        }
        token_value_word = area_copy_text(token_text, current_area);
        return TOKEN_WORD;
    }
}

// Copies up to the closing character, both ends included. A quoted closing character comes with
// its mark and does not end the text. The result is 0, since a missing end unwinds.
int scan_quoted(int open, int close) {
    store_token_char(open);
    int was_open = input_open;
    input_open = 1;
    for (;;) {
        int c = next_lex_char(close);
        if (c == 0) {
            char t[2] = {char(close), 0};
            print_error_text("no closing ");
            syntax_error_message(t);
        }
        if (c == '\n')
            continuation_prompt();
        store_token_char(c);
        if (c == close) {
            input_open = was_open;
            return 0;
        }
    }
}

void syntax_error_message(const char *msg) {
    syntax_error_count++;
    if (interactive_mode && env.io_top <= 0 && !dropping_line) {
        // Drop the rest of the line the error is in.
        dropping_line = 1;
        open_constructs = 0;
        for (;;) {
            input_source *e = input_top();
            if (!e || (!e->pushback && e->previous == 0 && !peek_token))
                break;
            int t = next_token(0);
            if (t == '\n' || t == 0)
                break;
        }
        dropping_line = 0;
    }
    shell_error(msg);
    unwind_to_fail_jump();
}

void syntax_error() { syntax_error_message("syntax error"); }

void expect_token(int code, int flags) {
    // Stored before the test so that the dropping loop sees the offending token: if it is the
    // newline itself, dropping stops there and does not eat the next line.
    peek_token = next_token(flags);
    if (peek_token != code)
        syntax_error();
    peek_token = 0;
}

} // namespace msh
