// The interactive line editor: reads one terminal line with cursor keys,
// a 10-line history and Tab completion. The shell reads every terminal
// line through cmdedit_read_input.
#pragma once

#include <csignal>

// Size of the caller's line buffer; a line holds at most 4,094 characters
// so that the newline and the NUL always fit.
constexpr int CMDEDIT_BUFFER_SIZE = 4096;

// Reads one line from the terminal on descriptor 0, showing prompt, into
// buffer (CMDEDIT_BUFFER_SIZE bytes). Returns the number of characters
// stored including the final newline. At end of input (or Ctrl-D on an
// empty line) it prints "exit" and ends the process with status 0.
// Returns -1 with an empty buffer when an interrupt (below) gave the line
// up; the terminal is back in its normal mode and the cursor stands at
// the start of a fresh screen line.
int cmdedit_read_input(const char *prompt, char *buffer);

// The caller's interrupt flag: when it is set (by the caller's SIGINT
// handler) while the editor waits for a key, the editor gives the line
// up as above. The editor never clears it. Null: interrupts are not
// looked at.
extern volatile sig_atomic_t *cmdedit_interrupt_flag;
