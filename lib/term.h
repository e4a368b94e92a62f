// Terminal size and the table of terminal speeds.
#pragma once

#include "lib/types.h"

void get_terminal_width_height(int fd, int *width, int *height);

struct speed_entry {
    u16 speed;
    u16 value;
};
extern const speed_entry speed_table[20];
unsigned long qv_baud_to_value(unsigned long speed);
long qv_value_to_baud(unsigned long value);
