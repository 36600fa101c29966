// A footprint class for the test records of the object read fixture: the
// value after the end offset is the object number of the new place,
// `part` its database part. Objects of class 200 are what the footprints
// lead to.
#ifndef NX_NXCORE_TEST_QUERY_FOOTPRINT_CLASS_H_
#define NX_NXCORE_TEST_QUERY_FOOTPRINT_CLASS_H_

#include "inc/nxfootprint.h"
#include "inc/nxobjspace.h"
#include "inc/nxtransres.h"
#include "nxcore/test/storage/object_read_fixture.h"

namespace nxtest {

class FootPrints : public ReadClass {
 public:
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) override {
    NxPtr2SurrTuple* unused = nullptr;
    auto* fp = new NxPersistentFootPrint(nullptr, id, unused);
    base->CurrentTransactionResource()->GetObjectSpace()->nts_Register(*id, fp, tuple);
    return fp;
  }
  int GetBuffer(void* object, NxBuffer* buffer, unsigned int, int) override {
    auto* fp = static_cast<NxPersistentFootPrint*>(static_cast<NxObject*>(object));
    u32 end = 0;
    fp->newRef = NxRef();
    fp->newRef.oid.H = 1;
    fp->newRef.clid = NxClassId(200, 0);
    fp->newRef.D = part;
    if (buffer->Get(&end, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    return buffer->Get(&fp->newRef.oid.L, NxU4B_T, 1) == 4 ? 0 : ERR_NX_BUFFER_CORRUPTED;
  }
  // Adds the footprint class (number 99) to the fixture's dictionary.
  static FootPrints* AddTo(NamedLinkDict& dict) {
    auto* cls = new FootPrints();
    dict.Add(cls, "FootPrints", 99);
    cls->SetClassAttr(NxCREATEABLE);
    cls->SetState(NxREADYFORWORK);
    return cls;
  }
  u16 part = 0;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_FOOTPRINT_CLASS_H_
