#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"

NxTypeConvertData::~NxTypeConvertData() {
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
