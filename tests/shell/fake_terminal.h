// A fake terminal for the line editor in-process: keys (and window
// changes and interrupts) come from a script, the screen output goes to
// memory and into a ScreenModel. Before every key read it checks that the
// editor's idea of the screen is the model's: the cursor where the editor
// thinks it is, the prompt and the line drawn there, nothing after them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/cmdedit_internal.h"
#include "tests/shell/screen_model.h"

struct FakeEvent {
    int key;   // a byte, KEY_WINDOW or KEY_INTERRUPTED
    int width; // for KEY_WINDOW
};

struct FakeTerminal {
    std::vector<FakeEvent> events;
    size_t next = 0;
    int width;
    ScreenModel model;
    std::string problem; // first mismatch found
    char *mem = nullptr;
    size_t mem_len = 0;
    size_t fed = 0;
    FILE *screen;
    editor_terminal saved;

    static FakeTerminal *&current()
    {
        static FakeTerminal *t;
        return t;
    }

    explicit FakeTerminal(int w) : width(w), model(w)
    {
        screen = open_memstream(&mem, &mem_len);
        saved = editor_io;
        editor_io = {read_key, terminal_width, screen};
        current() = this;
    }

    ~FakeTerminal()
    {
        editor_io = saved;
        current() = nullptr;
        fclose(screen);
        free(mem);
    }

    void keys(const std::string &s)
    {
        for (unsigned char c : s)
            events.push_back({c, 0});
    }
    void resize(int w) { events.push_back({KEY_WINDOW, w}); }
    void interrupt() { events.push_back({KEY_INTERRUPTED, 0}); }

    // Everything the editor has written so far.
    std::string output()
    {
        fflush(screen);
        return std::string(mem, mem_len);
    }

    void sync_model()
    {
        fflush(screen);
        model.feed(mem + fed, mem_len - fed);
        fed = mem_len;
        if (!model.error.empty() && problem.empty())
            problem = "screen: " + model.error;
    }

    static char shown(unsigned char c)
    {
        return c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }

    // The editor's state against the model, between keys.
    void check()
    {
        sync_model();
        if (!problem.empty())
            return;
        auto fail = [this](const std::string &what) { problem = what; };
        if (edit_length < 0 || edit_length > EDIT_MAX_LENGTH || edit_cursor < 0 ||
            edit_cursor > edit_length || edit_buffer[edit_length] != '\0' ||
            strlen(edit_buffer) != static_cast<size_t>(edit_length))
            return fail("line state");
        if (model.wrap_pending)
            return fail("terminal left waiting at the last column");
        int pos = prompt_length + edit_cursor;
        if (screen_row != pos / width || screen_column != pos % width ||
            model.col != screen_column)
            return fail("cursor: editor row " + std::to_string(screen_row) + " column " +
                        std::to_string(screen_column) + ", position " + std::to_string(pos) +
                        ", terminal column " + std::to_string(model.col));
        int top = model.row - screen_row;
        std::string text = std::string(edit_prompt) + std::string(edit_buffer);
        int end = static_cast<int>(text.size());
        for (int i = 0; i < end; i++)
            if (model.at(top + i / width, i % width) != shown(text[i]))
                return fail("cell " + std::to_string(i) + " differs");
        for (int r = top + end / width; r < static_cast<int>(model.rows.size()); r++)
            for (int c = r == top + end / width ? end % width : 0; c < width; c++)
                if (model.at(r, c) != ' ')
                    return fail("left over at row " + std::to_string(r - top));
    }

    static int read_key()
    {
        FakeTerminal *t = current();
        t->check();
        if (t->next >= t->events.size())
            return KEY_END;
        FakeEvent e = t->events[t->next++];
        if (e.key == KEY_WINDOW) {
            // Model a terminal that keeps its cells and clips the cursor.
            t->width = e.width;
            ScreenModel m(e.width);
            m.row = t->model.row;
            m.col = t->model.col < e.width ? t->model.col : e.width - 1;
            m.rows.resize(m.row + 1);
            t->model = m;
        }
        return e.key;
    }

    static int terminal_width() { return current()->width; }
};
