// Attaching a query to a bucket cursor as its filter: the query's tree is
// built and optimised for the cursor's class under the root's
// tree-building section, and the tree's index trees become the ranges the
// filtered walk scans.
#include <memory>
#include <new>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxmetatype.h"
#include "inc/nxposition.h"
#include "inc/nxquery.h"
#include "inc/nxroot.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/objlayout/local_bucket_internal.h"

using nxbucket::LocalCursor;
using nxbucket::Positional;
using nxbucket::SameIndex;

// Gives a cursor a query filter, or takes it away when the query is null. SetFilter plans the
// query inside a critical section, then passes the plan's tree to _SetFilter, which hangs new
// filter data on the cursor, works out the classes that pass and collects the index trees to scan.
// Either method drops the old filter before building the new one. The plan belongs to SetFilter
// until _SetFilter has succeeded, and to the filter from then on.
int NxLocalBucket::_SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQTree* tree, const NxClassId& target,
                              u16 flags, NxQSortValueDesc* sortDescs, u16 sortCount) {
  NxLocalBucketCru* local = LocalCursor(cursor);
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  NxQTElem* root = tree != nullptr ? tree->cast2NxQTElem() : nullptr;
  if (root == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Cursor and tree are checked before the old filter goes, so a bad argument leaves it attached;
  // any later error leaves the cursor with no filter.
  DropFilter(local);
  auto* filter = new (std::nothrow) NxFilterData(local);
  if (filter == nullptr) return ERR_NX_MEMORY;
  filter->flags = flags;
  filter->bucket = this;
  filter->tree = root;
  // Attached before the steps that can fail, so that their error paths can remove it with
  // DropFilter.
  local->filter = filter;
  NxMetaType* desc = nullptr;
  int rc = filter->BuildDerivedClasses(cls, target, desc);
  if (rc < 0) {
    DropFilter(local);
    return rc;
  }
  if (desc != nullptr) filter->filterClass.version = desc->GetDescId().version;

  if (root->HasAttr(NxQTA_INDEXED)) {
    NxMgr* objects = database_ != nullptr ? database_->GetNxMgr() : nullptr;
    std::unique_ptr<NxIdxTrees> trees(
        new (std::nothrow) NxIdxTrees(database_ != nullptr ? database_->GetTypeMgr() : nullptr, objects));
    if (trees == nullptr) {
      DropFilter(local);
      return ERR_NX_MEMORY;
    }
    trees->SetFlags(NxIdxTrees::kFilterMode);
    const int collected = root->GetIdxTrees(0, trees.get(), 1);
    // A negative result or an empty collection is no error: idxTrees stays null and the walk scans
    // the cursor's own index as one open bound.
    bool keep = collected >= 0 && trees->GetNum() != 0;
    // A caller bound to the cursor's index accepts just one tree, on this bucket and index, with
    // at most one range. Two trees, or one tree with two ranges, are discarded.
    if (keep && (flags & NxBaseFilterData::kOwnIndexOnly) != 0) {
      NxIdxTreeArgs* only = trees->Get(0, 0);
      keep = trees->GetNum() == 1 && only != nullptr && only->bucket == this &&
             SameIndex(only->indexId, local->logicalIndexId) && only->GetNumRanges() <= 1;
    }
    if (keep) {
      NxIdxTreeArgs* first = trees->Get(0, 0);
      auto* firstBucket = first != nullptr ? dynamic_cast<NxLocalBucket*>(first->bucket) : nullptr;
      if (firstBucket == nullptr) firstBucket = this;
      const NxBkIdxSpecEntry* entry = nullptr;
      // The walk compares keys through the positional service, so a first tree without one is
      // refused here; the walk checks each tree again when it opens it.
      if (first == nullptr || Positional(firstBucket->GetIndexSpec(first->indexId, entry, 1)) == nullptr) {
        DropFilter(local);
        return ERR_NX_ILLEGAL_PARAMETER;
      }
      filter->idxTrees = trees.release();
      filter->ResolveBoundElements();
      // A tree walks another bucket's index (a base class's): only the
      // objects of the filter's class and its subclasses pass there.
      if (cls.classNumber == target.classNumber) {
        for (int t = 0; t < filter->GetNumberOfIdxTrees(); ++t) {
          NxIdxTreeArgs* args = filter->GetIdxTreeArgs(t);
          auto* other = args != nullptr ? dynamic_cast<NxLocalBucket*>(args->bucket) : nullptr;
          const NxMetaPersClass* owner = other != nullptr && other != this ? other->LinkedClass() : nullptr;
          // Trees on this bucket have no owner here and are skipped. With trees on this, base and
          // base, the rebuild happens at t = 1 and the loop ends.
          if (owner == nullptr) continue;
          rc = filter->BuildDerivedClasses(owner->GetDescId(), cls, desc);
          if (rc < 0) {
            DropFilter(local);
            return rc;
          }
          break;
        }
      }
    }
  }
  if (filter->idxTrees == nullptr && NxQueryTraceLevel() > 0) {
    if (smp_io* console = GetConsole()) *console << "Filter : index not used for compare\n";
  }
  // The walk's progress percentage divides by this total: position 50 of 200 reports 25. Zero
  // turns that reporting off.
  local->entryCount = filter->GetTotalOfAllTrees();
  local->positionNumber = 0;
  filter->sortCount = sortCount;
  filter->sortDescs = sortDescs;
  return 0;
}

int NxLocalBucket::SetFilter(NxBucketCru* cursor, const NxClassId& cls, NxQuery* query, const NxClassId& target,
                             u16& sortCount, u16 flags) {
  // Cleared first, so a null query or a failure reports no sorts.
  sortCount = 0;
  NxLocalBucketCru* local = LocalCursor(cursor);
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  DropFilter(local);
  if (query == nullptr) {
    local->positionNumber = 0;
    // A negative count becomes 0 and the call still succeeds.
    const int n = GetNum(nullptr, nullptr, local->logicalIndexId);
    local->entryCount = n > 0 ? static_cast<u32>(n) : 0;
    return 0;
  }
  NxMetaPersClass* desc = nullptr;
  int rc = GetClassDesc(cls, desc, 1);
  if (rc < 0) return rc;
  NxQPlan* plan = nullptr;
  {
    CSChecker section("NxLocalBucket::SetFilter", NxCS_BUILD_QTREE, NxRoot::ThreadMgr());
    const NxBkIdxSpecEntry* entry = nullptr;
    // Without kOwnIndexOnly the plan gets no prescribed index.
    NxIndexSpec* prescribed =
        (flags & NxBaseFilterData::kOwnIndexOnly) != 0 ? GetIndexSpec(local->logicalIndexId, entry, 1) : nullptr;
    NxClassId runCls = desc != nullptr ? desc->GetDescId() : cls;
    rc = BuildPlan(query, desc, runCls, this, prescribed, (flags & NxBaseFilterData::kSortsAllowed) != 0, plan);
  }
  if (rc < 0 || plan == nullptr) {
    delete plan;
    return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  }
  const u16 sorts = plan->GetSortCount();
  // The plan keeps the tree; the filter uses it while it owns the plan.
  rc = _SetFilter(cursor, cls, plan->GetQTree(), target, static_cast<u16>(flags | NxBaseFilterData::kTreeNotOwned),
                  sorts != 0 ? plan->GetSortDescs() : nullptr, sorts);
  NxFilterData* filter = rc >= 0 && local->filter != nullptr ? local->filter->cast2NxFilterData() : nullptr;
  // On failure _SetFilter has already dropped the filter, so no filter is left using the tree when
  // the plan is deleted.
  if (filter == nullptr) {
    delete plan;
    return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  }
  filter->plan = plan;
  sortCount = sorts;
  return rc;
}
