// The root's helpers that the kernel's tests reach.
#ifndef NX_NXCORE_KERNEL_ROOT_INTERNAL_H_
#define NX_NXCORE_KERNEL_ROOT_INTERNAL_H_

#include <string>

#include "inc/nxroot.h"

// The lines ShowLinkCounts writes for the list.
std::string NxLinkCountsText(const NxBaseList& list);

#endif  // NX_NXCORE_KERNEL_ROOT_INTERNAL_H_
