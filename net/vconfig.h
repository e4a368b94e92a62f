#pragma once
// The VLAN request vconfig sends.

#include <linux/if_vlan.h>

#include "lib/libqv.h"

// Fills the request from the command line (the word count at least 3);
// a word or number that does not fit ends in the usage text.
void vconfig_request(int argc, char **argv, struct vlan_ioctl_args *req);
