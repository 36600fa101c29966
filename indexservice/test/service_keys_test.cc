// The entries of several objects at once: DeleteKeys removes every entry
// of the objects a container holds, FindKeys collects their keys or, in
// the surrogate index, completes their references; the container finds
// references by the parts of the object id its index uses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "indexservice/service_container.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

NxTypeMgr& Types() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return types;
}

NxRef Ref(u32 n, u16 classNumber = 100) {
  NxRef ref;
  ref.oid.B = n;
  ref.oid.L = n;
  ref.oid.H = 0;
  ref.D = 0;
  ref.clid = NxClassId(classNumber, 0);
  return ref;
}

template <class T>
std::string Stored(char type, const T& value) {
  std::string bytes(Types().DiskLenGet(type, &value, 1, 1), '\0');
  (void)Types().Store(type, bytes.data(), &value, 1, 1);
  return bytes;
}

class ServiceKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
    ASSERT_EQ(world.CreateMemberIndex("member", member), 0);
    ASSERT_EQ(world.CreateSurrogateIndex(surrogate), 0);
    // Objects 1 to 4; object 2 is indexed under two keys.
    for (u32 n = 1; n <= 4; ++n) {
      Strings keys(n == 2 ? std::vector<std::string>{Key(20), Key(21)} : std::vector<std::string>{Key(10 * n)});
      Strings data({Stored(NxREF_T, Ref(n))});
      ASSERT_EQ(world.service->InsertData(member, keys.get(), data.get()), 0);
      Strings oid({Stored(NxOBJID_T, Ref(n).oid)}), clid({Stored(NxCLID_T, NxClassId(static_cast<u16>(100 + n), 0))});
      ASSERT_EQ(world.service->InsertData(surrogate, oid.get(), clid.get()), 0);
    }
  }
  std::unique_ptr<NxIndexDataStreamContainer> Container(NxIndexSpec* spec) {
    NxIndexDataStreamContainer* made = nullptr;
    EXPECT_EQ(world.service->MakeDataContainer(spec, made), 0);
    return std::unique_ptr<NxIndexDataStreamContainer>(made);
  }
  // The objects of the member index, by the data of its entries.
  std::vector<std::string> MemberKeys() {
    int rc = 0;
    std::vector<std::string> keys;
    for (const auto& [key, datum] : world.Entries(member, rc)) keys.push_back(key);
    EXPECT_EQ(rc, 0);
    return keys;
  }

  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world{dir.path()};
  NxIndexSpec* member = nullptr;
  NxIndexSpec* surrogate = nullptr;
};

TEST_F(ServiceKeys, DeleteKeysRemovesEveryEntryOfTheHeldObjects) {
  auto objects = Container(member);
  ASSERT_EQ(objects->AddData(Ref(2), nullptr), 0);
  ASSERT_EQ(objects->AddData(Ref(4), nullptr), 0);
  const u16 before = static_cast<NxDOZIndexSpec*>(member)->GetVersion();
  EXPECT_EQ(world.service->DeleteKeys(member, *objects), 0);
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{Key(10), Key(30)}));
  EXPECT_EQ(static_cast<NxDOZIndexSpec*>(member)->GetVersion(), before + 3);  // one per entry

  auto none = Container(member);
  EXPECT_EQ(world.service->DeleteKeys(member, *none), 0);
  EXPECT_EQ(world.Count(member), 2);
}

// A container made for the surrogate index finds references by their
// block id; the member index's walk finds them in a copy by the other
// parts.
TEST_F(ServiceKeys, AContainerOfTheOtherKindIsCopiedForTheWalk) {
  auto objects = Container(surrogate);
  ASSERT_EQ(objects->AddData(Ref(1), nullptr), 0);
  ASSERT_EQ(objects->AddData(Ref(2), nullptr), 0);
  EXPECT_EQ(world.service->DeleteKeys(member, *objects), 0);
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{Key(30), Key(40)}));
  EXPECT_EQ(objects->GetNumData(), 2u);  // the caller's container is unchanged

  EXPECT_EQ(world.service->DeleteKeys(surrogate, *objects), 0);
  EXPECT_EQ(world.Count(surrogate), 2);
}

TEST_F(ServiceKeys, FindKeysAppendsTheKeysOfEachObjectToItsStream) {
  auto objects = Container(member);
  Strings two({}), three({});
  ASSERT_EQ(objects->AddData(Ref(2), two.get()), 0);
  ASSERT_EQ(objects->AddData(Ref(3), three.get()), 0);
  ASSERT_EQ(world.service->FindKeys(*objects), 0);
  ASSERT_EQ(two.get()->GetCount(), 2u);
  ASSERT_EQ(three.get()->GetCount(), 1u);
  void* bytes = nullptr;
  u32 length = 0;
  ASSERT_EQ(three.get()->Get(bytes, length, 0), 0);
  EXPECT_EQ(std::string(static_cast<char*>(bytes), length), Key(30));
  EXPECT_EQ(world.Count(member), 5);  // nothing removed
}

TEST_F(ServiceKeys, FindKeysOnTheSurrogateIndexCompletesTheReferences) {
  auto objects = Container(surrogate);
  NxRef byBlock;  // only the block id is known
  byBlock.oid.B = 3;
  byBlock.oid.L = 0;
  byBlock.oid.H = 0;
  ASSERT_EQ(objects->AddData(byBlock, nullptr), 0);
  ASSERT_EQ(world.service->FindKeys(*objects), 0);
  NxRef* held = objects->GetData(0u);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->oid.L, 3u);
  EXPECT_EQ(held->clid.classNumber, 103);
}

TEST_F(ServiceKeys, ContainersFindReferencesByTheirIndexsParts) {
  NxIndexDataStreamContainer* none = nullptr;
  EXPECT_EQ(world.service->MakeDataContainer(nullptr, none), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(none, nullptr);

  auto byObject = Container(member);
  Strings stream({});
  ASSERT_EQ(byObject->AddData(Ref(5), stream.get()), 0);
  NxRef otherBlock = Ref(5);
  otherBlock.oid.B = 77;  // the member index's container ignores the block id
  NxIndexDataStream* found = nullptr;
  EXPECT_EQ(byObject->FindData(otherBlock, found), 0);
  EXPECT_EQ(found, stream.get());
  NxRef otherPart = Ref(5);
  otherPart.D = 1;
  EXPECT_EQ(byObject->FindData(otherPart, found), -1);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(byObject->GetIndexSpec(), member);

  auto byBlock = Container(surrogate);
  ASSERT_EQ(byBlock->AddData(Ref(5), nullptr), 0);
  NxRef sameBlock = Ref(6);
  sameBlock.oid.B = 5;
  EXPECT_NE(byBlock->GetData(sameBlock), nullptr);
  EXPECT_EQ(byBlock->RemoveData(sameBlock, found), 0);
  EXPECT_EQ(byBlock->GetNumData(), 0u);
  EXPECT_EQ(byBlock->RemoveData(sameBlock, found), -1);
}

}  // namespace
}  // namespace service_test
