// The index service's searches, positions, status and estimates. They are
// not offered yet and answer ERR_NX_NOT_IMPL.
#include "inc/nxerror.h"
#include "indexservice/service.h"

int NxBPlusTreeIndexService::GetStatus(const NxIndexSpec*, NxIndexStatus::Type, NxIndexStatus*&,
                                       NxIndexStatusRequest*) const {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::SearchKey(const NxIndexSpec*, const NxIndexDataStream*, NxRef&) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::SearchData(const NxIndexSpec*, const NxIndexDataStream*,
                                        const NxRef&) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::CompareKeys(const NxIndexSpec*, const NxIndexDataStream*,
                                         const NxIndexDataStream*) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::EvaluateIndex(const NxIndexSpec*, NxEvalIndexSpec*, float&) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::Flush() { return ERR_NX_NOT_IMPL; }
int NxBPlusTreeIndexService::Query(const NxIndexSpec*, NxQSpec*) { return ERR_NX_NOT_IMPL; }
int NxBPlusTreeIndexService::Seek(const NxIndexSpec*, NxPositionSpec*, int, NxSeekMode,
                                  NxIndexDataStream*, NxIndexDataStream*, u16) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::SeekDuplicate(const NxIndexSpec*, NxPositionSpec*, int, NxSeekMode,
                                           NxIndexDataStream*, NxIndexDataStream*) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::SearchKey(const NxIndexSpec*, NxPositionSpec*,
                                       const NxIndexDataStream*, NxRef&) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::SearchData(const NxIndexSpec*, NxPositionSpec*,
                                        const NxIndexDataStream*, const NxRef&) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::SearchKey(const NxIndexSpec*, NxPositionSpec*,
                                       const NxIndexSearchSpec*, NxRef&) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::SelectRange(const NxIndexSpec*, NxPositionSpec*,
                                         const NxIndexSearchSpec*, const NxIndexSearchSpec*) {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::CreatePositionSpec(NxTransactionResource*, short, const NxIndexSpec*,
                                                NxPositionSpec*& position) const {
  position = nullptr;
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::DeletePositionSpec(NxPositionSpec*&) const { return ERR_NX_NOT_IMPL; }
int NxBPlusTreeIndexService::AssignPositionSpec(NxPositionSpec*&, const NxPositionSpec*) const {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::ComparePositionSpec(const NxPositionSpec*,
                                                 const NxPositionSpec*) const {
  return ERR_NX_NOT_IMPL;
}
int NxBPlusTreeIndexService::CheckFilter(const NxBaseFilterData*, const NxPositionSpec*) const {
  return ERR_NX_NOT_IMPL;
}
