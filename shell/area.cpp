// Memory areas (one arena of tagged cells) and error unwinding: the live
// environment and its saved levels, landings, and the report routines.
#include "shell/area.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shell/builtins.h"
#include "shell/cycle.h"
#include "shell/exec.h"
#include "shell/input.h"
#include "shell/lexer.h"
#include "shell/redir.h"
#include "shell/vars.h"

namespace msh {

namespace {

constexpr uint32_t MAX_UNITS = ARENA_BYTES / ARENA_UNIT;
constexpr uint32_t WORDS = (MAX_UNITS + 63) / 64;
constexpr uint32_t NONE = ~0u;

// A set of cells, one bit per unit (the cell's first).
struct cell_set {
    uint64_t w[WORDS];

    [[gnu::always_inline]] bool has(uint32_t u) const { return w[u / 64] >> (u % 64) & 1; }
    [[gnu::always_inline]] void add(uint32_t u) { w[u / 64] |= uint64_t(1) << (u % 64); }
    [[gnu::always_inline]] void drop(uint32_t u) { w[u / 64] &= ~(uint64_t(1) << (u % 64)); }
    // The lowest member in [u, end), or NONE (end at most the end marker,
    // which is never a member).
    [[gnu::always_inline]] uint32_t from(uint32_t u, uint32_t end) const {
        uint32_t i = u / 64, last = end / 64;
        uint64_t b = w[i] & (~uint64_t(0) << (u % 64));
        while (!b) {
            if (++i > last)
                return NONE;
            b = w[i];
        }
        u = i * 64 + uint32_t(__builtin_ctzll(b));
        return u < end ? u : NONE;
    }
};

// A cell header: the link is the unit number of the next cell in address
// order (32 bits on every target, so a header is one unit everywhere).
struct cell_header {
    uint32_t link;
    int32_t area;
};
static_assert(sizeof(cell_header) == ARENA_UNIT);

char *arena_base;   // unit 0: the first cell
uint32_t arena_break; // units from arena_base already made into cells
uint32_t arena_units; // units that fit below arena_limit
uint32_t arena_end;   // the end marker
uint32_t arena_next;  // where the next search starts
// Busy cells per area (areas from 255 on share the last slot), with a
// cell start at or below the first of them and an upper bound of the last:
// release_area skips areas without cells and walks only the part of the
// ring where its cells can be. A bound that was an absorbed cell moves to
// the cell that absorbed it. While a slot has few cells they are also
// listed, and release_area marks them without walking.
constexpr int TRACKED = 256;
constexpr int LISTED = 16;
constexpr uint8_t OVERFLOW = LISTED + 1;
constexpr uint32_t NO_CELL = ~0u;
uint32_t area_cells[TRACKED];
uint32_t area_low[TRACKED];
// The cells that are some slot's area_low, so that absorbing a cell
// rarely needs to look at the slots.
cell_set low_cells;
uint32_t area_top[TRACKED];
uint32_t area_list[TRACKED][LISTED];
uint8_t area_listed[TRACKED]; // entries in area_list, or OVERFLOW
int top_slot; // no slot above it has cells

[[gnu::always_inline]] inline int slot(int area) { return area < TRACKED ? area : TRACKED - 1; }

// Slot s has no cells any more (its bound may be another slot's too).
void forget_low(int s) {
    uint32_t u = area_low[s];
    area_low[s] = NO_CELL;
    if (u == NO_CELL)
        return;
    for (int t = 1; t <= top_slot; t++)
        if (area_low[t] == u)
            return;
    low_cells.drop(u);
}

[[gnu::always_inline]] inline bool tracked(int area) { return area > 0 && area != AREA_FREE; }
[[gnu::always_inline]] inline void count_in(int area, uint32_t u) {
    if (!tracked(area))
        return;
    int s = slot(area);
    area_cells[s]++;
    if (u > area_top[s])
        area_top[s] = u;
    if (u < area_low[s]) {
        area_low[s] = u;
        low_cells.add(u);
    }
    if (s > top_slot)
        top_slot = s;
    if (area_listed[s] < LISTED)
        area_list[s][area_listed[s]++] = u;
    else
        area_listed[s] = OVERFLOW;
}

// Cell u of that area is no longer busy there.
[[gnu::always_inline]] inline void count_out(int area, uint32_t u) {
    if (!tracked(area))
        return;
    int s = slot(area);
    if (area_cells[s] && --area_cells[s] == 0) {
        forget_low(s);
        area_top[s] = 0;
        area_listed[s] = 0;
        return;
    }
    if (area_listed[s] == OVERFLOW)
        return;
    for (int i = area_listed[s]; i-- > 0;) {
        if (area_list[s][i] == u) {
            area_list[s][i] = area_list[s][--area_listed[s]];
            return;
        }
    }
}

// The hot helpers stay inline even where the build optimises for size.
[[gnu::always_inline]] inline cell_header *H(uint32_t u) {
    return reinterpret_cast<cell_header *>(arena_base + size_t(u) * ARENA_UNIT);
}
[[gnu::always_inline]] inline bool is_free(uint32_t u) { return H(u)->area > current_area; }
[[gnu::always_inline]] inline uint32_t unit_of(const void *c) {
    return uint32_t((static_cast<const char *>(c) - arena_base) / ARENA_UNIT) - 1;
}

// Cell q disappears into cell p before it.
void absorbed(uint32_t p, uint32_t q) {
    count_out(H(q)->area, q);
    if (!low_cells.has(q))
        return;
    low_cells.drop(q);
    for (int s = 1; s <= top_slot; s++) {
        if (area_low[s] == q) {
            area_low[s] = p;
            low_cells.add(p);
        }
    }
}

// Takes k units from the block; the end must stay strictly below the limit.
bool take_units(uint32_t k) {
    if (uint64_t(arena_break) + k >= arena_units)
        return false;
    arena_break += k;
    return true;
}

// The released cells (area AREA_FREE), kept beside the ring. While no cell
// has an area newer than the current one (every level releases its area
// before it returns, so that is the normal case), "free" means exactly
// "released", and a search that has not found its cell among the first
// few goes on from released cell to released cell instead of stepping over
// every cell in use between them. It joins and takes exactly what the walk
// would, so the cells stay exactly the walk's. With newer cells about the
// walk runs all the way.
//
// Keeping the set costs a few instructions at every allocation and release;
// it pays only where the cell found lies far from the start (many words
// alive between), and then much. So the distances are kept count of, and
// the set is made afresh from the ring when they have been far on average
// over a round of searches, and given up when near.
cell_set released;
bool keeping;       // the set is kept and searches use it
int keep_mode = -1; // -1 by the distances; 0, 1 never, always (tests)
unsigned indexed_searches;
constexpr uint32_t ROUND = 1024;        // searches per decision
constexpr uint32_t FAR = 128, NEAR = 64; // units on from the start, on average
constexpr uint32_t FAR_MOST = 4096;     // what one search counts at most
uint32_t round_searches, round_distance;

void make_released_set() {
    memset(&released, 0, sizeof released);
    for (uint32_t p = 0; p != arena_end; p = H(p)->link)
        if (H(p)->area == AREA_FREE)
            released.add(p);
}

// Cell p is released now, or no longer.
[[gnu::always_inline]] inline void note_released(uint32_t p) {
    if (keeping)
        released.add(p);
}
[[gnu::always_inline]] inline void note_taken(uint32_t p) {
    if (keeping)
        released.drop(p);
}

// After a round of searches: the set is made from the ring, or given up.
[[gnu::noinline]] void end_round() {
    if (keep_mode < 0) {
        if (!keeping && round_distance > ROUND * FAR) {
            make_released_set();
            keeping = true;
        } else if (keeping && round_distance < ROUND * NEAR) {
            keeping = false;
        }
    }
    round_searches = 0;
    round_distance = 0;
}

// A search from `start` found p (NONE, nothing: it counts as far).
[[gnu::always_inline]] inline void note_search(uint32_t start, uint32_t p) {
    uint32_t d = p - start;
    if (int32_t(d) < 0)
        d += arena_end; // found round the end
    round_distance += d < FAR_MOST ? d : FAR_MOST;
    if (++round_searches == ROUND)
        end_round();
}

// Cell q disappears into the cell p just below it, which takes its units
// with p's own area.
[[gnu::always_inline]] inline void absorb(uint32_t p, uint32_t q) {
    absorbed(p, q);
    note_taken(q);
    H(p)->link = H(q)->link;
}

// Whether any cell has an area newer than the current one (such cells are
// free without being released). Slots can only tell for areas below the
// last one; beyond that the answer is yes.
bool newer_cells() {
    if (current_area < 0 || current_area >= AREA_FREE - 1)
        return true;
    for (int s = slot(current_area + 1); s <= top_slot; s++)
        if (area_cells[s])
            return true;
    return false;
}

// The walk's fit and joins from the cell `from` on, which the walk would
// visit next, visiting only the released cells (no newer cells): at a cell
// in use the walk does nothing but step over it. Sets q to the end of the
// chosen cell; NONE when nothing fits.
[[gnu::noinline]] uint32_t indexed_search(uint32_t from, uint32_t u, uint32_t &q) {
    indexed_searches++;
    cell_header *const base = H(0);
    const uint32_t start = arena_next;
    // Up to the end marker, then round from the first cell up to the start.
    bool round = from < start;
    uint32_t end = round ? start : arena_end, p = released.from(from, end);
    for (;;) {
        if (p == NONE) {
            if (round)
                return NONE;
            round = true;
            end = start;
            p = released.from(0, end);
            continue;
        }
        q = base[p].link;
        while (q != start && released.has(q)) {
            absorb(p, q);
            q = base[p].link;
        }
        if (q - p >= u)
            return p;
        p = released.from(q, end);
    }
}

// Cells the walk visits before the released cells may take over: most fits
// lie at the start or just after it, where stepping over a cell costs less
// than finding the next released one.
constexpr int WALK_FIRST = 4;

// The first fit: from arena_next round the ring, joining free cells as it
// passes. Sets q to the end of the chosen cell; NONE when nothing fits.
// With KEEPING (the released cells are kept) the walk hands over to them
// after the first few cells, unless newer cells are about.
template <bool KEEPING> uint32_t search(uint32_t u, uint32_t &q) {
    // Nothing the search does changes these (kept in registers).
    const uint32_t start = arena_next;
    const int32_t area = current_area;
    cell_header *const base = H(0);
    uint32_t p = start;
    int left = WALK_FIRST;
    do {
        if (KEEPING && --left == 0 && !newer_cells())
            return indexed_search(p, u, q);
        if (base[p].area > area) {
            q = base[p].link;
            while (base[q].area > area && q != start) {
                absorb(p, q);
                q = base[p].link;
            }
            if (q - p >= u)
                return p;
        }
        p = base[p].link;
    } while (p != start);
    return NONE;
}

// Out of the way of the common path.
[[gnu::noinline]] uint32_t search_keeping(uint32_t u, uint32_t &q) { return search<true>(u, q); }

} // namespace

int current_area;
shell_environment env;
sigjmp_buf *fail_jump;
int in_child;

void init_arena() {
    // A second call starts over with a fresh block (tests and fuzzing).
    static char *previous;
    free(previous);
    char *block = static_cast<char *>(malloc(ARENA_BYTES));
    previous = block;
    if (!block) {
        write(2, "out of memory\n", 14);
        _exit(1);
    }
    char *p = block;
    while (reinterpret_cast<uintptr_t>(p) % alignof(void *))
        p++;
    arena_base = p;
    // The limit counts from the block start; units past it are never used.
    arena_units = uint32_t((block + ARENA_BYTES - p) / ARENA_UNIT);
    if ((block + ARENA_BYTES - p) % ARENA_UNIT)
        arena_units++; // a partial unit still lies below the limit
    arena_break = 1;
    H(0)->link = 0;
    H(0)->area = AREA_BUSY;
    arena_end = arena_next = 0;
    top_slot = 0;
    for (int i = 0; i < TRACKED; i++) {
        area_cells[i] = area_top[i] = 0;
        area_low[i] = NO_CELL;
        area_listed[i] = 0;
    }
    memset(&released, 0, sizeof released);
    memset(&low_cells, 0, sizeof low_cells);
    keeping = keep_mode == 1;
    round_searches = round_distance = 0;
    indexed_searches = 0;
}

unsigned arena_units_taken() { return arena_break; }
unsigned cell_units(const void *c) {
    uint32_t u = unit_of(c);
    return H(u)->link - u;
}
unsigned arena_indexed_searches() { return indexed_searches; }

bool arena_keeps_released() { return keeping; }

void arena_keep_released(int mode) {
    keep_mode = mode;
    if (mode >= 0) {
        if (mode == 1 && !keeping)
            make_released_set();
        keeping = mode == 1;
    }
}

bool arena_index_agrees() {
    uint32_t cells = 0, members = 0;
    for (uint32_t p = 0; keeping && p != arena_end; p = H(p)->link) {
        if (released.has(p) != (H(p)->area == AREA_FREE))
            return false;
        cells += released.has(p);
    }
    for (uint32_t i = 0; keeping && i < WORDS; i++)
        members += uint32_t(__builtin_popcountll(released.w[i]));
    // And every slot's bound is known to absorb.
    for (int s = 1; s < TRACKED; s++)
        if (area_low[s] != NO_CELL && !low_cells.has(area_low[s]))
            return false;
    return members == cells;
}

void *getcell(unsigned n) {
    if (n == 0) {
        puts("getcell(0)");
        abort();
    }
    uint32_t u = (n + ARENA_UNIT - 1) / ARENA_UNIT + 1;
    uint32_t q = 0;
    const uint32_t start = arena_next;
    uint32_t p = keeping ? search_keeping(u, q) : search<false>(u, q);
    note_search(start, p);
    if (p == NONE) {
        uint32_t g = u > 256 ? u : 256;
        if (!take_units(g))
            return nullptr;
        p = arena_end;
        H(p)->area = AREA_FREE;
        q = p + g;
        H(q)->link = 0;
        H(q)->area = AREA_BUSY;
        H(p)->link = q;
        arena_end = q;
    }
    note_taken(p);
    arena_next = p + u;
    if (arena_next < q) {
        H(arena_next)->link = q;
        H(arena_next)->area = AREA_FREE;
        H(p)->link = arena_next;
        note_released(arena_next);
    }
    count_out(H(p)->area, p);
    H(p)->area = current_area;
    count_in(current_area, p);
    return H(p) + 1;
}

void release_cell(void *c) {
    if (!c)
        return;
    uint32_t h = unit_of(c);
    if (h < arena_next)
        arena_next = h;
    count_out(H(h)->area, h);
    H(h)->area = AREA_FREE;
    note_released(h);
}

void release_area(int a) {
    uint32_t cells = 0, top = 0, low = NO_CELL;
    bool listed = true;
    int first = slot(a < 1 ? 1 : a);
    for (int s = first; s <= top_slot; s++) {
        if (!area_cells[s])
            continue;
        cells += area_cells[s];
        if (area_top[s] > top)
            top = area_top[s];
        if (area_low[s] < low)
            low = area_low[s];
        if (area_listed[s] == OVERFLOW)
            listed = false;
    }
    if (!cells)
        return;
    if (listed) {
        // The same cells the walk would find: each slot lists all of its own.
        for (int s = first; s <= top_slot; s++) {
            for (int i = area_listed[s]; i-- > 0;) {
                uint32_t p = area_list[s][i];
                if (H(p)->area >= a && H(p)->area != AREA_FREE) {
                    count_out(H(p)->area, p);
                    H(p)->area = AREA_FREE;
                    note_released(p);
                }
            }
        }
    } else {
        for (uint32_t p = low; p != arena_end && p <= top; p = H(p)->link) {
            if (H(p)->area >= a && H(p)->area != AREA_FREE) {
                count_out(H(p)->area, p);
                H(p)->area = AREA_FREE;
                note_released(p);
            }
        }
    }
    while (top_slot > 0 && !area_cells[top_slot])
        top_slot--;
}

void merge_free_cells() {
    uint32_t last = arena_next;
    bool any = false;
    if (keeping && !newer_cells()) {
        for (uint32_t p = released.from(0, arena_end); p != NONE; p = released.from(H(p)->link, arena_end)) {
            uint32_t q;
            while ((q = H(p)->link) != arena_end && released.has(q))
                absorb(p, q);
            last = p;
            any = true;
        }
    } else {
        for (uint32_t p = 0; p != arena_end; p = H(p)->link) {
            if (!is_free(p))
                continue;
            uint32_t q;
            while ((q = H(p)->link) != arena_end && is_free(q))
                absorb(p, q);
            last = p;
            any = true;
        }
    }
    if (any)
        arena_next = last;
}

void set_cell_area(void *c, int a) {
    if (!c)
        return;
    uint32_t u = unit_of(c);
    int old = H(u)->area;
    count_out(old, u);
    H(u)->area = a;
    count_in(a, u);
    if (old != AREA_FREE && a == AREA_FREE)
        note_released(u);
    else if (old == AREA_FREE && a != AREA_FREE)
        note_taken(u);
}

int cell_area(const void *c) { return H(unit_of(c))->area; }

void *alloc_space(unsigned n) {
    void *c = getcell(n);
    if (!c) {
        shell_error("out of string space");
        // Nothing may be written through a missing cell: the command ends.
        unwind_to_fail_jump();
    }
    return c;
}

char *area_copy_text(const char *s, int a) {
    size_t n = strlen(s) + 1;
    // A text that cannot be copied ends the command like any allocation
    // failure: an empty text in its place would run the command with a
    // word silently lost.
    char *c = static_cast<char *>(alloc_space(unsigned(n)));
    set_cell_area(c, a);
    memcpy(c, s, n);
    return c;
}

[[noreturn]] void command_too_complicated() {
    // An error of the whole command, as a syntax error: parsing on from
    // the middle of the refused construct would run what it holds.
    syntax_error_message("command line too complicated");
}

void *alloc_tree_cell(unsigned n) {
    void *c = getcell(n);
    if (!c)
        command_too_complicated();
    return c;
}

void push_environment(sigjmp_buf *error_jump) {
    shell_environment *saved = static_cast<shell_environment *>(getcell(sizeof(shell_environment)));
    if (!saved) {
        shell_error("out of string space");
        while (env.link)
            pop_environment();
        unwind_to_fail_jump();
    }
    *saved = env;
    env.link = saved;
    env.error_jump = error_jump;
}

void pop_environment() {
    shell_environment *saved = env.link;
    if (!saved)
        return;
    abandon_input_above(saved->io_top);
    env = *saved;
    release_cell(saved);
}

void pop_environments_to(shell_environment *level) {
    while (env.link && env.link != level)
        pop_environment();
}

void landing_record(landing *l) {
    l->level = env.link;
    l->area = current_area;
    l->loops = loop_frames;
    l->fail = fail_jump;
    l->fd_depth = saved_fd_depth();
    l->pending_tail = last_pending_here_document();
}

void landing_restore(landing *l) {
    pop_environments_to(l->level);
    restore_saved_fds(l->fd_depth);
    // Here-documents marked since belong to an abandoned parse, in areas
    // released here.
    restore_pending_here_documents(l->pending_tail);
    free_here_documents(l->area + 1);
    release_area(l->area + 1);
    current_area = l->area;
    loop_frames = l->loops;
    fail_jump = l->fail;
}

void unwind_to_fail_jump() {
    if (!fail_jump)
        shell_exit_now();
    siglongjmp(*fail_jump, 1);
}

void shell_warning(const char *msg) {
    if (*msg) {
        print_error_text(msg);
        exit_status = -1;
    }
    print_error_text("\n");
    if (option_flags[int('e')])
        shell_exit_now();
}

void shell_error(const char *msg) {
    shell_warning(msg);
    if (option_flags[int('n')])
        return;
    if (!interactive_mode)
        shell_exit_now();
    if (env.error_jump)
        siglongjmp(*env.error_jump, 1);
    reset_input_to_bottom();
}

void shell_error2(const char *name, const char *msg) {
    print_error_text(name);
    shell_error(msg);
}

void shell_exit_now() {
    static bool leaving;
    static int final_status;
    if (exec_replaces_shell)
        unwind_to_fail_jump();
    fflush(stdout);
    if (in_child)
        _exit(exit_status);
    if (!leaving) {
        leaving = true;
        final_status = exit_status;
        discard_pending_here_documents();
        free_here_documents(1);
        // The EXIT trap runs once and leaves the status as it was, unless
        // it calls exit with a status of its own.
        exit_status_explicit = 0;
        run_trap(0);
    } else if (exit_status_explicit) {
        final_status = exit_status;
    }
    fflush(stdout);
    _exit(final_status);
}

int char_in_set(int c, const char *set) {
    if (c == 0)
        return 0;
    for (; *set; set++)
        if (static_cast<unsigned char>(*set) == c)
            return 1;
    return 0;
}

int any_char_in_set(const char *s1, const char *s2) {
    for (; *s1; s1++)
        if (char_in_set(static_cast<unsigned char>(*s1), s2))
            return 1;
    return 0;
}

const char *unsigned_to_text(unsigned n) {
    static char buf[20];
    char *p = buf + sizeof buf - 1;
    *p = 0;
    do
        *--p = char('0' + n % 10);
    while (n /= 10);
    // The text starts the buffer, as "%u" into it would.
    memmove(buf, p, size_t(buf + sizeof buf - p));
    return buf;
}

const char *number_text(int n) { return unsigned_to_text(unsigned(n)); }

const char *locate_equals(const char *s) {
    while (*s && *s != '=')
        s++;
    return s;
}

void print_error_text(const char *s) {
    size_t n = strlen(s);
    if (n)
        write(2, s, n);
}

void print_error_number(unsigned n) { print_error_text(unsigned_to_text(n)); }

} // namespace msh
