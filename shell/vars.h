// Variables of the command shell: one list of NAME=value records in the
// permanent area, the positional and special parameters, options, and the
// environment handed to children.
#pragma once

struct word_block;

namespace msh {

enum { VAR_READONLY = 1, VAR_EXPORT = 2, VAR_OWNED = 4 };

struct shell_variable {
    char *value; // just past the "=" in text, or empty_value (unset)
    char *text;  // "NAME=value"
    shell_variable *next;
    unsigned char status;
};

extern char empty_value[];
extern shell_variable *variable_list;
extern char **positional_words;
extern int positional_count;
// Whether positional_words and its texts are cells this shell may free.
extern int positional_owned;
extern unsigned char option_flags[128];
extern shell_variable *var_home, *var_path, *var_shell, *var_ifs, *var_ps1, *var_ps2;
// "?", found on first use (records never move).
extern shell_variable *var_status;
extern int exit_status;

inline bool is_unset(const shell_variable *v) { return v->value == empty_value; }

shell_variable *find_variable(const char *name);
void set_variable(shell_variable *v, const char *value);
void set_variable_text(shell_variable *v, char *value, char *text);
int assign_word(char *word, int copy);
int is_assignment(const char *word);
int is_name(const char *s);
void export_variable(shell_variable *v);
void make_readonly(shell_variable *v);
typedef void (*variable_action)(shell_variable *v);
void declare_variables(char **words, variable_action action, int bit);
int set_exit_status(int status);
void update_dash_variable();
char **build_environment(int all, word_block *extra);
// Value of a variable, or NULL when it does not exist or is unset.
const char *variable_value(const char *name);

} // namespace msh
