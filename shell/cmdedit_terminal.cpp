// The line editor's terminal: raw mode and its restoration, the window
// size, and key reads that wake for window changes and the caller's
// interrupt. Signal handlers only set flags; the key loop does the work.

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "lib/libqv.h"
#include "shell/cmdedit_internal.h"

volatile sig_atomic_t *cmdedit_interrupt_flag;

int editor_handler_flags;
struct termios saved_terminal_settings;
struct termios raw_terminal_settings;
struct sigaction previous_winch_handler;
editor_ids editor_user_ids;
volatile sig_atomic_t window_size_changed;

// The caller's signal mask while the editor runs, and the mask a key
// wait runs with: the caller's, with SIGWINCH let through.
static sigset_t caller_signal_mask;
static sigset_t key_wait_mask;

static int read_terminal_key();
static int query_terminal_width();

editor_terminal editor_io = {read_terminal_key, query_terminal_width, nullptr};

static void winch_signal(int)
{
    window_size_changed = 1;
}

static int query_terminal_width()
{
    int width;
    get_terminal_width_height(0, &width, nullptr);
    return width;
}

void enter_raw_mode()
{
    if (tcgetattr(0, &saved_terminal_settings) != 0)
        return; // not a terminal: read it as it is
    raw_terminal_settings = saved_terminal_settings;
    raw_terminal_settings.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    raw_terminal_settings.c_cc[VMIN] = 1;
    raw_terminal_settings.c_cc[VTIME] = 0;
    raw_terminal_settings.c_cc[VINTR] = 0;
    tcsetattr(0, TCSANOW, &raw_terminal_settings);
    editor_handler_flags |= EDITOR_RAW_MODE;
}

void restore_terminal()
{
    if (editor_handler_flags & EDITOR_RAW_MODE) {
        tcsetattr(0, TCSANOW, &saved_terminal_settings);
        editor_handler_flags &= ~EDITOR_RAW_MODE;
    }
    if (editor_handler_flags & EDITOR_WINCH_HANDLER) {
        on_window_change(0);
        editor_handler_flags &= ~EDITOR_WINCH_HANDLER;
    }
    fflush(editor_screen());
}

// -SIGWINCH: take the width and start watching for changes; SIGWINCH (a
// change the key loop noticed): take the width and redraw; any other
// value: give SIGWINCH back to its previous handler.
void on_window_change(int sig)
{
    if (sig == SIGWINCH || sig == -SIGWINCH) {
        int w = editor_io.width();
        screen_width = w >= 2 ? w : 80;
        if (sig == SIGWINCH) {
            int rows = (edit_cursor + prompt_length) / screen_width;
            redraw_line(rows > screen_row ? rows : screen_row, edit_length - edit_cursor);
            fflush(editor_screen());
        }
    }
    if (sig == -SIGWINCH) {
        window_size_changed = 0;
        // No restart: a key wait must wake.
        qv_set_signals({SIGWINCH}, winch_signal, 0, &previous_winch_handler);
    } else if (sig != SIGWINCH) {
        qv_restore_signals({SIGWINCH}, &previous_winch_handler);
    }
}

// SIGWINCH and SIGINT wait while the editor works on a key and arrive
// only inside a key wait, so no change or interrupt is missed between the
// flag check and the wait.
void block_editor_signals()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGWINCH);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &caller_signal_mask);
    key_wait_mask = caller_signal_mask;
    sigdelset(&key_wait_mask, SIGWINCH);
}

void unblock_editor_signals()
{
    sigprocmask(SIG_SETMASK, &caller_signal_mask, nullptr);
}

void record_user_ids()
{
    editor_user_ids.euid = geteuid();
    editor_user_ids.uid = getuid();
    editor_user_ids.gid = getgid();
}

static int read_terminal_key()
{
    for (;;) {
        if (window_size_changed)
            return KEY_WINDOW;
        if (cmdedit_interrupt_flag && *cmdedit_interrupt_flag)
            return KEY_INTERRUPTED;
        struct pollfd p = {0, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &key_wait_mask) < 0) {
            if (errno == EINTR)
                continue;
            return KEY_END;
        }
        unsigned char c;
        ssize_t n = read(0, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return KEY_END;
    }
}
