// Meta type handles: loading, linking and preparing a description on first
// use, under the dictionary's locks, with the load trace.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/schema/linking_scope.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// Marks an effective id that a thread is writing.
const NxClassId kWorkingOutUniqueId;

constexpr i16 kTraceNotRead = -1;
std::atomic<i16> gTraceLevel{kTraceNotRead};

std::atomic<int (*)(NxClassDict*, const NxClassId&, NxMetaType*&)> gReadByClassId{nullptr};
std::atomic<int (*)(NxClassDict*, const NxObjId&, NxMetaType*&)> gReadByObjId{nullptr};

const char kReaderName[] = "NxMetatypeHandle::GetClassPtr";
const char kSectionName[] = "NxMetaTypeHandle::GetClassPtr";

// The three locks of loading, linking and preparing, taken in order and
// released in reverse.
class LoadLocks {
 public:
  explicit LoadLocks(NxClassDict* dict)
      : rw_(kReaderName, NxMTX_SHARED, dict), loading_(kSectionName, 11, dict),
        descriptions_(kSectionName, 1, dict) {}

 private:
  MTXChecker rw_;
  CSChecker loading_;
  CSChecker descriptions_;
};

// "Class: <name>:v<version>" and the rest of a trace line.
void Trace(const NxMetaTypeHandle* handle, const NxMetaType* desc, const std::string& rest) {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  std::string line = "Class: ";
  const char* name = desc != nullptr ? desc->GetTypeName().StrGet() : nullptr;
  line += name != nullptr ? name : std::to_string(handle->GetDescId().classNumber);
  line += ":v" + std::to_string(handle->GetDescId().version) + rest;
  *console << line.c_str() << endl;
}

bool IsInvalidId(const NxClassId& id) {
  const NxClassId& invalid = NxInvalidClassId();
  return id.classNumber == invalid.classNumber && id.version == invalid.version;
}

// A system class of a dictionary that builds them on first use, handed out
// ready for work as the whole build at the open hands it out: built,
// linked and prepared in a run of the system classes, with every other
// system class that the run builds.
NxMetaType* ReadySystemClass(NxMetaTypeHandle* handle, NxClassDict* dict, int& error) {
  error = 0;
  LoadLocks locks(dict);
  NxMetaType* desc = handle->GetLoaded();
  if (desc != nullptr && desc->GetState() == NxREADYFORWORK) return desc;
  NxSystemClassRun run(dict);
  NxDictLinkingScope scope(dict);
  desc = handle->GetClassPtr(error, 1);
  if (error < 0) return nullptr;
  if (desc == nullptr) {
    error = ERR_NX_NO_CLASSDESC;
    return nullptr;
  }
  // The first class (built in an earlier run that failed, perhaps) and
  // those the run builds while it prepares; Link(0) and Prepare answer 0
  // at once for what is done.
  std::vector<NxMetaTypeHandle*>& built = run.Built();
  if (std::find(built.begin(), built.end(), handle) == built.end()) built.insert(built.begin(), handle);
  for (size_t i = 0; i < built.size(); ++i) {
    NxMetaType* d = built[i]->GetLoaded();
    if (d == nullptr || d->GetState() == NxREADYFORWORK) continue;
    if (d->GetState() == NxPREPARING) d->SetState(NxLINKED);  // left by a failed run
    int rc = d->Prepare();
    if (rc == 1) rc = 0;
    if (rc < 0 && built[i] == handle) error = rc;
  }
  if (NxGetLoadTraceLevel() > 1) {
    Trace(handle, desc, " was built --> " + std::to_string(error));
  }
  return error < 0 ? nullptr : desc;
}

}  // namespace

i16 NxGetLoadTraceLevel() {
  i16 level = gTraceLevel.load(std::memory_order_acquire);
  if (level != kTraceNotRead) return level;
  int value = 0;
  if (pNIXO != nullptr && pNIXO->config != nullptr) {
    const std::string path[] = {"debug", ""};
    if (pNIXO->config->Get(std::string("loadClass"), value, path) != 0) value = 0;
  }
  level = static_cast<i16>(value < 0 ? 0 : value);
  gTraceLevel.store(level, std::memory_order_release);
  return level;
}

void NxSetLoadTraceLevel(i16 level) { gTraceLevel.store(level, std::memory_order_release); }

NxDescriptionReaders NxSetDescriptionReaders(const NxDescriptionReaders& readers) {
  NxDescriptionReaders before;
  before.byClassId = gReadByClassId.exchange(readers.byClassId, std::memory_order_acq_rel);
  before.byObjId = gReadByObjId.exchange(readers.byObjId, std::memory_order_acq_rel);
  return before;
}

NxMetaTypeHandle::NxMetaTypeHandle(NxMetaType* desc) : desc_(desc) {
  if (desc == nullptr) return;
  oid_ = desc->GetObjId();
  descId_ = desc->GetDescId();
  dict_ = desc->GetClassDict();
}

NxMetaTypeHandle& NxMetaTypeHandle::operator=(const NxMetaTypeHandle& other) {
  if (this == &other) return *this;
  oid_ = other.oid_;
  effectiveId_.store(nullptr, std::memory_order_release);
  descId_ = other.descId_;
  desc_.store(other.GetLoaded(), std::memory_order_release);
  dict_ = other.dict_;
  older_ = other.older_;
  newer_ = other.newer_;
  return *this;
}

const NxClassId& NxMetaTypeHandle::WorkOutDescId() const {
  const NxClassId* effective = effectiveId_.load(std::memory_order_acquire);
  if (effective != nullptr && effective != &kWorkingOutUniqueId) return *effective;
  if (this == &_NxNoMetaTypeHandle) return descId_;
  NxMasterDict* parent = dict_ != nullptr ? dict_->GetParentDict() : nullptr;
  if (parent == nullptr) {
    effectiveId_.store(&descId_, std::memory_order_release);
    return descId_;
  }
  const NxClassId unique = parent->GetUnique(this);
  // A class the master has not mapped yet (its update runs) is known by
  // its own id until it is.
  if (IsInvalidId(unique)) return descId_;
  // One thread writes the remembered id; the others wait for it, since
  // they return a reference to it.
  const NxClassId* expected = nullptr;
  if (effectiveId_.compare_exchange_strong(expected, &kWorkingOutUniqueId,
                                           std::memory_order_acquire)) {
    uniqueId_ = unique;
    effectiveId_.store(&uniqueId_, std::memory_order_release);
    return uniqueId_;
  }
  while ((effective = effectiveId_.load(std::memory_order_acquire)) == &kWorkingOutUniqueId) {
    std::this_thread::yield();
  }
  return effective != nullptr ? *effective : descId_;
}

bool NxMetaTypeHandle::IsInvalid() const {
  return oid_.L == 0 && oid_.H == 0 && IsInvalidId(descId_);
}

void NxMetaTypeHandle::SetInvalid() {
  desc_.store(nullptr, std::memory_order_release);
  oid_ = NxObjId();
  descId_ = NxInvalidClassId();
  effectiveId_.store(nullptr, std::memory_order_release);
}

bool NxMetaTypeHandle::WasNeverLoaded() const {
  return oid_.L == 0 && oid_.H == 0 && !IsInvalidId(descId_);
}

NxMetaType* NxMetaTypeHandle::GetClassDesc() {
  NxMetaType* desc = GetLoaded();
  if (dict_ != nullptr && desc != nullptr && desc->GetState() == NxREADYFORWORK) return desc;
  int error = 0;
  return GetClassPtr(error, 3);
}

NxMetaType* NxMetaTypeHandle::GetClassPtr(int& error, unsigned short level) {
  error = 0;
  NxClassDict* dict = dict_;
  if (dict == nullptr) {
    error = ERR_NX_NO_DICTIONARY;
    return nullptr;
  }
  NxMetaType* desc = GetLoaded();
  if (level == 0) return desc;
  if ((desc == nullptr || desc->GetState() != NxREADYFORWORK) &&
      !NxSystemClassRun::RunsIn(dict) && dict->GetSystemTable()->BuildsOnUse(this)) {
    return ReadySystemClass(this, dict, error);
  }

  if (desc == nullptr) {
    LoadLocks locks(dict);
    desc = GetLoaded();
    if (desc == nullptr) {
      const i16 trace = NxGetLoadTraceLevel();
      desc = LoadClassDesc(error);
      if (trace > 0) {
        Trace(this, desc,
              error < 0 ? " failed with error " + std::to_string(error) : " was loaded");
      }
    }
  }
  if (error < 0) return nullptr;
  if (level != 2 && level != 3) return desc;
  // A description ready for work is done for every thread: the walk of the
  // thread's linking scopes below only tells runs under way apart.
  if (desc != nullptr && desc->GetState() == NxREADYFORWORK) return desc;

  // A link or prepare under way (states 5 and 4) is seen by the thread
  // that runs it only; others wait for it on the locks.
  const bool runner = NxDictLinkingScope::RunsIn(dict);
  const bool prepare = level == 3;
  auto done = [prepare, runner](u32 s) {
    if (s == NxREADYFORWORK) return true;
    if (prepare) return runner && s == NxPREPARING;
    return s == NxLINKED || (runner && (s == NxPREPARING || s == NxLINKING));
  };
  if (done(desc->GetState())) return desc;
  {
    CSChecker descriptions(kSectionName, 1, dict);
    if (done(desc->GetState())) return desc;
  }
  LoadLocks locks(dict);
  if (done(desc->GetState())) return desc;
  // Within its own run a thread gets the description as it is: the run
  // links or prepares it.
  if (runner) return desc;
  if (desc->GetState() == NxPREPARING) {
    // Nobody prepares it (the locks are ours): a run that ended without
    // finishing it; prepare it again.
    desc->SetState(NxLINKED);
  }
  const i16 trace = NxGetLoadTraceLevel();
  const char* word = prepare ? "prepared" : "linked";
  if (trace > 2) Trace(this, desc, std::string(" will be ") + word + " ...");
  {
    NxDictLinkingScope scope(dict);
    error = prepare ? desc->Prepare() : desc->Link(0);
  }
  if (error == 1) error = 0;  // linked before
  if (trace > 1) Trace(this, desc, std::string(" was ") + word + " --> " + std::to_string(error));
  return error < 0 ? nullptr : desc;
}

NxMetaType* NxMetaTypeHandle::LoadClassDesc(int& error) {
  error = 0;
  if (dict_ == nullptr) {
    error = ERR_NX_NO_DICTIONARY;
    return nullptr;
  }
  NxMetaType* desc = nullptr;
  if (oid_.L == 0 && oid_.H == 0) {
    // A system class of a dictionary that builds them on first use is
    // made from its static description, bound to its code already (the
    // root class NxObject has the class id that marks a deleted handle).
    NxMetaClasses* system = dict_->GetSystemTable();
    const int built = system != nullptr ? system->BuildOnFirstUse(this, desc) : 1;
    if (built <= 0) {
      error = built;
      if (error < 0) {
        desc_.store(nullptr, std::memory_order_release);
        return nullptr;
      }
      desc_.store(desc, std::memory_order_release);
      return desc;
    }
  }
  if (IsInvalid()) {
    error = ERR_NX_ALREADY_DELETED;
    desc_.store(nullptr, std::memory_order_release);
    return nullptr;
  }
  if (WasNeverLoaded()) {
    error = LoadClassDescViaClassId(desc, descId_);
    if (error >= 0) {
      oid_ = desc->GetObjId();
      // The entry learns the object id; the description is loaded either way.
      (void)dict_->UpdateEntry(this);
    }
  } else {
    auto read = gReadByObjId.load(std::memory_order_acquire);
    error = read != nullptr ? read(dict_, oid_, desc) : ERR_NX_NOT_IMPL;
    if (error >= 0 && desc == nullptr) error = ERR_NX_NO_CLASSDESC;
  }
  if (error < 0) {
    desc_.store(nullptr, std::memory_order_release);
    return nullptr;
  }
  desc->SetHandle(this);
  NxBindFactoryEntry(desc, dict_);
  desc_.store(desc, std::memory_order_release);
  return desc;
}

int NxMetaTypeHandle::LoadClassDescViaClassId(NxMetaType*& out, const NxClassId& id) {
  out = nullptr;
  auto read = gReadByClassId.load(std::memory_order_acquire);
  if (read == nullptr) return ERR_NX_NOT_IMPL;
  NxMetaType* found = nullptr;
  int rc = read(dict_, id, found);
  if (rc < 0) return rc == ERR_NXC_DISCONNECT ? rc : ERR_NX_NO_CLASSDESC;
  if (found == nullptr) return ERR_NX_NO_CLASSDESC;
  if ((found->GetDescId() != id) != 0) {
    // Another description of the class: released again.
    (void)found->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    return ERR_NX_NO_CLASSDESC;
  }
  out = found;
  return 0;
}

int NxMetaTypeHandle::UnloadClassDesc(NxDepthMode depth) {
  NxMetaType* desc = GetLoaded();
  if (desc == nullptr) return 0;
  if (depth == NxDEEP) {
    NxMetaClass* cls = desc->cast2NxMetaClass();
    // The handle is cleared while the derived classes go, so that none of
    // them reaches this description again.
    desc_.store(nullptr, std::memory_order_release);
    for (u32 k = 0; cls != nullptr && k < cls->GetNumDerived(); ++k) {
      NxMetaTypeHandle* derived = nullptr;
      if (cls->GetDerived(derived, static_cast<int>(k)) == 0 && derived != nullptr &&
          derived != this) {
        derived->UnloadClassDesc(NxDEEP);
      }
    }
    desc_.store(desc, std::memory_order_release);
  }
  desc_.store(nullptr, std::memory_order_release);
  delete desc;
  // The dictionary's member index arrays are keyed by description address:
  // a description made later at this address must not find this one's.
  if (dict_ != nullptr) {
    if (NxBaseImpl* impl = dict_->GetBaseImpl()) impl->ClearMemberConversionMap();
  }
  return 0;
}

NxMetaClass* NxMetaTypeHandle::cast2NxMetaClass() {
  NxMetaType* desc = GetClassDesc();
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}
NxMetaPersClass* NxMetaTypeHandle::cast2NxMetaPersClass() {
  NxMetaType* desc = GetClassDesc();
  return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
}
NxMetaNonPersClass* NxMetaTypeHandle::cast2NxMetaNonPersClass() {
  NxMetaType* desc = GetClassDesc();
  return desc != nullptr ? desc->cast2NxMetaNonPersClass() : nullptr;
}
