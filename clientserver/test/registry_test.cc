// The registry of a served database's objects on a local test database in
// server mode: counted ids and their wrap, transactions that own their
// services and cursors, the clean-up at a transaction's end, and ids by
// name with a bucket opened on demand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientserver/com_reg_mgr.h"
#include "inc/nxfilterdata.h"
#include "inc/nxposition.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"

namespace nxtest {
namespace {

// What the services and buckets of a test reported, in order.
using Log = std::vector<std::string>;

// A named service that logs its destruction.
class NamedService : public NxComReg {
 public:
  NamedService(NxBase* base, u16 kind, std::string name, Log* log = nullptr)
      : NxComReg(base, kind), name_(std::move(name)), log_(log) {}
  ~NamedService() override {
    if (log_ != nullptr) log_->push_back("destroyed " + name_);
  }
  int GetName1(NxString& name) override {
    name = NxString(name_.c_str());
    return 0;
  }

 private:
  std::string name_;
  Log* log_;
};

// A cursor that logs its destruction.
class LoggedCursor : public NxLocalBucketCru {
 public:
  LoggedCursor(NxBase* base, NxTransactionResource* resource, std::string name, Log* log)
      : NxLocalBucketCru(base, resource), name_(std::move(name)), log_(log) {}
  ~LoggedCursor() override {
    if (log_ != nullptr) log_->push_back("destroyed " + name_);
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  Log* log_;
};

// A bucket that logs the cursors handed back to it and asks for them to
// be destroyed.
class LoggingBucket : public NxLocalBucket {
 public:
  LoggingBucket(NxBase* base, NxMetaPersClass* cls, Log* log) : NxLocalBucket(base, cls), log_(log) {}
  int DeletePositionSpec(NxPositionSpec* spec) override {
    auto* cursor = dynamic_cast<LoggedCursor*>(spec);
    log_->push_back("handed " + (cursor != nullptr ? cursor->Name() : std::string("?")));
    return 1;
  }

 private:
  Log* log_;
};

// The test database, served: its buckets register themselves.
class ServedBase : public BucketBase {
 public:
  explicit ServedBase(NxClassDict* dictionary) : BucketBase(dictionary) {}
  NxCommMode GetCommMode() const override { return NxCM_SERVER; }
};

class Registry : public ::testing::Test {
 protected:
  Registry() {
    types_ = EnsureDefaultTypeMgr();
    registry_ = std::make_unique<NxComRegMgr>(&base_);
    base_.SetNxCRMgr(registry_.get());
  }
  ~Registry() override {
    (void)base_.manager.CloseBuckets();
    base_.SetNxCRMgr(nullptr);
  }
  NxMetaPersClass* Class(const char* name, u16 number,
                         const std::vector<std::pair<const char*, const char*>>& indexes = {}) {
    return AddClass(dict_, name, number, NxCREATEABLE, indexes);
  }
  NxComReg* Find(u64 id, NxTransaction* transaction = nullptr) {
    NxComReg* found = nullptr;
    return registry_->GetService(id, found, 1, 0, transaction) == 0 ? found : nullptr;
  }

  NxTypeMgr* types_;
  LinkDict dict_;
  ServedBase base_{&dict_};
  std::unique_ptr<NxComRegMgr> registry_;
};

TEST_F(Registry, IdsAreCountedFromTwoAndNameNoAddress) {
  NxComReg* found = nullptr;
  EXPECT_EQ(registry_->GetService(0, found, 1, 0, nullptr), ERR_NXC_NO_SERVICE);
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(registry_->GetService(1, found, 1, 0, nullptr), 0);
  EXPECT_EQ(found, registry_->GetRegistrationService());
  EXPECT_EQ(registry_->GetService(2, found, 1, 0, nullptr), ERR_NXC_NO_SERVICE);

  std::vector<std::unique_ptr<NamedService>> services;
  for (int i = 0; i < 5; ++i) {
    services.push_back(std::make_unique<NamedService>(&base_, 0x7000, "s" + std::to_string(i)));
    ASSERT_EQ(services.back()->Register(nullptr), 0);
    const u64 id = services.back()->GetClRegId();
    EXPECT_EQ(id, static_cast<u64>(2 + i));
    EXPECT_NE(id, reinterpret_cast<uintptr_t>(services.back().get()));
    EXPECT_EQ(Find(id), services.back().get());
  }
  // An id freed is not handed out again before the counter comes round.
  ASSERT_EQ(services[0]->UnRegister(), 0);
  EXPECT_EQ(services[0]->GetClRegId(), 0u);
  EXPECT_EQ(Find(2), nullptr);
  NamedService later(&base_, 0x7000, "later");
  ASSERT_EQ(later.Register(nullptr), 0);
  EXPECT_EQ(later.GetClRegId(), 7u);
  for (auto& service : services) (void)service->UnRegister();
  (void)later.UnRegister();
}

TEST_F(Registry, AfterTheWrapIdsStillHeldAreSkipped) {
  NamedService two(&base_, 0x7000, "two");
  NamedService three(&base_, 0x7000, "three");
  ASSERT_EQ(two.Register(nullptr), 0);
  ASSERT_EQ(three.Register(nullptr), 0);
  registry_->SetIdCounter(0xFFFFFFFEu);
  NamedService top(&base_, 0x7000, "top");
  NamedService wrapped(&base_, 0x7000, "wrapped");
  ASSERT_EQ(top.Register(nullptr), 0);
  ASSERT_EQ(wrapped.Register(nullptr), 0);
  EXPECT_EQ(top.GetClRegId(), 0xFFFFFFFFu);
  EXPECT_EQ(wrapped.GetClRegId(), 4u);  // 0 and 1 are never given, 2 and 3 are held
  EXPECT_EQ(Find(2), &two);
  EXPECT_EQ(Find(3), &three);
  // Once freed, an id is given again when the counter reaches it.
  ASSERT_EQ(two.UnRegister(), 0);
  registry_->SetIdCounter(0xFFFFFFFFu);
  NamedService again(&base_, 0x7000, "again");
  ASSERT_EQ(again.Register(nullptr), 0);
  EXPECT_EQ(again.GetClRegId(), 2u);
  for (NamedService* s : {&three, &top, &wrapped, &again}) EXPECT_EQ(s->UnRegister(), 0);
}

TEST_F(Registry, AServiceOfATransactionLeavesOnlyForThatTransaction) {
  BucketTxn t(&base_);
  BucketTxn u(&base_);
  NamedService service(&base_, 0x7000, "owned");
  ASSERT_EQ(registry_->RegisterService(&service, &t.txn), 0);
  const u64 id = service.GetClRegId();
  EXPECT_EQ(registry_->UnRegisterService(&service, &u.txn), ERR_NXC_NO_SERVICE);
  EXPECT_EQ(service.GetClRegId(), id);
  NxComReg* found = nullptr;
  EXPECT_EQ(registry_->GetService(id, found, 1, 1, &u.txn), ERR_NXC_NO_SERVICE);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(Find(id), &service) << "a plain look-up of a named service still finds it";
  EXPECT_EQ(registry_->UnRegisterService(&service, &t.txn), 0);
  EXPECT_EQ(service.GetClRegId(), 0u);
  EXPECT_EQ(Find(id), nullptr);
  EXPECT_EQ(registry_->UnRegisterService(&service, nullptr), ERR_NXC_NO_SERVICE);
}

TEST_F(Registry, AClientCannotReachAnotherClientsCursor) {
  BucketTxn a(&base_);
  BucketTxn b(&base_);
  LoggedCursor cursor(&base_, &a.resource, "a's", nullptr);
  const u64 id = cursor.GetClRegId();
  ASSERT_NE(id, 0u);
  const struct {
    const char* who;
    NxTransaction* transaction;
    u16 take;
  } refused[] = {{"b", &b.txn, 0}, {"b, taking", &b.txn, 1}, {"no transaction", nullptr, 0},
                 {"no transaction, taking", nullptr, 1}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.who);
    NxComReg* found = reinterpret_cast<NxComReg*>(&cursor);
    EXPECT_EQ(registry_->GetService(id, found, 1, c.take, c.transaction), ERR_NXC_NO_SERVICE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(cursor.GetClRegId(), id);
  }
  EXPECT_EQ(Find(id, &a.txn), &cursor);
  NxComReg* taken = nullptr;
  ASSERT_EQ(registry_->GetService(id, taken, 1, 1, &a.txn), 0);
  EXPECT_EQ(taken, &cursor);
  EXPECT_EQ(cursor.GetClRegId(), 0u);
  EXPECT_EQ(Find(id, &a.txn), nullptr);
}

TEST_F(Registry, CleanDestroysATransactionsServicesFilterCursorsFirst) {
  Log log;
  LoggingBucket bucket(&base_, Class("Item", 140), &log);
  BucketTxn t(&base_);
  BucketTxn other(&base_);
  auto* service = new NamedService(&base_, 0x7000, "service", &log);
  ASSERT_EQ(registry_->RegisterService(service, &t.txn), 0);
  auto* plain = new LoggedCursor(&base_, &t.resource, "plain", &log);
  plain->bucket = &bucket;
  auto* filter = new LoggedCursor(&base_, &t.resource, "filter", &log);
  filter->bucket = &bucket;
  filter->filter = new NxBaseFilterData(filter);
  new LoggedCursor(&base_, &t.resource, "loose", &log);  // no bucket; the registry holds it
  LoggedCursor others(&base_, &other.resource, "other's", &log);
  others.bucket = &bucket;

  // Cursors only: the filter's first; the service stays.
  EXPECT_EQ(registry_->Clean(NxSERVICE_BUCKET_CURSOR, &t.resource), 3);
  EXPECT_EQ(log, (Log{"handed filter", "destroyed filter", "handed plain", "destroyed plain",
                      "destroyed loose"}));
  EXPECT_EQ(Find(service->GetClRegId()), service);
  EXPECT_EQ(Find(others.GetClRegId(), &other.txn), &others);
  // The transaction's ring is still there for the service: a later
  // removal through it is sound, and Clean of everything takes it.
  log.clear();
  EXPECT_EQ(registry_->Clean(0, &t.resource), 1);
  EXPECT_EQ(log, (Log{"destroyed service"}));
  EXPECT_EQ(registry_->Clean(0, &t.resource), 0);
  BucketTxn idle(&base_);
  EXPECT_EQ(registry_->Clean(0, &idle.resource), 0);
  EXPECT_EQ(Find(others.GetClRegId(), &other.txn), &others);
}

TEST_F(Registry, IdsByNameOpenABucketOnDemand) {
  NxMetaPersClass* opened = Class("Opened", 150);
  NxMetaPersClass* later = Class("Later", 151);
  NxBucket* found = nullptr;
  ASSERT_EQ(base_.manager.GetBucket(opened->GetDescId(), found, 1), 0);
  NxString openedName;
  ASSERT_EQ(found->GetName1(openedName), 0);
  u64 id = 99;
  ASSERT_EQ(registry_->GetServiceId(NxSERVICE_BUCKET, openedName, id), 0);
  EXPECT_EQ(id, found->GetClRegId());

  NxString laterName;
  ASSERT_EQ(base_.admin.GenIXFileName(later->GetDescId(), laterName), 0);
  ASSERT_EQ(registry_->GetServiceId(NxSERVICE_BUCKET, laterName, id), 0);
  auto* bucket = dynamic_cast<NxLocalBucket*>(Find(id));
  ASSERT_NE(bucket, nullptr);
  NxString name;
  ASSERT_EQ(bucket->GetName1(name), 0);
  EXPECT_STREQ(name.StrGet(), laterName.StrGet());

  const struct {
    u16 kind;
    const char* name;
  } missing[] = {{NxSERVICE_BUCKET_CURSOR, ""},     {NxSERVICE_BUCKET, "09999.idx"},
                 {0x7000, "nothing"},               {NxSERVICE_ADMIN, ""},
                 {NxSERVICE_BUCKET_CURSOR, openedName.StrGet()}};
  for (const auto& c : missing) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.name);
    id = 99;
    EXPECT_EQ(registry_->GetServiceId(c.kind, NxString(c.name), id), ERR_NXC_NO_SERVICE);
    EXPECT_EQ(id, 0u);
  }
  NamedService admin(&base_, NxSERVICE_ADMIN, "");
  ASSERT_EQ(admin.Register(nullptr), 0);
  ASSERT_EQ(registry_->GetServiceId(NxSERVICE_ADMIN, NxString(""), id), 0);
  EXPECT_EQ(id, admin.GetClRegId());
  ASSERT_EQ(admin.UnRegister(), 0);
  EXPECT_EQ(registry_->GetServiceId(NxSERVICE_ADMIN, NxString(""), id), ERR_NXC_NO_SERVICE);
}

// Two threads opening one class's bucket at once each make a bucket, which
// enters itself here as it is made; the manager keeps the first registered
// and the other open destroys its own. While that one lives, and after,
// the class's name gives the kept bucket's id.
TEST_F(Registry, ABucketsIdIsTheKeptBucketsWhileASecondOpenOfItsClassEnds) {
  NxMetaPersClass* cls = Class("Raced", 152);
  NxBucket* kept = nullptr;
  ASSERT_EQ(base_.manager.GetBucket(cls->GetDescId(), kept, 1), 0);
  ASSERT_NE(kept, nullptr);
  NxString name;
  ASSERT_EQ(kept->GetName1(name), 0);

  auto* second = new NxLocalBucket(&base_, cls);  // made by the other open, not yet refused
  ASSERT_NE(second->GetClRegId(), 0u);
  ASSERT_NE(second->GetClRegId(), kept->GetClRegId());
  u64 id = 0;
  ASSERT_EQ(registry_->GetServiceId(NxSERVICE_BUCKET, name, id), 0);
  EXPECT_EQ(id, kept->GetClRegId());
  EXPECT_EQ(Find(id), kept);

  (void)second->Close();  // refused by the manager: the open ends it
  delete second;
  ASSERT_EQ(registry_->GetServiceId(NxSERVICE_BUCKET, name, id), 0);
  EXPECT_EQ(id, kept->GetClRegId());
  EXPECT_EQ(Find(id), kept);

  // The whole losing open, as the administration runs it: success, and
  // the manager's bucket stays the one served.
  ASSERT_EQ(base_.admin.OpenBucket(cls, 0), 0);
  NxBucket* now = nullptr;
  ASSERT_EQ(base_.manager.GetBucket(cls->GetDescId(), now, 0), 0);
  EXPECT_EQ(now, kept);
  ASSERT_EQ(registry_->GetServiceId(NxSERVICE_BUCKET, name, id), 0);
  EXPECT_EQ(id, kept->GetClRegId());
  EXPECT_EQ(Find(id), kept);
}

}  // namespace
}  // namespace nxtest
