// Defragmentation of a database's files: the free-store management of the
// data file and of a separate index file is converted, merged and
// compressed in numbered phases, and the storage file headers converted.
// Each block-layer step commits its own work, so a file stays consistent
// whichever step fails or is cut short.
#include <cstdio>
#include <string>
#include <vector>

#include "inc/internal/nxblkfsp.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "storage/file_transaction.h"

namespace {

// Actions of the reorganisation events.
constexpr unsigned short kDefragmentStarted = 7;
constexpr unsigned short kDefragmentFinished = 8;
constexpr unsigned short kDefragmentFailed = 9;

// Block files from this version on have the newest free-store management.
constexpr u32 kNewestBlockVersion = 7;
// "Intelligent" merging and compressing only touches files up to this
// version: later ones keep their free store tidy themselves.
constexpr u32 kTidiedBlockVersion = 3;
constexpr int kDefaultCacheKb = 16384;
// The storage layer's answer when every file header is in the newest
// version already: nothing to report.
constexpr int kHeadersAlreadyConverted = 388;

constexpr u32 kIndexFlags = NxDFRG_IDX_CONVERT | NxDFRG_IDX_MERGE | NxDFRG_IDX_COMPRESS | NxDFRG_IDX_INTELLIGENT;

enum Step { kConvert, kMerge, kCompress };

struct Phase {
  bool index;
  Step step;
};

// The texts of one file's phases and statistics.
struct FileTexts {
  const char* convert;
  const char* merge;
  const char* compress;
  const char* clusterSize;
  const char* summary[3];
};

constexpr FileTexts kDataTexts = {
    "converting free store management to newest version (phase %d of %d)",
    "merging free store management entries (phase %d of %d)",
    "compressing free store management entries (phase %d of %d)",
    "clustersize of datafile: %u",
    {" dataConvert", " dataMerge", " dataCompress"}};
constexpr FileTexts kIndexTexts = {
    "converting free store management of index file (phase %d of %d)",
    "merging free store management of index file (phase %d of %d)",
    "compressing free store management entries of index file (phase %d of %d)",
    "clustersize of indexfile: %u",
    {" idxConvert", " idxMerge", " idxCompress"}};

int BlockStatus(ZIRO* file, BlkStateParam& state) {
  BlkStateParam* filled = &state;
  file->BeginSync();
  const int rc = file->Status(nullptr, filled);
  file->EndSync();
  return rc;
}

// Plans the phases of one file into plan.
void PlanFile(u32 flags, u32 version, bool index, std::vector<Phase>& plan) {
  const u32 convert = index ? NxDFRG_IDX_CONVERT : NxDFRG_DATA_CONVERT;
  const u32 merge = index ? NxDFRG_IDX_MERGE : NxDFRG_DATA_MERGE;
  const u32 compress = index ? NxDFRG_IDX_COMPRESS : NxDFRG_DATA_COMPRESS;
  const u32 intelligent = index ? NxDFRG_IDX_INTELLIGENT : NxDFRG_DATA_INTELLIGENT;
  if ((flags & convert) != 0 && version < kNewestBlockVersion) plan.push_back({index, kConvert});
  const bool tidyNeeded = (flags & intelligent) == 0 || version <= kTidiedBlockVersion;
  if ((flags & merge) != 0 && tidyNeeded) plan.push_back({index, kMerge});
  if ((flags & compress) != 0 && tidyNeeded) plan.push_back({index, kCompress});
}

// The first call allocates the state with its defaults, the second does
// the work with the cache size as its commit threshold.
template <class State, class Call>
int RunBlockStep(ZIRO* file, NxTransactionContext* context, int cacheKb, State*& state, Call call) {
  file->BeginSync();
  int rc = call(file, context, state);
  if (rc >= 0 && state != nullptr) {
    state->commitThreshold = cacheKb;
    rc = call(file, context, state);
  }
  file->EndSync();
  return rc;
}

template <class State>
void FreeState(State*& state) {
  BlkParam* base = state;
  if (base != nullptr) (void)BlkFreeParam(nullptr, base);  // freeing a parameter block cannot fail
  state = nullptr;
}

}  // namespace

int NxLocalAdmin::Defragment(u32 flags) {
  const NxReorgActionEvent started(kDefragmentStarted);
  (void)Dispatch(&started);  // a report; the run's result is the answer
  ZIRO* dataFile = switch_ != nullptr ? switch_->GetDataFile() : nullptr;
  int rc = dataFile != nullptr ? 0 : ERR_NX_NOT_OPENED;
  ZIRO* indexFile = nullptr;
  if (rc >= 0 && (flags & kIndexFlags) != 0) rc = SeparateIndexFile(indexFile);

  std::string performed;
  bool ran = false;
  if (rc >= 0) {
    BlkStateParam dataState;
    BlkStateParam indexState;
    rc = BlockStatus(dataFile, dataState);
    if (rc >= 0 && indexFile != nullptr) rc = BlockStatus(indexFile, indexState);
    std::vector<Phase> plan;
    if (rc >= 0) {
      PlanFile(flags, dataState.version, false, plan);
      if (indexFile != nullptr) PlanFile(flags, indexState.version, true, plan);
    }
    int cacheKb = kDefaultCacheKb;
    char text[160];
    if (!plan.empty()) {
      const char* global[] = {nullptr};
      (void)NxConfigGetInt("adminCacheSize", cacheKb, global);  // an absent key keeps the default
      std::snprintf(text, sizeof text, "%u KB cache used", static_cast<unsigned>(cacheKb));
      (void)Trace(NxString(text), 0);
    }
    NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
    NxTransactionContext own;
    NxTransactionContext* context = resource != nullptr ? static_cast<NxTransactionContext*>(resource) : &own;
    const int phases = static_cast<int>(plan.size());
    bool failed[2] = {false, false};
    for (int at = 0; at < phases; ++at) {
      const Phase& phase = plan[static_cast<size_t>(at)];
      if (failed[phase.index]) continue;  // an error ends the phases of that file
      ZIRO* file = phase.index ? indexFile : dataFile;
      const FileTexts& texts = phase.index ? kIndexTexts : kDataTexts;
      const char* title = phase.step == kConvert ? texts.convert : phase.step == kMerge ? texts.merge : texts.compress;
      std::snprintf(text, sizeof text, title, at + 1, phases);
      (void)Trace(NxString(text), 0);
      int step = 0;
      if (phase.step == kConvert) {
        BlkConvertState* state = nullptr;
        step = RunBlockStep(file, context, cacheKb, state,
                            [](ZIRO* f, NxTransactionContext* c, BlkConvertState*& s) { return f->FSPConvert(c, s); });
        FreeState(state);
      } else if (phase.step == kMerge) {
        BlkMergeState* state = nullptr;
        step = RunBlockStep(file, context, cacheKb, state,
                            [](ZIRO* f, NxTransactionContext* c, BlkMergeState*& s) { return f->FSPMerge(c, s); });
        if (step >= 0 && state != nullptr) {
          const u32 former = static_cast<u32>(state->areas);
          const u32 current = static_cast<u32>(state->runs);
          std::snprintf(text, sizeof text, "former number of entries: %u", former);
          (void)Trace(NxString(text), 0);
          std::snprintf(text, sizeof text, "number of merged entries: %u", former - current);
          (void)Trace(NxString(text), 0);
          std::snprintf(text, sizeof text, "current number of entries: %u", current);
          (void)Trace(NxString(text), 0);
        }
        FreeState(state);
      } else {
        BlkCompressState* state = nullptr;
        step = RunBlockStep(file, context, cacheKb, state,
                            [](ZIRO* f, NxTransactionContext* c, BlkCompressState*& s) { return f->FSPCompress(c, s); });
        FreeState(state);
      }
      if (step < 0) {
        failed[phase.index] = true;
        if (rc >= 0) rc = step;
      } else {
        performed += texts.summary[phase.step];
        ran = true;
      }
    }
    // The statistics of each file after its phases.
    for (int which = 0; which < 2; ++which) {
      ZIRO* file = which == 0 ? dataFile : indexFile;
      if (file == nullptr || (which == 1 && (flags & kIndexFlags) == 0)) continue;
      BlkStateParam state;
      if (BlockStatus(file, state) < 0) continue;  // the statistics are a report only
      std::snprintf(text, sizeof text, (which == 0 ? kDataTexts : kIndexTexts).clusterSize, state.clusterSize);
      (void)Trace(NxString(text), 0);
      std::snprintf(text, sizeof text, "number of used cluster: %u", state.used);
      (void)Trace(NxString(text), 0);
      std::snprintf(text, sizeof text, "number of free cluster: %u", state.freeClusters);
      (void)Trace(NxString(text), 0);
      std::snprintf(text, sizeof text, "number of total cluster: %u", state.capacity);
      (void)Trace(NxString(text), 0);
    }
    if ((flags & NxDFRG_TB_CONVERT) != 0) {
      TransactionManager* manager = base_ != nullptr ? base_->InternalTransaction() : nullptr;
      FileTransactionManager* files = manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
      NxDateTime now;
      now.Now();
      const int converted = files != nullptr ? files->ConvertFileFormat(now) : ERR_NX_NOT_OPENED;
      if (converted != kHeadersAlreadyConverted) {
        (void)Trace(NxString("converted TB-Header to newest version"), converted);
        if (converted < 0 && rc >= 0) rc = converted;
        if (converted >= 0) {
          performed += " tbConvert";
          ran = true;
        }
      }
    }
  }
  if (!ran) performed += " nothing";
  const std::string summary = "Performed" + performed + ".";
  const NxTextMessageEvent done{NxString(summary.c_str()), rc};
  (void)Dispatch(&done);  // a report only
  const NxReorgActionEvent ended(rc >= 0 ? kDefragmentFinished : kDefragmentFailed);
  (void)Dispatch(&ended);  // a report only
  return rc;
}
