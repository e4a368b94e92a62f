// Routines of the file and process utilities that the unit tests and the
// fuzz targets drive directly, without ending the process.
#pragma once

#include <cstdint>
#include <ctime>

// ---- test and [ -------------------------------------------------------------

struct test_failure {
    const char *text;    // operator or operand the message names, or NULL
    const char *message; // "argument expected", "bad number", ...
};

// Evaluates the NULL-terminated operand list (the command name and any
// closing "]" already removed). Returns 0 when the expression is true, 1
// when it is false, and 2 after an error described in *failure.
int test_evaluate(char **operands, test_failure *failure);

// ---- date -------------------------------------------------------------------

// Reads a date text into *tm (fields it does not name keep their values);
// false when the text is in none of the accepted forms.
bool date_parse_text(const char *text, struct tm *tm);

// ---- df ---------------------------------------------------------------------

struct df_figures {
    int64_t total_kib, used_kib, available_kib;
    int percent;
};

df_figures df_compute(uint64_t blocks, uint64_t free_blocks, uint64_t available_blocks,
                      uint64_t block_size);

// ---- insmod and rmmod -------------------------------------------------------

// The parameter text for init_module: each argument and a blank, wrapped
// in double quotes when it holds a blank. A new heap text.
char *insmod_parameters(char **args);

// The module name rmmod asks the kernel for: the operand's last path
// component up to its first ".", with "-" read as "_". A new heap text.
char *rmmod_module_name(const char *operand);

// ---- kill -------------------------------------------------------------------

// A process id as kill takes it: a whole number (decimal, or octal or
// hexadecimal by its prefix) in 0..INT_MAX; -1 for anything else.
int kill_parse_pid(const char *text);
