// Fuzzes the line editor's key loop on a fake terminal: random keys,
// window changes and interrupts, with Tab completion over a small tree of
// awkward names. Before every key the screen model must agree with the
// editor (cursor, prompt and line cells, nothing left over), the line must
// stay within its limit, and no cursor move by 0 or stray control byte
// may reach the terminal.
//
// Input: the first byte picks the width (2-120); then key bytes, where
// 0xFF followed by 0 is an interrupt and 0xFF followed by w is a window
// change to width 2 + w % 119. Lines go on until the input ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/cmdedit_internal.h"
#include "tests/shell/fake_terminal.h"

namespace {

char tree[] = "/tmp/qvfuzzeditXXXXXX";

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_tree()
{
    nftw(tree, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

void make(const char *rel, mode_t mode)
{
    std::string p = std::string(tree) + "/" + rel;
    if (S_ISDIR(mode)) {
        mkdir(p.c_str(), 0755);
        return;
    }
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, mode);
    if (fd >= 0)
        close(fd);
}

int width_of(uint8_t b)
{
    return 2 + b % 119;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The editor must never touch the terminal of whoever runs this.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    if (!mkdtemp(tree))
        abort();
    atexit(remove_tree);
    for (const char *d : {"bin", "bin/dir", "w", "w/a dir", "w/a dir/in", "w/dd"})
        make(d, S_IFDIR);
    for (const char *f : {"bin/ab", "bin/abc", "bin/x", "w/ab", "w/a$b", "w/a\nb", "w/a\tb",
                          "w/a?b", "w/a dir/f", "w/.h", "w/dd/long_name_of_a_file"})
        make(f, 0755);
    if (chdir((std::string(tree) + "/w").c_str()) != 0)
        abort();
    setenv("PATH", (std::string(tree) + "/bin::/nonexistent").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    for (char *&h : history_lines) {
        free(h);
        h = nullptr;
    }
    history_count = history_position = 0;
    complete_word(nullptr);

    FakeTerminal t(width_of(data[0]));
    for (size_t i = 1; i < size; i++) {
        if (data[i] != 0xFF || i + 1 == size) {
            t.keys(std::string(1, static_cast<char>(data[i])));
            continue;
        }
        uint8_t arg = data[++i];
        if (arg == 0)
            t.interrupt();
        else
            t.resize(width_of(arg));
    }
    static char buffer[CMDEDIT_BUFFER_SIZE];
    for (;;) {
        int n = edit_line("$ ", buffer);
        if (!t.problem.empty()) {
            fprintf(stderr, "editor and screen differ: %s\n", t.problem.c_str());
            abort();
        }
        if (n == EDIT_END)
            break;
        if (n == EDIT_INTERRUPTED) {
            if (buffer[0] != '\0')
                abort();
            continue;
        }
        if (n < 1 || n > EDIT_MAX_LENGTH + 1 || buffer[n - 1] != '\n' || buffer[n] != '\0')
            abort();
    }
    return 0;
}
