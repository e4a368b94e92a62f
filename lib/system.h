// The running system: the kernel's release number and the time since
// boot.
#pragma once

// Seconds since boot: the clock of every DHCP timer and of the log
// daemon's time stamps; it does not jump when the date is set.
long uptime();

int get_kernel_revision();
// The number get_kernel_revision gives for a release text.
int qv_kernel_revision_of(const char *release);
