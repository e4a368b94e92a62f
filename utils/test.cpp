// test and [: evaluate a conditional expression; the answer is the exit
// status (0 true, 1 false). A recursive-descent parser over the argument
// vector with one word of look-ahead, driven by the operator table.
#include "core/entries.h"
#include "lib/libqv.h"
#include "utils/internal.h"

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace {

// Evaluates a test expression held as a NULL-terminated array of words. test_evaluate settles the
// short forms by operand count and gives the rest to the parser, where test_eval_or calls
// test_eval_and, which calls test_eval_primary, and "(" leads back to the top. All of them share
// one test_state: a function is entered with the cursor on its first word and leaves it on the
// last word it used. Errors don't return through the parser; test_fail records them and jumps back
// to test_evaluate, which answers 2.
enum test_kind : int16_t { UNARY_OP, BINARY_OP, NOT_OP, LOGIC_OP, PAREN_OP };

// TOKEN_END stands for the end of the words and TOKEN_OPERAND for a word that is no operator. The
// codes between belong to the table, where "-h" and "-L" share FILE_SYMLINK, so 39 rows use 38
// codes.
enum test_code : int16_t {
    TOKEN_END = 0,
    FILE_READABLE = 1, FILE_WRITABLE, FILE_EXECUTABLE, FILE_EXISTS, FILE_REGULAR,
    FILE_DIRECTORY, FILE_CHAR_DEVICE, FILE_BLOCK_DEVICE, FILE_FIFO, FILE_SOCKET,
    FILE_SYMLINK, FILE_NOT_EMPTY, FD_TERMINAL, FILE_SETUID, FILE_SETGID, FILE_STICKY,
    FILE_NEWER, FILE_OLDER, FILE_SAME, FILE_OWNED, FILE_GROUP_OWNED,
    STRING_EMPTY, STRING_NOT_EMPTY, STRING_EQUAL, STRING_DIFFERENT, STRING_BEFORE,
    STRING_AFTER, INT_EQ, INT_NE, INT_GE, INT_GT, INT_LE, INT_LT,
    TOKEN_NOT, TOKEN_AND, TOKEN_OR, TOKEN_LPAREN, TOKEN_RPAREN,
    TOKEN_OPERAND = 39,
};

struct test_op_entry {
    const char *text;
    int16_t code;
    int16_t kind;
};

// Linear scan, first match wins ("-h" before "-L").
constexpr test_op_entry test_op_table[] = {
    {"-r", FILE_READABLE, UNARY_OP},     {"-w", FILE_WRITABLE, UNARY_OP},
    {"-x", FILE_EXECUTABLE, UNARY_OP},   {"-e", FILE_EXISTS, UNARY_OP},
    {"-f", FILE_REGULAR, UNARY_OP},      {"-d", FILE_DIRECTORY, UNARY_OP},
    {"-c", FILE_CHAR_DEVICE, UNARY_OP},  {"-b", FILE_BLOCK_DEVICE, UNARY_OP},
    {"-p", FILE_FIFO, UNARY_OP},         {"-u", FILE_SETUID, UNARY_OP},
    {"-g", FILE_SETGID, UNARY_OP},       {"-k", FILE_STICKY, UNARY_OP},
    {"-s", FILE_NOT_EMPTY, UNARY_OP},    {"-t", FD_TERMINAL, UNARY_OP},
    {"-z", STRING_EMPTY, UNARY_OP},      {"-n", STRING_NOT_EMPTY, UNARY_OP},
    {"-h", FILE_SYMLINK, UNARY_OP},      {"-O", FILE_OWNED, UNARY_OP},
    {"-G", FILE_GROUP_OWNED, UNARY_OP},  {"-L", FILE_SYMLINK, UNARY_OP},
    {"-S", FILE_SOCKET, UNARY_OP},       {"=", STRING_EQUAL, BINARY_OP},
    {"!=", STRING_DIFFERENT, BINARY_OP}, {"<", STRING_BEFORE, BINARY_OP},
    {">", STRING_AFTER, BINARY_OP},      {"-eq", INT_EQ, BINARY_OP},
    {"-ne", INT_NE, BINARY_OP},          {"-ge", INT_GE, BINARY_OP},
    {"-gt", INT_GT, BINARY_OP},          {"-le", INT_LE, BINARY_OP},
    {"-lt", INT_LT, BINARY_OP},          {"-nt", FILE_NEWER, BINARY_OP},
    {"-ot", FILE_OLDER, BINARY_OP},      {"-ef", FILE_SAME, BINARY_OP},
    {"!", TOKEN_NOT, NOT_OP},            {"-a", TOKEN_AND, LOGIC_OP},
    {"-o", TOKEN_OR, LOGIC_OP},          {"(", TOKEN_LPAREN, PAREN_OP},
    {")", TOKEN_RPAREN, PAREN_OP},       {nullptr, 0, 0},
};
static_assert(std::size(test_op_table) == 40, "39 operators and the end row");

// Parser state of one evaluation; failures jump back to test_evaluate
// (only plain frames lie between).
struct test_state {
    // The word being looked at. The array's final NULL is the end marker, and the parser must not
    // step beyond it.
    char **cursor;
    // Row of the word looked up last, NULL for a plain operand or the end. Each lookup overwrites
    // it, so code that still needs a row copies the pointer before advancing.
    const test_op_entry *current_op;
    int depth; // "(" and "!" open around the word at cursor
    jmp_buf fail_jump;
    test_failure *failure; // the caller's: filled before the jump back
};

// Far deeper than any script nests, far shallower than the stack allows
// (each level is a few frames of the evaluator).
constexpr int TEST_MAX_DEPTH = 1000;

// The caller's supplementary groups, fetched on first need.
int test_group_count;
gid_t *test_group_list;

// Doesn't return: callers rely on that and go on as if the checked condition held. text may be
// NULL when no word is to blame; the pointers are stored as they are, without a copy.
[[noreturn]] void test_fail(test_state *st, const char *text, const char *message)
{
    st->failure->text = text;
    st->failure->message = message;
    longjmp(st->fail_jump, 1);
}

// Leaves the cursor alone, so it also serves to peek at the word behind it.
int test_lookup_op(test_state *st, const char *word)
{
    st->current_op = nullptr;
    if (word == nullptr)
        return TOKEN_END;
    for (const test_op_entry *op = test_op_table; op->text; op++) {
        if (strcmp(op->text, word) == 0) {
            st->current_op = op;
            return op->code;
        }
    }
    return TOKEN_OPERAND;
}

int advance(test_state *st)
{
    st->cursor++;
    return test_lookup_op(st, *st->cursor);
}

// Integers are 32-bit on every architecture, whatever size long has.
int32_t test_parse_int(test_state *st, const char *text)
{
    // strtoll reports a range error through errno alone, so it must be cleared first.
    errno = 0;
    char *end;
    long long v = strtoll(text, &end, 10);
    // Narrows strtoll's range to 32 bits: 3000000000 fits a long long but is reported as out of
    // range.
    if (errno == 0 && (v < INT32_MIN || v > INT32_MAX))
        errno = ERANGE;
    if (errno != 0)
        test_fail(st, text, "out of range");
    // Blanks after the number are accepted, anything else is not: "5 " is 5, "5x" is a bad number.
    if (*qv_skip_whitespace(end) != '\0')
        test_fail(st, text, "bad number");
    return int32_t(v);
}

bool in_group(gid_t gid)
{
    // The process's own group ids are checked first, because getgroups need not include the
    // effective one.
    if (gid == getgid() || gid == getegid())
        return true;
    if (test_group_count == 0) {
        // The first call gives the count, the second fills the list. The list is kept for later
        // tests; a count of 0 isn't remembered as an answer, so the question is asked again.
        int n = getgroups(0, nullptr);
        if (n > 0) {
            test_group_list = static_cast<gid_t *>(xrealloc(test_group_list, sizeof(gid_t) * size_t(n)));
            n = getgroups(n, test_group_list);
            test_group_count = n > 0 ? n : 0;
        }
    }
    for (int i = 0; i < test_group_count; i++)
        if (test_group_list[i] == gid)
            return true;
    return false;
}

// Decides from the file's mode bits. mode is 4, 2 or 1 for read, write and execute, in the
// position of the bits for others.
int test_check_access(const char *path, int mode)
{
    struct stat s;
    if (stat(path, &s) != 0)
        return -1;
    uid_t euid = geteuid();
    if (euid == 0) {
        // Root may read and write whatever the bits say, but execute needs at least one x bit for
        // someone.
        if (mode == 4 || mode == 2)
            return 0;
        if (mode == 1 && (s.st_mode & 0111))
            return 0;
    }
    // Exactly one class counts. The owner asking to read has 4 shifted to 0400; if that bit is off
    // the answer is no, even where group or others could read.
    if (s.st_uid == euid)
        mode <<= 6;
    else if (in_group(s.st_gid))
        mode <<= 3;
    return (s.st_mode & mode) ? 0 : -1;
}

bool file_test(int code, const char *path)
{
    struct stat s;
    // Needs lstat because stat follows the link. The other tests see the link's target, so a
    // dangling link fails even "-e".
    if (code == FILE_SYMLINK)
        return lstat(path, &s) == 0 && S_ISLNK(s.st_mode);
    if (stat(path, &s) != 0)
        return false;
    switch (code) {
    case FILE_EXISTS: return true;
    case FILE_REGULAR: return S_ISREG(s.st_mode);
    case FILE_DIRECTORY: return S_ISDIR(s.st_mode);
    case FILE_CHAR_DEVICE: return S_ISCHR(s.st_mode);
    case FILE_BLOCK_DEVICE: return S_ISBLK(s.st_mode);
    case FILE_FIFO: return S_ISFIFO(s.st_mode);
    case FILE_SOCKET: return S_ISSOCK(s.st_mode);
    case FILE_NOT_EMPTY: return s.st_size > 0;
    case FILE_SETUID: return (s.st_mode & S_ISUID) != 0;
    case FILE_SETGID: return (s.st_mode & S_ISGID) != 0;
    case FILE_STICKY: return (s.st_mode & S_ISVTX) != 0;
    case FILE_OWNED: return s.st_uid == geteuid();
    case FILE_GROUP_OWNED: return s.st_gid == getegid();
    case FILE_READABLE: return test_check_access(path, 4) == 0;
    case FILE_WRITABLE: return test_check_access(path, 2) == 0;
    case FILE_EXECUTABLE: return test_check_access(path, 1) == 0;
    default: return false;
    }
}

bool test_eval_binary(test_state *st)
{
    // Entered with the cursor on the left operand and left with it on the right one. The
    // operator's row is saved because the second advance looks up the right operand and replaces
    // current_op.
    const char *left = *st->cursor;
    advance(st);
    const test_op_entry *op = st->current_op;
    const char *right = st->cursor[1];
    advance(st);
    if (right == nullptr)
        test_fail(st, op->text, "argument expected");
    switch (op->code) {
    case STRING_EQUAL: return strcmp(left, right) == 0;
    case STRING_DIFFERENT: return strcmp(left, right) != 0;
    case STRING_BEFORE: return strcmp(left, right) < 0;
    case STRING_AFTER: return strcmp(left, right) > 0;
    case FILE_NEWER:
    case FILE_OLDER:
    case FILE_SAME: {
        struct stat a, b;
        // If either file can't be examined, all three comparisons are false. Times are compared in
        // whole seconds, so two files changed within the same second are neither newer nor older.
        if (stat(left, &a) != 0 || stat(right, &b) != 0)
            return false;
        if (op->code == FILE_NEWER)
            return a.st_mtime > b.st_mtime;
        if (op->code == FILE_OLDER)
            return a.st_mtime < b.st_mtime;
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    default:
        break;
    }
    // What is left are the integer comparisons; both words must be numbers, or test_fail ends the
    // evaluation.
    int32_t l = test_parse_int(st, left);
    int32_t r = test_parse_int(st, right);
    switch (op->code) {
    case INT_EQ: return l == r;
    case INT_NE: return l != r;
    case INT_GE: return l >= r;
    case INT_GT: return l > r;
    case INT_LE: return l <= r;
    default: return l < r;
    }
}

bool test_eval_or(test_state *st, int token);

void test_enter(test_state *st)
{
    // Depth 1000 is still allowed, 1001 fails. Callers lower depth again on the normal way out;
    // after a failure it no longer matters.
    if (++st->depth > TEST_MAX_DEPTH)
        test_fail(st, nullptr, "expression nested too deeply");
}

bool test_eval_primary(test_state *st, int token)
{
    if (token == TOKEN_NOT) {
        test_enter(st);
        // "!" applies to the one primary behind it, so "! a -a b" reads as "(! a) -a b".
        bool r = !test_eval_primary(st, advance(st));
        st->depth--;
        return r;
    }
    if (token == TOKEN_END)
        test_fail(st, nullptr, "argument expected");
    if (token == TOKEN_LPAREN) {
        test_enter(st);
        bool inner = test_eval_or(st, advance(st));
        // The inner expression leaves the cursor on its last word, so one step must reach the ")".
        if (advance(st) != TOKEN_RPAREN)
            test_fail(st, nullptr, "closing paren expected");
        st->depth--;
        return inner;
    }
    const test_op_entry *op = st->current_op;
    // A unary operator is recognised before the word behind it is examined. In a longer expression
    // "-n = x" therefore starts with "-n" applied to "=", while alone, as three operands,
    // test_evaluate compares the strings "-n" and "x".
    if (op && op->kind == UNARY_OP) {
        advance(st);
        const char *word = *st->cursor;
        if (word == nullptr)
            test_fail(st, op->text, "argument expected");
        if (op->code == STRING_EMPTY)
            return *word == '\0';
        if (op->code == STRING_NOT_EMPTY)
            return *word != '\0';
        if (op->code == FD_TERMINAL)
            return isatty(test_parse_int(st, word)) != 0;
        return file_test(op->code, word);
    }
    // Peeks one word ahead without moving: a binary operator there makes the current word its left
    // operand, otherwise the word is true when it isn't empty.
    test_lookup_op(st, st->cursor[1]);
    if (st->current_op && st->current_op->kind == BINARY_OP)
        return test_eval_binary(st);
    return **st->cursor != '\0';
}

// "-a" binds tighter than "-o"; every operand is evaluated, left to
// right. Without a short cut the grouping of a chain changes nothing, so
// a chain is a loop: only "(" and "!" nest.
bool test_eval_and(test_state *st, int token)
{
    bool result = test_eval_primary(st, token);
    while (advance(st) == TOKEN_AND) {
        // Evaluated before it is combined, so the cursor passes the right side and its errors are
        // reported even when result is already false.
        bool right = test_eval_primary(st, advance(st));
        result = result && right;
    }
    // The loop's last advance went one word too far; stepping back puts the cursor on the last
    // word used, where the caller expects it.
    st->cursor--;
    return result;
}

bool test_eval_or(test_state *st, int token)
{
    bool result = test_eval_and(st, token);
    while (advance(st) == TOKEN_OR) {
        // Goes through test_eval_and, which collects a whole "-a" chain first: "x -o y -a z" is x
        // or (y and z).
        bool right = test_eval_and(st, advance(st));
        result = result || right;
    }
    st->cursor--;
    return result;
}

// Turns the truth value into an exit status: 0 for true, 1 for false.
int binary_at(test_state *st, char **at)
{
    st->cursor = at;
    return test_eval_binary(st) ? 0 : 1;
}

} // namespace

int test_evaluate(char **operands, test_failure *failure)
{
    test_state st;
    st.cursor = operands;
    st.current_op = nullptr;
    st.depth = 0;
    st.failure = failure;
    *failure = {nullptr, nullptr};
    // Nothing of this frame is read after the jump back.
    if (setjmp(st.fail_jump) != 0)
        return 2;
    int n = 0;
    while (operands[n])
        n++;
    bool bang = n > 0 && strcmp(operands[0], "!") == 0;
    // The POSIX rules for up to four operands come first.
    switch (n) {
    case 0:
        return 1;
    case 1:
        // A single word is true when not empty, even if it looks like an operator: "test -f" gives
        // 0.
        return operands[0][0] ? 0 : 1;
    case 2:
        if (bang)
            return operands[1][0] ? 1 : 0;
        break;
    case 3:
        test_lookup_op(&st, operands[1]);
        // With three operands a binary operator in the middle wins over whatever the first word
        // could mean, except a leading "!".
        if (!bang && st.current_op && st.current_op->kind == BINARY_OP)
            return binary_at(&st, operands);
        break;
    case 4:
        test_lookup_op(&st, operands[2]);
        // Swaps 0 and 1. An error doesn't pass through this subtraction, since it jumps straight
        // to the return of 2.
        if (bang && st.current_op && st.current_op->kind == BINARY_OP)
            return 1 - binary_at(&st, operands + 1);
        break;
    }
    // Forms not settled above go to the full parser, starting again at the first word.
    st.cursor = operands;
    bool result = test_eval_or(&st, test_lookup_op(&st, *operands));
    // The parser stops at the first word it can't use. For "a b" it ends on "a" with "b" left
    // over, which is reported as an unknown operand.
    if (*st.cursor && st.cursor[1])
        test_fail(&st, st.cursor[1], "unknown operand");
    return result ? 0 : 1;
}

int test_main(int argc, char **argv)
{
    if (strcmp(qv_applet_name, "[") == 0) {
        // Called as "[" with no arguments, the last word is "[" itself, so the missing bracket is
        // still noticed.
        if (strcmp(argv[argc - 1], "]") != 0)
            qv_error_msg_and_die("missing ]");
        // Removes the "]" by ending the vector there, so test_evaluate sees the same operands
        // under both names.
        argv[--argc] = nullptr;
    }
    test_failure failure;
    int status = test_evaluate(argv + 1, &failure);
    if (status == 2) {
        // The word is put before the message when there is one; a NULL or empty one would leave a
        // bare colon.
        if (failure.text && *failure.text)
            qv_error_msg_and_die("%s: %s", failure.text, failure.message);
        qv_error_msg_and_die("%s", failure.message);
    }
    return status;
}
