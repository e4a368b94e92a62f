// The line editor's screen: where the terminal cursor stands relative to
// the prompt, and the primitives that move it, echo the line and redraw
// it with ANSI sequences. Rows are counted from the prompt's first row.

#include <cstring>

#include "shell/cmdedit_internal.h"

char *edit_buffer;
int edit_length;
int edit_cursor;
const char *edit_prompt = "";
int prompt_length;
int screen_column;
int screen_row;
int screen_width = 80;
int last_key_was_tab;

// A control byte would move the terminal's cursor by other than one cell
// (a tab from a completed name) or act on the terminal: show it as "?".
static int shown_char(int c)
{
    if (c == 0)
        return ' ';
    if (c < 0x20 || c == 0x7f)
        return '?';
    return c;
}

void put_shown_text(const char *text)
{
    FILE *out = editor_screen();
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        putc(shown_char(*p), out);
}

static int char_at(int pos)
{
    return pos < edit_length ? static_cast<unsigned char>(edit_buffer[pos]) : 0;
}

void ring_bell()
{
    putc(7, editor_screen());
}

void echo_char_at_cursor(int next)
{
    FILE *out = editor_screen();
    putc(shown_char(char_at(edit_cursor)), out);
    if (++screen_column >= screen_width) {
        // The terminal waits at the last column; printing the next cell
        // and stepping back makes it really move to the next row.
        screen_column = 0;
        screen_row++;
        putc(shown_char(next), out);
        putc('\b', out);
    }
    edit_cursor++;
}

void move_to_line_end()
{
    while (edit_cursor < edit_length)
        echo_char_at_cursor(0);
}

void finish_screen_line()
{
    move_to_line_end();
    if (screen_column != 0)
        putc('\n', editor_screen());
}

void move_cursor_back(int n)
{
    FILE *out = editor_screen();
    if (n > edit_cursor)
        n = edit_cursor;
    if (n <= 0)
        return;
    edit_cursor -= n;
    if (n <= screen_column) {
        screen_column -= n;
        if (n < 4)
            while (n-- > 0)
                putc('\b', out);
        else
            fprintf(out, "\x1b[%dD", n);
        return;
    }
    if (screen_column != 0) {
        putc('\r', out);
        n -= screen_column;
    }
    // From column 0, n cells back lies ceil(n / width) rows up.
    int rows = (n + screen_width - 1) / screen_width;
    fprintf(out, "\x1b[%dA", rows);
    screen_row -= rows;
    screen_column = screen_width * rows - n;
    if (screen_column > 0)
        fprintf(out, "\x1b[%dC", screen_column);
}

void move_cursor_forward()
{
    if (edit_cursor < edit_length)
        echo_char_at_cursor(char_at(edit_cursor + 1));
}

void show_prompt()
{
    FILE *out = editor_screen();
    fputs(edit_prompt, out);
    edit_cursor = 0;
    screen_column = prompt_length;
    screen_row = 0;
    if (screen_column >= screen_width) {
        // A prompt as wide as the terminal or wider ends on a later row;
        // at an exact multiple the terminal still waits at the last
        // column, so step over it as echo_char_at_cursor does.
        screen_row = screen_column / screen_width;
        screen_column %= screen_width;
        if (screen_column == 0)
            fputs(" \b", out);
    }
}

void redraw_line(int rows_up, int back)
{
    FILE *out = editor_screen();
    if (rows_up > 0)
        fprintf(out, "\x1b[%dA", rows_up);
    putc('\r', out);
    show_prompt();
    move_to_line_end();
    fputs("\x1b[J", out);
    move_cursor_back(back);
}

void delete_at_cursor()
{
    if (edit_cursor >= edit_length)
        return;
    int at = edit_cursor;
    memmove(edit_buffer + at, edit_buffer + at + 1, edit_length - at);
    edit_length--;
    move_to_line_end();
    echo_char_at_cursor(0); // blanks the old last cell
    move_cursor_back(edit_cursor - at);
}

void delete_before_cursor()
{
    if (edit_cursor > 0) {
        move_cursor_back(1);
        delete_at_cursor();
    }
}
