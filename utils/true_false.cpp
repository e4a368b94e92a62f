// true and false: only an exit status.
#include "core/entries.h"
#include "lib/libqv.h"

int true_main(int, char **)
{
    return 0;
}

int false_main(int, char **)
{
    return 1;
}
