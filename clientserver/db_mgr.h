// The server's table of open databases. Every client open goes through
// it: it finds or makes the descriptor of the database, books the
// client's open mode against the modes in use, and opens the database
// physically only for the first client; every close books the mode off
// and closes the database physically when the last client leaves. The
// ids handed to clients are slots of the table; a dictionary's id is its
// slot + 20000.
//
// Ownership: the table owns its descriptors, a descriptor its database
// object. The server keeps one table (NxMainServer::pdbmgr).
//
// Thread-safety: the table's section guards the list and the descriptors'
// reference counts; each descriptor's section guards its counts, modes
// and the physical open and close. Sections are taken in that order. At
// the concurrency level of one section for all both are that section.
#ifndef NX_CLIENTSERVER_DB_MGR_H_
#define NX_CLIENTSERVER_DB_MGR_H_

#include <atomic>
#include <string>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClassDict;
class NxCritSect;
class NxEncryptionDesc;
class NxMasterDict;
class NxParameterSet;

// The id that names no database.
constexpr u16 NxDB_NO_ID = 65535;
// Added to a dictionary's slot to make its id.
constexpr u16 NxDB_DICTIONARY_ID_OFFSET = 20000;

// Flags of NxDBMgr::Open.
constexpr u8 NxDBMGR_CREATE = 0x1;      // create the database
constexpr u8 NxDBMGR_DICTIONARY = 0x2;  // the database is a dictionary

// The report name of an open mode ("RD", "RDWR", ..., "UNKNOWN").
NX_EXPORT const char* NxOpenModeName(u16 mode);

enum NxBaseOpenResultMode {
  NxBOR_EMPTY = 0,
  NxBOR_OPEN = 1,         // the open database
  NxBOR_FAILED_BASE = 2,  // the database object of a failed first open, owned here
  NxBOR_NAMES = 3,        // names only
};

// The outcome of an open for its caller. Not thread-safe.
class NX_EXPORT NxBaseOpenResult {
 public:
  NxBaseOpenResult() = default;
  NxBaseOpenResult(const NxBaseOpenResult&) = delete;
  NxBaseOpenResult& operator=(const NxBaseOpenResult&) = delete;
  // Destroys a database object of kind 2.
  virtual ~NxBaseOpenResult();
  // Keeps the database (kind 1 or 2) and its logical dictionary name.
  virtual void FillResult(NxBase* base, NxBaseOpenResultMode kind);

  // Empty again; a database object of kind 2 is destroyed.
  void Clear();
  // Kind 3 with these names.
  void FillResult(const NxString& server, const NxString& dbName, const NxString& physical);

  // Taken from the database for kinds 1 and 2, else from the stored names.
  NxString GetServerName() const;
  NxString GetDbName() const;
  NxString GetPhysicalDBName() const;
  NxString GetLogicalDBName() const;
  NxString GetLogicalDictName() const;
  NxBaseOpenResultMode Kind() const { return kind; }
  NxBase* Base() const { return base; }

 protected:
  NxBaseOpenResultMode kind = NxBOR_EMPTY;
  NxString serverName;
  NxString dbName;
  NxString physicalName;
  NxString logicalName;
  NxBase* base = nullptr;  // owned for kind 2 only
  NxString logicalDictName;
};

// The descriptor of one database of the table. Callers hold the
// descriptor's section (BeginCriticalSection) around every operation but
// the constructor.
class NX_EXPORT NxDBdsc {
 public:
  NxDBdsc(const NxString& logicalName, const NxString& physicalName, short masterId);
  // Destroys the database object and the kept encryption description.
  ~NxDBdsc();
  NxDBdsc(const NxDBdsc&) = delete;
  NxDBdsc& operator=(const NxDBdsc&) = delete;

  // Counts, modes and properties back to those of an unused descriptor.
  void Init();
  // The physical open for the first opener, else the mode booking and the
  // encryption match. 0 (or another non-negative answer of the open) or
  // an error.
  int Open(const NxString& serverName, const NxString& name, u8 flags, u16 mode, u16 runningMode,
           NxClassDict* dict, const NxParameterSet* params, NxEncryptionDesc* encryption,
           NxEncryptionDesc* secondEncryption, u16 withoutReplication, u16 openOption,
           NxMasterDict* master, short dbid);
  // One logical close; the last closes the database physically.
  int Close(short dbid, u16 mode);
  int ChangeOpenMode(u16 oldMode, u16 newMode);
  // Books a mode on or off: 0 or ERR_NX_NO_ACCESS, nothing changed then.
  int SetOpenModeCount(u16 mode);
  int UnsetOpenModeCount(u16 mode);
  // 0 for the reader modes 1 and 17, else 1.
  static int GetPos(u16 mode);
  // 2 for a set flag, else 1.
  static int GetMode(int flag);
  // The report lines of the descriptor, written to the console.
  void Show(short slot) const;
  void BeginCriticalSection();
  void EndCriticalSection();

  // Property bits.
  static constexpr u32 kSharedReadWrite = 0x1;
  static constexpr u32 kOpenInProgress = 0x2;
  static constexpr u32 kDictionary = 0x4;
  static constexpr u32 kEncrypted = 0x8;
  static constexpr u32 kHidden = 0x10;

  NxString logicalName;
  NxString physicalName;
  NxBase* base = nullptr;  // owned
  u32 referenceCount = 0;  // guarded by the table's section
  u32 openCount = 0;
  u16 currentMode = 0;
  u16 masterId = NxDB_NO_ID;
  // The identity bits (kDictionary, kHidden) are set when the descriptor is
  // made, under the table's section, and stay; the table's search reads
  // them while an opener changes the others under the descriptor's own.
  std::atomic<u32> properties{0};
  u32 readCount = 0;
  u32 writeCount = 0;
  NxEncryptionDesc* encryption = nullptr;  // owned: the first opener's
  int openError = 0;

 private:
  // Steps of the first open: make the object, open it, retry a dictionary
  // that turns out to be a master dictionary.
  int PhysicalOpen(const NxString& serverName, const NxString& name, u8 flags, u16 mode,
                   u16 physicalMode, u16 runningMode, NxClassDict* dict,
                   const NxParameterSet* params, NxEncryptionDesc* encryption,
                   NxEncryptionDesc* secondEncryption, u16 withoutReplication, u16 openOption,
                   NxMasterDict* master, short dbid);
  int EncryptionMatches(const NxEncryptionDesc* given) const;

  NxCritSect* section;
  bool ownSection;
};

class NX_EXPORT NxDBMgr {
 public:
  explicit NxDBMgr(NxString& serverName);
  // Closes every database still open and destroys the descriptors.
  ~NxDBMgr();
  NxDBMgr(const NxDBMgr&) = delete;
  NxDBMgr& operator=(const NxDBMgr&) = delete;

  // Opens `name` (or, with an empty name, the database of id `dbid`).
  // `dbid` out: the id, or 65535 on failure. With `managerLockHeld` the
  // caller entered the table's section, and Open leaves it before the
  // physical open. Physical names outside the configured database roots,
  // and names with a ".." component, are refused with ERR_NX_NO_ACCESS
  // before anything is opened or made. 0 (or another non-negative answer
  // of the open), WRN_NX_CUT_CYCLE for an open that re-enters itself, or
  // an error.
  int Open(const NxString& name, short& dbid, NxBaseOpenResult* result, u8 flags, u16 mode,
           u16 runningMode, NxClassDict* dict, const NxParameterSet* params,
           NxEncryptionDesc* encryption, NxEncryptionDesc* secondEncryption,
           u16 withoutReplication, u16 openOption, u16 managerLockHeld);
  // 0, also for an id whose slot is empty.
  int Close(short dbid, u16 mode);
  int ChangeOpenMode(short dbid, u16 oldMode, u16 newMode);
  // The open count, 0 without a descriptor.
  u32 GetOpenCount(short dbid);
  // Opens the dictionary for reading; UngetDictionary closes it again.
  int GetDictionary(const NxString& name, NxClassDict*& dict);
  int UngetDictionary(NxClassDict* dict);
  // The report of the table, written to the console.
  void Show();
  void BeginCriticalSection();
  void EndCriticalSection();

  // The roots that physical names must lie in: the directories of the
  // server key "databaseDirectory" (servers\nxserver, then global; the
  // kernel's database directory otherwise), else the working directory.
  static std::vector<std::string> DatabaseRoots();
  // 0 when the absolute name lies within one of the roots and no
  // component of `logical` or `absolute` is "..", else ERR_NX_NO_ACCESS.
  static int ConfineToRoots(const std::string& logical, const std::string& absolute);
  // The absolute server path a database name maps to (the open's mapping).
  static NxString AbsoluteName(const NxString& name, u16 mode);
  // ConfineToRoots for a name a client gave, mapped as an open maps it.
  static int ConfineName(const NxString& name);
  // Whether a descriptor of the table names the database (its logical or
  // physical name). REQUIRES: the table's section is held.
  bool IsOpen(const NxString& name);

 private:
  // The slot of an id (a dictionary's id less 20000).
  static int SlotOf(short dbid);
  // Takes one reference off; at 0 destroys the descriptor and empties its
  // slot. REQUIRES: the table's section is held.
  void Release(int slot);

  NxString serverName;
  std::vector<NxDBdsc*> descriptors;  // guarded by section; an empty slot holds null
  NxCritSect* section;
  bool ownSection;
};

#endif  // NX_CLIENTSERVER_DB_MGR_H_
