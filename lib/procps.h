// The /proc process scan and user-id names.
#pragma once

struct process_record {
    int pid;
    char user[11]; // a name cut to 8 characters, or the whole user id
    char state[4];
    unsigned long rss;
    int ppid;
    char *cmd;
    char short_cmd[16];
};

process_record *procps_scan(int save_user_arg0);
long *find_pid_by_name(const char *name);
char *my_getpwuid(char *buf, long uid, int size);
char *my_getug(char *buf, char *name, long id, int size, char letter);
