// The operating-system file layer of the storage library: plain functions
// that wrap the file, directory and path calls and translate their
// failures into the storage codes of nxsecerr.h. Everything above (virtual
// handles, storage files, recovery file, block files, the kernel) reaches
// the disk only through this layer, which reaches the OS only through the
// installed NxOsFileTable.
//
// Results are 0 or a positive count on success and a negative storage code
// on failure unless a function says otherwise. Thread-safe, except that
// callers serialise the use of one handle.
#ifndef NX_INC_INTERNAL_NXBKS_H_
#define NX_INC_INTERNAL_NXBKS_H_

#include <cstdio>

#include "inc/internal/nxsecerr.h"
#include "inc/tools/bkspath.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// The OS descriptor; -1 is none.
using NxFileHandle = i64;
#define NX_NO_FILE_HANDLE (-1)

// Open mode word; the same bits serve every layer above.
#define MODE_READ 0x0001u
#define MODE_WRITE 0x0002u
#define MODE_RW 0x0003u
#define MODE_APPEND 0x0004u
#define MODE_CREATE 0x0008u
#define MODE_SHARED 0x0000u
#define mode_denyrw 0x0010u
#define mode_denywr 0x0020u
#define mode_denyrd 0x0030u
#define mode_denyno 0x0040u
#define MODE_EXCLUSIVE 0x0080u
#define MODE_SINGLE 0x0100u
#define MODE_PERMANENT 0x0200u
#define MODE_TEMPORARY 0x0400u
#define MODE_INCORE 0x0800u
#define MODE_NOCACHE 0x4000u
#define MODE_WRITE_THROUGH 0x10000u
#define MODE_SEQUENTIAL_SCAN 0x20000u
#define MODE_RANDOM_ACCESS 0x40000u

#define NxACCESS_MASK 0x000Fu
#define NxSHARE_MASK 0x0070u
#define NxOPEN_MASK 0x4180u
#define NxMODE_MASK 0x41FFu
#define NxEXCL_MASK MODE_SINGLE

// The highest access code (mode AND NxACCESS_MASK) that bksopen accepts.
#define NX_MAX_ACCESS_CODE 4u

// Positioning origins.
#define POS_BEG 0
#define POS_CUR 1
#define POS_END 2

// Free space of a file system: three 64-bit byte counts, each as low word
// then high word.
struct bksFreeDiskSpaceInfo {
  u32 availableLow, availableHigh;  // for unprivileged users
  u32 totalLow, totalHigh;
  u32 freeLow, freeHigh;
};

// Called once per directory entry by bksenumerate.
class NX_EXPORT NxFileEnumerator {
 public:
  virtual int HandleFile(const char* name) = 0;
  virtual ~NxFileEnumerator();
  // ERR_NX_ILLEGAL_PARAMETER for a null path, SEC_ERR_NOT_DIRECTORY when
  // the path is no directory, else bksenumerate.
  int Enumerate(const char* directory);
};

// Files.
NX_EXPORT NxFileHandle bksopen(const char* path, u32 mode, int& error);
NX_EXPORT int bksclose(NxFileHandle handle);
NX_EXPORT int bksXclose(NxFileHandle handle, const char* path);
// Positioned read or write at the 64-bit position low | *high << 32 (high
// null: 0). The byte count, or -1 with the reason for BsErr in errno.
NX_EXPORT int bksXread(NxFileHandle handle, u32 low, const i32* high, void* buffer, u32 length);
NX_EXPORT int bksXwrite(NxFileHandle handle, u32 low, const i32* high, const void* buffer,
                        u32 length);
// Moves the file position. With `high` the 64-bit offset is used and the
// new position's high part is stored back. The new position (its low part
// when `high` is given), or -1.
NX_EXPORT i64 bksXpos(NxFileHandle handle, i32 low, i32* high, int origin);
// The file size: its low part, the high part stored when `high` is given;
// -1 on failure.
NX_EXPORT i64 bksXlen(NxFileHandle handle, i32* high);
NX_EXPORT int bksSyncBuf(NxFileHandle handle);
NX_EXPORT int bksSyncBufOfFile(NxFileHandle& handle, const char* path, u32 mode);
// Starts the writeback of the file's written bytes without waiting for it
// (see NxOsFileTable::StartWriteback); a failure is left to the sync.
NX_EXPORT void bksStartWriteback(NxFileHandle handle);
NX_EXPORT int bksTruncate(NxFileHandle handle, u32 low, u32 high);
// Grows the file to low | *high << 32; SEC_ERR_ALREADY_LONG_ENOUGH when it
// is already that long. With `initialise` BKS_GROW_WRITTEN_IF_SET (and the
// storage-file setting initializeFile positive) or BKS_GROW_WRITTEN the new
// space is written with 'X' bytes; else the file is only extended.
#define BKS_GROW_EXTEND 0
#define BKS_GROW_WRITTEN_IF_SET 1
#define BKS_GROW_WRITTEN 2
NX_EXPORT int bksXchsize(NxFileHandle handle, u32 low, const i32* high, int initialise);
NX_EXPORT int bksModificationTime(NxFileHandle handle, long& seconds);
NX_EXPORT int bksrename(const char* from, const char* to);
NX_EXPORT int bksdelet(const char* path);
// Copies a whole file and syncs the copy; the copy program's exit status,
// or a negative code when the copy cannot be made durable.
NX_EXPORT int bkscopy(const char* from, const char* to);
NX_EXPORT int bksaccess(const char* path, int mode);
// Syncs the directory that holds `path`, so that a created, renamed or
// deleted entry there survives a power loss.
NX_EXPORT int bksSyncDirectoryOf(const char* path);

// Directories.
NX_EXPORT int bksmkdir(const char* path);
NX_EXPORT int bksrmdir(const char* path);
NX_EXPORT int bkschdir(const char* path);
NX_EXPORT bool bksisdir(const char* path);
// What a path names, found by one status query (a symbolic link is
// followed): nothing reachable, a directory, or anything else. Callers that
// need both "is it there" and "is it a directory" ask once.
enum class BksPathKind { kMissing, kDirectory, kOther };
NX_EXPORT BksPathKind bkspathkind(const char* path);
NX_EXPORT int bksenumerate(const char* directory, NxFileEnumerator* enumerator);
NX_EXPORT int bksGetFreeDiskSpace(const char* path, bksFreeDiskSpaceInfo* info);

// Paths.
NX_EXPORT char* bksmkpath(char* out, const char* drive, const char* directory,
                          const char* baseName, const char* extension);
NX_EXPORT void bkssplitpath(const char* path, char* drive, char* directory, char* baseName,
                            char* extension);
NX_EXPORT char* bksCalculateBaseFileName(const char* path, char* out);
NX_EXPORT char* bksCalculatePhysicalFileName(const char* name, const char* reference, char* out);
// bksIsAbsolutePath, bksgetcwd and bksabspath are the base library's
// (inc/tools/bkspath.h), which needs them below this layer.
// A name that does not exist yet; null when every candidate exists. The
// result without a template is kept by the library until the next call.
NX_EXPORT char* bkstmpname(char* pathTemplate);
NX_EXPORT int bksFileHandle(FILE* stream);

// The platform has no file-system transactions: each returns 0.
NX_EXPORT int bksBeginSystemTransaction();
NX_EXPORT int bksCommitSystemTransaction();
NX_EXPORT int bksAbortSystemTransaction();
// 1: a flush of a virtual handle closes and reopens its file.
NX_EXPORT int bksNeedsFlush();

// The storage code of the current errno; the raw number is stored through
// `raw` when given. Numbers outside the table go to the system log and
// come back negated.
NX_EXPORT int BsErr(unsigned* raw);
// Trace output, written only when [debug] "access" is true.
NX_EXPORT void RunTimeDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
NX_EXPORT int NxLoadDebugger(int);

#endif  // NX_INC_INTERNAL_NXBKS_H_
