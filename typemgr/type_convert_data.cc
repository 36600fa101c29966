/*
 * Frees a conversion record's values through its manager, and moves a text pointer past one
 * optionally signed decimal number.
 */
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"

NxTypeConvertData::~NxTypeConvertData() {
  // Without a manager the record does not own its data, so nothing is freed.
  if (typeMgr != nullptr && data != nullptr) {
    typeMgr->Delete(typeId, data, count);
    data = nullptr;
  }
  count = 0;
  typeId = NxUSERTYPAREA;
}

NxTypeConvertData* NxTypeConvertData::Make(char id, u32 n, void* values, NxTypeMgr* manager) {
  return new NxTypeConvertData(id, n, values, manager);
}

void SkipDigits(char*& position) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (position == nullptr) return;
  if (*position != '+' && *position != '-' && !digit(*position)) return;
  ++position;
  while (digit(*position)) ++position;
}
