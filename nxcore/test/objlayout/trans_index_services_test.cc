// The transaction's index-service list and the hashed difference list.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxmemfilecontainer.h"
#include "nxcore/inc/nxhashdifflist.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "nxcore/inc/nxtransindexservices.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace {

// A service that tells whether it has transactions and records the
// transaction calls it gets, each answering a set result.
class FakeService : public NxStubIndexService {
 public:
  // The journal is borrowed and may be shared, so lines from several services land in one sequence
  // and show the order in which they were called.
  FakeService(std::string name, int hasTransactions, std::vector<std::string>* journal)
      : NxStubIndexService(1), name_(std::move(name)), has_(hasTransactions), journal_(journal) {}
  int HasTransactions() override { return has_; }
  int CommitTransaction(NxTransactionResource*) override { return Record("commit"); }
  int AbortTransaction(NxTransactionResource*) override { return Record("abort"); }
  int DeleteTransaction(NxTransactionResource*) override { return Record("clean"); }
  int result = 0;

 private:
  // The line is written before the set result is returned, so a call that fails still shows in the
  // journal. The single space between name and action is what Listed() cuts at, so a service name
  // must hold no space.
  int Record(const char* what) {
    journal_->push_back(name_ + " " + what);
    return result;
  }
  std::string name_;
  int has_;
  std::vector<std::string>* journal_;
};

class TransIndexServices : public ::testing::Test {
 protected:
  std::vector<std::string> journal_;
  FakeService a_{"a", 1, &journal_}, b_{"b", 1, &journal_}, c_{"c", 1, &journal_};
  FakeService plain_{"plain", 0, &journal_};
  nxtest::FakeResource resource_;
  // Declared after the services, so it is destroyed before the objects whose pointers it was
  // given.
  NxTransIndexServiceList list_{4};

  // The listed services' names in list order.
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    // Clean serves as the probe, since each service it reaches writes one line. Clearing first
    // keeps earlier calls out of the names, and clearing again at the end hides the probe from the
    // caller.
    journal_.clear();
    (void)list_.Clean(&resource_);
    for (const std::string& line : journal_) names.push_back(line.substr(0, line.find(' ')));
    journal_.clear();
    return names;
  }
};

TEST_F(TransIndexServices, ATransactionalServiceIsListedOnceAndAPlainOneNever) {
  EXPECT_EQ(list_.Register(&b_), 0);
  // Registering the same service again answers 0 as well, so only the count below shows that no
  // second entry was made.
  EXPECT_EQ(list_.Register(&b_), 0);
  EXPECT_EQ(list_.Register(&plain_), 0);
  EXPECT_EQ(list_.GetCount(), 1u);
  EXPECT_EQ(list_.GetService(0), &b_);
  // Taking out a service without transactions succeeds although it was never listed, while a_,
  // which has transactions but was not registered, gets an error.
  EXPECT_EQ(list_.Deregister(&plain_), 0);
  EXPECT_EQ(list_.Deregister(&a_), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list_.Deregister(&b_), 0);
  EXPECT_EQ(list_.GetCount(), 0u);
}

TEST_F(TransIndexServices, ServicesAreKeptInAddressOrder) {
  // Registered as c, a, b, which differs from the members' address order a, b, c, so a list that
  // merely appended would fail here.
  for (FakeService* s : {&c_, &a_, &b_}) ASSERT_EQ(list_.Register(s), 0);
  std::vector<FakeService*> byAddress = {&a_, &b_, &c_};
  std::sort(byAddress.begin(), byAddress.end(), std::less<FakeService*>());
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(list_.GetService(i), byAddress[i]);
}

TEST_F(TransIndexServices, EveryServiceEndsItsTransactionAndTheFirstFailureIsReported) {
  for (FakeService* s : {&a_, &b_, &c_}) ASSERT_EQ(list_.Register(s), 0);
  // Read before any failure is set. The test then works with list positions and does not depend on
  // which service comes first.
  const std::vector<std::string> order = Listed();
  ASSERT_EQ(order.size(), 3u);
  // The second service in list order fails, and so does the third later.
  FakeService* byName[] = {&a_, &b_, &c_};
  // The one-letter name gives the array index: "c" minus 'a' is 2, which is &c_.
  FakeService* second = byName[order[1][0] - 'a'];
  FakeService* third = byName[order[2][0] - 'a'];
  // The two codes differ, so the answer shows whether the first failure was kept or a later one
  // replaced it.
  second->result = ERR_NX_INDEX_SERVICE_INVALID;
  third->result = ERR_NX_INTERNAL_ERROR;
  struct Step {
    const char* name;
    int (NxTransIndexServiceList::*call)(NxTransactionResource*);
  };
  for (const Step& step : {Step{"commit", &NxTransIndexServiceList::Commit},
                           Step{"abort", &NxTransIndexServiceList::Abort},
                           Step{"clean", &NxTransIndexServiceList::Clean}}) {
    SCOPED_TRACE(step.name);
    journal_.clear();
    EXPECT_EQ((list_.*step.call)(&resource_), ERR_NX_INDEX_SERVICE_INVALID);
    ASSERT_EQ(journal_.size(), 3u);  // the third is still called
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(journal_[i], order[i] + " " + step.name);
  }
}

// --- The hashed difference list -----------------------------------------------

// Keys of 4 bytes stored back to back in a memory file.
struct KeyFile {
  // Key i goes to byte offset i * 4 in the machine's own byte order, so the third key starts at 8.
  // An empty vector writes nothing.
  explicit KeyFile(const std::vector<u32>& keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      (void)file.Put(reinterpret_cast<const u8*>(&keys[i]), static_cast<int>(i * 4), 4);
    }
  }
  MemFile file;
};

// A target that records the keys it receives and from which side.
class KeyRecorder : public NxVContainer {
 public:
  KeyRecorder() : NxVContainer(4, 0) {}
  // The low bit of the side value selects the vector: 1 means inserted, while a clear bit or a
  // null side means deleted.
  int InsertElement(NxVIterator* source, NxVIterator*, u16, NxVParameter* side) override {
    int status = 0;
    u32 key = 0;
    std::memcpy(&key, source->GetElement(status, nullptr), 4);
    (side != nullptr && (side->GetWord() & 1) != 0 ? inserted : deleted).push_back(key);
    return 0;
  }
  std::vector<u32> inserted, deleted;
};

// The expected deleted and inserted keys must be given in ascending order, because the recorded
// ones are sorted before the comparison. The result is 1 when the sides differ and 0 when they
// match.
struct DiffCase {
  const char* name;
  std::vector<u32> oldKeys, newKeys;
  std::vector<u32> deleted, inserted;
  int result;
};

TEST(HashDiffList, FindsTheKeysAddedAndRemoved) {
  NxTypeMgr typeMgr(NxRECENT_TMGR_VERSION);
  NxTypeMgr* types = &typeMgr;
  // Position plays no part, but the number of occurrences does: from {4,4,9} to {4,9,9}, one 4 is
  // left over on the old side and one 9 on the new side.
  const DiffCase cases[] = {
      {"{a,b} to {b,c}", {'a', 'b'}, {'b', 'c'}, {'a'}, {'c'}, 1},
      {"same keys moved", {1, 2, 3}, {3, 1, 2}, {}, {}, 0},
      {"both empty", {}, {}, {}, {}, 0},
      {"all new", {}, {5, 6}, {}, {5, 6}, 1},
      {"all gone", {7}, {}, {7}, {}, 1},
      {"a repeated key counts", {4, 4, 9}, {4, 9, 9}, {4}, {9}, 1},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFile oldFile(c.oldKeys), newFile(c.newKeys);
    NxMemFileContainer oldKeys(&oldFile.file, 4, static_cast<u32>(c.oldKeys.size()));
    NxMemFileContainer newKeys(&newFile.file, 4, static_cast<u32>(c.newKeys.size()));
    NxMemFileIterator oldIt(nullptr, &oldKeys), newIt(nullptr, &newKeys);
    KeyRecorder target;
    NxVContainerHashDiffer differ(types, NxU4B_T, 4, 1);
    // One recorder takes both outputs, so a key's side is known only from the parameter passed
    // with it.
    EXPECT_EQ(differ.Diff(&oldIt, &newIt, &target, &target, 0.1), c.result);
    std::sort(target.deleted.begin(), target.deleted.end());
    std::sort(target.inserted.begin(), target.inserted.end());
    EXPECT_EQ(target.deleted, c.deleted);
    EXPECT_EQ(target.inserted, c.inserted);
  }
}

TEST(HashDiffList, TheWorkingListCountsFindsAndRemovesKeys) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  NxHashDiffList list(&types, NxU4B_T, 4, 1);
  NxHashDiffListIterator work(nullptr, &list);
  EXPECT_EQ(work.First(), NxVIT_BEFORE_FIRST);
  // Enough keys to make the table grow while they go in.
  std::vector<u32> keys;
  // The multiples are distinct and stay far below the u32 limit (the largest is 783981), so every
  // search before an insert must miss. The first key is 0, which has to work like any other.
  for (u32 k = 0; k < 100; ++k) keys.push_back(k * 7919);
  KeyFile file(keys);
  NxMemFileContainer view(&file.file, 4, static_cast<u32>(keys.size()));
  NxMemFileIterator it(nullptr, &view);
  NxVParameter newSide(1);
  int rc = it.First();
  for (int i = 0; rc == 0; ++i, rc = it.Next()) {
    ASSERT_EQ(work.SearchElement(&it, 0, nullptr), ERR_NXC_NOT_FOUND);
    ASSERT_EQ(work.InsertElement(&it, 0, i % 2 == 0 ? &newSide : nullptr), 0);
    int status = 0;
    // The count is signed by side: an insert with newSide leaves 1, and one with a null side
    // leaves -1.
    EXPECT_EQ(work.GetCount(status), i % 2 == 0 ? 1 : -1);
  }
  u32 walked = 0;
  // Entries with a negative count are walked too, so the total equals the number of keys. It would
  // also expose a fill loop that stopped early.
  for (rc = work.First(); rc == 0; rc = work.Next()) ++walked;
  EXPECT_EQ(rc, NxVIT_AFTER_LAST);
  EXPECT_EQ(walked, keys.size());
  // Every key is found again, and removing one makes it absent.
  ASSERT_EQ(it.First(), 0);
  // The search also positions the iterator: GetKey and DeleteElement below are given no key and
  // act on the entry found here.
  ASSERT_EQ(work.SearchElement(&it, 0, nullptr), 0);
  int status = 0;
  u32 first = 0;
  std::memcpy(&first, work.GetKey(status, nullptr), 4);
  EXPECT_EQ(first, keys[0]);
  ASSERT_EQ(work.DeleteElement(0, nullptr), 0);
  EXPECT_EQ(work.SearchElement(&it, 0, nullptr), ERR_NXC_NOT_FOUND);
  // After the failed search there is no current entry, so the key is null and the status turns
  // negative.
  EXPECT_EQ(work.GetKey(status, nullptr), nullptr);
  EXPECT_LT(status, 0);
  EXPECT_EQ(list.Clear(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(work.First(), NxVIT_BEFORE_FIRST);
}

}  // namespace
