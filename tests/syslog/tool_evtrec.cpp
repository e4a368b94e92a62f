// Sends one event record the way the DHCP daemons do:
// evtrec LEVEL TYPE TEXT -> evtrecd(LEVEL, TYPE, "%s", TEXT).
#include <cstdlib>

#include "lib/evtrec.cpp"

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    evtrecd(atoi(argv[1]), atoi(argv[2]), "%s", argv[3]);
    return 0;
}
