// Query plans: the plan elements' links, interest and flags, the plan's
// list of tasks, the tasks' lists of nodes, their totals and their printed
// form.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxqestimation.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtelemlist.h"
#include "nxcore/query/qplan_print.h"

// ---- Process-wide settings ------------------------------------------------------

namespace {

// Builds a query plan as a linked list of tasks, each holding its own list of nodes, with up and
// down links joining a node to the task it depends on. An element's interest says whether it still
// takes part, and lowering it can disable the elements above. Walks take a flag that skips
// elements no longer valid; totals use it, while printing shows the others by detail level.
// BoundAndEvaluate prepares a node's search from the plan's sort positions and the index found
// again by GetIndexSpec. Settings from the configuration are cached in process-wide atomics.
bool ReadInt(const char* key, const std::string* section, int& value) {
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return false;
  return config->Get(std::string(key), value, section) >= 0;
}

// In this and the next variable -1 means not read yet, so a stored setting must never be negative.
std::atomic<int> gTry2Filter{-1};
std::atomic<i32> gOrderByComplete{-1};
// The trace level with the configuration (and its version) it was read from.
std::atomic<int> gTraceLevel{0};
// The cached level counts only while both this version and the configuration pointer still match.
std::atomic<u32> gTraceVersion{0};
std::atomic<NxConfig*> gTraceConfig{nullptr};

}  // namespace

int NxQueryTraceLevel() {
  NxConfig* config = DefaultConfig();
  const u32 version = GetConfigVersion();
  if (gTraceVersion.load(std::memory_order_relaxed) == version &&
      gTraceConfig.load(std::memory_order_relaxed) == config) {
    return gTraceLevel.load(std::memory_order_relaxed);
  }
  const std::string debug[] = {"debug", ""};
  int level = 0;
  // A missing configuration or key gives level 0, and that is cached like a level that was read.
  if (!ReadInt("query", debug, level)) level = 0;
  gTraceLevel.store(level, std::memory_order_relaxed);
  gTraceConfig.store(config, std::memory_order_relaxed);
  gTraceVersion.store(version, std::memory_order_relaxed);
  return level;
}

// Read once for the process, unlike the trace level: later changes of the configuration are not
// seen, and a first call without a configuration settles on 0.
int NxQueryTry2Filter() {
  int value = gTry2Filter.load(std::memory_order_relaxed);
  if (value >= 0) return value;
  int read = 0;
  // A configured -3 is stored as 0; stored as it is, it would look like a setting not read yet.
  value = ReadInt("queryTry2Filter", nullptr, read) && read > 0 ? read : 0;
  gTry2Filter.store(value, std::memory_order_relaxed);
  return value;
}

namespace {
std::atomic<NxQPRunHook> gRunHook{nullptr};
}  // namespace

// Returns the former hook, so that the caller can put it back later.
NxQPRunHook NxSetQPRunHook(NxQPRunHook hook) { return gRunHook.exchange(hook); }

void NxQPRunNotify(NxQPRunEvent event, const NxRef& ref) {
  // The hook is loaded once into a local, so another thread setting it to null cannot come between
  // the test and the call.
  if (NxQPRunHook hook = gRunHook.load(std::memory_order_acquire)) hook(event, ref);
}

// ---- Printing helpers -----------------------------------------------------------

namespace nx_qplan {

// The low byte of a level is the depth and the bits above it the detail: 0x0A02 means depth 2,
// which gives 8 spaces, at detail 10.
std::string Indent(u32 level) { return std::string(static_cast<size_t>(level & 0xFF) * 4, ' '); }

// Falls back to NxObject when the bucket, its database, the dictionary or the class is missing, so
// printing always has a name.
NxString ClassName(NxLocalBucket* bucket, const NxClassId& id) {
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  NxMetaType* desc = nullptr;
  if (dict != nullptr && dict->Get(&desc, id) >= 0 && desc != nullptr) return desc->GetTypeName();
  return NxString("NxObject");
}

void PrintCondition(smp_io& out, NxQTElem* condition, u32 flags) {
  NxString text;
  condition->Print(text, flags | NxQTP_NO_BRANCH | NxQTP_PLAN_VIEW);
  // A null text is replaced, because streaming a null character pointer is undefined.
  out << (text.StrGet() != nullptr ? text.StrGet() : "");
}

void PrintElems(smp_io& out, NxQPlanElem* first, u32 level, const char* open) {
  const u32 detail = level >> 8;
  u32 shown = 0;
  // Walks invalid elements too; the detail level decides below whether they are shown.
  for (NxQPlanElem* e = first; e != nullptr; e = e->GetNext(0)) {
    const u16 interest = e->GetInterrest();
    const char* marker = "";
    if (interest == NxQPE_REMOVED) {
      // Skipped elements take no number, so the same element can have another number at a higher
      // detail.
      if (detail < 50) continue;
      marker = "--";
    } else if (interest == NxQPE_DISABLED) {
      if (detail < 10) continue;
      marker = "-";
    }
    // With " [" as opening, a disabled element shown third prints as " [2-] ".
    out << open << shown++ << marker << "] ";
    // Adding 2 moves the depth two steps and leaves the detail bits alone while the depth stays
    // within its byte.
    e->Print(out, level + 2);
  }
  out << "\n";
}

}  // namespace nx_qplan

using nx_qplan::Indent;

// ---- NxQPlanElem ----------------------------------------------------------------

NxQPlanElem* NxQPlanElem::GetNext(int valid) const {
  // The base class's GetNext is named in full, since this method hides it.
  for (NxLinkedListItem* i = NxLinkedListItem::GetNext(); i != nullptr; i = i->GetNext()) {
    auto* e = static_cast<NxQPlanElem*>(i);
    if (valid == 0 || e->IsValid()) return e;
  }
  return nullptr;
}

NxQPlanElem* NxQPlanElem::GetPrev(int valid) const {
  for (NxLinkedListItem* i = NxLinkedListItem::GetPrev(); i != nullptr; i = i->GetPrev()) {
    auto* e = static_cast<NxQPlanElem*>(i);
    if (valid == 0 || e->IsValid()) return e;
  }
  return nullptr;
}

// The links form chains as long as the plan has elements; the bound keeps
// a damaged plan with a ring of links from looping.
static constexpr u32 kMaxLinkSteps = 0x10000;

// Begins at the up link, so a task gets the task above it and never itself.
NxQPTask* NxQPlanElem::GetParentTask() const {
  u32 steps = 0;
  for (NxQPlanElem* e = up; e != nullptr && steps < kMaxLinkSteps; e = e->up, ++steps) {
    if (NxQPTask* t = e->cast2NxQPTask()) return t;
  }
  return nullptr;
}

// Follows the down links to the first task, which for a node is the sub-task it depends on.
// BoundAndEvaluate looks at the direct link only.
NxQPTask* NxQPlanElem::GetChildTask() const {
  u32 steps = 0;
  for (NxQPlanElem* e = down; e != nullptr && steps < kMaxLinkSteps; e = e->down, ++steps) {
    if (NxQPTask* t = e->cast2NxQPTask()) return t;
  }
  return nullptr;
}

// Only overwrites the pointer, without releasing a former result. The not-owned flag is dropped
// with a null result, so it cannot stick to a later one.
void NxQPlanElem::SetQueryResult(NxQPResult* r, int notOwned) {
  result = r;
  flags = static_cast<u16>(r != nullptr && notOwned != 0 ? flags | NxQPE_RESULT_NOT_OWNED
                                                        : flags & ~NxQPE_RESULT_NOT_OWNED);
}

void NxQPlanElem::SetQueryResultIter(NxQPResultIter* it, int notOwned) {
  resultIter = it;
  flags = static_cast<u16>(it != nullptr && notOwned != 0 ? flags | NxQPE_ITER_NOT_OWNED
                                                         : flags & ~NxQPE_ITER_NOT_OWNED);
}

// Makes the iterator on first use and marks it as owned by this element. Stays null while there is
// no result.
NxQPResultIter* NxQPlanElem::GetQueryResultIter() {
  if (resultIter == nullptr && result != nullptr) SetQueryResultIter(result->MakeResultIter(), 0);
  return resultIter;
}

// Carries a loss of interest upwards. When a sub-task loses its last valid node it is disabled,
// then the node above that depends on it, then perhaps that node's task. The main task is never
// disabled this way, and Disable stops the chain at a fixed element. The new interest is stored
// first, because the parent judges by the present state of its nodes.
void NxQPlanElem::SetInterrest(u16 value) {
  interest = value;
  if (value >= NxQPE_IN_USE || up == nullptr) return;
  if (NxQPTask* task = up->cast2NxQPTask()) {
    if (!task->HasValidNodes() && !task->IsMain()) task->Disable();
  } else if (NxQPNode* node = up->cast2NxQPNode()) {
    node->Disable();
  }
}

void NxQPlanElem::Disable() {
  if (interest != NxQPE_FIXED) SetInterrest(NxQPE_DISABLED);
}

// Unlike Disable, this also takes out a fixed element.
void NxQPlanElem::Remove() { SetInterrest(NxQPE_REMOVED); }

// Raises only an element still in use: one already disabled or removed is not brought back, and a
// fixed one keeps its stronger state.
void NxQPlanElem::ShouldBe() {
  if (interest >= NxQPE_IN_USE && interest != NxQPE_FIXED) SetInterrest(NxQPE_REQUIRED);
}

// Goes down the chain and stops before the first fixed element. Since it uses SetInterrest, the
// elements above the start can be disabled as well.
void NxQPlanElem::DisableDeep() {
  NxQPlanElem* e = this;
  for (u32 steps = 0; e != nullptr && e->interest != NxQPE_FIXED && steps < kMaxLinkSteps; ++steps) {
    e->SetInterrest(NxQPE_DISABLED);
    NxQPlanElem* below = e->down;
    // The chain goes on only through tasks and nodes; other kinds of element below are left
    // untouched.
    if (below == nullptr || (below->cast2NxQPTask() == nullptr && below->cast2NxQPNode() == nullptr)) {
      break;
    }
    e = below;
  }
}

// The flag is set only after all checks have passed, so a refused element keeps its flags. Fixed
// elements, sets, elements ordered by reference and collection members of an index path cannot
// become filters.
int NxQPlanElem::BeFilter() {
  if (NxQueryTry2Filter() == 0 || interest == NxQPE_FIXED) return ERR_NX_ILLEGAL_USE;
  if ((flags & (NxQPE_ORDERED_BY_REF | NxQPE_SET)) != 0) return ERR_NX_ILLEGAL_USE;
  if (NxQPNode* node = cast2NxQPNode()) {
    NxIndexMP* path = node->GetIdxMP();
    NxIndexMemberMP* member = path != nullptr ? path->cast2NxIndexMemberMP() : nullptr;
    if (member != nullptr && (member->flags & NxIMP_COLLECTION) != 0) return ERR_NX_ILLEGAL_USE;
  }
  flags |= NxQPE_FILTER;
  return 0;
}

int NxQPlanElem::ClrFilter() {
  flags &= static_cast<u16>(~NxQPE_FILTER);
  return 0;
}

// Set and filter exclude each other: this drops the filter flag, and BeFilter refuses a set.
int NxQPlanElem::BeSet() {
  flags = static_cast<u16>((flags & ~NxQPE_FILTER) | NxQPE_SET);
  return 0;
}

NxQEstimation* NxQPlanElem::GetQEstimation() const {
  return condition != nullptr ? condition->GetQEstimation() : nullptr;
}

// A missing condition or bucket gives 0 rather than an error; ScaleBySubTask has a case for that
// when the number becomes its divisor.
u32 NxQPlanElem::GetNumberOfObjects(i16 indexId) const {
  if (condition == nullptr || bucket == nullptr) return 0;
  return condition->GetNum(bucket, indexId);
}

// The lower value comes first: 0.2 against 0.5 gives -1. If either side has no condition the
// answer is 0, which then means not comparable rather than equal.
int NxQPlanElem::CompareEval(const NxQPlanElem* other) const {
  if (other == nullptr || condition == nullptr || other->condition == nullptr) return 0;
  const float mine = condition->GetOptVal();
  const float theirs = other->condition->GetOptVal();
  if (theirs > mine) return -1;
  return mine > theirs ? 1 : 0;
}

// ---- NxQTElemList -----------------------------------------------------------------

NxQTElemList::NxQTElemList() : NxCList(sizeof(NxQTElem*), 8, nullptr) {}

// The list holds pointers and owns what they point to, so an added element must not be deleted
// elsewhere.
NxQTElemList::~NxQTElemList() {
  for (u32 i = 0; i < GetCount(); ++i) delete *static_cast<NxQTElem**>(Element(i));
}

// The list's element is the pointer itself, hence the address of the parameter.
int NxQTElemList::Add(NxQTElem* element) { return Insert(GetCount(), &element); }

// ---- NxQPlan ------------------------------------------------------------------------

NxQPlan::NxQPlan() { Init(); }

NxQPlan::NxQPlan(NxClassId& classId, NxLocalBucket* bucket) {
  Init();
  // The 1 marks this as the main task. It has no condition until SetQTree hands it the tree.
  Insert(new NxQPTask(this, classId, nullptr, bucket, nullptr, 1, nullptr, nullptr));
}

NxQPlan::~NxQPlan() {
  // The tasks and nodes go first, while the conditions they refer to live.
  Clear();
  delete queryTree;
  delete elemList;
  delete[] sortDescs;
}

void NxQPlan::Init() {
  sortCount = 0;
  delete[] sortDescs;
  sortDescs = nullptr;
  queryTree = nullptr;
  elemCounter = 0;
  // Must come before the setting is worked out, which reads or changes rule 11.
  Q_Rule_Init();
  i32 setting = gOrderByComplete.load(std::memory_order_relaxed);
  if (setting < 0) {
    int value = 0;
    if (ReadInt("enableOrderByCompleteResultset", nullptr, value)) {
      // The cast keeps the cached setting from being negative: -1 becomes 65535, which counts as
      // on. A configured value also switches rule 11 to match; without one, the rule's own state
      // decides.
      setting = static_cast<u16>(value);
      (void)NxQueryRuleControl(11, value == 0 ? 1 : 0);
    } else {
      setting = Q_Rule_IsEnabled(11);
    }
    gOrderByComplete.store(setting, std::memory_order_relaxed);
  }
  orderByComplete = setting;
  elemList = nullptr;
}

// The plan owns the list and deletes a former one. Giving it the same list again is harmless
// because of the test.
void NxQPlan::SetElemList(NxQTElemList* list) {
  if (list != elemList) delete elemList;
  elemList = list;
}

// New tasks go to the front, so the main task made by the constructor moves towards the end.
void NxQPlan::Insert(NxQPTask* task) { InsertFirst(task); }

int NxQPlan::RemoveItem(NxQPTask* task) { return NxLinkedList::RemoveItem(task); }

u16 NxQPlan::GetTaskCount() const {
  u16 n = 0;
  for (NxLinkedListItem* i = GetHead(); i != nullptr; i = i->GetNext()) ++n;
  return n;
}

// The task leaves the plan, whose destructor no longer reaches it; releasing it is up to the
// caller.
NxQPTask* NxQPlan::RemoveFirst() {
  NxLinkedListItem* i = NxLinkedList::RemoveFirst();
  if (i == nullptr) return nullptr;
  return static_cast<NxQPlanElem*>(i)->cast2NxQPTask();
}

NxQPTask* NxQPlan::RemoveLast() {
  NxLinkedListItem* i = NxLinkedList::RemoveLast();
  if (i == nullptr) return nullptr;
  return static_cast<NxQPlanElem*>(i)->cast2NxQPTask();
}

NxQPTask* NxQPlan::GetFirst(int valid) const {
  auto* head = static_cast<NxQPlanElem*>(GetHead());
  if (head == nullptr) return nullptr;
  // The first valid task need not be the head, so the walk goes on from there.
  NxQPlanElem* e = valid == 0 || head->IsValid() ? head : head->GetNext(1);
  return e != nullptr ? e->cast2NxQPTask() : nullptr;
}

NxQPTask* NxQPlan::GetLast(int valid) const {
  auto* tail = static_cast<NxQPlanElem*>(GetTail());
  if (tail == nullptr) return nullptr;
  NxQPlanElem* e = valid == 0 || tail->IsValid() ? tail : tail->GetPrev(1);
  return e != nullptr ? e->cast2NxQPTask() : nullptr;
}

// Finds the main task by its flag, not its place, and also when it is disabled. Null if the plan
// has none.
NxQPTask* NxQPlan::GetMainTask() const {
  for (NxQPTask* t = GetFirst(0); t != nullptr; t = t->GetNext(0)) {
    if (t->IsMain()) return t;
  }
  return nullptr;
}

// The plan owns the tree and the main task only refers to it. IsFullCondition depends on both
// being the same pointer.
void NxQPlan::SetQTree(NxQTElem* tree) {
  queryTree = tree;
  if (NxQPTask* main = GetMainTask()) main->SetCondition(tree);
}

// Created on first use with the sort count of that moment, and not resized later, so the count
// must be set before. Null without sorts or without memory.
NxQSortValueDesc* NxQPlan::GetSortDescs() {
  if (sortDescs == nullptr && sortCount != 0) {
    sortDescs = new (std::nothrow) NxQSortValueDesc[sortCount];
    if (sortDescs != nullptr) {
      // With 0 elements, CompareSort passes over a position until it is described.
      for (u16 i = 0; i < sortCount; ++i) sortDescs[i].numberOfValueElements = 0;
    }
  }
  return sortDescs;
}

void NxQPlan::MarkSortSubTrees() {
  if (orderByComplete != 0 && queryTree != nullptr) (void)queryTree->MarkSortSubTrees();
}

u16 NxQPlan::GetNumValidTasks() const {
  u16 n = 0;
  for (NxQPTask* t = GetFirst(1); t != nullptr; t = t->GetNext(1)) ++n;
  return n;
}

// Resets total and refOrder but only adds to sections, so the caller must give that a starting
// value. Two valid tasks with 2 and 3 valid nodes add 7: one for each task and one for each node.
int NxQPlan::CalcTotal(u32& total, i16& sections, u16& refOrder) {
  total = 0;
  refOrder = 0;
  for (NxQPTask* t = GetFirst(1); t != nullptr; t = t->GetNext(1)) {
    sections = static_cast<i16>(sections + 1 + t->GetNumValidNodes());
    (void)t->CalcTotal(total, refOrder);
  }
  return 0;
}

void NxQPlan::Print(smp_io& out, u32 level) {
  out << "QPlan: with " << GetTaskCount() << " tasks, " << GetNumValidTasks() << " valid tasks, "
      << sortCount << " sorts\n";
  nx_qplan::PrintElems(out, GetFirst(0), level, " [");
}

// ---- NxQPTask -------------------------------------------------------------------------

NxQPTask::NxQPTask(NxQPlan* owner, NxClassId& cls, NxQTElem* cond, NxLocalBucket* bkt,
                   NxLList* results, u16 main, NxLockSpec* lock, NxWatchSpec* watch)
    : NxQPlanElem(cond, bkt),
      plan(owner),
      classId(cls),
      lockSpec(lock),
      watchSpec(watch),
      resultList(results) {
  if (main != 0) flags |= NxQPE_MAIN_TASK;
  // Numbers come from the plan's counter, so they follow creation and not the place in the list.
  if (plan != nullptr) number = plan->NextElemNumber();
}

NxQPTask::~NxQPTask() {
  // The condition is shared with the tree and keeps its links.
  condition = nullptr;
  nodes.Clear();
}

void NxQPTask::Insert(NxQPNode* node, NxQPNode* before) {
  // The node goes to the front when there is no place given, when it lies in another list, or when
  // it is already the first.
  if (before == nullptr || before->GetList() != &nodes || before->NxLinkedListItem::GetPrev() == nullptr) {
    nodes.InsertFirst(node);
  } else {
    nodes.InsertBefore(before, node);
  }
  // The up link lets SetInterrest and GetParentTask find this task from the node.
  node->SetUp(this);
  node->SetTask(this);
}

void NxQPTask::Append(NxQPNode* node, NxQPNode* after) {
  // With nodes A, B, C, appending X after A puts it before B. After C, or after a node of another
  // list, there is no follower and X goes to the end.
  NxLinkedListItem* behind = after != nullptr && after->GetList() == &nodes
                                 ? after->NxLinkedListItem::GetNext()
                                 : nullptr;
  if (behind == nullptr) {
    nodes.Append(node);
  } else {
    nodes.InsertBefore(behind, node);
  }
  node->SetUp(this);
  node->SetTask(this);
}

int NxQPTask::RemoveItem(NxQPNode* node) { return nodes.RemoveItem(node); }

NxQPNode* NxQPTask::RemoveFirst() {
  NxLinkedListItem* i = nodes.RemoveFirst();
  if (i == nullptr) return nullptr;
  return static_cast<NxQPlanElem*>(i)->cast2NxQPNode();
}

NxQPNode* NxQPTask::RemoveLast() {
  NxLinkedListItem* i = nodes.RemoveLast();
  if (i == nullptr) return nullptr;
  return static_cast<NxQPlanElem*>(i)->cast2NxQPNode();
}

NxQPNode* NxQPTask::GetFirst(int valid) const {
  auto* head = static_cast<NxQPlanElem*>(nodes.GetHead());
  if (head == nullptr) return nullptr;
  NxQPlanElem* e = valid == 0 || head->IsValid() ? head : head->NxQPlanElem::GetNext(1);
  return e != nullptr ? e->cast2NxQPNode() : nullptr;
}

NxQPNode* NxQPTask::GetLast(int valid) const {
  auto* tail = static_cast<NxQPlanElem*>(nodes.GetTail());
  if (tail == nullptr) return nullptr;
  NxQPlanElem* e = valid == 0 || tail->IsValid() ? tail : tail->GetPrev(1);
  return e != nullptr ? e->cast2NxQPNode() : nullptr;
}

u16 NxQPTask::GetNodeCount() const {
  u16 n = 0;
  for (NxLinkedListItem* i = nodes.GetHead(); i != nullptr; i = i->GetNext()) ++n;
  return n;
}

u16 NxQPTask::GetNumValidNodes() const {
  u16 n = 0;
  for (NxQPlanElem* e = GetFirst(1); e != nullptr; e = e->GetNext(1)) ++n;
  return n;
}

NxQPTask* NxQPTask::GetNext(int valid) const {
  NxQPlanElem* e = NxQPlanElem::GetNext(valid);
  return e != nullptr ? e->cast2NxQPTask() : nullptr;
}

NxQPTask* NxQPTask::GetPrev(int valid) const {
  NxQPlanElem* e = NxQPlanElem::GetPrev(valid);
  return e != nullptr ? e->cast2NxQPTask() : nullptr;
}

// Compares pointers, so a separate tree with the same content does not count as the full
// condition.
bool NxQPTask::IsFullCondition(const NxQPNode* node) const {
  return node != nullptr && node->GetCondition() == condition;
}

int NxQPTask::CalcTotal(u32& total, u16& refOrder) {
  u32 sum = 0;
  for (NxQPlanElem* e = GetFirst(1); e != nullptr; e = e->GetNext(1)) {
    NxQPNode* node = e->cast2NxQPNode();
    // A node that covers only part of the condition, or is ordered by reference and may be
    // reordered, asks for reference order. The flag is only ever set here, so one such node in one
    // task is enough for the plan.
    if ((node->HasFlag(NxQPE_ORDERED_BY_REF) && !node->HasFlag(NxQPE_SUBTASK_NO_REORDER)) ||
        !IsFullCondition(node)) {
      refOrder = 1;
    }
    NxLocalBucket* b = node->GetBucket();
    const int n = b != nullptr ? b->GetNum(nullptr, nullptr, node->GetIndexId()) : 0;
    // Negative answers are left out, as adding them to an unsigned sum would make it huge.
    if (n > 0) sum += static_cast<u32>(n);
  }
  if (sum != 0) {
    total += sum;
  } else if (IsMain() && bucket != nullptr && !HasValidNodes()) {
    // Without valid nodes the main task has to go through the whole bucket, so the bucket's own
    // number counts.
    const int n = bucket->GetNum(nullptr, nullptr, -2);
    if (n > 0) total += static_cast<u32>(n);
  }
  return 0;
}

void NxQPTask::Print(smp_io& out, u32 level) {
  const u32 detail = level >> 8;
  const NxString name = nx_qplan::ClassName(bucket, classId);
  out << "QPTask-" << number << " on class " << (name.StrGet() != nullptr ? name.StrGet() : "");
  const char* separator = "  depends on: ";
  // Lists the sub-tasks of the valid nodes. The separator starts as the heading and turns into a
  // comma after the first, so nothing is printed when there are none.
  for (NxQPlanElem* e = GetFirst(1); e != nullptr; e = e->GetNext(1)) {
    NxQPTask* child = e->GetChildTask();
    if (child == nullptr) continue;
    out << separator << "QPTask-" << child->GetNumber();
    separator = ", ";
  }
  out << "\n\twith " << GetNodeCount() << " nodes, " << GetNumValidNodes() << " valid nodes";
  if (IsMain()) {
    out << ", " << (plan != nullptr ? plan->GetSortCount() : 0) << " sorts\n";
  } else {
    out << "\n";
  }
  if (detail >= 10) {
    char text[96];
    std::snprintf(text, sizeof text, "weight : %d", interest);
    out << Indent(level).c_str() << text;
    NxQPResultIterSet* setIter = resultIter != nullptr ? resultIter->cast2NxQPResultIterSet() : nullptr;
    NxQPResultSet* set = result != nullptr ? result->cast2NxQPResultSet() : nullptr;
    // An iterator has precedence over the result, and the result set over the plain list. If there
    // is an iterator that is not a set, no number is shown.
    if (setIter != nullptr || (resultIter == nullptr && set != nullptr)) {
      std::snprintf(text, sizeof text, ", has %u results",
                    setIter != nullptr ? setIter->GetNumFound() : set->GetNum());
      out << text;
    } else if (resultIter == nullptr && resultList != nullptr) {
      std::snprintf(text, sizeof text, ", has %u results", resultList->GetCount());
      out << text;
    }
    out << "\n";
  }
  NxQPNode* only = GetFirst(1);
  // The tree is left out when a single valid node stands for the whole condition.
  const bool oneFullNode = only != nullptr && only->GetNext(1) == nullptr && IsFullCondition(only);
  if (!oneFullNode && condition != nullptr) {
    out << Indent(level).c_str() << "QTree:\n";
    // Depth 3 gives 7. Depth 200 would give 401 but is held at 254 + 1 = 255, so it never spills
    // into the detail bits.
    const u32 depth = std::min<u32>(2 * (level & 0xFF), 254) + 1;
    nx_qplan::PrintCondition(out, condition, (detail << 8) | depth);
  }
  nx_qplan::PrintElems(out, GetFirst(0), level, "    [");
}

// ---- NxQPNode (structure only) -------------------------------------------------------

NxQPNode::NxQPNode(NxQPTask* owner, NxQTElem* cond, NxLocalBucket* bkt, NxIndexMP* path)
    : NxQPlanElem(cond, bkt), task(owner), indexMP(path) {}

NxQPNode::~NxQPNode() {
  delete spec;
  // Takes this node out of the ring, so that no partner keeps a pointer to it.
  if (partner != nullptr) partner->RemoveResultPartner(this);
}

// Partners form a ring of single links, and a node without partners has null instead of a link to
// itself. The walk ends when it comes back to this node.
bool NxQPNode::InRingOf(const NxQPNode* other) const {
  if (other == this) return true;
  for (const NxQPNode* p = partner; p != nullptr && p != this; p = p->partner) {
    if (p == other) return true;
  }
  return false;
}

void NxQPNode::AddResultPartner(NxQPNode* other) {
  // Joining a member of the own ring again would cut the ring in two.
  if (other == nullptr || InRingOf(other)) return;
  // Two single nodes A and B become A, B, A. If A is in a ring with B and joins C from a ring with
  // D, next is B, D is linked to B and A to C, giving A, C, D, B, A.
  NxQPNode* next = partner != nullptr ? partner : this;
  if (other->partner != nullptr) {
    // The links run one way only, so the node before the other one is found by going round its
    // ring.
    NxQPNode* before = other;
    while (before->partner != other) before = before->partner;
    before->partner = next;
  } else {
    other->partner = next;
  }
  partner = other;
}

void NxQPNode::RemoveResultPartner(NxQPNode* node) {
  if (node == nullptr) return;
  NxQPNode* p = this;
  while (p->partner != node) {
    p = p->partner;
    // Null means this node has no partners; being back at the start means the node is not in this
    // ring. Neither changes anything.
    if (p == nullptr || p == this) return;
  }
  // In a ring of two, the one left would point to itself; it gets null, the mark of a node without
  // partners.
  p->partner = node->partner == p ? nullptr : node->partner;
  node->partner = nullptr;
}

// Takes the sub-task's share of its own total and applies it to this index: m 1000, s 20 and d 100
// give 200. With no total to divide by, the hits themselves are the estimate.
double NxQPNode::ScaleBySubTask(double m, double s, double d) {
  if (d == 0) return s;
  return m * (s / d);
}

int NxQPNode::BoundAndEvaluate() {
  if (task == nullptr || task->GetPlan() == nullptr) return 0;
  if (spec != nullptr) {
    // Detached first, so deleting the old spec cannot reach the list.
    spec->resultList = nullptr;
    delete spec;
    spec = nullptr;
  }
  NxQPlan* owner = task->GetPlan();
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  // Held in a local until the evaluation has succeeded. On an error the node is left without a
  // spec, the old one being gone already.
  auto* fresh = new (std::nothrow)
      NxQSpec(base != nullptr ? base->GetTypeMgr() : nullptr, owner->GetSortCount(),
              owner->GetSortDescs(), task->GetClassId());
  if (fresh == nullptr) return ERR_NX_MEMORY;
  fresh->traceLevel = static_cast<i16>(NxQueryTraceLevel());
  // Looked up again at this point, because the index may have been dropped since planning.
  NxIndexSpec* index = GetIndexSpec();
  if (index == nullptr || index->service == nullptr) {
    delete fresh;
    return ERR_NX_INDEX_SPEC_INVALID;
  }
  int rc = 0;
  NxQPTask* sub = down != nullptr ? down->cast2NxQPTask() : nullptr;
  if (sub != nullptr && sub->IsValid() && condition != nullptr) {
    // A search over the sub-task's hits: the index's share of them.
    u16 op = 0;
    rc = condition->EvalIndex(bucket, GetIndexId(), 0, op, nullptr, 0, 0, nullptr);
    NxQEstimation* estimation = condition->GetQEstimation();
    NxQEstimation* subEstimation = sub->GetQEstimation();
    // An index total of 0 leaves the estimate as EvalIndex made it.
    if (rc >= 0 && estimation != nullptr && estimation->GetTotalNumberInIndex() != 0) {
      const double m = estimation->GetTotalNumberInIndex();
      const double s = subEstimation != nullptr ? subEstimation->GetValue() : 0;
      // Without an index total of its own, the sub-task is measured by its number of objects.
      double d = subEstimation != nullptr && subEstimation->HasTotalNumberInIndex()
                     ? subEstimation->GetTotalNumberInIndex()
                     : sub->GetNumberOfObjects(-2);
      if (estimation->HasExtendedIndexInfo() && estimation->GetNumberOfDupLists() != 0 &&
          estimation->GetNumberOfDifferentKeys() > s) {
        // One more is added when the index has duplicate lists and more different keys than the
        // sub-task has hits: a d of 99 becomes 100.
        d += 1;
      }
      estimation->SetValue(ScaleBySubTask(m, s, d));
    }
    if (rc < 0) {
      delete fresh;
      return rc;
    }
  }
  spec = fresh;
  return rc;
}

NxIndexSpec* NxQPNode::GetIndexSpec() {
  // Once set, indexGone stays, so the node gets null from then on even if an index with the same
  // id appears.
  if (indexGone || bucket == nullptr || indexMP == nullptr) return nullptr;
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* current = bucket->GetIndexSpec(GetIndexId(), entry, 1);
  // A spec made after the planned one was freed may have its address:
  // the attach number tells them apart.
  const u64 attach = current != nullptr && entry != nullptr ? entry->attachNumber : 0;
  // The first successful lookup only remembers the spec. Later ones must find the same address and
  // the same attach number; a lookup that finds nothing also counts as gone.
  if (indexSpec != nullptr && (current != indexSpec || attach != indexAttach)) {
    // What the node planned with is gone; a new tree in its place is
    // another index, not one to go on in.
    indexGone = true;
    indexSpec = nullptr;
    return nullptr;
  }
  indexSpec = current;
  indexAttach = attach;
  return indexSpec;
}
