// Word expansion: a word is read as an input source, substitutions push
// their values as further sources on top of it, and fields are collected in
// token_text; command substitution runs its text in a forked copy of the
// shell and reads the output through a pipe source.
#include "shell/expand.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "lib/libqv.h"
#include "shell/area.h"
#include "shell/exec.h"
#include "shell/input.h"
#include "shell/lexer.h"
#include "shell/parser.h"
#include "shell/pattern.h"
#include "shell/redir.h"
#include "shell/vars.h"

namespace msh {

// Turns command words into final argument strings. expand_words handles a whole command and
// expand_string a single text, and both go through expand_word, which copies plain text directly
// and otherwise has next_field collect one field at a time. Characters reach next_field through
// next_substituted_char, which resolves "$" and backquotes by stacking new sources and then
// reading on from them. The half-built field, parameter names and operator words share token_text
// through env.line_pointer, so each user must put the pointer back, and must copy any text that
// has to outlive the next write.
substitution_runner run_substitution = fork_substitution;

namespace {

// An array rather than a literal, because expand_string hands it out as a writable string:
// mark_here_document stores a terminator through that pointer. It has room for the NUL and nothing
// else.
char empty_field[1];
// The text of one command substitution, plain bytes.
char substitution_text[TOKEN_TEXT_SIZE + 1];

// The range test comes first because character codes here can exceed a byte, and isalpha is
// defined only for unsigned char values and EOF.
[[gnu::always_inline]] inline bool name_start(int c) { return c < 0x80 && (isalpha(c) || c == '_'); }
[[gnu::always_inline]] inline bool name_char(int c) { return c < 0x80 && (isalnum(c) || c == '_'); }

// The next character to deliver, already substituted: the first of a
// field, or one given back after its word's source has ended (a "$" that
// closes a word).
int held_char;

void give_back(int c) {
    if (input_top())
        push_back_char(c);
    else
        held_char = c;
}

// Characters delivered by a substituted value or command output are data.
[[gnu::always_inline]] inline bool from_value() {
    // An exhausted source is popped only by the next read, so the top source is still the one that
    // delivered the last character. Ask before reading again.
    input_source *t = input_top();
    return t && (t->task == TASK_EXPANSION || t->task == TASK_SUBSTITUTION);
}

// A quoted character never separates fields, and neither does the 0 that marks the end of input.
[[gnu::always_inline]] inline bool is_ifs(int c) {
    if (char_quoted(c) || c == 0)
        return false;
    return char_in_set(char_plain(c), var_ifs->value);
}

// IFS characters count whatever the flags say, so a word can take the slow path and still come out
// unsplit. Quoted characters do not match the plain ones tested here.
bool needs_slow_path(const char *text, int flags) {
    for (const char *p = text; *p;) {
        int c = marked_next(p);
        if (c == '$' || c == '`' || c == '\'' || c == '"' || is_ifs(c))
            return true;
        if ((flags & EXP_GLOB) && (c == '[' || c == '*' || c == '?'))
            return true;
    }
    return false;
}

// An empty value pushes no source, so an unquoted parameter that is empty contributes no
// characters and, standing alone, no field. The task is set after the push because
// push_input_source gives string readers TASK_OTHER, under which "$" and quotes in the value would
// be interpreted again.
void push_value(const char *v, bool marked, int quoted) {
    if (!*v)
        return;
    input_argument a = string_argument(v, marked);
    push_input_source(&a, quoted ? read_string_quoted : read_string);
    if (input_source *t = input_top())
        t->task = TASK_EXPANSION;
}

enum { PARAM_PUSHED, PARAM_DOLLAR, PARAM_NEWLINE };

char *plain_copy(const char *marked) {
    char *c = area_copy_text(marked, current_area);
    return strip_quote_bits(c);
}

// Collects the name at the end of the unfinished field, looks it up, and pushes the result as a
// source instead of returning it. The caller simply reads on; only a literal "$" or a newline
// inside unclosed braces is reported back as a character.
int expand_parameter(int quoted) {
    char *start = env.line_pointer;
    int c = next_raw_char();
    if (c != '{') {
        // "$" stays literal unless a parameter name follows.
        if (!(name_start(c) || (c >= '0' && c <= '9') || (c > 0 && c < 0x80 && strchr("?#$!-*@", c)))) {
            push_back_char(c);
            return PARAM_DOLLAR;
        }
        store_token_char(c);
        // Only names that start with a letter or underscore run on. A digit or special parameter
        // is one character, so "$12" is parameter 1 followed by a literal 2.
        if (name_start(c)) {
            for (;;) {
                c = next_raw_char();
                if (!name_char(c)) {
                    push_back_char(c);
                    break;
                }
                store_token_char(c);
            }
        }
    } else {
        // Quotes inside the braces quote the word and are removed.
        int q = 0;
        for (;;) {
            // Reading through next_substituted_char lets the word hold substitutions of its own,
            // as in ${A-$B}. The inner call starts at the current line pointer and restores it,
            // leaving the outer text intact. Within single quotes nothing is substituted.
            c = next_substituted_char(q == '\'' ? '\'' : '"', 0);
            if (c == 0 || (c == '\n' && !q))
                break;
            // A brace or quote that came out of a substituted value is ordinary text and must not
            // close the construct.
            bool data = from_value();
            if (!data && q == 0 && c == '}')
                break;
            if (!data && q == 0 && (c == '"' || c == '\'')) {
                q = c;
                continue;
            }
            if (!data && c == q) {
                q = 0;
                continue;
            }
            store_token_char(q ? quote_char(c) : c);
        }
        if (c != '}') {
            env.line_pointer = start;
            shell_error("unclosed ${");
            input_error_flag++;
            return c == '\n' ? PARAM_NEWLINE : PARAM_PUSHED;
        }
    }
    if (env.line_pointer >= token_text + TOKEN_TEXT_SIZE - 2) {
        shell_error("string in ${} too long");
        input_error_flag++;
        env.line_pointer -= 10;
    }
    *env.line_pointer = 0;
    // The first character always belongs to the name.
    char *op = start + marked_size(static_cast<unsigned char>(*start) == TEXT_HIGH ? CHAR_HIGH : 0);
    // A TEXT_HIGH byte and its successor form one character and are skipped together, so the
    // second byte is never mistaken for an operator. Since the scan starts after the first
    // character, ${--x} is the parameter "-" with operator "-" and word "x".
    while (*op && *op != '=' && *op != '-' && *op != '+' && *op != '?')
        op += static_cast<unsigned char>(*op) == TEXT_HIGH && op[1] ? 2 : 1;
    int oper = *op;
    const char *word = "";
    if (oper) {
        *op = 0;
        word = op + 1;
    }
    const char *name = start;
    // With two or more positional parameters the list is pushed from index 1, and read_next_word
    // supplies the words with a space between them. With fewer, the lookup falls back to parameter
    // 1.
    if ((strcmp(start, "*") == 0 || strcmp(start, "@") == 0) && !oper) {
        env.line_pointer = start;
        if (positional_count >= 2) {
            input_argument a = scratch_argument;
            a.fd = -1;
            a.word_list = positional_words + 1;
            push_input_source(&a, read_next_word);
            if (input_source *t = input_top())
                t->task = TASK_EXPANSION;
            return PARAM_PUSHED;
        }
        name = "1";
    }
    shell_variable *v = find_variable(name);
    const char *value = v->value;
    bool marked = false;
    bool unset = is_unset(v);
    if (unset && oper == '=') {
        if (isdigit(static_cast<unsigned char>(*name))) {
            shell_error("cannot use ${...=...} with $n");
            input_error_flag++;
        } else {
            // The variable receives plain bytes without quote marks. Value and unset state are
            // then read again, so the text pushed below is what the variable now holds.
            set_variable(v, plain_copy(word));
            value = v->value;
            unset = is_unset(v);
        }
    } else if (unset && oper == '-') {
        // The word still lies in token_text, which the field overwrites while the pushed source is
        // being read, so it needs its own copy. Unlike a variable's value it carries quote marks,
        // hence marked.
        value = area_copy_text(word, current_area);
        marked = true;
        unset = false;
    } else if (unset && oper == '?') {
        if (!*word) {
            print_error_text("missing value for ");
            shell_error(plain_copy(name));
        } else {
            shell_error(plain_copy(word));
        }
        // With X set to "a", ${X+yes} gives "yes"; with X unset it falls through to the empty
        // value below.
        input_error_flag++;
    } else if (!unset && oper == '+') {
        value = area_copy_text(word, current_area);
        marked = true;
    } else if (unset) {
        value = "";
    }
    if (option_flags[int('u')] && unset) {
        print_error_text("unset variable: ");
        shell_error(plain_copy(name));
        input_error_flag++;
    }
    // Drops the name and word from token_text, so the value's characters continue the field
    // exactly where "$" stood.
    env.line_pointer = start;
    push_value(value, marked, quoted);
    return PARAM_PUSHED;
}

// The next field of the word being expanded, collected in token_text; NULL
// when there is none.
char *next_field(int flags) {
    char *start = env.line_pointer;
    int keyword_scan = flags & EXP_KEYWORDS, keyword_seen = 0;
    bool have = false;
    for (;;) {
        int c = next_substituted_char('"', keyword_seen);
        if (c == 0) {
            if (!have)
                return nullptr;
            *env.line_pointer = 0;
            return start;
        }
        if ((c == '"' || c == '\'') && !from_value()) {
            keyword_scan = 0;
            int q = c;
            have = true;
            for (;;) {
                c = next_substituted_char(q, 1);
                if (c == 0 || (c == q && !from_value()))
                    break;
                if (c == '\'')
                    c = quote_char(c);
                else if (c != '$' && c != '`' && c != '"')
                    c = quote_char(c);
                store_token_char(c);
            }
        } else {
            if ((flags & EXP_SPLIT) && is_ifs(c))
                continue;
            // Held, not pushed back: a "$" that names nothing has pushed
            // back the character after it already, and a "$" read again
            // would be expanded again.
            held_char = c;
            if (!name_start(c))
                keyword_scan = 0;
        }
        for (;;) {
            c = next_substituted_char('"', keyword_seen);
            // After NAME= the rest of an assignment is not split.
            if (c == 0 || ((flags & EXP_SPLIT) && !keyword_seen && is_ifs(c))) {
                push_back_char(c);
                *env.line_pointer = 0;
                return start;
            }
            if ((c == '"' || c == '\'') && !from_value()) {
                give_back(c);
                break;
            }
            if (keyword_scan) {
                if (c == '=') {
                    keyword_seen = 1;
                    keyword_scan = 0;
                } else if (!name_char(c)) {
                    keyword_scan = 0;
                }
            }
            store_token_char(c);
            have = true;
        }
    }
}

} // namespace

int next_substituted_char(int end, int quoted) {
    // A held character is returned without another look, so a closing "$" is not taken for the
    // start of a parameter again.
    if (held_char) {
        int c = held_char;
        held_char = 0;
        return c;
    }
    for (;;) {
        int c = next_lex_char(end);
        // Single-quoted text and substituted data are returned untouched; a "$" inside a value is
        // never expanded a second time.
        if (end == '\'' || from_value())
            return c;
        if (c == '`') {
            if (!command_substitution(quoted))
                return 0;
            continue;
        }
        if (c == '$') {
            int r = expand_parameter(quoted);
            if (r == PARAM_DOLLAR)
                return '$';
            if (r == PARAM_NEWLINE)
                return '\n';
            continue;
        }
        return c;
    }
}

int command_substitution(int quoted) {
    // The text runs up to the closing backquote of the current source.
    char *p = substitution_text;
    int c;
    for (;;) {
        // Raw reading keeps backslashes and "$" in the text, leaving them to the shell that runs
        // it.
        c = next_raw_char();
        if (c == 0 || c == '`')
            break;
        if (p == substitution_text + TOKEN_TEXT_SIZE) {
            shell_error("input line too long");
            input_error_flag++;
            return 0;
        }
        *p++ = char(char_plain(c));
    }
    *p = 0;
    if (c != '`') {
        shell_error("no closing `");
        input_error_flag++;
        return 0;
    }
    int pid = 0;
    int fd = run_substitution(substitution_text, &pid);
    if (fd < 0)
        return 0;
    // The source takes over both the descriptor and the child: the output readers close the pipe
    // at its end and wait for the child, and abandon_input_above handles a source dropped early.
    input_argument a = scratch_argument;
    a.fd = fd;
    a.pid = pid;
    push_input_source(&a, quoted ? read_command_output_quoted : read_command_output);
    return 1;
}

int fork_substitution(const char *text, int *pid_out) {
    int pv[2];
    if (open_pipe(pv) < 0)
        return -1;
    // Output still buffered at the fork would exist in both processes and could be written twice.
    fflush(stdout);
    int pid = fork_retry();
    if (pid < 0) {
        close_pipe(pv);
        shell_error(qv_msg_memory_exhausted);
        return -1;
    }
    if (pid == 0) {
        become_child();
        dup2(pv[1], 1);
        close_pipe(pv);
        // Empties the inherited source stack, so the child reads only the substitution text and
        // not the rest of the parent's script.
        env.io_top = -1;
        env.io_base = 0;
        input_argument a = string_argument(text, false);
        run_input(&a, read_string_newline);
        // The child must end here; returning would continue the parent's expansion in a second
        // process.
        shell_exit_now();
    }
    // While the parent holds the write end, reading the pipe would never reach end of file.
    close(pv[1]);
    *pid_out = pid;
    return pv[0];
}

// Appends zero or more fields to *block and returns 1, or returns 0 on failure. Success does not
// imply that a word was added.
int expand_word(const char *text, word_block **block, int flags) {
    input_error_flag = 0;
    if (!text)
        return 0;
    if (!needs_slow_path(text, flags)) {
        char *c = area_copy_text(text, current_area);
        if (flags & EXP_TRIM)
            strip_quote_bits(c);
        *block = append_word(c, *block);
        return 1;
    }
    landing land;
    landing_record(&land);
    // Reached a second time when an error unwinds during expansion; the saved state is restored
    // and the failure becomes an ordinary 0 result.
    if (sigsetjmp(land.jb, 0)) {
        landing_restore(&land);
        input_error_flag = 1;
        return 0;
    }
    push_environment(&land.jb);
    held_char = 0;
    input_argument a = string_argument(text, true);
    push_input_source(&a, read_string);
    // Set after the push, this makes the word's own source the floor: reading yields 0 at the end
    // of the word instead of running on into the sources beneath.
    env.io_base = env.io_top;
    for (;;) {
        char *f = next_field(flags);
        if (!f || input_error_flag)
            break;
        char *c = area_copy_text(f, current_area);
        // The field has been copied, so its space in token_text is reused for the next one.
        env.line_pointer = f;
        // Quote marks are removed only when no pathname expansion follows; otherwise they stay on,
        // so that a quoted "*" can still be told from a pattern.
        if (!(flags & EXP_GLOB)) {
            if (flags & EXP_TRIM)
                strip_quote_bits(c);
            *block = append_word(c, *block);
        } else {
            *block = expand_pathname(c, *block);
        }
    }
    pop_environment();
    return !input_error_flag;
}

// The result holds two NULL-terminated runs in one vector, assignments first and command words
// second: A=1 echo hi gives A=1, NULL, echo, hi, NULL. Assignments are expanded without EXP_GLOB.
// A failure returns NULL instead of a partial vector.
char **expand_words(char **words, int flags) {
    landing land;
    landing_record(&land);
    if (sigsetjmp(land.jb, 0)) {
        landing_restore(&land);
        input_error_flag = 1;
        return nullptr;
    }
    push_environment(&land.jb);
    word_block *b = nullptr;
    char **w = words;
    bool ok = true;
    // A word that fails abandons the whole command: nothing after it is
    // expanded.
    for (; ok && *w && is_assignment(*w); w++)
        ok = expand_word(*w, &b, flags & ~EXP_GLOB);
    // With the k option, assignments after the command name join the first run too, and the later
    // loop skips them.
    if (ok && option_flags[int('k')])
        for (char **p = w; ok && *p; p++)
            if (is_assignment(*p))
                ok = expand_word(*p, &b, flags & ~EXP_GLOB);
    b = append_word(nullptr, b);
    for (; ok && *w; w++) {
        if (option_flags[int('k')] && is_assignment(*w))
            continue;
        ok = expand_word(*w, &b, flags & ~EXP_KEYWORDS);
    }
    b = append_word(nullptr, b);
    char **v = reinterpret_cast<char **>(take_words(b));
    pop_environment();
    if (!ok)
        input_error_flag = 1;
    return ok ? v : nullptr;
}

// Returns only the first field, so a caller that wants the whole text leaves out EXP_SPLIT and
// EXP_GLOB. NULL means failure, while an expansion without fields gives an empty string. Without
// EXP_TRIM the quote marks remain, which mark_here_document relies on to detect a quoted
// delimiter.
char *expand_string(const char *text, int flags) {
    word_block *b = nullptr;
    if (!expand_word(text, &b, flags))
        return nullptr;
    char *r = b && b->count > 0 && b->words[0] ? static_cast<char *>(b->words[0]) : empty_field;
    release_cell(b);
    return r;
}

} // namespace msh
