// ls: list files and the contents of directories (one level deep) in
// columns, across rows, one per line or in the long format. One format
// word, built from the option letters through a fixed table, steers it all.
#include "core/entries.h"
#include "lib/libqv.h"
#include "utils/internal.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/sysmacros.h>
#include <unistd.h>

// Turns the option letters into the format word ls_format, then reads, sorts and prints entries as
// that word directs. ls_main stats the operands, splits them into non-directories and directories,
// prints the first group and then lists each directory through ls_list_directory. Both paths share
// the same steps: ls_stat_entry builds records, ls_sort_entries orders an array of pointers to
// them, and ls_print_entries lays them out. The format word must be complete before the first
// record is read, since it also decides whether links are followed. Failures are reported, noted
// in ls_status and skipped.
extern int optind;

namespace {

// The layout and sort groups hold numbers, not independent flags: LS_LAYOUT_ONE_PER_LINE has the
// bits of both other layouts. Compare them after masking with LS_LAYOUT_MASK or LS_SORT_MASK;
// testing a single bit would match the wrong values.
enum : u32 {
    LS_SHOW_INODE = 0x1,
    LS_SHOW_BLOCK_COUNT = 0x2,
    LS_SHOW_MODE_TEXT = 0x4,
    LS_SHOW_LINK_COUNT = 0x8,
    LS_SHOW_OWNER_NAMES = 0x10,
    LS_SHOW_OWNER_NUMBERS = 0x20,
    LS_SHOW_BYTE_SIZE = 0x80,
    LS_SHOW_DATE = 0x200,
    LS_SHOW_FULL_DATE = 0x400,
    LS_SHOW_NAME = 0x800,
    LS_SHOW_LINK_TARGET = 0x1000,
    LS_PICK_PLAIN = 0x4000,
    LS_PICK_DIR_LABELS = 0x8000,
    LS_PICK_DOTFILES = 0x10000,
    LS_PICK_DOT_AND_DOTDOT = 0x20000,
    LS_PICK_DIRS_AS_FILES = 0x40000,
    LS_FILL_ACROSS = 0x100000,
    LS_LAYOUT_COLUMNS = 0x200000,
    LS_LAYOUT_LONG = 0x400000,
    LS_LAYOUT_ONE_PER_LINE = 0x600000,
    LS_LAYOUT_MASK = 0x600000,
    LS_USE_CHANGE_TIME = 0x800000,
    LS_USE_ACCESS_TIME = 0x1000000,
    LS_TIME_MASK = LS_USE_CHANGE_TIME | LS_USE_ACCESS_TIME,
    LS_DEREFERENCE = 0x2000000,
    LS_REVERSE_ORDER = 0x8000000,
    LS_SORT_NAME = 0,
    LS_SORT_SIZE = 0x10000000,
    LS_SORT_ACCESS_TIME = 0x20000000,
    LS_SORT_CHANGE_TIME = 0x30000000,
    LS_SORT_MODIFY_TIME = 0x40000000,
    LS_SORT_VERSION = 0x50000000,
    LS_SORT_EXTENSION = 0x60000000,
    LS_SORT_MASK = 0x70000000,
    // What -x clears: every display bit from LS_PICK_PLAIN to LS_FILL_ACROSS.
    LS_PICK_ALL = 0x1fc000,
};

constexpr char ls_options[] = "Cadil1gnsxAkcetuSXrvLT:w:";

// One row per option letter without an argument; an entry of 0 accepts the letter and changes
// nothing.
struct ls_option {
    u32 bit;   // the letter's bit in the parsed options
    u32 entry; // what the letter does to the format word
};

// Computed at compile time from ls_options, so the rows follow when that text is changed.
consteval u32 letter(char c) { return qv_opt_bit(ls_options, c); }

// Applied in this order (the order of the option text), whatever the
// order typed: several entries clear a group first, so later rows win.
constexpr ls_option ls_option_table[] = {
    {letter('C'), LS_LAYOUT_COLUMNS | LS_SHOW_NAME},
    {letter('a'), LS_PICK_DOTFILES | LS_PICK_DOT_AND_DOTDOT},
    {letter('d'), LS_PICK_DIRS_AS_FILES},
    {letter('i'), LS_SHOW_INODE},
    {letter('l'), LS_LAYOUT_LONG | LS_SHOW_MODE_TEXT | LS_SHOW_LINK_COUNT | LS_SHOW_OWNER_NAMES |
                      LS_SHOW_BYTE_SIZE | LS_SHOW_DATE | LS_SHOW_NAME | LS_SHOW_LINK_TARGET},
    {letter('1'), LS_LAYOUT_ONE_PER_LINE | LS_SHOW_NAME},
    {letter('g'), 0},
    {letter('n'), LS_SHOW_OWNER_NUMBERS},
    {letter('s'), LS_SHOW_BLOCK_COUNT},
    {letter('x'), LS_FILL_ACROSS},
    {letter('A'), LS_PICK_DOTFILES},
    {letter('k'), 0},
    {letter('c'), LS_USE_CHANGE_TIME | LS_SORT_CHANGE_TIME},
    {letter('e'), LS_SHOW_FULL_DATE},
    {letter('t'), LS_SORT_MODIFY_TIME},
    {letter('u'), LS_USE_ACCESS_TIME | LS_SORT_ACCESS_TIME},
    {letter('S'), LS_SORT_SIZE},
    {letter('X'), LS_SORT_EXTENSION},
    {letter('r'), LS_REVERSE_ORDER},
    {letter('v'), LS_SORT_VERSION},
    {letter('L'), LS_DEREFERENCE},
};

// Demands strictly rising bits, so a misplaced or repeated row stops the build instead of quietly
// changing which option wins.
constexpr bool table_in_option_order()
{
    for (size_t i = 1; i < std::size(ls_option_table); i++)
        if (ls_option_table[i].bit <= ls_option_table[i - 1].bit)
            return false;
    return true;
}
static_assert(table_in_option_order());

struct ls_entry {
    const char *name;     // the text printed
    char *fullname;       // what was stat()ed and is read for a link target
    size_t name_len;
    struct stat st;
    ls_entry *next;
};

// Directory entries and their paths come from a few large blocks, used
// again for each directory listed and kept to the end: one allocation
// (and one release) per name would cost more than the rest of a listing
// of names, and giving the blocks back would shrink and grow the heap
// again for every directory.
struct ls_block {
    ls_block *next;
    size_t size, used;
};

struct ls_arena {
    ls_block *first, *current;
};

constexpr size_t LS_ALIGN = alignof(ls_entry);
constexpr size_t LS_BLOCK_HEADER = (sizeof(ls_block) + LS_ALIGN - 1) & ~(LS_ALIGN - 1);
constexpr size_t LS_BLOCK_SIZE = 64 * 1024 - LS_BLOCK_HEADER;

ls_arena ls_names;

void *ls_arena_take(ls_arena *a, size_t n)
{
    n = (n + LS_ALIGN - 1) & ~(LS_ALIGN - 1);
    ls_block *b = a->current;
    while (b && b->size - b->used < n) {
        b = b->next;
        if (b)
            b->used = 0;
    }
    if (b == nullptr) {
        size_t size = n > LS_BLOCK_SIZE ? n : LS_BLOCK_SIZE;
        b = static_cast<ls_block *>(xmalloc(LS_BLOCK_HEADER + size));
        b->next = nullptr;
        b->size = size;
        b->used = 0;
        if (a->current) {
            // After the blocks in use: a later, smaller one still serves.
            b->next = a->current->next;
            a->current->next = b;
        } else {
            a->first = b;
        }
    }
    a->current = b;
    void *p = reinterpret_cast<char *>(b) + LS_BLOCK_HEADER + b->used;
    b->used += n;
    return p;
}

// Everything taken so far may be handed out again.
void ls_arena_reset(ls_arena *a)
{
    a->current = a->first;
    if (a->first)
        a->first->used = 0;
}

// Starts without a layout, which ls_apply_options fills in, and with sort value 0, by name.
u32 ls_format = LS_PICK_PLAIN | LS_SHOW_NAME;
// The exit status: 0 until an operand, entry or directory cannot be read, then 1 for the rest of
// the run.
int ls_status;
// The gap added to the longest name to give the column width.
u16 ls_tabstops = 2;
int ls_terminal_width;
// Read once, so that every date in a listing is judged against the same moment.
time_t ls_now;

// Reads the status of fullname (an operand) or of name in the open
// directory dir_fd, where entries are looked up rather than by walking
// the whole path again for each one. False after reporting a failure.
bool ls_read_status(int dir_fd, const char *fullname, const char *name, struct stat *st)
{
    int flags = (ls_format & LS_DEREFERENCE) ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fstatat(dir_fd, dir_fd == AT_FDCWD ? fullname : name, st, flags) != 0) {
        qv_perror_msg("%s", fullname);
        ls_status = 1;
        return false;
    }
    return true;
}

// An operand's entry: the operand is both its name and its path.
ls_entry *ls_stat_entry(char *fullname)
{
    struct stat st;
    if (!ls_read_status(AT_FDCWD, fullname, fullname, &st))
        return nullptr;
    ls_entry *e = static_cast<ls_entry *>(xmalloc(sizeof(ls_entry)));
    e->name = fullname;
    e->fullname = fullname;
    e->name_len = strlen(fullname);
    e->st = st;
    e->next = nullptr;
    return e;
}

// A directory entry's: its path is the directory's joined with the name
// (one "/" between them), printed by the name alone. With want_status
// false (see below) no status is read and the record holds zeros.
ls_entry *ls_dir_entry(ls_arena *arena, int dir_fd, const char *dir, size_t dir_len,
                       const char *name, bool want_status)
{
    size_t name_len = strlen(name);
    bool slash = dir_len > 0 && dir[dir_len - 1] == '/';
    size_t full_len = dir_len + (slash ? 0 : 1) + name_len;
    ls_entry *e = static_cast<ls_entry *>(ls_arena_take(arena, sizeof(ls_entry) + full_len + 1));
    char *full = reinterpret_cast<char *>(e + 1);
    memcpy(full, dir, dir_len);
    if (!slash)
        full[dir_len] = '/';
    memcpy(full + full_len - name_len, name, name_len + 1);
    e->fullname = full;
    e->name = full + full_len - name_len;
    e->name_len = name_len;
    e->next = nullptr;
    if (!want_status) {
        memset(&e->st, 0, sizeof(e->st));
        return e;
    }
    if (!ls_read_status(dir_fd, full, e->name, &e->st))
        return nullptr;  // its room stays in the arena until the listing ends
    return e;
}

// Whether a directory's entries need their status: for a field other than
// the name, a size or time sort, or -L. A listing of names sorted by name
// takes them from the directory alone (reading 10,000 statuses would cost
// more than the rest of the listing).
bool ls_entries_need_status()
{
    // A new field or sort key that reads st must be added here, or it would show the zeros of an
    // unread status.
    constexpr u32 fields = LS_SHOW_INODE | LS_SHOW_BLOCK_COUNT | LS_SHOW_MODE_TEXT |
                           LS_SHOW_LINK_COUNT | LS_SHOW_OWNER_NAMES | LS_SHOW_OWNER_NUMBERS |
                           LS_SHOW_BYTE_SIZE | LS_SHOW_DATE | LS_SHOW_FULL_DATE |
                           LS_SHOW_LINK_TARGET | LS_DEREFERENCE;
    u32 key = ls_format & LS_SORT_MASK;
    return (ls_format & fields) || key == LS_SORT_SIZE || key == LS_SORT_ACCESS_TIME ||
           key == LS_SORT_CHANGE_TIME || key == LS_SORT_MODIFY_TIME;
}

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int ls_count_dirs(ls_entry **array, int count, bool with_dots)
{
    int dirs = 0;
    for (int i = 0; i < count; i++)
        if (S_ISDIR(array[i]->st.st_mode) && (with_dots || !is_dot_or_dotdot(array[i]->name)))
            dirs++;
    return dirs;
}

ls_entry **ls_alloc_array(int count)
{
    // An empty list is a null pointer; the sorting, printing and freeing loops never touch the
    // array when the count is 0.
    if (count < 1)
        return nullptr;
    return static_cast<ls_entry **>(xcalloc(size_t(count), sizeof(ls_entry *)));
}

// which 0: the non-directories, 1: the directories.
ls_entry **ls_select_entries(ls_entry **array, int count, int which, int *selected)
{
    int dirs = ls_count_dirs(array, count, true);
    int n = which ? dirs : count - dirs;
    // Only pointers are copied: the records stay shared with the input array, so free the result
    // itself and not its entries.
    ls_entry **out = ls_alloc_array(n);
    int k = 0;
    for (int i = 0; i < count; i++)
        if (S_ISDIR(array[i]->st.st_mode) == (which != 0))
            out[k++] = array[i];
    *selected = n;
    return out;
}

template <class T> int three_way(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

time_t ls_entry_time(const ls_entry *e, u32 key)
{
    // Any key other than these two yields the modification time.
    if (key == LS_SORT_ACCESS_TIME)
        return e->st.st_atime;
    if (key == LS_SORT_CHANGE_TIME)
        return e->st.st_ctime;
    return e->st.st_mtime;
}

// Larger and newer first, then names in byte order. Sizes and times are
// compared as they are, never as a difference that could overflow.
int ls_compare(const ls_entry *x, const ls_entry *y)
{
    u32 key = ls_format & LS_SORT_MASK;
    int r = 0;
    // The arguments are swapped to put larger values first: for sizes 10 and 20 this gives 1, so
    // the 10 goes after the 20.
    if (key == LS_SORT_SIZE)
        r = three_way(y->st.st_size, x->st.st_size);
    else if (key == LS_SORT_ACCESS_TIME || key == LS_SORT_CHANGE_TIME || key == LS_SORT_MODIFY_TIME)
        r = three_way(ls_entry_time(y, key), ls_entry_time(x, key));
    if (r == 0)
        r = strcmp(x->name, y->name);
    // Negating the final result reverses the order of names within ties too.
    return (ls_format & LS_REVERSE_ORDER) ? -r : r;
}

// Shell sort with the gaps n/2, n/4, ... 1.
template <class Compare> void ls_shell_sort(ls_entry **array, int count, Compare compare)
{
    for (int gap = count / 2; gap > 0; gap /= 2)
        for (int i = gap; i < count; i++)
            for (int j = i - gap; j >= 0; j -= gap) {
                if (compare(array[j], array[j + gap]) <= 0)
                    break;
                ls_entry *t = array[j];
                array[j] = array[j + gap];
                array[j + gap] = t;
            }
}

// The plain listing, by name in byte order, is the common one: its
// comparison is the name's alone.
void ls_sort_entries(ls_entry **array, int count)
{
    u32 key = ls_format & LS_SORT_MASK;
    bool by_name = key != LS_SORT_SIZE && key != LS_SORT_ACCESS_TIME &&
                   key != LS_SORT_CHANGE_TIME && key != LS_SORT_MODIFY_TIME;
    if (by_name && !(ls_format & LS_REVERSE_ORDER))
        ls_shell_sort(array, count,
                      [](const ls_entry *x, const ls_entry *y) { return strcmp(x->name, y->name); });
    else
        ls_shell_sort(array, count, ls_compare);
}

int ls_print_date(time_t t)
{
    // ctime's text, through the reentrant forms: ctime looks at the time
    // zone file again for every call, one system call per name.
    char buf[64];
    struct tm tm;
    const char *text = localtime_r(&t, &tm) ? asctime_r(&tm, buf) : nullptr;
    if (ls_format & LS_SHOW_FULL_DATE) {
        printf("%24.24s ", text ? text : "?");
        return 25;
    }
    if (text == nullptr) {
        // A time the C library cannot show (beyond year 9999).
        printf("%-12s ", "?");
        return 13;
    }
    long long age = (long long)ls_now - (long long)t;
    if (age >= -899 && age < 15768000)
        printf("%6.6s %5.5s ", text + 4, text + 11);
    else
        printf("%6.6s  %4.4s ", text + 4, text + 20);
    return 13;
}

// Prints the fields of one element; returns the columns used.
int ls_print_fields(const ls_entry *e)
{
    const struct stat &st = e->st;
    int column = 0;
    if (ls_format & LS_SHOW_INODE)
        column += printf("%7llu ", (unsigned long long)st.st_ino);
    if (ls_format & LS_SHOW_BLOCK_COUNT)
        column += printf("%4lld ", (long long)st.st_blocks / 2);
    if (ls_format & LS_SHOW_MODE_TEXT)
        column += printf("%-10s ", qv_mode_string(int(st.st_mode)));
    if (ls_format & LS_SHOW_LINK_COUNT)
        column += printf("%4lu ", (unsigned long)st.st_nlink);
    if (ls_format & (LS_SHOW_OWNER_NAMES | LS_SHOW_OWNER_NUMBERS))
        column += printf("%-8u %-8u", unsigned(st.st_uid), unsigned(st.st_gid));
    if (ls_format & LS_SHOW_BYTE_SIZE) {
        if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
            column += printf("%4u, %3u ", major(st.st_rdev), minor(st.st_rdev));
        else
            column += printf("%9lld ", (long long)st.st_size);
    }
    if (ls_format & (LS_SHOW_DATE | LS_SHOW_FULL_DATE)) {
        u32 key = (ls_format & LS_USE_ACCESS_TIME)   ? LS_SORT_ACCESS_TIME
                  : (ls_format & LS_USE_CHANGE_TIME) ? LS_SORT_CHANGE_TIME
                                                     : LS_SORT_MODIFY_TIME;
        column += ls_print_date(ls_entry_time(e, key));
    }
    if (ls_format & LS_SHOW_NAME) {
        fwrite(e->name, 1, e->name_len, stdout);
        column += int(e->name_len);
    }
    if ((ls_format & LS_SHOW_LINK_TARGET) && S_ISLNK(st.st_mode)) {
        char *target = xreadlink(e->fullname);
        if (target) {
            column += printf(" -> %s", target);
            free(target);
        }
    }
    return column;
}

void ls_print_blanks(long long n)
{
    static const char blanks[] = "                                                                ";
    constexpr long long run = sizeof(blanks) - 1;
    for (; n > 0; n -= run)
        fwrite(blanks, 1, size_t(n < run ? n : run), stdout);
}

// Every width and tab size the options take is laid out without
// overflow: a row never has more columns than there are names.
void ls_print_entries(ls_entry **array, int count)
{
    if (count < 1)
        return;
    u32 layout = ls_format & LS_LAYOUT_MASK;
    long long columns = 1;
    long long width = 0;
    if (layout != LS_LAYOUT_LONG && layout != LS_LAYOUT_ONE_PER_LINE) {
        size_t longest = 0;
        for (int i = 0; i < count; i++)
            if (array[i]->name_len > longest)
                longest = array[i]->name_len;
        width = (long long)longest + ls_tabstops;
        if (ls_format & LS_SHOW_INODE)
            width += 8;
        if (ls_format & LS_SHOW_BLOCK_COUNT)
            width += 5;
        columns = width > 0 ? ls_terminal_width / width : 0;
        if (columns < 1)
            columns = 1;
        if (columns > count)
            columns = count;
    }
    long long rows = (count + columns - 1) / columns;
    for (long long row = 0; row < rows; row++) {
        long long column = 0;
        long long start = 0;
        for (long long c = 0; c < columns; c++) {
            long long i = (ls_format & LS_FILL_ACROSS) ? row * columns + c : c * rows + row;
            if (i >= count)
                continue;
            if (c > 0 && column < start + width) {
                ls_print_blanks(start + width - column);
                column = start + width;
            }
            start = column;
            column += ls_print_fields(array[i]);
        }
        putchar('\n');
    }
}

void ls_list_directory(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        qv_perror_msg("%s", path);
        ls_status = 1;
        return;
    }
    ls_arena_reset(&ls_names);
    size_t path_len = strlen(path);
    ls_entry *head = nullptr;
    int count = 0;
    bool want_status = ls_entries_need_status();
    struct dirent *d;
    while ((d = readdir(dir)) != nullptr) {
        const char *name = d->d_name;
        if (name[0] == '.') {
            if (!(ls_format & LS_PICK_DOTFILES))
                continue;
            if (is_dot_or_dotdot(name) && !(ls_format & LS_PICK_DOT_AND_DOTDOT))
                continue;
        }
        ls_entry *e = ls_dir_entry(&ls_names, dirfd(dir), path, path_len, name, want_status);
        if (e == nullptr)
            continue;
        e->next = head;
        head = e;
        count++;
    }
    closedir(dir);
    ls_entry **array = ls_alloc_array(count);
    for (int i = 0; head; head = head->next)
        array[i++] = head;
    ls_sort_entries(array, count);
    ls_print_entries(array, count);
    free(array);
}

void ls_apply_options(u32 opt)
{
    for (const ls_option &o : ls_option_table) {
        if (!(opt & o.bit))
            continue;
        u32 entry = o.entry;
        // A group is cleared before its new value is merged in. Otherwise -t with -S would combine
        // 0x40000000 and 0x10000000 into 0x50000000, the value of LS_SORT_VERSION; with the
        // clearing, the later row, -S, wins.
        if (entry & LS_LAYOUT_MASK)
            ls_format &= ~u32(LS_LAYOUT_MASK);
        if (entry & LS_SORT_MASK)
            ls_format &= ~u32(LS_SORT_MASK);
        if (entry & LS_FILL_ACROSS)
            ls_format &= ~u32(LS_PICK_ALL);
        if (entry & LS_TIME_MASK)
            ls_format &= ~u32(LS_TIME_MASK);
        ls_format |= entry;
    }
    // Restores the time sort that a later row such as -S may have replaced. At most one of the two
    // time bits is set here, as each row clears the other.
    if (ls_format & LS_USE_CHANGE_TIME)
        ls_format = (ls_format & ~u32(LS_SORT_MASK)) | LS_SORT_CHANGE_TIME;
    if (ls_format & LS_USE_ACCESS_TIME)
        ls_format = (ls_format & ~u32(LS_SORT_MASK)) | LS_SORT_ACCESS_TIME;
    if ((ls_format & LS_LAYOUT_MASK) != LS_LAYOUT_LONG)
        ls_format &= ~u32(LS_SHOW_OWNER_NAMES | LS_SHOW_OWNER_NUMBERS | LS_SHOW_FULL_DATE);
    // Chosen last, when no letter has set a layout: columns on a terminal, one name per line into
    // a pipe or file.
    if ((ls_format & LS_LAYOUT_MASK) == 0)
        ls_format |= isatty(STDOUT_FILENO) ? LS_LAYOUT_COLUMNS : LS_LAYOUT_ONE_PER_LINE;
}

} // namespace

int ls_main(int argc, char **argv)
{
    get_terminal_width_height(STDOUT_FILENO, &ls_terminal_width, nullptr);
    ls_terminal_width--;
    char *tabstops = nullptr;
    char *width = nullptr;
    u32 opt = qv_getopt_ulflags(argc, argv, ls_options, &tabstops, &width);
    if (tabstops)
        ls_tabstops = u16(atoi(tabstops));
    if (width)
        ls_terminal_width = atoi(width);
    ls_apply_options(opt);
    ls_now = time(nullptr);
    tzset();

    char dot[] = ".";
    char *only_dot[] = {dot, nullptr};
    char **operands = argv + optind;
    int count = argc - optind;
    if (count == 0) {
        operands = only_dot;
        count = 1;
    }
    if (count > 1)
        ls_format |= LS_PICK_DIR_LABELS;

    ls_entry **all = ls_alloc_array(count);
    int n = 0;
    for (int i = 0; i < count; i++) {
        char *copy = qv_xstrdup(operands[i]);
        ls_entry *e = ls_stat_entry(copy);
        if (e)
            all[n++] = e;
        else
            free(copy);
    }

    if (ls_format & LS_PICK_DIRS_AS_FILES) {
        ls_sort_entries(all, n);
        ls_print_entries(all, n);
    } else {
        int nfiles, ndirs;
        ls_entry **files = ls_select_entries(all, n, 0, &nfiles);
        ls_entry **dirs = ls_select_entries(all, n, 1, &ndirs);
        ls_sort_entries(files, nfiles);
        ls_print_entries(files, nfiles);
        ls_sort_entries(dirs, ndirs);
        for (int i = 0; i < ndirs; i++) {
            if (ls_format & LS_PICK_DIR_LABELS) {
                if (nfiles > 0 || i > 0)
                    putchar('\n');
                printf("%s:\n", dirs[i]->fullname);
            }
            ls_list_directory(dirs[i]->fullname);
        }
        free(files);
        free(dirs);
    }
    qv_xfflush_stdout();
    qv_xferror_stdout();
    return ls_status;
}
