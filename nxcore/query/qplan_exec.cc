// Running a task: its nodes in order under the cost rules that skip index
// searches which would not pay off, the tasks it depends on, and its trace.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/qplan_print.h"

namespace {

// The ratio N/D of the cost rules: an index search is skipped when its
// estimate exceeds N/D times what an ANDed part already delivered.
struct ScaleRatio {
  u32 numerator;
  u32 denominator;
};

// The pair is read from the configuration once and then kept in the two statics, where -1 means
// not read yet. Threads that arrive together may each read it and store what they found; one that
// sees just half of the pair stored finds the other half negative and reads again.
ScaleRatio ReadScaleRatio() {
  static std::atomic<int> numerator{-1};
  static std::atomic<int> denominator{-1};
  int n = numerator.load(std::memory_order_relaxed);
  int d = denominator.load(std::memory_order_relaxed);
  if (n < 0 || d < 0) {
    // 10 and 1 stand when there is no configuration object. With them a sibling set of 50 entries
    // puts the bound at 500. The defaults are cached too, so a configuration that appears later is
    // not asked.
    n = 10;
    d = 1;
    if (NxConfig* config = DefaultConfig()) {
      const std::string debug[] = {"debug", ""};
      (void)config->Get(std::string("disableScaleNumerator"), n, debug);
      (void)config->Get(std::string("disableScaleDenominator"), d, debug);
    }
    // Neither stored value can be negative after this, so the next call takes the cached pair and
    // the casts to u32 keep the value. A numerator of 0 is allowed and makes the bound 0, which
    // any estimate above zero exceeds.
    if (n < 0) n = 0;
    if (d < 1) d = 1;
    numerator.store(n, std::memory_order_relaxed);
    denominator.store(d, std::memory_order_relaxed);
  }
  return {static_cast<u32>(n), static_cast<u32>(d)};
}

constexpr const char* kNodeOpen = "(........................................>> ";
constexpr const char* kNodeClose = "<<........................................)\n";

void TraceIgnored(smp_io* console, NxQPNode* node, short rule, int level) {
  if (console == nullptr) return;
  *console << kNodeOpen << "\n" << "ignored:" << Q_Rule_Name(rule) << "\n";
  node->Print(*console, static_cast<u32>(level) << 8);
  *console << kNodeClose;
}

// The complete set that an ANDed sibling of the node's condition already
// delivered, looked for up the chain of ANDs above the condition.
NxQPResultIterSet* SiblingSet(NxQPNode* node) {
  // In A AND (B AND C) a node on C looks at B first and then, one level up, at A. The nearest
  // complete set wins, even if one further up is smaller.
  for (NxQTElem* e = node->GetCondition(); e != nullptr; e = e->GetParent()) {
    NxQTElem* parent = e->GetParent();
    // The climb ends at the root or at the first parent that is no AND: beside an OR, the other
    // side's hits put no bound on this condition.
    if (parent == nullptr || parent->GetQTreeType() != NxQT_AND) return nullptr;
    NxQTElem* other = parent->cast2NxBoolOpElem()->GetOtherQT(e);
    NxQPlanElem* plan = other != nullptr ? other->GetPlanElem() : nullptr;
    // A result that finds its hits while it is read gives no set here, so it has no final count to
    // compare with; the climb then goes on to the next AND.
    if (plan != nullptr && plan->HasQueryResult()) {
      NxQPResultIter* it = plan->GetQueryResultIter();
      if (it != nullptr && it->cast2NxQPResultIterSet() != nullptr) return it->cast2NxQPResultIterSet();
    }
  }
  return nullptr;
}

}  // namespace

namespace nx_qplan {

// 0xFFFF stands for a bucket without a class handle. Unless the task's own class has that number,
// _ExecuteNodes treats such a bucket as one of another class and builds a derived list for it.
u16 ClassNumberOf(NxLocalBucket* bucket) {
  NxMetaTypeHandle* handle = bucket != nullptr ? bucket->GetClassHandle() : nullptr;
  return handle != nullptr ? handle->GetDescId().classNumber : 0xFFFF;
}

// Enters the task's class into an unbuilt list of derived classes.
int BuildDerived(NxBase* base, const NxClassId& classId, NxDerivedList& list) {
  // A built list is taken as it is, whatever class it was built for. That is why tasks run from
  // _ExecuteNodes get a null list instead of their parent's.
  if (list.IsBuilt()) return 0;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaType* desc = nullptr;
  const int rc = dict->Get(&desc, classId);
  if (rc < 0) return rc;
  NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  return list.BuildDerivedClassesFrom(cls);
}

}  // namespace nx_qplan

// Runs the nodes first and then, if the task is still valid, the final step over their results. A
// task that is or becomes disabled is no failure: it returns 0 or the nodes' own code and leaves
// the final step out.
int NxQPTask::Execute(NxTransactionResource* tr, NxQProgress* progress, u32 total,
                      NxDerivedList* derived, u16 refOrder, u32 known) {
  const int level = NxQueryTraceLevel();
  smp_io* console = GetConsole();
  const bool traced = level > 3 && console != nullptr && (!HasFlag(NxQPE_FILTER) || IsMain());
  const auto start = std::chrono::steady_clock::now();
  if (traced) {
    *console << "{---------------------------------------->> " << "QPTask-" << number
             << " starting:\n";
  }
  int rc = 0;
  if (executing) {
    // Reached again through the child tasks of its own nodes: a cycle.
    rc = ERR_NX_ILLEGAL_USE;
  } else if (IsMain() && resultList == nullptr) {
    rc = ERR_NX_ILLEGAL_PARAMETER;
  } else {
    if (!IsMain() && !HasValidNodes()) Disable();
    if (IsValid()) {
      executing = true;
      rc = _ExecuteNodes(tr, progress, total, derived, refOrder, known);
      // The cost rules may have disabled the last valid node during the run. A task other than the
      // main one then has nothing to compare and is disabled before the final step is considered.
      if (!IsMain() && !HasValidNodes()) Disable();
      if (rc >= 0 && IsValid()) rc = _ExecuteFinal(tr, progress, total, derived, refOrder, known);
      // No return lies between setting and clearing the mark. If one left it set, each later run
      // of this task would be refused as a cycle.
      executing = false;
    }
  }
  if (traced) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    *console << "QPTask-" << number << " completed in " << ms / 1000 << "." << ms % 1000
             << "s, err=" << rc << "\n";
    if (level > 29) Print(*console, static_cast<u32>(level) << 8);
    *console << "<<----------------------------------------}\n";
  }
  return rc;
}

int NxQPTask::_ExecuteNodes(NxTransactionResource* tr, NxQProgress* progress, u32 total,
                            NxDerivedList* derived, u16 refOrder, u32 known) {
  const ScaleRatio ratio = ReadScaleRatio();
  const int level = NxQueryTraceLevel();
  smp_io* console = GetConsole();
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  std::unique_ptr<NxDerivedList> ownDerived;
  // Starts as the caller's bound and is replaced by the size of a sibling's set once cost rule 1
  // or 4 finds one exceeded. It outlives the round, so later nodes and child tasks work with the
  // last bound found.
  u32 limit = known;
  int rc = 0;
  usedFilter = false;
  NxQPNode* next = nullptr;
  for (NxQPNode* node = GetFirst(0); node != nullptr && rc >= 0; node = next) {
    // The successor is fetched before the node is disabled or queried, so the walk does not depend
    // on the node's link afterwards.
    NxQPlanElem* after = static_cast<NxQPlanElem*>(node)->GetNext(0);
    next = after != nullptr ? after->cast2NxQPNode() : nullptr;
    if (!node->IsValid()) continue;
    NxQTElem* cond = node->GetCondition();
    const float estimate = cond != nullptr ? cond->GetOptVal() : 0.0f;

    // Cost rules 1 and 4: a search estimated well above an ANDed sibling's
    // known set is left to the final comparison over that set.
    NxQPResultIterSet* sibling = SiblingSet(node);
    if (sibling != nullptr && node->GetInterrest() <= NxQPE_NEW && !HasFlag(NxQPE_NOT_ALL_AND)) {
      const u32 found = sibling->GetNumFound();
      // With 10/1 and 50 entries found, an estimate of 600 exceeds 500 and the search is skipped;
      // 500 itself still runs. An empty sibling set gives the bound 0, so any positive estimate is
      // skipped.
      if (estimate * static_cast<float>(ratio.denominator) >
          static_cast<float>(ratio.numerator) * static_cast<float>(found)) {
        // The bound is kept even when the rule is switched off below, and then still counts for
        // cost rule 5 and for the child task.
        limit = found;
        const short rule = node->GetChildTask() != nullptr ? 4 : 1;
        if (Q_Rule_IsEnabled(rule) != 0) {
          node->DisableDeep();
          if (level >= 2) TraceIgnored(console, node, rule, level);
          continue;
        }
      }
    }

    NxQPTask* child = node->GetChildTask();
    // Catches a node that leads straight back to its own task. Longer cycles are caught by the
    // executing mark in Execute.
    if (child == this) {
      rc = ERR_NX_ILLEGAL_USE;
      break;
    }
    // A child that already has a result is not run again, so a task reached from several nodes is
    // executed for the first of them and reused by the others.
    if (child != nullptr && child->IsValid() && child->GetQueryResultIter() == nullptr) {
      rc = child->Execute(tr, progress, total, nullptr, refOrder, limit);
    }

    // Cost rule 5: with a known limit, a full-condition search estimated
    // above it is not worth running.
    if (node->IsValid() && limit != 0 && IsFullCondition(node) &&
        static_cast<u64>(limit) * ratio.numerator <
            static_cast<u64>(estimate > 0 ? static_cast<u32>(estimate) : 0) * ratio.denominator &&
        Q_Rule_IsEnabled(5) != 0) {
      // The comparison uses whole numbers in 64 bits: with limit 50 and 10/1, an estimate of 500.9
      // is cut to 500 and runs, while 501 is disabled.
      node->Disable();
      if (level >= 2) TraceIgnored(console, node, 5, level);
    }

    // After a failure this continue leaves the loop, because the loop condition tests rc before
    // the next round.
    if (rc < 0 || !node->IsValid()) continue;
    NxDerivedList* list = nullptr;
    if (node->GetBucket() != nullptr && classId.classNumber != nx_qplan::ClassNumberOf(node->GetBucket())) {
      MTXChecker guard("NxLocalBucket::Query Service Loop", NxMTX_SHARED, base);
      list = derived;
      if (list == nullptr) {
        // One list of its own serves all nodes of this run; BuildDerived fills it for the first
        // node that needs it and returns at once for the rest.
        if (ownDerived == nullptr) ownDerived.reset(new (std::nothrow) NxDerivedList());
        list = ownDerived.get();
      }
      rc = list != nullptr ? nx_qplan::BuildDerived(base, classId, *list) : ERR_NX_MEMORY;
      if (rc < 0) break;
    }
    NxThreadMgr* manager = base != nullptr ? base->GetThreadMgr() : nullptr;
    const bool oneSection = manager != nullptr && manager->HasOneCS();
    // With a single critical section the thread leaves it before asking for the shared lock and
    // enters it again once the lock is held. The way back mirrors this: out of the section, lock
    // released at the end of the block, section entered again. Each End needs its Begin, or the
    // caller gets the section back in another state than it left it.
    if (oneSection) (void)manager->EndCriticalSection(0, "Task::Execute");
    {
      MTXCheckerT guard("Task::Execute", NxMTX_SHARED, base, nullptr, tr);
      if (oneSection) (void)manager->BeginCriticalSection(0, "Task::Execute");
      rc = node->Query(progress, list, sibling != nullptr ? sibling->GetResultList() : nullptr, 1,
                       refOrder != 0 || !IsMain() ? 1 : 0, known);
      if (oneSection) (void)manager->EndCriticalSection(0, "Task::Execute");
    }
    if (oneSection) (void)manager->BeginCriticalSection(0, "Task::Execute");
    if (rc >= 0 && node->HasFlag(NxQPE_FILTER)) usedFilter = true;
  }

  // The tasks hanging below this one that no node ran.
  if (rc >= 0 && GetChildTask() != nullptr && plan != nullptr) {
    for (NxQPTask* t = plan->GetFirst(0); t != nullptr && rc >= 0; t = t->GetNext(0)) {
      // Tasks of other parents are left to those parents, and tasks with a result were already run
      // through a node in the loop above or elsewhere.
      if (!t->IsValid() || t->GetParentTask() != this || t->GetQueryResultIter() != nullptr) continue;
      if (level >= 2 && console != nullptr) {
        *console << "execute isolated task:";
        t->Print(*console, static_cast<u32>(level) << 8);
      }
      rc = t->Execute(tr, progress, total, nullptr, refOrder, limit);
    }
  }

  if (!usedFilter && level > 29 && console != nullptr) {
    if (rc < 0) {
      *console << "task nodes execution returns :" << rc << "\n";
    } else {
      *console << "task nodes done :\n";
      Print(*console, static_cast<u32>(level) << 8);
    }
  }
  return rc;
}
