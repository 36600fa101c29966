// The object record checker of the data file's record calls.
#include "nxcore/inc/nxzirochecker.h"

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"

namespace {

bool IsFootPrintClass(u16 classNumber) {
  return classNumber == NxPersistentFootPrint::ClassIdentifier.GetLocalClassId().classNumber;
}

}  // namespace

NxZIROChecker::~NxZIROChecker() = default;

u32 NxZIROChecker::GetReqLength() { return NxRECORD_HEADER_SIZE; }

int NxZIROChecker::Check(const void* buffer, u32 length) {
  if (buffer == nullptr || length < NxRECORD_HEADER_SIZE) return ERR_NX_BUFFER_CORRUPTED;
  NxRecordHeader header;
  (void)NxRecordHeader::Load(&header, buffer, NX_FORMAT_RECORD, 1);  // always 12
  const NxRef stored = header.GetRef();
  if (!(stored.oid == expected_.oid)) return ERR_NX_DIFFERENT_SURR;
  const u16 want = expected_.clid.classNumber;
  const u16 have = stored.clid.classNumber;
  if (have == want || want < 2 || IsFootPrintClass(have) || IsFootPrintClass(want)) return 0;
  return ERR_NX_DIFFERENT_CLID;
}
