// The test framework's side of the transfer world: records cut or built by
// hand, checked as they are made, and the helpers the tests read records
// through.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_TRANSFER_FIXTURE_H_
#define NX_NXCORE_TEST_OBJLAYOUT_TRANSFER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nxcore/test/objlayout/transfer_world.h"

namespace nxtest {

class TransferWorld : public TransferWorldBase {
 public:
  // A copy of the record's bytes cut to `len` (the whole record for 0),
  // as the record of another object id.
  std::unique_ptr<NxPersClassBuffer> CutCopy(NxPersClassBuffer& rec, u32 len, u32 id) {
    const u32 full = rec.GetBufInfo()->GetDataLen();
    if (len == 0) len = full;
    std::vector<u8> bytes(full);
    std::memcpy(bytes.data(), rec.GetBIData()->GetPtr(0), full);
    auto cut = NewRecord(id);
    EXPECT_EQ(cut->SetPos(0), 0);
    EXPECT_EQ(cut->Put(bytes.data(), NxBYTE_T, static_cast<int>(len)), static_cast<int>(len));
    cut->SetDataLen(len);
    return cut;
  }

  // A record whose one variable member holds nothing but a count.
  std::unique_ptr<NxPersClassBuffer> CountOnly(u32 count) {
    auto rec = NewRecord(1);
    NxClassBuffer part(rec.get(), 1, 0, 0);
    EXPECT_EQ(part.WriteMemberStart(0), 0);
    EXPECT_EQ(part.Put(&count, NxU4B_T, 1), 4);
    EXPECT_EQ(part.SaveEnd(), 0);
    return rec;
  }
};

// A reference to object number l of the class, with the database part.
inline NxRef Ref(u32 l, u16 classNumber, u16 part = 0) {
  NxRef r;
  r.oid.L = l;
  r.D = part;
  r.clid = NxClassId(classNumber, 0);
  return r;
}

inline u32 U32At(const std::vector<u8>& bytes, size_t at) {
  u32 v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The record's bytes after its header.
inline std::vector<u8> Body(NxPersClassBuffer& rec) {
  const u8* p = rec.GetBIData()->GetPtr(rec.GetBufInfo()->GetPrefixSize());
  const u32 len = rec.GetBufInfo()->GetDataLen();
  return std::vector<u8>(p + 12, p + len);
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_TRANSFER_FIXTURE_H_
