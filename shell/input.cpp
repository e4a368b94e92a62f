// Input sources: the stack of readers, the character encoding, the file,
// string and substitution readers, and here-documents.
#include "shell/input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/libqv.h"
#include "shell/area.h"
#include "shell/cmdedit.h"
#include "shell/cycle.h"
#include "shell/expand.h"
#include "shell/lexer.h"
#include "shell/parser.h"
#include "shell/redir.h"
#include "shell/vars.h"

namespace msh {

input_source input_stack[INPUT_STACK_SIZE];
input_argument scratch_argument = {nullptr, nullptr, 0, BUFFER_NONE, 0, nullptr, false, false, 0};
unsigned char input_error_flag;
int input_open;
const char *prompt_text = "";

namespace {

input_buffer bottom_buffer = {BUFFER_NONE, {}, nullptr, nullptr};
input_buffer common_buffer = {BUFFER_NONE, {}, nullptr, nullptr};
unsigned buffer_serial;

// The line the editor read from the terminal, with its newline and NUL.
char editor_line[CMDEDIT_BUFFER_SIZE];
int editor_length, editor_position;

here_document *pending_here_documents;
here_document *active_here_documents;

bool is_file_reader(input_reader r) {
    return r == read_file_char || r == read_line_char || r == read_here_char ||
           r == read_command_output || r == read_command_output_quoted;
}

void reap_substitution(input_argument *a) {
    if (a->pid > 0) {
        while (waitpid(a->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        a->pid = 0;
    }
}

// Next byte of a file argument, or -1 at its end (the descriptor is then
// closed).
int file_byte(input_argument *a) {
    if (a->fd < 0)
        return -1;
    if (a->buffer_id != BUFFER_NONE) {
        input_buffer *b = a->buffer;
        if (b->id != a->buffer_id) {
            // Another source filled the shared buffer: continue where this
            // file stopped.
            lseek(a->fd, a->position, SEEK_SET);
        } else if (b->read_pointer < b->end) {
            a->position++;
            return static_cast<unsigned char>(*b->read_pointer++);
        }
        long n = input_read(a->fd, b->data, sizeof b->data);
        if (n <= 0) {
            b->id = BUFFER_NONE;
            close_input_fd(a->fd);
            a->fd = -1;
            return -1;
        }
        b->id = a->buffer_id;
        b->read_pointer = b->data;
        b->end = b->data + n;
        a->position++;
        return static_cast<unsigned char>(*b->read_pointer++);
    }
    unsigned char c;
    if (input_read(a->fd, &c, 1) != 1) {
        close_input_fd(a->fd);
        a->fd = -1;
        return -1;
    }
    return c;
}

} // namespace

char *strip_quote_bits(char *s) {
    const char *p = s;
    char *d = s;
    int c;
    while ((c = marked_next(p)) != 0)
        *d++ = char(char_plain(c));
    *d = 0;
    return s;
}

char *plain_to_marked(const char *s, const char *quote_set) {
    char *r = static_cast<char *>(alloc_space(unsigned(2 * strlen(s) + 1)));
    char *d = r;
    for (; *s; s++) {
        unsigned char b = static_cast<unsigned char>(*s);
        int c = char_of_byte(b);
        if (b < 0x80 && char_in_set(b, quote_set))
            c = quote_char(c);
        d = marked_put(d, c);
    }
    *d = 0;
    return r;
}

long input_read(int fd, void *buf, unsigned long n) {
    for (;;) {
        long r = read(fd, buf, n);
        if (r >= 0 || errno != EINTR)
            return r;
        check_interrupt();
    }
}

input_argument string_argument(const char *s, bool marked) {
    input_argument a = scratch_argument;
    a.word = s;
    a.fd = -1;
    a.marked = marked;
    return a;
}

void push_input_source(const input_argument *arg, input_reader reader) {
    if (env.io_top + 1 >= INPUT_STACK_SIZE) {
        shell_error("Shell input nested too deeply");
        input_error_flag++;
        return;
    }
    int i = ++env.io_top;
    input_source *e = &input_stack[i];
    e->reader = reader;
    e->arg = *arg;
    e->arg.buffer_id = BUFFER_NONE;
    e->arg.tty = false;
    if (is_file_reader(reader) && e->arg.fd >= 0) {
        e->arg.tty = isatty(e->arg.fd);
        e->arg.buffer = i == 0 ? &bottom_buffer : &common_buffer;
        if (!e->arg.tty) {
            bool seekable = lseek(e->arg.fd, 0, SEEK_CUR) >= 0;
            if (i > 0 && !seekable &&
                (reader == read_command_output || reader == read_command_output_quoted)) {
                // A pipe cannot be re-read after another source used the
                // shared buffer: it gets a buffer of its own.
                e->arg.buffer = static_cast<input_buffer *>(alloc_space(sizeof(input_buffer)));
                e->arg.buffer->id = BUFFER_NONE;
                seekable = true;
            }
            if (i == 0 || seekable) {
                if (++buffer_serial == BUFFER_NONE)
                    buffer_serial = 0;
                e->arg.buffer_id = buffer_serial;
            }
        }
    }
    e->previous = PREVIOUS_NONE;
    e->pushback = 0;
    e->extra = 0;
    e->newline_count = 0;
    if (reader == read_file_char || reader == read_line_char)
        e->task = TASK_FILE;
    else if (reader == read_command_output || reader == read_command_output_quoted)
        e->task = TASK_SUBSTITUTION;
    else
        e->task = TASK_OTHER;
}

void push_file_input(int fd) {
    input_argument a = scratch_argument;
    a.fd = fd;
    push_input_source(&a, read_file_char);
}

int open_input_file(const char *name) {
    int fd = 0;
    if (strcmp(name, "-") != 0) {
        fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            print_error_text(name);
            shell_error(": cannot open");
            return 1;
        }
        fd = move_fd_up(fd);
        if (fd < 0)
            return 1;
    }
    push_file_input(fd);
    return 0;
}

void close_input_fd(int fd) {
    if (fd > 2)
        close(fd);
}

void abandon_input_above(int top) {
    for (int i = env.io_top; i > top && i >= 0; i--) {
        input_source *e = &input_stack[i];
        if (!is_file_reader(e->reader))
            continue;
        if (e->arg.fd >= 0) {
            close_input_fd(e->arg.fd);
            e->arg.fd = -1;
        }
        if (e->arg.pid > 0) {
            // Its output is no longer read: the writer meets a broken pipe.
            waitpid(e->arg.pid, nullptr, WNOHANG);
            e->arg.pid = 0;
        }
    }
}

void reset_input_to_bottom() {
    abandon_input_above(0);
    env.io_base = 0;
    env.io_top = 0;
}

void echo_input_char(int c) {
    if (option_flags[int('v')]) {
        char b = char(char_plain(c));
        write(2, &b, 1);
    }
}

void push_back_char(int c) {
    if (env.io_top >= env.io_base && env.io_top >= 0)
        input_stack[env.io_top].pushback = c;
}

int next_raw_char() {
    while (env.io_top >= env.io_base) {
        input_source *e = &input_stack[env.io_top];
        if (e->pushback) {
            int c = e->pushback;
            e->pushback = 0;
            return c;
        }
        if (e->previous != 0) {
            int c = e->reader(e);
            if (c == -1)
                continue;
            if (c != 0) {
                if (env.io_top == 0)
                    echo_input_char(c);
                e->previous = c;
                return c;
            }
            if (e->task == TASK_FILE && e->previous != '\n') {
                // A file that ends without a newline still ends its line.
                e->previous = 0;
                if (env.io_top == 0)
                    echo_input_char('\n');
                return '\n';
            }
        }
        if (e->task == TASK_FILE) {
            if (open_constructs > 0) {
                e->previous = 0;
                return 0;
            }
            if (interactive_mode && env.io_top == 1)
                prompt_text = var_ps1->value;
        }
        env.io_top--;
    }
    // The end of all input ends the shell, unless it came inside a
    // construct, a quote or a here-document: that is reported first.
    if (env.io_top >= 0 || open_constructs > 0 || input_open)
        return 0;
    shell_exit_now();
}

int next_lex_char(int e) {
    for (;;) {
        if (env.line_pointer > token_text + LINE_GUARD) {
            int c;
            do
                c = next_raw_char();
            while (c != '\n' && c != 0);
            shell_error("input line too long");
            input_error_flag++;
            // Back here only while a command line is parsed: the line is
            // gone, and so is its command (never run cut short).
            if (interactive_mode)
                unwind_to_fail_jump();
            return c;
        }
        int c = next_raw_char();
        if (e == '\'' || e == '`' || c != '\\')
            return c;
        input_source *top = input_top();
        // Substituted values and command output are data: their
        // backslashes stay.
        if (top && (top->task == TASK_SUBSTITUTION || top->task == TASK_EXPANSION))
            return c;
        c = next_raw_char();
        if (c == '\n' && e != '"')
            continue;
        if (c == 0)
            return quote_char('\\');
        if (e == '"' && c != '$' && c != '`' && c != '"' && c != '\\' && c != '\n') {
            // Inside double quotes a backslash quotes only these.
            push_back_char(c);
            return quote_char('\\');
        }
        return quote_char(c);
    }
}

// ---- readers -----------------------------------------------------------

namespace {

int string_char(input_argument *a) {
    if (a->marked)
        return marked_next(a->word);
    unsigned char b = static_cast<unsigned char>(*a->word);
    if (!b)
        return 0;
    a->word++;
    return char_of_byte(b);
}

// The text, then `last`, then the end.
int string_then(input_source *e, int last) {
    input_argument *a = &e->arg;
    if (!a->word)
        return 0;
    int c = string_char(a);
    if (c)
        return c;
    a->word = nullptr;
    return last;
}

} // namespace

int read_string_newline(input_source *e) { return string_then(e, '\n'); }

int read_word_list(input_source *e) {
    input_argument *a = &e->arg;
    for (;;) {
        if (a->word) {
            int c = string_char(a);
            if (c)
                return c;
            a->word = nullptr;
            // A blank between words, none after the last: the text ends
            // as a -c text does, so that its last line is the line the
            // words give (a here-document's delimiter, say).
            if (a->word_list && *a->word_list)
                return ' ';
            continue;
        }
        if (a->word_list && *a->word_list) {
            a->word = *a->word_list++;
            continue;
        }
        if (a->word_list) {
            a->word_list = nullptr;
            return '\n';
        }
        return 0;
    }
}

int read_word_spaced(input_source *e) { return string_then(e, ' '); }

int read_string(input_source *e) {
    input_argument *a = &e->arg;
    if (!a->word)
        return 0;
    int c = string_char(a);
    if (!c)
        a->word = nullptr;
    return c;
}

int read_string_quoted(input_source *e) {
    int c = read_string(e);
    return c ? quote_char(c) : 0;
}

int read_next_word(input_source *e) {
    input_argument *a = &e->arg;
    if (!a->word_list || !*a->word_list)
        return 0;
    input_argument w = string_argument(*a->word_list++, false);
    push_input_source(&w, *a->word_list ? read_word_spaced : read_string);
    // The words are parameter values: data, never quotes.
    if (env.io_top >= 0)
        input_stack[env.io_top].task = TASK_EXPANSION;
    return -1;
}

int read_file_char(input_source *e) {
    input_argument *a = &e->arg;
    // The editor reads the terminal on descriptor 0 only.
    if (a->buffer_id == BUFFER_NONE && interactive_mode && a->tty && a->fd == 0) {
        for (;;) {
            while (editor_position >= editor_length) {
                // At the end of input the editor ends the shell itself.
                int n = cmdedit_read_input(prompt_text, editor_line);
                if (n < 0) {
                    // An interrupt gave the line up: the terminal is back in
                    // its normal mode and the cursor on a fresh line, so the
                    // command being read is dropped without another newline.
                    editor_length = editor_position = 0;
                    if (in_parse)
                        unwind_to_fail_jump();
                    return '\n';
                }
                editor_length = n;
                editor_position = 0;
            }
            // A NUL byte typed on the terminal is skipped, as in a script.
            unsigned char b = static_cast<unsigned char>(editor_line[editor_position++]);
            if (b)
                return char_of_byte(b);
        }
    }
    for (;;) {
        int b = file_byte(a);
        if (b < 0)
            return 0;
        // A NUL byte is skipped, not taken as the end.
        if (b != 0)
            return char_of_byte(static_cast<unsigned char>(b));
    }
}

int read_line_char(input_source *e) {
    int c = read_file_char(e);
    if (c == '\n' && open_constructs == 0) {
        close_input_fd(e->arg.fd);
        e->arg.fd = -1;
    }
    return c;
}

int read_here_char(input_source *e) {
    int b = file_byte(&e->arg);
    if (b < 0)
        return 0;
    if (b == TEXT_HIGH) {
        b = file_byte(&e->arg);
        return b < 0 ? 0 : CHAR_HIGH | b;
    }
    return b;
}

int read_command_output_quoted(input_source *e) {
    int c;
    if (e->extra != 0) {
        if (e->newline_count > 0) {
            e->newline_count--;
            return quote_char('\n');
        }
        c = e->extra;
        e->extra = 0;
        e->newline_count = 0;
    } else {
        c = read_file_char(e);
        if (c == '\n') {
            int count = 1;
            while ((c = read_file_char(e)) == '\n')
                count++;
            if (c == 0) {
                // Trailing newlines are dropped.
                reap_substitution(&e->arg);
                return 0;
            }
            e->extra = c;
            e->newline_count = count - 1;
            c = '\n';
        }
    }
    if (c == 0) {
        reap_substitution(&e->arg);
        return 0;
    }
    return quote_char(c);
}

int read_command_output(input_source *e) {
    int c = read_command_output_quoted(e);
    if (!c)
        return 0;
    c = c >= CHAR_HIGH ? c : char_plain(c);
    return c == '\n' ? ' ' : c;
}

// ---- here-documents ----------------------------------------------------

int make_temp_file() {
    // TMPDIR when it is set and not empty, else /tmp, else the current
    // folder (none).
    const char *dirs[3] = {variable_value("TMPDIR"), "/tmp", nullptr};
    for (int i = 0; i < 3; i++) {
        const char *dir = dirs[i];
        char path[256];
        if (i == 0 && (!dir || !*dir))
            continue;
        int n = dir ? snprintf(path, sizeof path, "%s/.msh_XXXXXX", dir)
                    : snprintf(path, sizeof path, ".msh_XXXXXX");
        if (n < 0 || size_t(n) >= sizeof path)
            continue;
        int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0)
            continue;
        unlink(path);
        return move_fd_up(fd);
    }
    return -1;
}

void mark_here_document(const char *word, redirection *r) {
    here_document *h = static_cast<here_document *>(alloc_space(sizeof(here_document)));
    char *d = expand_string(word, EXP_SUBST);
    if (!d)
        return;
    h->redir = r;
    h->fd = -1;
    h->next = nullptr;
    r->name = nullptr;
    r->doc = h;
    here_document **pp = &pending_here_documents;
    while (*pp)
        pp = &(*pp)->next;
    *pp = h;
    r->flags |= REDIR_HERE | REDIR_HERE_SUBST;
    // Any quoted character of the delimiter turns substitution off.
    char *w = d;
    for (const char *p = d; *p;) {
        int c = marked_next(p);
        if (char_quoted(c)) {
            r->flags &= uint16_t(~REDIR_HERE_SUBST);
            c = char_plain(c);
        }
        w = marked_put(w, c);
    }
    *w = 0;
    h->delimiter = d;
    h->substitute = r->flags & REDIR_HERE_SUBST;
}

namespace {

constexpr int HERE_LINE_CHARS = 2100;

void write_all(int fd, const char *p, size_t n) {
    if (fd >= 0)
        qv_full_write(fd, p, n);
}

// Reads one body from the source that named it, up to its delimiter line.
void read_here_document(here_document *h, int e) {
    // The body is consumed even when no file can hold it, so that it is
    // never run as commands.
    volatile int fd = make_temp_file();
    // The record holds the file from the start: an interrupt that unwinds
    // past this frame leaves it to discard_pending_here_documents.
    h->fd = fd;
    landing land;
    landing_record(&land);
    if (sigsetjmp(land.jb, 0)) {
        landing_restore(&land);
        if (fd >= 0)
            close(fd);
        h->fd = -1;
        return;
    }
    push_environment(&land.jb);
    env.io_base = env.io_top;
    int was_open = input_open;
    input_open = 1;
    // Line buffer: every character may take two bytes, plus newline and NUL.
    static char line[2 * HERE_LINE_CHARS + 2];
    // A line longer than the buffer spoils the body, but the rest of the
    // body is still read up to its delimiter: it is never run as commands.
    bool spoiled = false;
    int c;
    for (;;) {
        if (interactive_mode && env.io_top <= 0)
            prompt_text = var_ps2->value;
        char *p = line;
        int n = 0;
        bool over = false;
        for (;;) {
            c = next_lex_char(e);
            if (c == '\n' || c == 0)
                break;
            if (n == HERE_LINE_CHARS) {
                over = true;
                continue;
            }
            if (e == '\'' && c < CHAR_HIGH)
                c = char_plain(c);
            p = marked_put(p, c);
            n++;
        }
        *p = 0;
        spoiled = spoiled || over;
        if (c == 0 || (!over && strcmp(line, h->delimiter) == 0))
            break;
        if (spoiled)
            continue;
        *p++ = '\n';
        *p = 0;
        if (e == '\'')
            strip_quote_bits(line);
        write_all(fd, line, strlen(line));
    }
    if (c == 0) {
        char plain[2 * HERE_LINE_CHARS + 2];
        strcpy(plain, h->delimiter);
        print_error_text("here document `");
        print_error_text(strip_quote_bits(plain));
        shell_error("' unclosed");
    } else if (spoiled) {
        // Read to its delimiter, but a line of it did not fit.
        shell_error("input line too long");
    }
    input_open = was_open;
    pop_environment();
}

} // namespace

void collect_here_documents() {
    here_document *list = pending_here_documents;
    if (!list)
        return;
    for (here_document *h = list; h; h = h->next)
        read_here_document(h, h->substitute ? 0 : '\'');
    here_document *last = list;
    while (last->next)
        last = last->next;
    last->next = active_here_documents;
    active_here_documents = list;
    pending_here_documents = nullptr;
}

int open_here_document(here_document *h) {
    if (!h || h->fd < 0)
        return -1;
    volatile int out = make_temp_file();
    if (out < 0)
        return -1;
    if (!h->substitute) {
        // Every use reads the body through a copy of its own, so users
        // that run on in the background never share an offset.
        char buf[4096];
        off_t off = 0;
        long n;
        while ((n = pread(h->fd, buf, sizeof buf, off)) > 0) {
            if (qv_full_write(out, buf, size_t(n)) < 0)
                break;
            off += n;
        }
        lseek(out, 0, SEEK_SET);
        return out;
    }
    int in = fcntl(h->fd, F_DUPFD_CLOEXEC, FD_FLOOR);
    if (in < 0) {
        close(out);
        return -1;
    }
    lseek(in, 0, SEEK_SET);
    landing land;
    landing_record(&land);
    if (sigsetjmp(land.jb, 0)) {
        landing_restore(&land);
        close(out);
        return -1;
    }
    push_environment(&land.jb);
    input_argument a = scratch_argument;
    a.fd = in;
    push_input_source(&a, read_here_char);
    env.io_base = env.io_top;
    char buf[512];
    size_t n = 0;
    int c;
    while ((c = next_substituted_char(0, 0)) != 0) {
        buf[n++] = char(char_plain(c));
        if (n == sizeof buf) {
            write_all(out, buf, n);
            n = 0;
        }
    }
    write_all(out, buf, n);
    pop_environment();
    lseek(out, 0, SEEK_SET);
    return out;
}

void discard_pending_here_documents() {
    for (here_document *h = pending_here_documents; h; h = h->next) {
        if (h->fd >= 0)
            close(h->fd);
        h->fd = -1;
    }
    pending_here_documents = nullptr;
}

here_document *last_pending_here_document() {
    here_document *last = pending_here_documents;
    while (last && last->next)
        last = last->next;
    return last;
}

void restore_pending_here_documents(here_document *tail) {
    // The recorded list is still pending when its last record is: what was
    // marked after it goes with its areas. Otherwise the list was read
    // since, and everything pending now is newer.
    here_document *h = pending_here_documents;
    while (tail && h && h != tail)
        h = h->next;
    bool kept = tail && h == tail;
    for (h = kept ? tail->next : pending_here_documents; h; h = h->next) {
        // A body file one of them holds is closed first.
        if (h->fd >= 0)
            close(h->fd);
        h->fd = -1;
    }
    if (kept)
        tail->next = nullptr;
    else
        pending_here_documents = nullptr;
}

void free_here_documents(int a) {
    here_document **pp = &active_here_documents;
    while (*pp) {
        here_document *h = *pp;
        if (cell_area(h) >= a) {
            if (h->fd >= 0)
                close(h->fd);
            h->fd = -1;
            *pp = h->next;
        } else {
            pp = &h->next;
        }
    }
}

} // namespace msh
