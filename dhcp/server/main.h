#pragma once
// dazere's command line: "dazere [configfile]".

struct dazere_options {
    const char *config_file; // the first argument, else "/etc/dazere.conf"
    char **argv;             // the whole vector, kept for the restart
};

// Fills the options. No command line is wrong: arguments after the first
// are ignored.
void dazere_parse_options(int argc, char **argv, dazere_options *opts);
