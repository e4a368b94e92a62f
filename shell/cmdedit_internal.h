// State and routines the line editor's files share: the line and its
// screen position, the history, the terminal hooks and the completion
// entry. The editor's own tests use them too.
#pragma once

#include <csignal>
#include <cstdio>
#include <sys/types.h>
#include <termios.h>

#include "shell/cmdedit.h"

constexpr int EDIT_MAX_LENGTH = CMDEDIT_BUFFER_SIZE - 2;
constexpr int HISTORY_MAX = 10;

enum {
    EDITOR_EXIT_HANDLER = 1,
    EDITOR_WINCH_HANDLER = 2,
    EDITOR_RAW_MODE = 4,
};

// ---- the line and the screen (cmdedit_screen.cpp) -------------------------

extern char *edit_buffer;
extern int edit_length;
extern int edit_cursor;
extern const char *edit_prompt;
extern int prompt_length;
extern int screen_column;
extern int screen_row;
extern int screen_width;
extern int last_key_was_tab;

void echo_char_at_cursor(int next);
void move_to_line_end();
void finish_screen_line();
void move_cursor_back(int n);
void move_cursor_forward();
void show_prompt();
void redraw_line(int rows_up, int back);
void delete_at_cursor();
void delete_before_cursor();
void ring_bell();
// Writes text as the screen shows it: control bytes as "?".
void put_shown_text(const char *text);

// ---- the terminal (cmdedit_terminal.cpp) --------------------------------

// What read_key gives besides a byte 0-255.
enum {
    KEY_END = -1,         // end of input or a read error
    KEY_INTERRUPTED = -2, // the caller's interrupt flag is set
    KEY_WINDOW = -3,      // the window size changed
};

// The editor's view of its terminal; the defaults are descriptor 0 and
// standard output. Tests put a fake terminal here.
struct editor_terminal {
    int (*read_key)();
    int (*width)();
    FILE *screen; // null: standard output
};
extern editor_terminal editor_io;

inline FILE *editor_screen()
{
    return editor_io.screen ? editor_io.screen : stdout;
}

struct editor_ids {
    uid_t euid;
    uid_t uid;
    gid_t gid;
};

extern int editor_handler_flags;
extern struct termios saved_terminal_settings;
extern struct termios raw_terminal_settings;
extern struct sigaction previous_winch_handler;
extern editor_ids editor_user_ids;
extern volatile sig_atomic_t window_size_changed;

void enter_raw_mode();
void restore_terminal();
void on_window_change(int sig);
void block_editor_signals();
void unblock_editor_signals();
void record_user_ids();

// ---- history (cmdedit_history.cpp) ----------------------------------------

extern char *history_lines[HISTORY_MAX + 1];
extern int history_count;
extern int history_position;

void history_previous();
void history_next();
void history_remember(const char *line);
void history_start_line();

// ---- completion (cmdedit_complete.cpp) -----------------------------------

enum { COMPLETE_COMMAND = 0, COMPLETE_DIRECTORY = 1, COMPLETE_FILE = 2 };

extern char **completion_matches;
extern int completion_count;

void complete_word(int *last_tab);
char *escape_special_chars(const char *text);
int compare_matches(const void *a, const void *b);
// The fragment to complete in line[0 .. cursor) (at most
// CMDEDIT_BUFFER_SIZE bytes with its NUL), its mode and how many bytes
// before the cursor the completion replaces.
void analyse_completion_word(const char *line, int cursor, char *fragment, int *mode,
                             int *replaced);
void collect_candidates(const char *fragment, int mode);
void list_candidates();

// ---- the editing session (cmdedit.cpp) ------------------------------------

enum {
    EDIT_INTERRUPTED = -1,
    EDIT_END = -2, // end of input: "exit" shown, terminal restored
};

// One line: cmdedit_read_input without ending the process at end of input.
int edit_line(const char *prompt, char *buffer);
