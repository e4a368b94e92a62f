// The line editor's entry and key loop: sets the terminal up for one
// line, acts on each key (editing, history, escape sequences, Tab) and
// hands the finished line back with a newline.

#include <cstdlib>
#include <cstring>

#include "lib/libqv.h"
#include "shell/cmdedit_internal.h"

// The caller's exit hook while a line is edited; ours stands in for it.
static void (*caller_exit_hook)(int);

// The next key, with window changes handled on the way: the redraw runs
// here, never in the signal handler.
static int next_key()
{
    for (;;) {
        fflush(editor_screen());
        int c = editor_io.read_key();
        if (c != KEY_WINDOW)
            return c;
        window_size_changed = 0;
        on_window_change(SIGWINCH);
    }
}

static void insert_char(int c)
{
    if (edit_length >= EDIT_MAX_LENGTH)
        return;
    edit_length++;
    if (edit_cursor == edit_length - 1) {
        edit_buffer[edit_cursor] = static_cast<char>(c);
        edit_buffer[edit_cursor + 1] = '\0';
        echo_char_at_cursor(0);
        return;
    }
    // The tail and its NUL move one place right.
    memmove(edit_buffer + edit_cursor + 1, edit_buffer + edit_cursor, edit_length - edit_cursor);
    edit_buffer[edit_cursor] = static_cast<char>(c);
    int after = edit_cursor + 1;
    move_to_line_end();
    move_cursor_back(edit_cursor - after);
}

static void delete_word_before_cursor()
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (edit_cursor > 0 && blank(edit_buffer[edit_cursor - 1]))
        delete_before_cursor();
    while (edit_cursor > 0 && !blank(edit_buffer[edit_cursor - 1]))
        delete_before_cursor();
}

static void forget_line()
{
    edit_buffer[0] = '\0';
    edit_length = 0;
}

static void leave_line()
{
    restore_terminal();
    unblock_editor_signals();
    qv_exit_hook = caller_exit_hook;
}

// A library routine that ends the process in the middle of an edit (when
// memory runs out) goes through the caller's exit hook, which may end with
// _exit and skip our exit handler: give the terminal and signals back
// first.
static void exit_while_editing(int status)
{
    leave_line();
    if (qv_exit_hook)
        qv_exit_hook(status);
}

static int end_of_input()
{
    move_to_line_end();
    fputs("exit\n", editor_screen());
    leave_line();
    return EDIT_END;
}

static int give_up_line()
{
    finish_screen_line();
    forget_line();
    leave_line();
    return EDIT_INTERRUPTED;
}

static int finish_line()
{
    finish_screen_line();
    if (editor_handler_flags & EDITOR_RAW_MODE) {
        tcsetattr(0, TCSANOW, &saved_terminal_settings);
        editor_handler_flags &= ~EDITOR_RAW_MODE;
    }
    if (edit_length > 0)
        history_remember(edit_buffer);
    edit_buffer[edit_length++] = '\n';
    edit_buffer[edit_length] = '\0';
    leave_line();
    return edit_length;
}

// After ESC: an optional "[" or "O", then a final byte, or a digit and
// "~". Returns 1 when it was ESC Tab (a completion), 0 for any other
// sequence, or the failed read's code.
static int escape_sequence()
{
    int x = next_key();
    if (x == '[' || x == 'O')
        x = next_key();
    if (x >= '1' && x <= '9') {
        int t = next_key();
        if (t < 0)
            return t;
        if (t != '~')
            x = 0;
    }
    if (x < 0)
        return x;
    switch (x) {
    case 'A':
        history_previous();
        break;
    case 'B':
        history_next();
        break;
    case 'C':
        move_cursor_forward();
        break;
    case 'D':
        move_cursor_back(1);
        break;
    case 'H':
    case '1':
        move_cursor_back(edit_cursor);
        break;
    case 'F':
    case '4':
        move_to_line_end();
        break;
    case '3':
        delete_at_cursor();
        break;
    case '\t':
        complete_word(&last_key_was_tab);
        return 1;
    default:
        ring_bell();
        break;
    }
    return 0;
}

static int key_loop()
{
    for (;;) {
        int c = next_key();
        if (c == KEY_INTERRUPTED)
            return give_up_line();
        if (c < 0)
            return end_of_input();
        int was_tab = 0;
        switch (c) {
        case '\n':
        case '\r':
            return finish_line();
        case 1: // Ctrl-A
            move_cursor_back(edit_cursor);
            break;
        case 2: // Ctrl-B
            move_cursor_back(1);
            break;
        case 3: // Ctrl-C
            finish_screen_line();
            forget_line();
            history_start_line();
            show_prompt();
            break;
        case 4: // Ctrl-D
            if (edit_length == 0)
                return end_of_input();
            delete_at_cursor();
            break;
        case 5: // Ctrl-E
            move_to_line_end();
            break;
        case 6: // Ctrl-F
            move_cursor_forward();
            break;
        case 8: // Ctrl-H
        case 127:
            delete_before_cursor();
            break;
        case '\t':
            complete_word(&last_key_was_tab);
            was_tab = 1;
            break;
        case 11: // Ctrl-K
            edit_length = edit_cursor;
            edit_buffer[edit_length] = '\0';
            fputs("\x1b[J", editor_screen());
            break;
        case 12: // Ctrl-L
            fputs("\x1b[H", editor_screen());
            redraw_line(0, edit_length - edit_cursor);
            break;
        case 14: // Ctrl-N
            history_next();
            break;
        case 16: // Ctrl-P
            history_previous();
            break;
        case 21: // Ctrl-U
            if (edit_cursor > 0) {
                memmove(edit_buffer, edit_buffer + edit_cursor, edit_length - edit_cursor + 1);
                edit_length -= edit_cursor;
                redraw_line(screen_row, edit_length);
            }
            break;
        case 23: // Ctrl-W
            delete_word_before_cursor();
            break;
        case 27: {
            int r = escape_sequence();
            if (r == KEY_INTERRUPTED)
                return give_up_line();
            if (r < 0)
                return end_of_input();
            was_tab = r;
            break;
        }
        default:
            if (c >= 0x20 && c != 0x9b)
                insert_char(c);
            break;
        }
        if (!was_tab)
            last_key_was_tab = 0;
    }
}

int edit_line(const char *prompt, char *buffer)
{
    screen_row = 0;
    edit_length = 0;
    edit_cursor = 0;
    last_key_was_tab = 0;
    edit_buffer = buffer;
    buffer[0] = '\0';
    enter_raw_mode();
    prompt_length = 0;
    block_editor_signals();
    caller_exit_hook = qv_exit_hook;
    qv_exit_hook = exit_while_editing;
    if (!(editor_handler_flags & EDITOR_WINCH_HANDLER)) {
        on_window_change(-SIGWINCH);
        editor_handler_flags |= EDITOR_WINCH_HANDLER;
    }
    if (!(editor_handler_flags & EDITOR_EXIT_HANDLER)) {
        record_user_ids();
        editor_handler_flags |= EDITOR_EXIT_HANDLER;
        atexit(restore_terminal);
    }
    history_start_line();
    edit_prompt = prompt;
    prompt_length = static_cast<int>(strlen(prompt));
    show_prompt();
    return key_loop();
}

int cmdedit_read_input(const char *prompt, char *buffer)
{
    int n = edit_line(prompt, buffer);
    if (n == EDIT_END)
        exit(0);
    return n;
}
