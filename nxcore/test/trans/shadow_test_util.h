// The world of the shadow and batch resource tests: a base whose
// administration, object manager, storage transactions, update operations
// and index services write every call into one journal, each answering a
// result the test sets.
#ifndef NX_NXCORE_TEST_TRANS_SHADOW_TEST_UTIL_H_
#define NX_NXCORE_TEST_TRANS_SHADOW_TEST_UTIL_H_

#include <map>
#include <string>
#include <vector>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "nxcore/inc/nxtransindexservices.h"
#include "nxcore/inc/nxupdateoplist.h"

namespace nxtest {

using Lines = std::vector<std::string>;

// Answers: the result set for a call's name, else 0.
class Answers {
 public:
  // Looks the call up with find, so asking for a call no test has set adds no entry. The name must
  // match the journal line exactly, numbers included: a result set for "verify 0" doesn't touch
  // "verify 1".
  int operator()(const std::string& call) const {
    auto it = results_.find(call);
    return it != results_.end() ? it->second : 0;
  }
  // Overwrites an earlier result. Setting 0 has the effect of never having set one, which is how a
  // test lets a failing step succeed again.
  void Set(const std::string& call, int result) { results_[call] = result; }

 private:
  std::map<std::string, int> results_;
};

// Session collect calls run NxAdmin's own version before they are noted, so the real collect state
// moves on even when a set result replaces the returned one. That lets a test open a second
// collect and find out whether the first was closed.
class JournalAdmin : public NxLocalAdmin {
 public:
  JournalAdmin(Lines* lines, Answers* answers) : lines_(lines), answers_(answers) {}
  int BeginSessionCollect() override { return Note("collect begin", NxAdmin::BeginSessionCollect()); }
  int EndSessionCollect() override { return Note("collect end", NxAdmin::EndSessionCollect()); }
  int CancelSessionCollect() override {
    return Note("collect cancel", NxAdmin::CancelSessionCollect());
  }
  int VerifyReadConsistency(NxTransactionResource*, const NxUniqueRefs*) override {
    return Note("read consistency", 0);
  }

 private:
  // A set result wins over the call's own one, but a set 0 doesn't: it lets own through, so a real
  // failure of NxAdmin can't be hidden.
  int Note(const std::string& call, int own) {
    lines_->push_back(call);
    const int set = (*answers_)(call);
    return set != 0 ? set : own;
  }
  Lines* lines_;
  Answers* answers_;
};

class JournalStorage : public TransactionManager {
 public:
  JournalStorage(Lines* lines, Answers* answers) : lines_(lines), answers_(answers) {}
  int Begin(NxTransactionContext*, int push, int user) override {
    return Step("storage begin", push, user, +1);
  }
  int Commit(NxTransactionContext*, int pop, int user) override {
    return Step("storage commit", pop, user, -1);
  }
  int Abort(NxTransactionContext*, int pop, int user) override {
    return Step("storage abort", pop, user, -1);
  }
  int MemoryInUse(u16, int) override { return 0; }

 private:
  // Every call of the resources passes 0 and 1; anything else is noted.
  int Step(const std::string& call, int a, int b, int change) {
    // Wrong arguments change the journal line, which makes a test comparing whole journals fail,
    // while the answer is still looked up under the plain name.
    lines_->push_back(a == 0 && b == 1 ? call : call + " (bad arguments)");
    const int set = (*answers_)(call);
    // A failed commit or abort ends the level as well; a failed begin
    // opens none.
    if (set < 0 && change > 0) return set;
    // With an error set for "storage commit", a level of 1 still drops to 0 and the error is
    // returned; with one set for "storage begin" the level stays as it was.
    level += change;
    // Passes on negative results only; a positive answer set for a storage call comes back as 0.
    return set < 0 ? set : 0;
  }
  Lines* lines_;
  Answers* answers_;
};

class JournalMgr : public NxMgr {
 public:
  JournalMgr(NxBase* base, Lines* lines, Answers* answers)
      : NxMgr(nullptr, 0, base), lines_(lines), answers_(answers) {}
  int Store(NxTransactionResource*, NxObject* object, NxDepthMode, const NxLockSpec*,
            const NxWatchSpec*, int) override {
    return Note("store " + std::to_string(object->GetObjId().L));
  }
  int Delete(NxTransactionResource*, NxRef& ref, NxDepthMode depth, NxBase*, const NxLockSpec*,
             const NxWatchSpec*, int) override {
    // The depth goes in as its number, so a delete of object 4 with NxDEEP reads "delete 4 depth
    // 3".
    return Note("delete " + std::to_string(ref.oid.L) + " depth " + std::to_string(depth));
  }

 private:
  int Note(const std::string& call) {
    lines_->push_back(call);
    return (*answers_)(call);
  }
  Lines* lines_;
  Answers* answers_;
};

// Hands the addresses of its own members to the admin, storage and manager, and registers two of
// them with NxBase, so an instance has to stay where it was built.
class JournalBase : public NxBase {
 public:
  JournalBase()
      : admin(&lines, &answers), storage(&lines, &answers), manager(this, &lines, &answers) {
    SetAdmin(&admin);
    SetNxMgr(&manager);
  }
  NxCommMode GetCommMode() const override { return mode; }
  NxBaseState GetState() const override { return NxOPENED; }
  // The override is const but has to give out a pointer that can be changed, hence the cast; it is
  // well defined as long as the JournalBase itself isn't a const object.
  TransactionManager* InternalTransaction() const override {
    return const_cast<JournalStorage*>(&storage);
  }
  const NxString& GetLogicalName() const override { return name; }

  // The journal and the answers are declared ahead of the three members that point to them, so
  // they are built first and destroyed last.
  Lines lines;
  Answers answers;
  JournalAdmin admin;
  JournalStorage storage;
  JournalMgr manager;
  NxCommMode mode = NxCM_LOCAL;
  NxString name = "sales";
};

// Queued operations of fixed kinds; verification and both commit passes
// are noted with their mode.
class JournalOps : public NxUpdateOpList {
 public:
  JournalOps(Lines* lines, Answers* answers) : NxUpdateOpList(4), lines_(lines), answers_(answers) {}
  int Verify(NxTransactionResource*, int level, NxErrorDetails*) override {
    return Note("verify " + std::to_string(level));
  }
  // The action's number is part of the name, which keeps the passes apart: an outermost commit
  // notes 1 before the storage commit and 3 after it, a nested one notes 2. A test can therefore
  // fail one pass and let the other succeed.
  int Commit(NxTransactionResource*, int level, NxErrorDetails*,
             NxDownLevelAction action) override {
    return Note("ops commit " + std::to_string(action) + " at " + std::to_string(level));
  }
  int Abort(NxTransactionResource*, int level) override {
    return Note("ops abort at " + std::to_string(level));
  }

 private:
  int Note(const std::string& call) {
    lines_->push_back(call);
    return (*answers_)(call);
  }
  Lines* lines_;
  Answers* answers_;
};

class JournalIndexService : public NxStubIndexService {
 public:
  JournalIndexService(Lines* lines, Answers* answers)
      : NxStubIndexService(1), lines_(lines), answers_(answers) {}
  int HasTransactions() override { return 1; }
  int CommitTransaction(NxTransactionResource*) override { return Note("index commit"); }
  int AbortTransaction(NxTransactionResource*) override { return Note("index abort"); }
  int DeleteTransaction(NxTransactionResource*) override { return Note("index clean"); }

 private:
  int Note(const std::string& call) {
    lines_->push_back(call);
    return (*answers_)(call);
  }
  Lines* lines_;
  Answers* answers_;
};

// A shadow resource over the journal's update operations and one index
// service that takes part in its transactions.
class JournalShadow : public NxShadowTransaction {
 public:
  // NxShadowTransaction's constructor has run by the time the body starts, so its own operation
  // list can be deleted and replaced, and service_ is already built when it is registered.
  explicit JournalShadow(JournalBase* base)
      : NxShadowTransaction(base), service_(&base->lines, &base->answers) {
    delete updateOps_;
    updateOps_ = new JournalOps(&base->lines, &base->answers);
    (void)indexServices_->Register(&service_);  // 0: listed
  }
  // The body runs before service_ and the base class part are destroyed, so the service is taken
  // off the list while both still exist. The journal's operation list is left to the base class,
  // which holds the pointer.
  ~JournalShadow() override {
    (void)indexServices_->Deregister(&service_);  // 0: the service goes first
  }
  NxUpdateOpList* Ops() { return updateOps_; }

 private:
  JournalIndexService service_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_SHADOW_TEST_UTIL_H_
