// Binary log files: append-only files of typed, checksummed entities. One
// writer appends whole entities at the end; any number of cursors (users)
// walk them forwards and backwards. After a crash the file finds its last
// complete entity again and continues from there.
//
// Layout, little-endian throughout (stored on disk: never change it):
//   file header (16 bytes): kind, header size 16, end position, clean end
//     position (equal to the end after a clean close, 0 while written);
//   entities from offset 16, back to back: checksum, type, length, start
//     position, an optional 7-byte time stamp, the fields, and a trailer
//     repeating the length. The checksum is the CRC-32 over every byte of
//     the entity behind it.
//
// Not thread-safe: the owner serialises every call; cursors share the one
// handle.
#ifndef NX_INC_INTERNAL_NXBINLOG_H_
#define NX_INC_INTERNAL_NXBINLOG_H_

#include "inc/internal/nxvio.h"
#include "inc/nxdatime.h"
#include "inc/nxevent.h"
#include "inc/nxexport.h"
#include "inc/tools/memfile.h"
#include "sys/nxplatform.h"

class NxTypeMgr;
class NxString;
class NxBinaryLogFile;

enum NxBinaryLogFileMode {
  NxBinaryLogFileReadOnly = 0,
  NxBinaryLogFileReadWrite = 1,
  NxBinaryLogFileReadWriteCreate = 2,
};

// Stored constants.
#define NX_LOG_FILE_HEADER_SIZE 16u
#define NX_LOG_ENTITY_HEADER_SIZE 16u
#define NX_LOG_TIME_STAMP_SIZE 7u
#define NX_LOG_TRAILER_SIZE 4u
#define NX_LOG_TYPE_TIME_STAMP 0x20000000u  // a time stamp follows the header
#define NX_LOG_TYPE_ATTACHED 0x40000000u    // an attached entity
#define NX_LOG_SWITCH_MEDIUM_MARK 0x6011u   // always fits below the size limit
#define NX_LOG_SIZE_RESERVE 256u            // kept free below the maximum size
#define NX_LOG_HEADER_REFRESH 0xA00000u     // entity bytes between header rewrites
// Type ids of fields beyond the type manager's base types.
#define NX_LOG_FIELD_U32 6u
#define NX_LOG_FIELD_DATA_STREAM 280u

struct nx_log_file_header_t {
  u32 kind;
  u32 headerSize;
  u32 endPosition;
  u32 cleanEndPosition;
};

// Date-time fields (type id 19) and entity time stamps are NxDateTime
// values, stored in 7 bytes: u16 year little-endian, then month, day,
// hour, minute and second.
#define NX_LOG_FIELD_DATE_TIME 19u

// The current local date and time: the one clock of entity time stamps and
// of the times log records take. A leap second reads as second 59, so that
// every stamp is a valid time of day.
NX_EXPORT NxDateTime NxLogTimeNow();

struct nx_log_entity_header_t {
  u32 checksum;
  u32 type;
  u32 length;
  u32 startPosition;
  NxDateTime timeStamp = NxDateTime::NullValue();  // null when the entity has none
  void SetZero();
};

// One stored field of a record: its type id and its offset in the record.
struct NxBinaryLoggableDesc {
  u32 typeId;
  size_t member;
};

// A pending attached entity of the writer.
struct NxMFDesc {
  MemFile* file;  // the record's; not owned
  u32 type;
  NxMFDesc* next;  // owned
  ~NxMFDesc() { delete next; }
};

// One cursor over a file.
class NX_EXPORT NxBinaryLogFileUser {
 public:
  explicit NxBinaryLogFileUser(const NxBinaryLogFile* file, u32 position = 0);
  ~NxBinaryLogFileUser();
  NxBinaryLogFileUser(const NxBinaryLogFileUser&) = delete;
  NxBinaryLogFileUser& operator=(const NxBinaryLogFileUser&) = delete;

  const NxBinaryLogFile* file;
  u32 position;
  MemFile buffer;         // the entity being read or assembled
  u32 bufferPosition = 0;  // next field in the buffer
  NxMFDesc* pending = nullptr;  // writer only
  NxMFDesc* spare = nullptr;
  nx_log_entity_header_t header;
};

// A record that describes its own stored fields.
class NX_EXPORT NxBinaryLoggable {
 public:
  virtual u32 EntityType() const = 0;
  virtual int Dump(NxBinaryLogFile* file) const;
  virtual int Restore(const NxBinaryLogFile* file, NxBinaryLogFileUser* user);
  virtual void* CreateOperation() = 0;
  virtual ~NxBinaryLoggable();
  // A null-terminated list of field descriptions, in stored order; the
  // default is an empty list.
  virtual void GetDesc(NxBinaryLoggableDesc**& list) const;
  // The memory file to attach and its entity type (0: EntityType()); the
  // default attaches nothing.
  virtual void GetMemFile(MemFile*& file, unsigned& type) const;
};

// The position of a member inside a record, for descriptor lists: probe is
// any record of the class, member the address of one of probe's members.
inline size_t NxLoggableMember(const NxBinaryLoggable& probe, const void* member) {
  return static_cast<size_t>(static_cast<const char*>(member) -
                             reinterpret_cast<const char*>(&probe));
}

// The record base of the event logs: a running stamp (the first stored
// field of the subclasses that store one), the time the entry was written
// (from the entity header, not a stored field), an error code, an event
// group and a print form. Plain values; not thread-safe.
class NX_EXPORT NxStampedBinaryLoggable : public NxBinaryLoggable {
 public:
  ~NxStampedBinaryLoggable() override;
  // The generic reader, then the entity header's time stamp.
  int Restore(const NxBinaryLogFile* file, NxBinaryLogFileUser* user) override;
  void* CreateOperation() override { return nullptr; }
  virtual int GetErrorCode() const = 0;
  virtual u32 GetEventGroup() const = 0;
  // The one-line print form; format is ignored by every record of the
  // system. 0.
  virtual int PrintToNxString(const char* format, NxString& text) const = 0;
  // The caller of the entry: empty unless a record overrides it. 0.
  virtual int GetCaller(NxString& caller) const;
  // Given an address, destroys the record there in place; given null,
  // deletes the record.
  virtual void CallDestructor(void* at) = 0;

  const NxDateTime& GetTimeStamp() const { return timeStamp; }
  void SetTimeStamp(const NxDateTime& time) { timeStamp = time; }
  u32 GetStamp() const { return stamp; }
  void SetStamp(u32 value) { stamp = value; }

 protected:
  u32 stamp = 0;
  NxDateTime timeStamp = NxDateTime::NullValue();  // null until restored
};

// Runs the destructor of a record for CallDestructor.
template <class R>
void NxDestroyLoggable(R* record, void* at) {
  if (at != nullptr) {
    static_cast<R*>(at)->~R();
  } else {
    delete record;
  }
}

// Reports a failure of the operating-system layer under a log file: the
// code, its category (1 error for negative codes, 2 warning for positive,
// 4 info for 0), type 0x10001 and the failed step as text.
class NX_EXPORT NxBinaryLogFileEvent : public NxSimpleEvent {
 public:
  NxBinaryLogFileEvent(int code, const char* step);
};
#define NX_EVENT_TYPE_BINARY_LOG_FILE 0x10001u

class NX_EXPORT NxBinaryLogFile {
 public:
  virtual int Open(const char* path, NxBinaryLogFileMode mode) = 0;
  virtual int Close() = 0;
  virtual int Dump(NxBinaryLoggable* record) = 0;
  virtual int DumpStarted(unsigned type) = 0;
  virtual int Write(unsigned typeId, void* value) = 0;
  virtual int WriteMemFile(unsigned type, MemFile* file) = 0;
  virtual int DumpFinished() = 0;
  virtual int ReadEntityHeader(nx_log_entity_header_t* header, NxBinaryLogFileUser* user) const = 0;
  virtual int Restore(NxBinaryLoggable* record, NxBinaryLogFileUser* user) const = 0;
  virtual int RestoreStarted(NxBinaryLogFileUser* user) const = 0;
  virtual int Read(unsigned typeId, void* value, NxBinaryLogFileUser* user) const = 0;
  virtual int RestoreFinished(NxBinaryLogFileUser* user) const = 0;
  virtual int ReadMemFile(unsigned type, MemFile* file, NxBinaryLogFileUser* user) const = 0;
  virtual int Skip(NxBinaryLogFileUser* user) const = 0;
  virtual int StartPos(NxBinaryLogFileUser* user) const = 0;
  virtual int EndPos(NxBinaryLogFileUser* user) const = 0;
  virtual int PreviousEntity(NxBinaryLogFileUser* user) const = 0;
  virtual int GetMediumName(NxString& name) const = 0;
  virtual ~NxBinaryLogFile();
  virtual int GetSize(unsigned& size) const = 0;
  virtual int Attach(NxBinaryLogFileUser*& user) = 0;
  virtual int Detach(NxBinaryLogFileUser*& user) = 0;
  virtual NxBinaryLogFileUser* DefaultUser() = 0;
  virtual int GetDistance(NxBinaryLogFileUser* user, unsigned& distance) const = 0;
  virtual int GetPosition(NxBinaryLogFileUser* user, unsigned& position) const = 0;
  virtual int Flush() = 0;
  virtual int SetUseTimestamps() = 0;
  virtual int SetIsEventLog() = 0;
};

// The binary log file on a virtual file handle.
class NX_EXPORT NxVioLogFile : public NxBinaryLogFile {
 public:
  NxVioLogFile(unsigned maximumSize, unsigned kind, NxTypeMgr* typeManager);
  ~NxVioLogFile() override;

  int Open(const char* path, NxBinaryLogFileMode mode) override;
  int Close() override;
  int Dump(NxBinaryLoggable* record) override;
  int DumpStarted(unsigned type) override;
  int Write(unsigned typeId, void* value) override;
  int WriteMemFile(unsigned type, MemFile* file) override;
  int DumpFinished() override;
  int ReadEntityHeader(nx_log_entity_header_t* header, NxBinaryLogFileUser* user) const override;
  int Restore(NxBinaryLoggable* record, NxBinaryLogFileUser* user) const override;
  int RestoreStarted(NxBinaryLogFileUser* user) const override;
  int Read(unsigned typeId, void* value, NxBinaryLogFileUser* user) const override;
  int RestoreFinished(NxBinaryLogFileUser* user) const override;
  int ReadMemFile(unsigned type, MemFile* file, NxBinaryLogFileUser* user) const override;
  int Skip(NxBinaryLogFileUser* user) const override;
  int StartPos(NxBinaryLogFileUser* user) const override;
  int EndPos(NxBinaryLogFileUser* user) const override;
  int PreviousEntity(NxBinaryLogFileUser* user) const override;
  int GetMediumName(NxString& name) const override;
  int GetSize(unsigned& size) const override;
  int Attach(NxBinaryLogFileUser*& user) override;
  int Detach(NxBinaryLogFileUser*& user) override;
  NxBinaryLogFileUser* DefaultUser() override { return defaultUser; }
  int GetDistance(NxBinaryLogFileUser* user, unsigned& distance) const override;
  int GetPosition(NxBinaryLogFileUser* user, unsigned& position) const override;
  int Flush() override;
  int SetUseTimestamps() override;
  int SetIsEventLog() override;

  // The path given to Open.
  const char* MediumName() const { return mediumName; }

  NxVioLogFile(const NxVioLogFile&) = delete;
  NxVioLogFile& operator=(const NxVioLogFile&) = delete;

 private:
  static constexpr u32 kWritten = 1;
  static constexpr u32 kTimeStamps = 2;
  static constexpr u32 kEventLog = 4;
  // The header on the disk marks the file open (its clean end is 0).
  static constexpr u32 kMarkedOpen = 8;

  int ReadAt(u32 position, void* buffer, u32 length) const;
  int WriteAt(u32 position, const void* buffer, u32 length);
  int WriteFileHeader(u32 end, u32 cleanEnd, bool sync = true);
  int ReadFileHeader(nx_log_file_header_t& header) const;
  int RecoverRealLength(const nx_log_file_header_t& header, NxBinaryLogFileUser* user) const;
  bool Owns(const NxBinaryLogFileUser* user) const { return user != nullptr && user->file == this; }
  bool Assembling() const;
  void DropPending();
  void Report(int code, const char* step) const;
  NxTypeMgr* types() const;

  NxVioHandle handle = VIO_NILREF;
  NxBinaryLogFileMode mode = NxBinaryLogFileReadOnly;
  u32 knownEnd = 0;
  NxBinaryLogFileUser* defaultUser = nullptr;
  u32 flags = 0;
  char* mediumName = nullptr;
  NxTypeMgr* typeManager;
  u32 kind;
  u32 maximumSize;
  u32 headerRefresh = NX_LOG_HEADER_REFRESH;
  u32 writtenSinceHeader = NX_LOG_HEADER_REFRESH;
  u32 entityHeaderSize = NX_LOG_ENTITY_HEADER_SIZE;
};

#endif  // NX_INC_INTERNAL_NXBINLOG_H_
