// The object record checker of the data file's record calls.
#include "nxcore/inc/nxzirochecker.h"

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxbyteorder.h"

namespace {

bool IsFootPrintClass(u16 classNumber) {
  return classNumber == NxPersistentFootPrint::ClassIdentifier.GetLocalClassId().classNumber;
}

}  // namespace

NxZIROChecker::~NxZIROChecker() = default;

u32 NxZIROChecker::GetReqLength() { return NxRECORD_HEADER_SIZE; }

int NxZIROChecker::Check(const void* buffer, u32 length) {
  if (buffer == nullptr || length < NxRECORD_HEADER_SIZE) return ERR_NX_BUFFER_CORRUPTED;
  // Only the object number and the class number are compared: they are
  // read where the header keeps them, without building the whole header.
  const u8* stored = static_cast<const u8*>(buffer);
  const u32 low = NxLoadOne<u32>(stored, NX_FORMAT_RECORD);
  const u16 high = NxLoadOne<u16>(stored + 4, NX_FORMAT_RECORD);
  if (low != expected_.oid.L || high != expected_.oid.H) return ERR_NX_DIFFERENT_SURR;
  const u16 want = expected_.clid.classNumber;
  const u16 have = NxLoadOne<u16>(stored + 6, NX_FORMAT_RECORD);
  if (have == want || want < 2 || IsFootPrintClass(have) || IsFootPrintClass(want)) return 0;
  return ERR_NX_DIFFERENT_CLID;
}
