// A set of references (NxOnDemand elements) bound to a base and its
// current transaction, with batched loading.
//
// So far the set keeps the references appended to it, in order, and hands
// them out by position; read-ahead, pins, queries and the other set
// operations come with the sets' own code and answer as NxObjectSet does
// until then.
//
// Not thread-safe beyond NxObjectSet's section.
#ifndef NX_INC_NXONDEMANDSET_H_
#define NX_INC_NXONDEMANDSET_H_

#include <vector>

#include "inc/nxexport.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"

class NX_EXPORT NxOnDemandSet : public NxObjectSet {
 public:
  NxOnDemandSet(NxSetType type, NxBase* base, int expectedNum);
  ~NxOnDemandSet() override;
  NxOnDemandSet(const NxOnDemandSet&) = delete;
  NxOnDemandSet& operator=(const NxOnDemandSet&) = delete;

  // A copy of the reference goes to the end of the set: 0.
  int nts_Append(NxOnDemand& ref) override;
  using NxObjectSet::nts_Append;
  // The reference at the position (NxSTART only so far): ERR_NX_RANGE
  // past the end.
  int odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
            const NxWatchSpec* watch) override;
  u32 GetNum(int* error = nullptr) const override;

 private:
  std::vector<NxOnDemand> refs_;
};

#endif  // NX_INC_NXONDEMANDSET_H_
