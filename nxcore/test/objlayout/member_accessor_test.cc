// Member accessors over instances in memory and over stored records: member
// selection by index, description and name, stepping, the type check, typed
// values, embedded members, and values read out of a record by the member's
// own type.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxrecordheader.h"
#include "inc/nxstring.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/objlayout/fake_buffers.h"

namespace {

using nxtest::BufferResource;
using nxtest::MakeId;

// A class description with its layout values set as preparing it would.
class TestClass : public NxMetaNonPersClass {
 public:
  void SetLayout(u16 variables, u32 fixedSize) {
    varParams = variables;
    fixedParamSize = fixedSize;
  }
};

// Members of base types and embedded classes, with their parameters in the
// class; the members outlive the class's parameters.
class ClassBuilder {
 public:
  NxMember* Typed(const char* name, char type, u32 items = 1) {
    auto member = std::make_unique<NxTypeMember>();
    member->SetMemberName(NxString(name));
    member->SetTypeId(static_cast<u8>(type));
    if (items > 1) {
      member->SetModifier(NxARRAYMODIFIER);
      member->SetNumArrItems(items);
    }
    members_.push_back(std::move(member));
    return members_.back().get();
  }
  NxMember* Embedded(const char* name, NxMetaType* cls) {
    auto member = std::make_unique<NxNonPersClassMember>();
    member->SetMemberName(NxString(name));
    // A prepared class of a dictionary.
    handles_.push_back(std::make_unique<NxMetaTypeHandle>());
    handles_.back()->SetClassDesc(cls);
    handles_.back()->SetDictionary(&dict_);
    cls->SetState(NxREADYFORWORK);
    member->SetHandle(handles_.back().get());
    members_.push_back(std::move(member));
    return members_.back().get();
  }
  // Gives the class its parameters: (member, memory offset, disk slot).
  struct Param {
    NxMember* member;
    u32 memOffset;
    u32 diskOffset;
  };
  void Install(NxMetaClass& cls, const std::vector<Param>& params) {
    auto** array = new NxMemberParam*[params.size()];
    for (size_t i = 0; i < params.size(); ++i) {
      array[i] = new NxMemberParam(params[i].member, params[i].memOffset);
      array[i]->SetDiskOffset(params[i].diskOffset);
    }
    cls.SetMemberParams(array, static_cast<u32>(params.size()), 0);
  }

 private:
  NxClassDict dict_;
  std::vector<std::unique_ptr<NxMember>> members_;
  std::vector<std::unique_ptr<NxMetaTypeHandle>> handles_;
};

template <class T, class M>
u32 OffsetOf(T& object, M& field) {
  return static_cast<u32>(reinterpret_cast<char*>(&field) - reinterpret_cast<char*>(&object));
}

struct Inner {
  i32 value = 0;
};

struct Instance {
  int baseX = 11;
  i16 y = -2;
  i32 derivedX = 33;
  u32 count = 4;
  Inner inner;
};

class MemberAccessors : public ::testing::Test {
 protected:
  MemberAccessors() {
    b_.Install(innerClass_, {{b_.Typed("value", Nx4B_T), OffsetOf(inst_, inst_.inner.value) -
                                                              OffsetOf(inst_, inst_.inner), 4}});
    // A base class's "x" first, then the derived class's members.
    b_.Install(cls_, {{b_.Typed("x", NxINT_T), OffsetOf(inst_, inst_.baseX), 4},
                      {b_.Typed("y", Nx2B_T), OffsetOf(inst_, inst_.y), 8},
                      {b_.Typed("x", Nx4B_T), OffsetOf(inst_, inst_.derivedX), 10},
                      {b_.Typed("count", NxUNSIGNED_T), OffsetOf(inst_, inst_.count), 14},
                      {b_.Embedded("inner", &innerClass_), OffsetOf(inst_, inst_.inner), 18}});
  }

  ClassBuilder b_;
  TestClass innerClass_;
  TestClass cls_;
  Instance inst_;
  NxObject dummy_;
};

TEST_F(MemberAccessors, NamesFindTheLaterMemberAndDescriptionsTheFirst) {
  NxMemberAccessor acc(&inst_, &cls_, NxString("x"));
  EXPECT_EQ(acc.GetMemberParam(), cls_.GetMemberParamAt(2));
  int x = 0;
  EXPECT_EQ(acc.Get(x), 0);
  EXPECT_EQ(x, 33);
  NxMember* baseX = cls_.GetMemberParamAt(0)->GetMember();
  EXPECT_EQ(acc[baseX].GetMemberParam(), cls_.GetMemberParamAt(0));
  EXPECT_EQ(acc[NxString("X")].GetMemberParam(), nullptr);   // exact names
  EXPECT_EQ(acc[NxString("x*")].GetMemberParam(), nullptr);  // wildcards taken literally
  EXPECT_EQ(acc[5u].GetMemberParam(), nullptr);
  EXPECT_EQ(acc[1u].GetTypeId(), Nx2B_T);
  NxString name;
  EXPECT_TRUE(acc.GetMemberName(name) == NxString("y"));
  EXPECT_EQ(acc[4u].GetTypeId(), NxNULL_T);  // no base type
}

TEST_F(MemberAccessors, SteppingEndsInANullMemberAtBothEnds) {
  NxMemberAccessor acc(&cls_, 0u);
  --acc;
  EXPECT_EQ(acc.GetMemberParam(), nullptr);
  --acc;
  ++acc;
  EXPECT_EQ(acc.GetMemberParam(), nullptr);  // a null member stays null
  acc.Reset();
  NxMemberAccessor before = acc++;
  EXPECT_EQ(before.GetMemberParam(), cls_.GetMemberParamAt(0));
  EXPECT_EQ(acc.GetMemberParam(), cls_.GetMemberParamAt(1));
  EXPECT_EQ(acc.Next(3).GetMemberParam(), cls_.GetMemberParamAt(4));
  before = acc--;
  EXPECT_EQ(before.GetMemberParam(), cls_.GetMemberParamAt(4));
  EXPECT_EQ(acc.GetMemberParam(), cls_.GetMemberParamAt(3));
  ++acc;
  ++acc;
  EXPECT_EQ(acc.GetMemberParam(), nullptr);
  acc.Reset();
  EXPECT_EQ(acc.Next(5).GetMemberParam(), nullptr);

  // Without a class stepping clears the member and Next leaves it.
  NxMemberAccessor lone(&inst_, cls_.GetMemberParamAt(1), nullptr, 1);
  lone.Next(1);
  EXPECT_EQ(lone.GetMemberParam(), cls_.GetMemberParamAt(1));
  ++lone;
  EXPECT_EQ(lone.GetMemberParam(), nullptr);
}

TEST_F(MemberAccessors, TheTypeCheckAcceptsTheSameTypeUnderItsTwoNames) {
  struct Case {
    unsigned member;
    char code;
    u16 checked;
    int expected;
  } cases[] = {
      {0, Nx4B_T, 1, 0},                                // int member, o_4b code
      {2, NxINT_T, 1, 0},                               // o_4b member, int code
      {3, NxU4B_T, 1, 0},                               // unsigned member, o_u4b code
      {1, NxINT_T, 1, ERR_NX_MBACC_TYPE_MISMATCH},      // o_2b member, int code
      {1, NxINT_T, 0, 0},                               // ... unchecked
      {1, Nx2B_T, 1, 0},
      {1, NxACC_ANY_TYPE, 1, 0},                        // no particular type
      {4, Nx4B_T, 1, ERR_NX_MBACC_TYPE_MISMATCH},       // an embedded class
      {0, NxU4B_T, 1, ERR_NX_MBACC_TYPE_MISMATCH},      // other signedness
  };
  for (const Case& c : cases) {
    NxMemberAccessor acc(&inst_, cls_.GetMemberParamAt(c.member), &cls_, c.checked);
    void* address = nullptr;
    EXPECT_EQ(acc._Get(&address, c.code), c.expected) << c.member << " " << int(c.code);
    EXPECT_EQ(address != nullptr, c.expected == 0) << c.member << " " << int(c.code);
  }
  NxMemberAccessor none(&inst_, nullptr, &cls_, 1);
  void* address = nullptr;
  EXPECT_EQ(none._Get(&address, NxACC_ANY_TYPE), ERR_NX_MBACC_NO_MEMBER);
  NxMemberAccessor unbound(&cls_, 1u);
  EXPECT_EQ(unbound._Get(&address, NxACC_ANY_TYPE), ERR_NX_MBACC_NO_OBJECT);
}

TEST_F(MemberAccessors, TypedValuesGoInAndOutAndAMismatchChangesNothing) {
  NxMemberAccessor acc(&inst_, &cls_, NxString("y"));
  EXPECT_EQ(acc.Set(static_cast<i16>(-77)), 0);
  EXPECT_EQ(inst_.y, -77);
  EXPECT_EQ(acc.Set(12345), ERR_NX_MBACC_TYPE_MISMATCH);  // an int into an o_2b
  EXPECT_EQ(inst_.y, -77);
  int wide = 5;
  EXPECT_EQ(acc.Get(wide), ERR_NX_MBACC_TYPE_MISMATCH);
  EXPECT_EQ(wide, 5);
  unsigned count = 0;
  EXPECT_EQ(acc[NxString("count")].Get(count), 0);  // unsigned reads as o_u4b
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(acc.Set(9u), 0);
  EXPECT_EQ(inst_.count, 9u);

  // Object-valued access to a member of a base type is refused.
  NxObject* object = &dummy_;
  EXPECT_EQ(acc.Get(object), ERR_NX_MBACC_TYPE_MISMATCH);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(acc.Set(&dummy_, NxFLAT), ERR_NX_MBACC_TYPE_MISMATCH);
  NxRef ref;
  EXPECT_EQ(acc.GetReference(ref), ERR_NX_MBACC_TYPE_MISMATCH);
  NxMemberAccessor unbound(&cls_, 3u);
  EXPECT_EQ(unbound.Set(&dummy_, NxFLAT), ERR_NX_MBACC_NO_OBJECT);
  EXPECT_EQ(inst_.count, 9u);
  EXPECT_EQ(dummy_.GetLinkCount(), 1u);  // nothing remembered
}

TEST_F(MemberAccessors, AnEmbeddedMemberIsReachedThroughAnInnerAccessor) {
  NxMemberAccessor outer(&inst_, &cls_, NxString("inner"));
  NxMemberAccessor inner;
  ASSERT_EQ(outer.Get(inner), 0);
  EXPECT_EQ(inner.GetClassDesc(), &innerClass_);
  EXPECT_EQ(inner.GetMemberParam(), innerClass_.GetMemberParamAt(0));
  EXPECT_EQ(inner.Set(static_cast<i32>(808)), 0);
  EXPECT_EQ(inst_.inner.value, 808);
  EXPECT_EQ(outer[NxString("y")].Get(inner), ERR_NX_MBACC_TYPE_MISMATCH);
  NxMemberAccessor unbound(&cls_, 4u);
  EXPECT_EQ(unbound.Get(inner), ERR_NX_MBACC_NO_OBJECT);
  EXPECT_TRUE(NxMemberAccessor::IsBaseClass(&cls_, &cls_));
  EXPECT_FALSE(NxMemberAccessor::IsBaseClass(nullptr, &cls_));
}

// A record of the class (o_2b "small" fixed, NxString "text" variable,
// embedded "inner" with a fixed i32) read through a buffer accessor.
class BufferMemberAccessors : public ::testing::Test {
 protected:
  BufferMemberAccessors() {
    innerClass_.SetLayout(0, 4);
    b_.Install(innerClass_, {{b_.Typed("value", Nx4B_T), 0, 4}});
    cls_.SetLayout(2, 2);
    b_.Install(cls_, {{b_.Typed("small", Nx2B_T), 0, 12},
                      {b_.Typed("text", NxSTRING_T), 0, 0},
                      {b_.Embedded("inner", &innerClass_), 0, 4}});
  }

  void Write(NxPersClassBuffer& rec) {
    NxRecordHeader header;
    ASSERT_EQ(rec.WriteHeader(header), 12);
    i16 small = -12;
    NxString text("stored text");
    i32 value = 4711;
    NxClassBuffer part(&rec, 2, 2, 0);
    ASSERT_EQ(part.WriteMemberStart(12), 0);
    ASSERT_EQ(part.Put(&small, Nx2B_T, 1), 2);
    ASSERT_EQ(part.WriteMemberStart(0), 0);
    ASSERT_GT(part.Put(&text, NxSTRING_T, 1), 0);
    ASSERT_EQ(part.WriteMemberStart(4), 0);
    {
      NxClassBuffer nested(&part, 0, 4, 0);
      ASSERT_EQ(nested.WriteMemberStart(4), 0);
      ASSERT_EQ(nested.Put(&value, Nx4B_T, 1), 4);
      ASSERT_EQ(nested.SaveEnd(), 0);
    }
    ASSERT_EQ(part.SaveEnd(), 0);
  }

  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  BufferResource resource_{&tm_};
  ClassBuilder b_;
  TestClass innerClass_;
  TestClass cls_;
};

TEST_F(BufferMemberAccessors, EachMemberIsReadIntoAValueOfItsOwnType) {
  u16 found = 0;
  NxObjId id = MakeId(5);
  NxPersClassBuffer rec(&resource_, id, 2, 2, found, NxDEEP);
  Write(rec);
  EXPECT_EQ(rec.CheckVarTab(&cls_), 0);  // the record check by the class's layout
  EXPECT_EQ(rec.CheckVarTab(nullptr), ERR_NX_NO_CLASSDESC);
  NxBufferMemberAccessor acc(&cls_, 0u);
  void* address = nullptr;
  EXPECT_EQ(acc._Get(&address, NxACC_ANY_TYPE), ERR_NX_MBACC_NO_OBJECT);  // no view yet
  acc.Of(&rec);
  i16 small = 0;
  ASSERT_EQ(acc.Get(small), 0);
  EXPECT_EQ(small, -12);
  // The next member is a string: its value is made anew as a string.
  ++acc;
  NxString text;
  ASSERT_EQ(acc.Get(text), 0);
  EXPECT_TRUE(text == NxString("stored text"));
  EXPECT_EQ(acc.Get(small), ERR_NX_MBACC_TYPE_MISMATCH);
  // And back: an i16 again, read once more.
  --acc;
  ASSERT_EQ(acc.Get(small), 0);
  EXPECT_EQ(small, -12);
  void* stored = nullptr;
  ASSERT_EQ(acc._GetPtr(stored, Nx2B_T), 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*static_cast<u8*>(stored), 0xF4);  // -12, low byte first
  acc[2u];
  EXPECT_EQ(acc._GetPtr(stored, NxACC_ANY_TYPE), ERR_NX_NOT_IMPL);
  EXPECT_EQ(acc._Get(&address, NxACC_ANY_TYPE), ERR_NX_NOT_IMPL);

  // The embedded part through an inner accessor with a view of its own.
  NxBufferMemberAccessor inner;
  ASSERT_EQ(acc.Get(inner), 0);
  i32 value = 0;
  EXPECT_EQ(inner.Get(value), 0);
  EXPECT_EQ(value, 4711);
  inner.Off();
  acc[0u];
  EXPECT_EQ(acc.Get(inner), ERR_NX_MBACC_TYPE_MISMATCH);
}

TEST_F(BufferMemberAccessors, AShortRecordGivesACorruptionCodeAndNoValue) {
  u16 found = 0;
  NxObjId id = MakeId(6);
  NxPersClassBuffer rec(&resource_, id, 2, 2, found, NxDEEP);
  Write(rec);
  // The string's table entry points at the end of the record.
  const u32 end = rec.GetBufInfo()->GetDataLen() - 12;
  std::memcpy(rec.GetBIData()->GetPtr(12), &end, 4);
  EXPECT_EQ(rec.CheckVarTab(&cls_), 0);  // an offset at the very end still lies inside
  NxBufferMemberAccessor acc(&cls_, NxString("text"));
  acc.Of(&rec);
  NxString text("unchanged");
  EXPECT_EQ(acc.Get(text), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_TRUE(text == NxString("unchanged"));
}

}  // namespace
