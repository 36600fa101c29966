// Queries over an extent for references, and loads by reference.
#include "nxcore/dbapi/extent_refs_query.h"

#include <memory>

#include "inc/nxbasiccontainer.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"

namespace {

// The references a query into the extent delivers, each element an
// NxOnDemand the array destroys with itself.
class FoundRefs : public NxBasicArray {
 public:
  explicit FoundRefs(NxBase* base) : NxBasicArray(sizeof(NxOnDemand), 0) { Assign(base); }
  ~FoundRefs() override {
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it != nullptr && it->NotDone() != 0;
         (void)it->Next()) {
      static_cast<NxOnDemand*>(Get(it.get()))->~NxOnDemand();
    }
  }
  FoundRefs(const FoundRefs&) = delete;
  FoundRefs& operator=(const FoundRefs&) = delete;
};

}  // namespace

int NxQueryExtentRefs(NxAllSet& extent, NxBasicQuery& query, std::vector<NxRef>& found) {
  FoundRefs result(extent.GetBase());
  const int rc = extent.Query(&query, &result, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  if (rc < 0) return rc;
  for (std::unique_ptr<NxBasicIterator> it(result.Begin()); it != nullptr && it->NotDone() != 0;
       (void)it->Next()) {
    found.push_back(static_cast<NxOnDemand*>(result.Get(it.get()))->GetRef());
  }
  return rc;
}

int NxLoadRef(NxBase* base, const NxRef& ref, NxObject*& object) {
  object = nullptr;
  NxOnDemand reference(ref, base);
  NxObject* loaded = nullptr;
  const int rc = reference.Get(loaded, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1);
  if (rc < 0) return rc;
  if (loaded == nullptr) return 0;
  (void)loaded->Remember();  // the caller's link, kept past the reference's
  (void)reference.Unget(loaded);
  object = loaded;
  return 0;
}
