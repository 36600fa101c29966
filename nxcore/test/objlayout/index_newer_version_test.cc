// Indexes of a class prepared while the dictionary holds a newer stored
// version of it: members are resolved against the newer version, the
// paths are marked for members that version added or changed, and the
// keys they give for records of the older version are those of the same
// records converted to the newer one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/objlayout/class_instance.h"
#include "nxcore/test/objlayout/transfer_fixture.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::Instance;

// A dictionary whose newest stored version of a class is the one of the
// highest version added.
class VersionedDict : public nxtest::LinkDict {
 public:
  using LinkDict::GetNewestVersion;
  int GetNewestVersion(NxMetaTypeHandle*& handle, unsigned int number) override {
    NxMetaType* desc = nullptr;
    const int rc = Get(&desc, static_cast<u32>(number));
    handle = rc == 0 ? desc->GetHandle() : nullptr;
    return rc;
  }
};

// Book version 0 {title, pages 4 bytes, isbn}; version 1 keeps the title,
// widens pages to 8 bytes, drops isbn and adds year. Each version links
// its indexes in an order of its own.
class NewerVersion : public ::testing::Test {
 protected:
  void SetUp() override { AddBooks(dict_, old_, now_); }

  static void AddBooks(VersionedDict& dict, NxMetaPersClass*& old, NxMetaPersClass*& now) {
    old = dict.PersClass("Book", 140);
    dict.Basic(old, "title", NxSTRING_T);
    dict.Basic(old, "pages", Nx4B_T);
    dict.Basic(old, "isbn", NxSTRING_T);
    now = dict.Add(new NxMetaPersClass(), "Book", 140, 1);
    now->SetClassAttr(NxCREATEABLE);
    dict.Basic(now, "title", NxSTRING_T);
    dict.Basic(now, "pages", Nx8B_T);
    dict.Basic(now, "year", Nx4B_T);
  }

  // Links an index of the class whose root entry is given, or a member
  // entry over the named member.
  static void AddIndex(NxMetaPersClass* cls, const char* index, NxIdxEntry* root) {
    ASSERT_NE(nxtest::LinkIndex(cls, index, root), nullptr);
  }
  static void AddIndex(NxMetaPersClass* cls, const char* index, const char* member) {
    auto* entry = new NxIdxMemberEntry;
    entry->membername = member;
    AddIndex(cls, index, entry);
  }
  static NxIndexMemberMP* PathNamed(NxMetaPersClass* cls, const char* index) {
    NxIndexMP* path = nullptr;
    for (int pos = 0; cls->GetDefIdxParm(path, pos, NxSTART) == 0; ++pos) {
      if (path->GetIndexName() == index) return path->cast2NxIndexMemberMP();
    }
    return nullptr;
  }
  static int PrepareLink(NxMetaPersClass* cls, const char* index) {
    NxIndexDesc* link = nullptr;
    for (int pos = 0; cls->GetIdxDesc(link, pos, NxSTART) == 0; ++pos) {
      if (link->indexname == index) return link->Prepare(cls);
    }
    return ERR_NX_RANGE;
  }

  // The record of a version-0 book, and the same converted to version 1.
  struct Records {
    std::unique_ptr<NxPersClassBuffer> stored;
    std::unique_ptr<NxPersClassBuffer> converted;
  };
  Records Store(Instance& book) {
    Records out{world_.NewRecord(++ids_), world_.NewRecord(++ids_)};
    EXPECT_EQ(old_->StoreBuffer(book.Data(), out.stored.get(), 0), 0);
    out.stored->ResetPosition();
    out.converted->ResetPosition();
    EXPECT_EQ(now_->ConvertBuffer(out.stored.get(), out.converted.get(), old_), 0);
    return out;
  }

  // The key a path gives for a record of the class.
  std::vector<u8> KeyOf(NxIndexMemberMP* path, NxMetaClass* cls, NxPersClassBuffer& record) {
    record.ResetPosition();
    NxClassBuffer view(&record, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
    std::vector<u8> key(path->KeyLength());
    u8* at = key.data();
    u32 remaining = static_cast<u32>(key.size());
    EXPECT_EQ(path->GetKey(&world_.resource, path->logicalIndexId, remaining, at, &view, nullptr),
              0);
    return key;
  }

  VersionedDict dict_;
  nxtest::TransferWorld world_;
  NxMetaPersClass* old_ = nullptr;
  NxMetaPersClass* now_ = nullptr;
  u32 ids_ = 0;
};

// Each kind of member against the newer version: the path's member, its
// marks, and whether the prepared class is marked.
TEST_F(NewerVersion, MembersResolveAgainstTheNewerStoredVersion) {
  struct Case {
    const char* member;
    int result;          // of preparing the index for version 0
    bool fromNewer;      // the path's member is the newer version's
    u16 properties;
    bool classMarked;
  };
  const Case cases[] = {
      {"title", 0, false, 0, false},                         // described alike
      {"year", 0, true, NxIMP_PROP_NEWER_VERSION, false},    // only the newer has it
      {"pages", 0, true, NxIMP_PROP_MEMBER_CHANGED, true},   // the newer widened it
      {"isbn", ERR_NX_NO_MEMBER, false, 0, false},           // the newer dropped it
      {"nowhere", ERR_NX_NO_MEMBER, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    VersionedDict dict;
    NxMetaPersClass* old = nullptr;
    NxMetaPersClass* now = nullptr;
    AddBooks(dict, old, now);
    ASSERT_EQ(now->Prepare(), 0);
    // Prepared without indexes; the one under test is prepared alone.
    ASSERT_EQ(old->Prepare(), 0);
    AddIndex(old, "byIt", c.member);
    old->SetClassFlags(0);

    EXPECT_EQ(PrepareLink(old, "byIt"), c.result);
    NxIndexMemberMP* path = PathNamed(old, "byIt");
    if (c.result < 0) {
      EXPECT_EQ(path, nullptr);
      continue;
    }
    ASSERT_NE(path, nullptr);
    ASSERT_NE(path->member, nullptr);
    auto named = [&c](NxMetaClass* cls) -> NxMember* {
      for (u32 k = 0; k < cls->GetNumMember(); ++k) {
        auto* m = static_cast<NxMember*>(cls->GetMemberSet().nts_Element(k));
        if (m->GetMemberName() == c.member) return m;
      }
      return nullptr;
    };
    EXPECT_EQ(path->member, named(c.fromNewer ? now : old));
    EXPECT_EQ(path->properties, c.properties);
    EXPECT_EQ(path->owningClassHandle, old->GetHandle());
    EXPECT_EQ(path->classHandle, (c.fromNewer ? now : old)->GetHandle())
        << "a marked path reads the newer layout";
    EXPECT_EQ((old->GetClassFlags() & NxCLASSFLAG_INDEX_INCOMPLETE) != 0, c.classMarked);
  }
}

// The newer version's links number the older version's indexes, so both
// versions' paths of one index reach the same logical index.
TEST_F(NewerVersion, TheNewerVersionsLinksNumberTheIndexes) {
  AddIndex(now_, "byTitle", "title");
  AddIndex(now_, "byYear", "year");
  AddIndex(now_, "byPages", "pages");
  AddIndex(old_, "byPages", "pages");
  AddIndex(old_, "byYear", "year");
  AddIndex(old_, "byTitle", "title");
  AddIndex(old_, "byIsbn", "isbn");
  ASSERT_EQ(old_->Prepare(), 0) << "a member the newer version dropped spares the others";
  ASSERT_EQ(old_->GetNumDefIdxParms(), 3u);
  for (const char* index : {"byTitle", "byYear", "byPages"}) {
    SCOPED_TRACE(index);
    ASSERT_NE(PathNamed(old_, index), nullptr);
    ASSERT_NE(PathNamed(now_, index), nullptr);
    EXPECT_EQ(PathNamed(old_, index)->logicalIndexId, PathNamed(now_, index)->logicalIndexId);
  }
  EXPECT_EQ(PathNamed(old_, "byTitle")->logicalIndexId, 1);
  EXPECT_EQ(PathNamed(old_, "byPages")->logicalIndexId, 3);
}

// A full-text index over a member only the newer version has is marked
// like a member index and finds the member there when named.
TEST_F(NewerVersion, AFullTextMemberOfTheNewerVersionIsFoundThere) {
  auto* entry = new NxIdxFulltextEntry;
  entry->membername = "year";
  ASSERT_EQ(entry->parameters.Append("explicit", "true", 0), 0);
  AddIndex(old_, "byYearText", entry);
  ASSERT_EQ(old_->Prepare(), 0);

  NxIndexMemberMP* path = PathNamed(old_, "byYearText");
  ASSERT_NE(path, nullptr);
  ASSERT_NE(path->cast2NxIndexFulltextMP(), nullptr);
  EXPECT_EQ(path->properties, NxIMP_PROP_NEWER_VERSION);
  ASSERT_NE(path->memberPath, nullptr);
  EXPECT_TRUE(path->memberPath->IsSameAs("year", now_));
}

// A record of the older version gets, through the older version's paths,
// the keys its conversion to the newer version gets through the newer
// version's own: its own title, the default for the year it lacks, and its
// page count in the newer, wider form once converted.
TEST_F(NewerVersion, OlderRecordsGetTheKeysOfTheirConvertedForm) {
  for (NxMetaPersClass* cls : {now_, old_}) {
    AddIndex(cls, "byTitle", "title");
    AddIndex(cls, "byYear", "year");
    AddIndex(cls, "byPages", "pages");
  }
  ASSERT_EQ(old_->Prepare(), 0);
  ASSERT_EQ(now_->GetState(), NxREADYFORWORK);
  world_.base.SetRunningMode(NxRM_VERSIONING);

  Instance book(old_, Instance::Strings(old_), nullptr);
  book.Field<NxString>("title") = "Walden";
  book.Field<i32>("pages") = 352;
  book.Field<NxString>("isbn") = "0-00";
  Records records = Store(book);
  NxPersClassBuffer& stored = *records.stored;
  NxPersClassBuffer& converted = *records.converted;

  const std::vector<u8> title = KeyOf(PathNamed(now_, "byTitle"), now_, converted);
  EXPECT_EQ(KeyOf(PathNamed(old_, "byTitle"), old_, stored), title);
  EXPECT_EQ(KeyOf(PathNamed(old_, "byYear"), old_, stored),
            KeyOf(PathNamed(now_, "byYear"), now_, converted))
      << "the year the record lacks keys as its default";

  NxIndexMemberMP* pages = PathNamed(old_, "byPages");
  const std::vector<u8> wide = KeyOf(PathNamed(now_, "byPages"), now_, converted);
  ASSERT_EQ(wide.size(), 8u);
  EXPECT_EQ(KeyOf(pages, now_, converted), wide) << "read from the converted record";

  // The key differs from a book of another page count, so the comparison
  // above saw the value.
  Instance other(old_, Instance::Strings(old_), nullptr);
  other.Field<i32>("pages") = 353;
  Records others = Store(other);
  EXPECT_NE(KeyOf(pages, now_, *others.converted), wide);
}

}  // namespace
