// Lexer of the command shell: characters from the input stack become
// words (quoting kept in the text), reserved words and operators.
#pragma once

namespace msh {

constexpr int TOKEN_WORD = 0x100;
constexpr int TOKEN_AND = 0x101;    // &&
constexpr int TOKEN_OR = 0x102;     // ||
constexpr int TOKEN_BREAK = 0x103;  // ;;
constexpr int TOKEN_IF = 0x104;
constexpr int TOKEN_THEN = 0x105;
constexpr int TOKEN_ELSE = 0x106;
constexpr int TOKEN_ELIF = 0x107;
constexpr int TOKEN_FI = 0x108;
constexpr int TOKEN_CASE = 0x109;
constexpr int TOKEN_ESAC = 0x10A;
constexpr int TOKEN_FOR = 0x10B;
constexpr int TOKEN_WHILE = 0x10C;
constexpr int TOKEN_UNTIL = 0x10D;
constexpr int TOKEN_DO = 0x10E;
constexpr int TOKEN_DONE = 0x10F;
constexpr int TOKEN_IN = 0x110;
constexpr int TOKEN_DOT = 0x111;
constexpr int TOKEN_ERROR = 300;

constexpr int LEX_CONTINUE = 1;
constexpr int TOKEN_TEXT_SIZE = 2100;
constexpr int LINE_GUARD = 2095;

extern char token_text[TOKEN_TEXT_SIZE];
extern char *token_value_word;
extern int token_value;
extern int peek_token;
extern int at_line_start;
extern int pending_unit;
extern int open_constructs;
extern int syntax_error_count;
// Set while an interactive shell drops the rest of a line after a syntax
// error; every parse starts with it clear (an error inside the dropping
// unwinds past its end).
extern int dropping_line;

int next_token(int flags);
int scan_quoted(int open, int close);
int lookup_reserved_word(const char *text);
void expect_token(int code, int flags);
[[noreturn]] void syntax_error();
[[noreturn]] void syntax_error_message(const char *msg);
// Stores a character at the write position unless token_text is full.
void store_token_char(int c);

} // namespace msh
