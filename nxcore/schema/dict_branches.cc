// The branches of a schema modification: the branch list, the comparison
// of an added description with the version each branch sees, the check
// that every class changed since the branches split was taken up again,
// the set-up of branches from the stored revision logs, and the deletion
// of marked descriptions with its consistency check.
#include "nxcore/schema/dict_branches.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// A revision log entry's flag for descriptions deleted in its revision.
constexpr u16 kDescriptionsDeleted = 0x8000;
// The room of a branch's update log when it is first made.
constexpr u32 kUpdateLogRoom = 10;
// Class numbers above this one are user and tool classes.
constexpr u32 kHighestSystemClass = 99;

NxRevisionLog* NewBranchLog() { return new (std::nothrow) NxRevisionLog(); }

// "name" or "name(version)".
std::string NameWithVersion(const NxMetaType* desc) {
  // A name without text becomes an empty string, because building a std::string from a null
  // pointer is undefined.
  std::string text = desc->GetTypeName().StrGet() != nullptr ? desc->GetTypeName().StrGet() : "";
  const u16 version = desc->GetDescId().version;
  if (version != 0) {
    // The longest suffix is "(65535)", seven characters and the terminator, so 16 bytes hold any
    // u16 version. Version 0 gets no suffix: "TPerson" with version 3 reads "TPerson(3)", with
    // version 0 plain "TPerson".
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "(%d)", version);
    text += suffix;
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Branch entries and the list.

NxDictBranchEntry::NxDictBranchEntry() : revLog(NewBranchLog()) {
  // A null view time makes GetDescription4Branch answer the newest version, so an entry made this
  // way sees the dictionary as it stands now.
  baseTime = NxDateTime::Null();
  viewTime = NxDateTime::Null();
  if (revLog != nullptr) revLog->revtime = NxDateTime::Null();
}

// Keeps the revision and change flags of the given log in a copy of its own. The copy may be null
// when memory runs out, so users of a new entry check revLog first.
NxDictBranchEntry::NxDictBranchEntry(const NxRevisionLog& log)
    : revLog(new (std::nothrow) NxRevisionLog(log)) {
  baseTime = NxDateTime::Null();
  viewTime = NxDateTime::Null();
}

// Copies the revision log deeply, since both entries delete their own in the destructor. The
// update logs are not taken over: the copy collects its own from its first AddUpdEntry on.
NxDictBranchEntry::NxDictBranchEntry(const NxDictBranchEntry& other)
    : revLog(other.revLog != nullptr ? new (std::nothrow) NxRevisionLog(*other.revLog) : nullptr),
      baseTime(other.baseTime),
      viewTime(other.viewTime) {}

NxDictBranchEntry::~NxDictBranchEntry() {
  delete revLog;
  delete updateLogs;
}

// Made on first demand. With create 0 a null answer means that nothing was logged yet; with create
// set it means that memory ran out.
NxUpdateLogs* NxDictBranchEntry::UpdateLogs(int create) {
  if (updateLogs == nullptr && create != 0) {
    updateLogs = new (std::nothrow) NxUpdateLogs(kUpdateLogRoom);
  }
  return updateLogs;
}

int NxDictBranchEntry::AddUpdEntry(const NxUpdateLogEntry& entry) {
  NxUpdateLogs* logs = UpdateLogs(1);
  return logs != nullptr ? logs->Append(entry) : ERR_NX_MEMORY;
}

// The list holds pointers to entries, not the entries themselves, which is why its element size is
// that of a pointer and Insert hands it the address of one.
NxDictBranches::NxDictBranches(u32 capacity)
    : list_(sizeof(NxDictBranchEntry*), capacity, nullptr) {}

NxDictBranches::~NxDictBranches() {
  for (u32 i = 0; i < list_.GetCount(); ++i) delete Element(i);
  (void)list_.Clear();
}

NxDictBranchEntry* NxDictBranches::Element(u32 i) {
  void* slot = list_.Element(i);
  return slot != nullptr ? *static_cast<NxDictBranchEntry**>(slot) : nullptr;
}

int NxDictBranches::Append(const NxDictBranchEntry& entry) { return Insert(GetNum(), entry); }

// Stores a copy, so the caller keeps its own entry and may pass a temporary, as GetBranch does. A
// copy whose revision log could not be made is refused with ERR_NX_MEMORY; an entry without a log
// therefore never gets into the list.
int NxDictBranches::Insert(u32 i, const NxDictBranchEntry& entry) {
  auto* copy = new (std::nothrow) NxDictBranchEntry(entry);
  if (copy == nullptr || copy->revLog == nullptr) {
    delete copy;
    return ERR_NX_MEMORY;
  }
  const int rc = list_.Insert(i, &copy);
  if (rc < 0) delete copy;
  return rc < 0 ? rc : 0;
}

// With free 0 the entry leaves the list but stays alive, and its ownership passes to whoever
// fetched it with Element beforehand.
int NxDictBranches::Delete(u32 i, int free) {
  NxDictBranchEntry* entry = Element(i);
  if (entry == nullptr) return ERR_NX_RANGE;
  const int rc = list_.Delete(i, 0);
  if (rc == 0 && free != 0) delete entry;
  return rc;
}

// ---------------------------------------------------------------------------
// The table's branches.

int NxMetaClasses::GetNumBranches() const {
  return branches_ != nullptr ? static_cast<int>(branches_->GetNum()) : 0;
}

// An index of -2 stands for the branch that SameDescription is working on, held in currentBranch_.
// With create set, -1 appends a branch and answers it. Without create nothing is made, and a
// missing list or a negative index answers null.
NxDictBranchEntry* NxMetaClasses::GetBranch(int index, int create) {
  if (index == -2) index = currentBranch_;
  if (create != 0) {
    const bool missing = branches_ == nullptr;
    if (missing) branches_ = new (std::nothrow) NxDictBranches(2);
    if (branches_ == nullptr) return nullptr;
    const u32 count = branches_->GetNum();
    // Appends one entry at most. With two branches, index 2 or -1 makes the third and answers it,
    // while index 1 answers the existing second one and index 5 makes nothing.
    if (missing || index == -1 || index == static_cast<int>(count)) {
      if (branches_->Append(NxDictBranchEntry()) < 0) return nullptr;
      if (index == -1) index = static_cast<int>(count);
    }
  }
  if (branches_ == nullptr || index < 0) return nullptr;
  return branches_->Element(static_cast<u32>(index));
}

NxRevisionLog* NxMetaClasses::GetRevLog(int index, int create) {
  NxDictBranchEntry* branch = GetBranch(index, create);
  return branch != nullptr ? branch->revLog : nullptr;
}

// The create argument counts twice: for the branch and for the update log inside it. With 0, null
// can mean either that the branch is missing or that it has logged nothing.
NxUpdateLogs* NxMetaClasses::GetUpdateLogs(int index, int create) {
  NxDictBranchEntry* branch = GetBranch(index, create);
  return branch != nullptr ? branch->UpdateLogs(create) : nullptr;
}

// Creates the branch by the rules of GetBranch; a branch it does not yield is answered with
// ERR_NX_RANGE, whatever the reason.
int NxMetaClasses::AddUpdEntry(int index, NxUpdateLogEntry& entry) {
  NxDictBranchEntry* branch = GetBranch(index, 1);
  return branch != nullptr ? branch->AddUpdEntry(entry) : ERR_NX_RANGE;
}

// The current branch is reset with the list, so that an index of -2 cannot point into a list made
// later.
void NxMetaClasses::DeleteBranches() {
  delete branches_;
  branches_ = nullptr;
  currentBranch_ = -1;
}

// Walks from the newest version to the older ones and takes the first that is not later than the
// branch's view time. With versions of times 30, 20 and 10 and a view time of 20, the one of 30 is
// passed over and the one of 20 answered, since equal times count as seen. ERR_NX_RANGE means that
// the branch sees no version of the class.
int NxMetaClasses::GetDescription4Branch(NxDictBranchEntry* branch, NxMetaClEntry* entry,
                                         NxMetaType*& out) {
  out = nullptr;
  if (branch == nullptr || entry == nullptr || entry->newest == nullptr) return ERR_NX_RANGE;
  const bool seesNewest = branch->viewTime.IsClear() != 0;
  for (NxMetaTypeHandle* h = entry->newest; h != nullptr; h = h->GetOlderVersion()) {
    int error = 0;
    // Level 1 is enough to read the time; only the version chosen is fetched again at level 2. A
    // version that fails here is skipped, while a failure at level 2 ends the search with an
    // error.
    NxMetaType* desc = h->GetClassPtr(error, 1);
    if (desc == nullptr) continue;
    if (!seesNewest && desc->GetTime() > branch->viewTime) continue;
    desc = h->GetClassPtr(error, 2);
    if (desc == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    out = desc;
    return 0;
  }
  return ERR_NX_RANGE;
}

// Compares the description with the version each branch sees and notes the differences in that
// branch's revision log. The result, `found` and `changes` come only from branches whose version
// is the newest one. An unknown type name answers WRN_NX_DIFFERENT_DESCS and marks a class as
// added in the branches, with `changes` left at 0.
int NxMetaClasses::SameDescription(NxMetaType* desc, NxClassId& found, u16& changes) {
  changes = 0;
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClEntry* entry = nullptr;
  {
    Reader r(lock_);
    entry = entries_.SearchGet(desc->GetTypeName());
  }
  int result = entry == nullptr ? WRN_NX_DIFFERENT_DESCS : 0;
  // Makes sure that a branch 0 exists, so the change flags have a log to go into even without a
  // branch set-up before.
  if (branches_ == nullptr) (void)GetRevLog(0, 1);
  if (GetNumBranches() == 0) return result;

  for (u32 b = 0; b < branches_->GetNum(); ++b) {
    NxDictBranchEntry* branch = branches_->Element(b);
    if (branch == nullptr || branch->revLog == nullptr) continue;
    // While the comparison runs, index -2 of GetBranch leads to this branch, so entries logged
    // under that index land in its logs. It is set back to -1 after the loop.
    currentBranch_ = static_cast<i32>(b);
    if (entry == nullptr) {
      branch->revLog->changes |= SAME_DESCS_CLASSES_ADDED;
      continue;
    }
    NxMetaType* version = nullptr;
    if (GetDescription4Branch(branch, entry, version) != 0 || version == nullptr) continue;
    u16 branchFlags = 0;
    const int compared = version->SameDescription(desc, branchFlags);
    // GetDescription4Branch has loaded the version it answers, so comparing pointers tells whether
    // it is the newest one. A branch that sees an older version records its flags in its own log
    // and has no say in the result.
    const bool newest = entry->newest != nullptr && entry->newest->GetLoaded() == version;
    if (!newest) {
      branch->revLog->changes |= branchFlags;
      continue;
    }
    const NxClassId& newestId = version->GetDescId();
    // A new version is needed when anything besides the indexes changed. The index flag alone, or
    // no flag at all, falls to the next case; the index flag together with another one stays here.
    if (compared == WRN_NX_SAME_DESCS_NEW_VERSION && branchFlags != 0 &&
        branchFlags != SAME_DESCS_INDEX_CHANGED) {
      result = WRN_NX_SAME_DESCS_NEW_VERSION;
      // `found` is compared before it is set, so the caller must pass in an initialized id; one
      // with a higher version is kept.
      if (newestId.version >= found.version) found = newestId;
    } else if (compared == WRN_NX_SAME_DESCS_NEW_VERSION ||
               compared == WRN_NX_SAME_DESCS_OLD_VERSION) {
      // Index changes need no new version: the newest version fits.
      found = newestId;
      result = WRN_NX_SAME_DESCS_OLD_VERSION;
    } else if (compared == WRN_NX_DIFFERENT_DESCS) {
      // The name exists but its description is of a different sort. That is an error here, unlike
      // the warning for a name the table does not know.
      result = ERR_NX_LINK_DESC_CLASSTYPE;
      branchFlags |= SAME_DESCS_CLASSES_ADDED;
    } else if (compared < 0) {
      result = compared;
    }
    branch->revLog->changes |= branchFlags;
    changes |= branchFlags;
  }
  currentBranch_ = -1;
  return result;
}

// ---------------------------------------------------------------------------
// Consolidation.

int NxMetaClasses::CheckConsolidation() {
  // A single branch has nothing to be consolidated with. With more, the check runs when the flag
  // that SetupImportBranchLogs puts on the local branch is set.
  if (branches_ == nullptr || branches_->GetNum() <= 1) return 0;
  NxDictBranchEntry* local = branches_->Element(0);
  if (local != nullptr && local->revLog != nullptr &&
      (local->revLog->changes & NxREVLOG_BRANCHES_CONSOLIDATED) == 0) {
    return 0;
  }
  NxAdmin* admin = dict_ != nullptr ? dict_->GetAdmin() : nullptr;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;

  // 1.-2. The stored logs with every branch's entry behind them, the last
  // branch first.
  NxRevisionLogs stored;
  NxUpdateLogs updates;
  int rc = admin->GetRevision(0, stored, updates);
  if (rc < 0) return rc;
  // Works on copies, because the branch entries appended below get new revision and predecessor
  // numbers that must not reach the stored logs.
  std::vector<NxRevisionLog> work;
  for (u32 i = 0; i < stored.GetNum(); ++i) work.push_back(*stored.Element(i));
  // All branch entries share the revision after the last stored one. With 7 as the last, they
  // become revision 8, and their former revision becomes the predecessor; a branch without a
  // revision gets 7.
  const u16 next = work.empty() ? 0 : static_cast<u16>(work.back().revision + 1);
  // The consolidation limit: classes changed from the newest import on
  // were taken up by the import itself.
  NxDateTime limit = NxDateTime::Null();
  for (const NxRevisionLog& e : work) {
    if ((e.changes & NxREVLOG_BRANCH_IMPORTED) != 0) limit = e.revtime;
  }
  // One pointer per branch: the position in `work` that the branch has reached on its way back, or
  // -1 once it has merged into another.
  std::vector<int> at;
  for (u32 b = branches_->GetNum(); b > 0; --b) {
    NxDictBranchEntry* branch = branches_->Element(b - 1);
    if (branch == nullptr || branch->revLog == nullptr) continue;
    NxRevisionLog e = *branch->revLog;
    e.revision_predec = branch->revLog->revision == NxREVLOG_NONE ? static_cast<u16>(next - 1)
                                                                  : branch->revLog->revision;
    e.revision = next;
    work.push_back(e);
    at.push_back(static_cast<int>(work.size()) - 1);
  }

  // 3. The common ancestor: the pointers walk back along their
  // predecessors and merge where they meet.
  size_t open = at.size();
  NxDateTime split = NxDateTime::Null();
  // Suppose stored revisions 1 to 4, each but 4 following the one before, 4 being an import based
  // on 2, and branches at 3 and 2. The first pointer moves to revision 3, then both meet at
  // revision 2. The split is the time of the entry right behind the meeting point, here revision
  // 3, the first change after the common ancestor.
  for (int pos = static_cast<int>(work.size()) - 1; pos >= 0 && open >= 2; --pos) {
    int here = 0;
    for (int& p : at) {
      if (p > pos &&
          work[static_cast<size_t>(p)].revision_predec == work[static_cast<size_t>(pos)].revision) {
        p = pos;
      }
      if (p == pos) {
        if (++here > 1) p = -1;  // merged into the first pointer here
      }
    }
    if (here > 1) open -= static_cast<size_t>(here - 1);
    if (open < 2) {
      const size_t after = static_cast<size_t>(pos) + 1;
      split = after < work.size() ? work[after].revtime : NxDateTime::Null();
    }
  }

  // 4.-5. Every user and tool class changed since the split must have been
  // taken up again.
  int result = 0;
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) break;
    if (e->newest == nullptr || e->classNumber <= kHighestSystemClass) continue;
    int error = 0;
    NxMetaType* desc = e->newest->GetClassPtr(error, 1);
    if (desc == nullptr) continue;
    if (desc->GetTime() < split) continue;
    // Taken up again means modified in this run or not older than the newest import. With a split
    // at 20 and a limit at 40, a class of time 10 is not looked at, one of 30 without the modified
    // attribute is reported, and one of 45 passes.
    const bool consolidated =
        (desc->GetAttr() & NxSD_DESC_MODIFIED) != 0 || !(desc->GetTime() < limit);
    if (consolidated) continue;
    const char* typeName = desc->GetTypeName().StrGet();
    const std::string text =
        std::string("unconsolidated class: `") + (typeName != nullptr ? typeName : "") + "'";
    // The loop goes on after a hit, so the error manager lists every class concerned and not just
    // the first. Without a manager the result still tells. dict_ is set here, as the admin object
    // was reached through it.
    if (dict_->GetLinkErrorMgr() != nullptr) {
      dict_->GetLinkErrorMgr()->AppendGeneral(ERR_NX_DESC_NOT_CONSOLIDATED, NxString(text.c_str()));
    }
    result = ERR_NX_DESC_NOT_CONSOLIDATED;
  }
  return result;
}

// Rebuilds the branches from the stored logs and appends them to the list. It expects an empty
// list: the local branch must become branch 0, which is where CheckConsolidation and
// DeleteMarkedDesc look for it. Empty logs add no branch and answer 0.
int NxMetaClasses::SetupImportBranchLogs(NxRevisionLogs& stored) {
  if (branches_ == nullptr) branches_ = new (std::nothrow) NxDictBranches(2);
  if (branches_ == nullptr) return ERR_NX_MEMORY;
  const u32 n = stored.GetNum();
  if (n == 0) return 0;
  const NxRevisionLog* last = stored.Element(n - 1);
  if (last == nullptr) return ERR_NX_RANGE;
  // No import came last, so a single branch carries on from the last revision. Its flags and time
  // start afresh, and its null view time lets it see the newest versions.
  if ((last->changes & NxREVLOG_BRANCH_IMPORTED) == 0) {
    NxRevisionLog own = *last;
    own.changes = 0;
    own.revtime = NxDateTime::Null();
    return branches_->Append(NxDictBranchEntry(own));
  }

  // 3.1 The local branch: the revision the dictionary was last changed at.
  NxDateTime modified = NxDateTime::Null();
  NxAdmin* admin = dict_ != nullptr ? dict_->GetAdmin() : nullptr;
  if (admin != nullptr) (void)admin->GetModifyTime(modified);  // none: the null time
  u32 walk = 0;
  NxRevisionLog localLog;
  if (modified.IsClear() == 0) {
    int found = -1;
    // Starts at the last entry but one, as the last is known to be an import. The entry found must
    // match the modify time exactly: with times 10, 20 and 30, a modify time of 20 takes the
    // second entry and starts the import walk at the third, while 25 ends in ERR_NX_RANGE.
    for (int i = static_cast<int>(n) - 2; i >= 0; --i) {
      if (!(stored.Element(static_cast<u32>(i))->revtime > modified)) {
        found = i;
        break;
      }
    }
    if (found < 0 || stored.Element(static_cast<u32>(found))->revtime != modified) {
      return ERR_NX_RANGE;
    }
    localLog = *stored.Element(static_cast<u32>(found));
    walk = static_cast<u32>(found) + 1;
  } else {
    // Without a modify time the local view is put one second before the first stored revision, so
    // nothing dated from that revision on is visible to it, and the imports are walked from the
    // first entry.
    localLog.revision = 0;
    localLog.revtime = stored.Element(0)->revtime;
    localLog.revtime.AddSeconds(-1);
  }
  NxDictBranchEntry local(localLog);
  if (local.revLog == nullptr) return ERR_NX_MEMORY;
  // Taken from localLog, since the branch's own log loses its time just below.
  local.viewTime = localLog.revtime;
  local.revLog->changes = NxREVLOG_BRANCHES_CONSOLIDATED;
  local.revLog->revtime = NxDateTime::Null();
  int rc = branches_->Append(local);
  if (rc < 0) return rc;

  // 3.2 One branch per import whose superseded descriptions were not
  // deleted since.
  for (u32 i = walk; i < n; ++i) {
    const NxRevisionLog* e = stored.Element(i);
    if ((e->changes & NxREVLOG_BRANCH_IMPORTED) == 0) continue;
    bool superseded = false;
    // An import is left out when a later entry that deleted descriptions has the same predecessor.
    // An import based on revision 3 gets no branch if a later entry with the deletion flag is also
    // based on 3.
    for (u32 k = i + 1; k < n && !superseded; ++k) {
      const NxRevisionLog* later = stored.Element(k);
      superseded = (later->changes & kDescriptionsDeleted) != 0 &&
                   later->revision_predec == e->revision_predec;
    }
    if (superseded) continue;
    const NxRevisionLog* basis = nullptr;
    // Searches backwards for the nearest earlier entry whose revision is not above the import's
    // predecessor. For predecessor 3 behind revisions 1, 2, 3 and 4 it passes 4 and takes 3; if 3
    // were absent, it would take 2. An import with no such entry before it answers ERR_NX_RANGE.
    for (u32 k = i; k > 0 && basis == nullptr; --k) {
      const NxRevisionLog* candidate = stored.Element(k - 1);
      if (!(candidate->revision > e->revision_predec)) basis = candidate;
    }
    if (basis == nullptr) return ERR_NX_RANGE;
    NxDictBranchEntry imported(*basis);
    if (imported.revLog == nullptr) return ERR_NX_MEMORY;
    imported.baseTime = basis->revtime;
    // The branch sees the descriptions as they were at the revision the import started from, not
    // those the import brought.
    imported.viewTime = basis->revtime;
    imported.revLog->changes = NxREVLOG_BRANCHES_CONSOLIDATED;
    imported.revLog->revtime = NxDateTime::Null();
    rc = branches_->Append(imported);
    if (rc < 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Deleting marked descriptions.

int NxMetaClasses::IsConsistent() {
  if ((modificationFlags_ & kDeletionsPending) == 0) return 1;
  int result = 1;
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return result;
    for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
      NxMetaType* desc = h->GetLoaded();
      if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
      // References held by a description that is itself going do not matter.
      if (desc->IsMarkedToDelete()) continue;
      // What a description refers to is known once it is linked.
      int error = 0;
      if (h->GetClassPtr(error, 2) == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
      NxDeleteDescContext context;
      const int rc = desc->HasRefToDeletedDesc(context);
      if (rc < 0) return rc;
      if (rc == 0 || context.deleted == nullptr) continue;
      if (dict_ != nullptr && dict_->GetLinkErrorMgr() != nullptr) {
        dict_->GetLinkErrorMgr()->Append(ERR_NX_DELETED_DESC_REFERENCED,
                                         NxString(NameWithVersion(desc).c_str()),
                                         NxString(NameWithVersion(context.deleted).c_str()));
      }
      result = 0;
    }
  }
}

// Deletes the indexes of a class that is going, but only those with a single link left; an index
// with more links is still in use elsewhere and is skipped. The same test decides about the
// definition behind each index.
int NxMetaClasses::DeleteMarkedIndexes(NxMetaPersClass* cls) {
  for (int k = 0;; ++k) {
    NxIndexDesc* index = nullptr;
    const int rc = cls->GetIdxDesc(index, k, NxSTART);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (index == nullptr || index->GetLinkCount() != 1) continue;
    // Fetched now because the index is not to be read once it has been deleted.
    NxIdxDesc* definition = index->desc;
    int deleted = index->Delete(NxFLAT, nullptr, nullptr);
    if (deleted < 0) return deleted;
    if (definition != nullptr && definition->GetLinkCount() == 1) {
      deleted = definition->Delete(NxSHALLOW, nullptr, nullptr);
      if (deleted < 0) return deleted;
    }
  }
}

// Deletes marked versions from the store, then takes them out of the table. It does not look for
// references itself; that is the task of IsConsistent. An error returns at once, with the versions
// handled earlier already gone and the deletion flag not yet set.
int NxMetaClasses::DeleteMarkedDesc() {
  for (u32 i = 0;;) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) break;
    bool entryGone = false;
    for (NxMetaTypeHandle* h = e->newest; h != nullptr;) {
      // Read before the unlinking below clears the handle's neighbours, or the walk would lose its
      // way.
      NxMetaTypeHandle* older = h->GetOlderVersion();
      NxMetaType* desc = h->GetLoaded();
      if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
      if (!desc->IsMarkedToDelete()) {
        h = older;
        continue;
      }
      if (NxMetaPersClass* cls = desc->cast2NxMetaPersClass()) {
        int rc = DeleteMarkedIndexes(cls);
        // Aliases belong to the class name rather than to a version, so they go with the newest
        // one. If versions 3, 2 and 1 are all marked, each becomes the newest in turn; the later
        // calls find no records and answer 0.
        if (rc >= 0 && dict_ != nullptr && desc == e->newest->GetLoaded()) {
          rc = dict_->DeleteClassAliases(e->typeName);
        }
        if (rc < 0) return rc;
      }
      int rc = desc->_Delete(NxSHALLOW, nullptr, nullptr);
      if (rc < 0) return rc;
      auto* record = new (std::nothrow) NxRemovedVersion();
      if (record == nullptr) return ERR_NX_MEMORY;
      // Noted before the handle is unlinked, because afterwards the version chain no longer leads
      // to it.
      record->handle = h;
      record->typeName = e->typeName;
      rc = removedVersions_.Insert(removedVersions_.GetCount(), &record);
      if (rc < 0) {
        delete record;
        return rc;
      }
      (void)h->UnloadClassDesc(NxFLAT);  // always 0
      {
        // The writer lock covers just the relinking, not the store operations above. Removing
        // version 2 from the chain 3, 2, 1 makes 3 and 1 neighbours.
        Writer w(*this);
        NxMetaTypeHandle* newer = h->GetNewerVersion();
        if (newer != nullptr) newer->SetOlderVersion(older);
        if (older != nullptr) older->SetNewerVersion(newer);
        h->SetNewerVersion(nullptr);
        h->SetOlderVersion(nullptr);
        if (e->current == h) e->current = older;
        if (e->newest == h) e->newest = older;
        if (e->numVersions > 0) --e->numVersions;
        if (e->newest == nullptr) {
          NxMetaClEntry* listed = nullptr;
          u32 index = 0;
          u32 temporaryIndex = 0;
          u16 isTemporary = 0;
          // The search tells whether the entry sits in the temporary or the regular part and at
          // which index. The comparison with e keeps another entry of the same class number from
          // being removed in its place.
          if (nts_Search(e->classNumber, listed, &index, &temporaryIndex, &isTemporary) == 0 &&
              listed == e) {
            (void)entries_.Delete(isTemporary != 0 ? temporaryIndex : index, e, isTemporary);
          }
          // From here on e must not be touched; entryGone ends the version loop and keeps i in
          // place.
          delete e;
          entryGone = true;
        }
      }
      if (entryGone) break;
      h = older;
    }
    // An entry that went leaves the next one at the same position.
    if (!entryGone) ++i;
  }
  NxRevisionLog* local = GetRevLog(0, 1);
  if (local == nullptr) return ERR_NX_MEMORY;
  // Set once the whole walk has succeeded. In stored logs, SetupImportBranchLogs reads this flag
  // to leave out imports whose old descriptions are gone.
  local->changes |= kDescriptionsDeleted;
  return 0;
}
