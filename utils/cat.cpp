// cat: copy files or standard input to standard output, unbuffered.
#include "core/entries.h"
#include "lib/libqv.h"

#include <unistd.h>

// Copies each operand in turn to descriptor 1; one that fails to open or copy sets the exit status
// to 1 without stopping the rest.
extern int optind;

int cat_main(int argc, char **argv)
{
    qv_getopt_ulflags(argc, argv, "u");
    // Stands in for an empty operand list, so one loop serves both cases.
    char *dash[] = {const_cast<char *>("-"), nullptr};
    char **files = argv + optind;
    if (*files == nullptr)
        files = dash;
    int status = 0;
    for (; *files; files++) {
        FILE *f = qv_wfopen_input(*files);
        if (f == nullptr) {
            status = 1;
            continue;
        }
        if (qv_copyfd_eof(fileno(f), STDOUT_FILENO) < 0)
            status = 1;
        qv_fclose_nonstdin(f);
    }
    return status;
}
