// Scope guards of the database handle and the object interface: each takes
// one lock of a thread manager for its scope (a numbered critical section,
// or the shared or exclusive side of the base's reader/writer mutex) and
// releases exactly that, in reverse order, when it ends. At concurrency
// level 0 they do nothing.
//
// Lock order seen from the guards: section 25 (exclusive requests above
// level 11), then the base mutex, then a resource's section.
//
// Guards live on the caller's stack; they are not shared between threads.
#ifndef NX_NXCORE_INC_NXCHECKERS_H_
#define NX_NXCORE_INC_NXCHECKERS_H_

#include "inc/nxexport.h"
#include "inc/nxthreadmgr.h"
#include "sys/nxplatform.h"

class NxBase;
class NxTransaction;
class NxTransactionResource;

// Modes of the reader/writer guards.
#define NxMTX_SHARED 0
#define NxMTX_EXCLUSIVE 1
#define NxMTX_EXCLUSIVE_FOR_TRANSACTION 2

// The section guards are inline: a stored object passes some twenty of
// them.
class NX_EXPORT CSChecker {
 public:
  CSChecker(const char* name, u32 number, NxThreadMgr* tm) : name_(name), tm_(tm), number_(number) {
    if (tm_ != nullptr) (void)tm_->BeginCriticalSection(number_, name_);
  }
  // The base's thread manager.
  CSChecker(const char* name, u32 number, const NxBase* base);
  ~CSChecker() {
    if (tm_ != nullptr) (void)tm_->EndCriticalSection(number_, name_);
  }
  CSChecker(const CSChecker&) = delete;
  CSChecker& operator=(const CSChecker&) = delete;

 private:
  const char* name_;
  NxThreadMgr* tm_;
  u32 number_;
};

// Enters only when the condition is non-zero.
class NX_EXPORT CSCheckerCond {
 public:
  CSCheckerCond(const char* name, u32 number, NxThreadMgr* tm, u16 condition)
      : name_(name), tm_(tm), number_(number), entered_(condition != 0 && tm != nullptr) {
    if (entered_ != 0) (void)tm_->BeginCriticalSection(number_, name_);
  }
  ~CSCheckerCond() {
    if (entered_ != 0) (void)tm_->EndCriticalSection(number_, name_);
  }
  CSCheckerCond(const CSCheckerCond&) = delete;
  CSCheckerCond& operator=(const CSCheckerCond&) = delete;

 private:
  const char* name_;
  NxThreadMgr* tm_;
  u32 number_;
  u16 entered_;
};

class NX_EXPORT MTXCheckerBase {
 public:
  MTXCheckerBase(const char* name, int mode, NxThreadMgr* tm, const NxTransaction* txn,
                 NxTransactionResource* resource)
      : name_(name), mode_(mode), tm_(tm), txn_(txn), resource_(resource) {}
  MTXCheckerBase(const MTXCheckerBase&) = delete;
  MTXCheckerBase& operator=(const MTXCheckerBase&) = delete;

  // Takes the mutex side of the mode; for modes 0 and 2 the mutex may fill
  // in the transaction's resource.
  void Begin();
  // Releases what Begin took.
  void End();

  int GetMode() const { return mode_; }
  NxTransactionResource* GetResource() const { return resource_; }

 protected:
  const char* name_;
  i32 mode_;
  NxThreadMgr* tm_;  // null: no lock
  const NxTransaction* txn_;
  NxTransactionResource* resource_;
};

class NX_EXPORT MTXChecker : public MTXCheckerBase {
 public:
  MTXChecker(const char* name, int mode, NxThreadMgr* tm);
  // The base's thread manager; nothing for a null base.
  MTXChecker(const char* name, int mode, const NxBase* base);
  ~MTXChecker();
};

// For callers that know the transaction and its resource.
class NX_EXPORT MTXCheckerT : public MTXCheckerBase {
 public:
  MTXCheckerT(const char* name, int mode, const NxBase* base, const NxTransaction* txn,
              const NxTransactionResource* resource);
  ~MTXCheckerT();
};

// Chooses its mode: shared when asked, and on a client base while the
// root's client concurrency level is above 4; else exclusive for the
// transaction when asked and the base's thread manager commits less
// exclusively, else exclusive. Shared with a resource also holds the
// resource's own section.
class NX_EXPORT ShareExclusiveChecker : public MTXCheckerBase {
 public:
  ShareExclusiveChecker(const char* name, const NxBase* base, NxTransactionResource* resource,
                        u16 shared, u16 lessExclusive);
  ~ShareExclusiveChecker();

  // The mode the guard takes for these arguments.
  static int ChooseMode(const NxBase* base, u16 shared, u16 lessExclusive);

 private:
  NxTransactionResource* section_;  // the resource whose section is held, or null
};

#endif  // NX_NXCORE_INC_NXCHECKERS_H_
