// The shared part of the basic containers.
#include "inc/nxbasiccontainer.h"

#include <memory>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxquery.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqclassdesc.h"

// Passes the call on to the container, so code that holds just an iterator can lock it. An
// iterator without a container does nothing.
void NxBasicIterator::BeginCriticalSection(const char* /*label*/) const {
  if (NxBasicContainer* container = AssociatedContainer()) container->BeginCriticalSection();
}

void NxBasicIterator::EndCriticalSection() const {
  if (NxBasicContainer* container = AssociatedContainer()) container->EndCriticalSection();
}

NxBasicNode* NxBasicContainer::PostInsert(NxBasicNode* /*node*/) { return nullptr; }

void* NxBasicContainer::Get(NxBasicIterator* iterator) const {
  return iterator != nullptr ? iterator->Current() : nullptr;
}

// This default and the one of IncrLength do nothing, so Query can call both on any result
// container. NxBasicArray has its own.
int NxBasicContainer::SetExpectedSize(unsigned int /*count*/) { return 0; }

void NxBasicContainer::IncrLength(unsigned int /*count*/) {}

// Filters the container in two passes. The first copies the references of fitting classes into a
// list, which the bucket's SubQuery narrows to the matches; the second puts an NxOnDemand for each
// match into the result. Returns the number of matches or an error code.
int NxBasicContainer::Query(NxBase* /*base*/, NxQuery* query, NxBasicContainer* result,
                            const NxClassId& classId) {
  if (result == nullptr) return ERR_NX_NO_RESULT_COLLECTION;
  // Tested before the base and the query, so an empty container answers 0 even if both are
  // missing.
  if (GetNum() == 0) return 0;
  if (base_ == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A result that already has a base keeps it.
  if (result->GetBase() == nullptr) result->Assign(base_);
  NxExcept* except = base_->GetExcept();
  if ((except != nullptr && except->ActionStarting() != 0) || NIXO_Service_hasStopped() != 0) {
    return ERR_NX_BREAK;
  }

  NxDerivedList derived;
  const NxClassId queryClass = query->GetClassId();
  {
    // The shared guard lasts to the end of this block and covers only the work on the class
    // descriptions.
    MTXChecker guard("NxBasicContainert::Query INIT", NxMTX_SHARED, base_);
    NxMetaType* desc = nullptr;
    int rc = NxQGetCD_WithVersion(base_, classId, &desc, nullptr);
    NxMetaPersClass* cls = rc >= 0 && desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
    if (cls == nullptr) return ERR_NX_NOT_IMPL;
    rc = derived.BuildCompleteDerivedClassesFrom(cls);
    if (rc < 0) return rc;
    // The query may name a class other than the one asked for. The list is built anew for it only
    // if it is among the derived classes.
    if (queryClass.classNumber != classId.classNumber && derived.IsDerivedFrom(queryClass, 1) != 0) {
      NxMetaPersClass* sub = nullptr;
      rc = NxQBuildDerivedListOf(base_, queryClass, derived, sub);
      if (rc < 0) return rc;
    }
  }

  // Pass 1: the references of the class and its subclasses.
  NxLList candidates(static_cast<u16>(sizeof(NxRef)), GetNum(), nullptr);
  int rc = 0;
  // Covers only the scan. The references are copied, so the query below runs outside the section.
  // Errors in the loop end up in rc instead of returning, so EndCriticalSection is reached.
  BeginCriticalSection();
  {
    // The iterator is deleted at the end of this block, before the section is left.
    std::unique_ptr<NxBasicIterator> it(Begin());
    for (; rc >= 0 && it != nullptr && it->NotDone() != 0; (void)it->Next()) {
      const auto* element = static_cast<const NxOnDemand*>(Get(it.get()));
      if (element == nullptr) continue;
      const NxRef ref = element->GetRef();
      if (ref.clid.classNumber == classId.classNumber || derived.IsDerivedFrom(ref.clid, 1) != 0) {
        rc = candidates.Insert(candidates.GetCount(), &ref);
      }
    }
  }
  EndCriticalSection();
  if (rc < 0) return rc;

  NxMgr* objects = base_->GetNxMgr();
  NxBucket* bucket = nullptr;
  rc = objects != nullptr ? objects->GetBucket(classId, bucket, 1) : ERR_NX_NOT_OPENED;
  if (rc < 0) return rc;
  NxLList matches(static_cast<u16>(sizeof(NxRef)), 10, nullptr);
  NxClassId run = classId;
  rc = bucket->SubQuery(&candidates, run, query, queryClass, nullptr, nullptr, &matches);
  // ERR_NX_RANGE from the subquery is treated as a normal end and not as a failure.
  if (rc == ERR_NX_RANGE) rc = 0;
  if (rc < 0) return rc;

  // Pass 2: a reference for every match.
  const u32 n = matches.GetCount();
  (void)result->SetExpectedSize(n);
  // Starts at -1 so that step 0 is reported too.
  int last = -1;
  NxMetaType* desc = nullptr;
  for (u32 i = 0; i < n && rc >= 0; ++i) {
    NxRef ref;
    rc = matches.Get(i, &ref);
    if (rc < 0) break;
    rc = NxQGetActualCD(base_, ref.clid, &desc, nullptr);
    if (rc < 0) break;
    // Maps this pass to the second half of the progress: match 100 of 200 gives step 25 and is
    // reported as 75. Steps run from 0 to 49, so the callback comes at most 50 times, however many
    // matches there are.
    const int step = static_cast<int>(100 * static_cast<u64>(i) / n / 2);
    if (step != last) {
      last = step;
      if ((except != nullptr && except->ActionPending(static_cast<short>(50 + step)) != 0) ||
          NIXO_Service_hasStopped() != 0) {
        (void)result->Clear();
        rc = ERR_NX_BREAK;
        // Leaves the loop instead of returning, so that ActionTerminated below is still called.
        break;
      }
    }
    void* data = nullptr;
    NxBasicNode* node = nullptr;
    const int prepared = result->PrepareInsert(data, node, nullptr);
    if (prepared < 0) {
      rc = prepared;
      break;
    }
    // A full container takes no more: the match would be lost unseen.
    if (prepared != 0 || data == nullptr) {
      rc = ERR_NX_CANNOT_CREATE_OBJECT;
      break;
    }
    // Builds the element in the slot the container offered. Only then does IncrLength count it, so
    // a slot not yet filled never belongs to the result.
    new (data) NxOnDemand(ref, base_);
    (void)result->PostInsert(node);
    result->IncrLength(1);
    rc = 0;
  }
  if (rc == -502) rc = 0;
  if (rc >= 0) {
    if ((except != nullptr && except->ActionPending(100) != 0) || NIXO_Service_hasStopped() != 0) {
      rc = ERR_NX_BREAK;
    } else if (rc == 0) {
      // The count replaces the code only after a complete pass, so 0 means no matches.
      rc = static_cast<int>(n);
    }
  }
  // Runs after success and failure of the second pass alike, and a stop noticed here overrides the
  // result.
  if ((except != nullptr && except->ActionTerminated() != 0) || NIXO_Service_hasStopped() != 0) {
    rc = ERR_NX_BREAK;
  }
  return rc;
}
