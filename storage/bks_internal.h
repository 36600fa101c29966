// Functions of the operating-system file layer for the layers above it
// inside the storage library.
#ifndef NX_STORAGE_BKS_INTERNAL_H_
#define NX_STORAGE_BKS_INTERNAL_H_

#include "inc/internal/nxbks.h"

namespace sec {

// Opens a file again for a handle whose descriptor was closed: like
// bksopen, but it never creates, truncates or appends.
NxFileHandle ReopenFile(const char* path, u32 mode, int& error);

}  // namespace sec

#endif  // NX_STORAGE_BKS_INTERNAL_H_
