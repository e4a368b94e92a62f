// The running system: the kernel's release number.
#pragma once

int get_kernel_revision();
// The number get_kernel_revision gives for a release text.
int qv_kernel_revision_of(const char *release);
