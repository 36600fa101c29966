// The result container of a query run into references: each element an
// NxOnDemand, which the array destroys with itself.
#ifndef NX_NXCORE_INC_NXFOUNDREFS_H_
#define NX_NXCORE_INC_NXFOUNDREFS_H_

#include <memory>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxondemand.h"

class NxFoundRefs : public NxBasicArray {
 public:
  explicit NxFoundRefs(NxBase* base) : NxBasicArray(sizeof(NxOnDemand), 0) { Assign(base); }
  ~NxFoundRefs() override {
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it != nullptr && it->NotDone() != 0;
         (void)it->Next()) {
      static_cast<NxOnDemand*>(Get(it.get()))->~NxOnDemand();
    }
  }
  NxFoundRefs(const NxFoundRefs&) = delete;
  NxFoundRefs& operator=(const NxFoundRefs&) = delete;

  // The references found, in the container's order.
  void AppendRefs(std::vector<NxRef>& found) {
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it != nullptr && it->NotDone() != 0;
         (void)it->Next()) {
      found.push_back(static_cast<NxOnDemand*>(Get(it.get()))->GetRef());
    }
  }
};

#endif  // NX_NXCORE_INC_NXFOUNDREFS_H_
