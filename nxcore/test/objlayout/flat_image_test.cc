// The flat image of stored records: the bytes of each member kind, and
// records that do not fit the caller's area or announce more than they
// hold.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "inc/nxbufwalker.h"
#include "inc/nxerror.h"
#include "inc/nxobjset.h"
#include "inc/nxrecordheader.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Item;
using nxtest::Laid;

using Bytes = std::vector<u8>;

// A dictionary that knows the classes the test registers.
class ImageDict : public NxClassDict {
 public:
  using NxClassDict::GetWithVersion;
  // Looks classes up by class number alone; the version in the id plays no part. A number that is
  // not in the map yields null and ERR_NX_NO_CLASSDESC, the code the walker is later expected to
  // pass on.
  int GetWithVersion(NxMetaType** desc, const NxClassId& id) override {
    auto it = classes.find(id.classNumber);
    *desc = it != classes.end() ? it->second : nullptr;
    return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  std::map<u16, NxMetaType*> classes;
};

// The base the image walker asks for classes and types.
using ImageBase = nxtest::DictBase<ImageDict>;

// The single member sits at offset 0 here and in the next three structs, which is the offset their
// slots in SetUp give. A field added before it would make the stored bytes come from the wrong
// place.
struct TextData {
  NxString text;
};
struct TextsData {
  NxString texts[2];
};
struct ValueData {
  NxCSet values{4, NxDIRECT, nullptr, 0};
};
struct RefSetData {
  NxObjectSet set{NxINDIRECT, NxCSET, nullptr, 4, nullptr};
};
struct FixedData {
  i32 n = 0;
  void* ptr = nullptr;
};

// Register uses a number both to bind a class and as its dictionary key, so they must differ.
// kTarget is bound only and gets no dictionary entry.
constexpr u16 kTarget = 300;
constexpr u16 kText = 200;
constexpr u16 kTexts = 201;
constexpr u16 kValues = 202;
constexpr u16 kRefSet = 203;
constexpr u16 kFixed = 204;

class FlatImage : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.types = world_.types;
    world_.handles.Bind(&target_, kTarget);
    target_.Lay({}, 0, 0);
    Register(text_, kText,
             {{nxtest::TypeMember("text", NxSTRING_T, sizeof(NxString)), 0, 0}}, 1, 0);
    Register(texts_, kTexts,
             {{nxtest::ArrayMember("texts", NxSTRING_T, sizeof(NxString), 2), 0, 0}}, 1, 0);
    world_.handles.Bind(&valueType_, 310);
    valueType_.SetTypeId(static_cast<u8>(NxLONG_T));
    Register(values_, kValues, {{SetMember(&valueType_, sizeof(ValueData)), 0, 0}}, 1, 0);
    world_.handles.Bind(&refSetType_, 311);
    ASSERT_EQ(refSetType_.SetDesc(&target_), 0);
    Register(refSet_, kRefSet, {{SetMember(&refSetType_, sizeof(RefSetData)), 0, 0}}, 1, 0);
    // The fixed part of 18 bytes is 4 for n and 14 for the stored reference, whatever the pointer
    // takes in memory.
    Register(fixed_, kFixed,
             {{nxtest::TypeMember("n", NxLONG_T), offsetof(FixedData, n), 4},
              {nxtest::PointerMember("ptr", &target_), offsetof(FixedData, ptr), 8}},
             0, 18);
  }

  // The dictionary key must equal the class number bound here, since Record writes that number
  // into the header and the walk looks it up again.
  void Register(Laid<NxMetaPersClass>& cls, u16 number, const std::vector<nxtest::Slot>& members,
                u16 var, u32 fixed) {
    world_.handles.Bind(&cls, number);
    cls.Lay(members, var, fixed);
    base_.dict.classes[number] = &cls;
  }
  static NxMember* SetMember(NxMetaType* type, u32 size) {
    auto* m = new NxContainerMember();
    m->SetMemberName("s");
    m->SetHandle(type->GetHandle());
    m->SetMemSize(size);
    return m;
  }

  // The record of the instance, positioned at its start.
  std::unique_ptr<NxPersClassBuffer> Record(Laid<NxMetaPersClass>& cls, void* data) {
    // The header of 12 bytes goes first, then StoreBuffer adds the members behind it. The final
    // SetPos(0) matters because the walk reads from the current position, starting with the
    // header.
    auto rec = world_.NewRecord(1);
    NxRecordHeader header;
    header.lval = 1;
    header.classNumber = cls.GetDescId().classNumber;
    header.classVersion = 0;
    EXPECT_EQ(rec->WriteHeader(header), 12);
    EXPECT_EQ(cls.StoreBuffer(data, rec.get(), 0), 0);
    rec->SetPos(0);
    return rec;
  }

  // The image of the record in an area of `capacity` bytes followed by
  // guard bytes; the result and what was written.
  struct Image {
    int result = 0;
    Bytes bytes;
    bool guardKept = true;
  };
  // The walker is told of capacity bytes only, while the area has 16 more filled with 0xA5. With
  // capacity 6 the area is 22 bytes long, and bytes 6 to 21 must keep that value. The record has
  // to stand at its start, so a caller that reuses one rewinds it first.
  Image ImageOf(NxPersClassBuffer& rec, u32 capacity = 4096) {
    constexpr u8 kGuard = 0xA5;
    Bytes area(capacity + 16, kGuard);
    NxJavaBufferWalker walker(&base_, area.data(), capacity);
    Image image;
    image.result = walker(&rec);
    image.bytes.assign(area.begin(), area.begin() + walker.GetWritePos());
    for (u32 k = capacity; k < area.size(); ++k) image.guardKept &= area[k] == kGuard;
    return image;
  }

  nxtest::TransferWorld world_;
  ImageBase base_;
  Laid<NxMetaPersClass> target_, text_, texts_, values_, refSet_, fixed_;
  NxMetaTypeSet valueType_;
  NxMetaPersClassSet refSetType_;
};

NxString Narrow(const char* text) {
  NxString s(text);
  EXPECT_EQ(s.MapToCodeSet(1), 0);
  return s;
}

// A text in the given 8-bit code set (none: the native one).
NxString InCodeSet(const char* text, u8 codeSet) {
  NxString s(text);
  // Labels the bytes without converting them, unlike MapToCodeSet, so 0x8A stays 0x8A in the
  // record and the conversion is left to the walk.
  EXPECT_EQ(s.SetCodeSetCode(codeSet), 0);
  return s;
}

NxString Wide(const unsigned short* text) {
  NxString s(text);
  if (s.GetCodeSet() != 253) {
    EXPECT_EQ(s.MapToCodeSet(253), 0);
  }
  return s;
}

TEST_F(FlatImage, EachMemberKindHasItsBytes) {
  TextData narrow{Narrow("abc")};
  const unsigned short hi[] = {0x68, 0x20AC, 0};
  TextData wide{Wide(hi)};
  TextsData two{{Narrow("ab"), Narrow("")}};
  TextData native{InCodeSet("ab\xE4", NxCODESET_NONE)};
  TextData mac{InCodeSet("ab\x8A", NxCODESET_MAC)};
  ValueData values;
  for (i32 v : {1, -2, 0x01020304}) ASSERT_EQ(values.values.baseAppend(&v), 0);
  FixedData fixed;
  fixed.n = 0x0A0B0C0D;

  struct Case {
    const char* name;
    Laid<NxMetaPersClass>* cls;
    void* data;
    Bytes expected;
  };
  // A text is one byte of code set, two bytes of length with the low byte first, and the
  // characters with their terminator. So "abc" has length 4, the 16-bit text has 3 units and
  // length 6, and an empty text still has length 1. A set starts with a count of four bytes; its
  // element -2 is written as FE FF FF FF.
  const Case cases[] = {
      {"a text in code set 1", &text_, &narrow, {1, 4, 0, 'a', 'b', 'c', 0}},
      {"a 16-bit text", &text_, &wide, {253, 6, 0, 0x68, 0, 0xAC, 0x20, 0, 0}},
      {"a text without code set, as the native code set 1", &text_, &native,
       {1, 4, 0, 'a', 'b', 0xE4, 0}},
      {"a text in another code set, mapped to code set 1", &text_, &mac,
       {1, 4, 0, 'a', 'b', 0xE4, 0}},
      {"two texts, each with code set and length", &texts_, &two,
       {1, 3, 0, 'a', 'b', 0, 1, 1, 0, 0}},
      {"a set: the count, then the elements", &values_, &values,
       {3, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}},
      {"a fixed value and a null reference as stored",
       &fixed_,
       &fixed,
       {0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Record(*c.cls, c.data);
    const Image image = ImageOf(*rec);
    EXPECT_EQ(image.result, 0);
    EXPECT_EQ(image.bytes, c.expected);
  }
}

TEST_F(FlatImage, AReferenceIsItsStoredBytes) {
  std::vector<std::unique_ptr<Item>> items;
  RefSetData d;
  for (u32 l = 50; l < 52; ++l) {
    // The manager's table and the set get plain pointers; items owns the objects and is declared
    // before d, so they outlive the set.
    items.push_back(std::make_unique<Item>(&world_.resource, l, kTarget));
    world_.mgr->objects[l] = items.back().get();
    ASSERT_EQ(d.set.Append(items.back().get(), 0), 0);
  }
  auto rec = Record(refSet_, &d);
  const Image image = ImageOf(*rec);
  ASSERT_EQ(image.result, 0);
  // The count, then two references of 14 bytes as the record holds them:
  // the object number sits 4 bytes into each.
  const Bytes body = nxtest::Body(*rec);
  ASSERT_EQ(image.bytes.size(), 4u + 2 * 14);
  // The image is 4 + 2 * 14 = 32 bytes. The 8 bytes that precede the count in the record body do
  // not appear in it.
  EXPECT_EQ(image.bytes, Bytes(body.begin() + 8, body.begin() + 8 + 32));
  EXPECT_EQ(nxtest::U32At(image.bytes, 0), 2u);
  EXPECT_EQ(nxtest::U32At(image.bytes, 4 + 4), 50u);
  EXPECT_EQ(nxtest::U32At(image.bytes, 4 + 14 + 4), 51u);
}

TEST_F(FlatImage, AnAreaTooSmallEndsTheWalkAndNothingIsWrittenPastIt) {
  TextData narrow{Narrow("abc")};
  auto rec = Record(text_, &narrow);
  // The text needs 1 + 2 + 4 = 7 bytes. Capacity 0 has no room for the code set, 2 cuts the
  // length, and 5 and 6 cut the characters, 6 being one byte short.
  for (u32 capacity : {0u, 2u, 5u, 6u}) {
    SCOPED_TRACE(capacity);
    rec->SetPos(0);
    const Image image = ImageOf(*rec, capacity);
    EXPECT_EQ(image.result, ERR_NX_MEMORY);
    EXPECT_TRUE(image.guardKept);
    EXPECT_LE(image.bytes.size(), capacity);
  }
  rec->SetPos(0);
  EXPECT_EQ(ImageOf(*rec, 7).result, 0) << "exactly the room it needs";
}

TEST_F(FlatImage, AnnouncedCountsTheRecordCannotHoldAreRefused) {
  // A set of values of kind 1 announcing 40,000 elements in a record that
  // holds them (so only the limit refuses it), and a set of references
  // announcing five in a record that holds one.
  {
    ValueData many;
    for (i32 v = 0; v < 40000; ++v) ASSERT_EQ(many.values.baseAppend(&v), 0);
    auto big = Record(values_, &many);
    // 40,000 elements of 4 bytes take 160,000 bytes plus the count, far below the 1,048,576 of the
    // area, so lack of room cannot be the cause of the refusal.
    const Image tooMany = ImageOf(*big, 1 << 20);
    EXPECT_EQ(tooMany.result, ERR_NX_BUFFER_CORRUPTED);
    EXPECT_TRUE(tooMany.bytes.empty()) << "nothing of the set is written";
  }

  auto cut = world_.CountOnly(5);
  NxRecordHeader header;
  header.lval = 1;
  header.classNumber = kRefSet;
  header.classVersion = 0;
  // Writes the header over the start of the record so that it names kRefSet, then rewinds for the
  // walk. The class must be found first, or the walk would end at the lookup and not reach the
  // count.
  ASSERT_EQ(cut->SetPos(0), 0);
  ASSERT_EQ(cut->WriteHeader(header), 12);
  cut->SetPos(0);
  const Image image = ImageOf(*cut);
  EXPECT_EQ(image.result, ERR_NX_BUFFER_CORRUPTED);
  EXPECT_TRUE(image.bytes.empty());
}

TEST_F(FlatImage, ARecordOfAnUnknownOrNonPersistentClassIsRefused) {
  TextData narrow{Narrow("abc")};
  auto rec = Record(text_, &narrow);
  base_.dict.classes.erase(kText);
  EXPECT_EQ(ImageOf(*rec).result, ERR_NX_NO_CLASSDESC);
  // The lookup succeeds now, but the class found is not a persistent one, which gives a different
  // error from an unknown number.
  NxMetaNonPersClass plain;
  base_.dict.classes[kText] = &plain;
  rec->SetPos(0);
  EXPECT_EQ(ImageOf(*rec).result, ERR_NX_ILLEGAL_PARAMETER);
  NxJavaBufferWalker noBase(nullptr, nullptr, 0);
  EXPECT_EQ(noBase(rec.get()), ERR_NX_ILLEGAL_PARAMETER);
}

}  // namespace
