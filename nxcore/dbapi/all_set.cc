// The class extent as far as the transaction resources need it.
#include "inc/nxallset.h"

NxAllSet::NxAllSet(NxBase* base, NxTransaction* transaction)
    : NxObjectSet(NxINDIRECT, NxALLSET, base, 0, transaction) {}

NxAllSet::~NxAllSet() = default;

void NxAllSet::InvalidateObjregidOfBucketCru() {}
