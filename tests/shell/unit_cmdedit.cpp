// The line editor in-process on a fake terminal: cursor moves across
// wrapped rows, the line limit, history, the completion word analysis,
// candidates from a fixture tree and their listing. Every session also
// checks, key by key, that the screen model shows what the editor thinks.

#include <algorithm>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/libqv.h"
#include "shell/cmdedit_internal.h"
#include "tests/shell/fake_terminal.h"

namespace {

void reset_editor()
{
    for (char *&h : history_lines) {
        free(h);
        h = nullptr;
    }
    history_count = history_position = 0;
    complete_word(nullptr);
}

class Editor : public ::testing::Test {
protected:
    char buf[CMDEDIT_BUFFER_SIZE];

    void SetUp() override
    {
        // Never put the terminal of whoever runs the tests in raw mode.
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        reset_editor();
    }
    void TearDown() override { reset_editor(); }

    // One line through the editor; the screen must have stayed in step.
    int line(FakeTerminal &t, const char *prompt = "$ ")
    {
        int n = edit_line(prompt, buf);
        EXPECT_EQ(t.problem, "");
        return n;
    }
};

// Screen output of one key after a typed line, cut out of the session.
std::string output_of_key(int width, const char *prompt, const std::string &typed,
                          const std::string &key, std::string *problem)
{
    char buf[CMDEDIT_BUFFER_SIZE];
    std::string before;
    {
        FakeTerminal t(width);
        t.keys(typed);
        edit_line(prompt, buf); // ends at end of input
        before = t.output();
    }
    reset_editor();
    FakeTerminal t(width);
    t.keys(typed);
    t.keys(key);
    edit_line(prompt, buf);
    *problem = t.problem;
    std::string all = t.output();
    // Both sessions end with "exit\n" after moving to the line end.
    size_t common = 0;
    while (common < before.size() && common < all.size() && before[common] == all[common])
        common++;
    return all.substr(common);
}

} // namespace

TEST_F(Editor, CursorMovesAcrossRows)
{
    // {width, prompt, typed, key, what the key sends before the end of input}
    struct Case {
        int width;
        const char *prompt;
        std::string typed, key, sent;
    } cases[] = {
        {80, "$ ", "abc", "\x01", "\b\b\b"},
        {80, "$ ", "abcd", "\x01", "\x1b[4D"},
        {80, "$ ", "abc", "\x1b[D", "\b"},
        // From column 0 one cell back is the last column of the row above.
        {10, "$ ", "abcdefgh", "\x02", "\x1b[1A\x1b[9C"},
        // Two rows up to the end of the prompt.
        {10, "$ ", std::string(18, 'x'), "\x01", "\x1b[2A\x1b[2C"},
        // Back to column 0 of a row: exactly two rows up, no column move.
        {10, "", std::string(20, 'x'), "\x01", "\x1b[2A"},
        {10, "", std::string(25, 'x'), "\x01", "\r\x1b[2A"},
        {10, "", std::string(10, 'x'), "\x1b[H", "\x1b[1A"},
    };
    for (const Case &c : cases) {
        reset_editor();
        std::string problem;
        std::string sent = output_of_key(c.width, c.prompt, c.typed, c.key, &problem);
        EXPECT_EQ(problem, "") << c.typed.size() << " at width " << c.width;
        EXPECT_EQ(sent.substr(0, c.sent.size()), c.sent)
            << c.typed.size() << " chars at width " << c.width;
    }
}

TEST_F(Editor, WrapsAtTheLastColumn)
{
    FakeTerminal t(10);
    t.keys("abcdefghijkl\x01\x05");
    EXPECT_EQ(line(t), -2);
    // Typing the 8th character fills the row: a blank and a backspace
    // move the terminal on.
    EXPECT_EQ(t.output().substr(0, 14), "$ abcdefgh \bij");
}

TEST_F(Editor, LineLimit)
{
    FakeTerminal t(80);
    t.keys(std::string(EDIT_MAX_LENGTH + 1, 'a') + "\r");
    int n = line(t);
    EXPECT_EQ(n, EDIT_MAX_LENGTH + 1);
    EXPECT_EQ(std::string(buf), std::string(EDIT_MAX_LENGTH, 'a') + "\n");
}

TEST_F(Editor, EditingKeys)
{
    struct Case {
        std::string keys, line;
    } cases[] = {
        {"acd\x02\x02" "b\r", "abcd"},                 // insert in the middle
        {"abcd\x01\x04\x1b[3~\r", "cd"},               // Ctrl-D and Delete at the cursor
        {"abcd\x02\x08\x7f\r", "ad"},                  // erase before the cursor
        {"abcd\x02\x02\x0b\r", "ab"},                  // Ctrl-K
        {"abcd\x02\x02\x15\r", "cd"},                  // Ctrl-U
        {"ls -l  foo  \x17\r", "ls -l  "},             // Ctrl-W: blanks, then the word
        {"ab\x01\x06\x1b[C\x1b[Cx\r", "abx"},          // forward past the end stops
        {"ab\x1bOHx\x1b[4~y\r", "xaby"},               // home and end
        {"ab\x0c\r", "ab"},                            // Ctrl-L redraws
        {"ab\x03" "cd\r", "cd"},                       // Ctrl-C starts again
        {"a\x1b[2~\x1b[5~\x1bZ\x9b\x10\x0e\x12" "b\r", "ab"}, // bells, ignored bytes
        {"\xe9\xff\r", "\xe9\xff"},                    // 8-bit bytes go in
    };
    for (const Case &c : cases) {
        reset_editor();
        FakeTerminal t(12);
        t.keys(c.keys);
        int n = line(t);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.line + "\n") << c.keys;
    }
}

TEST_F(Editor, BellForUnknownSequences)
{
    FakeTerminal t(80);
    t.keys("\x1b[2~\x1b[5~\r");
    line(t);
    EXPECT_EQ(t.output(), "$ \a\a\n");
}

TEST_F(Editor, EndOfInputAndCtrlD)
{
    {
        FakeTerminal t(80);
        EXPECT_EQ(line(t), EDIT_END);
        EXPECT_EQ(t.output(), "$ exit\n");
    }
    {
        FakeTerminal t(80);
        t.keys("ab\x02\x04\x04\x01\x04\x04");
        EXPECT_EQ(line(t), EDIT_END); // the second Ctrl-D meets an empty line
    }
    {
        // An empty prompt: "exit" still ends its own screen line.
        FakeTerminal t(80);
        EXPECT_EQ(line(t, ""), EDIT_END);
        EXPECT_EQ(t.output(), "exit\n");
    }
}

TEST_F(Editor, InterruptGivesTheLineUp)
{
    FakeTerminal t(80);
    t.keys("abc\x02");
    t.interrupt();
    EXPECT_EQ(line(t), EDIT_INTERRUPTED);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(t.output(), "$ abc\bc\n");
    EXPECT_EQ(history_count, 0);
}

TEST_F(Editor, WindowChangeRedraws)
{
    FakeTerminal t(80);
    t.keys("0123456789abcde\x02");
    t.resize(10);
    t.keys("\x02\r");
    EXPECT_EQ(line(t), 16);
    std::string out = t.output();
    // The cursor stood at position 16 of a 10-column screen: one row up,
    // then prompt, line, clear, and 1 back.
    EXPECT_NE(out.find("\x1b[1A\r$ 01234567 \b89abcde\x1b[J\b"), std::string::npos) << out;
}

TEST_F(Editor, WindowSignalOnlySetsAFlag)
{
    FakeTerminal t(80);
    edit_buffer = buf;
    buf[0] = '\0';
    edit_length = edit_cursor = 0;
    on_window_change(-SIGWINCH);
    raise(SIGWINCH);
    bool flagged = window_size_changed != 0;
    on_window_change(0);
    window_size_changed = 0;
    EXPECT_TRUE(flagged);
    EXPECT_EQ(t.output(), ""); // the redraw waits for the key loop
    struct sigaction now;
    sigaction(SIGWINCH, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(Editor, History)
{
    auto enter = [this](const std::string &keys, std::string *screen = nullptr) {
        FakeTerminal t(80);
        t.keys(keys + "\r");
        line(t);
        if (screen)
            *screen = t.output();
        return std::string(buf);
    };
    for (int i = 1; i <= 11; i++)
        enter("line" + std::to_string(i));
    EXPECT_EQ(history_count, 10);
    enter(""); // empty lines are not remembered
    EXPECT_EQ(history_count, 10);

    // Ten back is the oldest line kept; one more rings the bell.
    std::string screen;
    std::string up10;
    for (int i = 0; i < 10; i++)
        up10 += "\x1b[A";
    EXPECT_EQ(enter(up10 + "\x10", &screen), "line2\n");
    EXPECT_EQ(std::count(screen.begin(), screen.end(), '\a'), 1);
    EXPECT_EQ(enter("\x10\x10"), "line11\n"); // line2 again is the newest now

    // Down on the new line rings the bell.
    EXPECT_EQ(enter("x\x0e", &screen), "x\n");
    EXPECT_EQ(screen, "$ x\a\n");

    // An edit to a recalled line stays in its slot.
    EXPECT_EQ(enter("\x1b[AX\x1b[A\x1b[B"), "xX\n");
    EXPECT_EQ(enter("\x1b[A\x1b[A"), "xX\n");
    // A line dropped while browsing leaves the next new line at the end.
    enter("\x1b[A\x1b[A\x1b[A\x15");
    EXPECT_EQ(enter("\x1b[A"), "xX\n");
    EXPECT_EQ(enter("\x1b[A\x1b[A\x1b[A\x03\x1b[A"), "xX\n"); // and so does Ctrl-C
}

TEST(EditorCompletion, WordAnalysis)
{
    struct Case {
        const char *line;
        const char *fragment;
        int mode, replaced;
    } cases[] = {
        {"", "", COMPLETE_COMMAND, 0},
        {"ec", "ec", COMPLETE_COMMAND, 2},
        {"  ec", "ec", COMPLETE_COMMAND, 2},
        {"echo ", "", COMPLETE_FILE, 0},
        {"echo a", "a", COMPLETE_FILE, 1},
        {"cd /us", "/us", COMPLETE_DIRECTORY, 3},
        {"cd a b", "b", COMPLETE_FILE, 1},
        {"ls > fi", "fi", COMPLETE_FILE, 2},
        {"ls >fi", "fi", COMPLETE_FILE, 2},
        {"cat <in", "in", COMPLETE_FILE, 2},
        {"a; b", "b", COMPLETE_COMMAND, 1},
        {"a && b", "b", COMPLETE_COMMAND, 1},
        {"a || b", "b", COMPLETE_COMMAND, 1},
        {"a | b", "b", COMPLETE_COMMAND, 1},
        {"a &b", "b", COMPLETE_COMMAND, 1},
        {"ls 2>&1 fi", "fi", COMPLETE_FILE, 2},
        {"(ech", "ech", COMPLETE_COMMAND, 3},
        {"{ ech", "ech", COMPLETE_COMMAND, 3},
        {"echo $(ls fo", "fo", COMPLETE_FILE, 2},
        {"(a) b", "b", COMPLETE_COMMAND, 1},
        {"echo `ls", "ls", COMPLETE_COMMAND, 2},
        {"echo `ls` fi", "fi", COMPLETE_FILE, 2},
        {"cat my\\ fi", "my fi", COMPLETE_FILE, 6},
        {"cat \"my fi", "my fi", COMPLETE_FILE, 6},
        {"cat 'a b", "a b", COMPLETE_FILE, 4},
        {"cat \"a;b", "a;b", COMPLETE_FILE, 4},
        {"cat a\\;b", "a;b", COMPLETE_FILE, 4},
        {"echo //usr", "/usr", COMPLETE_FILE, 5},
        {"echo /~x", "~x", COMPLETE_FILE, 3},
        {"cat x\\", "x", COMPLETE_FILE, 2},
        // An escaped first character: its backslash is replaced too.
        {"cat \\$x", "$x", COMPLETE_FILE, 3},
        {"cat \\ b", " b", COMPLETE_FILE, 3},
    };
    for (const Case &c : cases) {
        char fragment[CMDEDIT_BUFFER_SIZE];
        int mode = -1, replaced = -1;
        analyse_completion_word(c.line, static_cast<int>(strlen(c.line)), fragment, &mode,
                                &replaced);
        EXPECT_STREQ(fragment, c.fragment) << c.line;
        EXPECT_EQ(mode, c.mode) << c.line;
        EXPECT_EQ(replaced, c.replaced) << c.line;
    }
}

TEST(EditorCompletion, Escapes)
{
    char *e = escape_special_chars(" `\"#$%^&*()=+{}[]:;'|\\<>?\ta-b/.~");
    EXPECT_STREQ(e, "\\ \\`\\\"\\#\\$\\%\\^\\&\\*\\(\\)\\=\\+\\{\\}\\[\\]\\:\\;\\'\\|\\\\\\<\\>\\?\\\ta-b/.~");
    free(e);
}

TEST(EditorCompletion, ListingColumns)
{
    const char *names[] = {"a ", "bb ", "c\nc ", "dddd/", "e", "f", "g"};
    completion_count = 0;
    for (const char *n : names) {
        completion_matches = static_cast<char **>(
            realloc(completion_matches, (completion_count + 1) * sizeof(char *)));
        completion_matches[completion_count++] = strdup(n);
    }
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    editor_terminal saved = editor_io;
    editor_io.screen = f;
    int saved_width = screen_width;
    // Widest 5 + 2 = 7 columns a cell; 22 columns hold 3 cells: 3 rows.
    screen_width = 22;
    list_candidates();
    screen_width = 6; // narrower than one cell: one a row
    list_candidates();
    fclose(f);
    editor_io = saved;
    screen_width = saved_width;
    EXPECT_EQ(std::string(mem, len), "a      dddd/  g\n"
                                     "bb     e\n"
                                     "c?c    f\n"
                                     "a \nbb \nc?c \ndddd/\ne\nf\ng\n");
    free(mem);
    complete_word(nullptr);
}

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// A fixture tree: two PATH directories and a working directory of odd
// names.
class Completion : public Editor {
protected:
    std::string root;
    char old_cwd[4096];

    void make(const std::string &rel, mode_t mode)
    {
        std::string p = root + "/" + rel;
        if (S_ISDIR(mode)) {
            ASSERT_EQ(mkdir(p.c_str(), mode & 07777), 0) << p;
            return;
        }
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, mode & 07777);
        ASSERT_GE(fd, 0) << p;
        fchmod(fd, mode & 07777);
        close(fd);
    }

    void SetUp() override
    {
        Editor::SetUp();
        char tmpl[] = "/tmp/qvcompXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"bin1", "bin2", "bin1/sub", "work", "work/d1", "work/d2"})
            make(d, S_IFDIR | 0755);
        make("bin1/prog", 0755);
        make("bin1/progtwo", 0755);
        make("bin1/data", 0644);
        make("bin2/prog", 0755);
        for (const char *f : {"work/my file", "work/x$y", "work/$v", "work/q?m", "work/t\tb", "work/nl\nx",
                              "work/.hidden", "work/d1/inner"})
            make(f, 0644);
        make("work/exe", 0755);
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir((root + "/work").c_str()), 0);
        setenv("PATH", (root + "/bin1:" + root + "/bin2").c_str(), 1);
        record_user_ids();
    }

    void TearDown() override
    {
        EXPECT_EQ(chdir(old_cwd), 0);
        EXPECT_EQ(nftw(root.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS), 0);
        Editor::TearDown();
    }

    // The line after the keys, and what the screen got.
    std::string complete(const std::string &keys, std::string *screen = nullptr, int width = 80)
    {
        FakeTerminal t(width);
        t.keys(keys + "\r");
        int n = line(t);
        if (screen)
            *screen = t.output();
        return n > 0 ? std::string(buf, n - 1) : "";
    }
};

} // namespace

TEST_F(Completion, Candidates)
{
    struct Case {
        const char *keys, *line;
    } cases[] = {
        {"pro\t", "prog"},              // two names share "prog"; the duplicate counts once
        {"progt\t", "progtwo "},        // unique program: a blank after it
        {"da\t", "data"},               // on PATH but not executable: no blank
        {"su\t", "sub/"},               // a directory on PATH
        {"cat my\t", "cat my\\ file "},
        {"cat x\t", "cat x\\$y "},
        {"cat q\t", "cat q\\?m "},
        {"cat \\$\t", "cat \\$v "},         // typed escaped, completed escaped once
        {"cat t\t", "cat t\\\tb "},
        {"cat \"my f\t", "cat my\\ file "},
        {"cd \t", "cd d"},              // directories only: d1/ and d2/
        {"cd d1\t", "cd d1/"},
        {"cd d1/\t", "cd d1/"},         // nothing but a file inside
        {"cat d1/\t", "cat d1/inner "},
        {"ls; pro\t", "ls; prog"},
        {"cat <e\t", "cat <exe "},
        {"cat .h\t", "cat .hidden "},
        {"cat zz\t", "cat zz"},
        {"echo a\x01progt\t", "progtwo echo a"}, // in the middle of the line
    };
    for (const Case &c : cases) {
        reset_editor();
        EXPECT_EQ(complete(c.keys), c.line) << c.keys;
    }
}

TEST_F(Completion, CommandsWithoutPath)
{
    for (const char *path : std::vector<const char *>{"", ":", nullptr}) {
        reset_editor();
        if (path)
            setenv("PATH", path, 1);
        else
            unsetenv("PATH");
        EXPECT_EQ(complete("ex\t"), "exe ") << (path ? path : "unset");
    }
    setenv("PATH", (root + "/nowhere::" + root + "/bin1:").c_str(), 1);
    reset_editor();
    // An empty element names no directory (only a PATH of ":" alone
    // means the current directory); a ":" at the end ends the list.
    EXPECT_EQ(complete("ex\t"), "ex");
    reset_editor();
    EXPECT_EQ(complete("progt\t"), "progtwo ");
}

TEST_F(Completion, ScreenAndListing)
{
    std::string screen;
    EXPECT_EQ(complete("pro\t\t", &screen), "prog");
    EXPECT_EQ(screen, "$ pro"
                      "\a\b\b\b\r$ prog\x1b[J"          // common prefix, redrawn
                      "\n"                             // listing on a fresh line
                      "prog      progtwo \n"
                      "\r$ prog\x1b[J"
                      "\n");
    // "./" and "../" stand for "." and "..", and sort as those.
    reset_editor();
    EXPECT_EQ(complete("cat .\t\t", &screen), "cat .");
    EXPECT_NE(screen.find("\n.         ..        .hidden \n"), std::string::npos) << screen;
    // After a unique completion the next Tab starts a new one.
    reset_editor();
    EXPECT_EQ(complete("cd d1\t\t", &screen), "cd d1/");
    EXPECT_EQ(screen.find("d1/  "), std::string::npos);
}

TEST_F(Completion, ControlBytesAreNotInserted)
{
    std::string screen;
    // The only candidate holds a newline: the part before it goes in, the
    // bell rings, and a second Tab lists it with "?".
    EXPECT_EQ(complete("cat n\t\t", &screen), "cat nl");
    EXPECT_NE(screen.find("\nnl?x \n"), std::string::npos) << screen;
    EXPECT_EQ(std::count(screen.begin(), screen.end(), '\a'), 1);
}

TEST_F(Completion, NeverPastTheLineLimit)
{
    // "my" becomes "my\ file " (+7): fits at 4,094 characters, not at 4,095.
    for (int filler : {4087 - 3 - 4, 4088 - 3 - 4}) {
        reset_editor();
        std::string typed = "cat " + std::string(filler, 'x') + " my";
        std::string got = complete(typed + "\t", nullptr, 200);
        bool fits = typed.size() + 7 <= static_cast<size_t>(EDIT_MAX_LENGTH);
        std::string want = fits ? typed.substr(0, typed.size() - 2) + "my\\ file " : typed;
        EXPECT_TRUE(got == want) << "typed " << typed.size() << ", got " << got.size()
                                 << ", wanted " << want.size();
    }
}
