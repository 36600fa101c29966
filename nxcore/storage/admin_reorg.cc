// Reorganisation and reindexing of an open database. A reorganisation
// copies every record of the data file into the reorganisation's new file
// (dropping what cannot be read or is too large), with the internal
// records and the root block's stamps; the new file is then adopted by the
// database handle, and a reindexing of it stores every object once more,
// so that the extents and indexes are built afresh. Reindexing alone does
// the second half on the data file in place. Until a run has finished,
// the root block's started mark makes a plain open refuse the database
// with the run to call; nothing of the data file is given up before that.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsec.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxnote.h"
#include "inc/nxparamset.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxreorgevent.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxzirochecker.h"
#include "nxcore/storage/admin_log_file.h"
#include "nxcore/storage/db_config.h"
#include "nxcore/storage/reorg_ref_ids.h"
#include "storage/file_transaction.h"

namespace {

// Records as the record walk selects them: data records; the head of a
// user record carries this kind bit.
constexpr u8 kRecordSelection = 20;
constexpr u32 kUserRecordHead = 0x4u;
constexpr int kRecordBuffer = 1 << 20;
constexpr int kRecordGrowth = 1024;
constexpr u32 kProgressEvery = 100;
// The last root-block format whose version record kept no index version.
constexpr u32 kOldVersionRecordFormat = 8;

// Flags of the per-object step.
constexpr u32 kClearInvalidRefs = NxSTORE_CLEAR_INVALID;
constexpr u32 kClearForeignRefs = NxSTORE_CLEAR_FOREIGN;
constexpr u32 kCheckBuffers = 0x20000000u;

// The action events' codes.
constexpr u16 kReorgStarted = 1, kReorgFinished = 2, kReorgAborted = 3;
constexpr u16 kReindexStarted = 4, kReindexFinished = 5, kReindexAborted = 6;

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

std::string Printed(const NxRef& ref) {
  NxString printed;
  (void)ref.PrintToNxString(printed);
  return Text(printed);
}

// Errors of the environment: the run stops after the record that met one.
bool IsFatal(int rc) {
  return rc == ERR_NX_INDEX_SERVICE_LOAD || rc == ERR_NX_DISK_FULL || rc == ERR_NX_COULD_NOT_LOAD_MODULE ||
         rc == ERR_NX_VDK_NO_INSTALL_DIR || rc == ERR_NX_INCOMPLETE_VDK_INSTALL_DIR || rc == SEC_ERR_DISK_FULL;
}

// An option: the call's parameter set first, then the configuration.
template <class T>
T Option(const NxParameterSet* params, const std::string& database, const char* key, T byDefault) {
  const std::string* value = nullptr;
  if (params != nullptr && params->Find(key, value, nullptr) >= 0 && value != nullptr) {
    return static_cast<T>(std::strtol(value->c_str(), nullptr, 10));
  }
  int configured = 0;
  if (nx_storage::ReadDatabaseKey(database, key, nx_storage::KeyScope::kDatabaseThenGlobal, configured) == 0) {
    return static_cast<T>(configured);
  }
  return byDefault;
}

// The run's options, with their traces.
struct ReorgOptions {
  u32 flags = kCheckBuffers;
  int cacheKB = 16384;
  int cacheNum = 7999;
  bool deleteOnError = false;
  bool convert = false;
  bool keepModificationTime = false;
  long maxRecordSize = -1;
  std::string logFile;
};

// What the run counts, with the counter block the per-object step takes.
struct ReorgCounts {
  u32 deleted = 0, defect = 0, converted = 0, refreshed = 0, total = 0, checksums = 0;
  ReorgCounter Counter() { return ReorgCounter{&deleted, &defect, &converted, &refreshed, &total}; }
};

// The state of one run: its options, counters, log and kept events.
struct ReorgRun {
  NxLocalAdmin* admin = nullptr;
  bool reindex = false;
  ReorgOptions options;
  ReorgCounts counts;
  std::FILE* log = nullptr;
  _ReorgEvent* events = nullptr;
  bool encrypted = false;  // no record bytes reach the log
  MemFile record{kRecordBuffer, kRecordGrowth};

  ~ReorgRun() {
    delete events;
    if (log != nullptr) {
      (void)std::fflush(log);
      (void)std::fclose(log);  // a log that cannot be written loses lines only
    }
  }

  // A line for the trace with code, and for the log as "\n<text> --> <code>".
  void Report(const std::string& text, int code) {
    (void)admin->Trace(NxString(text.c_str()), code);
    if (log != nullptr) std::fprintf(log, "\n%s --> %d", text.c_str(), code);
  }
  // The record's bytes after a report, unless the database is encrypted:
  // those bytes are clear text of the records, and the log is a plain file.
  void Dump(u32 block) {
    if (log == nullptr) return;
    std::fputc('\n', log);
    if (encrypted) {
      std::fprintf(log, "record %u of %d bytes\n", block, record.SizeGet());
      return;
    }
    (void)_NxFHexDump(log, reinterpret_cast<char*>(record.GetPtr(0)), static_cast<unsigned>(record.SizeGet()));
  }
};

// Progress of a walk through the receiver: a non-zero answer or a stopped
// service asks the walk to stop.
class ReorgProgress {
 public:
  ReorgProgress(NxExcept* receiver, u32 used, u32 every) : receiver_(receiver), used_(used), every_(every) {}
  bool Stop(u32 id) {
    const int percent = used_ != 0 ? static_cast<int>(static_cast<double>(id) / used_ * 100.0) : 100;
    if (percent == last_ && ++unreported_ < every_) return NIXO_Service_hasStopped() != 0;
    last_ = percent;
    unreported_ = 0;
    if (receiver_ != nullptr && receiver_->ActionPending(static_cast<short>(percent)) != 0) return true;
    return NIXO_Service_hasStopped() != 0;
  }

 private:
  NxExcept* receiver_;
  u32 used_;
  u32 every_;
  int last_ = -1;
  u32 unreported_ = 0;
};

u32 UsedClusters(ZIRO* file) {
  BlkStateParam state;
  BlkStateParam* filled = &state;
  file->BeginSync();
  const int rc = file->Status(nullptr, filled);
  file->EndSync();
  return rc < 0 ? 0 : state.used;
}

// The object of a record that reads with a checksum error, in `ref`: the
// one the handle's scan found for its block, else the one its header
// names (`ref` on entry, B the block) when that header still names a
// class of the dictionary and an object that can exist. `found` tells
// the scan's from the header's. 0, or why the record's object cannot be
// trusted.
int DamagedRecordRef(NxRootBlock* rootBlock, NxClassDict* dict, NxIndexDataStreamContainer* container, u32 id,
                     NxRef& ref, bool& found) {
  NxRef key;
  key.oid.B = id;
  const NxRef* known = container != nullptr ? container->GetData(key) : nullptr;
  found = known != nullptr && known->IsValid();
  if (found) {
    ref = *known;
    ref.oid.B = id;
    return 0;
  }
  if (ref.clid.classNumber == 0) return ERR_NX_NO_CLASSDESC;
  NxMetaType* type = nullptr;
  const int named = dict != nullptr ? dict->Get(&type, static_cast<unsigned int>(ref.clid.classNumber))
                                    : ERR_NX_NO_DICTIONARY;
  if (named < 0 && named != ERR_NX_CLASSDESC_NOT_READY) return named;
  NxObjId limit;
  (void)rootBlock->GetLastFetchableSurr(limit);  // always 0
  if (ref.oid.L == 0 || (limit.L != 0 && ref.oid.L > limit.L)) return ERR_NX_DIFFERENT_SURR;
  return 0;
}

// The object records of a data file in file order: internal records of
// the root block are passed, an id that does not grow is traced, and the
// progress of the walk is reported.
class ObjectRecords {
 public:
  ObjectRecords(NxLocalAdmin* admin, NxTransactionContext* context, ZIRO* file, NxRootBlock* rootBlock, u32 used,
                u32 every)
      : admin_(admin),
        rootBlock_(rootBlock),
        it_(context, file, kRecordSelection),
        progress_(admin->GetBase()->GetExcept(), used, every) {}
  // The next record's id: 0; ERR_NX_BREAK when the walk is asked to stop;
  // the walk's end or error.
  int Next(u32& id) {
    for (;;) {
      const int rc = it_.Next();
      if (rc < 0) return rc;
      id = it_.cluster;
      if ((it_.kind & kUserRecordHead) != 0 && rootBlock_->IsInternalRecord(id) == 0) break;
    }
    if (id <= previous_) {
      char text[64];
      std::snprintf(text, sizeof text, "next of : %u may not %u", previous_, id);
      (void)admin_->Trace(NxString(text), 0);
    }
    previous_ = id;
    return progress_.Stop(id) ? ERR_NX_BREAK : 0;
  }

 private:
  NxLocalAdmin* admin_;
  NxRootBlock* rootBlock_;
  ZIROIterator it_;
  ReorgProgress progress_;
  u32 previous_ = 0;
};


void ReadOptions(NxLocalAdmin* admin, NxBase* base, const NxParameterSet* params, ReorgRun& run) {
  const std::string logical = Text(base->GetLogicalName());
  ReorgOptions& o = run.options;
  const auto trace = [&](const std::string& text) { (void)admin->Trace(NxString(text.c_str()), 0); };
  char text[160];
  // A reorganisation stores its objects again in a reindexing of the
  // adopted copy, which is handed the setting.
  const std::string* given = nullptr;
  const bool handed = params != nullptr && params->Find("adminClearInvalidRefs", given, nullptr) >= 0 && given != nullptr;
  const u16 clear = !run.reindex ? Option<u16>(params, logical, "adminClearInvalidRefs", 0)
                    : handed     ? static_cast<u16>(std::strtol(given->c_str(), nullptr, 10))
                                 : 0;
  if (clear != 0) {
    o.flags |= kClearInvalidRefs;
    const bool foreign = admin->GetInternalRecordId(NxIR_BASEDIR) == 0;
    if (foreign) o.flags |= kClearForeignRefs;
    std::snprintf(text, sizeof text, "invalid references%s will be cleared", foreign ? " and foreign references" : "");
    trace(text);
  }
  o.cacheKB = Option<int>(params, logical, "adminCacheSize", 16384);
  if (o.cacheKB > 0) {
    std::snprintf(text, sizeof text, "Cache of : %uKB used", static_cast<unsigned>(o.cacheKB));
    trace(text);
  }
  o.cacheNum = Option<int>(params, logical, "adminCacheNum", 7999);
  if (o.cacheNum != 0) {
    std::snprintf(text, sizeof text, "maximum number of cached objects during re-indexing: %u",
                  static_cast<unsigned>(o.cacheNum));
    trace(text);
  }
  if (Option<u16>(params, logical, "adminCheckBuffer", 1) == 0) {
    o.flags &= ~kCheckBuffers;
    trace("reorg will not check buffers");
  }
  o.deleteOnError = !run.reindex || Option<u16>(params, logical, "adminDeleteOnError", 0) != 0;
  if (run.reindex && o.deleteOnError) trace("reindex will delete corrupted objects");
  o.convert = Option<u16>(params, logical, "implicitObjectVersioning", 0) != 0;
  if (o.convert) trace("objects have to be converted");
  int keep = 0;
  if (nx_storage::ReadDatabaseKey(logical, "adminForceKeepModificationTime",
                                  nx_storage::KeyScope::kDatabaseThenGlobal, keep) == 0 && keep != 0) {
    o.keepModificationTime = true;
    trace("forceKeepModificationTime is true");
  }
  o.maxRecordSize = Option<long>(params, logical, "reorgMaxRecordSize", -1);
  if (!run.reindex && o.maxRecordSize >= 0) {
    std::snprintf(text, sizeof text, "used reorgMaxRecordSize: %ld Byte", o.maxRecordSize);
    trace(text);
  }
  const std::string* value = nullptr;
  o.logFile = params != nullptr && params->Find("adminLogFile", value, nullptr) >= 0 && value != nullptr
                  ? *value
                  : nx_storage::ConfiguredAdminLogFile();
  run.log = nx_storage::CreateAdminLogFile(o.logFile);
  if (run.log != nullptr) {
    std::snprintf(text, sizeof text, "Logfile : %s used", o.logFile.c_str());
    trace(text);
    const std::time_t clock = std::time(nullptr);
    std::tm now{};
    (void)localtime_r(&clock, &now);
    std::fprintf(run.log, "%s of base %s (%s) at %04d-%02d-%02dT%02d:%02d:%02d\n", run.reindex ? "Reindex" : "Reorg",
                 logical.c_str(), Text(base->GetPhysicalName()).c_str(), now.tm_year + 1900, now.tm_mon + 1,
                 now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  }
}

// The class descriptions of a record: its own version and the version it
// is stored in (the newest when converting).
int RecordClasses(NxClassDict* dict, const NxClassId& id, bool convert, NxMetaPersClass*& own,
                  NxMetaPersClass*& target) {
  own = target = nullptr;
  NxMetaType* type = nullptr;
  int rc = dict != nullptr ? dict->GetWithVersion(&type, id) : ERR_NX_NO_DICTIONARY;
  if (rc < 0 && rc != ERR_NX_CLASSDESC_NOT_READY) return rc;
  own = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (own == nullptr) return ERR_NX_NO_CLASSDESC;
  target = own;
  if (convert) {
    NxMetaType* newest = nullptr;
    if (dict->GetNewestVersion(&newest, id.classNumber) >= 0 && newest != nullptr &&
        newest->cast2NxMetaPersClass() != nullptr) {
      target = newest->cast2NxMetaPersClass();
    }
  }
  return 0;
}

// Deletes the record of ref in one storage transaction of manager.
int DeleteRecord(ZIRO* file, NxTransactionContext* context, TransactionManager* manager, u32 id, const NxRef& ref,
                 int push) {
  int rc = manager->Begin(context, push, 1);
  if (rc < 0) return rc;
  NxZIROChecker checker(ref);
  file->BeginSync();
  rc = file->Delete(context, id, &checker);
  file->EndSync();
  if (rc < 0) {
    (void)manager->Abort(context, push, 1);  // the delete's error is the answer
    return NxSecMapErrorCodes(rc);
  }
  rc = manager->Commit(context, push, 1);
  return rc < 0 ? rc : 0;
}

// A group of storage transactions with the index services' collected
// changes: begun, committed when it grows too large, committed at the end.
// With `written`, each committed group is written into its files at once
// (a consistency point of that manager): the copy into a new file holds no
// more than a group in memory, and a full disk ends it at the group that
// met it.
class ReorgGroup {
 public:
  ReorgGroup(NxLocalAdmin* admin, TransactionManager* manager, NxTransactionContext* context, bool on,
             FileTransactionManager* written = nullptr)
      : admin_(admin), manager_(manager), context_(context), on_(on), written_(written) {}
  int Begin() {
    if (!on_) return 0;
    int rc = manager_->Begin(context_, 0, 1);
    if (rc < 0) return rc;
    open_ = true;
    objects_ = 0;
    return admin_ != nullptr ? admin_->BeginSessionCollect() : 0;
  }
  int End() {
    if (!open_) return 0;
    open_ = false;
    int rc = manager_->Commit(context_, 0, 1);
    const int collected = admin_ != nullptr ? admin_->EndSessionCollect() : 0;
    if (rc >= 0 && collected < 0) rc = collected;
    if (rc >= 0 && written_ != nullptr) rc = written_->ConsistencyPoint(1);
    return rc < 0 ? rc : 0;
  }
  void Abort() {
    if (!open_) return;
    open_ = false;
    (void)manager_->Abort(context_, 0, 1);  // the run's error is the answer
    if (admin_ != nullptr) (void)admin_->EndSessionCollect();
  }
  // After one object: a new group when the memory or the count is past
  // its limit.
  int Next(int cacheKB, int cacheNum) {
    if (!open_) return 0;
    ++objects_;
    const bool memory = cacheKB > 0 && manager_->MemoryInUse(1, 0) > cacheKB * 1024;
    const bool count = cacheNum > 0 && objects_ > static_cast<u32>(cacheNum);
    if (!memory && !count) return 0;
    const int rc = End();
    return rc < 0 ? rc : Begin();
  }
  int Push() const { return open_ ? 1 : 0; }

 private:
  NxLocalAdmin* admin_;
  TransactionManager* manager_;
  NxTransactionContext* context_;
  bool on_;
  FileTransactionManager* written_;
  bool open_ = false;
  u32 objects_ = 0;
};

}  // namespace

int NxLocalAdmin::ReIndex(const NxParameterSet* params, NxIndexDataStreamContainer* container) {
  return Reorg(params, container);
}

int NxLocalAdmin::DispatchDeleteObjEvent(int code, NxRef& ref, int reindex) {
  const std::string text =
      "Object " + Printed(ref) + " has been deleted by " + (reindex != 0 ? "reindex" : "reorg");
  const NxTextMessageEvent event{NxString(text.c_str()), code};
  return Dispatch(&event);
}

int NxLocalAdmin::CheckReorgDiskSpace() {
  NxExcept* receiver = base_ != nullptr ? base_->GetExcept() : nullptr;
  const auto inform = [&](const std::string& text, int code) {
    if (receiver == nullptr) return;
    NxInformation info;
    info.message = NxString(text.c_str());
    info.code = code;
    (void)receiver->Information(info);  // a report; the answer stands
  };
  const auto amount = [](u64 bytes) {
    constexpr u64 kFourGiB = 4ull << 30;
    char text[64];
    if (bytes >= kFourGiB) {
      std::snprintf(text, sizeof text, "%llu MByte", static_cast<unsigned long long>(bytes / 1048576));
    } else {
      std::snprintf(text, sizeof text, "%llu KByte", static_cast<unsigned long long>(bytes / 1024));
    }
    return std::string(text);
  };
  u16 otherPath = 0;
  NxString path;
  (void)GetDatabasePath(otherPath, path);  // always 0
  bksFreeDiskSpaceInfo space{};
  const u64 available =
      bksGetFreeDiskSpace(Text(path).c_str(), &space) < 0
          ? 0
          : (static_cast<u64>(space.availableHigh) << 32) | space.availableLow;
  if (available == 0) {
    inform("available disk space is not known", 0);
    return 0;
  }
  const std::string logical = Text(base_->GetLogicalName());
  int initSize = 8192;
  if (nx_storage::ReadDatabaseKey(logical, "dataInitSize", nx_storage::KeyScope::kDatabaseOnly, initSize) != 0) {
    NxClassDict* dict = base_->GetDictionary();
    const std::string dictName = dict != nullptr ? Text(dict->GetLogicalName()) : "";
    if (dictName.empty() ||
        nx_storage::ReadDatabaseKey(dictName, "dataInitSize", nx_storage::KeyScope::kDatabaseThenGlobal,
                                    initSize) != 0) {
      (void)nx_storage::ReadDatabaseKey(logical, "dataInitSize", nx_storage::KeyScope::kGlobalOnly, initSize);
    }
  }
  const u64 initBytes = static_cast<u64>(initSize > 0 ? initSize : 0) * 512u;
  if (available < initBytes) {
    char text[160];
    std::snprintf(text, sizeof text, "dataInitSize of %d requires at least %s free disk space", initSize,
                  amount(initBytes).c_str());
    inform(text, ERR_NX_DISK_FULL);
    return ERR_NX_DISK_FULL;
  }
  NxFileInfo data(0);
  const int info = DatabaseFileInfo(&data, nullptr);
  if (info < 0) {
    inform("size of database is not known", 0);
    return 0;
  }
  const u64 bytes = ReorgBytesNeeded(data.clusterSize, data.totalClusters, data.freeClusters);
  if (available < bytes) {
    char text[160];
    std::snprintf(text, sizeof text, "approximately %s free disk space required", amount(bytes).c_str());
    inform(text, ERR_NX_DISK_FULL);
    return ERR_NX_DISK_FULL;
  }
  return info;
}

u64 NxLocalAdmin::ReorgBytesNeeded(u32 clusterSize, u32 totalClusters, u32 freeClusters) {
  const u64 used = freeClusters < totalClusters ? totalClusters - freeClusters : totalClusters;
  return used * clusterSize + (clusterSize <= 512 ? 1024u : 2u * static_cast<u64>(clusterSize));
}

namespace {

// The new root block takes what names, dates and versions the database:
// its dictionary, its stamps, its parent, its object-id limits and its
// properties, marked so that the file it will be is reindexed before it
// opens.
int PrepareNewRootBlock(NxRootBlock* from, NxRootBlock* to) {
  if (from->version < 5) return ERR_NX_DATABASE_VERSION;
  NxString logical, physical;
  from->GetDBDictionary(logical, physical);
  to->SetDBDictionary(logical, physical);
  to->creationTime = from->creationTime;
  to->modificationTime = from->modificationTime;
  to->dictVersInfo = from->dictVersInfo;
  to->parentBaseTime = from->parentBaseTime;
  to->parentBaseName = from->parentBaseName;
  to->firstUserSurr = from->firstUserSurr;
  to->lastFetchableSurr = from->lastFetchableSurr;
  to->convert2DupTree = from->convert2DupTree;
  to->dbProperties = static_cast<u16>((from->dbProperties & ~(NxADM_REORG_STARTED | NxADM_UPDATE_STARTED)) |
                                      NxADM_REINDEX_STARTED);
  to->MarkDirty();
  return 0;
}

// A conversion of a dictionary dates a revision the version record holds
// no modification time of by the last entry of that revision's log.
int RepairConversionStamp(NxLocalAdmin* admin, u16 revision, NxDictVersInfo& record) {
  NxBase* base = admin->GetBase();
  if ((base->GetRunningMode() & NxRM_CONVERT_TO_60) == 0 || !base->IsDictionary() || record.revision == 0 ||
      record.modificationTime.Compare(NxDateTime(0, 0, 0, 0, 0, 0), NxCMP_IGNOREWILDCARDS) != 0) {
    return 0;
  }
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  const int rc = admin->GetRevision(revision, revisions, updates);
  if (rc < 0) return rc;
  const NxRevisionLog* last = revisions.GetNum() != 0 ? revisions.Element(revisions.GetNum() - 1) : nullptr;
  if (last != nullptr) record.modificationTime = last->revtime;
  return 0;
}

// The version record of a new file brought in line with the dictionary's:
// an older format takes its index version (and, for a database, its
// creation time), another revision its revision and time, other index or
// layout versions both of its versions.
int AlignWithDictionary(NxLocalAdmin* admin, u32 sourceFormat, NxDictVersInfo& record) {
  NxBase* base = admin->GetBase();
  const u16 sourceRevision = record.revision;
  NxClassDict* dictionary = base->GetDictionary();
  NxDictVersInfo dict;
  if (dictionary != nullptr && dictionary->GetDictVersInfo(dict) >= 0) {
    if (sourceFormat <= kOldVersionRecordFormat) {
      record.indexVersion = dict.indexVersion;
      if (!base->IsDictionary()) record.creationTime = dict.creationTime;
    }
    if (record.revision != dict.revision) {
      record.revision = dict.revision;
      record.modificationTime = dict.modificationTime;
    }
    if (record.indexVersion != dict.indexVersion || record.layoutVersion != dict.layoutVersion) {
      record.indexVersion = dict.indexVersion;
      record.layoutVersion = dict.layoutVersion;
    }
  }
  return RepairConversionStamp(admin, sourceRevision, record);
}

// Copies the internal records of from's file into to's, each as a new
// record whose id the new root block keeps. A record that cannot be
// copied is reported; the run goes on, unless the disk or the environment
// failed: that error is the answer.
int CopyInternalRecords(NxLocalAdmin* admin, ReorgRun& run, NxTransactionContext* readContext, NxRootBlock* from,
                         NxRootBlock* to) {
  ZIRO* source = from->GetDataFile();
  ZIRO* target = to->GetDataFile();
  TransactionManager* manager = target->GetTransactionManager();
  NxTransactionContext* context = to->Context();
  for (u32 slot = 1; slot < static_cast<u32>(from->NumInternalRecord()); ++slot) {
    const u32 id = from->GetInternalRecordId(slot);
    if (id == 0) continue;
    u32 length = 0;
    int rc = source->Read(readContext, id, length, &run.record, nullptr);
    if (rc >= 0) rc = manager->Begin(context, 0, 1);
    u32 made = 0;
    if (rc >= 0) {
      target->BeginSync();
      rc = target->New(context, made, static_cast<u32>(run.record.SizeGet()), &run.record);
      target->EndSync();
      if (rc >= 0) {
        rc = manager->Commit(context, 0, 1);
      } else {
        (void)manager->Abort(context, 0, 1);  // the write's error is reported
      }
    }
    if (rc >= 0) {
      to->SetInternalRecordId(slot, made);
      continue;
    }
    rc = NxSecMapErrorCodes(rc);
    if (rc == ERR_NX_CHECKSUM_ERROR) {
      NxRef ref;
      ref.oid.B = id;
      run.events = new _ReorgEvent(ref, NxREORG_EVENT_INTERNAL, static_cast<u16>(slot), rc, run.events);
    }
    char text[96];
    std::snprintf(text, sizeof text, "could not copy internal record %u at block id %u", slot, id);
    run.Report(text, rc);
    const NxTextMessageEvent event{NxString(text), rc};
    (void)admin->Dispatch(&event);  // a report
    if (IsFatal(rc)) return rc;
  }
  return 0;
}

// The copy: every object record of the data file into the new file, in
// groups of storage transactions of the new file's own manager.
int CopyRecords(NxLocalAdmin* admin, ReorgRun& run, NxIndexDataStreamContainer* container, int& deferred) {
  NxBase* base = admin->GetBase();
  NxRootBlock* from = admin->GetReorgSourceRootBlock();
  NxRootBlock* to = admin->GetReorgTargetRootBlock();
  ZIRO* source = from->GetDataFile();
  ZIRO* target = to->GetDataFile();
  TransactionManager* manager = target->GetTransactionManager();
  NxTransactionContext* context = to->Context();
  NxTransactionContext* readContext = base->CurrentTransactionResource();
  NxClassDict* dict = base->GetDictionary();
  ReorgGroup group(nullptr, manager, context, run.options.cacheKB > 0,
                   manager != nullptr ? manager->cast2FileTransactionManager() : nullptr);
  int rc = group.Begin();
  if (rc < 0) return rc;
  ObjectRecords records(admin, readContext, source, from, UsedClusters(source), 32);
  char text[256];
  u32 id = 0;
  while (rc >= 0) {
    rc = records.Next(id);
    if (rc < 0) break;
    // The copy's summary counts the object records it found, so that a
    // copy that found none shows it.
    ++run.counts.total;
    u32 length = 0;
    int read = source->Read(readContext, id, length, &run.record, nullptr);
    if (read >= 0 && run.options.maxRecordSize >= 0 && length > static_cast<u64>(run.options.maxRecordSize)) {
      read = ERR_NX_RECORD_SIZE_IS_MORE_THAN_LIMITED;
    }
    const bool damaged = read == SEC_ERR_HEADER_CHECKSUM || read == ERR_NX_CHECKSUM_ERROR;
    if (damaged) ++run.counts.checksums;
    NxRecordHeader header;
    unsigned payload = 0;
    if ((read < 0 && !damaged) || run.record.SizeGet() == 0) {
      std::snprintf(text, sizeof text, "unable to read record : #%u", id);
      run.Report(text, read < 0 ? NxSecMapErrorCodes(read) : ERR_NX_BUFFER_CORRUPTED);
      ++run.counts.deleted;
      continue;
    }
    int copied = admin->ReadRecordHeader(run.record, header, payload);
    NxRef ref = header.GetRef();
    ref.oid.B = id;
    bool scanned = false;
    if (copied >= 0 && damaged) copied = DamagedRecordRef(from, dict, container, id, ref, scanned);
    u32 made = 0;
    if (copied >= 0) {
      copied = manager->Begin(context, group.Push(), 1);
      if (copied >= 0) {
        target->BeginSync();
        copied = target->New(context, made, static_cast<u32>(run.record.SizeGet()), &run.record);
        // The copy of a damaged record stays marked damaged: its bytes are
        // what could be read, not what was stored.
        if (copied >= 0 && damaged) copied = BlkInvalidateCrc(target->GetHandle(), made, context);
        target->EndSync();
        if (copied >= 0) {
          copied = manager->Commit(context, group.Push(), 1);
        } else {
          (void)manager->Abort(context, group.Push(), 1);  // the write's error is the answer
        }
        if (copied < 0) copied = NxSecMapErrorCodes(copied);
      }
    }
    if (copied >= 0) {
      if (damaged) {
        NxRef kept = ref;
        kept.oid.B = made;
        run.events = new _ReorgEvent(kept, NxREORG_EVENT_OBJECT, 0, SEC_ERR_HEADER_CHECKSUM, run.events);
      }
    } else {
      ++run.counts.deleted;
      std::snprintf(text, sizeof text, "could not copy record : %s", Printed(ref).c_str());
      run.Report(text, copied);
      run.Dump(id);
      (void)admin->DispatchDeleteObjEvent(copied, ref, 0);  // a report; the run goes on
      if (IsFatal(copied)) {
        // The disk or the environment failed: nothing later can be copied.
        deferred = copied;
        break;
      }
    }
    rc = group.Next(run.options.cacheKB, 0);
  }
  if (rc == SEC_ERR_END_OF_FILE || rc == SEC_ERR_NO_RECORD) rc = 0;
  if (rc >= 0) {
    rc = group.End();
  } else {
    group.Abort();
  }
  return rc < 0 ? NxSecMapErrorCodes(rc) : 0;
}

// Marks every active descriptor of an index to be built, or every one
// being built active again.
void ChangeDescriptorStates(NxLocalAdmin* admin, u32 from, u32 to) {
  NxDBIdxDescList* list = admin->GetDBIdxDescList();
  for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
    NxDBIdxDescEntry* entry = list->Element(i);
    if (entry->kind != 0 && entry->state == from) (void)entry->ChangeState(admin, to);  // unknown states stay
  }
}

// The re-store: every object of the data file stored once more, so that
// its extents and index entries are made afresh.
// The ids of the objects the file holds, with their records' block ids.
// A record that cannot be read is left to the walk that stores it again.
int CollectObjectIds(NxLocalAdmin* admin, ReorgRun& run, NxTransactionContext* context, ZIRO* file,
                     NxRootBlock* rootBlock, nx_reorg::ObjectIds& ids) {
  ZIROIterator it(context, file, kRecordSelection);
  for (;;) {
    const int rc = it.Next();
    if (rc == SEC_ERR_END_OF_FILE || rc == SEC_ERR_NO_RECORD) return 0;
    if (rc < 0) return rc;
    const u32 id = it.cluster;
    if ((it.kind & kUserRecordHead) == 0 || rootBlock->IsInternalRecord(id) != 0) continue;
    u32 length = 0;
    if (file->Read(context, id, length, &run.record, nullptr) < 0) continue;
    NxRecordHeader header;
    unsigned payload = 0;
    if (admin->ReadRecordHeader(run.record, header, payload) < 0) continue;
    ids.Add(header.GetRef().oid, id);
  }
}

int RestoreRecords(NxLocalAdmin* admin, ReorgRun& run, NxIndexDataStreamContainer* container, int& deferred) {
  NxBase* base = admin->GetBase();
  ZIRO* file = admin->GetReplicatorSwitch()->GetDataFile();
  NxRootBlock* rootBlock = admin->GetRootBlock();
  NxTransactionResource* resource = base->CurrentTransactionResource();
  TransactionManager* manager = base->InternalTransaction();
  NxClassDict* dict = base->GetDictionary();
  NxMgr* objects = base->GetNxMgr();
  if (file == nullptr || resource == nullptr || manager == nullptr || objects == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* extent = nullptr;
  int rc = objects->GetBucket(NxClassId(0, 0), extent, 1);
  if (rc < 0) return rc;
  // The extent is built anew: references are looked up among the
  // records the file holds.
  nx_reorg::ObjectIds ids;
  struct Published {
    ~Published() { nx_reorg::SetRefIds(nullptr); }
  } published;
  if ((run.options.flags & (kClearInvalidRefs | kClearForeignRefs)) != 0) {
    rc = CollectObjectIds(admin, run, resource, file, rootBlock, ids);
    if (rc < 0) return rc;
    nx_reorg::SetRefIds(&ids);
  }
  const bool grouping = run.options.cacheKB > 0 || run.options.cacheNum > 0;
  ReorgGroup group(admin, manager, resource, grouping);
  rc = group.Begin();
  if (rc < 0) return rc;
  ReorgCounter counter = run.counts.Counter();
  ObjectRecords records(admin, resource, file, rootBlock, UsedClusters(file), kProgressEvery);
  char text[512];
  u32 id = 0;
  while (rc >= 0) {
    rc = records.Next(id);
    if (rc < 0) break;
    u32 length = 0;
    int read = file->Read(resource, id, length, &run.record, nullptr);
    if (read == SEC_ERR_HEADER_CHECKSUM || read == ERR_NX_CHECKSUM_ERROR) {
      // A damaged record keeps its place in the extent of all objects, under
      // the object the scan found for it or, where its bytes could be read
      // (a reorganisation's copy is one), the one its header names; the
      // scan's finds are reported at the end.
      ++run.counts.checksums;
      NxRecordHeader header;
      unsigned payload = 0;
      NxRef kept;
      bool scanned = false;
      if (admin->ReadRecordHeader(run.record, header, payload) >= 0) kept = header.GetRef();
      kept.oid.B = id;
      if (DamagedRecordRef(rootBlock, dict, container, id, kept, scanned) < 0) continue;
      if (scanned) run.events = new _ReorgEvent(kept, NxREORG_EVENT_OBJECT, 0, SEC_ERR_HEADER_CHECKSUM, run.events);
      auto* local = dynamic_cast<NxLocalBucket*>(extent);
      const int stored = local != nullptr ? local->StoreObjRef(resource, kept, 0) : ERR_NX_NOT_IMPL;
      if (stored < 0) {
        std::snprintf(text, sizeof text, "could reindex ref (corrupted record): %s", Printed(kept).c_str());
        (void)admin->Trace(NxString(text), stored);
      }
      continue;
    }
    if (read < 0) {
      std::snprintf(text, sizeof text, "unable to read record : #%u", id);
      read = NxSecMapErrorCodes(read);
      run.Report(text, read);
      ++run.counts.deleted;
      rc = read;
      break;
    }
    NxRecordHeader header;
    unsigned payload = 0;
    int step = admin->ReadRecordHeader(run.record, header, payload);
    NxRef ref = header.GetRef();
    ref.oid.B = id;
    ++run.counts.total;
    NxMetaPersClass* own = nullptr;
    NxMetaPersClass* target = nullptr;
    if (step >= 0) step = RecordClasses(dict, ref.clid, run.options.convert, own, target);
    if (step < 0) {
      // No description of the record's class version: the object cannot
      // be stored again.
      NxMetaType* other = nullptr;
      const bool known = dict != nullptr && dict->Get(&other, static_cast<unsigned int>(ref.clid.classNumber)) >= 0 &&
                         other != nullptr;
      std::snprintf(text, sizeof text, "%s, %s %s (v%d)", Printed(ref).c_str(), known ? "no version :" : "no class",
                    known ? Text(other->GetTypeName()).c_str() : "", static_cast<int>(ref.clid.version));
      run.Report(text, step);
      run.Dump(id);
      if (run.options.deleteOnError && DeleteRecord(file, resource, manager, id, ref, group.Push()) >= 0) {
        ++run.counts.deleted;
        (void)admin->DispatchDeleteObjEvent(step, ref, run.reindex ? 1 : 0);  // a report
      } else {
        ++run.counts.defect;
      }
      rc = group.Next(run.options.cacheKB, run.options.cacheNum);
      continue;
    }
    int note = 0;
    step = admin->ReorgBuffer(resource, ref, header, target, own, base->GetTypeMgr(), run.options.flags,
                              run.options.convert ? 1 : 0, &counter, note, manager, group.Push(), &run.events);
    (void)admin->ReallyForget(resource, ref, nullptr, nullptr, nullptr);  // the registration only
    if (step < 0 && IsFatal(step)) {
      deferred = step;
      step = 0;
    }
    if (step != 0 || note != 0) {
      const bool illegal = step != 0;
      const bool remove = illegal && run.options.deleteOnError;
      const char* prefix = remove ? "Delete illegal record :"
                                  : (note == ERR_NX_BUFFER_CORRUPTED || note > 0 || illegal
                                         ? "Found illegal record :"
                                         : "Found illegal record(vartab) :");
      std::snprintf(text, sizeof text, "%s %s\nof class : %s (Version:%d)", prefix, Printed(ref).c_str(),
                    own != nullptr ? Text(own->GetTypeName()).c_str() : "", static_cast<int>(ref.clid.version));
      run.Report(text, illegal ? step : note);
      run.Dump(id);
      if (illegal) {
        if (remove && DeleteRecord(file, resource, manager, id, ref, group.Push()) >= 0) {
          ++run.counts.deleted;
          (void)admin->DispatchDeleteObjEvent(step, ref, run.reindex ? 1 : 0);  // a report
        } else {
          ++run.counts.defect;
        }
      }
    }
    if (deferred != 0) break;
    rc = group.Next(run.options.cacheKB, run.options.cacheNum);
  }
  if (rc == SEC_ERR_END_OF_FILE || rc == SEC_ERR_NO_RECORD) rc = 0;
  if (rc >= 0) {
    rc = group.End();
  } else {
    group.Abort();
  }
  return rc < 0 ? NxSecMapErrorCodes(rc) : 0;
}

// The end of a successful reindexing: the descriptors active, the list
// and the root block written without the started mark.
int CompleteReindex(NxLocalAdmin* admin) {
  NxBase* base = admin->GetBase();
  TransactionManager* manager = base->InternalTransaction();
  NxTransactionResource* resource = base->CurrentTransactionResource();
  NxReplicatorSwitch* sw = admin->GetReplicatorSwitch();
  int rc = 0;
  if (!base->IsDictionary()) {
    ChangeDescriptorStates(admin, NxDBIDXDESC_STATE_BUILD, NxDBIDXDESC_STATE_ACTIVE);
    rc = manager->Begin(resource, 0, 1);
    if (rc >= 0) {
      rc = admin->SaveDBIdxDescList(0);
      if (rc == ERR_NX_DATABASE_VERSION) rc = 0;  // an older format holds no list
      if (rc >= 0) {
        rc = manager->Commit(resource, 0, 1);
      } else {
        (void)manager->Abort(resource, 0, 1);  // the save's error is the answer
      }
    }
  }
  if (rc < 0) return rc;
  NxDictVersInfo info;
  NxClassDict* dict = base->GetDictionary();
  if (dict != nullptr && dict->GetDictVersInfo(info) >= 0 && admin->GetRootBlock() != nullptr) {
    const u16 revision = admin->GetRootBlock()->dictVersInfo.revision;
    rc = RepairConversionStamp(admin, revision, info);
    if (rc < 0) return rc;
    admin->GetRootBlock()->dictVersInfo = info;
  }
  // A dictionary's own system and tool classes get their indexes back.
  NxClassDict* self = base->IsDictionary() && !base->IsMasterDict() ? base->cast2NxClassDict() : nullptr;
  if (self != nullptr) {
    rc = self->CreateIndices();
    if (rc < 0) return rc;
  }
  // What the run built is on the disk, the index files' too, before the
  // mark goes. The mark goes with the close's last write of the root
  // block, after the close has given every file its new stamp: a power
  // loss leaves the mark, or the whole result with matching stamps.
  FileTransactionManager* files = manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
  if (files != nullptr) {
    rc = files->ConsistencyPoint(1);
    if (rc < 0) return rc;
  }
  sw->nrp_ClrDBPropertyReindexStarted();
  admin->GetRootBlock()->MarkDirty();
  return 0;
}

// The events of the damaged records the run kept, after the finished
// event: read from the file they now live in.
void ReportKeptRecords(NxLocalAdmin* admin, ReorgRun& run, ZIRO* file, NxTransactionContext* context) {
  NxBase* base = admin->GetBase();
  NxExcept* receiver = base->GetExcept();
  for (_ReorgEvent* e = run.events; e != nullptr; e = e->next) {
    MemFile record;
    u32 length = 0;
    const int read = file->Read(context, e->ref.oid.B, length, &record, nullptr);
    const bool stillDamaged = read == SEC_ERR_HEADER_CHECKSUM || read == ERR_NX_CHECKSUM_ERROR;
    if (!stillDamaged && !run.reindex && e->code != ERR_NX_BUFFER_CORRUPTED) continue;
    if (e->kind == NxREORG_EVENT_OBJECT && e->code == ERR_NX_BUFFER_CORRUPTED) {
      const NxCorruptedBufferEvent event(base, ERR_NX_BUFFER_CORRUPTED, e->ref, &record);
      (void)admin->Dispatch(&event);
      continue;
    }
    if (e->kind == NxREORG_EVENT_OBJECT) {
      const NxCorruptedRecordEventO event(base, ERR_NX_CHECKSUM_ERROR, e->ref.oid.B, e->ref, &record);
      (void)admin->Dispatch(&event);
    } else if (!run.reindex) {
      const NxCorruptedRecordEventInt event(base, ERR_NX_CHECKSUM_ERROR, e->ref.oid.B, e->slot, &record);
      (void)admin->Dispatch(&event);
    } else {
      continue;
    }
    if (receiver != nullptr) {
      NxInformation info;
      info.message = NxString("corrupted record kept");
      info.code = ERR_NX_CHECKSUM_ERROR;
      (void)receiver->Information(info);  // a report
    }
  }
}

}  // namespace

int NxLocalAdmin::Reorg(const NxParameterSet* params, NxIndexDataStreamContainer* container) {
  if (base_ == nullptr || switch_ == nullptr || GetRootBlock() == nullptr) return ERR_NX_NOT_OPENED;
  const u16 mode = base_->GetRunningMode();
  if ((mode & NxRM_REORG) == 0) return 0;
  if ((mode & NxRM_UPD_INDEX) != 0) return ERR_NX_SEQUENCE;
  ReorgRun run;
  run.admin = this;
  run.reindex = (mode & NxRM_REINDEX) != 0;
  // The copy's source and target (null for a reindexing): the current
  // root block's file and the new one, or, for a copy from a second root
  // block (NxRM_REORGDICT), the second root block's and the current one.
  NxRootBlock* source = GetReorgSourceRootBlock();
  NxRootBlock* copy = GetReorgTargetRootBlock();
  if (!run.reindex && (source == nullptr || copy == nullptr)) return ERR_NX_ILLEGAL_USE;
  ZIRO* dataFile = run.reindex ? switch_->GetDataFile() : source->GetDataFile();
  run.encrypted = dataFile != nullptr && dataFile->IsEncrypted() != 0;
  (void)PreventTidSidModChange(1);  // the run changes no client's stamps
  {
    const NxReorgActionEvent started(run.reindex ? kReindexStarted : kReorgStarted);
    (void)Dispatch(&started);  // a report
  }
  NxExcept* receiver = base_->GetExcept();
  if (receiver != nullptr) receiver->ResetPending(0);
  ReadOptions(this, base_, params, run);
  const int phases = container != nullptr ? 2 : 1;
  char text[96];
  std::snprintf(text, sizeof text, "starting phase : %d of %d", phases, phases);
  (void)Trace(NxString(text), 0);

  int deferred = 0;
  int rc = 0;
  if (run.reindex) {
    if (!base_->IsDictionary()) ChangeDescriptorStates(this, NxDBIDXDESC_STATE_ACTIVE, NxDBIDXDESC_STATE_BUILD);
    SetReorganisationRunning(true);
    rc = RestoreRecords(this, run, container, deferred);
    SetReorganisationRunning(false);
    if (rc >= 0 && deferred == 0) rc = CompleteReindex(this);
  } else {
    rc = PrepareNewRootBlock(source, copy);
    if (rc >= 0) rc = AlignWithDictionary(this, source->version, copy->dictVersInfo);
    if (rc >= 0) rc = CopyInternalRecords(this, run, base_->CurrentTransactionResource(), source, copy);
    if (rc >= 0) rc = CopyRecords(this, run, container, deferred);
  }
  if (rc >= 0 && deferred != 0) rc = deferred;
  if (rc != 0) rc = base_->MapOperationalErrorCodes(rc);

  // The report.
  if (rc >= 0) {
    const NxReorgActionEvent finished(run.reindex ? kReindexFinished : kReorgFinished);
    (void)Dispatch(&finished);  // a report
    ZIRO* kept = run.reindex ? dataFile : copy->GetDataFile();
    ReportKeptRecords(this, run, kept, run.reindex ? static_cast<NxTransactionContext*>(base_->CurrentTransactionResource())
                                                   : copy->Context());
  } else {
    const NxReorgActionEvent aborted(run.reindex ? kReindexAborted : kReorgAborted);
    (void)Dispatch(&aborted);  // a report
  }
  // Objects lost or damaged make the database a new one.
  NxRootBlock* target = run.reindex ? GetRootBlock() : copy;
  const bool lost = run.counts.deleted != 0 || run.counts.defect != 0 || run.counts.checksums != 0;
  if (target != nullptr && (rc < 0 || (lost && !run.options.keepModificationTime))) {
    target->modificationTime.Now();
    target->MarkDirty();
  }
  if (rc >= 0 && receiver != nullptr) (void)receiver->ActionPending(100);

  // The summary.
  const auto line = [&](const char* label, u32 value, bool always) {
    if (!always && value == 0) return;
    std::snprintf(text, sizeof text, label, value);
    (void)Trace(NxString(text), rc);
    if (run.log != nullptr) std::fprintf(run.log, "\n%s --> %d\n", text, rc);
  };
  line("Total number of Objects : %u", run.counts.total, true);
  line("Number of refreshed Objects : %u", run.counts.refreshed, false);
  line("Number of converted Objects : %u", run.counts.converted, false);
  line("Number of deleted Objects : %u", run.counts.deleted, false);
  line("Number of defect Objects : %u", run.counts.defect, false);
  line("Number of objects with checksum error: %u", run.counts.checksums, false);
  return rc;
}
