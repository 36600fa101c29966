// The results of plan elements that find their hits while they are read:
// a leaf node's filtered index cursor, and a task's match of its source's
// entries against the whole condition. A query with one selective index
// delivers its first hits before the whole result exists.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <new>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxderivedlist.h"
#include "inc/nxfilterdata.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypmgr.h"
#include "inc/nxposition.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxsearch.h"
#include "inc/nxset.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "nxcore/inc/nxqfilterwalk.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/objlayout/local_bucket_internal.h"
#include "nxcore/query/qplan_print.h"

namespace {

void Append(NxString& out, const char* text) { out += NxString(text); }

// The text is cut to 159 characters plus the terminator, so names of unknown length go through
// Append instead.
template <class... Args>
void Appendf(NxString& out, const char* format, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  out += NxString(text);
}

// A string without a buffer yields an empty text, so the result can be streamed or appended
// without a null test.
const char* Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// The plan node that answers for `result`; null when none does.
NxQPNode* ResponsibleNode(NxQPResult* result) {
  NxQPlanElem* owner = result != nullptr ? result->GetResponsible() : nullptr;
  return owner != nullptr ? owner->cast2NxQPNode() : nullptr;
}

}  // namespace

// ---- NxQPResultFilter ----------------------------------------------------------------

NxQPResultFilter::NxQPResultFilter(NxQPlanElem* owner, NxQPResultIter* from)
    : NxQPResult(owner), bucket(owner != nullptr ? owner->GetBucket() : nullptr), source(from) {}

// The kind of element that answers for the result picks the iterator: a task matches its source's
// entries, a node with something below it turns source references into index entries, and any
// other node reads its own filtered cursor. Null stands for a missing element, a failed allocation
// and a failed Init alike; Init's error code is not passed on.
NxQPResultIter* NxQPResultFilter::MakeResultIter() {
  if (responsible != nullptr && responsible->cast2NxQPTask() != nullptr) {
    auto* it = new (std::nothrow) NxQP_RIF_Task(this);
    if (it != nullptr && it->Init() < 0) {
      delete it;
      it = nullptr;
    }
    return it;
  }
  if (responsible == nullptr) return nullptr;
  if (responsible->GetDown() != nullptr) {
    auto* it = new (std::nothrow) NxQP_RIF_SubRef(this);
    if (it != nullptr && it->Init() < 0) {
      delete it;
      it = nullptr;
    }
    return it;
  }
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

// A failed count comes back negative and is reported as 0, since the cast to u32 would otherwise
// turn it into a huge range.
u32 NxQPResultIterFilter::GetMaxRange() {
  NxLocalBucket* bucket = Bucket();
  const int n = bucket != nullptr ? bucket->GetNum(nullptr, nullptr, -2) : 0;
  return n > 0 ? static_cast<u32>(n) : 0;
}

// ---- NxQP_RIF_Leaf -------------------------------------------------------------------

NxQP_RIF_Leaf::~NxQP_RIF_Leaf() {
  if (cursor != nullptr) {
    // The cursor's own bucket is preferred, with the result's as the fallback. The direct delete
    // covers a cursor without a bucket and one the bucket refuses to dispose of; after a success
    // the cursor must not be touched again.
    NxLocalBucket* bucket = cursor->bucket != nullptr ? cursor->bucket : Bucket();
    if (bucket == nullptr || bucket->DeletePositionSpec(cursor) < 0) delete cursor;
  }
  cursor = nullptr;
  delete statistic;
  statistic = nullptr;
}

// Prepares the cursor in the order the steps depend on: index spec, cursor on that index, the
// plan's condition as its filter, then the counters. A failure after the cursor exists needs no
// clean-up here, because MakeResultIter deletes the iterator and the destructor gives the cursor
// back.
int NxQP_RIF_Leaf::Init() {
  if (cursor != nullptr) return 0;
  NxQPNode* node = ResponsibleNode(result);
  NxLocalBucket* bucket = Bucket();
  if (node == nullptr || bucket == nullptr) return ERR_NX_ILLEGAL_USE;
  NxIndexSpec* spec = node->GetIndexSpec();
  if (spec == nullptr || spec->service == nullptr || spec->service->cast2NxPositionalIndexService() == nullptr) {
    // A node whose index was destroyed is told apart from one whose index has no positional
    // service.
    return node->IsIndexGone() ? ERR_NX_NO_INDEX : ERR_NX_INDEX_SERVICE_INVALID;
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
  // The sort descriptors are read from the plan just when sorts is not 0, which also proves that
  // there is a plan.
  rc = bucket->_SetFilter(cursor, task->GetClassId(), node->GetCondition(), task->GetClassId(), kLeafFlags,
                          sorts != 0 ? plan->GetSortDescs() : nullptr, sorts);
  if (rc < 0) return rc;
  if (statistic == nullptr) {
    statistic = new (std::nothrow) NxQFilterStatistic(static_cast<short>(NxQueryTraceLevel()), spec, node->GetIdxMP());
    if (statistic == nullptr) return ERR_NX_MEMORY;
  }
  return rc;
}

// One step of the filtered cursor, shared by GetFirst and GetNext. A hit returns the caller's
// entry; null with err 0 means the end, and null with a negative err a failure. Once the end was
// seen, a further call is refused with ERR_NX_ILLEGAL_USE instead of reporting the end again.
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
  // ERR_NX_RANGE is the regular end of the index and is not handed to the caller. Other codes
  // leave the iterator unfinished.
  if (rc != ERR_NX_RANGE) {
    err = rc;
    return nullptr;
  }
  // The mark and the warnings must be set before Print below, which reports an unfinished filter
  // as active and shows no counts for it.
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
  // Kept in the iterator because GetNext has no such parameter and Seek passes it on with each
  // step.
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

// Moves on from where the previous Seek left the cursor, so nothing else may move that cursor
// between two calls.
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
  // The trace level arrives shifted by eight bits. Level 3 comes as 768, gives 3 again and prints
  // the one-line form; from level 4, 1024, the statistic is printed in full.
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
  // Set when the source belongs to one of the task's nodes and that node's condition covers the
  // whole of the task's. Without such a node it stays 0, and Match compares every entry itself.
  fullCondition = node != nullptr && task->IsFullCondition(node) ? 1 : 0;
  return 0;
}

// Takes entries from the source, beginning with the one passed in, until one meets the task's
// whole condition. The entry returned is the one the source handed out. At the end it returns null
// with err 0 and marks the iterator finished; a failure or a stop returns null with err set and
// leaves it unmarked.
NxQListEntry* NxQP_RIF_Task::Match(NxQListEntry* e, NxQListEntry& entry, int& err) {
  NxQPTask* task = result->GetResponsible()->cast2NxQPTask();
  NxQPlan* plan = task->GetPlan();
  const u16 sorts = plan != nullptr ? plan->GetSortCount() : 0;
  auto* filter = result->cast2NxQPResultFilter();
  NxQPResultIter* source = filter->source;
  while (e != nullptr) {
    // Tested for each entry, because a long run of misses stays in this loop without returning to
    // the caller.
    if (NIXO_Service_hasStopped() != 0) {
      err = ERR_NX_BREAK;
      return nullptr;
    }
    ++visited;
    u16 hit = 0;
    // The compare is saved when the source's node already checked the full condition for this
    // entry. With sort members it is needed all the same, since the sort values are a product of
    // the compare.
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
      // A reader further up can then accept the entry without comparing it again.
      e->SetVerified(true);
      ++found;
      return e;
    }
    e = source->GetNext(entry, err);
  }
  // Separates a failed read, which also ends the loop with a null entry, from the real end of the
  // source.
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

// Starts the source and hands its first entry to Match. An empty source gives a null entry, so
// Match goes straight to its end branch and the iterator is finished at once.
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

// The last hit is behind the source's position, so the source is advanced once before Match looks
// for the next one.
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
  // If 10 entries are visited, 6 of them pass unread and 1 of the 4 compared matches, this prints
  // 4 of 10, then 7 found and 3 fails. The difference cannot go below zero, as a visited entry
  // adds at most one hit.
  Appendf(out, "\n    compares\t: %u of %u\n", compares, visited);
  Appendf(out, "    found\t: %u\n", found);
  Appendf(out, "    fails\t: %u\n", visited - found);
}

// ---- The entries of one reference ----------------------------------------------------

namespace {

// The entry under the cursor after a step of `by`: 1 when its key starts
// with the reference, 0 when not, or the step's failure.
int StepOnRefKey(NxLocalBucket* bucket, NxLocalBucketCru* cursor, int by, const u8* key, u32 refLength, NxRef& found,
                 u8* seen, u32 seenSize) {
  // Goes in as the size of the buffer and comes back as the length of the key read. A key shorter
  // than a stored reference cannot start with one, so it is ruled out before the bytes are loaded.
  u32 length = seenSize;
  const int moved = bucket->SeekRd(cursor, by, NxCURRENT, found, &length, seen, 0, NxSORT_FORWARD);
  if (moved < 0) return moved;
  if (length < refLength) return 0;
  // The same object, whatever block part either stored form carries.
  NxTypeMgr* types = bucket->GetDatabase() != nullptr ? bucket->GetDatabase()->GetTypeMgr() : nullptr;
  if (types == nullptr) return ERR_NX_NOT_OPENED;
  NxRef wanted, entry;
  (void)types->Load(NxREF_T, &wanted, const_cast<u8*>(key), NX_FORMAT_RECORD, 1);
  (void)types->Load(NxREF_T, &entry, seen, NX_FORMAT_RECORD, 1);
  // Both sides are loaded back from their stored form and compared by these two members, not byte
  // by byte, so a difference in the rest of the reference does not part them.
  return entry.oid == wanted.oid && entry.D == wanted.D ? 1 : 0;
}

}  // namespace

// Store takes a pointer it may write through, hence the local copy of the reference. The key
// buffer must have room for a stored reference; Init of the sub-reference filter sizes its buffer
// for that.
u32 NxStoredRefKey(NxTypeMgr* types, const NxRef& ref, u8* key) {
  NxRef stored = ref;
  return types->Store(NxREF_T, key, &stored, NX_FORMAT_RECORD, 1);
}

// Puts the cursor on the first index entry of a reference and returns 0 with that entry in found.
// In a plain index the reference is the entire key and one search is enough. In a compound index
// it is just the beginning of the key, so the cursor is walked back to the first entry that starts
// with it. ERR_NX_KEY_NOT_FOUND means that no entry was met for the reference.
int NxFirstOfRefKey(NxLocalBucket* bucket, NxIndexSpec* spec, NxLocalBucketCru* cursor, bool compound, const u8* key,
                    u32 refLength, NxRef& found, u8* seen, u32 seenSize) {
  if (!compound) return bucket->SearchIndex(cursor, cursor->logicalIndexId, refLength, const_cast<u8*>(key), found);
  NxPositionalIndexService* service = nxbucket::Positional(spec);
  if (service == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;
  // The reference alone is no whole key: the search lands beside its
  // entries, and the steps find the first of them.
  NxIndexSearchSpec search;
  search.rawKey = const_cast<u8*>(key);
  search.rawLength = refLength;
  NxRef landed;
  int rc = service->SearchKey(spec, cursor, &search, landed);
  // Not found and out of range are expected answers to a partial key; other failures end the
  // search.
  if (rc < 0 && rc != ERR_NX_KEY_NOT_FOUND && rc != ERR_NX_RANGE) return rc;
  // A missed search may leave no entry under the cursor: the next one is
  // then the first that could start with the reference.
  int here = StepOnRefKey(bucket, cursor, 0, key, refLength, found, seen, seenSize);
  if (here <= 0) {
    here = StepOnRefKey(bucket, cursor, 1, key, refLength, found, seen, seenSize);
    if (here == ERR_NX_RANGE || here == ERR_NX_KEY_NOT_FOUND || here == 0) return ERR_NX_KEY_NOT_FOUND;
    if (here < 0) return here;
  }
  // For the keys A, R1, R2, R3 and a landing on R2, the steps back read R1 and then A. A does not
  // start with the reference, so one step forward returns to R1.
  for (;;) {
    const int before = StepOnRefKey(bucket, cursor, -1, key, refLength, found, seen, seenSize);
    if (before == 1) continue;
    if (before == ERR_NX_RANGE) {
      rc = StepOnRefKey(bucket, cursor, 0, key, refLength, found, seen, seenSize);  // the index's first entry
    } else if (before == 0) {
      // Each step overwrites found and seen, so after overshooting the entry has to be read again;
      // remembering the position alone would leave the neighbour's reference in found.
      rc = StepOnRefKey(bucket, cursor, 1, key, refLength, found, seen, seenSize);
    } else {
      return before;
    }
    if (rc < 0) return rc;
    // The entry was seen to match a moment ago. If it does not on the second reading, the walk
    // cannot be relied on, and an error is returned instead of a wrong hit.
    return rc == 1 ? 0 : ERR_NX_INTERNAL_ERROR;
  }
}

// Moves to the following entry of the same reference and expects the cursor where NxFirstOfRefKey
// or the previous call left it. For a compound index the end of the reference's entries is
// reported as ERR_NX_RANGE, although the index itself may go on with other keys.
int NxNextOfRefKey(NxLocalBucket* bucket, NxIndexSpec* spec, NxLocalBucketCru* cursor, bool compound, const u8* key,
                   u32 refLength, NxRef& found, u8* seen, u32 seenSize) {
  if (compound) {
    const int next = StepOnRefKey(bucket, cursor, 1, key, refLength, found, seen, seenSize);
    return next < 0 ? next : (next == 1 ? 0 : ERR_NX_RANGE);
  }
  NxPositionalIndexService* service = nxbucket::Positional(spec);
  if (service == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;
  // In a plain index the further hits are duplicates under one key, and the stored reference of
  // each arrives as data through this stream; seen is not used on this path.
  u8 datum[64] = {};
  NxSimpleIndexDataStream data(0, datum, sizeof datum);
  const int moved = service->SeekDuplicate(spec, cursor, 1, NxCURRENT, nullptr, &data);
  if (moved < 0) return moved;
  void* bytes = nullptr;
  u32 length = 0;
  if (data.Get(bytes, length, 0) < 0 || bytes == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  NxTypeMgr* types = bucket->GetDatabase() != nullptr ? bucket->GetDatabase()->GetTypeMgr() : nullptr;
  if (types == nullptr) return ERR_NX_NOT_OPENED;
  (void)types->Load(NxREF_T, &found, bytes, NX_FORMAT_RECORD, 1);
  return 0;
}

// ---- NxQP_RIF_SubRef -----------------------------------------------------------------

namespace {

// The spec of the index of the node that answers for `result`, as the
// bucket holds it now: the caller's reads and the source's walk let
// writers in between two look-ups, and an index destroyed or made anew
// there freed the spec taken before.
int IndexSpecNow(NxQPResult* result, NxIndexSpec*& spec) {
  NxQPNode* node = ResponsibleNode(result);
  spec = node != nullptr ? node->GetIndexSpec() : nullptr;
  // On failure the caller's spec has already been set to null, so an outdated pointer does not
  // stay behind.
  if (spec != nullptr) return 0;
  return node != nullptr && node->IsIndexGone() ? ERR_NX_NO_INDEX : ERR_NX_INDEX_SERVICE_INVALID;
}

}  // namespace

NxQP_RIF_SubRef::NxQP_RIF_SubRef(NxQPResult* of) : NxQPResultIterFilter(of) {}

NxQP_RIF_SubRef::~NxQP_RIF_SubRef() {
  if (cursor != nullptr) {
    NxLocalBucket* bucket = cursor->bucket != nullptr ? cursor->bucket : Bucket();
    if (bucket == nullptr || bucket->DeletePositionSpec(cursor) < 0) delete cursor;
  }
  cursor = nullptr;
  delete[] keyBuffer;
  keyBuffer = nullptr;
  // The sort values hang off the entries and are released first; after the delete they could no
  // longer be reached.
  if (current != nullptr) current->FreeSortValues();
  delete current;
  if (sourceEntry != nullptr) sourceEntry->FreeSortValues();
  delete sourceEntry;
  delete derived;
}

// Takes everything from the node that answers for the result: its index, a cursor on it, the
// buffers for keys and entries and, if needed, the list of admitted classes. A failure half way is
// cleaned up by the destructor, because MakeResultIter deletes the iterator.
int NxQP_RIF_SubRef::Init() {
  if (cursor != nullptr) return 0;
  NxQPNode* node = ResponsibleNode(result);
  NxLocalBucket* bucket = Bucket();
  if (node == nullptr || bucket == nullptr || node->GetTask() == nullptr) return ERR_NX_ILLEGAL_USE;
  spec = node->GetIndexSpec();
  service = spec != nullptr && spec->service != nullptr ? spec->service->cast2NxPositionalIndexService() : nullptr;
  if (service == nullptr) return node->IsIndexGone() ? ERR_NX_NO_INDEX : ERR_NX_INDEX_SERVICE_INVALID;
  indexId = node->GetIndexId();
  compound = node->GetIdxMP() != nullptr && node->GetIdxMP()->cast2NxIndexCompoundMP() != nullptr ? 1 : 0;
  int rc = 0;
  cursor = nxbucket::NewLocalCursor(bucket, nullptr, indexId, rc);
  if (cursor == nullptr) return rc;
  NxQPTask* task = node->GetTask();
  NxQPlan* plan = task->GetPlan();
  sortCount = plan != nullptr ? plan->GetSortCount() : 0;
  NxBase* base = bucket->GetDatabase();
  NxTypeMgr* types = base != nullptr ? base->GetTypeMgr() : nullptr;
  if (types == nullptr) return ERR_NX_NOT_OPENED;
  // Both lengths belong to this filter: another filter's index may hold
  // longer keys.
  refLength = types->DiskLenGet(NxREF_T, nullptr, NX_FORMAT_RECORD, 1);
  // The buffer has to hold a stored reference even when the index's longest key is shorter: with 8
  // for the key and 12 for the reference it gets 12. The scratch buffers for keys read from the
  // index use the same size.
  keyBufferSize = std::max<u16>(bucket->GetMaxKeyLength(indexId), static_cast<u16>(refLength));
  keyBuffer = new (std::nothrow) u8[keyBufferSize]();
  current = new (std::nothrow) NxQListEntry();
  sourceEntry = new (std::nothrow) NxQListEntry();
  if (keyBuffer == nullptr || current == nullptr || sourceEntry == nullptr) return ERR_NX_MEMORY;
  taskClass = task->GetClassId().classNumber;
  NxIndexMP* path = node->GetIdxMP();
  // When the index path starts at another class than the task's, its entries may belong to objects
  // the query did not ask for. The list built here lets InScope sort them out; without it every
  // entry is admitted.
  if (path != nullptr && path->classHandle != nullptr && path->classHandle->GetDescId().classNumber != taskClass) {
    derived = new (std::nothrow) NxDerivedList();
    if (derived == nullptr) return ERR_NX_MEMORY;
    NxMetaPersClass* cls = nullptr;
    return NxQBuildDerivedListOf(base, task->GetClassId(), *derived, cls);
  }
  return 0;
}

// The cheap tests come first: no list means no restriction, and an object of exactly the task's
// class needs no look-up. The list is asked just for the remaining classes.
bool NxQP_RIF_SubRef::InScope(const NxRef& ref) {
  if (derived == nullptr || ref.clid.classNumber == taskClass) return true;
  NxClassId cls = ref.clid;
  return derived->IsDerivedFrom(cls, 1) != 0;
}

// The next index entry of the current key: in a compound index the next
// entry while its key starts with the reference, else the next duplicate.
int NxQP_RIF_SubRef::NextOfKey(NxRef& next) {
  // A scratch buffer for the key just read, kept apart from keyBuffer, which must go on holding
  // the reference searched for.
  std::vector<u8> seen(keyBufferSize, 0);
  return NxNextOfRefKey(Bucket(), spec, cursor, compound != 0, keyBuffer, refLength, next, seen.data(),
                        keyBufferSize);
}

// Builds a hit from the saved source entry: flags and sort values come from there, the reference
// from the index entry. The saved entry stays unchanged, so the next duplicate of the same key
// starts from the same values.
NxQListEntry* NxQP_RIF_SubRef::Deliver(NxQListEntry& entry, const NxRef& hit) {
  entry.FreeSortValues();
  entry = NxQListEntry();
  (void)entry.Assign(*current, sortCount);
  entry.ref = hit;
  NxQPlanElem* node = result->GetResponsible();
  // The source's verdict does not carry over for such a condition. With both marks cleared, a task
  // that reads this entry cannot take its shortcut and compares the object itself.
  if (node->GetCondition() != nullptr && node->GetCondition()->HasAttr(NxQTA_CODESET_OR_CANDIDATES)) {
    entry.flags = static_cast<u16>(entry.flags & ~(NxQListEntry::kVerified | NxQListEntry::kEvaluated));
  }
  if (!entry.IsVerified()) ++warnings;
  ++found;
  return &entry;
}

// Joins the source with the index: the entries of the current key are used up first, then the next
// source reference is looked up. If r1 leads to a and b, r2 to nothing and r3 to c, the calls
// deliver a, b and c, with 3 sources, 3 compares, 3 found and 1 duplicate.
NxQListEntry* NxQP_RIF_SubRef::Advance(NxQListEntry& entry, int& err) {
  err = 0;
  NxLocalBucket* bucket = Bucket();
  auto* filter = result->cast2NxQPResultFilter();
  NxQPResultIter* source = filter != nullptr ? filter->source : nullptr;
  if (source == nullptr) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  NxTypeMgr* types = bucket->GetDatabase()->GetTypeMgr();
  err = IndexSpecNow(result, spec);
  if (err < 0) return nullptr;
  for (;;) {
    if (onKey) {
      NxRef next;
      const int at = NextOfKey(next);
      if (at >= 0) {
        ++compares;
        // An entry out of scope is passed over without leaving the key, as later entries of the
        // same key may still be admitted.
        if (InScope(next)) {
          ++duplicates;
          return Deliver(entry, next);
        }
        continue;
      }
      // The key is used up or failed, so the state is cleared before the code is examined. The two
      // codes let through below mean the regular end of the key's entries.
      onKey = false;
      if (at != ERR_NX_RANGE && at != ERR_NX_KEY_NOT_FOUND) {
        err = at;
        return nullptr;
      }
    }
    // The first pass opens the source and the later ones move it on; started also keeps GetFirst
    // from being called a second time.
    NxQListEntry* e = started ? source->GetNext(*sourceEntry, err) : source->GetFirst(progress, *sourceEntry, err, 0);
    started = true;
    if (err < 0) return nullptr;
    // The source is exhausted and the last key's entries were delivered before it was asked, so
    // nothing is left. The mark is set ahead of Print, which gives the counts of a finished filter
    // only.
    if (e == nullptr) {
      flags |= kFinished;
      err = 0;
      if (NxQueryTraceLevel() >= 2) {
        if (smp_io* console = GetConsole()) {
          NxString text;
          Print(text, 0);
          *console << "QPNode-" << result->GetResponsible()->GetNumber() << " : " << Text(text);
        }
      }
      return nullptr;
    }
    // Asked once per source entry, so a stop also takes effect while many references in a row lead
    // to no hit.
    if (NIXO_Service_hasStopped() != 0) {
      err = ERR_NX_BREAK;
      return nullptr;
    }
    ++sources;
    // The values of the previous source entry go before the entry is reset and filled with the new
    // one. This is the first point where they are no longer needed, since its duplicates have been
    // delivered.
    current->FreeSortValues();
    *current = NxQListEntry();
    (void)current->Assign(*e, sortCount);
    // The source may hand out an entry other than the one it was given. Just the one that belongs
    // to this iterator is released; the other is left to its owner.
    if (e == sourceEntry) sourceEntry->FreeSortValues();
    (void)NxStoredRefKey(types, current->ref, keyBuffer);
    // Asked again because the source was read since the look-up at the start, and the search below
    // works with this spec.
    err = IndexSpecNow(result, spec);
    if (err < 0) return nullptr;
    NxRef first;
    std::vector<u8> seen(keyBufferSize, 0);
    const int at = NxFirstOfRefKey(bucket, spec, cursor, compound != 0, keyBuffer, refLength, first, seen.data(),
                                   keyBufferSize);
    if (at >= 0) {
      // Set before the scope test: if the first entry is out of scope, the next round goes on with
      // the rest of this key instead of fetching a new source entry.
      onKey = true;
      ++compares;
      if (InScope(first)) return Deliver(entry, first);
    } else if (at != ERR_NX_KEY_NOT_FOUND && at != ERR_NX_RANGE) {
      err = at;
      return nullptr;
    }
  }
}

// Refused after any earlier read, even before the end: the source is already under way, and
// Advance would continue it instead of beginning again.
NxQListEntry* NxQP_RIF_SubRef::GetFirst(NxQProgress* progressOf, NxQListEntry& entry, int& err, int) {
  if (cursor == nullptr || IsFinished() || started) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  progress = progressOf;
  if (NxQueryTraceLevel() >= 2) {
    if (smp_io* console = GetConsole()) {
      *console << "start filtering for QPNode-" << result->GetResponsible()->GetNumber() << "\n";
    }
  }
  return Advance(entry, err);
}

// The end was reported once as null with err 0; a call after that is an error, as with the other
// filters here.
NxQListEntry* NxQP_RIF_SubRef::GetNext(NxQListEntry& entry, int& err) {
  if (cursor == nullptr || IsFinished()) {
    err = ERR_NX_ILLEGAL_USE;
    return nullptr;
  }
  return Advance(entry, err);
}

void NxQP_RIF_SubRef::Print(NxString& out, u32) {
  if (!IsFinished()) {
    Appendf(out, "Filter is %s", "active");
    return;
  }
  NxQPlanElem* node = result->GetResponsible();
  NxQPTask* task = node != nullptr && node->cast2NxQPNode() != nullptr ? node->cast2NxQPNode()->GetTask() : nullptr;
  const NxString name = nx_qplan::ClassName(Bucket(), task != nullptr ? task->GetClassId() : NxClassId());
  NxLocalBucket* bucket = Bucket();
  // The total is the index's present number of entries, asked for at print time. A failed or
  // negative count is shown as 0.
  const int entries = bucket != nullptr ? bucket->GetNum(nullptr, nullptr, indexId) : 0;
  Append(out, "Filter on ");
  Append(out, Text(name));
  Append(out, " is ");
  Append(out, "finished");
  // Compares counts the index entries read through a key, in scope or not, so the difference to
  // found is what InScope turned away. Duplicates are the hits that came from a later entry of a
  // key.
  Appendf(out, "\n    compares\t: %u of %u\n", compares, entries > 0 ? static_cast<u32>(entries) : 0u);
  Appendf(out, "    found\t: %u\n", found);
  Appendf(out, "    ..warns\t: %u\n", warnings);
  Appendf(out, "    ..in duplst\t: %u\n", duplicates);
  Appendf(out, "    source refs\t: %u\n", sources);
}
