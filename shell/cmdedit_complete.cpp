// Tab completion in the line editor: finds the word before the cursor,
// collects candidates (commands on PATH, directories after cd, any file
// elsewhere), inserts a unique one or the common prefix, and lists them
// all on a second Tab. Inserted text is escaped for the shell.

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "lib/libqv.h"
#include "shell/cmdedit_internal.h"

// The strings and the array belong to this file and stay alive after the first Tab, because a
// second Tab lists them without searching again. They go when a new completion starts or
// complete_word gets a null pointer.
char **completion_matches;
int completion_count;
static int completion_capacity;

// What the shell would treat specially in a word: "?" globs and a tab
// separates words too.
static constexpr char special_chars[] = " `\"#$%^&*()=+{}[]:;'|\\<>?\t";

char *escape_special_chars(const char *text)
{
    // Twice the length covers a text where each byte needs a backslash, and the rest holds the
    // NUL. The caller frees the result.
    char *r = static_cast<char *>(xmalloc(strlen(text) * 2 + 2));
    char *o = r;
    for (const char *p = text; *p; p++) {
        if (strchr(special_chars, *p))
            *o++ = '\\';
        *o++ = *p;
    }
    *o = '\0';
    return r;
}

// qsort passes the addresses of array elements, so each argument is a pointer to a string pointer
// and is followed once before comparing bytes.
int compare_matches(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

static void free_candidates()
{
    for (int i = 0; i < completion_count; i++)
        free(completion_matches[i]);
    free(completion_matches);
    completion_matches = nullptr;
    completion_count = completion_capacity = 0;
}

// Takes ownership of text, which must come from the heap because free_candidates and
// tidy_candidates free it.
static void add_candidate(char *text)
{
    if (completion_count == completion_capacity) {
        completion_capacity = completion_capacity ? completion_capacity * 2 : 64;
        completion_matches = static_cast<char **>(
            xrealloc(completion_matches, completion_capacity * sizeof(char *)));
    }
    completion_matches[completion_count++] = text;
}

// ---- the word before the cursor -------------------------------------------

namespace {

// The analysis removes characters from the array, so each one carries its own place in the line.
// That is how the number of bytes to replace can still be worked out at the end.
struct word_char {
    char c;
    bool quoted;
    int pos; // place in the line where it starts (its backslash, if any)
};

// The characters before the cursor as the analysis cuts them down.
struct word_chars {
    word_char at[CMDEDIT_BUFFER_SIZE];
    int n;

    // A quoted character never matches, so a blank or semicolon that was escaped or stands in
    // quotes counts as part of the word.
    bool is(int k, char c) const { return !at[k].quoted && at[k].c == c; }
    // Drops everything up to and including index k.
    void drop_through(int k)
    {
        memmove(at, at + k + 1, (n - k - 1) * sizeof(word_char));
        n -= k + 1;
    }
    // Drops indexes a to b inclusive.
    void erase(int a, int b)
    {
        memmove(at + a, at + b + 1, (n - b - 1) * sizeof(word_char));
        n -= b - a + 1;
    }
};

// Shared by the steps below: mark_quotes fills it, and each later step cuts down what the one
// before left.
word_chars work;

bool is_blank_at(int k)
{
    return work.is(k, ' ') || work.is(k, '\t');
}

// The first pass folds each backslash and its character into one quoted entry; the second marks
// what stands between quotes. The quote characters themselves stay unquoted, so that
// analyse_completion_word can recognise an opening one.
void mark_quotes(const char *line, int cursor)
{
    work.n = 0;
    for (int i = 0; i < cursor; i++) {
        if (line[i] == '\\') {
            // A backslash directly before the cursor has nothing to escape yet and adds no entry.
            // It is still replaced, since the replaced length is counted back from the cursor.
            if (++i < cursor)
                work.at[work.n++] = {line[i], true, i - 1};
            continue;
        }
        work.at[work.n++] = {line[i], false, i};
    }
    char open = 0;
    for (int k = 0; k < work.n; k++) {
        word_char &w = work.at[k];
        if (w.quoted)
            continue;
        if (open) {
            if (w.c == open)
                open = 0;
            else if (w.c != '$')
                w.quoted = true;
        } else if (w.c == '\'' || w.c == '"') {
            open = w.c;
        }
    }
}

void drop_through_separators()
{
    for (int k = 0; k < work.n;) {
        char c = work.at[k].c;
        if (!work.at[k].quoted && (c == ';' || c == '&' || c == '|')) {
            // In ">&", "<&" and ">|" the second character belongs to the redirection and does not
            // start a new command.
            bool redirection = k > 0 && ((c == '&' && (work.is(k - 1, '>') || work.is(k - 1, '<'))) ||
                                         (c == '|' && work.is(k - 1, '>')));
            if (!redirection) {
                // A doubled separator such as "&&" goes as a whole. The scan then restarts at 0,
                // because the remaining text has moved to the front.
                work.drop_through(k + 1 < work.n && work.is(k + 1, c) ? k + 1 : k);
                k = 0;
                continue;
            }
        }
        k++;
    }
}

// A closed pair is cut out with its contents. An unclosed backquote means the cursor is inside the
// inner command, so everything through it goes and "echo `ls ma" leaves "ls ma".
void drop_backquotes()
{
    for (int k = 0; k < work.n; k++) {
        if (!work.is(k, '`'))
            continue;
        int e = k + 1;
        while (e < work.n && !work.is(e, '`'))
            e++;
        if (e == work.n) {
            work.drop_through(k);
            return;
        }
        work.erase(k, e);
        // The character after the erased pair now stands at k; stepping back lets the loop look at
        // it too.
        k--;
    }
}

// The first loop cuts through each opening bracket and counts it, so "(ls ma" leaves "ls ma". The
// second cuts through one closing bracket for each counted opener, and stops when none is left
// because the group is still open at the cursor.
void drop_through_groups()
{
    int parens = 0, braces = 0;
    for (int k = 0; k < work.n; k++) {
        if (work.is(k, '(') || work.is(k, '{')) {
            (work.at[k].c == '(' ? parens : braces)++;
            work.drop_through(k);
            k = -1;
        }
    }
    while (parens > 0 || braces > 0) {
        int k = 0;
        while (k < work.n && !(parens > 0 && work.is(k, ')')) && !(braces > 0 && work.is(k, '}')))
            k++;
        if (k == work.n)
            break;
        (work.at[k].c == ')' ? parens : braces)--;
        work.drop_through(k);
    }
}

// Expects leading blanks to be gone. Only the first blank can switch to directory mode; a later
// blank, "<" or ">" gives file mode, so "cd sr" completes directories and "cd src li" any file.
int completion_mode()
{
    int mode = COMPLETE_COMMAND;
    for (int k = 0; k < work.n; k++) {
        if (!is_blank_at(k) && !work.is(k, '<') && !work.is(k, '>'))
            continue;
        if (is_blank_at(k) && mode == COMPLETE_COMMAND && work.n >= 2 && work.at[0].c == 'c' &&
            work.at[1].c == 'd') {
            mode = COMPLETE_DIRECTORY;
            continue;
        }
        return COMPLETE_FILE;
    }
    return mode;
}

} // namespace

void analyse_completion_word(const char *line, int cursor, char *fragment, int *mode,
                             int *replaced)
{
    if (cursor > EDIT_MAX_LENGTH)
        cursor = EDIT_MAX_LENGTH;
    // The order matters: the later steps rely on the quoted marks, and the leading blanks can be
    // stripped only once the cuts have settled where the command begins.
    mark_quotes(line, cursor);
    drop_through_separators();
    drop_backquotes();
    drop_through_groups();
    int lead = 0;
    while (lead < work.n && is_blank_at(lead))
        lead++;
    if (lead > 0)
        work.drop_through(lead - 1);
    *mode = completion_mode();

    // The word starts after the last unquoted blank or operator. When that is the cursor itself,
    // the fragment is empty and nothing is replaced.
    int start = 0;
    for (int k = 0; k < work.n; k++)
        if (is_blank_at(k) || work.is(k, '<') || work.is(k, '>') || work.is(k, '|') ||
            work.is(k, '&'))
            start = k + 1;
    *replaced = start < work.n ? cursor - work.at[start].pos : 0;
    // The opening quote is skipped only after the replaced length is taken, so the escaped
    // completion overwrites it. For `cat "my fi` with the cursor at 10, the word starts at 4: the
    // fragment is "my fi" and 6 bytes are replaced.
    while (start < work.n && (work.is(start, '\'') || work.is(start, '"')))
        start++;
    while (start + 1 < work.n && work.at[start].c == '/' &&
           (work.at[start + 1].c == '/' || work.at[start + 1].c == '~'))
        start++;
    int len = 0;
    for (int k = start; k < work.n; k++)
        fragment[len++] = work.at[k].c;
    fragment[len] = '\0';
}

// ---- candidates -----------------------------------------------------------

static bool is_executable(const struct stat *st)
{
    const editor_ids &id = editor_user_ids;
    // Root can execute a file when at least one of the three execute bits is set, but not one that
    // has none.
    if (id.euid == 0 && (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return true;
    if (id.uid == st->st_uid && (st->st_mode & S_IXUSR))
        return true;
    if (id.gid == st->st_gid && (st->st_mode & S_IXGRP))
        return true;
    return (st->st_mode & S_IXOTH) != 0;
}

// Candidates from the directory path. named: the directory as the
// fragment wrote it (candidates are full paths), or null for one of PATH
// or the current directory (candidates are bare names).
static void collect_from(const char *path, const char *named, const char *match, int mode)
{
    DIR *d = opendir(path);
    if (!d)
        return;
    size_t mlen = strlen(match);
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strncmp(name, match, mlen) != 0)
            continue;
        // Hidden names are offered only once a dot has been typed. For the fragment "/", the "."
        // entry instead supplies "/" itself as a candidate.
        if (name[0] == '.' && mlen == 0) {
            if (named && strcmp(named, "/") == 0 && strcmp(name, ".") == 0)
                add_candidate(qv_xstrdup("/"));
            continue;
        }
        char *full = concat_path_file(path, name);
        struct stat st;
        // stat follows symbolic links, so a link to a directory counts as a directory and a
        // dangling link is left out.
        if (stat(full, &st) != 0) {
            free(full);
            continue;
        }
        const char *text = named ? full : name;
        char *c;
        // A directory ends in "/" without a blank, so that typing can go on into it.
        if (S_ISDIR(st.st_mode)) {
            char *with_slash;
            qv_xasprintf(&with_slash, "%s/", text);
            c = escape_special_chars(with_slash);
            free(with_slash);
        } else if (mode == COMPLETE_DIRECTORY) {
            free(full);
            continue;
        } else {
            char *e2 = escape_special_chars(text);
            // The blank is added after escaping so that it ends the word instead of becoming part
            // of it. In command mode a file that is not executable is still offered, but without
            // the blank.
            if (mode == COMPLETE_FILE || is_executable(&st)) {
                qv_xasprintf(&c, "%s ", e2);
                free(e2);
            } else {
                c = e2;
            }
        }
        free(full);
        add_candidate(c);
    }
    closedir(d);
}

void collect_candidates(const char *fragment, int mode)
{
    // A fragment with a slash is looked up in that directory whatever the mode, and PATH is not
    // consulted: "src/ma" searches "src/" for names starting with "ma".
    const char *slash = strrchr(fragment, '/');
    if (slash) {
        char *dir = qv_xstrndup(fragment, slash - fragment + 1);
        collect_from(dir, dir, slash + 1, mode);
        free(dir);
        return;
    }
    const char *path = getenv("PATH");
    if (mode != COMPLETE_COMMAND || !path || !*path || strcmp(path, ":") == 0) {
        collect_from(".", nullptr, fragment, mode);
        return;
    }
    // Split at every ":"; one at the very end ends the list.
    for (const char *p = path; *p;) {
        const char *end = strchrnul(p, ':');
        char *dir = qv_xstrndup(p, end - p);
        collect_from(dir, nullptr, fragment, mode);
        free(dir);
        p = *end ? end + 1 : end;
    }
}

// "./" and "../" alone stand for "." and ".." (and sort as those); then
// sorted, each text once.
static void tidy_candidates()
{
    if (completion_count == 0)
        return;
    for (int i = 0; i < completion_count; i++) {
        char *m = completion_matches[i];
        if (strcmp(m, "./") == 0 || strcmp(m, "../") == 0)
            m[strlen(m) - 1] = '\0';
    }
    // Sorting puts equal texts side by side, such as a command found in two PATH directories, so
    // comparing with the last kept one finds each duplicate.
    qsort(completion_matches, completion_count, sizeof(char *), compare_matches);
    int kept = 0;
    for (int i = 0; i < completion_count; i++) {
        if (kept > 0 && strcmp(completion_matches[kept - 1], completion_matches[i]) == 0)
            free(completion_matches[i]);
        else
            completion_matches[kept++] = completion_matches[i];
    }
    completion_count = kept;
}

static bool is_control(char c)
{
    // Where char is signed, bytes from 0x80 up are negative; the test c > 0 keeps them from
    // counting as control bytes.
    return (c > 0 && c < 0x20) || c == 0x7f;
}

// How much of the first len bytes of text may go into the line: nothing
// from a control byte on (a tab is escaped and may), and no escaping
// backslash without the character it escapes. *whole: no control byte.
static int insertable_length(const char *text, int len, bool *whole)
{
    int n = 0;
    while (n < len && (!is_control(text[n]) || text[n] == '\t'))
        n++;
    *whole = n == len;
    int slashes = 0;
    while (slashes < n && text[n - 1 - slashes] == '\\')
        slashes++;
    return slashes % 2 ? n - 1 : n;
}

// Needs at least one candidate. A shorter candidate ends the comparison at its NUL, so "make " and
// "makedepend " give 4.
static int common_prefix_length()
{
    const char *first = completion_matches[0];
    int n = static_cast<int>(strlen(first));
    for (int i = 1; i < completion_count; i++) {
        int k = 0;
        while (k < n && completion_matches[i][k] == first[k])
            k++;
        n = k;
    }
    return n;
}

static void insert_completion(const char *text, int text_len, int replaced)
{
    int new_length = edit_length - replaced + text_len;
    if (new_length > EDIT_MAX_LENGTH)
        return; // it would not fit: leave the line as it is
    // Both values are taken before move_cursor_back changes edit_cursor. With "ls ma x", the
    // cursor at 5, 2 bytes replaced and "main.c " inserted, at is 3, tail 2, the new length 12 and
    // the new cursor 10.
    int at = edit_cursor - replaced;
    int tail = edit_length - edit_cursor;
    // The extra byte moves the NUL along with the tail.
    memmove(edit_buffer + at + text_len, edit_buffer + edit_cursor, tail + 1);
    memcpy(edit_buffer + at, text, text_len);
    move_cursor_back(replaced);
    int new_cursor = at + text_len;
    // Must be set before the redraw, which echoes the buffer up to edit_length.
    edit_length = new_length;
    redraw_line(screen_row, edit_length - new_cursor);
}

static void complete_first_tab(int *last_tab)
{
    static char line[CMDEDIT_BUFFER_SIZE];
    static char fragment[CMDEDIT_BUFFER_SIZE];
    *last_tab = 1;
    memcpy(line, edit_buffer, edit_cursor);
    line[edit_cursor] = '\0';
    int mode, replaced;
    analyse_completion_word(line, edit_cursor, fragment, &mode, &replaced);
    free_candidates();
    collect_candidates(fragment, mode);
    tidy_candidates();

    if (completion_count != 1)
        ring_bell();
    if (completion_count == 0)
        return;
    int len = completion_count == 1 ? static_cast<int>(strlen(completion_matches[0]))
                                     : common_prefix_length();
    bool whole;
    int usable = insertable_length(completion_matches[0], len, &whole);
    if (completion_count == 1) {
        if (whole)
            *last_tab = 0; // done: the next Tab starts a new completion
        else
            ring_bell(); // a control byte stops it; a second Tab lists it
    }
    // Without this, candidates that share no beginning would wipe out the typed word.
    if (usable == 0)
        return;
    insert_completion(completion_matches[0], usable, replaced);
}

void list_candidates()
{
    FILE *out = editor_screen();
    int longest = 0;
    for (int i = 0; i < completion_count; i++) {
        int l = static_cast<int>(strlen(completion_matches[i]));
        if (l > longest)
            longest = l;
    }
    int w = longest + 2;
    int columns = screen_width / w;
    int rows = completion_count;
    // Rounds up and fills column by column. With 7 names, the longest 18 bytes, on 80 columns, w
    // is 20, columns 4 and rows 2: the first row shows names 0, 2, 4 and 6, the second 1, 3 and 5.
    if (columns >= 2)
        rows = (completion_count + columns - 1) / columns;
    for (int r = 0; r < rows; r++) {
        for (int i = r; i < completion_count; i += rows) {
            put_shown_text(completion_matches[i]);
            if (columns >= 2 && i + rows < completion_count) {
                for (int pad = static_cast<int>(strlen(completion_matches[i])); pad < w; pad++)
                    putc(' ', out);
            } else {
                putc('\n', out);
                break;
            }
        }
    }
}

void complete_word(int *last_tab)
{
    if (last_tab == nullptr) {
        free_candidates();
        return;
    }
    if (!*last_tab) {
        complete_first_tab(last_tab);
        return;
    }
    if (completion_count > 0) {
        // finish_screen_line moves edit_cursor to the end of the line, so the old place is saved
        // for the redraw.
        int cursor = edit_cursor;
        finish_screen_line();
        list_candidates();
        // Going up 0 rows draws the prompt and line afresh below the list instead of over it.
        redraw_line(0, edit_length - cursor);
    }
}
