// Sets of references as far as change sets use them: appending and
// reading by position.
#include "inc/nxondemandset.h"

#include "inc/nxerror.h"

NxOnDemandSet::NxOnDemandSet(NxSetType type, NxBase* base, int expectedNum)
    : NxObjectSet(NxDIRECT, type, base, expectedNum, nullptr) {}

NxOnDemandSet::~NxOnDemandSet() = default;

int NxOnDemandSet::nts_Append(NxOnDemand& ref) {
  refs_.push_back(ref);
  return 0;
}

int NxOnDemandSet::odGet(NxOnDemand& out, int offset, NxSeekMode mode, const NxLockSpec*,
                         const NxWatchSpec*) {
  if (mode != NxSTART) return ERR_NX_NOT_IMPL;
  if (offset < 0 || static_cast<size_t>(offset) >= refs_.size()) return ERR_NX_RANGE;
  out = refs_[static_cast<size_t>(offset)];
  return 0;
}

u32 NxOnDemandSet::GetNum(int* error) const {
  if (error != nullptr) *error = 0;
  return static_cast<u32>(refs_.size());
}
