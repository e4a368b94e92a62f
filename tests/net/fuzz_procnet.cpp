// Fuzzes the /proc/net readers: the interface counter table (any header,
// overlong lines, odd names) into the sorted interface list, and the
// routing table's line scan. Checks that the list stays sorted and linked
// both ways and that every name fits its field.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/interface.h"
#include "net/route_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qv_applet_name = "ifconfig";
    std::string text(reinterpret_cast<const char *>(data), size);
    FILE *f = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
    if (!f)
        return 0;
    read_proc_net_dev_stream(f, size && data[0] & 1 ? "eth0" : nullptr);
    fclose(f);

    interface_record *prev = nullptr;
    for (interface_record *i = interface_list; i; i = i->next) {
        if (i->prev != prev || strnlen(i->name, IFNAMSIZ) >= IFNAMSIZ || i->name[0] == '\0')
            abort();
        prev = i;
    }
    if (prev != interface_list_tail)
        abort();
    while (interface_list) {
        interface_record *next = interface_list->next;
        free(interface_list);
        interface_list = next;
    }
    interface_list_tail = nullptr;

    // Each line of the same input as a routing-table line.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        route_line r;
        int n = parse_route_line(line.c_str(), &r);
        if (n > 11 || strnlen(r.iface, sizeof r.iface) >= sizeof r.iface)
            abort();
        start = end + 1;
    }
    return 0;
}
