// The dictionary versions, revision logs and stamps of a database as its
// local administration answers them: the cached dictionary version record,
// the revision and update logs from a revision on, and a dictionary's
// check of a database's version record against its revision log. The
// other values of the root block pass through the replicator switch.
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxbase.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/shell/rev_log_format.h"
#include "nxcore/storage/db_config.h"

namespace {

// A time that was set: neither the null value nor the empty record's zero.
bool HasTime(const NxDateTime& t) {
  return !t.IsNullValue() && t.Compare(NxDateTime(0, 0, 0, 0, 0, 0), NxCMP_IGNOREWILDCARDS) != 0;
}

bool SameTime(const NxDateTime& a, const NxDateTime& b) {
  return a.Compare(b, NxCMP_IGNOREWILDCARDS) == 0;
}

}  // namespace

// Without a switch the answer is 0, so a caller can't tell a closed database from a version of 0
// by this value alone.
u16 NxLocalAdmin::GetTypeMgrVersion() { return switch_ != nullptr ? switch_->GetTypeMgrVersion() : 0; }

// Answers from the record in stampData_ and asks the switch only while that record still equals a
// default one. A cached record therefore answers even when switch_ is null, but stampData_ itself
// must be set.
int NxLocalAdmin::GetDictVersInfo(NxDictVersInfo& info) {
  NxDictVersInfo& cached = stampData_->dictVersInfo;
  int rc = 0;
  if (cached == NxDictVersInfo()) {
    if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
    // cached is a reference, so the switch writes straight into stampData_ and the next call finds
    // the record there.
    rc = switch_->GetDictVersInfo(cached);
  }
  info = cached;
  return rc;
}

// Keeps the given record as the cached one, so a following GetDictVersInfo answers with it without
// asking the switch, unless it equals the default record. SetVersions instead empties the cache.
int NxLocalAdmin::SetDictVersInfo(const NxDictVersInfo& info) {
  stampData_->dictVersInfo = info;
  return switch_ != nullptr ? switch_->SetDictVersInfo(info) : ERR_NX_NOT_OPENED;
}

// Asks the switch directly and neither reads nor fills the cached record. The result is 0 in every
// case.
int NxLocalAdmin::GetVersions(u16& indexVersion, u16& layoutVersion, u16& revision) {
  NxDictVersInfo info;
  if (switch_ != nullptr) (void)switch_->GetDictVersInfo(info);  // none: the empty record
  indexVersion = info.indexVersion;
  layoutVersion = info.layoutVersion;
  revision = info.revision;
  return 0;
}

int NxLocalAdmin::SetVersions(u16 indexVersion, u16 layoutVersion, u16 revision,
                              NxRevisionLogs* revisions, NxUpdateLogs* updates) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  // The switch takes the layout version first.
  const int rc = switch_->SetVersions(layoutVersion, indexVersion, revision, revisions, updates);
  // The new revision and modification time replace what was cached: a
  // database created after the modification records them, not the old.
  stampData_->dictVersInfo = NxDictVersInfo();
  // The cache was emptied whatever rc says, so after a failed call too the next GetDictVersInfo
  // goes back to the switch.
  return rc;
}

// stamp is assigned on failure as well, from whatever info then holds, so the return code has to
// be checked before the time is used. GetCreationTime differs: it leaves stamp untouched when it
// fails.
int NxLocalAdmin::GetModifyTime(NxDateTime& stamp) {
  NxDictVersInfo info;
  const int rc = switch_ != nullptr ? switch_->GetDictVersInfo(info) : ERR_NX_NOT_OPENED;
  stamp = info.modificationTime;
  return rc;
}

int NxLocalAdmin::GetCreationTime(NxDateTime& stamp) {
  const NxDateTime* created = switch_ != nullptr ? switch_->GetCreationTime() : nullptr;
  if (created == nullptr) return ERR_NX_NOT_OPENED;
  stamp = *created;
  return 0;
}

// Shared by GetRevision and ExamineRevLog. A database with no log record, or with an empty one, is
// not an error: it yields version 1, no entries and 0.
int NxLocalAdmin::ReadRevisionLog(u32& version, std::vector<nx_shell::RevisionLogImage>& entries) {
  version = 1;
  entries.clear();
  if (GetInternalRecordId(NxIR_REVLOG) == 0) return 0;
  MemFile record(0, 1024);
  const int rc = LoadInternalRecord(&record, static_cast<u16>(NxIR_REVLOG));
  if (rc < 0) return rc;
  if (record.SizeGet() == 0) return 0;
  return nx_shell::DecodeRevisionLogs(record.GetPtr(0), static_cast<u32>(record.SizeGet()),
                                      GetInternalRecordPayloadOffset(), version, entries);
}

namespace {

// Appends the logged entries from revision `from` on to `logs`, converted by
// `entryOf`; the total stays the number logged. The list is sized once, at the
// first entry taken, as a capacity hint only.
template <typename Image, typename Logs, typename Convert>
int AppendLogsFrom(const std::vector<Image>& logged, u16 from, Logs& logs, Convert entryOf) {
  // The total counts the skipped entries too. With revisions 1, 2, 3, 4 logged and from = 3, the
  // total is 4, the size hint is 4 - 2 = 2, and two entries are appended.
  logs.SetTotalNum(static_cast<u32>(logged.size()));
  bool sized = false;
  for (size_t i = 0; i < logged.size(); ++i) {
    if (logged[i].revision < from) continue;
    if (!sized) {
      (void)logs.SizeSet(static_cast<u32>(logged.size() - i));
      sized = true;
    }
    int rc = logs.Append(entryOf(logged[i]));
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

// Fills revisions completely before the update log is read, so an error from the second half
// leaves revisions already filled. Both lists take entries whose revision equals from.
int NxLocalAdmin::GetRevision(u16 from, NxRevisionLogs& revisions, NxUpdateLogs& updates) {
  u32 version = 1;
  std::vector<nx_shell::RevisionLogImage> logged;
  int rc = ReadRevisionLog(version, logged);
  if (rc < 0) return rc;
  revisions.SetVersion(version);
  rc = AppendLogsFrom(logged, from, revisions, [](const nx_shell::RevisionLogImage& e) {
    NxRevisionLog entry;
    entry.revision = e.revision;
    entry.changes = e.changes;
    entry.revision_predec = e.revisionPredec;
    entry.revtime = e.revtime;
    return entry;
  });
  if (rc < 0) return rc;

  // These defaults stand when there is no update log record or it is empty: updates then gets
  // version 1 and a total of 0.
  u32 updateVersion = 1;
  std::vector<nx_shell::UpdateLogImage> updated;
  if (GetInternalRecordId(NxIR_REVCHGLOG) != 0) {
    MemFile record(0, 1024);
    rc = LoadInternalRecord(&record, static_cast<u16>(NxIR_REVCHGLOG));
    if (rc < 0) return rc;
    if (record.SizeGet() > 0) {
      rc = nx_shell::DecodeUpdateLogs(record.GetPtr(0), static_cast<u32>(record.SizeGet()),
                                      GetInternalRecordPayloadOffset(), updateVersion, updated);
      if (rc < 0) return rc;
    }
  }
  updates.SetVersion(updateVersion);
  return AppendLogsFrom(updated, from, updates, [](const nx_shell::UpdateLogImage& e) {
    NxUpdateLogEntry entry;
    entry.revision = e.revision;
    entry.attr = e.attr;
    entry.classid = e.classid;
    entry.revision_predec = e.revisionPredec;
    entry.svname = e.svname;
    entry.idxname = e.idxname;
    return entry;
  });
}

// Runs only for a dictionary; any other database gets 0 unchecked. info is both input and output:
// a record with unknown versions comes back with revision 0 and this dictionary's layout and index
// versions. The cheap comparisons of the two records come first, and the log is read only if they
// don't settle the answer.
int NxLocalAdmin::ExamineRevLog(NxDictVersInfo& info, u16 check) {
  if (base_ == nullptr || !base_->IsDictionary()) return 0;
  NxDictVersInfo own;
  int rc = GetDictVersInfo(own);
  if (rc < 0) return rc;
  const bool unknown = info.VersionsUnknown() != 0;
  if (unknown) {
    info.revision = 0;
    info.layoutVersion = own.layoutVersion;
    info.indexVersion = own.indexVersion;
  }
  // The creation time ties a database to its dictionary, so no revision or log entry is compared
  // once it differs.
  if (!SameTime(info.creationTime, own.creationTime)) return ERR_NX_DICTIONARY_MISMATCH;
  const bool infoTimed = HasTime(info.modificationTime);
  // Equal revisions with different modification times are not yet a mismatch; they go on to the
  // log. With unknown versions the time is the only key into the log, so without one the check
  // ends here.
  if (unknown || info.revision == own.revision) {
    if (infoTimed) {
      if (SameTime(info.modificationTime, own.modificationTime)) return 0;
    } else if (unknown) {
      return ERR_NX_DATABASE_MISMATCH;
    }
  }

  u32 version = 1;
  std::vector<nx_shell::RevisionLogImage> logged;
  rc = ReadRevisionLog(version, logged);
  if (rc < 0) return rc;
  if (logged.empty()) {
    if (info.revision != 0 && own.revision == 0) return WRN_NX_DICTIONARY_OLD;
    if (infoTimed && !SameTime(info.modificationTime, own.modificationTime)) {
      return ERR_NX_DATABASE_MISMATCH;
    }
    return 0;
  }

  // Example: the log holds 3, 4, 5 and own.revision is 5. A known revision 6 is not found and is
  // at least 3, so it is a branch. Revision 2 lies before the log, skips both branch tests and
  // ends as a database mismatch. Revision 4 with the time of entry 4 ends the same way.
  const u16 firstLogged = logged.front().revision;
  bool matched = false;
  size_t at = 0;
  for (; at < logged.size(); ++at) {
    matched = unknown ? SameTime(logged[at].revtime, info.modificationTime)
                      : logged[at].revision == info.revision;
    if (matched) break;
  }
  // With no match, the last entry's time stands in, which also keeps the index inside the list;
  // logged is not empty here.
  const NxDateTime& ended = logged[matched ? at : logged.size() - 1].revtime;
  const bool logs = info.revision >= firstLogged;
  if (!matched && (unknown || (info.revision != 0 && logs))) return ERR_NX_DICTIONARY_BRANCH;
  if (infoTimed && !SameTime(info.modificationTime, ended) && logs) return ERR_NX_DICTIONARY_BRANCH;
  // Only a nonzero check together with a nonzero setting turns a later dictionary time into this
  // error; if the setting can't be read, the revision comparison below decides.
  if (check != 0 && own.modificationTime.Compare(info.modificationTime, NxCMP_IGNOREWILDCARDS) > 0) {
    unsigned short newerFactory = 0;
    if (nx_storage::ReadDatabaseKey("", "checkDictNewerFactory", nx_storage::KeyScope::kGlobalOnly,
                                    newerFactory) == 0 &&
        newerFactory != 0) {
      return ERR_NX_DICTIONARY_NEWER_THAN_FACTORY;
    }
  }
  // unknown has to be tested as well, because its revision was set to 0 above and would pass as
  // equal when own.revision is 0.
  if (info.revision < own.revision || unknown) return ERR_NX_DATABASE_MISMATCH;
  if (info.revision > own.revision) return WRN_NX_DICTIONARY_OLD;
  return 0;
}

// This and the methods below hand their arguments straight to the switch and leave the cached
// version record alone.
int NxLocalAdmin::GetParentBase(NxString& name, NxDateTime& stamp) {
  return switch_ != nullptr ? switch_->GetParentBase(name, stamp) : ERR_NX_NOT_OPENED;
}

int NxLocalAdmin::SetParentBase(const NxString& name, const NxDateTime& stamp) {
  return switch_ != nullptr ? switch_->SetParentBase(name, stamp) : ERR_NX_NOT_OPENED;
}

int NxLocalAdmin::GetDictId(NxString& first, NxString& second) {
  return switch_ != nullptr ? switch_->GetDictId(first, second) : ERR_NX_NOT_OPENED;
}

int NxLocalAdmin::SetDictId(const NxString& first, const NxString& second) {
  return switch_ != nullptr ? switch_->SetDictId(first, second) : ERR_NX_NOT_OPENED;
}

// Without a switch the three outputs keep what the caller passed in.
int NxLocalAdmin::GetDBDictionary(NxString& logical, NxString& physical, NxDateTime& stamp) {
  return switch_ != nullptr ? switch_->GetDBDictionary(logical, physical, stamp) : ERR_NX_NOT_OPENED;
}

int NxLocalAdmin::SetDBDictionary(const NxString& logical, const NxString& physical,
                                  const NxDateTime& stamp) {
  return switch_ != nullptr ? switch_->SetDBDictionary(logical, physical, stamp) : ERR_NX_NOT_OPENED;
}
