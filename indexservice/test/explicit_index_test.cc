// Explicit member indexing on real files: the keys an application gives
// for a member enter the member's explicit index through the storage
// manager, stores and deletes leave that index alone, a member path that
// names no explicit index changes nothing, the application removes an
// object's keys, a damaged secondary reference is refused, and the keys
// are committed (also after a reopen) or aborted with their storage
// transaction.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxsecref.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

constexpr short kByNote = 1;

class ExplicitIndex : public PathsTest {
 protected:
  static int StoreNoted(World& w, NxRef& ref) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(&w.resource, ref, OneSetBytes(static_cast<i32>(ref.oid.L), {}));
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                  bucket);
    });
  }
  // The words as keys of the object through the storage manager's
  // explicit indexing of the member path; the secondary reference's stored
  // form, cut to `storedLength` bytes when given.
  static int IndexWords(World& w, NxRef& ref, const char* member,
                        const std::vector<std::string>& words, u32 storedLength = 0) {
    NxMultipleIndexDataStream keys(0);
    for (const std::string& word : words) {
      if (keys.Append(word.data(), static_cast<u32>(word.size())) != 0) return ERR_NX_MEMORY;
    }
    NxSecRef owner;
    (void)owner.Init(DefaultTypeMgr(nullptr), ref);  // always 0
    NxSimpleIndexDataStream secondary(0, owner.stored,
                                      storedLength != 0 ? storedLength : owner.storedLength);
    return w.admin->_rp_IndexMember(ref, NxString(member), &keys, &secondary);
  }
  static int UnIndexWords(World& w, NxRef& ref) {
    NxSecRef owner;
    (void)owner.Init(DefaultTypeMgr(nullptr), ref);  // always 0
    NxSimpleIndexDataStream secondary(0, owner.stored, owner.storedLength);
    return w.admin->_rp_UnIndexMember(ref, NxString("note"), &secondary);
  }
  // The objects with entries in the explicit index, once per entry (the
  // B+-tree service is no text index: it compares these keys as equal).
  static std::multiset<u32> Notes(World& w) {
    std::multiset<u32> owners;
    for (const auto& [key, owner] : Keys(w, kByNote, kNoted)) owners.insert(owner);
    return owners;
  }
};

TEST_F(ExplicitIndex, TheApplicationsKeysEnterTheMembersIndexAndStoresLeaveItAlone) {
  std::unique_ptr<World> w = Made();
  NxRef one = NodeRef(1, kNoted);
  NxRef two = NodeRef(2, kNoted);
  NxRef three = NodeRef(3, kNoted);
  ASSERT_EQ(StoreNoted(*w, one), 0);
  ASSERT_EQ(StoreNoted(*w, two), 0);
  ASSERT_EQ(StoreNoted(*w, three), 0);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{}) << "a store keeps no explicit index";

  ASSERT_EQ(InTransaction(*w, [&] { return IndexWords(*w, one, "note", {"red"}); }), 0);
  ASSERT_EQ(InTransaction(*w, [&] { return IndexWords(*w, two, "note", {"fox"}); }), 0);
  const std::multiset<u32> indexed = {1, 2};
  EXPECT_EQ(Notes(*w), indexed);

  struct Case {
    const char* name;
    const char* member;
    u32 storedLength;
    int expected;
  };
  const Case cases[] = {
      {"a member without an explicit index", "other", 0, 0},
      {"a secondary reference cut short", "note", 5, ERR_NX_ILLEGAL_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InTransaction(*w, [&] {
                return IndexWords(*w, one, c.member, {"blue"}, c.storedLength);
              }),
              c.expected);
    EXPECT_EQ(Notes(*w), indexed);
  }

  ASSERT_GE(w->Begin(), 0);
  ASSERT_EQ(IndexWords(*w, three, "note", {"green"}), 0);
  ASSERT_GE(w->Abort(), 0);
  EXPECT_EQ(Notes(*w), indexed) << "an aborted transaction's keys";

  w.reset();
  w = Reopened();
  EXPECT_EQ(Notes(*w), indexed) << "after a reopen";
  ASSERT_EQ(Delete(*w, two, NxFLAT), 0);
  EXPECT_EQ(Notes(*w), indexed) << "a delete keeps no explicit index";
  EXPECT_EQ(ExtentCount(*w, kNoted), 2);
  EXPECT_EQ(InTransaction(*w, [&] { return UnIndexWords(*w, one); }), 0);
  EXPECT_TRUE(w->Settled(2));
}

}  // namespace
}  // namespace paths_test
