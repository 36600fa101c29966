// The operating-system file table: the one door through which the storage
// library reaches the files, directories and paths of the operating system.
// Every bks function calls the installed table, never the OS directly, so
// tests can install a layer that injects faults (failed or torn writes,
// failed syncs, a full disk, lost unsynced data) beneath the whole library.
//
// Each operation behaves like the POSIX call of the same name: a negative
// result (or null) means failure with the reason in errno, which the file
// layer translates in one place (BsErr).
#ifndef NX_INC_INTERNAL_NXOSFILES_H_
#define NX_INC_INTERNAL_NXOSFILES_H_

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "inc/nxexport.h"

// The POSIX implementation; derive from it to intercept some operations.
// Thread-safe: it holds no state.
class NX_EXPORT NxOsFileTable {
 public:
  virtual ~NxOsFileTable();

  virtual int Open(const char* path, int flags, mode_t permissions);
  virtual int Close(int fd);
  virtual ssize_t Read(int fd, void* buffer, size_t length);
  virtual ssize_t Write(int fd, const void* buffer, size_t length);
  virtual ssize_t Pread(int fd, void* buffer, size_t length, off_t position);
  virtual ssize_t Pwrite(int fd, const void* buffer, size_t length, off_t position);
  virtual off_t Lseek(int fd, off_t offset, int whence);
  virtual int Fstat(int fd, struct stat* info);
  virtual int Stat(const char* path, struct stat* info);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  // Starts writing the file's dirty pages to the device and returns
  // without waiting: a later sync of the file then finds less to write.
  // Not a sync: nothing is durable because of it.
  virtual int StartWriteback(int fd);
  virtual int Ftruncate(int fd, off_t length);
  // A non-waiting lock of the open file description (F_OFD_SETLK) on
  // `length` bytes from `start`; type F_RDLCK, F_WRLCK or F_UNLCK.
  virtual int SetLock(int fd, short type, off_t start, off_t length);
  virtual int Dup(int fd);
  // A new open file description of the file that `fd` refers to, opened
  // with `flags` (O_RDWR and the like); fails as open does when the file
  // does not grant that access.
  virtual int Reopen(int fd, int flags);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
  virtual int Access(const char* path, int mode);
  virtual int Mkdir(const char* path, mode_t permissions);
  virtual int Rmdir(const char* path);
  virtual int Chdir(const char* path);
  virtual char* Getcwd(char* buffer, size_t size);
  // Canonical absolute path into `resolved` (PATH_MAX bytes).
  virtual char* Realpath(const char* path, char* resolved);
  // Every entry name of a directory, "." and ".." included.
  virtual int ListDirectory(const char* path, std::vector<std::string>& names);
  virtual int Statvfs(const char* path, struct statvfs* info);
  // Runs the system's file copy program on the two paths (no command
  // interpreter); the program's exit status, or -1 when it cannot run.
  virtual int RunCopy(const char* from, const char* to);
  // The file's size in bytes, asked without its time stamps. A full fstat
  // reads the change time, after which the kernel gives the file's next
  // write a fine-grained stamp, and every other file's next write a new
  // stamp with it: the recovery file's inode would then change on every
  // commit, and each log sync would write the inode as well as the log.
  virtual int FileSize(int fd, off_t* size);
};

// The installed table (the POSIX one unless a test installed another).
NX_EXPORT NxOsFileTable* bksFileTable();
// Installs a table (null: the POSIX one) and returns the previous one.
// REQUIRES: the table outlives its installation, and no file is open
// through the previous table when the table is switched.
NX_EXPORT NxOsFileTable* bksSetFileTable(NxOsFileTable* table);

#endif  // NX_INC_INTERNAL_NXOSFILES_H_
