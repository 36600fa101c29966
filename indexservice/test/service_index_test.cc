// Indexes of the service: key descriptions built from member paths, the
// configuration an index reads, open, create, close and delete, and the
// check whether a stored index still matches its member path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "indexservice/doz.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_key.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// The significance is the number of key bytes the index uses; 0 leaves the choice to the service.
std::unique_ptr<NxIndexTypeMP> StringPath(u8 significance) {
  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxSTRING_T);
  path->significance = significance;
  return path;
}

// The path keeps its default flags, which allow duplicates.
std::unique_ptr<NxIndexTypeMP> IntPath() { return std::make_unique<NxIndexTypeMP>(nullptr, NxLONG_T); }

// The descriptors of a member path, as the service builds them.
struct Built {
  int rc = 0;
  // Stays empty when rc is negative.
  std::vector<membdsc_t> entries;
};

// Starts with no array and a capacity of 0, so the service allocates the array and hands it back
// through the reference. The used entries are copied out, and the array is freed on failure too,
// where a null pointer does no harm.
Built Describe(NxBPlusTreeIndexService& service, NxIndexMP* path) {
  u16 allocated = 0;
  membdsc_t* array = nullptr;
  int used = 0;
  Built out;
  out.rc = service.FillIndexDesc(path, allocated, array, used);
  if (out.rc >= 0) out.entries.assign(array, array + used);
  std::free(static_cast<void*>(array));
  return out;
}

// Each test gets a new directory with a data file and a session opened for creation. Recovery is
// not enabled here.
class ServiceIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
  }
  // A successful spec goes on the world's list and is closed by ServiceWorld::Close, so tests must
  // not close it themselves. The path stays with the caller.
  int Create(const std::string& name, NxIndexMP* path, NxIndexSpec*& spec, u16 dataLength = 14) {
    NxIndexOpenContext context;
    context.keyDescription = path;
    context.dataLength = dataLength;
    context.expectedSize = 11;
    int rc = world.service->CreateIndex(NxString(name.c_str()), &context, spec);
    if (rc >= 0) world.specs.push_back(spec);
    return rc;
  }
  // Asks the index file rather than the service's specs, so an index left behind by a refused
  // creation would show in the count.
  int IndexCount() {
    doz_stat_t status;
    EXPECT_GE(world.service->GetDOZ()->Status(&status), 0);
    return status.indexCount;
  }
  // Reaches the tree behind a spec for settings that the service's own calls in these tests do not
  // report. The result code is dropped, so the spec must be that of an open index.
  IM* Tree(NxIndexSpec* spec) {
    int rc = 0;
    return world.service->GetDOZ()->_GetIM(
        static_cast<i16>(static_cast<NxDOZIndexSpec*>(spec)->GetIM_Id()), rc);
  }

  // Members are destroyed in reverse order: the world closes its files first, then the directory
  // goes, then the configuration.
  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world{dir.path()};
};

// Describing a path also writes to it: a significance of 0 is replaced by 254 in the path itself,
// not just in the descriptor.
TEST_F(ServiceIndex, AStringWithoutSignificanceTakesTheLongestKeyAndBecomesVariable) {
  auto none = StringPath(0);
  Built built = Describe(*world.service, none.get());
  ASSERT_EQ(built.rc, 0);
  ASSERT_EQ(built.entries.size(), 1u);
  EXPECT_EQ(built.entries[0].length, 254);
  EXPECT_EQ(built.entries[0].typeId, NxSTRING_T);
  EXPECT_EQ(built.entries[0].flags, 0);  // not inside a compound
  EXPECT_EQ(none->significance, 254);
  EXPECT_TRUE(none->IsVariable());

  auto twenty = StringPath(20);
  built = Describe(*world.service, twenty.get());
  ASSERT_EQ(built.rc, 0);
  EXPECT_EQ(built.entries[0].length, 20);
  // A single member carries its own compare function, unlike the header of a compound.
  EXPECT_NE(built.entries[0].compare, nullptr);
}

TEST_F(ServiceIndex, ACompoundKeyHasAHeaderOverItsComponents) {
  NxIndexCompoundMP compound;
  // release() hands the component over to the compound, so the test keeps no pointer to it.
  ASSERT_EQ(compound.AppendComponent(IntPath().release()), 0);
  ASSERT_EQ(compound.AppendComponent(StringPath(30).release()), 0);
  Built built = Describe(*world.service, &compound);
  ASSERT_EQ(built.rc, 0);
  ASSERT_EQ(built.entries.size(), 3u);
  const membdsc_t& header = built.entries[0];
  // The header's length is the sum of its components: 4 for the integer and 30 for the string.
  // With the two components that makes three entries.
  EXPECT_EQ(header.length, 34);
  EXPECT_EQ(static_cast<u8>(header.typeId), kCompoundHeaderTypeId);
  EXPECT_EQ(header.flags, 3);
  EXPECT_EQ(header.compare, nullptr);
  EXPECT_EQ(built.entries[1].flags & 2, 0);  // fixed length
  EXPECT_EQ(built.entries[1].length, 4);
  EXPECT_EQ(built.entries[2].flags & 2, 2);  // variable inside a compound
  EXPECT_EQ(built.entries[2].length, 30);
  EXPECT_TRUE(compound.IsVariable());
}

// Keys a compound header cannot describe are refused before anything is
// stored: one over 254 bytes would wrap the header's length, a nested
// compound gives a header that the index would compare with no function.
TEST_F(ServiceIndex, CompoundKeysTheHeaderCannotHoldAreRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    // A factory, so each path is built only when its case runs.
    std::function<std::unique_ptr<NxIndexCompoundMP>()> make;
    int expected;
  };
  const Case cases[] = {
      {"longer than 254 bytes",
       [] {
         // 200 + 100 = 300 bytes, over the limit of 254.
         auto c = std::make_unique<NxIndexCompoundMP>();
         (void)c->AppendComponent(StringPath(200).release());
         (void)c->AppendComponent(StringPath(100).release());
         return c;
       },
       ERR_NX_OVERFLOW},
      {"nested",
       [] {
         // Only 4 + 4 = 8 bytes of key, so the length cannot be the reason for the refusal.
         auto inner = std::make_unique<NxIndexCompoundMP>();
         (void)inner->AppendComponent(IntPath().release());
         auto c = std::make_unique<NxIndexCompoundMP>();
         (void)c->AppendComponent(IntPath().release());
         (void)c->AppendComponent(inner.release());
         return c;
       },
       ERR_NX_ILLEGAL_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = c.make();
    NxIndexSpec* spec = nullptr;
    // Counted anew for each case, so one case's outcome cannot hide another's.
    const int before = IndexCount();
    EXPECT_EQ(Create("refused", path.get(), spec), c.expected);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(IndexCount(), before);
  }
  // The limit is inclusive: 200 + 54 = 254 is still accepted.
  auto exact = std::make_unique<NxIndexCompoundMP>();
  ASSERT_EQ(exact->AppendComponent(StringPath(200).release()), 0);
  ASSERT_EQ(exact->AppendComponent(StringPath(54).release()), 0);
  NxIndexSpec* spec = nullptr;
  EXPECT_EQ(Create("exactly 254", exact.get(), spec), 0);
}

// Creates through the service, compares the node sizes with an index made directly in the file,
// then opens the same name a second time while the first spec is still open.
TEST_F(ServiceIndex, ACreatedIndexOpensAgainAndClosesItsSpec) {
  auto path = IntPath();
  NxIndexSpec* created = nullptr;
  ASSERT_EQ(Create("00100_member", path.get(), created), 0);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(world.service->IsIndexOpen(created));
  EXPECT_TRUE(created->IsValid());
  // Both node sizes default to 498 bytes.
  im_stat_t status;
  u16 members = 0;
  ASSERT_GE(world.service->GetDOZ()->ImStatus(world.Ctx(),
                                              static_cast<i16>(static_cast<NxDOZIndexSpec*>(created)->GetIM_Id()),
                                              nullptr, nullptr, &status, &members, nullptr, -1),
            0);
  // The node size is what a request of 498 bytes gives in this file.
  membdsc_t member = {};
  // The file may turn the requested 498 into another size, so the expected value comes from a
  // second index made with the same request, not from a constant. That index bypasses the service
  // and has no spec to close.
  member.typeId = NxLONG_T;
  member.length = 4;
  i16 direct = -1;
  ASSERT_EQ(world.service->GetDOZ()->ImCreate(world.Ctx(), "direct", 498, 498, NxIMP_NOT_UNIQUE, 14, 1,
                                              &member, &direct, 11),
            0);
  im_stat_t directStatus;
  ASSERT_GE(world.service->GetDOZ()->ImStatus(world.Ctx(), direct, nullptr, nullptr, &directStatus,
                                              &members, nullptr, -1),
            0);
  EXPECT_EQ(status.nodeSize, directStatus.nodeSize);
  EXPECT_EQ(status.dupNodeSize, directStatus.dupNodeSize);

  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 14;
  NxIndexSpec* opened = nullptr;
  ASSERT_EQ(world.service->OpenIndex(NxString("00100_member"), &context, opened), 0);
  ASSERT_NE(opened, nullptr);
  // Two specs of one index share its id, but each has its own cursor, so moving one does not move
  // the other.
  EXPECT_NE(static_cast<NxDOZIndexSpec*>(opened)->GetGlobalCRU(),
            static_cast<NxDOZIndexSpec*>(created)->GetGlobalCRU());
  EXPECT_EQ(static_cast<NxDOZIndexSpec*>(opened)->GetIM_Id(),
            static_cast<NxDOZIndexSpec*>(created)->GetIM_Id());
  // This spec was opened directly and is not on the world's list, so it is closed here. The call
  // also sets the caller's pointer to null.
  EXPECT_EQ(world.service->CloseIndex(opened), 0);
  EXPECT_EQ(opened, nullptr);
  NxIndexSpec* none = nullptr;
  EXPECT_EQ(world.service->CloseIndex(none), ERR_NX_INDEX_SPEC_INVALID);
  EXPECT_EQ(world.service->OpenIndex(NxString("absent"), &context, opened), ERR_NX_NO_INDEX);
  EXPECT_EQ(opened, nullptr);
}

// A null context and one without a key description give the same code, while the update context
// has a code of its own.
TEST_F(ServiceIndex, ContextsWithoutAMemberPathAreRefused) {
  NxIndexOpenContext empty;
  NxIndexSpec* spec = nullptr;
  EXPECT_EQ(world.service->CreateIndex(NxString("x"), nullptr, spec), ERR_NX_INDEX_OPEN_CONTEXT_INVALID);
  EXPECT_EQ(world.service->OpenIndex(NxString("x"), &empty, spec), ERR_NX_INDEX_OPEN_CONTEXT_INVALID);
  u16 changed = 0;
  NxIndexUpdateContext update;
  EXPECT_EQ(world.service->IsIndexChanged(NxString("x"), &update, changed),
            ERR_NX_INDEX_UPDATE_CONTEXT_INVALID);
  // This service never opened a session. The context it gets is complete, so the closed session is
  // the only reason left to refuse.
  NxBPlusTreeIndexService closed;
  auto path = IntPath();
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  EXPECT_EQ(closed.CreateIndex(NxString("x"), &context, spec), ERR_NX_INDEX_SESSION_CLOSED);
  EXPECT_EQ(spec, nullptr);
}

// The file keeps 29 characters of a name: a second name that agrees in
// those is the same index.
TEST_F(ServiceIndex, ANameTakenWithinItsFirst29CharactersIsRefused) {
  // The names are 30 characters long and differ only in the last, which the file does not keep.
  const std::string stem(29, 'n');
  auto path = IntPath();
  NxIndexSpec* first = nullptr;
  ASSERT_EQ(Create(stem + "A", path.get(), first), 0);
  const int before = IndexCount();
  NxIndexSpec* second = nullptr;
  EXPECT_EQ(Create(stem + "B", path.get(), second), ERR_NX_INDEX_EXISTS);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(IndexCount(), before);
}

// With a read-only resource current, CreateIndex turns into an open: a missing index gives
// ERR_NX_NO_ACCESS, an existing one gives 0 and a second spec.
TEST_F(ServiceIndex, AReadOnlyTransactionOpensInsteadOfCreating) {
  TestResource reader(&world.base);
  reader.SetOpenAccessMode(NxOPEN_READ);
  world.base.current = &reader;
  auto path = IntPath();
  NxIndexSpec* spec = nullptr;
  EXPECT_EQ(Create("not there", path.get(), spec), ERR_NX_NO_ACCESS);
  // Without a current resource the world's own context is used again, which lets the index really
  // be created.
  world.base.current = nullptr;
  ASSERT_EQ(Create("there", path.get(), spec), 0);
  world.base.current = &reader;
  NxIndexSpec* again = nullptr;
  EXPECT_EQ(Create("there", path.get(), again), 0);
  // The reader is local to this test and the world outlives it, so it must be detached before the
  // world closes.
  world.base.current = nullptr;
}

// The cache count of an index is read from the nearest of seven sections:
// per class within an index, per index, per database, each for the
// database and then its dictionary's schema, and the global keys.
TEST_F(ServiceIndex, TheNearestConfigurationSectionGivesTheCacheCount) {
  // Descriptions ready for work in a dictionary: their handles give them
  // without loading.
  NxClassDict dict;
  NxMetaPersClass cls;
  cls.SetTypeName(NxString("Person"));
  cls.SetState(NxREADYFORWORK);
  NxMetaTypeHandle owner(&cls);
  owner.SetDictionary(&dict);
  NxMetaPersClass byName;
  byName.SetTypeName(NxString("byName"));
  byName.SetState(NxREADYFORWORK);
  NxMetaTypeHandle handle(&byName);
  handle.SetDictionary(&dict);
  NxIdxMemberEntry entry;
  entry.indexName = NxString("byName");
  // Ordered from nearest to farthest; the position of a section is also the offset of the values
  // stored in it.
  const std::vector<std::string> sections = {
      "databases\\db\\indexes\\byName\\classes\\Person",
      "schemata\\dict\\indexes\\byName\\classes\\Person",
      "databases\\db\\indexes\\byName",
      "schemata\\dict\\indexes\\byName",
      "databases\\db",
      "schemata\\dict",
      "",
  };
  // Each round leaves out one more of the nearest sections. With nearest = 2, sections 2 to 6 hold
  // 102 to 106, and the member index has to read 102.
  for (size_t nearest = 0; nearest < sections.size(); ++nearest) {
    SCOPED_TRACE(sections[nearest]);
    // A scope for each round, because a section set in the round before would otherwise still win.
    ConfigScope scoped;
    for (size_t i = nearest; i < sections.size(); ++i) {
      scoped.Set(sections[i], "indexCacheCount", std::to_string(100 + i));
      scoped.Set(sections[i], "extentCacheCount", std::to_string(200 + i));
    }
    auto member = IntPath();
    member->owningClassHandle = &owner;
    // The sections are looked up by the entry's name, byName, and not by the name given to Create,
    // which changes each round because a taken name is refused.
    member->schemaEntry = &entry;
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(Create("member" + std::to_string(nearest), member.get(), spec), 0);
    EXPECT_EQ(Tree(spec)->indexMgr->nodeCache.CacheCount(), 100 + nearest);
    // An extent index is named by its class and has no class sections.
    auto extent = IntPath();
    extent->classHandle = &handle;
    ASSERT_EQ(Create("extent" + std::to_string(nearest), extent.get(), spec), 0);
    // The extent count comes from extentCacheCount. Sections 0 and 1 are for classes within an
    // index and are passed over, so the first two rounds both end at section 2 with 202; from
    // there on the values follow the round, as 204 for nearest = 4.
    EXPECT_EQ(Tree(spec)->indexMgr->nodeCache.CacheCount(), nearest < 2 ? 202u : 200 + nearest);
  }
}

TEST_F(ServiceIndex, ASignificanceThatChangedMarksTheIndexChanged) {
  auto twenty = StringPath(20);
  NxIndexSpec* spec = nullptr;
  ASSERT_EQ(Create("byText", twenty.get(), spec), 0);
  // The stored index is named to IsIndexChanged by this id, next to its name.
  const i16 id = static_cast<i16>(static_cast<NxDOZIndexSpec*>(spec)->GetIM_Id());
  struct Case {
    u8 significance;
    u16 expected;
  };
  // The index was stored with 20, so 20 counts as unchanged and 30 as changed. The call's own
  // result only has to be non-negative; the answer is in changed.
  for (const Case& c : {Case{20, 0}, Case{30, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.significance));
    auto path = StringPath(c.significance);
    NxIndexUpdateContext context;
    context.keyDescription = path.get();
    context.storedIndexId = id;
    u16 changed = 0;
    EXPECT_GE(world.service->IsIndexChanged(NxString("byText"), &context, changed), 0);
    EXPECT_EQ(changed, c.expected);
  }
  // A unique path where the stored index allows duplicates.
  auto unique = StringPath(20);
  // The significance is again 20, so uniqueness is the only difference that can mark the index as
  // changed.
  unique->flags &= static_cast<u8>(~NxIMP_NOT_UNIQUE);
  NxIndexUpdateContext context;
  context.keyDescription = unique.get();
  context.storedIndexId = id;
  u16 changed = 0;
  EXPECT_GE(world.service->IsIndexChanged(NxString("byText"), &context, changed), 0);
  EXPECT_EQ(changed, 1);
}

}  // namespace
}  // namespace service_test
