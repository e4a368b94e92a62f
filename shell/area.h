// Memory areas and error unwinding of the command shell.
//
// Unwinding rule for every file of shell/: errors, break/continue, a failed
// exec and interrupts unwind with siglongjmp to a recorded `landing`. No
// frame such a jump can cross holds an object with a destructor (no std::
// containers, smart pointers or RAII guards); locals written after a
// sigsetjmp and read after the jump are volatile. Each landing restores the
// environment level, memory area, loop frames, saved descriptors and
// failure point recorded when it was set. Signal handlers only set flags, so
// no jump leaves a handler; a child process ends with _exit and never jumps
// into frames of the parent.
//
// Memory: one 90,000-byte block, cut into cells of 8-byte units, each cell
// tagged with an area number; whole areas are released at once.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

namespace msh {

constexpr int AREA_BUSY = 0;
constexpr int AREA_FREE = 0x7FFF;
constexpr unsigned ARENA_BYTES = 90000;
constexpr unsigned ARENA_UNIT = 8;

extern int current_area;

void init_arena();
void *getcell(unsigned n);
void release_cell(void *c);
void release_area(int a);
void merge_free_cells();
void set_cell_area(void *c, int a);
int cell_area(const void *c);
// Never returns none: when no space is left it reports "out of string
// space" and, if that report returns, ends the current command.
void *alloc_space(unsigned n);
// A copy in a cell of area a; fails as alloc_space does.
char *area_copy_text(const char *s, int a);
void *alloc_tree_cell(unsigned n);
[[noreturn]] void command_too_complicated();

// For tests: units taken from the block so far, a cell's size in units
// (header included), searches that went on through the set of released
// cells, whether that set (while kept) and what absorbing needs to know of
// the areas' bounds agree with the cells, whether the set is kept now, and
// whether it is kept by the distances of the cells found (-1, the shell's
// way), never (0) or always (1).
unsigned arena_units_taken();
unsigned cell_units(const void *c);
unsigned arena_indexed_searches();
bool arena_index_agrees();
bool arena_keeps_released();
void arena_keep_released(int mode);

struct shell_environment {
    char *line_pointer; // write position in token_text
    int io_base;        // lowest input_stack entry this level may read
    int io_top;         // current input_stack entry (-1: empty)
    sigjmp_buf *error_jump;
    int fd_floor;
    shell_environment *link; // saved outer level
};

extern shell_environment env;
extern sigjmp_buf *fail_jump;

// Saves the live environment in a cell and makes error_jump the live error
// jump; pop_environment restores the saved one.
void push_environment(sigjmp_buf *error_jump);
void pop_environment();
void pop_environments_to(shell_environment *level);

struct loop_frame;
struct here_document;

// A place to unwind to, with the state to restore there.
struct landing {
    sigjmp_buf jb;
    shell_environment *level;
    int area;
    loop_frame *loops;
    sigjmp_buf *fail;
    int fd_depth;
    here_document *pending_tail; // the last here-document still to read
};
// Usage: landing_record(&l); if (sigsetjmp(l.jb, 0)) { landing_restore(&l);
// ... }. The signal mask is not saved: jumps never leave a handler.
void landing_record(landing *l);
void landing_restore(landing *l);

[[noreturn]] void unwind_to_fail_jump();
void shell_warning(const char *msg);
void shell_error(const char *msg);
void shell_error2(const char *name, const char *msg);
[[noreturn]] void shell_exit_now();

// Set in forked children: leaving ends the process at once, without the
// EXIT trap.
extern int in_child;

int char_in_set(int c, const char *set);
int any_char_in_set(const char *s1, const char *s2);
const char *unsigned_to_text(unsigned n);
const char *number_text(int n);
const char *locate_equals(const char *s);
void print_error_text(const char *s);
void print_error_number(unsigned n);

} // namespace msh
