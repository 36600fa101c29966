// Index member paths: the extent's object-id key, significance by type
// kind, names from the schema entry, member paths through class and
// compound paths, clones and casts, keys asked from a key registry.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/internal/nxindexservice.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/test/logs/log_test_util.h"

namespace {

// Builds index paths by hand and checks them without a database: the calls that take a transaction
// resource get null, and keys are read from or written to a byte image in a MemFile. Parts are
// created with new and handed to a parent through SetSubPath, AppendComponent or xAppend, after
// which names are found upwards through the parents and types downwards through the sub-path.
// Keyed paths get their significance first, since it fixes how many bytes each takes from the
// image. The MemFile's position is the state that successive calls share: each successful walk
// leaves it where the next path's part begins.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

class IndexMPTest : public ::testing::Test {
 protected:
  // Puts the default type manager in place before a test body builds a path. Tests that expect an
  // object id's stored size ask it here, so no number is written down for it.
  NxTypeMgr* types_ = nxtest::EnsureDefaultTypeMgr();
};

TEST_F(IndexMPTest, TheExtentKeyIsAnObjectIdOfItsStoredSize) {
  NxIndexTypeMP key(nullptr, NxOBJID_T);
  EXPECT_EQ(key.GetTypeId(), NxOBJID_T);
  const u16 stored = static_cast<u16>(types_->DiskLenGet(NxOBJID_T, nullptr, NX_FORMAT_RECORD, 1));
  EXPECT_EQ(key.fixedKeyLength, stored);
  EXPECT_FALSE(key.IsVariable());
  // Asking for 0 means all items. The constructor has already set fixedKeyLength from the type, so
  // this call must settle significance without changing that length.
  ASSERT_EQ(key.SetSignificance(0), 0);
  EXPECT_EQ(key.significance, stored);
  EXPECT_EQ(key.fixedKeyLength, stored);
  // A cast answers the object itself for its own class and for the base it derives from, and null
  // for sibling classes, so callers can test the result to learn the kind of path.
  EXPECT_EQ(key.cast2NxIndexTypeMP(), &key);
  EXPECT_EQ(key.cast2NxIndexMemberMP(), &key);
  EXPECT_EQ(key.cast2NxIndexRefMP(), nullptr);
  EXPECT_EQ(key.cast2NxIndexCompoundMP(), nullptr);
  EXPECT_EQ(key.cast2NxIndexClassMP(), nullptr);
  EXPECT_EQ(key.cast2NxIndexFulltextMP(), nullptr);
}

TEST_F(IndexMPTest, SignificanceFollowsTheTypeKind) {
  struct Case {
    const char* name;
    char type;
    u8 requested;
    u8 significance;
  };
  const u8 objId = static_cast<u8>(types_->DiskLenGet(NxOBJID_T, nullptr, NX_FORMAT_RECORD, 1));
  // For a fixed type the request counts items but the result is in bytes: 1 item of Nx4B_T gives
  // 4, and 9 items are cut to the one there is, again 4. For a variable type the request is
  // already in bytes, so 30 stays 30, while 0 and 255 both end at NxINDEX_MAX_KEYLEN.
  const Case cases[] = {
      {"fixed: items of the stored size", Nx4B_T, 1, 4},
      {"fixed: more items than the member has", Nx4B_T, 9, 4},
      {"fixed: 0 means all items", NxOBJID_T, 0, objId},
      {"variable: bytes as asked", NxSTRING_T, 30, 30},
      {"variable: 0 is the longest key", NxSTRING_T, 0, NxINDEX_MAX_KEYLEN},
      {"variable: beyond the longest key", NxSTRING_T, 255, NxINDEX_MAX_KEYLEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxIndexTypeMP path(nullptr, static_cast<u8>(c.type));
    ASSERT_EQ(path.SetSignificance(c.requested), 0);
    EXPECT_EQ(path.significance, c.significance);
    // A variable path keeps 0 here, so fixedKeyLength may be used as a length only when IsVariable
    // is false.
    EXPECT_EQ(path.fixedKeyLength, path.IsVariable() ? 0 : c.significance);
  }
  // Without a type the path cannot tell items from bytes, so the request is refused rather than
  // stored.
  NxIndexMemberMP untyped;
  EXPECT_EQ(untyped.SetSignificance(4), ERR_NX_ILLEGAL_USE);
}

TEST_F(IndexMPTest, NamesComeFromTheTopPathsSchemaEntry) {
  NxIdxMemberEntry entry;
  entry.indexName = "byName";
  entry.serviceName = "DOZ-Index-Service";
  // The sub-path gets no schema entry of its own. Its names can only come from climbing parent to
  // the outer path, which is why SetSubPath has to set that link.
  auto* name = new NxIndexTypeMP(nullptr, NxSTRING_T);
  NxIndexClassMP outer(nullptr);
  outer.schemaEntry = &entry;
  outer.SetSubPath(name);
  EXPECT_EQ(name->parent, &outer);
  EXPECT_EQ(Text(name->GetIndexName()), "byName");
  EXPECT_EQ(Text(name->GetServiceName()), "DOZ-Index-Service");
  EXPECT_EQ(outer.GetTypeId(), NxSTRING_T);
  // With neither parent nor entry there is no name. Text turns a null string into an empty one, so
  // the check holds for either form.
  EXPECT_EQ(Text(NxIndexTypeMP(nullptr, Nx4B_T).GetIndexName()), "");

  // Unlike the untyped member path, a class path without a sub-path accepts a significance and
  // returns 0, but does not keep it. A caller cannot rely on the return code alone.
  NxIndexClassMP empty(nullptr);
  EXPECT_EQ(empty.GetTypeId(), NxIMP_NO_TYPE);
  EXPECT_EQ(empty.SetSignificance(8), 0);
  EXPECT_EQ(empty.significance, 0);  // kept only with a sub-path
  EXPECT_EQ(outer.SetSignificance(8), 0);
  EXPECT_EQ(outer.significance, 8);
}

TEST_F(IndexMPTest, ClonesCopyFieldsAndTheirPartsForTheNewParent) {
  NxIndexCompoundMP compound;
  compound.logicalIndexId = 3;
  // Cleared flags are what IsUnique answers true for, so the clone has to carry them over as they
  // are.
  compound.flags = 0;
  auto* first = new NxIndexTypeMP(nullptr, Nx4B_T);
  // Assigned directly instead of through SetSignificance, so the 4 found in the clone must have
  // been copied from this field.
  first->significance = 4;
  first->logicalIndexId = 3;
  ASSERT_EQ(compound.AppendComponent(first), 0);
  ASSERT_EQ(compound.AppendComponent(new NxIndexRefMP(nullptr)), 0);
  EXPECT_EQ(compound.GetNumComponents(), 2u);
  EXPECT_EQ(first->parent, &compound);

  // The argument is the parent of the new path, null for a top path, and the caller owns the
  // result. Components must be cloned too: a shared one would still point to the old compound as
  // its parent, and a lookup through the parents would end in the wrong tree.
  std::unique_ptr<NxIndexMP> copy(compound.Clone(nullptr));
  ASSERT_NE(copy, nullptr);
  NxIndexCompoundMP* copied = copy->cast2NxIndexCompoundMP();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->logicalIndexId, 3);
  EXPECT_TRUE(copied->IsUnique());
  ASSERT_EQ(copied->GetNumComponents(), 2u);
  NxIndexMP* part = nullptr;
  ASSERT_EQ(copied->GetComponent(part, 0, NxSTART), 0);
  EXPECT_NE(part, first);
  EXPECT_EQ(part->parent, copied);
  EXPECT_EQ(part->significance, 4);
  ASSERT_EQ(copied->GetComponent(part, 1, NxSTART), 0);
  // Each component is cloned as its own class, so the reference path still casts to NxIndexRefMP
  // and still knows its type.
  ASSERT_NE(part->cast2NxIndexRefMP(), nullptr);
  EXPECT_EQ(part->GetTypeId(), NxREF_T);
  // Two components take positions 0 and 1; the first position past them ends a walk with
  // ERR_NX_RANGE.
  EXPECT_EQ(copied->GetComponent(part, 2, NxSTART), ERR_NX_RANGE);
  EXPECT_EQ(copied->GetTypeId(), NxIMP_NO_TYPE);
}

// The keys of a class's paths in a key registry: each path its part in
// path order, a compound key its components' parts one after the other.
TEST_F(IndexMPTest, KeysAreAskedFromTheRegistryPartOfTheirPath) {
  auto typePath = [](i16 id) {
    auto* path = new NxIndexTypeMP(nullptr, Nx4B_T);
    path->logicalIndexId = id;
    EXPECT_EQ(path->SetSignificance(0), 0);
    return path;
  };
  NxIndexMPCSetIndirect paths;
  ASSERT_EQ(paths.xAppend(typePath(1)), 0);
  auto* compound = new NxIndexCompoundMP();
  compound->logicalIndexId = 2;
  // Components carry -1 because only the compound has an index id; a request for index 2 is met by
  // the whole compound, never by one part.
  ASSERT_EQ(compound->AppendComponent(typePath(-1)), 0);
  ASSERT_EQ(compound->AppendComponent(typePath(-1)), 0);
  ASSERT_EQ(paths.xAppend(compound), 0);
  // The registry: index 1's key, then the compound's two parts.
  const u8 image[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  struct Case {
    short index;
    u32 room;
    int expected;
    std::vector<u8> key;
  };
  // For index 2 the first path's bytes 0 to 3 are stepped over and bytes 4 to 11 copied. With room
  // for 6, the first part takes 4 and the 2 left cannot hold the second, so the call overflows
  // with the first part already written. An unknown index such as 7 is no error: it returns 0 with
  // an empty key, so callers must look at the length.
  const Case cases[] = {
      {1, 16, 0, {1, 0, 0, 0}},
      {2, 16, 0, {2, 0, 0, 0, 3, 0, 0, 0}},
      {2, 6, ERR_NX_OVERFLOW, {2, 0, 0, 0}},
      {7, 16, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << ", room " << c.room);
    MemFile registry;
    ASSERT_EQ(registry.Put(image, 0, sizeof image), static_cast<int>(sizeof image));
    u8 key[16] = {};
    u8* at = key;
    // Goes in as the room in the buffer and comes back as the number of key bytes written, also
    // when the call overflows.
    u32 length = c.room;
    EXPECT_EQ(paths.GetKey(nullptr, 0xFFFF, c.index, length, at, nullptr, &registry), c.expected);
    EXPECT_EQ(std::vector<u8>(key, key + length), c.key);
  }
}

TEST_F(IndexMPTest, KeysThatCannotBeHadAreRefused) {
  NxIndexTypeMP path(nullptr, Nx4B_T);
  ASSERT_EQ(path.SetSignificance(0), 0);
  u32 remaining = 16;
  u8 buffer[16] = {};
  u8* key = buffer;
  EXPECT_EQ(path.GetKey(nullptr, 1, remaining, key, nullptr, nullptr), ERR_NX_ILLEGAL_USE)
      << "neither record nor registry";
  MemFile shortRegistry;
  const u8 two[2] = {1, 2};
  ASSERT_EQ(shortRegistry.Put(two, 0, 2), 2);
  // The key needs 4 bytes and the image has 2, so the length has to be checked before the key is
  // read.
  EXPECT_EQ(path.UnIndex(nullptr, &shortRegistry, nullptr, 1), ERR_NX_OVERFLOW)
      << "a registry shorter than the key";
  EXPECT_EQ(path.OpenIndex(nullptr, nullptr), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(path.DiffOfKeyRegs(nullptr, nullptr, nullptr, nullptr, nullptr, 0),
            ERR_NX_ILLEGAL_PARAMETER)
      << "no key sets";
  // An embedded part without a record keys its default value through the
  // sub-path; a collection of embedded parts without a record is empty.
  NxIndexClassMP embedded(nullptr);
  // One file serves all the steps below, so the expected positions add up: 0 without a sub-path, 4
  // after the default key, 8 after the empty collection's count.
  MemFile registry;
  EXPECT_EQ(embedded.Extract(nullptr, nullptr, &registry), 0) << "without a sub-path: nothing";
  EXPECT_EQ(registry.Position(), 0u);
  auto* sub = new NxIndexTypeMP(nullptr, Nx4B_T);
  ASSERT_EQ(sub->SetSignificance(0), 0);
  embedded.SetSubPath(sub);
  EXPECT_EQ(embedded.Extract(nullptr, nullptr, &registry), 0);
  EXPECT_EQ(registry.Position(), 4u) << "the default value's key";
  embedded.properties = static_cast<u16>(embedded.properties | NxIMP_PROP_COLLECTION_MEMBER);
  EXPECT_EQ(embedded.Extract(nullptr, nullptr, &registry), 0);
  EXPECT_EQ(registry.Position(), 8u) << "an element count of 0";
  // Starts at 1 so that the 0 checked below can only come from the image. The count begins at
  // offset 4, behind the default key.
  u32 count = 1;
  std::memcpy(&count, registry.GetPtr(4), 4);
  EXPECT_EQ(count, 0u);
}

// A collection member's part of a key image: its element count, then one
// key per element. A count the image cannot back is refused, and a
// compound key, one key per object, refuses a component over a collection
// (directly or through an embedded part) before anything is written.
TEST_F(IndexMPTest, ACollectionsKeyImageIsItsCountThenItsKeys) {
  // A collection member, and a collection of embedded parts whose part of
  // the image is the count and one key of its sub-path per part.
  NxIndexTypeMP member(nullptr, Nx4B_T);
  ASSERT_EQ(member.SetSignificance(0), 0);
  member.properties = static_cast<u16>(member.properties | NxIMP_PROP_COLLECTION_MEMBER);
  NxIndexClassMP parts(nullptr);
  parts.properties = static_cast<u16>(parts.properties | NxIMP_PROP_COLLECTION_MEMBER);
  auto* value = new NxIndexTypeMP(nullptr, Nx4B_T);
  ASSERT_EQ(value->SetSignificance(0), 0);
  parts.SetSubPath(value);
  // Both shapes take the same images, because a part whose sub-path is one 4-byte value also
  // stores a count followed by 4 bytes per element.
  for (NxIndexMP* collection :
       {static_cast<NxIndexMP*>(&member), static_cast<NxIndexMP*>(&parts)}) {
    SCOPED_TRACE(collection == &member ? "a collection member" : "a collection of parts");
    NxIndexMP& path = *collection;
    struct Case {
      const char* name;
      std::vector<u8> image;
      int unIndexed;
      int stepped;  // GetKey stepping over the part (logical id -1)
      u32 end;      // where a successful walk leaves the image
    };
    // Two keys need 4 + 2 * 4 = 12 bytes. A count of 3 needs 16 where 8 exist. For 0xFFFFFFFF the
    // sum 4 + 4 * count would wrap to 0 in 32 bits, and the count must still be refused. Two bytes
    // cannot even hold the count.
    const Case cases[] = {
        {"two keys", {2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}, 0, 0, 12},
        {"empty", {0, 0, 0, 0}, 0, 0, 4},
        {"a count past the keys", {3, 0, 0, 0, 7, 0, 0, 0}, ERR_NX_OVERFLOW, ERR_NX_OVERFLOW, 0},
        {"a huge count", {0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}, ERR_NX_OVERFLOW, ERR_NX_OVERFLOW, 0},
        {"no count", {2, 0}, ERR_NX_OVERFLOW, ERR_NX_OVERFLOW, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      MemFile registry;
      ASSERT_EQ(registry.Put(c.image.data(), 0, static_cast<int>(c.image.size())),
                static_cast<int>(c.image.size()));
      (void)registry.Seek(0, NxMF_START, nullptr);
      EXPECT_EQ(path.UnIndex(nullptr, &registry, nullptr, 1), c.unIndexed);
      // The position is promised only after a successful walk; after a refusal nothing is checked
      // about it.
      if (c.unIndexed == 0) {
        EXPECT_EQ(registry.Position(), c.end);
      }
      (void)registry.Seek(0, NxMF_START, nullptr);
      u8 key[16] = {};
      u8* at = key;
      u32 remaining = sizeof key;
      EXPECT_EQ(path.GetKey(nullptr, -1, remaining, at, nullptr, &registry), c.stepped);
      if (c.stepped == 0) {
        EXPECT_EQ(registry.Position(), c.end);
      }
    }
    // The difference of two images: equal sets, and a set against a damaged
    // one.
    MemFile same1;
    MemFile same2;
    MemFile damaged;
    const u8 one[] = {1, 0, 0, 0, 7, 0, 0, 0};
    const u8 bad[] = {5, 0, 0, 0, 7, 0, 0, 0};
    ASSERT_EQ(same1.Put(one, 0, 8), 8);
    ASSERT_EQ(same2.Put(one, 0, 8), 8);
    ASSERT_EQ(damaged.Put(bad, 0, 8), 8);
    for (MemFile* f : {&same1, &same2, &damaged}) (void)f->Seek(0, NxMF_START, nullptr);
    EXPECT_EQ(path.DiffOfKeyRegs(nullptr, &same1, &same2, nullptr, nullptr, 0), 0);
    // Equal sets are still walked to their end in both images, since the next path's part would
    // start there.
    EXPECT_EQ(same1.Position(), 8u);
    EXPECT_EQ(same2.Position(), 8u);
    (void)same1.Seek(0, NxMF_START, nullptr);
    // The damaged image claims 5 keys, 24 bytes in all, but holds 8. It was not read before, so
    // only the first image had to be rewound.
    EXPECT_EQ(path.DiffOfKeyRegs(nullptr, &same1, &damaged, nullptr, nullptr, 0), ERR_NX_OVERFLOW);
  }

  for (const bool throughPart : {false, true}) {
    SCOPED_TRACE(throughPart ? "through an embedded part" : "a collection member");
    NxIndexCompoundMP compound;
    auto* plain = new NxIndexTypeMP(nullptr, Nx4B_T);
    ASSERT_EQ(plain->SetSignificance(0), 0);
    ASSERT_EQ(compound.AppendComponent(plain), 0);
    auto* tags = new NxIndexTypeMP(nullptr, Nx4B_T);
    ASSERT_EQ(tags->SetSignificance(0), 0);
    tags->properties = static_cast<u16>(tags->properties | NxIMP_PROP_COLLECTION_MEMBER);
    // Here the collection sits one level down and the embedded part itself is no collection, so
    // GivesNoKey has to look through sub-paths and not just at the direct components.
    if (throughPart) {
      auto* part = new NxIndexClassMP(nullptr);
      part->SetSubPath(tags);
      ASSERT_EQ(compound.AppendComponent(part), 0);
    } else {
      ASSERT_EQ(compound.AppendComponent(tags), 0);
    }
    EXPECT_TRUE(compound.GivesNoKey());
    MemFile registry;
    EXPECT_EQ(compound.Extract(nullptr, nullptr, &registry), ERR_NX_INDEX_SPEC_INVALID);
    EXPECT_EQ(compound.Index(nullptr, nullptr, &registry, nullptr, 1), ERR_NX_INDEX_SPEC_INVALID);
    // The first component alone could have written its 4 bytes, so an unmoved position shows that
    // the components are checked before the first one is keyed.
    EXPECT_EQ(registry.Position(), 0u) << "nothing written";
    // A well-formed image: the plain key 1, a count of 1 and the key 7. The refusals that follow
    // therefore come from the compound's make-up and not from damaged bytes.
    const u8 image[] = {1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
    ASSERT_EQ(registry.Put(image, 0, sizeof image), static_cast<int>(sizeof image));
    (void)registry.Seek(0, NxMF_START, nullptr);
    EXPECT_EQ(compound.UnIndex(nullptr, &registry, nullptr, 1), ERR_NX_INDEX_SPEC_INVALID);
    u8 key[16] = {};
    u8* at = key;
    u32 remaining = sizeof key;
    EXPECT_EQ(compound.GetKey(nullptr, 1, remaining, at, nullptr, &registry),
              ERR_NX_INDEX_SPEC_INVALID);
    EXPECT_EQ(remaining, sizeof key);
    // The component refuses as well when called directly, though only its chain of parents ties it
    // to the compound.
    EXPECT_EQ(tags->Extract(nullptr, nullptr, &registry), ERR_NX_INDEX_SPEC_INVALID)
        << "the component itself";
  }
}

}  // namespace
