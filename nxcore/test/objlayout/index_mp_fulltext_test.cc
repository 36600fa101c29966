// Full-text member paths over stored records: the checksum their part of a
// key image holds (equal text, equal sum; element order and boundaries
// count), when text would be sent to the index and when not (unchanged
// text, a nested transaction, a record lacking the member), stepping over
// the part, explicit paths driven through a key extractor, and a compound
// key refusing a full-text component.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmember.h"
#include "inc/nxobject.h"
#include "inc/nxrecordheader.h"
#include "inc/nxsecref.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/objlayout/fake_buffers.h"

namespace {

using nxtest::BufferResource;
using nxtest::MakeId;

using Image = std::vector<u8>;

class FulltextPath : public ::testing::Test {
 protected:
  FulltextPath() {
    text_.SetTypeId(NxSTRING_T);
    path_.memberNumber = 0;  // the part's one variable member
    path_.logicalIndexId = 1;
    EXPECT_EQ(path_.SetSignificance(8), 0);
  }

  // A record whose class part holds one variable member: a string, or a
  // set of strings (count, then the strings; a count may be given that
  // differs from the strings written).
  std::unique_ptr<NxPersClassBuffer> Record(const std::vector<std::string>& strings,
                                            bool collection, i64 count = -1) {
    u16 found = 0;
    NxObjId id = MakeId(++ids_);
    auto record = std::make_unique<NxPersClassBuffer>(&resource_, id, 1, 0, found, NxFLAT);
    NxRecordHeader header;
    EXPECT_EQ(record->WriteHeader(header), 12);
    {
      NxClassBuffer part(record.get(), 1, 0, 0);
      EXPECT_EQ(part.WriteMemberStart(0), 0);
      if (collection) {
        u32 n = count < 0 ? static_cast<u32>(strings.size()) : static_cast<u32>(count);
        EXPECT_EQ(part.Put(&n, NxU4B_T, 1), 4);
      }
      for (const std::string& s : strings) {
        NxString value(s.c_str());
        EXPECT_GT(part.Put(&value, NxSTRING_T, 1), 0);
      }
      EXPECT_EQ(part.SaveEnd(), 0);
    }
    return record;
  }
  // The path's registry part for the record (the member read as a set when
  // collection is set), or the result of the extraction.
  int Sum(const std::vector<std::string>& strings, bool collection, Image& out,
          i64 count = -1) {
    path_.properties = collection ? NxIMP_PROP_COLLECTION_MEMBER : 0;
    std::unique_ptr<NxPersClassBuffer> record = Record(strings, collection, count);
    record->ResetPosition();
    NxClassBuffer part(record.get(), 1, 0, 1);
    MemFile registry;
    const int rc = path_.Extract(&resource_, &part, &registry);
    out.assign(registry.GetPtr(0), registry.GetPtr(0) + registry.Position());
    return rc;
  }
  // Makes the file hold the bytes, positioned at their start.
  static void Fill(MemFile& file, const Image& bytes) {
    (void)file.SizeSet(0);
    if (!bytes.empty()) (void)file.Put(bytes.data(), 0, static_cast<int>(bytes.size()));
    (void)file.Seek(0, NxMF_START, nullptr);
  }

  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  BufferResource resource_{&tm_};  // no database: any bucket asked for fails
  NxTypeMember text_;
  NxIndexFulltextMP path_{&text_};
  u32 ids_ = 0;
};

TEST_F(FulltextPath, TheChecksumFollowsTheTextAndTheElementsOrderAndBoundaries) {
  Image hello;
  ASSERT_EQ(Sum({"hello"}, false, hello), 0);
  ASSERT_EQ(hello.size(), 8u);
  EXPECT_NE(hello, Image(8, 0));
  struct Case {
    const char* name;
    std::vector<std::string> strings;
    bool collection;
    bool sameAsHello;
  };
  const Case cases[] = {
      {"the same text", {"hello"}, false, true},
      {"one byte changed", {"hellp"}, false, false},
      {"a longer text", {"hello!"}, false, false},
      {"an empty text", {""}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image sum;
    ASSERT_EQ(Sum(c.strings, c.collection, sum), 0);
    EXPECT_EQ(sum == hello, c.sameAsHello);
    EXPECT_NE(sum, Image(8, 0)) << "a text never sums to zeros";
  }
  Image ab;
  Image ba;
  Image joined;
  Image split;
  ASSERT_EQ(Sum({"ab", "cd"}, true, ab), 0);
  ASSERT_EQ(Sum({"cd", "ab"}, true, ba), 0);
  ASSERT_EQ(Sum({"abc", "d"}, true, split), 0);
  ASSERT_EQ(Sum({"abcd"}, true, joined), 0);
  EXPECT_NE(ab, ba) << "the order of the elements";
  EXPECT_NE(ab, split) << "where one element ends";
  EXPECT_NE(split, joined) << "the number of elements";
  Image again;
  ASSERT_EQ(Sum({"ab", "cd"}, true, again), 0);
  EXPECT_EQ(again, ab);
  Image empty;
  ASSERT_EQ(Sum({}, true, empty), 0);
  EXPECT_EQ(empty, Image(8, 0)) << "an empty collection";
}

TEST_F(FulltextPath, ACountTheRecordCannotBackIsRefused) {
  for (const i64 count : {i64{3}, i64{1000}, i64{0xFFFFFFFF}}) {
    SCOPED_TRACE(count);
    Image sum;
    EXPECT_EQ(Sum({"a", "b"}, true, sum, count), ERR_NX_OVERFLOW);
  }
}

// Text goes to the index only when it must: the resource has no database,
// so a path that asks for its bucket answers ERR_NX_NOT_OPENED.
TEST_F(FulltextPath, TextIsSentOnlyWhenItChangedOutsideANestedTransaction) {
  Image stored;
  ASSERT_EQ(Sum({"old text"}, false, stored), 0);
  NxSecRef owner;
  NxRef ref;
  ASSERT_EQ(owner.Init(types_, ref), 0);
  struct Case {
    const char* name;
    std::string text;
    i32 level;
    bool lacking;  // the record lacks the member (a newer class version's)
    int expected;
    bool sumChanged;
  };
  const Case cases[] = {
      {"unchanged", "old text", 0, false, 0, false},
      {"changed", "new text", 0, false, ERR_NX_NOT_OPENED, true},
      {"changed, nested", "new text", 1, false, 0, true},
      {"the member lacking", "new text", 0, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resource_.SetLevel(c.level);
    path_.properties = c.lacking ? NxIMP_PROP_NEWER_VERSION : 0;
    std::unique_ptr<NxPersClassBuffer> record = Record({c.text}, false);
    record->ResetPosition();
    NxClassBuffer part(record.get(), 1, 0, 1);
    MemFile old;
    Fill(old, stored);
    MemFile fresh;
    EXPECT_EQ(path_.ReIndex(&resource_, &part, &old, &fresh, &owner, nullptr, 0), c.expected);
    EXPECT_EQ(old.Position(), 8u);
    ASSERT_EQ(fresh.Position(), 8u);
    const Image sum(fresh.GetPtr(0), fresh.GetPtr(0) + 8);
    EXPECT_EQ(sum != stored, c.sumChanged);
    if (c.lacking) {
      EXPECT_EQ(sum, Image(8, 0));
    }
  }
  resource_.SetLevel(0);

  // A new object: a record lacking the member sends nothing unless the
  // path keys a default value.
  path_.properties = NxIMP_PROP_NEWER_VERSION;
  MemFile fresh;
  EXPECT_EQ(path_.Index(&resource_, nullptr, &fresh, &owner, 0), 0);
  EXPECT_EQ(Image(fresh.GetPtr(0), fresh.GetPtr(0) + fresh.Position()), Image(8, 0));
  path_.pathFlags |= NxIMP_FT_DEFAULT_VALUE;
  MemFile withDefault;
  EXPECT_EQ(path_.Index(&resource_, nullptr, &withDefault, &owner, 0), ERR_NX_NOT_OPENED);

  // A delete removes the text, except inside a nested transaction; the part
  // is stepped over either way.
  MemFile registry;
  Fill(registry, stored);
  EXPECT_EQ(path_.UnIndex(&resource_, &registry, &owner, 0), ERR_NX_NOT_OPENED);
  resource_.SetLevel(2);
  Fill(registry, stored);
  EXPECT_EQ(path_.UnIndex(&resource_, &registry, &owner, 0), 0);
  EXPECT_EQ(registry.Position(), 8u);
  MemFile shortImage;
  Fill(shortImage, Image(5, 1));
  EXPECT_EQ(path_.UnIndex(&resource_, &shortImage, &owner, 0), ERR_NX_OVERFLOW);
  resource_.SetLevel(0);
}

TEST_F(FulltextPath, AKeyRequestOnlyStepsOverTheChecksum) {
  const Image image(12, 3);
  u8 key[16] = {};
  struct Case {
    const char* name;
    short wanted;
    bool record;
    bool registry;
    int expected;
  };
  const Case cases[] = {
      {"stepping through the image", -1, false, true, 0},
      {"a key of the index", 1, false, true, ERR_NX_ILLEGAL_USE},
      {"from a record", -1, true, false, ERR_NX_ILLEGAL_USE},
      {"neither", -1, false, false, ERR_NX_ILLEGAL_USE},
  };
  std::unique_ptr<NxPersClassBuffer> record = Record({"x"}, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile registry;
    Fill(registry, image);
    u8* at = key;
    u32 remaining = sizeof key;
    record->ResetPosition();
    NxClassBuffer part(record.get(), 1, 0, 1);
    EXPECT_EQ(path_.GetKey(&resource_, c.wanted, remaining, at, c.record ? &part : nullptr,
                           c.registry ? &registry : nullptr),
              c.expected);
    EXPECT_EQ(remaining, sizeof key) << "no key bytes";
    EXPECT_EQ(registry.Position(), c.expected == 0 ? 8u : 0u);
  }
  MemFile tooShort;
  Fill(tooShort, Image(4, 0));
  u8* at = key;
  u32 remaining = sizeof key;
  EXPECT_EQ(path_.GetKey(&resource_, -1, remaining, at, nullptr, &tooShort), ERR_NX_OVERFLOW);
}

// An extractor that fills from live objects with fixed words.
class WordsExtractor : public NxIndexKeyExtractor {
 public:
  WordsExtractor() : NxIndexKeyExtractor("words") {}
  using NxIndexKeyExtractor::FillKeyStream;
  int FillKeyStream(NxObject*, NxMetaTypeHandle*, NxMemberPath*, NxIndexDataStream* stream,
                    NxParameterSet*, NxParameterSet*) override {
    ++fills;
    int rc = stream->Append("two", 3);
    if (rc == 0) rc = stream->Append("words", 5);
    return rc;
  }
  bool FillsFromBuffer() const override { return false; }
  bool FillsFromObject() const override { return true; }
  int fills = 0;
};

TEST_F(FulltextPath, AnExplicitPathIsKeyedThroughItsExtractorOnly) {
  path_.pathFlags |= NxIMP_FT_EXPLICIT;
  EXPECT_EQ(path_.GetTypeId(), NxIMP_NO_TYPE);
  std::unique_ptr<NxPersClassBuffer> record = Record({"text"}, false);
  record->ResetPosition();
  NxClassBuffer part(record.get(), 1, 0, 1);
  MemFile registry;
  EXPECT_EQ(path_.Extract(&resource_, &part, &registry), 0);
  EXPECT_EQ(registry.Position(), 0u) << "no part in the key image";
  u8 key[8] = {};
  u8* at = key;
  u32 remaining = sizeof key;
  EXPECT_EQ(path_.GetKey(&resource_, 1, remaining, at, nullptr, &registry), 0);

  NxObject object;
  NxIndexDataStream* stream = nullptr;
  EXPECT_EQ(path_.IndexMemberExtractKeys(&object, stream, nullptr), ERR_NX_INTERNAL_ERROR)
      << "no extractor";
  EXPECT_EQ(stream, nullptr);
  WordsExtractor words;
  path_.keyExtractor = &words;
  EXPECT_EQ(path_.IndexMemberExtractKeys(&part, nullptr, stream, nullptr),
            ERR_NX_INTERNAL_ERROR)
      << "an extractor that does not fill from records";
  EXPECT_EQ(stream, nullptr);
  ASSERT_EQ(path_.IndexMemberExtractKeys(&object, stream, nullptr), 0);
  ASSERT_NE(stream, nullptr);
  std::unique_ptr<NxIndexDataStream> owned(stream);
  EXPECT_EQ(words.fills, 1);
  ASSERT_EQ(stream->GetCount(), 2u);
  void* data = nullptr;
  u32 length = 0;
  ASSERT_EQ(stream->Get(data, length, 1), 0);
  EXPECT_EQ(std::string(static_cast<char*>(data), length), "words");

  NxSecRef owner;
  EXPECT_EQ(path_.IndexMember(&resource_, stream, &owner), ERR_NX_NOT_OPENED)
      << "the keys go to the path's index";
  EXPECT_EQ(path_.UnIndexMember(&resource_, &owner), ERR_NX_NOT_OPENED);
  EXPECT_EQ(path_.IndexMember(&resource_, nullptr, &owner), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(FulltextPath, ACompoundKeyRefusesAFullTextComponent) {
  NxIndexCompoundMP compound;
  auto* number = new NxIndexTypeMP(nullptr, Nx4B_T);
  ASSERT_EQ(number->SetSignificance(0), 0);
  ASSERT_EQ(compound.AppendComponent(number), 0);
  ASSERT_EQ(compound.AppendComponent(new NxIndexFulltextMP(&text_)), 0);
  EXPECT_TRUE(compound.GivesNoKey());
  MemFile registry;
  EXPECT_EQ(compound.Index(&resource_, nullptr, &registry, nullptr, 0),
            ERR_NX_INDEX_SPEC_INVALID);
  EXPECT_EQ(registry.Position(), 0u);
}

}  // namespace
