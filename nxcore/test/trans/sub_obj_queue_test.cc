// The sub-object queue and the owners of an object's queue and key image.
#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsubobjqueue.h"

namespace {

// Gives the parts of a reference values that differ from each other, so a queue that mixes them up
// is noticed: Ref(101, 1, 7) has L 101, H 1, B 303 and D 2.
NxRef Ref(u32 l, u16 h, u16 cls) {
  NxRef r;
  r.oid.L = l;
  r.oid.H = h;
  r.oid.B = l * 3;
  r.D = 2;
  r.clid.classNumber = cls;
  return r;
}

// Distinct pointer values, 8 bytes apart, with no object behind them. They may be stored and
// compared but not followed, and the tests read queues filled with them through GetNext, not
// through GetNextEntry with its member flags.
NxMember* FakeMember(uintptr_t n) { return reinterpret_cast<NxMember*>(n * 8); }

// Writes entries with the ids 101 to 100 + n. A failing ASSERT leaves just this helper, so the
// calling test goes on with a shorter queue.
void Fill(NxSubObjQueue& q, int n) {
  NxSubObjQueuePosition pos;
  ASSERT_EQ(q.InitW(nullptr, &pos), 0);
  // Counts from 1 so that no entry gets a null member.
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(q.SetNextEntry(pos, FakeMember(i), Ref(100 + i, 1, 7)), 0);
  }
}

// Starts from a default position, the first entry, and stops at the first nonzero result, so an
// error in the middle shows up as missing ids.
std::vector<u32> Ids(const NxSubObjQueue& q) {
  std::vector<u32> ids;
  NxSubObjQueuePosition pos;
  NxMember* m = nullptr;
  NxRef r;
  while (q.GetNext(pos, m, r) == 0) ids.push_back(r.oid.L);
  return ids;
}

TEST(SubObjQueue, EntriesComeBackInTheirOrderThenTheEnd) {
  NxSubObjQueue q;
  Fill(q, 3);
  EXPECT_EQ(q.GetNumEntries(), 3u);
  // Three entries take 66 bytes, so one takes 22. The offsets 22 and 66 used in other tests are
  // multiples of this size and would have to change with it.
  EXPECT_EQ(q.SizeGet(), 66u);
  NxSubObjQueuePosition pos;
  for (int i = 1; i <= 3; ++i) {
    NxMember* m = nullptr;
    NxRef r;
    ASSERT_EQ(q.GetNext(pos, m, r), 0);
    EXPECT_EQ(m, FakeMember(i));
    EXPECT_EQ(r.oid.L, 100u + i);
    EXPECT_EQ(r.oid.H, 1u);
    EXPECT_EQ(r.oid.B, (100u + i) * 3);
    EXPECT_EQ(r.D, 2u);
    EXPECT_EQ(r.clid.classNumber, 7u);
  }
  // Both outputs start with other values, so the checks below prove that reading past the end
  // resets them.
  NxMember* m = FakeMember(9);
  NxRef r = Ref(5, 5, 5);
  EXPECT_EQ(q.GetNext(pos, m, r), ERR_NX_RANGE);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(r.IsNull());
}

// Offsets 22 and 66 enclose the second and third entries, so 101 and 104 stay. Whichever way round
// the positions are passed, b ends at 22, where entry 104 now begins.
TEST(SubObjQueue, DeleteTakesTheRangeInEitherOrder) {
  for (bool reversed : {false, true}) {
    NxSubObjQueue q;
    Fill(q, 4);
    NxSubObjQueuePosition a(22), b(66);
    if (reversed) {
      q.Delete(b, a);
      EXPECT_EQ(b.offset, 22u);
    } else {
      q.Delete(a, b);
      EXPECT_EQ(b.offset, 22u);
    }
    EXPECT_EQ(Ids(q), (std::vector<u32>{101, 104})) << reversed;
  }
}

TEST(SubObjQueue, ClassChecksAndCopies) {
  // The class pointers are bare addresses for the queue to compare; no class object exists there.
  auto* classA = reinterpret_cast<NxMetaPersClass*>(0x1000);
  auto* classB = reinterpret_cast<NxMetaPersClass*>(0x2000);
  NxSubObjQueue q;
  NxSubObjQueuePosition pos;
  ASSERT_EQ(q.InitW(classA, &pos), 0);
  ASSERT_EQ(q.SetNextEntry(pos, nullptr, Ref(1, 0, 7)), 0);
  EXPECT_EQ(q.InitR(classB, &pos), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(q.InitR(classA, &pos), 0);
  // A null class asks for no check, so a queue written for classA can be read without naming it.
  EXPECT_EQ(q.InitR(nullptr, &pos), 0);
  EXPECT_EQ(q.Check(classB), ERR_NX_ILLEGAL_PARAMETER);

  NxSubObjQueue copy(q);
  EXPECT_EQ(copy.GetClass(), classA);
  EXPECT_EQ(Ids(copy), std::vector<u32>{1});
  // Offset 22 lies just behind the single entry, so the write appends to q; the copy made before
  // must not see it.
  NxSubObjQueuePosition end(22);
  ASSERT_EQ(q.SetNextEntry(end, nullptr, Ref(2, 0, 7)), 0);
  EXPECT_EQ(Ids(copy), std::vector<u32>{1});  // its own entries

  NxSubObjQueue empty;
  copy = empty;
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(Ids(q), (std::vector<u32>{1, 2}));
}

// Room for 100 entries changes the capacity and not the count, and the ids show that the contents
// survive it.
TEST(SubObjQueue, ReservingRoomKeepsTheEntries) {
  NxSubObjQueue q;
  Fill(q, 2);
  ASSERT_EQ(q.ExpectedEntries(100), 0);
  EXPECT_EQ(q.GetNumEntries(), 2u);
  EXPECT_EQ(Ids(q), (std::vector<u32>{101, 102}));
}

TEST(SubObjQueue, EntryFlagsFollowTheMember) {
  NxSubObjQueue q;
  NxSubObjQueuePosition pos;
  ASSERT_EQ(q.InitW(nullptr, &pos), 0);
  NxTypeMember dependent;
  dependent.SetModifier(NxDEPENDQUALIFIER);
  NxTypeMember plain;
  NxOnDemandMember onDemand;
  ASSERT_EQ(q.SetNextEntry(pos, &dependent, Ref(1, 0, 7)), 0);
  ASSERT_EQ(q.SetNextEntry(pos, &plain, Ref(2, 0, 7)), 0);
  ASSERT_EQ(q.SetNextEntry(pos, &onDemand, Ref(3, 0, 7)), 0);
  ASSERT_EQ(q.SetNextEntry(pos, nullptr, Ref(4, 0, 7)), 0);
  // A null member is reported like an on-demand one, and a plain member gives 0.
  const u32 expected[] = {NxDEPENDQUALIFIER, 0, NxSubObjQueue::kOnDemandFlag,
                          NxSubObjQueue::kOnDemandFlag};
  NxSubObjQueuePosition at;
  for (u32 want : expected) {
    NxMember* m = nullptr;
    NxRef r;
    // Starts out as none of the expected values, so a call that leaves the flags unwritten fails.
    u32 flags = 0xFFFF;
    ASSERT_EQ(q.GetNextEntry(at, m, r, flags), 0);
    EXPECT_EQ(flags, want) << r.oid.L;
  }
}

TEST(ObjRegs, CopiesOwnTheirQueueAndKeyImage) {
  NxObjRegs a;
  // A new owner has to hand out a queue here, whereas a new NxKeyRegs returns null until
  // MakeKeyReg is called.
  NxSubObjQueue* q = a.GetObjReg(1);
  ASSERT_NE(q, nullptr);
  Fill(*q, 2);
  NxObjRegs b(a);
  ASSERT_NE(b.GetObjReg(), nullptr);
  EXPECT_NE(b.GetObjReg(), a.GetObjReg());
  EXPECT_EQ(b.GetObjReg()->GetNumEntries(), 2u);
  NxObjRegs none;
  b = none;
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(none.IsEmpty());

  NxKeyRegs k;
  EXPECT_EQ(k.GetKeyReg(), nullptr);
  NxKeyReg* image = k.MakeKeyReg(4);
  ASSERT_NE(image, nullptr);
  std::memcpy(image->GetPtr(0), "abcd", 4);
  NxKeyRegs copy;
  copy = k;
  ASSERT_NE(copy.GetKeyReg(), nullptr);
  EXPECT_EQ(std::memcmp(copy.GetKeyReg()->GetPtr(0), "abcd", 4), 0);
  EXPECT_EQ(copy.GetKeyReg()->Position(), 0u);
}

// A key image small enough to live inside its owner and one larger than
// that are copied, taken over and replaced alike; the copy or the taker
// keeps the bytes after the source is gone.
TEST(ObjRegs, KeyImagesOnBothSidesOfTheInlineRoomCopyAndMove) {
  // The sizes next to 128 differ by one byte each, to catch an error of one at a change of
  // storage; 1 and 4000 lie far to either side.
  for (const int size : {1, 127, 128, 129, 4000}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    std::string bytes(static_cast<size_t>(size), '\0');
    // The letters repeat every 26 bytes, so index 26 is 'a' again and bytes shifted by one don't
    // compare equal.
    for (int i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    auto source = std::make_unique<NxKeyRegs>();
    NxKeyReg* image = source->MakeKeyReg(size);
    ASSERT_NE(image, nullptr);
    std::memcpy(image->GetPtr(0), bytes.data(), bytes.size());
    (void)image->Seek(size, NxMF_START, nullptr);

    NxKeyRegs copied;
    ASSERT_EQ(copied.Assign(*source), 0);
    NxKeyRegs replaced;
    // This owner already holds 300 bytes, so Assign has to replace an image that is larger than
    // the source for sizes up to 129 and smaller for 4000.
    ASSERT_NE(replaced.MakeKeyReg(300), nullptr);
    ASSERT_EQ(replaced.Assign(*source), 0);
    NxKeyRegs taken;
    // Has to follow both Assign calls, because it leaves the source empty.
    taken.Take(*source);
    EXPECT_TRUE(source->IsEmpty());
    // Destroying the source before the comparison makes an owner that still relied on its memory
    // fail.
    source.reset();
    for (NxKeyRegs* regs : {&copied, &replaced, &taken}) {
      NxKeyReg* reg = regs->GetKeyReg();
      ASSERT_NE(reg, nullptr);
      // The source was moved to its end before it was copied, so 0 shows that the position isn't
      // carried over.
      EXPECT_EQ(reg->Position(), 0u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg->GetPtr(0)),
                            static_cast<size_t>(reg->SizeGet())),
                bytes);
    }
  }
}

}  // namespace
