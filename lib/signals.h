// Signal names and numbers.
#pragma once

struct signal_name_entry {
    const char *name;
    int number;
};
extern const signal_name_entry signal_name_table[];
const char *u_signal_names(const char *str_sig, int *signo, int startnum);
