// The root object of a running kernel: it owns the configuration, the list
// of open bases with their link counts, the index key extractors, the list
// of locked bases, the module manager and the replica manager, and carries
// the process defaults the bases read. Start-up makes it and stores it in
// the process's root pointer (NxBase::NIXO()); shut-down destroys it.
//
// The base calls take their names as NxString; the other text parameters
// are std::string.
//
// Thread-safe: the base lists and link counts are guarded by the root's
// section (BeginCriticalSection); the hook setters take no lock.
#ifndef NX_INC_NXROOT_H_
#define NX_INC_NXROOT_H_

#include <atomic>

#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxstring.h"
#include "inc/nxexport.h"
#include "inc/nxtransreshandle.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class NxAssoc;
class NxBaseDesc;
class NxConfig;
class NxDateTime;
class NxDllManager;
class NxFileLogMgr;
class NxIndexKeyExtractor;
class NxLogin;
class NxReplicaManager;
class NxThreadMgr;
class NxTransaction;
class NxTransactionResource;

// How transactions are chosen.
enum NxTransactionBehavior : i32 {
  NxTransactionByBase = 0,
  NxTransactionByThread = 1,
  NxTransactionByObject = 2,
};

// Where a server name leads.
using NxBackend = u32;
constexpr NxBackend NxBackend_NIXO = 0x1;
constexpr NxBackend NxBackend_Server = 0x2;
constexpr NxBackend NxBackend_SQL = 0x8;
constexpr NxBackend NxBackend_DB2 = 0x10;
constexpr NxBackend NxBackend_ORACLE = 0x20;
constexpr NxBackend NxBackend_MSSQL = 0x40;

// Kind masks of the base searches.
constexpr int NxKindDatabase = 1;
constexpr int NxKindDictionary = 2;
constexpr int NxKindWorkspace = 4;
constexpr int NxKindMasterDict = 8;
// The same bits as the look-up flags of the root's base searches.
constexpr int NxLOOKUP_BASE = NxKindDatabase;
constexpr int NxLOOKUP_DICTIONARY = NxKindDictionary;
constexpr int NxLOOKUP_WORKSPACE = NxKindWorkspace;
constexpr int NxLOOKUP_MASTERDICT = NxKindMasterDict;

// One entry of a base list. A placeholder (no base, state NxDELETED) keeps
// the base handles that refer to it valid after the base closed; an entry
// in state NxDELETED that still names its base is that of a base whose
// last link went and which is being destroyed: no search finds it.
class NX_EXPORT NxBaseListItem : public NxLinkedListItem {
 public:
  explicit NxBaseListItem(NxBase* b);
  ~NxBaseListItem() override;

  NxBase* base;
  NxBaseState state;
};

class NX_EXPORT NxBaseList {
 public:
  NxBaseList() = default;
  NxBaseList(const NxBaseList&) = delete;
  NxBaseList& operator=(const NxBaseList&) = delete;
  virtual ~NxBaseList();

  // 0 and the first matching base (see NxRoot::GetBase), or -502.
  int Search(const NxString& server, const NxString& name, int kind, NxBase** found,
             const NxString* physicalName, const NxMasterDict* master);
  // Appends an item for the base; ERR_NX_DUPLICATE_ENTRY and a null item
  // when one refers to it already.
  int Insert(NxBase* base, NxBaseListItem*& item);
  // Removes and deletes the base's item; -502 when none refers to it.
  int Delete(NxBase* base);
  // Turns the base's item into a placeholder; -502 when none refers to it.
  int SetInvalid(NxBase* base);
  // Destroys the plain databases first, then all other bases.
  void CloseBases();
  // The item that refers to the base, or null.
  NxBaseListItem* Find(const NxBase* base) const;
  // The item whose base is this one or has its physical or logical name.
  NxBaseListItem* FindLockedBase(const NxBase* base) const;
  unsigned short IsLocked(const NxBase* base) const { return FindLockedBase(base) != nullptr; }

  NxBaseListItem* GetFirst() const { return static_cast<NxBaseListItem*>(list_.GetHead()); }
  static NxBaseListItem* GetNext(const NxBaseListItem* item) {
    return static_cast<NxBaseListItem*>(item->GetNext());
  }
  u16 GetCount() const { return count_; }
  void Append(NxBaseListItem* item) { list_.Append(item); }
  // Counts the bases that left the list (Delete and SetInvalid), without
  // the list's section: a base found in the list before is still in it
  // while the count stays.
  u32 Departures() const { return departures_.load(std::memory_order_acquire); }

 private:
  NxLinkedList list_;
  u16 count_ = 0;
  std::atomic<u32> departures_{0};
};

class NX_EXPORT NxRoot {
 public:
  using RepairLinkFunc = int (*)(NxString& server, NxString& name, int error);
  using UserNameFunc = int (*)(std::string& user, std::string& password, int error);

  // Takes the configuration.
  explicit NxRoot(NxConfig* config);
  NxRoot(const NxRoot&) = delete;
  NxRoot& operator=(const NxRoot&) = delete;
  // Closes every open base, releases the replica manager, removes and
  // deletes the configuration. The module manager stays for DeinitNIXO.
  ~NxRoot();

  // Bases. Each get answers the link count (1 or more) or a negative code;
  // the base is released with the matching unget, which answers the
  // remaining count and destroys the base at 0.
  int GetBase(const NxString& server, const NxString& name, unsigned short useFactory,
              NxBase*& base, NxOpenMode mode, NxClassDict* dict);
  int GetBase(const NxString& server, const NxString& name, NxBase*& base,
              NxOpenMode mode, NxClassDict* dict);
  int CreateNewBase(const NxString& server, const NxString& name, NxBase*& base,
                    NxOpenMode mode, unsigned short useFactory, NxClassDict* dict);
  int UngetBase(NxBase* base);
  int GetDictionary(const NxString& server, const NxString& name, unsigned short useFactory,
                    NxClassDict*& dict, NxOpenMode mode, NxMasterDict* master);
  int GetDictionary(const NxString& server, const NxString& name,
                    unsigned short useFactory, NxClassDict*& dict);
  int GetDictionary(const NxString& server, const NxString& name, NxClassDict*& dict);
  int GetDictionary(NxClassDict* dict);
  int CreateNewDictionary(const NxString& server, const NxString& name, NxClassDict*& dict,
                          NxOpenMode mode, unsigned short useFactory, NxMasterDict* master);
  int UngetDictionary(NxClassDict* dict);
  void DestroyDictionary(NxClassDict* dict);
  int GetWorkspace(NxBase* parent, const NxString& server, const NxString& name,
                   NxWorkspace*& ws);
  int CreateNewWorkspace(NxBase* parent, const NxString& server, const NxString& name,
                         NxWorkspace*& ws);
  int UngetWorkspace(NxWorkspace* ws);
  void DestroyWorkspace(NxWorkspace* ws);
  void DestroyBase(NxBase* base);
  int AddBase(NxBase* base, NxBaseListItem*& item);
  int RemoveBase(NxBase* base);
  unsigned short IsOpen(const NxString& logicalName, NxBase** base);
  unsigned short IsOpen(const NxString& logicalName, int kind, NxBase** base);
  unsigned short IsOpen(const NxString& server, const NxString& name, NxBase** base);
  unsigned short IsOpen(const NxString& server, const NxString& name, int kind,
                        NxBase** base);
  // The open base whose database was created at `created` (a workspace's
  // parent is known by its creation time).
  unsigned short IsOpen(const NxDateTime& created, NxBase** base);
  int DeleteUnusedBases();
  int ShowLinkCounts();
  int LockBase(NxBase* base);
  int UnlockBase(NxBase* base);
  unsigned short IsBaseLocked(NxBase* base);

  // The calling thread's current transaction. With the behaviour by base
  // SetCurrentTransaction does nothing and answers null.
  NxTransaction* SetCurrentTransaction(const NxTransaction* t);
  NxTransaction* CurrentTransaction();

  // Live transaction resources, under section 24 of the global thread
  // manager. AddTransRes makes and lists an item for the resource; on a
  // duplicate (ERR_NX_DUPLICATE_ENTRY) the new item is deleted and `item`
  // is null. RemoveTransRes (-502 for a null or unlisted resource) only
  // invalidates the item when `keepHandle` is set or destroyHandleItems is
  // 0, so that handles on it read null; otherwise it frees the item.
  int AddTransRes(NxTransactionResource* resource, NxTransResListItem*& item);
  int RemoveTransRes(NxTransactionResource* resource, unsigned short keepHandle);
  NxTransResListItem* GetTransResListItem(const NxTransactionResource* resource);
  void IncrementNumTransactions();
  // 1 when a live resource belongs to the transaction.
  unsigned short TransactionIsValid(NxTransaction* transaction);

  // Takes the new configuration's file into the root's configuration and
  // answers the root's configuration; the caller deletes the given one when
  // another object comes back.
  NxConfig* MergeConfig(NxConfig* config);
  std::string GetConfigFileName();
  NxBackend GetBackendType(const std::string& server);

  int SetDefaultClientName(const std::string& name);
  unsigned short UsesOldNullValues();
  NxAssoc* GetAssoc();
  RepairLinkFunc SetRepairLink(RepairLinkFunc f);
  UserNameFunc SetUserNameFunction(UserNameFunc f);
  NxLogin* RegisterLoginCallback(NxLogin* login);
  // The registered login object's callback, else the user-name hook: 1
  // with user and password, 2 when cancelled.
  int CallLoginFunc(std::string& user, std::string& password, int error, const NxBaseDesc* desc);
  // The default user-name hook: asks on the standard error stream and reads
  // standard input, the password without echo on a terminal.
  static int GetUserName(std::string& user, std::string& password, int error);
  static int RepairLink(NxString&, NxString&, int);
  static int MapName(const std::string&, const std::string&, std::string&);

  // Index key extractors by name; the list does not own them.
  int AppendIndexExtractor(NxIndexKeyExtractor& x);
  NxIndexKeyExtractor* GetIndexExtractor(const std::string& name);
  int RemoveIndexExtractor(NxIndexKeyExtractor& x);

  unsigned short FindSchemaWithLoadedFactory(const std::string& name);
  int AddSchemaWithLoadedFactory(std::string& name);

  int GetReplicaManager(NxReplicaManager*& manager);

  // Section 0 of the process (start and stop, modules, the base lists);
  // a null label names the root's own operation. Recursive.
  static void BeginCriticalSection(const char* label);
  static void EndCriticalSection(const char* label);
  static NxThreadMgr* ThreadMgr();

  RepairLinkFunc RepairLinkFunction;
  UserNameFunc UserNameFunction;
  NxBaseList openBases;
  // Items of all transaction resources; freed with the root.
  NxTransResList transResources_;
  std::vector<NxIndexKeyExtractor*> indexExtractors;
  u32 flags = 0;
  i32 initCount = 1;
  std::string defaultClientName;
  std::string ConfigFileName;
  NxConfig* config;
  NxThreadMgr* threadManager = nullptr;
  NxDllManager* dllManager;
  NxFileLogMgr* fileLogMgr = nullptr;
  NxTransactionBehavior transactionBehavior = NxTransactionByBase;
  NxLogin* LoginObject = nullptr;
  NxReplicaManager* pReplicaManager = nullptr;
  NxBaseList lockedBases;
  std::vector<std::string> schemasWithLoadedFactories;
  i32 clientConcurrencyLevel = 0;
};

// Holds the root's section for a scope.
class NX_EXPORT NxRootSection {
 public:
  explicit NxRootSection(const char* label) : label_(label) {
    NxRoot::BeginCriticalSection(label_);
  }
  ~NxRootSection() { NxRoot::EndCriticalSection(label_); }
  NxRootSection(const NxRootSection&) = delete;
  NxRootSection& operator=(const NxRootSection&) = delete;

 private:
  const char* label_;
};

// 1 when two base names are the same base, 0 otherwise. Flag 1 takes
// "_objects" as the data-file marker in place of "objects"; flag 2 compares
// without regard to case. A marker counts only where it starts the last
// path component.
NX_EXPORT int CmpBaseNames(const NxString& a, const NxString& b, unsigned short flags);

// The process's root; null while the kernel is not started.
NX_EXPORT extern NxRoot* pNIXO;

// The broker of the replica manager on the process's root.
NX_EXPORT int GetReplicaManager(NxReplicaManager*& manager);

#endif  // NX_INC_NXROOT_H_
