// Terminal size and the terminal speed table.
#include "lib/term.h"

#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>

// Asks the terminal driver for the window size, falling back to 80 by 24, and converts between
// termios speed codes and plain baud numbers. Both conversions search speed_table and pass its
// packed values through decode_baud. Either size pointer may be null.
void get_terminal_width_height(int fd, int *width, int *height)
{
    struct winsize win;
    memset(&win, 0, sizeof(win));
    if (ioctl(fd, TIOCGWINSZ, &win) != 0) {
        win.ws_row = 24;
        win.ws_col = 80;
    }
    if (win.ws_row < 2)
        win.ws_row = 24;
    if (win.ws_col < 2)
        win.ws_col = 80;
    if (width)
        *width = win.ws_col;
    if (height)
        *height = win.ws_row;
}

const speed_entry speed_table[20] = {
    {B0, 0},           {B50, 50},         {B75, 75},         {B110, 110},
    {B134, 134},       {B150, 150},       {B200, 200},       {B300, 300},
    {B600, 600},       {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
    {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 0x8096},
    {B57600, 0x80e1},  {B115200, 0x81c2}, {B230400, 0x8384}, {B460800, 0x8708},
};

static unsigned long decode_baud(u16 stored)
{
    // The top bit marks a value stored in units of 256, since 16 bits cannot hold the highest
    // speeds: 0x81c2 is 450 x 256 = 115200.
    if (stored & 0x8000)
        return static_cast<unsigned long>(stored & 0x7fff) * 256;
    return stored;
}

unsigned long qv_baud_to_value(unsigned long speed)
{
    for (const speed_entry &e : speed_table)
        if (e.speed == speed)
            return decode_baud(e.value);
    // B0 also gives 0, so this result alone does not tell an unknown code from a hang-up speed.
    return 0;
}

long qv_value_to_baud(unsigned long value)
{
    for (const speed_entry &e : speed_table)
        if (decode_baud(e.value) == value)
            return e.speed;
    return -1;
}
