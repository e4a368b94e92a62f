// The line editor's history: the last 10 lines entered, oldest first, and
// one more slot for the line being edited. Moving away from a line keeps
// its edits in its slot.

#include <cstdlib>
#include <cstring>

#include "lib/libqv.h"
#include "shell/cmdedit_internal.h"

char *history_lines[HISTORY_MAX + 1];
int history_count;
int history_position;

static void store_current_line(int slot)
{
    if (edit_length > 0 || history_lines[slot] == nullptr) {
        free(history_lines[slot]);
        history_lines[slot] = qv_xstrdup(edit_buffer);
    }
}

static void show_slot(int slot)
{
    const char *text = history_lines[slot] ? history_lines[slot] : "";
    safe_strncpy(edit_buffer, text, EDIT_MAX_LENGTH + 1);
    edit_length = static_cast<int>(strlen(edit_buffer));
    redraw_line(screen_row, 0);
}

void history_previous()
{
    if (history_position == 0) {
        ring_bell();
        return;
    }
    store_current_line(history_position);
    show_slot(--history_position);
}

void history_next()
{
    if (history_position >= history_count) {
        ring_bell();
        return;
    }
    store_current_line(history_position);
    show_slot(++history_position);
}

// A new line starts in the slot after the remembered lines, whatever
// line was shown when the previous one ended or was dropped.
void history_start_line()
{
    free(history_lines[history_count]);
    history_lines[history_count] = nullptr;
    history_position = history_count;
}

void history_remember(const char *line)
{
    free(history_lines[history_count]);
    history_lines[history_count] = nullptr;
    if (history_count == HISTORY_MAX) {
        free(history_lines[0]);
        memmove(history_lines, history_lines + 1, (HISTORY_MAX - 1) * sizeof(char *));
        history_count--;
    }
    history_lines[history_count++] = qv_xstrdup(line);
    history_lines[history_count] = nullptr;
    history_position = history_count;
}
