// Built-in commands of the command shell: the 20 commands it runs in its
// own process.
#pragma once

struct shell_node;

namespace msh {

typedef int (*builtin_function)(shell_node *t, char **argv);

struct builtin_command {
    const char *name;
    builtin_function function;
};

extern const builtin_command builtin_commands[];

builtin_function find_builtin(const char *name);
int parse_count(const char *arg);
// A time of `times`: whole minutes, then the seconds that remain
// ("1m30.000000s").
void format_clock_time(char *buf, unsigned size, long ticks, long rate);

} // namespace msh
