// Path helpers of the operating-system layer that the base library needs
// itself: the working directory and absolute paths.
#ifndef NX_INC_TOOLS_BKSPATH_H_
#define NX_INC_TOOLS_BKSPATH_H_

#include "inc/nxexport.h"

// Non-zero when `path` is not null and begins with '/'.
NX_EXPORT int bksIsAbsolutePath(const char* path);

// Writes the working directory into `buffer` (at most `size` bytes, the
// terminator included) and answers `buffer`; null when it cannot be read
// or does not fit.
NX_EXPORT char* bksgetcwd(char* buffer, unsigned size);

// The absolute form of `path`: the resolved path (links, "." and ".."
// removed) when the file exists; otherwise, for a relative path, the
// resolved working directory, "/" and `path`. When that fits in `size`
// bytes it is copied into `out` and `out` is answered; otherwise `out`
// receives `path` cut to fit (always terminated) and `path` is answered.
// With a null `path`, a null `out` or a `size` of 0 nothing is written and
// `path` is answered.
NX_EXPORT const char* bksabspath(char* path, char* out, int size);

#endif  // NX_INC_TOOLS_BKSPATH_H_
