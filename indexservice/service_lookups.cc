// The index service's estimates for the optimizer and its indexed queries.
// They are not offered yet and answer ERR_NX_NOT_IMPL.
#include "inc/nxerror.h"
#include "indexservice/service.h"

int NxBPlusTreeIndexService::EvaluateIndex(const NxIndexSpec*, NxEvalIndexSpec*, float&) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::Query(const NxIndexSpec*, NxQSpec*) { return ERR_NX_NOT_IMPL; }
