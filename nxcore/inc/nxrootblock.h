// The root block: the first record of every data file (a database's, a
// dictionary's or a workspace's), with the file's format, the kernel
// version it needs, the database properties, the ids of the internal
// records, the first user object id and the last fetchable id, the
// dictionary's names and version, the time stamps and the type manager
// version, under a checksum. NxRootBlock holds it in memory, owns the open
// data file (ZIRO) and this process's entry in the database lock file.
//
// The replicator switch creates, owns and destroys it and forwards the data
// file's storage transaction events to it. Not thread-safe: used under the
// administration's and the switch's locks; block-file calls run between
// ZIRO::BeginSync and EndSync.
#ifndef NX_NXCORE_INC_NXROOTBLOCK_H_
#define NX_NXCORE_INC_NXROOTBLOCK_H_

#include "inc/internal/nxbks.h"
#include "inc/nxadmprops.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxparamobj.h"  // NxRootBlock_GetNeededBuild
#include "inc/nxstring.h"
#include "inc/tools/nxlinkedlist.h"
#include "nxcore/inc/nxbaselocation.h"
#include "sys/nxplatform.h"

class NxBase;
class NxEncryption;
class NxReplicatorSwitch;
class NxTransactionContext;
class TransactionCallback;
class TransactionManager;
class ZIRO;

// Internal record slots. Slot 0 is the root block's own record id.
constexpr u32 NxIR_OWN_ADDR = 0;
constexpr u32 NxIR_BASEDIR = 1;
constexpr u32 NxIR_REVLOG = 2;
constexpr u32 NxIR_DICTSTUB = 3;
constexpr u32 NxIR_REVCHGLOG = 4;
constexpr u32 NxIR_CLID_MAP_TABLE = 5;
constexpr u32 NxIR_RUNTIME = 6;
constexpr u32 NxIR_REPLICATION_REG = 7;
constexpr u32 NxIR_INDEX_DESC = 8;
constexpr u32 NxIR_SCHEDULER_DESC = 9;
constexpr u32 NxIR_AUTO_VALUE = 10;
constexpr u32 NxIR_DIM = 11;

// Format versions of the stored root block. Stored on disk.
constexpr u32 NxDBMAJOR_VERSION = 0x900;
constexpr u32 NxDBVERSION = NxDBMAJOR_VERSION + 0x18;  // 2328
// Kernel versions, packed (major 4 bits, minor 4, release 8, build 16).
constexpr u32 NxKERNEL_BUILD = 0xC00200E5;        // 12.0.2.229, this kernel
constexpr u32 NxCREATED_NEEDED_BUILD = 0xA0000028;  // 10.0.0.40, written on new files

// The fields of the stored record, as the switch reads them.
struct NX_EXPORT NxRootBlockFields {
  u32 version = 0;               // format of the stored root block
  u32 compatibilityVersion = 0;  // oldest format able to read it; 0 writes 2328
  NxString dictLogicalName;      // or a dictionary's first identification string
  NxString dictPhysicalName;     // or its second
  NxObjId firstUserSurr;         // B part always 0
  u16 dbProperties = 0;          // NxADM_* bits
  NxDateTime creationTime{0, 0, 0, 0, 0, 0};
  NxDateTime modificationTime{0, 0, 0, 0, 0, 0};
  NxDateTime parentBaseTime{0, 0, 0, 0, 0, 0};
  NxString parentBaseName;
  u16 typeMgrVersion = 5;
  NxDictVersInfo dictVersInfo;
  u32 internalRecordIds[NxIR_DIM] = {};
  u32 neededBuild = 0;
  u16 convert2DupTree = 0;
  u32 checksum = 0;
  NxObjId lastFetchableSurr;  // B part always 0
};

// One way of reaching an application that has a database open.
class NX_EXPORT NxLF_Protocol : private NxLinkedListItem {
 public:
  NxLF_Protocol() = default;
  ~NxLF_Protocol() override;
  NxLF_Protocol* Next() const;

  NxString protocolName;
  NxString hostName;
  NxString third;
  NxString serviceName;
  NxString fifth;

 private:
  friend class NxLF_Apps;
};

// One application listed in a lock file. Owns its protocols.
class NX_EXPORT NxLF_Apps : private NxLinkedListItem {
 public:
  NxLF_Apps() = default;
  ~NxLF_Apps() override;
  NxLF_Apps* Next() const;
  NxLF_Protocol* FirstProtocol() const;
  void AppendProtocol(NxLF_Protocol* protocol);
  u32 NumProtocols() const;

  NxString logicalName;
  NxString physicalName;
  i16 openMode = 0;

 private:
  friend class NxLockFileInfo;
  NxLinkedList protocols;
};

// The contents of one lock file, applications in file order; owns them.
class NX_EXPORT NxLockFileInfo : private NxLinkedList {
 public:
  NxLockFileInfo() = default;
  ~NxLockFileInfo() override;
  NxLF_Apps* First() const;
  void Append(NxLF_Apps* app);
  // Unlinks and deletes the application.
  void Delete(NxLF_Apps* app);
  u32 Num() const;
};

// What the data file says of its records: the allocation unit (bytes of a
// cluster) and the length of a record's header.
struct NxDBStat {
  u32 clusterSize = 0;
  u16 recordHeaderSize = 0;
};

class NX_EXPORT NxRootBlock : public NxRootBlockFields {
 public:
  // An empty root block for the base (not owned): data file name = the
  // base's physical name, creation time now, type manager version 5, last
  // fetchable id the start of temporary ids minus one.
  explicit NxRootBlock(NxBase* base);
  // Closes and destroys an open data file.
  ~NxRootBlock();
  NxRootBlock(const NxRootBlock&) = delete;
  NxRootBlock& operator=(const NxRootBlock&) = delete;

  // Creates the data file with its root block. `dictionaryId` must be 0
  // or above 10. `templateBlock` is the root block of the database being
  // reorganised when the reorganisation copy is created.
  int Create(u32 dictionaryId, u32 typeMgrVersion, NxBaseLocation location,
             NxRootBlock* templateBlock, NxEncryption* encryption);
  // Opens the data file and enters this process in the lock file; does
  // not read the root block. 0, a positive result of the block-file open
  // (recovery ran), or an error.
  int Open(NxBaseLocation location, NxEncryption* encryption);
  // Reads and checks the stored root block; its first user id goes to the
  // argument. A damaged record changes nothing in memory.
  int ReadRootBlock(NxObjId& firstUserId);
  // Stores the root block with the argument as first user id, in the
  // storage transaction of `context` (null: the base's current resource,
  // else the block's own context).
  int WriteRootBlock(NxObjId& firstUserId, NxTransactionContext* context = nullptr);
  int Flush(NxTransactionContext* context = nullptr);
  int Flush4Close(NxReplicatorSwitch* sw);
  int Close();

  // Storage transaction events of the data file. A commit writes the
  // dirty root block inside the committing transaction (`committing`;
  // null: the block's context), whichever context began it.
  int StartedTransaction();
  int StartCommittingTransaction(NxTransactionContext* committing = nullptr);
  int CommittedTransaction();
  int AbortedTransaction();
  int SetCallback(TransactionCallback* callback);
  int FlushFile();
  int Sync();
  int ShrinkMemory(int level);

  // The data file's status: ERR_NX_NOT_OPENED without one, else its
  // status call's error or 0.
  int GetDBStatus(NxDBStat& status) const;
  int IsInternalRecord(u32 recordId) const;
  int NumInternalRecord() const { return static_cast<int>(NxIR_DIM); }
  u32 GetInternalRecordId(u32 slot) const;
  void SetInternalRecordId(u32 slot, u32 recordId);
  int GetLastFetchableSurr(NxObjId& id) const;
  int SetLastFetchableSurr(const NxObjId& id);
  int SetFirstUserSurr(const NxObjId& id);
  void SetDBDictionary(const NxString& logical, const NxString& physical);
  void GetDBDictionary(NxString& logical, NxString& physical) const;
  int SetDictId(const NxString& first, const NxString& second);
  int GetDictId(NxString& first, NxString& second) const;
  int SetConvert2DupTree(u16 on);

  // The lock file.
  int CreateLockFile();
  int UnlinkLockFile();
  static int WriteLockFileEntries(NxFileHandle handle, NxLockFileInfo* info);
  static int ReadLockFileEntries(NxFileHandle handle, NxLockFileInfo*& info);
  static int GenLockFileName(const NxString& dataFileName, NxString& base, NxString& extension);
  static int DeleteLockFile(const NxString& dataFileName);
  static int HasLockFile(const NxString& dataFileName);
  static int GetLockFileInfo(const NxString& dataFileName, NxLockFileInfo*& info);

  NxBase* GetBase() const { return base; }
  ZIRO* GetDataFile() const { return dataFile; }
  // The storage transactions of this block's data file, set before Create
  // (not owned); none: the base's internal transactions.
  void SetTransactionManager(TransactionManager* manager) { ownManager = manager; }
  // The context of this block's storage work: the base's current resource,
  // else the block's own.
  NxTransactionContext* Context();
  const NxString& GetDataFileName() const { return dataFileName; }
  u16 IsDirty() const { return dirty; }
  // Whether Open found a re-encryption's data file already wholly on the
  // target encryption (the run's final commit went through): the file then
  // reads with the target alone.
  u16 IsRecodingDone() const { return recodingDone; }
  // Makes the next flush write the root block (a field changed in place).
  void MarkDirty() { dirty = 1; }
  // Bits of the internal records the administration saves before commit.
  u32 internalRecordMask = 0;

 private:
  TransactionManager* Manager();
  // WriteRootBlock in the storage transaction of exactly `context`, null
  // included (a transaction the block file began for itself).
  int WriteRootBlockAs(NxObjId& firstUserId, NxTransactionContext* context);
  int ReadStored(NxRootBlockFields& stored);
  // The reader of the formats up to 1295.
  int ReadOlder(const u8* record, u32 length, NxRootBlockFields& stored);
  // The lock file name of the data file; "" when none can be built.
  static NxString LockFileName(const NxString& dataFileName);

  NxBase* base;
  ZIRO* dataFile = nullptr;  // owned
  u16 recodingDone = 0;
  NxString dataFileName;
  u16 dirty = 0;
  // Used for storage work while the base has no transaction resource.
  NxTransactionContext* ownContext;
  TransactionManager* ownManager = nullptr;
};

#endif  // NX_NXCORE_INC_NXROOTBLOCK_H_
