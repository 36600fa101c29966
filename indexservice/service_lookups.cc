// The index service's estimates for the optimizer. Not offered yet: they
// answer ERR_NX_NOT_IMPL.
#include "inc/nxerror.h"
#include "indexservice/service.h"

int NxBPlusTreeIndexService::EvaluateIndex(const NxIndexSpec*, NxEvalIndexSpec*, float&) {
  return ERR_NX_NOT_IMPL;
}
