// The doors of the configuration code to the operating system's files, the
// console and the system log. Every file access of the configuration goes
// through these functions, so that they can move onto the storage
// library's file layer and the base library's console and log in one place.
#ifndef NX_NXCORE_INC_CONFIG_PLATFORM_H_
#define NX_NXCORE_INC_CONFIG_PLATFORM_H_

#include <string>

#include "sys/nxplatform.h"

namespace nxcfgio {

// Results are 0 or a negative code of the file layer.
int Open(const char* name, bool forWrite, i64& handle);
int Close(i64 handle);
int Read(i64 handle, u64 position, void* data, u32 n, u32& got);
int Write(i64 handle, u64 position, const void* data, u32 n);
int Truncate(i64 handle, u64 length);
int Sync(i64 handle);
// The time of the last modification (seconds).
int ModificationTime(i64 handle, u64& time);
// The same seconds read from the file's directory entry, without opening it.
int ModificationTimeOf(const char* name, u64& time);
// True when the file can be opened for reading.
bool CanRead(const char* name);
bool IsDirectory(const char* name);
int AbsolutePath(const char* name, std::string& out);
// Replaces `to` by `from` atomically and makes the rename durable.
int Rename(const char* from, const char* to);
int Remove(const char* name);

// The console: the text and an end of line; false when there is none.
bool HasConsole();
void ConsoleLine(const std::string& text);
// A permanent system-log entry at error level with one integer argument.
void LogError(const char* format, int error);

}  // namespace nxcfgio

#endif  // NX_NXCORE_INC_CONFIG_PLATFORM_H_
