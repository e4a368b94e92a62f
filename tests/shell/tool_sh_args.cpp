// Prints each argument on a line of its own, between < and >, so that
// field splitting and empty fields show.
#include <cstdio>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        printf("<%s>\n", argv[i]);
    return 0;
}
