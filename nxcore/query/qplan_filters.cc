// The results of plan elements that find their hits while they are read:
// a leaf node's filtered index cursor, and a task's match of its source's
// entries against the whole condition. A query with one selective index
// delivers its first hits before the whole result exists.
#include <cstdio>
#include <new>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxposition.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxset.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/objlayout/local_bucket_internal.h"
#include "nxcore/query/qplan_print.h"

namespace {

void Append(NxString& out, const char* text) { out += NxString(text); }

template <class... Args>
void Appendf(NxString& out, const char* format, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  out += NxString(text);
}

const char* Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

}  // namespace

// ---- NxQPResultFilter ----------------------------------------------------------------

NxQPResultFilter::NxQPResultFilter(NxQPlanElem* owner, NxQPResultIter* from)
    : NxQPResult(owner), bucket(owner != nullptr ? owner->GetBucket() : nullptr), source(from) {}

NxQPResultIter* NxQPResultFilter::MakeResultIter() {
  if (responsible != nullptr && responsible->cast2NxQPTask() != nullptr) {
    auto* it = new (std::nothrow) NxQP_RIF_Task(this);
    if (it != nullptr && it->Init() < 0) {
      delete it;
      it = nullptr;
    }
    return it;
  }
  // A node over a sub-task looks the sub-task's hits up: that filter is
  // not offered, so such a node searches instead.
  if (responsible == nullptr || responsible->GetDown() != nullptr) return nullptr;
  auto* it = new (std::nothrow) NxQP_RIF_Leaf(this);
  if (it != nullptr && it->Init() < 0) {
    delete it;
    it = nullptr;
  }
  return it;
}

// ---- NxQPResultIterFilter ------------------------------------------------------------

NxLocalBucket* NxQPResultIterFilter::Bucket() const {
  auto* filter = result != nullptr ? result->cast2NxQPResultFilter() : nullptr;
  return filter != nullptr ? filter->bucket : nullptr;
}

u32 NxQPResultIterFilter::GetMaxRange() {
  NxLocalBucket* bucket = Bucket();
  const int n = bucket != nullptr ? bucket->GetNum(nullptr, nullptr, -2) : 0;
  return n > 0 ? static_cast<u32>(n) : 0;
}

// ---- NxQP_RIF_Leaf -------------------------------------------------------------------

NxQP_RIF_Leaf::~NxQP_RIF_Leaf() {
  if (cursor != nullptr) {
    NxLocalBucket* bucket = cursor->bucket != nullptr ? cursor->bucket : Bucket();
    if (bucket == nullptr || bucket->DeletePositionSpec(cursor) < 0) delete cursor;
  }
  cursor = nullptr;
  delete statistic;
  statistic = nullptr;
}

int NxQP_RIF_Leaf::Init() {
  if (cursor != nullptr) return 0;
  NxQPNode* node = result != nullptr && result->GetResponsible() != nullptr
                       ? result->GetResponsible()->cast2NxQPNode()
                       : nullptr;
  NxLocalBucket* bucket = Bucket();
  if (node == nullptr || bucket == nullptr) return ERR_NX_ILLEGAL_USE;
  NxIndexSpec* spec = node->GetIndexSpec();
  if (spec == nullptr || spec->service == nullptr || spec->service->cast2NxPositionalIndexService() == nullptr) {
    return ERR_NX_INDEX_SERVICE_INVALID;
  }
  int rc = 0;
  cursor = nxbucket::NewLocalCursor(bucket, nullptr, node->GetIndexId(), rc);
  if (cursor == nullptr) return rc;
  NxQPTask* task = node->GetTask();
  NxQPlan* plan = task != nullptr ? task->GetPlan() : nullptr;
  if (task == nullptr) return ERR_NX_ILLEGAL_USE;
  const u16 sorts = plan != nullptr ? plan->GetSortCount() : 0;
  // The condition stays the plan's (16); sort members are admitted (1).
  constexpr u16 kLeafFlags = NxBaseFilterData::kTreeNotOwned | NxBaseFilterData::kSortsAllowed;
  rc = bucket->_SetFilter(cursor, task->GetClassId(), node->GetCondition(), task->GetClassId(), kLeafFlags,
                          sorts != 0 ? plan->GetSortDescs() : nullptr, sorts);
  if (rc < 0) return rc;
  if (statistic == nullptr) {
    statistic = new (std::nothrow) NxQFilterStatistic(static_cast<short>(NxQueryTraceLevel()), spec, node->GetIdxMP());
    if (statistic == nullptr) return ERR_NX_MEMORY;
  }
  return rc;
}

NxQListEntry* NxQP_RIF_Leaf::Seek(int count, NxSeekMode mode, NxQListEntry& entry, int& err) {
  err = 0;
  if (cursor == nullptr || IsFinished()) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  NxLocalBucket* bucket = Bucket();
  const int rc = bucket->_FilteredSeek(nullptr, cursor, count, mode, entry, nullptr, nullptr, 1, 1, progress,
                                       statistic);
  if (rc >= 0) {
    ++found;
    return &entry;
  }
  if (rc != ERR_NX_RANGE) {
    err = rc;
    return nullptr;
  }
  flags |= kFinished;
  warnings = statistic != nullptr ? statistic->unverifiedHits : 0;
  if (NxQueryTraceLevel() >= 2) {
    if (smp_io* console = GetConsole()) {
      NxString text;
      Print(text, static_cast<u32>(NxQueryTraceLevel()) << 8);
      const NxQPlanElem* node = result->GetResponsible();
      *console << "QPNode-" << (node != nullptr ? node->GetNumber() : 0) << " : " << Text(text);
    }
  }
  return nullptr;
}

NxQListEntry* NxQP_RIF_Leaf::GetFirst(NxQProgress* progressOf, NxQListEntry& entry, int& err, int) {
  if (cursor == nullptr || IsFinished()) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  progress = progressOf;
  if (progress != nullptr) (void)progress->SetTotalOfSection(GetMaxRange());
  if (NxQueryTraceLevel() >= 2) {
    if (smp_io* console = GetConsole()) {
      const NxQPlanElem* node = result->GetResponsible();
      *console << "start filtering for QPNode-" << (node != nullptr ? node->GetNumber() : 0) << "\n";
    }
  }
  return Seek(0, NxSTART, entry, err);
}

NxQListEntry* NxQP_RIF_Leaf::GetNext(NxQListEntry& entry, int& err) { return Seek(1, NxCURRENT, entry, err); }

void NxQP_RIF_Leaf::Print(NxString& out, u32 level) {
  if (!IsFinished()) {
    Appendf(out, "Filter is %s", "active");
    return;
  }
  NxQPlanElem* node = result->GetResponsible();
  const NxQPTask* task = node != nullptr && node->cast2NxQPNode() != nullptr ? node->cast2NxQPNode()->GetTask() : nullptr;
  const NxString name = nx_qplan::ClassName(Bucket(), task != nullptr ? task->GetClassId() : NxClassId());
  Append(out, "Filter on ");
  Append(out, Text(name));
  Append(out, " is ");
  Append(out, "finished");
  if ((level >> 8) < 4 || statistic == nullptr) {
    Appendf(out, ", %u found, %u warns\n", found, warnings);
    return;
  }
  Append(out, "\n");
  statistic->Print(out, 0);
  Append(out, "\n");
}

// ---- NxQP_RIF_Task -------------------------------------------------------------------

int NxQP_RIF_Task::Init() {
  NxQPlanElem* owner = result != nullptr ? result->GetResponsible() : nullptr;
  NxQPTask* task = owner != nullptr ? owner->cast2NxQPTask() : nullptr;
  if (task == nullptr) return ERR_NX_ILLEGAL_USE;
  auto* filter = result->cast2NxQPResultFilter();
  NxQPResultIter* source = filter != nullptr ? filter->source : nullptr;
  // The node whose result the source is.
  NxQPNode* node = nullptr;
  for (NxQPNode* e = task->GetFirst(0); e != nullptr && source != nullptr;
       e = e->GetNext(0) != nullptr ? e->GetNext(0)->cast2NxQPNode() : nullptr) {
    if (e->PeekQueryResultIter() == source) node = e;
  }
  fullCondition = node != nullptr && task->IsFullCondition(node) ? 1 : 0;
  return 0;
}

NxQListEntry* NxQP_RIF_Task::Match(NxQListEntry* e, NxQListEntry& entry, int& err) {
  NxQPTask* task = result->GetResponsible()->cast2NxQPTask();
  NxQPlan* plan = task->GetPlan();
  const u16 sorts = plan != nullptr ? plan->GetSortCount() : 0;
  auto* filter = result->cast2NxQPResultFilter();
  NxQPResultIter* source = filter->source;
  while (e != nullptr) {
    if (NIXO_Service_hasStopped() != 0) {
      err = ERR_NX_BREAK;
      return nullptr;
    }
    ++visited;
    u16 hit = 0;
    if (fullCondition != 0 && e->IsVerified() && sorts == 0) {
      hit = 1;
    } else {
      ++compares;
      // The sort values come from this compare of the whole condition: an
      // entry the node's compare marked evaluated is read again.
      if (sorts != 0) e->flags = static_cast<u16>(e->flags & ~NxQListEntry::kEvaluated);
      int code = 0;
      NxLocalBucket* bucket = Bucket();
      NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
      NxTransactionResource* resource = base != nullptr ? base->CurrentTransactionResource() : nullptr;
      hit = NxFilterData::_match(resource, nullptr, nullptr, nullptr, task->GetCondition(), *e, nullptr, 0, derived,
                                 code, sorts, sorts != 0 ? plan->GetSortDescs() : nullptr, 1);
      if (code < 0) {
        err = code;
        return nullptr;
      }
    }
    if (hit != 0) {
      e->SetVerified(true);
      ++found;
      return e;
    }
    e = source->GetNext(entry, err);
  }
  if (err < 0) return nullptr;
  flags |= kFinished;
  if (NxQueryTraceLevel() >= 2) {
    if (smp_io* console = GetConsole()) {
      NxString text;
      Print(text, 0);
      *console << "QPTask-" << task->GetNumber() << " : " << Text(text) << "\n";
    }
  }
  err = 0;
  return nullptr;
}

NxQListEntry* NxQP_RIF_Task::GetFirst(NxQProgress* progressOf, NxQListEntry& entry, int& err, int) {
  err = 0;
  auto* filter = result != nullptr ? result->cast2NxQPResultFilter() : nullptr;
  if (filter == nullptr || filter->source == nullptr || IsFinished()) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  progress = progressOf;
  if (NxQueryTraceLevel() >= 2) {
    if (smp_io* console = GetConsole()) {
      *console << "start filtering for QPTask-" << result->GetResponsible()->GetNumber() << "\n";
    }
  }
  NxQListEntry* e = filter->source->GetFirst(progress, entry, err, 0);
  if (err < 0) return nullptr;
  return Match(e, entry, err);
}

NxQListEntry* NxQP_RIF_Task::GetNext(NxQListEntry& entry, int& err) {
  err = 0;
  auto* filter = result != nullptr ? result->cast2NxQPResultFilter() : nullptr;
  if (filter == nullptr || filter->source == nullptr || IsFinished()) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  NxQListEntry* e = filter->source->GetNext(entry, err);
  if (err < 0) return nullptr;
  return Match(e, entry, err);
}

void NxQP_RIF_Task::Print(NxString& out, u32) {
  if (!IsFinished()) {
    Appendf(out, ", Filter is %s", "active");
    return;
  }
  NxQPTask* task = result->GetResponsible()->cast2NxQPTask();
  const NxString name = nx_qplan::ClassName(Bucket(), task != nullptr ? task->GetClassId() : NxClassId());
  Append(out, "Filter on ");
  Append(out, Text(name));
  Append(out, " is ");
  Append(out, "finished");
  Appendf(out, "\n    compares\t: %u of %u\n", compares, visited);
  Appendf(out, "    found\t: %u\n", found);
  Appendf(out, "    fails\t: %u\n", visited - found);
}
