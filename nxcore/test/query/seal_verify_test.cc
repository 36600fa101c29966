// Seal verification on stored records of a local database: which result
// each object gets, what the reads leave registered and locked, and the
// shell's way to it.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjdesc.h"
#include "inc/nxseal.h"
#include "nxcore/inc/nxsealverifydata.h"
#include "nxcore/test/query/footprint_class.h"
#include "nxcore/test/query/seal_shell_call.h"
#include "nxcore/test/storage/object_read_fixture.h"
#include "storage/test/log_capture.h"

namespace {

constexpr u16 kSealed = 230;    // n and seal
constexpr u16 kEvolved = 231;   // version 0 n only, version 1 n and seal
constexpr u16 kUnsealed = 232;  // n only, in every version

constexpr u16 kLockSecond = 1;
constexpr u16 kLockFirst = 2;
constexpr u16 kReadOnly = 8;

// A member whose comparison answers a fixed error, as a description whose
// seal member does not fit its records would.
class FailingMember : public NxTypeMember {
 public:
  explicit FailingMember(int code) : code_(code) {}
  int Compare(NxQTree*, NxQTCmpArg*, int& result) override {
    result = code_;
    return 0;
  }

 private:
  int code_;
};

class SealVerify : public nxtest::ObjectReadTest {
 protected:
  SealVerify() {
    sealed_ = Described(kSealed, 0, true);
    (void)Described(kEvolved, 0, false);
    (void)Described(kEvolved, 1, true);
    (void)Described(kUnsealed, 0, false);
  }

  NxMetaPersClass* Described(u16 number, u16 version, bool withSeal) {
    auto* cls = dict_.Add(new NxMetaPersClass(), "Sealed", number, version);
    cls->SetClassAttr(NxCREATEABLE);
    dict_.Basic(cls, "n", NxINT_T);
    if (withSeal) dict_.Basic(cls, "_nx_seal", NxSEAL_T);  // the name that makes it the seal
    EXPECT_EQ(cls->Prepare(), 0);
    return cls;
  }
  static NxMemberParam* Param(NxMetaClass* cls, const char* name) {
    for (u32 i = 0; i < cls->GetNumMemberParams(); ++i) {
      NxMemberParam* p = cls->GetMemberParamAt(i);
      if (p->GetMember()->GetMemberName() == NxString(name)) return p;
    }
    return nullptr;
  }
  // A stored object of the class version with n = 5 and the seal (when
  // the version has a seal member), with its extent entry.
  NxRef StoreSealed(u32 low, u16 number, u16 version, const NxSeal& seal) {
    NxMetaType* desc = nullptr;
    EXPECT_EQ(dict_.GetWithVersion(&desc, NxClassId(number, version)), 0);
    auto* cls = desc->cast2NxMetaPersClass();
    NxTypeMgr* types = nxtest::EnsureDefaultTypeMgr();
    NxRecordHeader header;
    header.lval = low;
    header.hval = 1;
    header.classNumber = number;
    header.classVersion = version;
    const u32 end = 4 + cls->GetFixedParamSize();
    std::vector<u8> bytes(prefix_ + NxRECORD_HEADER_SIZE + end + 16);
    (void)NxRecordHeader::Store(bytes.data() + prefix_, &header, NX_FORMAT_RECORD, 1);
    u8* part = bytes.data() + prefix_ + NxRECORD_HEADER_SIZE;
    (void)types->Store(NxU4B_T, part, &end, NX_FORMAT_RECORD, 1);
    const int n = 5;
    (void)types->Store(NxINT_T, part + Param(cls, "n")->GetDiskOffset(), &n, NX_FORMAT_RECORD, 1);
    if (NxMemberParam* p = Param(cls, "_nx_seal")) {
      (void)types->Store(NxSEAL_T, part + p->GetDiskOffset(), &seal, NX_FORMAT_RECORD, 1);
    }
    bytes.resize(prefix_ + NxRECORD_HEADER_SIZE + end);
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(number, 0);
    ref.oid.B = WriteRecord(bytes);
    EXPECT_EQ(Bucket(kRoot)->StoreObjRef(&a_->resource, ref, 0), 0);
    return ref;
  }
  static NxSealVerifyData Entry(const NxRef& ref, const NxSeal& seal, u16 flags = 0) {
    NxSealVerifyData data;
    data.ref = ref;
    data.seal = seal;
    data.flags = flags;
    return data;
  }
  static NxLockSpec Write() {
    NxLockSpec lock;
    lock.mode = NxLK_WRITEvWRITE;
    return lock;
  }
  // The verification of the entries in transaction a: its result, and
  // the per-object results into results.
  int Verify(const std::vector<NxSealVerifyData>& entries, std::vector<int>& results,
             const NxLockSpec* first = nullptr, const NxLockSpec* second = nullptr) {
    NxSealVerifyDataList list;
    for (const NxSealVerifyData& e : entries) EXPECT_GE(list.Insert(list.GetCount(), &e), 0);
    NxIntList out;
    const int rc = admin_->VerifySeal(&a_->resource, &list, first, second, &out);
    results.clear();
    for (u32 i = 0; i < out.GetCount(); ++i) {
      int r = 0;
      EXPECT_GE(out.Get(i, &r), 0);
      results.push_back(r);
    }
    return rc;
  }
  int VerifyOne(const NxSealVerifyData& entry, const NxLockSpec* first = nullptr,
                const NxLockSpec* second = nullptr) {
    std::vector<int> results;
    const int rc = Verify({entry}, results, first, second);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(rc, results.empty() || results[0] == 0 ? 0 : WRN_NX_APPLY);
    return results.empty() ? 0x7FFFFFFF : results[0];
  }
  NxClientInfo* ClientOfA(const NxRef& ref) {
    NxObjDesc* desc = Descriptor(ref);
    return desc != nullptr ? desc->GetRoot()->FindClientInfo(&a_->txn) : nullptr;
  }

  NxMetaPersClass* sealed_ = nullptr;
};

TEST_F(SealVerify, AStoredSealIsComparedWithTheExpectedOne) {
  const NxSeal stored(1, 2, 3);
  struct Case {
    const char* what;
    NxSeal expected;
    int result;
  };
  const Case cases[] = {
      {"the stored seal", NxSeal(1, 2, 3), 0},
      {"another low part", NxSeal(1, 2, 4), ERR_NX_OBJECT_MODIFIED},
      {"another high part", NxSeal(7, 2, 3), ERR_NX_OBJECT_MODIFIED},
      {"a zero seal", NxSeal(), ERR_NX_OBJECT_MODIFIED},
  };
  u32 low = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NxRef ref = StoreSealed(low++, kSealed, 0, stored);
    EXPECT_EQ(VerifyOne(Entry(ref, c.expected)), c.result);
    // The read's registration stays either way.
    NxClientInfo* client = ClientOfA(ref);
    ASSERT_NE(client, nullptr);
    if (c.result == ERR_NX_OBJECT_MODIFIED) {
      // The seal mark is cleared, so the client's next write of its copy
      // is refused; the count the second registration raised is lowered.
      EXPECT_EQ(client->level, 0);
      EXPECT_EQ(client->accessCount, 1);
    }
    EXPECT_EQ(Locks(ref), 0);
  }
}

TEST_F(SealVerify, ObjectsThatAreGoneOrMovedHaveTheirOwnResults) {
  nxtest::FootPrints::AddTo(dict_);
  NxRef gone;
  gone.oid.L = 90;
  gone.oid.H = 1;
  gone.clid = NxClassId(kSealed, 0);
  EXPECT_EQ(VerifyOne(Entry(gone, NxSeal())), ERR_NX_ALREADY_DELETED);
  (void)Store(91, 99, 92);  // a footprint where the object was
  NxRef moved = gone;
  moved.oid.L = 91;
  EXPECT_EQ(VerifyOne(Entry(moved, NxSeal())), ERR_NX_OBJECT_MOVED);
  EXPECT_EQ(Clients(moved), 0);
  // Another object at the id is not the one the client worked on.
  const NxRef other = StoreSealed(93, kUnsealed, 0, NxSeal());
  NxRef wrongClass = other;
  wrongClass.clid = NxClassId(kSealed, 0);
  EXPECT_EQ(VerifyOne(Entry(wrongClass, NxSeal())), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(Clients(other), 0);
}

TEST_F(SealVerify, ResultsFollowTheListAndOneChangeMakesTheCallAWarning) {
  const NxRef a = StoreSealed(1, kSealed, 0, NxSeal(0, 0, 1));
  const NxRef b = StoreSealed(2, kSealed, 0, NxSeal(0, 0, 2));
  const NxRef c = StoreSealed(3, kSealed, 0, NxSeal(0, 0, 3));
  std::vector<int> results;
  EXPECT_EQ(Verify({Entry(a, NxSeal(0, 0, 1)), Entry(b, NxSeal(0, 0, 9)), Entry(c, NxSeal(0, 0, 3))},
                   results),
            WRN_NX_APPLY);
  EXPECT_EQ(results, (std::vector<int>{0, ERR_NX_OBJECT_MODIFIED, 0}));
  EXPECT_EQ(Verify({Entry(a, NxSeal(0, 0, 1)), Entry(c, NxSeal(0, 0, 3))}, results), 0);
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(Verify({}, results), 0);
  EXPECT_TRUE(results.empty());
}

TEST_F(SealVerify, TheFlagsChooseTheLockAndWhetherTheSealIsCompared) {
  const NxLockSpec write = Write();
  struct Case {
    const char* what;
    u16 flags;
    NxSeal expected;
    int result;
    int locks;
  };
  const Case cases[] = {
      {"no lock asked", 0, NxSeal(4, 4, 4), 0, 0},
      {"the first lock", kLockFirst, NxSeal(4, 4, 4), 0, 1},
      {"the second lock", kLockSecond, NxSeal(4, 4, 4), 0, 1},
      {"a changed object stays locked", kLockFirst, NxSeal(4, 4, 5), ERR_NX_OBJECT_MODIFIED, 1},
      {"read and lock only", kLockFirst | kReadOnly, NxSeal(9, 9, 9), 0, 1},
  };
  u32 low = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NxRef ref = StoreSealed(low++, kSealed, 0, NxSeal(4, 4, 4));
    const NxLockSpec none;
    // The lock the flags choose is the only one with a mode.
    const NxLockSpec* first = (c.flags & kLockFirst) != 0 ? &write : &none;
    const NxLockSpec* second = (c.flags & kLockSecond) != 0 ? &write : &none;
    EXPECT_EQ(VerifyOne(Entry(ref, c.expected, c.flags), first, second), c.result);
    EXPECT_EQ(Locks(ref), c.locks);
  }
  // Another transaction's lock is the read's refusal.
  const NxRef held = StoreSealed(low++, kSealed, 0, NxSeal(4, 4, 4));
  NxPersClassBuffer buffer(&b_->resource, NxDEEP);
  NxRef read = held;
  NxBucket* bucket = nullptr;
  ASSERT_EQ(admin_->GetBuf(&b_->resource, &buffer, read, &write, nullptr, 1, 0, nullptr, 0,
                           nullptr, nullptr, nullptr, nullptr, 0, 0, bucket, nullptr),
            0);
  const int locked = VerifyOne(Entry(held, NxSeal(4, 4, 4), kLockFirst), &write, &write);
  EXPECT_LT(locked, 0);
  EXPECT_NE(locked, ERR_NX_OBJECT_MODIFIED);
}

TEST_F(SealVerify, AVersionWithoutSealMemberHasAZeroSeal) {
  const NxRef old = StoreSealed(1, kEvolved, 0, NxSeal());
  EXPECT_EQ(VerifyOne(Entry(old, NxSeal())), 0);
  EXPECT_EQ(VerifyOne(Entry(old, NxSeal(0, 0, 1))), ERR_NX_OBJECT_MODIFIED);
  // A class that never had a seal verifies every copy as current.
  const NxRef plain = StoreSealed(2, kUnsealed, 0, NxSeal());
  EXPECT_EQ(VerifyOne(Entry(plain, NxSeal(3, 3, 3))), 0);
}

TEST_F(SealVerify, ASealMemberThatDoesNotFitItsRecordIsAnInternalError) {
  const NxLockSpec write = Write();
  NxMemberParam* original = sealed_->GetSealParam();
  ASSERT_NE(original, nullptr);
  for (int injected : {ERR_NX_MEMBER_TYPE_MISMATCH, ERR_NX_NO_MEMBER}) {
    SCOPED_TRACE(injected);
    const NxRef ref = StoreSealed(injected == ERR_NX_NO_MEMBER ? 1 : 2, kSealed, 0, NxSeal(1, 1, 1));
    FailingMember member(injected);
    NxMemberParam failing(&member, original->GetMemOffset());
    sealed_->SetSealParam(&failing);
    NxLogCapture log;
    // Not "unchanged": the client must not overwrite a version it did
    // not see.
    EXPECT_EQ(VerifyOne(Entry(ref, NxSeal(1, 1, 1), kLockFirst), &write), ERR_NX_INTERNAL_ERROR);
    sealed_->SetSealParam(original);
    EXPECT_EQ(log.Count("SealComparison wrong."), 1);
    EXPECT_EQ(Locks(ref), 0) << "the lock is given back";
  }
}

TEST_F(SealVerify, TheDatabaseShellVerifiesInProcess) {
  const NxRef ref = StoreSealed(1, kSealed, 0, NxSeal(2, 2, 2));
  NxSealVerifyDataList list;
  const NxSealVerifyData changed = Entry(ref, NxSeal(2, 2, 3));
  ASSERT_GE(list.Insert(0, &changed), 0);
  NxIntList results;
  EXPECT_EQ(nxtest::VerifySealThroughShell(&db_, admin_.get(), &list, &results), WRN_NX_APPLY);
  ASSERT_EQ(results.GetCount(), 1u);
  int r = 0;
  ASSERT_GE(results.Get(0, &r), 0);
  EXPECT_EQ(r, ERR_NX_OBJECT_MODIFIED);
}

}  // namespace
