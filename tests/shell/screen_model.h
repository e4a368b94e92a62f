// A model of the ANSI terminal the line editor draws on: a given width,
// rows without end, the wrap that waits at the last column, and the few
// controls the editor may send. Anything else it sends is an error, and
// so is a cursor move by 0 (terminals take it as 1).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct ScreenModel {
    int width;
    int row = 0;
    int col = 0;
    bool wrap_pending = false;
    std::vector<std::string> rows;
    std::string error;
    std::string partial; // an escape sequence cut by the end of a feed

    explicit ScreenModel(int w) : width(w) {}

    char at(int r, int c) const
    {
        if (r < 0 || r >= static_cast<int>(rows.size()) || c >= static_cast<int>(rows[r].size()))
            return ' ';
        return rows[r][c];
    }

    void put(char ch)
    {
        if (wrap_pending) {
            wrap_pending = false;
            col = 0;
            row++;
        }
        if (static_cast<int>(rows.size()) <= row)
            rows.resize(row + 1);
        std::string &line = rows[row];
        if (static_cast<int>(line.size()) <= col)
            line.resize(col + 1, ' ');
        line[col] = ch;
        if (col == width - 1)
            wrap_pending = true;
        else
            col++;
    }

    void erase_below()
    {
        if (row < static_cast<int>(rows.size())) {
            if (col < static_cast<int>(rows[row].size()))
                rows[row].resize(col);
            rows.resize(row + 1);
        }
    }

    void fail(const std::string &what)
    {
        if (error.empty())
            error = what;
    }

    // One control sequence "ESC [ digits final"; false when incomplete.
    bool sequence(const std::string &s, size_t &i)
    {
        if (i + 1 >= s.size())
            return false;
        if (s[i + 1] != '[') {
            fail("ESC without [");
            i += 2;
            return true;
        }
        size_t j = i + 2;
        std::string digits;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            digits += s[j++];
        if (j >= s.size())
            return false;
        char final = s[j];
        i = j + 1;
        if (digits == "0" || (!digits.empty() && digits[0] == '0'))
            fail(std::string("ESC [") + digits + final);
        int n = digits.empty() ? 1 : std::stoi(digits);
        wrap_pending = false;
        switch (final) {
        case 'A':
            row = row > n ? row - n : 0;
            break;
        case 'B':
            row += n;
            break;
        case 'C':
            col = col + n < width ? col + n : width - 1;
            break;
        case 'D':
            col = col > n ? col - n : 0;
            break;
        case 'H':
            row = col = 0;
            break;
        case 'J':
            erase_below();
            break;
        default:
            fail(std::string("ESC [") + digits + final);
        }
        return true;
    }

    void feed(const char *data, size_t n)
    {
        std::string s = partial + std::string(data, n);
        partial.clear();
        for (size_t i = 0; i < s.size();) {
            unsigned char c = s[i];
            if (c == 0x1b) {
                size_t at = i;
                if (!sequence(s, i)) {
                    partial = s.substr(at);
                    return;
                }
                continue;
            }
            i++;
            if (c == '\b') {
                wrap_pending = false;
                if (col > 0)
                    col--;
            } else if (c == '\r') {
                wrap_pending = false;
                col = 0;
            } else if (c == '\n') {
                wrap_pending = false;
                col = 0;
                row++;
            } else if (c == 7) {
                // the bell
            } else if (c < 0x20 || c == 0x7f) {
                char b[16];
                snprintf(b, sizeof b, "byte 0x%02x", c);
                fail(b);
            } else {
                put(static_cast<char>(c));
            }
        }
    }
};
