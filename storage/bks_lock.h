// Share locks of the file layer: locks on bytes 0 and 1 of a file that keep
// other processes from opens the share mode forbids.
//
// The locks belong to an open file description (F_OFD_SETLK) that the
// registry keeps open for each locked file, opened for reading and writing
// where the file allows it so that it can hold read and write locks
// whatever the access of the opens, and kept so that closing or reopening
// any descriptor of the file inside the process never drops them, and the
// opens of one process never conflict with each other (that check is the
// virtual handle layer's). The registry merges what every open of a file
// needs: a byte is write-locked while any open needs a write lock on it and
// read-locked while any needs a read lock. Thread-safe.
#ifndef NX_STORAGE_BKS_LOCK_H_
#define NX_STORAGE_BKS_LOCK_H_

#include "sys/nxplatform.h"

namespace sec {

// Whether an open with this mode writes: the write bit, or the append
// access code.
bool OpensForWriting(u32 mode);

// What one open needs, by its mode word.
struct LockNeed {
  short byte0;  // F_UNLCK, F_RDLCK or F_WRLCK
  short byte1;
};
LockNeed LockNeedOf(u32 mode);

// Takes the locks an open of `fd` (opened by `path`, which may be null)
// with `mode` needs, on top of those the process already holds for that
// file. 0, or -1 with errno (EAGAIN when another process holds a
// conflicting lock). The need is released by ReleaseLocksOf(fd).
int AcquireLocks(int fd, const char* path, u32 mode);
// Releases what AcquireLocks took for fd; nothing when it took nothing.
void ReleaseLocksOf(int fd);

// A reference on the locks of an open, kept beyond the descriptor: the
// virtual handle layer holds one while its handle is in use, so a swapped
// out handle keeps the file locked. 0 is no token.
using LockToken = u64;
LockToken RetainLocksOf(int fd);
void ReleaseToken(LockToken token);

}  // namespace sec

#endif  // NX_STORAGE_BKS_LOCK_H_
