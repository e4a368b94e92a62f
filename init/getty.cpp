// getty: open and set up a terminal line, learn the speed from a modem if
// asked, greet, read a login name while learning the terminal's parity,
// erase and kill characters and an all-capitals keyboard, then hand the
// line to the login program. Errors go to the system log only: nothing is
// written on a line that may not even be a terminal.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "core/entries.h"
#include "init/login_input.h"
#include "lib/libqv.h"
#include "lib/login_helpers.h"

namespace {

// What read_logname learns about the terminal from the bytes typed, kept for termio_final. The
// parity field is a bit set: 1 for an odd-parity byte seen, 2 for an even one, 3 for both.
struct getty_chardata_t {
    int erase;
    int kill;
    int eol;
    int parity;
    int capslock;
};

// Used as they stand when no name is read: DEL erases, ^U kills, lines end in carriage return, and
// parity 0 leaves the line at eight bits.
constexpr getty_chardata_t init_chardata = {0x7F, 0x15, 0x0D, 0, 0};

// Rub out one echoed character, by parity seen (0/1 plain, 2/3 with the
// parity bit set).
constexpr char getty_erase_seq[4][3] = {
    {'\b', ' ', '\b'},
    {'\b', ' ', '\b'},
    {'\x88', '\xA0', '\x88'},
    {'\x88', '\xA0', '\x88'},
};

constexpr getty_options_t getty_option_defaults = {
    GETTY_ISSUE, 0, "/bin/login", "tty1", "", "/etc/issue", 0, {}, nullptr,
};

getty_options_t getty_options;
getty_chardata_t getty_chardata;
// Holds 4095 characters and the terminator. The name is built here by getty_name_char and passed
// to the login program from here.
char getty_logname[4096];
int getty_baud_index;

constexpr char getty_opts[] = "I:LH:f:hil:mt:wn";

[[noreturn]] void getty_fail(const char *fmt, ...) QV_PRINTF(1, 2);
// The message is formatted first, so that %m still sees the errno of the failed call and not one
// left by openlog. The pause before the exit keeps a getty that is respawned at once from failing
// in a tight loop.
void getty_fail(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    openlog(qv_applet_name, 0, LOG_AUTH);
    syslog(LOG_ERR, "%s", buf);
    closelog();
    sleep(10);
    exit(1);
}

// Gives -1 for text that is no number and 0 for a rate without a usable code. Speed 0 falls in the
// second case too, so callers accept only results above 0.
long getty_speed_code(const char *text) {
    unsigned long value;
    if (safe_strtoul(text, &value) != 0) return -1;
    long code = qv_value_to_baud(value);
    if (code <= 0) return 0;
    return code;
}

// The list's speeds after those op has; the refusal's text into error.
int getty_parse_speeds(getty_options_t *op, const char *list, char *error) {
    const char *bad;
    int bad_len;
    int n = getty_speed_list(list, op->speeds + op->numspeed, GETTY_MAX_SPEED - op->numspeed, &bad, &bad_len);
    if (n == -1) {
        snprintf(error, GETTY_ERROR_SIZE, "bad speed: %.*s", bad_len, bad);
        return GETTY_ARGS_FAIL;
    }
    if (n < 0) {
        snprintf(error, GETTY_ERROR_SIZE, "too many alternate speeds");
        return GETTY_ARGS_FAIL;
    }
    op->numspeed += n;
    return GETTY_ARGS_OK;
}

// The C library's calls are TCGETS/TCSETS with the conversion between its
// termios record and the kernel's, which differ in size by architecture.
int apply_settings(struct termios *tp) { return tcsetattr(0, TCSANOW, tp); }

// The speed is a multi-bit code inside c_cflag, so the old code must be cleared first; or-ing two
// codes together would give a third speed.
void set_speed_bits(struct termios *tp, speed_t speed) {
    tp->c_cflag = (tp->c_cflag & ~tcflag_t(CBAUD)) | speed;
}

// Leaves the line open on descriptor 0, which the rest of the program works on. With "-" the
// inherited descriptor is used, and must allow both directions because it is copied to 1 and 2 for
// output.
void open_line(getty_options_t *op) {
    if (strcmp(op->tty, "-") == 0) {
        int fl = fcntl(0, F_GETFL);
        if (fl < 0 || (fl & O_ACCMODE) != O_RDWR) getty_fail("%s: not open for read/write", op->tty);
        return;
    }
    if (chdir("/dev") != 0) getty_fail("/dev: chdir() failed: %m");
    struct stat st;
    if (stat(op->tty, &st) != 0) getty_fail("/dev/%s: %m", op->tty);
    if (!S_ISCHR(st.st_mode)) getty_fail("/dev/%s: not a character device", op->tty);
    // With 0 free, open normally returns 0 as the lowest free descriptor; the dup2 below covers
    // the other case. O_NONBLOCK keeps the open from waiting for a modem's carrier, and
    // termio_init clears it again.
    close(0);
    int fd = open(op->tty, O_RDWR | O_NONBLOCK);
    if (fd < 0) getty_fail("/dev/%s: cannot open as standard input: %m", op->tty);
    if (fd != 0) {
        if (dup2(fd, 0) != 0) getty_fail("/dev/%s: cannot open as standard input: %m", op->tty);
        close(fd);
    }
}

// Puts the line in raw mode at the first speed listed. Eight data bits and no input processing let
// parity bits reach getty_name_char, and a BREAK arrive as a NUL byte. Echo is off, so
// getty_name_char writes back what is typed.
void termio_init(struct termios *tp, const getty_options_t *op) {
    tcflush(0, TCIOFLUSH);
    tp->c_cflag = op->speeds[0] | CS8 | HUPCL | CREAD;
    if (op->flags & GETTY_LOCAL) tp->c_cflag |= CLOCAL;
    if (op->flags & GETTY_RTSCTS) tp->c_cflag |= CRTSCTS;
    tp->c_iflag = 0;
    tp->c_oflag = 0;
    tp->c_lflag = 0;
    tp->c_line = 0;
    tp->c_cc[VMIN] = 1;
    tp->c_cc[VTIME] = 0;
    apply_settings(tp);
    // Cleared only after CLOCAL has been applied. From here on, reads wait for a byte, as VMIN 1
    // asks.
    int fl = fcntl(0, F_GETFL);
    if (fl >= 0) fcntl(0, F_SETFL, fl & ~O_NONBLOCK);
}

// A modem reports its speed as "CONNECT 9600" followed by CR LF (or more
// text): the rate is the run of digits after CONNECT.
void auto_baud(struct termios *tp) {
    tcflag_t iflag = tp->c_iflag;
    cc_t vmin = tp->c_cc[VMIN];
    // Stripping the eighth bit lets the text match whatever parity the modem uses. VMIN 0 with
    // VTIME 0 makes the read return at once with what came in during the one-second sleep, so a
    // silent modem cannot block getty.
    tp->c_iflag |= ISTRIP;
    tp->c_cc[VMIN] = 0;
    apply_settings(tp);
    sleep(1);
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        size_t start = 0;
        static constexpr char connect[] = "CONNECT";
        for (size_t i = 0; i + sizeof connect - 1 <= size_t(n); i++) {
            if (memcmp(buf + i, connect, sizeof connect - 1) == 0) {
                start = i + sizeof connect - 1;
                break;
            }
        }
        // Without a CONNECT the search starts at the beginning, and the first run of digits
        // anywhere is tried. For "CONNECT 9600" start is 7, i becomes 8 and j 12, so "9600" is
        // converted. A rate with no code leaves the speed as it was.
        size_t i = start;
        while (i < size_t(n) && !isdigit(static_cast<unsigned char>(buf[i]))) i++;
        if (i < size_t(n)) {
            size_t j = i;
            while (j < size_t(n) && isdigit(static_cast<unsigned char>(buf[j]))) j++;
            buf[j] = '\0';
            long code = getty_speed_code(buf + i);
            if (code > 0) set_speed_bits(tp, static_cast<speed_t>(code));
        }
    }
    // Input flags and VMIN go back to their raw-mode values, while a newly found speed stays in tp
    // and takes effect with this call.
    tp->c_iflag = iflag;
    tp->c_cc[VMIN] = vmin;
    apply_settings(tp);
}

void put_bytes(const void *p, size_t n) { qv_full_write(1, p, n); }

void send_init_string(const char *text) {
    // The decoded text is never longer than the escaped one.
    size_t cap = strlen(text) + 1;
    char *out = static_cast<char *>(xmalloc(cap));
    size_t n = 0;
    const char *p = text;
    while (*p) {
        if (*p == '\\') {
            // An unknown escape decodes to a backslash without moving,
            // so the next round copies the character itself.
            p++;
            out[n++] = qv_process_escape_sequence(&p);
        } else {
            out[n++] = *p++;
        }
    }
    put_bytes(out, n);
    free(out);
}

// Returns only with a non-empty name in getty_logname. An empty line prints the issue and prompt
// again but keeps what was learned; a speed change starts over with fresh character data, since
// bytes read at the wrong speed say nothing about the terminal.
void read_logname(getty_options_t *op, struct termios *tp) {
restart:
    getty_name_reset();
    sleep(1);
    // Bytes that arrived during the pause, such as noise after a speed change, must not be taken
    // for a name.
    tcflush(0, TCIFLUSH);

    size_t len = 0;
    while (len == 0) {
        getty_logname[0] = '\0';
        // -i promises no issue text: honour it.
        if (op->flags & GETTY_ISSUE) print_login_issue(op->issue, op->tty);
        print_login_prompt();

        for (;;) {
            unsigned char c;
            ssize_t r = read(0, &c, 1);
            if (r != 1) {
                // End of input is a hang-up like EIO: end quietly.
                if (r == 0 || errno == EINTR || errno == EIO) exit(0);
                getty_fail("%s: read: %m", op->tty);
            }
            int got = getty_name_char(c, &len, op->numspeed > 1);
            if (got == GETTY_NAME_SPEED) {
                // Steps round the list: with two speeds, index 0 goes to 1, then (1 + 1) % 2 goes
                // back to 0.
                getty_baud_index = (getty_baud_index + 1) % op->numspeed;
                set_speed_bits(tp, op->speeds[getty_baud_index]);
                apply_settings(tp);
                goto restart;
            }
            if (got == GETTY_NAME_EOF) exit(0);
            if (got == GETTY_NAME_OVERRUN) getty_fail("%s: input overrun", op->tty);
            if (got == GETTY_NAME_LINE) break;
        }
    }
    getty_name_done(len);
}

// Turns the raw line into an ordinary one for the login program, which inherits it, using the
// characters, line end, parity and case found while the name was typed.
void termio_final(getty_options_t *op, struct termios *tp, const getty_chardata_t *cp) {
    tp->c_lflag |= ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOKE;
    tp->c_cc[VINTR] = 0x03;
    tp->c_cc[VQUIT] = 0x1C;
    tp->c_cc[VEOF] = 0x04;
    tp->c_cc[VEOL] = '\n';
    tp->c_cc[VSWTC] = 0;
    tp->c_cc[VERASE] = static_cast<cc_t>(cp->erase);
    tp->c_cc[VKILL] = static_cast<cc_t>(cp->kill);

    tp->c_iflag |= IXON | IXOFF;
    tp->c_oflag |= OPOST;
    // A terminal whose Enter key sends carriage return needs it turned into newline on input, and
    // newline sent as CR LF on output.
    if (cp->eol == '\r') {
        tp->c_iflag |= ICRNL;
        tp->c_oflag |= ONLCR;
    }
    // The cases build on each other: odd (1) adds PARODD to what even (2) sets, and both take
    // seven data bits from case 3. Mixed parity (3) gets seven bits without checking; 0 keeps CS8.
    switch (cp->parity) {
    case 1:
        tp->c_cflag |= PARODD;
        [[fallthrough]];
    case 2:
        tp->c_cflag |= PARENB;
        tp->c_iflag |= INPCK | ISTRIP;
        [[fallthrough]];
    case 3:
        tp->c_cflag = (tp->c_cflag & ~tcflag_t(CSIZE)) | CS7;
        break;
    default:
        break;
    }
    if (cp->capslock) {
        tp->c_iflag |= IUCLC;
        tp->c_lflag |= XCASE;
        tp->c_oflag |= OLCUC;
    }
    if (op->flags & GETTY_RTSCTS) tp->c_cflag |= CRTSCTS;
    if (apply_settings(tp) < 0) getty_fail("%s: ioctl: TCSETA: %m", op->tty);
}

// A new session on the line as descriptors 0-2, set up for reading the
// name at the first speed, the init string sent.
void take_line(getty_options_t *op, struct termios *tp) {
    setsid();
    open_line(op);
    if (dup2(0, 1) != 1 || dup2(0, 2) != 2) getty_fail("%s: dup problem: %m", op->tty);

    if (tcgetattr(0, tp) < 0) getty_fail("%s: ioctl: %m", op->tty);
    if (strcmp(op->tty, "-") != 0) {
        // Through the descriptor, so it is the line we opened that changes.
        // Only its user may write to it: a world-writable login line lets
        // anyone paint a fake prompt on it.
        // Not checked: a line we cannot take over still works.
        int r = fchown(0, 0, 0);
        r |= fchmod(0, 0600);
        (void)r;
    }
    errno = 0;

    pid_t self = getpid();
    ioctl(0, TIOCSPGRP, &self);

    termio_init(tp, op);

    if (op->flags & GETTY_INITSTRING) send_init_string(op->initstring);
    if (!(op->flags & GETTY_LOCAL)) {
        int fl = fcntl(1, F_GETFL);
        if (fl >= 0) fcntl(1, F_SETFL, fl & ~O_NONBLOCK);
    }
}

void wait_for_cr_or_lf() {
    unsigned char ch;
    while (read(0, &ch, 1) == 1) {
        ch &= 0x7f;
        if (ch == '\r' || ch == '\n') break;
    }
}

[[noreturn]] void exec_login(const getty_options_t *op) {
    put_bytes("\n", 1);
    if (op->flags & GETTY_NOPROMPT)
        execl(op->login, op->login, "--", static_cast<char *>(nullptr));
    else
        execl(op->login, op->login, "--", getty_logname, static_cast<char *>(nullptr));
    getty_fail("%s: can't exec %s: %m", op->tty, op->login);
}

} // namespace

// Returns the number of codes stored, -1 for a bad item (only then are bad and bad_len set), or -2
// when the list has more than max items. Codes stored before a failure stay in the array.
int getty_speed_list(const char *list, speed_t *codes, int max, const char **bad, int *bad_len) {
    int n = 0;
    const char *p = list;
    for (;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        char *item = qv_xstrndup(p, len);
        long code = getty_speed_code(item);
        free(item);
        if (code <= 0) {
            *bad = p;
            *bad_len = static_cast<int>(len);
            return -1;
        }
        if (n >= max) return -2;
        codes[n++] = static_cast<speed_t>(code);
        if (!comma) return n;
        p = comma + 1;
    }
}

void getty_name_reset() { getty_chardata = init_chardata; }

// Handles one raw byte and tells the caller what to do next. The name is stored with seven bits,
// but the echo sends the byte as received, so the terminal sees its own parity.
int getty_name_char(unsigned char c, size_t *len, bool other_speeds) {
    // At a wrong speed the user presses BREAK, which reads as NUL. With a single speed there is
    // nothing to switch to, and the NUL is dropped below as unprintable.
    if (c == 0 && other_speeds) return GETTY_NAME_SPEED;
    int ascval = c & 0x7f;
    if (c & 0x80) {
        int bits = __builtin_popcount(c);
        // The count includes the parity bit: 'A' sent as 0xC1 has three bits set and records odd
        // (1), 'C' sent as 0xC3 has four and records even (2). Bytes with a clear top bit record
        // nothing.
        getty_chardata.parity |= (bits & 1) ? 1 : 2;
    }
    const char *erase = getty_erase_seq[getty_chardata.parity];
    if (ascval == '\r' || ascval == '\n') {
        getty_chardata.eol = ascval;
        return GETTY_NAME_LINE;
    }
    switch (ascval) {
    case 0x08:
    case '#':
    case 0x7F:
        // Remembered even when the name is empty, so the last erase key pressed becomes the line's
        // erase character. As '#' and '@' edit the line, neither can be part of a name.
        getty_chardata.erase = ascval;
        if (*len > 0) {
            put_bytes(erase, 3);
            --*len;
        }
        break;
    case 0x15:
    case '@':
        getty_chardata.kill = ascval;
        while (*len > 0) {
            put_bytes(erase, 3);
            --*len;
        }
        break;
    case 0x04:
        return GETTY_NAME_EOF;
    default:
        if (!isprint(ascval)) break;
        // One byte stays free for the terminator that getty_name_done writes at index len.
        if (*len >= sizeof getty_logname - 1) return GETTY_NAME_OVERRUN;
        put_bytes(&c, 1);
        getty_logname[(*len)++] = static_cast<char>(ascval);
        break;
    }
    return GETTY_NAME_MORE;
}

// The terminator also cuts off characters left over from erasing. Letters all in capitals mean a
// capitals-only keyboard: "BOB" becomes "bob" and sets capslock, while "Bob" and "123" stay as
// typed.
const char *getty_name_done(size_t len) {
    getty_logname[len] = '\0';
    bool lower = false, upper = false;
    for (const char *p = getty_logname; *p; p++) {
        if (islower(static_cast<unsigned char>(*p))) lower = true;
        if (isupper(static_cast<unsigned char>(*p))) upper = true;
    }
    if (upper && !lower) {
        getty_chardata.capslock = 1;
        for (char *p = getty_logname; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    return getty_logname;
}

int getty_parse_args(int argc, char **argv, getty_options_t *op, char *error) {
    *op = getty_option_defaults;
    const char *timeout = nullptr;
    int c;
    while ((c = qv_getopt(argc, argv, getty_opts, qv_applet_long_options)) != -1) {
        switch (c) {
        case 'I':
            op->initstring = optarg;
            op->flags |= GETTY_INITSTRING;
            break;
        case 'L': op->flags |= GETTY_LOCAL; break;
        case 'H': break; // the host is taken and not used
        case 'f':
            op->issue = optarg;
            op->flags |= GETTY_CUSTISSUE;
            break;
        case 'h': op->flags |= GETTY_RTSCTS; break;
        case 'i': op->flags &= ~GETTY_ISSUE; break;
        case 'l': op->login = optarg; break;
        case 'm': op->flags |= GETTY_PARSE; break;
        case 't': timeout = optarg; break;
        case 'w': op->flags |= GETTY_WAITCRLF; break;
        case 'n': op->flags |= GETTY_NOPROMPT; break;
        default: return GETTY_ARGS_USAGE;
        }
    }
    if (timeout) {
        op->timeout = atoi(timeout);
        if (op->timeout <= 0) {
            snprintf(error, GETTY_ERROR_SIZE, "bad timeout value: %s", timeout);
            return GETTY_ARGS_FAIL;
        }
    }

    // The tty and the speeds in either order: speeds start with a digit.
    if (argc - optind < 2) return GETTY_ARGS_USAGE;
    const char *first = argv[optind];
    const char *second = argv[optind + 1];
    int status;
    if (isdigit(static_cast<unsigned char>(first[0]))) {
        status = getty_parse_speeds(op, first, error);
        op->tty = second;
    } else {
        op->tty = first;
        status = getty_parse_speeds(op, second, error);
    }
    if (status == GETTY_ARGS_OK && argc - optind > 2) op->termtype = argv[optind + 2];
    return status;
}

int getty_main(int argc, char **argv) {
    getty_options_t *op = &getty_options;
    char error[GETTY_ERROR_SIZE];
    int status = getty_parse_args(argc, argv, op, error);
    if (status == GETTY_ARGS_USAGE) qv_show_usage();
    if (status == GETTY_ARGS_FAIL) getty_fail("%s", error);
    if (op->termtype) setenv("TERM", op->termtype, 1);

    struct termios tio;
    take_line(op, &tio);
    if (op->flags & GETTY_PARSE) auto_baud(&tio);
    if (op->timeout) alarm(static_cast<unsigned>(op->timeout));
    if (op->flags & GETTY_WAITCRLF) wait_for_cr_or_lf();

    getty_chardata = init_chardata;
    if (!(op->flags & GETTY_NOPROMPT)) read_logname(op, &tio);
    if (op->timeout) alarm(0);

    termio_final(op, &tio, &getty_chardata);
    exec_login(op);
}
