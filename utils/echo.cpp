// echo: arguments with backslash escapes; no options.
#include "core/entries.h"
#include "lib/libqv.h"

// Writes the arguments with single blanks between them, handing most backslash escapes to
// qv_process_escape_sequence.
int echo_main(int, char **argv)
{
    for (char **a = argv + 1; *a; a++) {
        if (a != argv + 1)
            putchar(' ');
        const char *p = *a;
        while (*p) {
            char c = *p++;
            if (c == '\\') {
                if (*p == 'c')
                    qv_fflush_stdout_and_exit(0);
                // A digit 1 to 7 straight after the backslash starts no octal escape: "\101"
                // prints unchanged, while "\0101" reaches the decoder as 101.
                if (*p >= '1' && *p <= '7') {
                    putchar('\\');
                    continue;
                }
                if (*p == '0' && p[1] >= '0' && p[1] <= '7')
                    p++;
                c = qv_process_escape_sequence(&p);
            }
            putchar(c);
        }
    }
    putchar('\n');
    qv_fflush_stdout_and_exit(0);
}
