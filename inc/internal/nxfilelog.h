// File logs: binary logs kept as numbered files "f0000000.nxd",
// "f0000001.nxd", ... in one directory, each a binary log file of the
// storage library. A file log adds the directory layout, the switch from
// one file to the next, reading and stepping across files, scans that hand
// each entity to the handler registered for its type, and a pull protocol.
//
// NxFileLog is not thread-safe: one thread uses it at a time, or it is
// reached through NxSynchronizedLogDestination, which makes each single
// operation atomic. NxFileLogMgr shares logs between the users of a
// process under the root's critical section.
#ifndef NX_INC_INTERNAL_NXFILELOG_H_
#define NX_INC_INTERNAL_NXFILELOG_H_

#include <string>
#include <unordered_map>

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxlogdest.h"
#include "inc/nxevent.h"
#include "inc/nxstring.h"

class NxConfig;
class NxCritSect;

// The kind word of every numbered file (stored in its header).
#define NX_FILE_LOG_KIND 1234u
// The largest size of one numbered file, and the default.
#define NX_FILE_LOG_MAX_SIZE 0x7FFF0000u
// The event type of file-log reports.
#define NX_EVENT_TYPE_DATA_DUMPER 0x10002u
// Stored entity types of this layer.
#define NX_LOG_ENTITY_DATA_DUMP_HEADER 3u
#define NX_LOG_ENTITY_STOP_SCAN 0x6001u

// The first entity of every numbered file a file log creates: the file's
// name and when it was created.
class NX_EXPORT NxDataDumpHeader : public NxBinaryLoggable {
 public:
  NxDataDumpHeader() = default;
  NxDataDumpHeader(const NxString& fileName, const NxDateTime& created);
  u32 EntityType() const override { return NX_LOG_ENTITY_DATA_DUMP_HEADER; }
  void* CreateOperation() override { return nullptr; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;

  NxString fileName;
  NxDateTime created{0, 0, 0, 0, 0, 0};
};

// The last entity the incremental backup writes into a file before it
// switches to the next one; a file always accepts it.
class NX_EXPORT NxReplicationSwitchMediumStamp : public NxBinaryLoggable {
 public:
  NxReplicationSwitchMediumStamp() = default;
  explicit NxReplicationSwitchMediumStamp(const NxDateTime& when) : time(when) {}
  u32 EntityType() const override { return NX_LOG_SWITCH_MEDIUM_MARK; }
  void* CreateOperation() override { return nullptr; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;

  NxDateTime time{0, 0, 0, 0, 0, 0};
};

// A stand-alone entity class with one u32 field; nothing writes it.
class NX_EXPORT NxStopScanEntity {
 public:
  virtual ~NxStopScanEntity() = default;
  virtual u32 EntityType() const { return NX_LOG_ENTITY_STOP_SCAN; }
  virtual void GetDesc(NxBinaryLoggableDesc**& list) const;

  u32 value = 0;
};

// The event of a file log: category 1 for a negative code, 2 for a
// positive one, 4 for 0; type 0x10002; the text streamed in.
class NX_EXPORT NxDataDumperEvent : public NxSimpleEvent {
 public:
  explicit NxDataDumperEvent(int code);
  NxDataDumperEvent(int code, unsigned int category);
};

// Maps entity types to their handlers (not owned).
class NX_EXPORT NxScanHandlerTable {
 public:
  // Enters the handler, replacing an earlier one; null removes it. 0.
  int Register(u32 type, NxLogDestinationScanHandler* handler);
  NxLogDestinationScanHandler* Find(u32 type) const;
  // The handler's result, or NX_LOG_NOT_HANDLED without one.
  int Handle(nx_log_entity_header_t* header, NxLogDestination* log) const;

 private:
  std::unordered_map<u32, NxLogDestinationScanHandler*> handlers_;
};

// One numbered file: a binary log file with the file log's kind word.
class NX_EXPORT NxDataDumperFile : public NxVioLogFile {
 public:
  NxDataDumperFile(unsigned maximum, NxTypeMgr* types)
      : NxVioLogFile(maximum, NX_FILE_LOG_KIND, types) {}
  ~NxDataDumperFile() override;
};

class NX_EXPORT NxFileLog : public NxLogDestination {
 public:
  // maximumSize 0: from the configuration (ConfigureFileLog), else the
  // default.
  explicit NxFileLog(unsigned int maximumSize);
  ~NxFileLog() override;
  NxFileLog(const NxFileLog&) = delete;
  NxFileLog& operator=(const NxFileLog&) = delete;

  // Open, the database form: the log `logName` of the database whose file
  // (or directory) is `base`; kind 1 marks a dictionary. fileNumber -1
  // opens the last file of the unbroken run from 0.
  NX_LOG_DESTINATION_OPERATIONS
  // The directory form: the log is the directory itself.
  virtual int Open(const NxString& directory, unsigned int fileNumber, NxBinaryLogFileMode mode);

  // Reads maximumFileSize for the log of a database from the process
  // configuration. 0.
  int ConfigureFileLog(const NxString& logName, const NxString& database);
  // The path of numbered file n; false when it would not fit in a path.
  bool GenerateFileName(std::string& name, unsigned int number) const;
  // The end of the unbroken run of files after the current one.
  int FindLastFile();
  // 0 when the file after the current one exists.
  int TestNextFile() const;
  int OpenPhysicalFile(NxBinaryLogFileMode openMode);
  int ClosePhysicalFile();
  // Storage codes to file-log codes; other codes unchanged.
  static int MapErrCodes(int code);

  unsigned int GetMaximumSize() const { return maximumSize; }
  unsigned int GetCurrentNumber() const { return currentNumber; }
  unsigned int GetLastNumber() const { return lastNumber; }

 private:
  static constexpr u32 kDumped = 1;
  static constexpr u32 kPulling = 2;
  static constexpr u32 kTimeStamps = 4;
  static constexpr u32 kEventLog = 8;

  int SetDestinationDirectory(const std::string& directory, NxBinaryLogFileMode openMode,
                              bool mayCreate);
  int DeleteFiles();
  int StepIntoNextFile(nx_log_entity_header_t* header);
  void ReportDirectory(const char* before, const std::string& directory, const char* after);

  NxDataDumperFile* file = nullptr;
  NxBinaryLogFileUser* cursor = nullptr;  // attached to file
  NxTypeMgr* typeMgr = nullptr;
  NxScanHandlerTable handlers;
  NxString destination;  // ends with "/"
  u32 maximumSize;
  u32 currentNumber = 0;
  u32 lastNumber = 0xFFFFFFFFu;
  u32 flags = 0;
  NxBinaryLogFileMode mode = NxBinaryLogFileReadOnly;
};

// A file log behind a light critical section "LogDest": every operation
// runs whole under it. Owns the log and the section.
class NX_EXPORT NxSynchronizedLogDestination : public NxLogDestination {
 public:
  explicit NxSynchronizedLogDestination(NxFileLog* log);
  ~NxSynchronizedLogDestination() override;
  NxSynchronizedLogDestination(const NxSynchronizedLogDestination&) = delete;
  NxSynchronizedLogDestination& operator=(const NxSynchronizedLogDestination&) = delete;

  NX_LOG_DESTINATION_OPERATIONS

  NxFileLog* GetFileLog() const { return log; }

 private:
  template <class F>
  int Locked(F&& f) const;

  NxFileLog* log;
  NxCritSect* section;
};

// One shared log of the manager.
struct NxLogFileMgrItem {
  NxLogDestination* log;  // owned
  NxString name;          // log name, or the directory of the directory form
  NxString base;
  int kind;  // 0 or 1: database form; 2: directory form
  NxBinaryLogFileMode mode;
  NxLogFileMgrItem* next;  // owned
  int users;
  ~NxLogFileMgrItem();
};

#define NX_FILE_LOG_DIRECTORY_KIND 2

class NX_EXPORT NxFileLogMgr {
 public:
  NxFileLogMgr() = default;
  // Destroys every shared log.
  ~NxFileLogMgr();
  NxFileLogMgr(const NxFileLogMgr&) = delete;
  NxFileLogMgr& operator=(const NxFileLogMgr&) = delete;

  // The database form: a log with the same name, base, kind and mode is
  // shared (one more user); otherwise a new one is opened. The open's
  // result (+380 and +381 included). Each log is given back with
  // UngetFileLog.
  int GetFileLog(const NxString& logName, const NxString& database, const NxString& base, int kind,
                 unsigned int fileNumber, NxBinaryLogFileMode mode, NxLogDestination*& log,
                 int synchronized);
  // The directory form; maximumSize 0: from the configuration.
  int GetFileLog(const NxString& directory, const NxString& database, const NxString& base,
                 unsigned int fileNumber, NxBinaryLogFileMode mode, NxLogDestination*& log,
                 int synchronized, unsigned int maximumSize);
  // One user less; the last closes and destroys the log (the close's
  // result). ERR_NX_ILLEGAL_USE for a log the manager does not know.
  int UngetFileLog(NxLogDestination* log);
  // Removes the files and the directory of a log that nobody uses:
  // ERR_NX_LOGMGR_ACCESS while it is registered.
  int DeleteFileLog(const NxString& directory, const NxString& base, int kind);
  // 1 when the directory log opens (or is registered) in that mode, else
  // the open's result.
  int IsLogAvailable(const NxString& directory, const NxString& base, NxBinaryLogFileMode mode);

  // The number of users of a registered log; 0 when unknown.
  int GetUserCount(const NxLogDestination* log) const;

 private:
  NxLogFileMgrItem* Find(const NxString& name, const NxString& base, int kind,
                         NxBinaryLogFileMode mode) const;
  int Register(NxFileLog* opened, const NxString& name, const NxString& base, int kind,
               NxBinaryLogFileMode mode, int synchronized, NxLogDestination*& log);

  NxLogFileMgrItem* first = nullptr;
};

#endif  // NX_INC_INTERNAL_NXFILELOG_H_
