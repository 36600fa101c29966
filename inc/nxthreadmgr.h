// The thread manager: the numbered critical sections and the reader/writer
// mutex with which the kernel and the plug-ins serialise their work. The
// concurrency level, fixed at construction, decides which locks are real:
// 0 none, 4 one section for every number, 9 every section and the
// reader/writer mutex, 12 as 9 with writers serialised by section 25 while
// flagged writers enter the mutex as readers.
//
// Thread-safe: the manager's fields are written only while it is made and
// destroyed. Owns its sections and its reader/writer mutex (also one the
// caller supplied).
#ifndef NX_INC_NXTHREADMGR_H_
#define NX_INC_NXTHREADMGR_H_

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxRW_Mutex;
class NxTransaction;
class NxTransactionResource;

// Concurrency levels.
#define NxTHREADMGR_NONE_CS 0u
#define NxTHREADMGR_ONE_CS 4u
#define NxTHREADMGR_ALL_CS 9u
#define NxTHREADMGR_LESS_EXCLUSIVE_COMMIT 12u

// The numbered sections.
#define NxCS_ROOT_OBJECT 0u
#define NxCS_LOAD_CD 1u
#define NxCS_CALLBACK_MGR 2u
#define NxCS_CRYPT 3u
#define NxCS_BUILD_QTREE 4u
#define NxCS_LBUCKET_LISTS 5u
#define NxCS_REG 6u
#define NxCS_LBUCKET_INDEX 7u
#define NxCS_BUFFER_COLL 8u
#define NxCS_OBJ_MGR 9u
#define NxCS_ON_DEMAND 10u
#define NxCS_NX_MGR 11u
#define NxCS_NX_OBJECT 12u
#define NxCS_ADMIN 13u
#define NxCS_DEFAULTS 14u
#define NxCS_RESERVED 15u
#define NxCS_NIXO_CFG 16u
#define NxCS_BUCKET_MAP 17u
#define NxCS_COMPARE_OBJECT 18u
#define NxCS_OQL 19u
#define NxCS_TRANS_IDX 20u
#define NxCS_ACCESS_PATHS 21u
#define NxCS_BASE_INTERNALS 22u
#define NxCS_CALLBACK_ID 23u
#define NxCS_NX_BASE_LISTS 24u
#define NxCS_SERVER_WRITER 25u
#define NxCS_UNLOCK_WATCH_TREE 26u
#define NxCS_COUNT 27

class NX_EXPORT NxThreadMgr {
 public:
  NxThreadMgr(NxBase* base, unsigned int level);
  // A null mutex makes a new one.
  NxThreadMgr(NxBase* base, unsigned int level, unsigned int disableMask, NxRW_Mutex* mutex);
  // No base, level 9, disable mask 0.
  NxThreadMgr();
  virtual ~NxThreadMgr();
  // Writes the manager's locks and their state to the console stream
  // (nothing at level 0).
  virtual void PrintStatus();

  // The caller's name is for diagnostics and not used. At levels where
  // nothing happens the operations return the level. Inline: every guard
  // of the kernel and the plug-ins enters through them, many times per
  // stored object. REQUIRES: n < 27.
  int BeginCriticalSection(unsigned int n, const char*) { return Enter(n); }
  int EndCriticalSection(unsigned int n, const char*) { return Leave(n); }
  int BeginCriticalSection(unsigned int n, unsigned long long, const char*) { return Enter(n); }
  int EndCriticalSection(unsigned int n, unsigned long long, const char*) { return Leave(n); }
  // The do-nothing section at level 0, the single one at level 4, else
  // section n. REQUIRES: n < 27.
  NxCritSect* GetCriticalSection(unsigned int n, unsigned long long key);

  int BeginReader(const char* caller, const NxTransaction* t, NxTransactionResource** r);
  int EndReader(const char* caller, NxTransactionResource* r);
  int BeginWriter(const char* caller, unsigned short flag, const NxTransaction* t,
                  NxTransactionResource** r);
  int EndWriter(const char* caller, unsigned short flag, NxTransactionResource* r);
  int BeginAdmin(const char* caller);
  int EndAdmin(const char* caller);
  int UpgradeWriter(const char* caller, NxTransactionResource* r);
  int UpgradeToRealWriter(const char* caller, NxTransactionResource* r);
  int DowngradeWriter(const char* caller, NxTransactionResource* r);
  // True at level 0, where every caller counts as the writer.
  bool IsWriter() const;

  bool HasNoneCS() const { return concurrencyLevel == NxTHREADMGR_NONE_CS; }
  bool HasOneCS() const { return concurrencyLevel == NxTHREADMGR_ONE_CS; }
  bool HasAllCS() const { return concurrencyLevel == NxTHREADMGR_ALL_CS; }
  bool HasLessExclusiveCommit() const { return concurrencyLevel > 11; }
  static unsigned int GetNoneCS() { return NxTHREADMGR_NONE_CS; }
  static unsigned int GetOneCS() { return NxTHREADMGR_ONE_CS; }
  static unsigned int GetAllCS() { return NxTHREADMGR_ALL_CS; }
  static unsigned int GetLessExclusiveCommit() { return NxTHREADMGR_LESS_EXCLUSIVE_COMMIT; }
  unsigned int GetConcurrencyLevel() const { return concurrencyLevel; }
  unsigned int GetDisableMask() const { return disableMask; }
  NxRW_Mutex* GetRWMutex() const { return rwMutex; }

  // Builds the locks; called by every constructor.
  void Init();

  NxThreadMgr(const NxThreadMgr&) = delete;
  NxThreadMgr& operator=(const NxThreadMgr&) = delete;

 private:
  bool UsesRWMutex() const { return concurrencyLevel >= 5; }
  bool UsesServerWriter() const { return concurrencyLevel >= 12; }
  int Enter(unsigned int n) {
    NxCritSect* section = numbered_[n];
    if (section == nullptr) return static_cast<int>(concurrencyLevel);
    section->Begin();
    return 0;
  }
  int Leave(unsigned int n) {
    NxCritSect* section = numbered_[n];
    if (section == nullptr) return static_cast<int>(concurrencyLevel);
    section->Exit();
    return 0;
  }

  NxRW_Mutex* rwMutex;         // owned
  NxCritSect** sections = nullptr;  // owned, sectionCount entries
  NxBase* base;
  u32 concurrencyLevel;
  i32 sectionCount = 0;
  u32 disableMask;
  // The section each number enters: none at level 0, the single one at
  // level 4, else its own (one of `sections`). Filled by Init.
  NxCritSect* numbered_[NxCS_COUNT] = {};
};

// The first manager initialised in the process (null before). It stays
// registered; it must not be used after it was destroyed.
NX_EXPORT NxThreadMgr* MainThreadMgr();

// The process-wide threading mode: 1 for multi-threaded use.
NX_EXPORT void NxSetThreadingMode(unsigned short mode);
NX_EXPORT unsigned short NxGetThreadingMode();
NX_EXPORT bool NxIsSingleThreaded();

#endif  // NX_INC_NXTHREADMGR_H_
