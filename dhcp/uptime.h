#pragma once
// Seconds since boot: the clock of every DHCP timer and of the log
// daemon's time stamps; it does not jump when the date is set.
long uptime();
