// The running kernel's release number and the time since boot.
#include "lib/system.h"

#include <cstdlib>
#include <cstring>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "lib/messages.h"

// A part beyond 255 would spill into the next one's bits: clamp it.
static int revision_part(const char *s)
{
    int v = atoi(s);
    if (v < 0)
        return 0;
    return v > 255 ? 255 : v;
}

int qv_kernel_revision_of(const char *release)
{
    int part[3] = {0, 0, 0};
    const char *s = release;
    for (int i = 0; i < 3 && s; i++) {
        part[i] = revision_part(s);
        s = strchr(s, '.');
        if (s)
            s++;
    }
    return part[0] * 65536 + part[1] * 256 + part[2];
}

int get_kernel_revision()
{
    struct utsname name;
    if (uname(&name) != 0) {
        qv_perror_msg("cannot get system information");
        return 0;
    }
    return qv_kernel_revision_of(name.release);
}

long uptime()
{
    struct sysinfo info;
    sysinfo(&info);
    return info.uptime;
}
