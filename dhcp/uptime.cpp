/*
 * Takes the seconds since boot from the kernel's sysinfo record.
 */
#include "dhcp/uptime.h"

#include <sys/sysinfo.h>

long uptime() {
    struct sysinfo info;
    sysinfo(&info);
    return info.uptime;
}
