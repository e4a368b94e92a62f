// The ls-style mode text and the chmod-style mode parser.
#include "lib/paths.h"

#include <cstring>

// Converts file modes both ways: bits to the ten-character text of ls, and octal or symbolic chmod
// text to bits. qv_mode_string fills one static buffer, so the next call overwrites the text
// returned before. qv_parse_mode starts from *current_mode and stores the result there only when
// the whole text is valid, returning 1; otherwise it returns 0 and leaves the mode as it was.
// who_mask gives it the bits that belong to each class letter.
const char *qv_mode_string(int mode)
{
    static char buf[12];
    static const char type_letters[] = "?pc?d?b?-?l?s???";
    // The top four bits pick the letter: 040755 gives index 4, 'd', and 0100644 gives 8, '-'.
    buf[0] = type_letters[(mode >> 12) & 0xf];
    static const int special[3] = {04000, 02000, 01000};
    for (int cls = 0; cls < 3; cls++) {
        int shift = 6 - 3 * cls;
        char *p = buf + 1 + 3 * cls;
        p[0] = (mode & (4 << shift)) ? 'r' : '-';
        p[1] = (mode & (2 << shift)) ? 'w' : '-';
        bool x = mode & (1 << shift);
        p[2] = x ? 'x' : '-';
        // The special bit shares the execute column, and the letter's case keeps both facts: 04755
        // shows "rws" for the owner, 04644 shows "rwS".
        if (mode & special[cls]) {
            if (cls < 2)
                p[2] = x ? 's' : 'S';
            else
                p[2] = x ? 't' : 'T';
        }
    }
    buf[10] = '\0';
    return buf;
}

// The masks include the special bits, so "u+s" can set only 04000 and "g+s" only 02000. Zero means
// the character is no class letter.
static mode_t who_mask(char c)
{
    switch (c) {
    case 'a': return 07777;
    case 'u': return 04700;
    case 'g': return 02070;
    case 'o': return 00007;
    }
    return 0;
}

int qv_parse_mode(const char *s, mode_t *current_mode)
{
    if (*s >= '0' && *s <= '7') {
        unsigned long v = 0;
        const char *p = s;
        while (*p >= '0' && *p <= '7') {
            v = v * 8 + unsigned(*p - '0');
            // Tested at each digit, so a long number is refused before v can overflow.
            if (v > 07777)
                return 0;
            p++;
        }
        if (*p)
            return 0;
        *current_mode = mode_t(v);
        return 1;
    }

    // The umask can be read only by setting it, so the second call puts it back at once.
    mode_t umask_bits = umask(0);
    umask(umask_bits);
    mode_t n = *current_mode;
    const char *p = s;

    while (*p) {
        if (*p == ',') {
            p++;
            continue;
        }
        mode_t who = 0;
        while (who_mask(*p)) {
            who |= who_mask(*p);
            p++;
        }
        if (*p == '\0')
            return 0;
        // One or more actions until "," or the end.
        while (*p && *p != ',') {
            char op = *p;
            if (op != '+' && op != '-' && op != '=')
                return 0;
            p++;
            // Only permission bits are cleared; the file type bits stay for the S_ISDIR test
            // below.
            if (op == '=')
                n &= ~(who ? who : 07777);
            mode_t perm = 0;
            if (*p == 'u' || *p == 'g' || *p == 'o') {
                // Copies one class's rights to all three, and the mask below trims them: "o=g" on
                // 0640 finds 0040, widens it to 0444, keeps 0004 and gives 0644.
                mode_t src = n & who_mask(*p) & 0777;
                if (src & 0444)
                    perm |= 0444;
                if (src & 0222)
                    perm |= 0222;
                if (src & 0111)
                    perm |= 0111;
                p++;
            } else {
                for (;; p++) {
                    if (*p == 'r')
                        perm |= 0444;
                    else if (*p == 'w')
                        perm |= 0222;
                    else if (*p == 'x')
                        perm |= 0111;
                    else if (*p == 'X') {
                        // Directories only: block devices and sockets
                        // carry the directory's type bit in their codes.
                        if (S_ISDIR(n) || (n & 0111))
                            perm |= 0111;
                    } else if (*p == 's')
                        perm |= 06000;
                    else if (*p == 't')
                        perm |= 01000;
                    else
                        break;
                }
            }
            if (perm) {
                // Without a class letter the umask limits the change: with umask 022, "+w" on 0444
                // adds only 0200 and gives 0644.
                perm &= who ? who : ~umask_bits;
                if (op == '-')
                    n &= ~perm;
                else
                    n |= perm;
            }
        }
    }
    *current_mode = n;
    return 1;
}
