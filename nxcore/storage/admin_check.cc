// The consistency check of an open database and the small operations the
// maintenance runs share: the hex dump of record bytes and the root block's
// property word. The check reads only: the block passes map the files'
// clusters, the object pass reads every object record, the index pass asks
// each index service to check its indexes, and the verdict names the run
// that mends what was found.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxindexstream.h"
#include "inc/nxparamset.h"
#include "inc/nxtransres.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxcheckanalyse.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/storage/admin_log_file.h"
#include "nxcore/storage/check_report.h"
#include "nxcore/storage/index_walk.h"

namespace {

constexpr unsigned kBytesPerLine = 16;

// The check's options and their values (the block-check numbers are the
// analysis's mode bits).
struct OptionValue {
  const char* text;
  u32 number;
};
constexpr OptionValue kRecordLevels[] = {
    {"freeStore", 1}, {"conflicts", 0x80000003u}, {"leaks", 0x80000007u}, {"mergeable", 0x8000000fu}};
constexpr OptionValue kObjectLevels[] = {{"checkSums", NxCHECK_LEVEL_CHECKSUMS},
                                         {"schema", NxCHECK_LEVEL_SCHEMA},
                                         {"systemIndex", NxCHECK_LEVEL_SYSTEM_INDEX},
                                         {"objectScan", NxCHECK_LEVEL_OBJECT_SCAN},
                                         {"objectWalk", NxCHECK_LEVEL_OBJECT_WALK}};
constexpr OptionValue kIndexLevels[] = {{"indexTrees", 10}};

struct Option {
  const char* key;
  const OptionValue* values;
  size_t count;
  const char* byDefault;
};
constexpr Option kOptions[] = {
    {"recordLevel", kRecordLevels, std::size(kRecordLevels), "leaks"},
    {"objectLevel", kObjectLevels, std::size(kObjectLevels), "objectWalk"},
    {"indexRecordLevel", kRecordLevels, std::size(kRecordLevels), "leaks"},
    {"indexLevel", kIndexLevels, std::size(kIndexLevels), "indexTrees"},
};
enum { kRecordLevel, kObjectLevel, kIndexRecordLevel, kIndexLevel };

u32 OptionNumber(const Option& option, const std::string& value) {
  for (size_t i = 0; i < option.count; ++i) {
    if (value == option.values[i].text) return option.values[i].number;
  }
  return 0;  // any other value is off
}

// The analysis's bits that the summary's conflict and leak lines follow.
constexpr u32 kConflictMode = 0x80000000u;
constexpr u32 kLeakMode = BLK_ANA_OPT_LEAKS;

// The six letters of a finding's type word: per column, the bits in test
// order; the last one set wins.
struct Letter {
  u32 bit;
  char letter;
};
constexpr Letter kColumnA[] = {{0x8000000u, 'K'}, {0x20000000u, 'L'}, {0x10000000u, 'l'}, {0x1000000u, 'X'}, {0x4000u, 'c'}};
constexpr Letter kColumnB[] = {{0x4000000u, 'V'}, {0x2000000u, 'D'}};
constexpr Letter kColumnC[] = {{0x100000u, 'C'}, {0x400000u, 'W'}, {0x200000u, 'n'}, {0x800000u, 'V'}};
constexpr Letter kColumnD[] = {{0x80000000u, 'C'}};
constexpr Letter kColumnE[] = {{0x40000000u, 'M'}, {0x200u, 'b'}, {0x100u, 'B'}};
constexpr Letter kColumnF[] = {{0x4u, 'U'}, {0x8u, 'u'}, {0x1u, 'f'}, {0x2u, 'i'}};

template <size_t N>
char ColumnLetter(u32 kind, const Letter (&column)[N]) {
  char letter = '-';
  for (const Letter& l : column) {
    if ((kind & l.bit) != 0) letter = l.letter;
  }
  return letter;
}

std::string TypeLetters(u32 kind) {
  return {ColumnLetter(kind, kColumnA), ColumnLetter(kind, kColumnB), ColumnLetter(kind, kColumnC),
          ColumnLetter(kind, kColumnD), ColumnLetter(kind, kColumnE), ColumnLetter(kind, kColumnF)};
}

constexpr const char* kLegend[] = {
    "type legend [abcdef]:",
    " a: X - corrupt object     K - checksum",
    " a: L - leak               l - probably dirty leak (unclosed DB)",
    " a: c - cycle in fsm",
    " b: D - no class           V - no version of class",
    " c: n -not in allset       W - object in allset but wrong secid",
    " c: C -wrong class id      V - object in allset but wrong class version",
    " d: C - overlapping areas, conflicts",
    " e: M - mergable with previous area",
    " e: B - record is compact  b - record distributed",
    " f: f - freed cluster      i - internal record",
    " f: U - user record(head)  u - tail of user record",
};

// A count of the check: traced with code; the log gets the code too.
void CountLine(NxLocalAdmin* admin, std::FILE* log, const char* label, unsigned long value, int code) {
  char text[96];
  std::snprintf(text, sizeof text, "%-33.33s : %lu", label, value);
  (void)admin->Trace(NxString(text), code);
  if (log != nullptr) std::fprintf(log, "%s --> %d\n", text, code);
}

// A count of a block pass's summary.
void SummaryLine(NxLocalAdmin* admin, std::FILE* log, const char* label, unsigned long value) {
  char text[96];
  std::snprintf(text, sizeof text, "%-33.33s : %lu", label, value);
  nx_storage::CheckLine(admin, log, text, 0);
}

void CloseLog(std::FILE*& log) {
  if (log == nullptr) return;
  (void)std::fflush(log);
  (void)std::fclose(log);  // a log that cannot be written loses lines only
  log = nullptr;
}

// The file's status: the first call only makes the record, the second
// fills it.
int BlockStatus(ZIRO* file, BlkStateParam*& state) {
  state = nullptr;
  file->BeginSync();
  int rc = file->Status(nullptr, state);
  if (rc >= 0 && state != nullptr) rc = file->Status(nullptr, state);
  file->EndSync();
  return rc;
}

// One message of the check as a text event.
void DispatchText(NxLocalAdmin* admin, const std::string& text, int code) {
  const NxTextMessageEvent event{NxString(text.c_str()), code};
  (void)admin->Dispatch(&event);  // a report; the check's result stands
}

}  // namespace

namespace nx_storage {

void CheckLine(NxLocalAdmin* admin, std::FILE* log, const char* text, int code) {
  (void)admin->Trace(NxString(text), code);  // a report; the pass goes on
  if (log != nullptr) std::fprintf(log, "%s\n", text);
}

NxThreadMgr* CheckSections(NxBase* base) {
  NxThreadMgr* manager = base != nullptr ? base->GetThreadMgr() : nullptr;
  return manager != nullptr && manager->HasOneCS() ? manager : nullptr;
}

}  // namespace nx_storage

int NxLocalAdmin::PrintCheckSummary(BlkAnalyseObj* analysis, void* logStream) {
  if (analysis == nullptr) return 0;
  auto* log = static_cast<std::FILE*>(logStream);
  if (analysis->GetNum() != 0) {
    for (const char* line : kLegend) nx_storage::CheckLine(this, log, line, 0);
    if (log != nullptr) std::fputc('\n', log);
    nx_storage::CheckLine(this, log, "position: blkid   ,  num ,  type  ,  refs_to , r_num, owner", 0);
    nx_storage::CheckLine(this, log, "<------>  --------,  ----,  ------,  --------,  ----, --------", 0);
  }
  for (u32 at = 0; at < analysis->GetNum(); ++at) {
    BlkAnalyseItem* item = nullptr;
    if (analysis->Get(item, at) < 0 || item == nullptr) continue;
    const std::string letters = TypeLetters(item->kind);
    char part[96];
    char message[192];
    if (BlkAnalyseCause* cause = item->cast2BlkAnalyseCause()) {
      std::snprintf(part, sizeof part, ",  %8lu,  %4lu", static_cast<unsigned long>(cause->otherStart),
                    static_cast<unsigned long>(cause->otherCount));
      std::snprintf(message, sizeof message, "record conflict blkid %u of length %u type %s", cause->otherStart,
                    cause->otherCount, letters.c_str());
      DispatchText(this, message, ERR_NX_DATABASE_CORRUPTED_FSM);
    } else if (BlkAnalyseFsmDefect* defect = item->cast2BlkAnalyseFsmDefect()) {
      std::snprintf(part, sizeof part, ", free size %lu", static_cast<unsigned long>(defect->related));
      std::snprintf(message, sizeof message, "FSM defect blkid %u %s type %s", item->start, part, letters.c_str());
      DispatchText(this, message, ERR_NX_DATABASE_CORRUPTED_FSM);
    } else {
      std::snprintf(part, sizeof part, ",%17s", "");
    }
    std::string owners;
    if (BlkAnalyseConflict* conflict = item->cast2BlkAnalyseConflict()) {
      char id[32];
      if (conflict->owners.size() == 1) {
        std::snprintf(id, sizeof id, ", %u", conflict->owners[0]);
        owners = id;
      } else if (conflict->owners.size() > 1) {
        std::snprintf(id, sizeof id, ", [%u]", static_cast<unsigned>(conflict->owners.size()));
        owners = id;
        for (u32 owner : conflict->owners) {
          std::snprintf(id, sizeof id, ", %u", owner);
          owners += id;
        }
      }
    }
    // The owner list grows with the conflict: the line is built to fit.
    char head[96];
    std::snprintf(head, sizeof head, "<%6ld>  %8lu,  %4lu,  %6.6s", static_cast<long>(at),
                  static_cast<unsigned long>(item->start), static_cast<unsigned long>(item->count), letters.c_str());
    const std::string line = std::string(head) + part + owners;
    nx_storage::CheckLine(this, log, line.c_str(), 0);
  }
  if ((analysis->options & kConflictMode) != 0) {
    SummaryLine(this, log, "total number of conflicts", analysis->conflicts);
    if (analysis->conflicts != 0) {
      const u32 withRecords = analysis->recordsInConflicts < analysis->conflicts ? analysis->recordsInConflicts
                                                                                : analysis->conflicts;
      SummaryLine(this, log, "... within FreeStoreManagment", analysis->conflicts - withRecords);
      SummaryLine(this, log, "... between records or FSM", withRecords);
    }
    if (analysis->cycles != 0) SummaryLine(this, log, "cycles in FSM", analysis->cycles);
  }
  if ((analysis->options & kLeakMode) != 0) {
    SummaryLine(this, log, "number of leaks", analysis->leaks);
    if (analysis->leaks != 0) SummaryLine(this, log, "... with  cluster", analysis->leakedClusters);
  }
  if (log != nullptr) (void)std::fflush(log);
  return 0;
}

namespace {

// What one check owns until it returns.
struct CheckRun {
  ZIRO* dataFile = nullptr;
  ZIRO* indexFile = nullptr;
  BlkStateParam* dataState = nullptr;
  BlkStateParam* indexState = nullptr;
  std::FILE* log = nullptr;
  _CheckEvent* events = nullptr;
  NxThreadMgr* sections = nullptr;
  NxBase* base = nullptr;
  bool inSection = false;

  CheckRun() = default;
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;
  void Enter() {
    _BeginCS(sections, base, nx_storage::kCheckSectionName);
    inSection = true;
  }
  void Leave() {
    if (!inSection) return;
    _ExitCS(sections, base, nx_storage::kCheckSectionName);
    inSection = false;
  }
  ~CheckRun() {
    auto freeState = [](ZIRO* file, BlkStateParam*& state) {
      BlkParam* param = state;
      if (file != nullptr && param != nullptr) (void)file->FreeParam(param);  // freeing cannot fail
      state = nullptr;
    };
    freeState(dataFile, dataState);
    freeState(indexFile, indexState);
    CloseLog(log);
    Leave();
    delete events;
  }
};

// The events of damaged records for the listeners that want them: the
// full references of the damaged records found through the extent of all
// objects. A failing look-up other than a damaged index is the answer.
int DispatchCheckEvents(NxLocalAdmin* admin, NxBase* base, ZIRO* dataFile, _CheckEvent* events,
                        u32& extentMismatches) {
  const bool buffers = admin->InterestedListener(1, NX_EVENT_TYPE_CORRUPTED_BUFFER) != 0;
  const bool records = admin->InterestedListener(1, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD) != 0;
  if (events == nullptr || (!buffers && !records)) return 0;
  NxIndexDataStreamContainer* made = nullptr;
  int rc = admin->MakeDataContainer(made);
  std::unique_ptr<NxIndexDataStreamContainer> container(made);
  if (rc >= 0 && container != nullptr) {
    for (_CheckEvent* e = events; e != nullptr; e = e->next) {
      if (e->block == 0) continue;
      NxRef key;
      key.oid.B = e->block;
      (void)container->AddData(key, nullptr);  // a missing entry leaves the event's own reference
    }
    rc = admin->FindKeys(container.get());
  }
  if (rc == ERR_NX_CHECKSUM_ERROR || rc == ERR_NX_INDEX_LOGICAL_CORRUPTED) {
    ++extentMismatches;
    rc = 0;
  }
  if (rc < 0) return rc;
  NxTransactionResource* resource = base->CurrentTransactionResource();
  for (_CheckEvent* e = events; e != nullptr; e = e->next) {
    NxRef ref = e->ref;
    if (e->block != 0 && container != nullptr) {
      NxRef key;
      key.oid.B = e->block;
      const NxRef* found = container->GetData(key);
      if (found != nullptr && found->IsValid()) ref = *found;
    }
    MemFile record;
    u32 length = 0;
    const u32 block = e->block != 0 ? e->block : ref.oid.B;
    (void)dataFile->Read(resource, block, length, &record, nullptr);  // the event carries what can be read
    if (e->result == ERR_NX_BUFFER_CORRUPTED && buffers) {
      const NxCorruptedBufferEvent event(base, e->result, ref, &record);
      (void)admin->Dispatch(&event);
    } else if (records) {
      const NxCorruptedRecordEventO event(base, e->result, e->block, ref, &record);
      (void)admin->Dispatch(&event);
    }
  }
  return 0;
}

}  // namespace

int NxLocalAdmin::DatabaseCheck(const NxParameterSet* params) {
  const bool given = params != nullptr && params->GetNum() != 0;
  const std::string* value = nullptr;
  if (given && params->Find("convert2DupTree", value, nullptr) >= 0 && value != nullptr) {
    return Convert2DupTree();
  }
  CheckRun run;
  run.base = base_;
  run.dataFile = switch_ != nullptr ? switch_->GetDataFile() : nullptr;
  if (base_ == nullptr || run.dataFile == nullptr) return ERR_NX_NOT_OPENED;

  // The options and the start text.
  std::string start = StampedText("Database check started at ");
  u32 levels[4] = {};
  for (int i = 0; i < 4; ++i) {
    const Option& option = kOptions[i];
    if (!given) {
      levels[i] = OptionNumber(option, option.byDefault);
      continue;
    }
    value = nullptr;
    if (params->Find(option.key, value, nullptr) >= 0 && value != nullptr) {
      start += std::string(option.key) + " " + *value + " ";
      levels[i] = OptionNumber(option, *value);
    }
  }
  if (!given) start += "(default)";

  // The index file. Without information from the index services the data
  // file's block pass does not run; a database without any index service
  // answers without information, and its data file is checked.
  // A one-file database has no index passes: its block pass walks every
  // record of the file, index records too. (Narrowing that walk to the
  // index records would leave every object and internal record unowned
  // before the leak search and report each of them as a leak.)
  const bool informed = SeparateIndexFile(run.indexFile) >= 0;

  // The files' status.
  int rc = BlockStatus(run.dataFile, run.dataState);
  if (rc >= 0 && run.indexFile != nullptr) rc = BlockStatus(run.indexFile, run.indexState);
  if (rc < 0 || run.dataState == nullptr || (run.indexFile != nullptr && run.indexState == nullptr)) {
    return rc < 0 ? NxSecMapErrorCodes(rc) : ERR_NX_MEMORY;
  }
  rc = 0;
  NxExcept* receiver = base_->GetExcept();
  if (receiver != nullptr) receiver->ResetPending(0);

  // The phases.
  const bool dataBlocks = levels[kRecordLevel] != 0 && informed;
  const bool indexBlocks = run.indexFile != nullptr && levels[kIndexRecordLevel] != 0;
  const bool indexTrees = run.indexFile != nullptr && levels[kIndexLevel] != 0 && base_->IsDictionary() == 0;
  const int phases = (dataBlocks ? 1 : 0) + (levels[kObjectLevel] != 0 ? 1 : 0) + (indexBlocks ? 1 : 0) +
                     (indexTrees ? 1 : 0);
  if (phases != 0) DispatchText(this, start, 0);

  // The log file.
  char text[ObjectLevelAnalyse::kTextSize];
  const std::string logName = nx_storage::ConfiguredAdminLogFile();
  run.log = nx_storage::CreateAdminLogFile(logName);
  if (run.log != nullptr) {
    std::snprintf(text, sizeof text, "Logfile : %s used", logName.c_str());
    (void)Trace(NxString(text), 0);
  }

  // The data file's analysis.
  if (run.indexFile != nullptr && (levels[kRecordLevel] != 0 || levels[kObjectLevel] != 0)) {
    (void)Trace(NxString("Checking the data file."), 0);
  }
  const bool exclusive = (base_->GetOpenMode() & NxOPEN_EXCLUSIVE) != 0;
  NxTransactionResource* resource = base_->CurrentTransactionResource();
  BlkAnalyseObj dataAnalysis(run.dataState->used, levels[kRecordLevel],
                             exclusive ? nullptr : run.dataFile->GetMtObj(), resource);
  run.sections = nx_storage::CheckSections(base_);
  run.Enter();
  int phase = 1;
  const auto startPhase = [&]() {
    std::snprintf(text, sizeof text, "starting phase : %d of %d", phase, phases);
    (void)Trace(NxString(text), 0);
    ++phase;
  };

  // Phase 1: the data file's blocks.
  if (dataBlocks) {
    startPhase();
    rc = dataAnalysis.Analyse(run.dataFile->GetHandle());
    rc = rc < 0 ? NxSecMapErrorCodes(rc) : 0;  // an error ends the phases, not the report
  }

  // The objects.
  ObjectLevelAnalyse objects(this, run.log);
  if (levels[kObjectLevel] != 0 && rc >= 0) {
    startPhase();
    rc = objects.Analyse(run.dataFile, run.dataState, 20, &dataAnalysis, levels[kObjectLevel], run.events, text);
    if (receiver != nullptr) (void)receiver->ActionPending(100);  // the pass is over whatever it answers
  }

  // The data file's findings and the events of damaged records.
  (void)PrintCheckSummary(&dataAnalysis, run.log);
  const int evented = DispatchCheckEvents(this, base_, run.dataFile, run.events, objects.extentMismatches);
  delete run.events;
  run.events = nullptr;
  if (run.log != nullptr) std::fputc('\n', run.log);
  if (evented < 0 && rc >= 0) rc = evented;

  // The object counters.
  if (evented >= 0) {
    const struct {
      const char* label;
      u32 value;
    } counters[] = {
        {"total number of objects", objects.totalObjects},
        {"... refreshed objects", objects.refreshedObjects},
        {"... converted objects", objects.convertedObjects},
        {"... deleted objects", objects.deletedObjects},
        {"... defect objects", objects.defectObjects},
        {"... corrupt objects", objects.corruptObjects},
        {"... ... with conflict", objects.corruptWithConflict},
        {"... objects without class", objects.noClassObjects},
        {"... ... with conflict", objects.noClassWithConflict},
        {"... objects without version", objects.noVersionObjects},
        {"... ... with conflict", objects.noVersionWithConflict},
        {"... valid objects not in AllSet", objects.validNotInExtent},
        {"... corrupt objects not in AllSet", objects.corruptNotInExtent},
        {"... corrupt objects in AllSet", objects.corruptInExtent},
        {"... objects not checked", objects.uncheckedObjects},
        {"total number of record conflicts", dataAnalysis.recordsInConflicts},
        {"... possible fixable", objects.possibleFixable},
        {"... probably good", objects.probablyGood},
    };
    for (const auto& counter : counters) {
      if (counter.value != 0) CountLine(this, run.log, counter.label, counter.value, rc);
    }
  }

  // The index file.
  u32 indexErrors = 0;
  if (rc >= 0 && evented >= 0 && run.indexFile != nullptr) {
    if (levels[kIndexRecordLevel] != 0 || levels[kIndexLevel] != 0) {
      (void)Trace(NxString("Checking the index file."), 0);
    }
    BlkAnalyseObj indexAnalysis(run.indexState->used, levels[kIndexRecordLevel],
                                exclusive ? nullptr : run.indexFile->GetMtObj(), nullptr);
    if (indexBlocks) {
      startPhase();
      const int analysed = indexAnalysis.Analyse(run.indexFile->GetHandle());
      if (analysed < 0) rc = NxSecMapErrorCodes(analysed);
    }
    if (indexTrees && rc >= 0) {
      startPhase();
      NxClassDict* dict = base_->GetDictionary();
      const int opened = dict != nullptr ? dict->OpenApplicationBuckets(base_, 2) : ERR_NX_NO_DICTIONARY;
      if (opened < 0) {
        std::snprintf(text, sizeof text, "error %d from OpenApplicationBuckets", opened);
        (void)Trace(NxString(text), 0);
        rc = opened;
      }
      const int walked = opened < 0 ? 0 : nx_storage::WalkIndexes(
          indexServices_, GetIOCallback(), false,
          [&](const nx_storage::IndexVisit& at) {
            std::snprintf(text, sizeof text, "checking index service %s", at.serviceName);
            (void)Trace(NxString(text), 0);
            return 0;
          },
          nullptr,
          [&](const nx_storage::IndexVisit& at) {
            std::snprintf(text, sizeof text, "checking index %s (%u of %u)", at.indexName, at.position + 1,
                          at.count);
            (void)Trace(NxString(text), 0);
            // Other clients work while one index is checked.
            run.Leave();
            const int code = nx_storage::RunOnIndex(at.service, NxIndexStatus::NxIS_CHECK, at.indexId, GetIOCallback());
            run.Enter();
            if (code != 0 && code != ERR_NX_INDEX_NOT_OPEN) {
              ++indexErrors;
              std::snprintf(text, sizeof text, "error in index %s", at.indexName);
              TraceAndDispatch(text, code);
            }
            return 0;
          });
      // A service that has no check of its own is passed.
      if (walked < 0 && walked != ERR_NX_NOT_IMPL && rc >= 0) rc = walked;
      if (receiver != nullptr) (void)receiver->ActionPending(100);  // the phase is over whatever it answers
    }
    (void)PrintCheckSummary(&indexAnalysis, run.log);
  }

  // The verdict: the run that mends what was found.
  const NxString& name = base_->GetLogicalName();
  const char* baseName = name.StrGet() != nullptr ? name.StrGet() : "";
  const auto verdict = [&](const char* first, const char* second, int code) {
    std::snprintf(text, sizeof text, first, baseName);
    nx_storage::CheckLine(this, run.log, text, 0);
    nx_storage::CheckLine(this, run.log, second, code);
    if (rc == 0) rc = code;
  };
  const bool defect = objects.defectObjects != 0;
  const bool indexDamage = objects.extentMismatches != 0 || indexErrors != 0 || objects.validNotInExtent != 0;
  if (rc < 0) {
    // A pass that was stopped or failed proves nothing either way.
  } else if (dataAnalysis.GetNum() == 0 && !defect && indexErrors == 0 && objects.uncheckedObjects == 0) {
    std::snprintf(text, sizeof text, "The database %s has no corruptions.", baseName);
    nx_storage::CheckLine(this, run.log, text, 0);
  } else if (dataAnalysis.conflicts == 0 && (dataAnalysis.options & BLK_ANA_OPT_FSP_DAMAGED) == 0) {
    if (defect && objects.extentMismatches == 0) {
      verdict("The database %s has corrupted objects.", "The database needs to be repaired.",
              WRN_NX_DATABASE_NEEDS_REPAIR);
    }
    if (indexDamage) {
      verdict("The index of the database %s is corrupted.",
              defect ? "The database needs to be reindexed and then to be repaired."
                     : "The database needs to be reindexed.",
              defect ? WRN_NX_DATABASE_NEEDS_REINDEX_REPAIR : WRN_NX_DATABASE_NEEDS_REINDEX);
    }
  } else {
    verdict("The database %s is corrupted.",
            defect ? "The database needs to be reorganized and then to be repaired."
                   : "The database needs to be reorganized.",
            defect ? WRN_NX_DATABASE_NEEDS_REORG_REPAIR : WRN_NX_DATABASE_NEEDS_REORG);
  }
  // Objects never read are no proof of a sound database.
  if (rc == 0 && objects.uncheckedObjects != 0) rc = WRN_NX_NO_PERMISSION;

  // The end.
  if (phases != 0) {
    if (rc == 0) {
      DispatchText(this, "Database check finished.", 0);
    } else if (rc > 0) {
      DispatchText(this, "Database check finished with ", rc);
    } else {
      std::snprintf(text, sizeof text, "Database check finished with %d", rc);
      DispatchText(this, text, 0);
    }
  }
  return rc;
}

u16 NxLocalAdmin::GetRootBlockDBProperties() const {
  return switch_ != nullptr ? switch_->GetDBProperties() : 0;
}

bool NxLocalAdmin::IsRootBlockDBPropertySet(u16 mask) const { return (GetRootBlockDBProperties() & mask) != 0; }

int NxLocalAdmin::SetDBPropertyRecoverySuppressed() {
  return switch_ != nullptr ? switch_->nrp_SetDBPropertyRecoverySuppressed() : ERR_NX_NOT_OPENED;
}

int NxLocalAdmin::ClrDBPropertyRecoverySuppressed() {
  return switch_ != nullptr ? switch_->nrp_ClrDBPropertyRecoverySuppressed() : ERR_NX_NOT_OPENED;
}

int _NxFHexDump(std::FILE* stream, char* data, unsigned length) {
  if (stream == nullptr || (data == nullptr && length != 0)) return 1;
  for (unsigned line = 0; line < length; line += kBytesPerLine) {
    const unsigned count = length - line < kBytesPerLine ? length - line : kBytesPerLine;
    char text[kBytesPerLine * 4 + 8];
    unsigned at = 0;
    for (unsigned i = 0; i < kBytesPerLine; ++i) {
      if (i < count) {
        at += static_cast<unsigned>(std::snprintf(text + at, sizeof text - at, "%02x ",
                                                  static_cast<unsigned char>(data[line + i])));
      } else {
        at += static_cast<unsigned>(std::snprintf(text + at, sizeof text - at, "   "));
      }
    }
    text[at++] = ' ';
    text[at++] = ' ';
    for (unsigned i = 0; i < kBytesPerLine; ++i) {
      const unsigned char c = i < count ? static_cast<unsigned char>(data[line + i]) : 0;
      text[at++] = c >= 32 && c <= 127 ? static_cast<char>(c) : '.';
    }
    text[at++] = ' ';
    text[at++] = '\n';
    (void)std::fwrite(text, 1, at, stream);  // a dump that cannot be written loses lines only
  }
  return 1;
}
