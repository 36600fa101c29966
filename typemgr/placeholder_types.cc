#include "typemgr/placeholder_types.h"

#include "typemgr/type_funcs.h"

namespace nx_typemgr {

int NoIsNullDefined(const void* /*value*/) { return 0; }

int NxGetValueFuncDummy(void* /*value*/, u32 /*length*/, u8 /*format*/, u8 /*selector*/) {
  return ERR_NX_NOT_IMPL;
}

void* NxIllegalCreate(u32 /*count*/) { return nullptr; }
int NxIllegalDelete(void* /*values*/, u32 /*count*/) { return 0; }
u32 NxIllegalStore(void* /*target*/, const void* /*values*/, u8 /*format*/, u32 /*count*/) {
  return 0;
}
u32 NxIllegalNullSizeGet(u32 /*count*/) { return 0; }
u32 NxIllegalSizeGet(const void* /*values*/, u8 /*sourceFormat*/, u8 /*targetFormat*/,
                     u32 /*count*/) {
  return 0;
}
u32 NxIllegalSizeGetFromMemFile(MemFile* /*file*/, u8 /*format*/, u32 /*count*/) { return 0; }
int NxIllegalCompare(u8 /*format*/, u32 /*length1*/, const void* /*values1*/, u32 /*length2*/,
                     const void* /*values2*/, u16 /*option*/, u32 /*count*/, int& warning) {
  warning = 0;
  return 0;
}
u32 NxIllegalHash(u8 /*format*/, u32 /*length*/, const void* /*values*/, u32 /*count*/,
                  int& warning) {
  warning = 0;
  return 0;
}
NxTypeConvertData* NxIllegalConvertTo(const void* /*values*/, u32 /*count*/) { return nullptr; }
void* NxIllegalConvertFrom(NxTypeConvertData* /*strings*/, u32 /*count*/) { return nullptr; }
void NxIllegalConstructor(void* /*values*/, u32 /*count*/, u32 /*reserved*/) {}
void NxIllegalAssignment(void* /*target*/, const void* /*source*/, u32 /*count*/,
                         int /*broadcast*/) {}
u32 NxIllegalTranslate(void* /*target*/, u8 /*targetFormat*/, u32 /*targetLength*/,
                       const void* /*source*/, u8 /*sourceFormat*/, u32 /*sourceLength*/,
                       u32 /*count*/) {
  return 0;
}
int NxIllegalIsNull(const void* /*value*/) { return 0; }
NxString& NxIllegalPrint(NxString& out, const void* /*values*/, const char* /*format*/,
                         u32 /*count*/) {
  return out;
}
void* NxIllegalScan(void* /*values*/, NxString& /*in*/, const char* /*format*/, u32 /*count*/) {
  return nullptr;
}
void* NxIllegalDefaultValue(u32 /*count*/, int /*asNull*/) { return nullptr; }

int NxNotYetDelete(void* /*values*/, u32 /*count*/) { return ERR_NX_NOT_IMPL; }
int NxNotYetCompare(u8 /*format*/, u32 /*length1*/, const void* /*values1*/, u32 /*length2*/,
                    const void* /*values2*/, u16 /*option*/, u32 /*count*/, int& warning) {
  warning = ERR_NX_NOT_IMPL;
  return 0;
}
u32 NxNotYetHash(u8 /*format*/, u32 /*length*/, const void* /*values*/, u32 /*count*/,
                 int& warning) {
  warning = ERR_NX_NOT_IMPL;
  return 0;
}
int NxNotYetSetNull(void* /*value*/) { return ERR_NX_NOT_IMPL; }
int NxNotYetGetValue(void* /*value*/, u32 /*length*/, u8 /*format*/, u8 /*selector*/) {
  return ERR_NX_NOT_IMPL;
}

}  // namespace nx_typemgr
