// The class dictionary's object: its fields, class-number ranges, kinds,
// transactions and association name. Opening, creating and closing are in
// dict_open.cc, schema modification in dict_modify.cc.
#include <cstring>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/nxaccesspattern.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidserver.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmember.h"
#include "inc/nxodcons.h"
#include "inc/nxrwmutex.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// The class numbers of the built-in security classes: NxGroupOnDemandCSet
// up to NxRight.
constexpr u16 kFirstInternalClass = 71;
// Both bounds are inclusive. The numbers 55 to 70 fall between the two ranges, so IsToolClassId
// answers 1 for them unless the user range covers them.
constexpr u16 kLastInternalClass = 89;
// The dictionary's own description classes: NxObject (0) to
// NxParameterSet (54).
constexpr u16 kLastMetaClass = 54;

}  // namespace

// The dictionary owns the link error manager and both tables through raw pointers, and the
// destructor frees them.
NxClassDict::NxClassDict()
    : linkErrors_(new NxLinkErrorMgr()),
      systemTable_(new NxMetaClasses(this, 0)),
      appTable_(new NxMetaClasses(this, 1)) {
  // Dictionary operations do not bind the base's lock to a transaction.
  if (NxThreadMgr* manager = GetThreadMgr()) {
    // Without a thread manager or a mutex this step is skipped, and the call's result is ignored,
    // so construction goes on either way.
    if (NxRW_Mutex* mutex = manager->GetRWMutex()) (void)mutex->SetUseWithoutTransaction();
  }
}

NxClassDict::~NxClassDict() {
  // The exchange leaves the field null before the directory is destroyed; deleting null is
  // harmless when none was set.
  delete accessPatternDir_.exchange(nullptr, std::memory_order_acq_rel);
  (void)DeleteAliasAllSets();  // always 0
  DeleteDescExtents();
  delete appTable_;
  delete systemTable_;
  // Goes last, so the link error manager outlives both tables.
  delete linkErrors_;
}

unsigned short NxClassDict::IsDictionary() const { return 1; }

// The first directory installed wins. Null means dir was installed and now belongs to the
// dictionary; otherwise dir is deleted and the one already in place is returned, so the caller
// must go on with that one. Passing the installed directory again just returns it, and passing
// null does not clear it.
_NxAccessPatternDir* NxClassDict::SetAccessPatternDir(_NxAccessPatternDir* dir) {
  _NxAccessPatternDir* expected = nullptr;
  if (accessPatternDir_.compare_exchange_strong(expected, dir, std::memory_order_acq_rel)) {
    return nullptr;
  }
  if (dir != expected) delete dir;
  return expected;
}

// Appends to items without clearing it. No directory or no member is not an error: the result is 0
// and nothing is added.
int NxClassDict::GetAccessPathItems(NxMetaPersClass* cls, unsigned short patternId,
                                    NxMember* member, std::vector<NxAccessPathItem>& items) {
  _NxAccessPatternDir* dir = GetAccessPatternDir();
  if (dir == nullptr || member == nullptr) return 0;
  _NxAccessPathIterator paths(dir, cls, member, patternId, this);
  if (paths.GetCtrErr() != 0) return paths.GetCtrErr();
  // One item for each path of the pattern that starts with the member.
  while (!paths.IsFinished()) {
    const _NxAccessPathMemberItem* first = paths.GetCurrent();
    if (first != nullptr) {
      NxAccessPathItem item;
      item.maxDepth = first->depth;
      item.from = first->from;
      item.to = first->to;
      items.push_back(item);
    }
    paths.Next();
    // A negative Seek ends the walk, which still returns 0 with the items gathered so far.
    if (paths.Seek(paths.GetMemberName()) < 0) break;
  }
  return 0;
}
NxClassDict* NxClassDict::cast2NxClassDict() { return this; }
unsigned short NxClassDict::UsesFactory() const { return usesFactory_; }
NxMasterDict* NxClassDict::GetMasterDict() const { return nullptr; }

NxClassDict* NxClassDict::GetDictionary() const {
  if (parentDict_ != nullptr) return parentDict_;
  return const_cast<NxClassDict*>(this);
}

int NxClassDict::Update(const NxString&, u16, const NxParameterSet*) { return ERR_NX_NOT_IMPL; }

NxTransaction* NxClassDict::CurrentTransaction() { return DefaultTransaction(); }

NxTransaction* NxClassDict::SetCurrentTransaction(NxTransaction* t) {
  return SetDefaultTransaction(t);
}

// With no resource or no open level this is a successful no-op, whereas _CommitTransaction reports
// an error when there is no resource and does not check the level.
int NxClassDict::CommitTransaction() {
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource == nullptr || resource->GetLevel() <= 0) return 0;
  return resource->Commit();
}

int NxClassDict::UserExtentHasIndividuals() { return ERR_NX_RANGE; }

int NxClassDict::_BeginTransaction() {
  NxTransactionResource* resource = CurrentTransactionResource();
  return resource != nullptr ? resource->Begin() : ERR_NX_NO_TRANSACTION_RUNNING;
}

int NxClassDict::_CommitTransaction() {
  NxTransactionResource* resource = CurrentTransactionResource();
  return resource != nullptr ? resource->Commit() : ERR_NX_NO_TRANSACTION_RUNNING;
}

int NxClassDict::_AbortTransaction() {
  NxTransactionResource* resource = CurrentTransactionResource();
  return resource != nullptr ? resource->Abort() : ERR_NX_NO_TRANSACTION_RUNNING;
}

// ---------------------------------------------------------------------------
// Class-number ranges and kinds.

unsigned short NxClassDict::IsUserClassId(u16 classNumber) {
  return classNumber >= NxMINUSERCLASSID && classNumber <= NxMAX_USER_CLASSID ? 1 : 0;
}
unsigned short NxClassDict::IsODMGClassId(u16 classNumber) {
  return classNumber >= 65501 && classNumber <= 65534 ? 1 : 0;
}
unsigned short NxClassDict::IsJavaClassId(u16 classNumber) {
  // Read as signed, the range -225 to -36 is 65311 to 65500 unsigned, which ends just below the
  // first number of IsODMGClassId, 65501.
  const i16 signedNumber = static_cast<i16>(classNumber);
  return signedNumber >= -225 && signedNumber <= -36 ? 1 : 0;
}
unsigned short NxClassDict::IsInternalClassId(u16 classNumber) {
  return classNumber >= kFirstInternalClass && classNumber <= kLastInternalClass ? 1 : 0;
}
unsigned short NxClassDict::IsMetaClassId(unsigned short classNumber) {
  return classNumber <= kLastMetaClass ? 1 : 0;
}
unsigned short NxClassDict::IsToolClassId(u16 classNumber) {
  // Java and ODMG numbers are not excluded here, so one outside the user range counts as a tool
  // class too.
  return IsUserClassId(classNumber) == 0 && IsInternalClassId(classNumber) == 0 &&
                 IsMetaClassId(classNumber) == 0
             ? 1
             : 0;
}

unsigned short NxClassDict::IsGeneric() const {
  // A dictionary with no factory table counts as generic, just like one that uses the default
  // table.
  return factoryTab_ == nullptr || factoryTab_ == DefaultFactoryTab() ? 1 : 0;
}

unsigned short NxClassDict::AllowsGenericAccess() const {
  return IsGeneric() != 0 || (GetDictFlags() & kGenericAccess) != 0 ? 1 : 0;
}

const NxFactoryTab* NxClassDict::FactoryTab() const { return factoryTab_; }

void NxClassDict::InternalSetAssocName() {
  const NxString& logical = GetLogicalName();
  const char* name = logical.StrGet();
  // A missing logical name or "./" gives no usable file name, so the physical name takes over; if
  // that is null too, an empty string is split.
  if (name == nullptr || std::strcmp(name, "./") == 0) name = GetPhysicalName().StrGet();
  std::string base(NX_MAX_PATH, '\0');
  std::string extension(NX_MAX_PATH, '\0');
  bkssplitpath(name != nullptr ? name : "", nullptr, nullptr, base.data(), extension.data());
  // The buffers are NX_MAX_PATH long and padded with zeros; c_str() cuts each at its terminator,
  // so the padding stays out of the joined name.
  const std::string assoc = std::string(base.c_str()) + extension.c_str();
  assocNameValue_ = NxString(assoc.c_str());
  // Points into this same object, so the pointer is valid only as long as the dictionary lives,
  // and a later call changes the text behind it.
  assocName_ = &assocNameValue_;
}

// ---------------------------------------------------------------------------
// Parts answered elsewhere or not built yet.

unsigned short NxMasterDict::IsMasterDict() const { return 1; }
NxMasterDict* NxMasterDict::cast2NxMasterDict() { return this; }

NxIdServerSessionInterface::~NxIdServerSessionInterface() = default;
