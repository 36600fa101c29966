// Index preparation against the key length the index service accepts: a
// member key, a compound key and a path's own significance are measured
// against the service the entries' database knows by their service name,
// and against 254 when that service does not tell.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxdictset.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/schema/link_dict.h"

namespace nxtest {
namespace {

// An entry bound to a transaction resource of the test database, as an
// entry loaded from its dictionary is bound to the dictionary's.
template <class Entry>
class BoundEntry : public Entry {
 public:
  explicit BoundEntry(NxTransactionResource* resource) { this->binding = resource; }
  void Unbind() { this->binding = nullptr; }
};

class IndexKeyLength : public LocalBucketTest {
 public:
  // Entries of the test database, for the table of cases.
  NxIdxEntry* Member(const char* member, short significance) {
    auto* entry = new BoundEntry<NxIdxMemberEntry>(&txn_.resource);
    unbind_.push_back([entry] { entry->Unbind(); });
    entry->membername = member;
    entry->SetSignificance(significance);
    return entry;
  }
  NxIdxEntry* Compound(std::vector<NxIdxEntry*> parts) {
    auto* entry = new BoundEntry<NxIdxCompoundEntry>(&txn_.resource);
    unbind_.push_back([entry] { entry->Unbind(); });
    for (NxIdxEntry* p : parts) EXPECT_EQ(entry->Append(p), 0);
    return entry;
  }

 protected:
  void SetUp() override {
    cls_ = dict_.PersClass("Owner", 130);
    dict_.Basic(cls_, "name", NxSTRING_T);
    dict_.Basic(cls_, "first", NxSTRING_T);
    dict_.Basic(cls_, "second", NxSTRING_T);
    dict_.Basic(cls_, "age", Nx4B_T);
    ASSERT_EQ(cls_->Prepare(), 0);
    // The service answers for its session.
    NxIndexService* service = nullptr;
    ASSERT_EQ(base_.admin.OpenIndexSession(NxString(DEFINDEXNAME), service, 0), 0);
  }

  // Links a definition with the root entry to the class and prepares it.
  int Prepare(const char* name, NxIdxEntry* root) {
    NxIndexDesc* link = nxtest::LinkIndex(cls_, name, root, "Owner");
    EXPECT_NE(link, nullptr);
    return link != nullptr ? link->Prepare(cls_) : ERR_NX_ILLEGAL_USE;
  }
  NxIndexMP* PathNamed(const char* index) {
    NxIndexMP* path = nullptr;
    for (int pos = 0; cls_->GetDefIdxParm(path, pos, NxSTART) == 0; ++pos) {
      if (path->GetIndexName() == index) return path;
    }
    return nullptr;
  }

  // The resource goes before the class that owns the entries.
  void TearDown() override {
    for (auto& unbind : unbind_) unbind();
  }

  BucketTxn txn_{&base_};
  NxMetaPersClass* cls_ = nullptr;
  std::vector<std::function<void()>> unbind_;
};

// A string key takes its significance plus the 6 bytes of an empty string.
TEST_F(IndexKeyLength, KeysAreMeasuredAgainstTheServicesLimit) {
  const struct {
    const char* what;
    u16 limit;  // the service's answer; 0 its own (254)
    std::function<NxIdxEntry*(IndexKeyLength&)> root;
    int rc;
  } cases[] = {
      {"a string of 120 at 100", 100, [](IndexKeyLength& t) { return t.Member("name", 120); },
       ERR_NX_SIGNIFICANCE},
      {"a string of 90 at 100", 100, [](IndexKeyLength& t) { return t.Member("name", 90); }, 0},
      {"a string of 120 at the service's own 254", 0,
       [](IndexKeyLength& t) { return t.Member("name", 120); }, 0},
      {"a compound of two 60-byte strings at 100", 100,
       [](IndexKeyLength& t) {
         return t.Compound({t.Member("first", 54), t.Member("second", 54)});
       },
       ERR_NX_SIGNIFICANCE},
      {"a compound of two 60-byte strings at 254", 0,
       [](IndexKeyLength& t) {
         return t.Compound({t.Member("first", 54), t.Member("second", 54)});
       },
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base_.admin.service.maxKeyLength = c.limit;
    const std::string name = "index" + std::to_string(++n);
    EXPECT_EQ(Prepare(name.c_str(), c.root(*this)), c.rc);
    EXPECT_EQ(PathNamed(name.c_str()) != nullptr, c.rc == 0) << "a refused index leaves no path";
  }
}

TEST_F(IndexKeyLength, TheLimitIsTheServicesAnswerOr254) {
  NxIdxEntry* bound = Member("name", 10);
  NxIdxMemberEntry unbound;
  bound->serviceName = DEFINDEXNAME;
  unbound.serviceName = DEFINDEXNAME;
  base_.admin.service.maxKeyLength = 100;
  EXPECT_EQ(bound->GetMaxKeyLength(), 100);
  EXPECT_EQ(unbound.GetMaxKeyLength(), NxINDEX_MAX_KEYLEN) << "no database to ask";
  base_.admin.service.answersStatus = false;
  EXPECT_EQ(bound->GetMaxKeyLength(), NxINDEX_MAX_KEYLEN) << "a service that answers no status";
  base_.admin.service.answersStatus = true;
  // A path without its own significance takes the whole limit.
  ASSERT_EQ(Prepare("byName", bound), 0);
  NxIndexMP* path = PathNamed("byName");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->GetMaxKeyLength(), 100);
  ASSERT_EQ(path->SetSignificance(0), 0);
  EXPECT_EQ(path->significance, 100);
}

}  // namespace
}  // namespace nxtest
