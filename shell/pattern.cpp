// Pattern matching and pathname expansion, with the small in-place sort
// of the expanded names.
#include "shell/pattern.h"

#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "shell/area.h"
#include "shell/input.h"
#include "shell/parser.h"

namespace msh {

// Replaces a word that holds unquoted *, ? or [ by the sorted names it matches. expand_pathname
// makes passes over a list of words, in which expand_component reads a directory for the first
// pattern component of a word and tests the entries with pattern_match. Words stay marked text
// during the passes and become plain bytes before sorting. sort_elements takes its comparison from
// func and its element size in bytes from globv, so both must be set before it is called.
element_compare func;
unsigned globv;

namespace {

constexpr const char glob_specials[] = "[?*";

bool is_special(int c) { return c == '[' || c == '?' || c == '*'; }

// One class after its "[": 1 when the string character c (a character
// code: ASCII or CHAR_HIGH | byte) is a member, 0 when not, -1 when the
// class is not closed. *after is set past the closing "]".
int match_class(const char *p, int c, const char **after) {
    bool negate = false;
    if (*p == '!') {
        negate = true;
        p++;
    }
    bool found = false, first = true;
    for (;;) {
        if (!*p)
            return -1;
        int lo = marked_next(p);
        // A ] in first place is a member, so []a] matches ] or a.
        if (lo == ']' && !first)
            break;
        first = false;
        int hi = lo;
        // A - just before the closing ] is a plain member: [a-] matches a or -.
        if (*p == '-' && p[1] && p[1] != ']') {
            p++;
            hi = marked_next(p);
        }
        // Members compare whole: a quoted member never matches.
        if (c >= lo && c <= hi)
            found = true;
    }
    *after = p;
    // For [!a-c] and the character d, found is false and negate is true, so the result is 1.
    return found != negate;
}

bool has_pattern_char(const char *s) {
    for (const char *p = s; *p;)
        if (is_special(marked_next(p)))
            return true;
    return false;
}

// prefix + name (its pattern characters marked) + rest, in a new cell, or
// none when the arena is full (the caller may not unwind while it holds
// an open directory).
char *try_result(const char *prefix, size_t plen, const char *name, const char *rest) {
    size_t nlen = 0;
    for (const char *p = name; *p; p++)
        nlen += static_cast<unsigned char>(*p) >= 0x80 ? 2 : 1;
    size_t rlen = strlen(rest);
    char *r = static_cast<char *>(getcell(unsigned(plen + nlen + rlen + 1)));
    if (!r)
        return nullptr;
    memcpy(r, prefix, plen);
    char *d = r + plen;
    for (const char *p = name; *p; p++) {
        int c = char_of_byte(static_cast<unsigned char>(*p));
        // A file named a*b gets its * marked, so that the next pass does not take it for a
        // pattern.
        if (c < 0x80 && char_in_set(c, glob_specials))
            c = quote_char(c);
        d = marked_put(d, c);
    }
    memcpy(d, rest, rlen + 1);
    return r;
}

// append_word without unwinding: none when the arena is full.
word_block *try_append(word_block *list, char *word) {
    if (list && list->count < list->capacity) {
        list->words[list->count++] = word;
        return list;
    }
    int count = list ? list->count : 0;
    int cap = count ? 2 * count : 16;
    // Capacities double from 16, so a full list of 8192 would need 16384 and is refused; the old
    // list is left as it was.
    if (cap > 16000)
        return nullptr;
    word_block *n = static_cast<word_block *>(
        getcell(unsigned(offsetof(word_block, words) + size_t(cap) * sizeof(void *))));
    if (!n)
        return nullptr;
    n->capacity = int16_t(cap);
    n->count = int16_t(count);
    if (list) {
        memcpy(n->words, list->words, size_t(count) * sizeof(void *));
        release_cell(list);
    }
    n->words[n->count++] = word;
    return n;
}

// Expands the first pattern component of word into list.
word_block *expand_component(const char *word, word_block *list) {
    // Find the first unmarked pattern character and its component.
    const char *p = word, *special = nullptr;
    while (*p) {
        const char *q = p;
        if (is_special(marked_next(q))) {
            special = p;
            break;
        }
        p = q;
    }
    const char *start = special;
    while (start > word && start[-1] != '/')
        start--;
    const char *end = special;
    while (*end && *end != '/')
        end++;
    size_t plen = size_t(start - word);
    char *prefix_dir = static_cast<char *>(alloc_space(unsigned(plen + 2)));
    memcpy(prefix_dir, word, plen);
    prefix_dir[plen] = '.';
    prefix_dir[plen + 1] = 0;
    strip_quote_bits(prefix_dir);
    size_t clen = size_t(end - start);
    char *component = static_cast<char *>(alloc_space(unsigned(clen + 1)));
    memcpy(component, start, clen);
    component[clen] = 0;
    const char *rest = end;
    // A rest with patterns is left to a later pass; a fixed rest such as /x gets none, so its
    // existence is checked here.
    bool check_rest = *rest && !has_pattern_char(rest);
    char plain[2 * 4096 + 1];
    bool full = false;
    DIR *d = opendir(prefix_dir);
    if (d) {
        while (struct dirent *e = readdir(d)) {
            char name[256];
            strncpy(name, e->d_name, sizeof name - 1);
            name[sizeof name - 1] = 0;
            // Names that start with a dot are considered just when the component starts with one,
            // so * does not give the directory itself or its parent.
            if (name[0] == '.' && component[0] != '.')
                continue;
            if (!pattern_match(name, component))
                continue;
            char *r = try_result(word, plen, name, rest);
            if (r && check_rest) {
                // The rest names no pattern: the path must exist.
                struct stat st;
                // Stripped in a copy, since r must keep its marks for later passes; a path too
                // long for the copy counts as missing.
                bool exists = strlen(r) < sizeof plain &&
                              stat(strip_quote_bits(strcpy(plain, r)), &st) == 0;
                if (!exists) {
                    release_cell(r);
                    continue;
                }
            }
            word_block *n = r ? try_append(list, r) : nullptr;
            if (!n) {
                full = true;
                break;
            }
            list = n;
        }
        closedir(d);
    }
    if (full) {
        shell_error("out of string space");
        unwind_to_fail_jump();
    }
    release_cell(prefix_dir);
    release_cell(component);
    return list;
}

} // namespace

// string is plain bytes, pattern is marked text, and the whole string must match. With *ab against
// abab, ab matches but the pattern ends at the second a; the retry at b fails, and the next one,
// at the second a, reaches both ends together.
int pattern_match(const char *string, const char *pattern) {
    if (!string || !pattern)
        return 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(string);
    const char *p = pattern;
    const char *star_p = nullptr;
    const unsigned char *star_s = nullptr;
    // A "*" keeps the place to retry from; each retry moves it one
    // character on, so the cost stays linear in the pattern per position.
    for (;;) {
        if (*p) {
            const char *next = p;
            int pc = marked_next(next);
            if (pc == '*') {
                star_p = p = next;
                star_s = s;
                continue;
            }
            if (*s) {
                int sc = char_of_byte(*s);
                if (pc == '?') {
                    s++;
                    p = next;
                    continue;
                }
                if (pc == '[') {
                    const char *after;
                    if (match_class(next, sc, &after) == 1) {
                        s++;
                        p = after;
                        continue;
                    }
                } else if (char_plain(pc) == *s) {
                    // char_plain drops the mark, so a quoted * (0xAA) matches the character *
                    // (0x2A).
                    s++;
                    p = next;
                    continue;
                }
            }
        } else if (!*s) {
            return 1;
        }
        // Without a star, or when the star has already taken the rest of the string, nothing is
        // left to try.
        if (!star_p || !*star_s)
            return 0;
        s = ++star_s;
        p = star_p;
    }
}

// Appends the sorted matches to block, or field itself when nothing matches. field is rewritten in
// place, and block may move, so the caller must keep the returned pointer.
word_block *expand_pathname(char *field, word_block *block) {
    // Only the pattern characters keep their marks.
    int specials = 0;
    {
        char *d = field;
        for (const char *p = field; *p;) {
            int c = marked_next(p);
            if (is_special(c))
                specials++;
            else if (char_quoted(c) && !is_special(char_plain(c)))
                c = char_plain(c);
            d = marked_put(d, c);
        }
        *d = 0;
    }
    if (!specials)
        return append_word(strip_quote_bits(field), block);
    word_block *list = append_word(area_copy_text(field, current_area), nullptr);
    for (;;) {
        bool any = false;
        for (int i = 0; i < list->count; i++)
            if (has_pattern_char(static_cast<char *>(list->words[i])))
                any = true;
        if (!any)
            break;
        word_block *next = nullptr;
        for (int i = 0; i < list->count; i++) {
            char *w = static_cast<char *>(list->words[i]);
            if (has_pattern_char(w)) {
                next = expand_component(w, next);
                release_cell(w);
            } else {
                next = append_word(w, next);
            }
        }
        release_cell(list);
        list = next;
        if (!list)
            break;
    }
    if (!list || list->count == 0) {
        release_cell(list);
        return append_word(strip_quote_bits(field), block);
    }
    // Marks go before sorting, so that strcmp orders the names by their real bytes.
    for (int i = 0; i < list->count; i++)
        strip_quote_bits(static_cast<char *>(list->words[i]));
    func = compare_names;
    globv = sizeof(char *);
    sort_elements(reinterpret_cast<char *>(list->words),
                  reinterpret_cast<char *>(list->words + list->count));
    for (int i = 0; i < list->count; i++)
        block = append_word(list->words[i], block);
    release_cell(list);
    return block;
}

// The elements are themselves pointers, so a and b point to char * values. Byte order puts B
// before a.
int compare_names(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void swap_elements(char *a, char *b) {
    for (unsigned i = 0; i < globv; i++) {
        char t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

void rotate_elements(char *a, char *b, char *c) {
    for (unsigned i = 0; i < globv; i++) {
        char t = a[i];
        a[i] = c[i];
        c[i] = b[i];
        b[i] = t;
    }
}

// A quicksort with a three-way split. For 3 1 2 the pivot is 1; 3 and then 2 are swapped to the
// top, which leaves 1 2 3, and the loop goes on with 2 3.
void sort_elements(char *base, char *limit) {
    for (;;) {
        size_t n = size_t(limit - base) / globv;
        if (n < 2)
            return;
        // Copied because the swaps below can move the element itself; globv must not exceed these
        // 32 bytes.
        char pivot[32];
        memcpy(pivot, base + globv * (n / 2), globv);
        // [base, lt) below the pivot, [lt, i) equal, [gt, limit) above.
        char *lt = base, *i = base, *gt = limit;
        while (i < gt) {
            int c = func(i, pivot);
            if (c < 0) {
                if (lt != i)
                    swap_elements(lt, i);
                lt += globv;
                i += globv;
            } else if (c > 0) {
                // i stays where it is, because the element swapped in from the top has not been
                // compared yet.
                gt -= globv;
                swap_elements(i, gt);
            } else {
                i += globv;
            }
        }
        // The smaller side by recursion, the larger by the loop.
        if (lt - base < limit - gt) {
            // This side has at most half of the elements, so the recursion depth stays within log2
            // of the count, about ten levels for 1000 names.
            sort_elements(base, lt);
            base = gt;
        } else {
            sort_elements(gt, limit);
            limit = lt;
        }
    }
}

} // namespace msh
