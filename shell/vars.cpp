// Variables: the NAME=value list in the permanent area (with a hash table
// beside it for lookups), assignments with the read-only rule, exports, the
// special parameters and the environment of children.
#include "shell/vars.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shell/area.h"
#include "shell/parser.h"

namespace msh {

// One shared byte stands for the value of every record that has none of its own, so it must not be
// written to or released.
char empty_value[1];
shell_variable *variable_list;
char **positional_words;
int positional_count;
int positional_owned;
// Indexed by the option's letter itself; update_dash_variable reads the entries from 'a' to 'z'.
unsigned char option_flags[128];
shell_variable *var_home, *var_path, *var_shell, *var_ifs, *var_ps1, *var_ps2, *var_status;
int exit_status;

namespace {

// A single scratch record serves all numbered parameters, so a result from find_variable for one
// is valid only until the next such call.
shell_variable positional_record;

bool name_start(int c) { return isalpha(c) || c == '_'; }
bool name_char(int c) { return isalnum(c) || c == '_'; }

// Does the record's name equal the name part of text?
[[gnu::always_inline]] inline bool name_matches(const char *vtext, const char *name) {
    while (*vtext != '=' && *vtext && *vtext == *name) {
        vtext++;
        name++;
    }
    return (*vtext == '=' || !*vtext) && (*name == '=' || !*name);
}

// The records again, by the hash of their names (open addressing, a
// power-of-two size, at most half full), for lookups; the list keeps the
// order every listing and the child environment follow. Records are never
// removed, so neither are entries. The table lives outside the arena, so
// that it changes nothing of where the arena runs out; it is made afresh
// whenever the list is not the one it was made for (a fresh start), and
// without memory for it lookups walk the list.
shell_variable **table;
unsigned table_size, table_used;
shell_variable *table_head; // the list head the table holds

unsigned name_hash(const char *s) {
    unsigned h = 2166136261u; // FNV-1a
    for (; *s && *s != '='; s++)
        h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

void table_put(shell_variable *v) {
    unsigned m = table_size - 1, i = name_hash(v->text) & m;
    while (table[i])
        i = (i + 1) & m;
    table[i] = v;
    table_used++;
}

// A table for the whole list.
void make_table() {
    unsigned n = 0;
    for (shell_variable *v = variable_list; v; v = v->next)
        n++;
    unsigned size = 64;
    while (size < 2 * n)
        size *= 2;
    free(table);
    table = static_cast<shell_variable **>(calloc(size, sizeof *table));
    table_size = table ? size : 0;
    table_used = 0;
    table_head = variable_list;
    if (table)
        for (shell_variable *v = variable_list; v; v = v->next)
            table_put(v);
}

shell_variable *lookup(const char *name) {
    if (table_head != variable_list)
        make_table();
    if (!table) {
        for (shell_variable *v = variable_list; v; v = v->next)
            if (name_matches(v->text, name))
                return v;
        return nullptr;
    }
    unsigned m = table_size - 1;
    for (unsigned i = name_hash(name) & m; table[i]; i = (i + 1) & m)
        if (name_matches(table[i]->text, name))
            return table[i];
    return nullptr;
}

// v has just been put at the head of the list.
void table_add(shell_variable *v) {
    if (table && table_head == v->next && 2 * (table_used + 1) <= table_size) {
        table_put(v);
        table_head = v;
    } else {
        make_table();
    }
}

void write_name(int fd, const char *text) {
    write(fd, text, size_t(locate_equals(text) - text));
}

} // namespace

int is_name(const char *s) {
    if (!name_start(static_cast<unsigned char>(*s)))
        return 0;
    for (s++; *s; s++)
        if (!name_char(static_cast<unsigned char>(*s)))
            return 0;
    return 1;
}

shell_variable *find_variable(const char *name) {
    if (isdigit(static_cast<unsigned char>(*name))) {
        int n = 0;
        for (const char *p = name; isdigit(static_cast<unsigned char>(*p)) && n < 1000; p++)
            n = n * 10 + (*p - '0');
        positional_record.text = const_cast<char *>(name);
        positional_record.status = VAR_READONLY;
        positional_record.value =
            n <= positional_count && positional_words[n] ? positional_words[n] : empty_value;
        return &positional_record;
    }
    if (shell_variable *v = lookup(name))
        return v;
    size_t len = size_t(locate_equals(name) - name);
    shell_variable *v = static_cast<shell_variable *>(getcell(sizeof(shell_variable)));
    char *text = v ? static_cast<char *>(getcell(unsigned(len + 2))) : nullptr;
    if (!v || !text) {
        release_cell(v);
        shell_error("out of string space");
        positional_record.text = empty_value;
        positional_record.value = empty_value;
        positional_record.status = VAR_READONLY;
        return &positional_record;
    }
    set_cell_area(v, AREA_BUSY);
    set_cell_area(text, AREA_BUSY);
    memcpy(text, name, len);
    text[len] = '=';
    text[len + 1] = 0;
    v->text = text;
    v->value = empty_value;
    v->status = VAR_OWNED;
    v->next = variable_list;
    variable_list = v;
    table_add(v);
    return v;
}

const char *variable_value(const char *name) {
    // A plain lookup: asking for a value this way adds no record, and numbered parameters are not
    // handled.
    shell_variable *v = lookup(name);
    return v && !is_unset(v) ? v->value : nullptr;
}

void set_variable_text(shell_variable *v, char *value, char *text) {
    if (v->status & VAR_READONLY) {
        write_name(2, v->text);
        shell_error(" is read-only");
        return;
    }
    bool built = false;
    // Without a ready text, NAME=value is built in a new cell. The old text must last until the
    // copying is done, since it supplies the name and value may point into it.
    if (!text) {
        size_t nlen = size_t(locate_equals(v->text) - v->text);
        size_t vlen = strlen(value);
        text = static_cast<char *>(getcell(unsigned(nlen + vlen + 2)));
        if (!text) {
            shell_error("out of string space");
            return;
        }
        set_cell_area(text, AREA_BUSY);
        memcpy(text, v->text, nlen);
        text[nlen] = '=';
        memcpy(text + nlen + 1, value, vlen + 1);
        value = text + nlen + 1;
        built = true;
    }
    // Only text the record owns is released; adopted words belong to someone else.
    if (v->status & VAR_OWNED)
        release_cell(v->text);
    v->text = text;
    v->value = value;
    if (built)
        v->status |= VAR_OWNED;
}

void set_variable(shell_variable *v, const char *value) {
    set_variable_text(v, const_cast<char *>(value), nullptr);
}

int is_assignment(const char *word) {
    if (!name_start(static_cast<unsigned char>(*word)))
        return 0;
    // The scan stops at the first "=": "a=" and "a=b=c" pass, while "a" fails at its end and
    // "a-b=c" at the "-".
    for (const char *p = word + 1; *p != '='; p++)
        if (!*p || !name_char(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

int assign_word(char *word, int copy) {
    if (!is_assignment(word))
        return 0;
    shell_variable *v = find_variable(word);
    char *value = const_cast<char *>(locate_equals(word)) + 1;
    if (copy) {
        set_variable_text(v, value, nullptr);
    } else {
        // Without copy the record points into word itself, which must then live as long as the
        // value. Clearing VAR_OWNED keeps a later assignment from releasing it.
        set_variable_text(v, value, word);
        v->status &= ~VAR_OWNED;
    }
    return 1;
}

void export_variable(shell_variable *v) { v->status |= VAR_EXPORT; }

void make_readonly(shell_variable *v) {
    // Records such as "?" and "-" are left out, because the shell itself must go on assigning
    // them.
    if (name_start(static_cast<unsigned char>(*v->text)))
        v->status |= VAR_READONLY;
}

void declare_variables(char **words, variable_action action, int bit) {
    if (!*words) {
        for (shell_variable *v = variable_list; v; v = v->next) {
            if (!(v->status & bit) || !name_start(static_cast<unsigned char>(*v->text)))
                continue;
            if (v->status & VAR_EXPORT)
                write(1, "export ", 7);
            if (v->status & VAR_READONLY)
                write(1, "readonly ", 9);
            write_name(1, v->text);
            write(1, "\n", 1);
        }
        return;
    }
    for (; *words; words++) {
        char *w = *words;
        // The assignment comes before the action, since make_readonly would make it fail. "X=5" is
        // copied and then cut at "=", leaving "X" for the name test; cutting an uncopied word
        // would damage the variable's text.
        if (is_assignment(w)) {
            assign_word(w, 1);
            *const_cast<char *>(locate_equals(w)) = 0;
        }
        if (is_name(w)) {
            action(find_variable(w));
        } else {
            print_error_text(w);
            shell_error(": bad identifier");
        }
    }
}

int set_exit_status(int status) {
    // The record is looked up once and kept, as this is called often. The number and the text of
    // "?" are changed together here.
    if (!var_status)
        var_status = find_variable("?");
    exit_status = status;
    set_variable(var_status, unsigned_to_text(unsigned(status)));
    return status;
}

void update_dash_variable() {
    // Room for 26 letters and the final zero. set_variable copies the text, so a local buffer is
    // enough.
    char letters[27];
    int n = 0;
    for (int c = 'a'; c <= 'z'; c++)
        if (option_flags[c])
            letters[n++] = char(c);
    letters[n] = 0;
    set_variable(find_variable("-"), letters);
}

char **build_environment(int all, word_block *extra) {
    word_block *b = extra;
    for (shell_variable *v = variable_list; v; v = v->next)
        if (all || (v->status & VAR_EXPORT))
            b = append_word(v->text, b);
    b = append_word(nullptr, b);
    return reinterpret_cast<char **>(take_words(b));
}

} // namespace msh
