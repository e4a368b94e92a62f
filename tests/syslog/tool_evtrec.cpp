// Sends event records the way the DHCP daemons do:
// evtrec LEVEL TYPE TEXT -> evtrecd(LEVEL, TYPE, "%s", TEXT);
// evtrec LEVEL TYPE -    -> one record per line of standard input, all
// from this one process (it says "sent" after each).
// tool: product objects
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/evtrec.h"

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    int level = atoi(argv[1]), type = atoi(argv[2]);
    if (strcmp(argv[3], "-") != 0) {
        evtrecd(level, type, "%s", argv[3]);
        return 0;
    }
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        evtrecd(level, type, "%s", line);
        printf("sent\n");
        fflush(stdout);
    }
    return 0;
}
