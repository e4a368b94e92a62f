// Input sources of the command shell: the stack of at most eight readers
// that every parsed or substituted text passes through, the character
// encoding they deliver, and here-documents.
//
// Characters: a reader yields an int: 0 at the end, -1 after pushing a new
// source, 1-0x7F a plain ASCII character, CHAR_QUOTED | c (0x81-0xFF) a
// quoted ASCII character, and CHAR_HIGH | b (0x180-0x1FF) a data byte with
// bit 7 set, which is never special and never a quote mark. In stored text
// that carries quote marks ("marked" text) a data byte b >= 0x80 is the two
// bytes 0x80 b; texts without marks (values, argv) hold plain bytes.
#pragma once

#include <csetjmp>

#include "shell/area.h"

struct redirection;

namespace msh {

constexpr int CHAR_QUOTED = 0x80;
constexpr int CHAR_HIGH = 0x100;
constexpr unsigned char TEXT_HIGH = 0x80;

// A quoted ASCII character (data bytes >= 0x80 are never marked).
inline bool char_quoted(int c) { return (c & ~0x7F) == CHAR_QUOTED; }
// The byte a character stands for, without its mark.
inline int char_plain(int c) { return c >= CHAR_HIGH ? c & 0xFF : c & 0x7F; }
inline int char_of_byte(unsigned char b) { return b >= 0x80 ? CHAR_HIGH | b : b; }
inline int quote_char(int c) { return c | CHAR_QUOTED; }

// Next character of marked text; advances p.
[[gnu::always_inline]] inline int marked_next(const char *&p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (!b)
        return 0;
    p++;
    if (b == TEXT_HIGH) {
        unsigned char d = static_cast<unsigned char>(*p);
        if (!d)
            return 0;
        p++;
        return CHAR_HIGH | d;
    }
    return b;
}
// Stores a character as marked text; returns the new end.
inline char *marked_put(char *p, int c) {
    if (c >= CHAR_HIGH) {
        *p++ = char(TEXT_HIGH);
        *p++ = char(c & 0xFF);
    } else {
        *p++ = char(c);
    }
    return p;
}
inline int marked_size(int c) { return c >= CHAR_HIGH ? 2 : 1; }

// Marks removed, in place: marked text becomes plain bytes.
char *strip_quote_bits(char *s);
// Plain bytes as marked text in a new cell of the current area, with every
// character of quote_set marked.
char *plain_to_marked(const char *s, const char *quote_set);

constexpr int TASK_OTHER = 0;
constexpr int TASK_EXPANSION = 1;
constexpr int TASK_SUBSTITUTION = 2;
constexpr int TASK_FILE = 3;
constexpr unsigned BUFFER_NONE = ~0u;
constexpr int INPUT_STACK_SIZE = 8;

struct input_buffer {
    unsigned id;
    char data[512];
    char *read_pointer;
    char *end;
};

struct input_argument {
    const char *word;
    char **word_list;
    int fd;
    unsigned buffer_id;
    int position;
    input_buffer *buffer;
    bool marked; // word text carries quote marks
    bool tty;
    int pid; // substitution child writing to fd
};

struct input_source;
typedef int (*input_reader)(input_source *e);

struct input_source {
    input_reader reader;
    input_argument arg;
    int pushback;
    int previous;
    int newline_count;
    int extra;
    int task;
};

constexpr int PREVIOUS_NONE = 0xF5;

extern input_source input_stack[INPUT_STACK_SIZE];
extern input_argument scratch_argument;
extern unsigned char input_error_flag;
// Raised while a quote or a here-document body is being read.
extern int input_open;
extern const char *prompt_text;

void push_input_source(const input_argument *arg, input_reader reader);
void push_file_input(int fd);
int open_input_file(const char *name);
int next_raw_char();
int next_lex_char(int e);
void push_back_char(int c);
void echo_input_char(int c);
void close_input_fd(int fd);
// The entry being read, or none when this level's sources are used up.
[[gnu::always_inline]] inline input_source *input_top() {
    if (env.io_top < env.io_base || env.io_top < 0)
        return nullptr;
    return &input_stack[env.io_top];
}
// Entries above `top` are gone: their descriptors are closed and a
// substitution child still writing is left to its broken pipe.
void abandon_input_above(int top);
// After an error in an interactive shell: back to the bottom input.
void reset_input_to_bottom();
// A string of plain bytes as an argument for the string readers.
input_argument string_argument(const char *s, bool marked);

int read_string_newline(input_source *e);
int read_word_list(input_source *e);
int read_word_spaced(input_source *e);
int read_string(input_source *e);
int read_string_quoted(input_source *e);
int read_next_word(input_source *e);
int read_file_char(input_source *e);
int read_line_char(input_source *e);
int read_here_char(input_source *e);
int read_command_output_quoted(input_source *e);
int read_command_output(input_source *e);

// Reads into buf, retrying interrupted reads after acting on an interrupt.
long input_read(int fd, void *buf, unsigned long n);

struct here_document {
    char *delimiter; // marked, without quote marks
    int substitute;
    redirection *redir;
    int fd; // the body, in an unlinked file; -1 when none
    here_document *next;
};

void mark_here_document(const char *word, redirection *r);
void collect_here_documents();
int open_here_document(here_document *h);
void discard_pending_here_documents();
// The last of the here-documents still to read, and the list cut back to
// end there.
here_document *last_pending_here_document();
void restore_pending_here_documents(here_document *tail);
void free_here_documents(int a);
// A new unlinked temporary file at or above the descriptor floor, or -1.
int make_temp_file();

} // namespace msh
