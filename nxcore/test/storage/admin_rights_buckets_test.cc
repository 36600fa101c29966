// A login's rights in the real buckets of the object manager: a class the
// dictionary gains after the login gets the right of its nearest base when
// its bucket first tests the client's access, and the client's rights leave
// every bucket again.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxrights.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxpassword.h"
#include "nxcore/inc/nxuserlookup.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

// An open local database of the dictionary with its object manager.
class RightsBase : public NxBase {
 public:
  // Members are initialised in declaration order, so the dictionary pointer, resource and thread
  // manager exist before the admin and manager that are built on this base. The body then
  // registers them with the base, which is how code holding only an NxBase reaches them.
  explicit RightsBase(NxClassDict* dictionary)
      : dictionary_(dictionary), resource_(this), admin(this, 0), manager(&admin, 0, this) {
    admin.SetDictionaryPtr(dictionary);
    SetAdmin(&admin);
    SetNxMgr(&manager);
    SetThreadMgr(&threads);
  }
  // Buckets are closed while the manager, admin and dictionary are still attached; only then are
  // the pointers taken back, ahead of the members' own destruction.
  ~RightsBase() override {
    (void)manager.CloseBuckets();
    SetNxMgr(nullptr);
    admin.SetDictionaryPtr(nullptr);
  }
  NxClassDict* GetDictionary() const override { return dictionary_; }
  NxCommMode GetCommMode() const override { return NxCM_LOCAL; }
  NxBaseState GetState() const override { return NxOPENED; }
  NxTransactionResource* CurrentTransactionResource() const override {
    // The accessor is const but hands out a mutable resource, hence the cast.
    return const_cast<nxtest::FakeResource*>(&resource_);
  }

  NxClassDict* dictionary_;
  nxtest::FakeResource resource_;
  NxThreadMgr threads{nullptr, NxTHREADMGR_ALL_CS};
  NxLocalAdmin admin;
  NxMgr manager;
};

// One user, ann, may log in. Her only right names class 200, so whatever another class shows must
// come through its bases.
class AdminRightsInBuckets : public ::testing::Test {
 protected:
  AdminRightsInBuckets() {
    root_ = dict_.PersClass("Root", 0);
    person_ = Derived(root_, "Person", 200);
    // The replaced lookup is kept and put back by the destructor, so later tests do not see ann.
    previous_ = NxSetUserLookup([](NxBase*, NxUserKind kind, const NxString& login,
                                   std::vector<NxUserEntry>& found) {
      // An unknown login is no error here: the result is 0 and the list stays as it was.
      if (kind != NxUSER_KIND_USER || !(login == NxString("ann"))) return 0;
      NxUserEntry ann;
      ann.loginName = "ann";
      ann.name = "Ann Example";
      ann.number = 7;
      EXPECT_EQ(NxMakePasswordVerifier(NxString("ann-pass"), ann.verifier, 1000), 0);
      // The class id carries 200, the number given to Person above; Root gets no entry.
      ann.rights.push_back(
          std::make_unique<NxClientClassRight>(1, 0, 0, nullptr, NxClassId(200, 0)));
      found.push_back(std::move(ann));
      return 0;
    });
  }
  ~AdminRightsInBuckets() override { (void)NxSetUserLookup(previous_); }

  // Links both directions: the new class's base entry gets the base's handle, and the base lists
  // the new class as derived.
  NxMetaPersClass* Derived(NxMetaPersClass* base, const char* name, u16 number) {
    NxMetaPersClass* cls = dict_.PersClass(name, number);
    dict_.Base(cls, base->GetTypeName().StrGet())->SetHandle(base->GetHandle());
    EXPECT_EQ(base->AppendDerived(cls->GetHandle()), 0);
    return cls;
  }
  // Gives null when no bucket was found or it is not a local one, so callers check before use.
  NxLocalBucket* Bucket(NxMetaPersClass* cls) {
    NxBucket* bucket = nullptr;
    EXPECT_EQ(base_.manager.GetBucket(cls->GetDescId(), bucket, 1), 0);
    return dynamic_cast<NxLocalBucket*>(bucket);
  }
  int Test(NxLocalBucket* bucket, u16 access) {
    NxClientAttrRight* attribute = nullptr;
    return bucket->TestAccess(&base_.resource_, access, attribute, nullptr);
  }

  // Declared before base_, which keeps a pointer to it, and therefore destroyed after it.
  nxtest::LinkDict dict_;
  RightsBase base_{&dict_};
  NxMetaPersClass* root_ = nullptr;
  NxMetaPersClass* person_ = nullptr;
  NxUserLookup previous_;
};

TEST_F(AdminRightsInBuckets, AClassMadeAfterTheLoginGetsItsBasesRightAtItsFirstTest) {
  NxString login("ann"), password("ann-pass");
  ASSERT_EQ(base_.admin.LogIn(login, password, nullptr), 0);
  // Late did not exist during LogIn, so the login cannot have given its bucket a right.
  NxMetaPersClass* late = Derived(person_, "Late", 201);

  NxLocalBucket* bucket = Bucket(late);
  ASSERT_NE(bucket, nullptr);
  // Fetching the bucket alone assigns nothing; the read test below does.
  EXPECT_EQ(bucket->GetRight(nullptr), nullptr);
  EXPECT_EQ(Test(bucket, NxACC_READ), 0);
  // Person (200) is the nearest base of Late (201) and is readable only, so reading passes and
  // writing is refused.
  EXPECT_EQ(Test(bucket, NxACC_WRITE), ERR_NX_NO_PERMISSION);
  ASSERT_NE(bucket->GetRight(nullptr), nullptr);
  // The mask leaves out bits beyond the plain rights before comparing.
  EXPECT_EQ(bucket->GetRight(nullptr)->rights.value & NxRIGHTS_ALL, NxRIGHTREADABLE);

  EXPECT_EQ(base_.admin.CleanAccess4Client(nullptr), 0);
  // Late is the telling case, as its right was set by an access test and not by the login.
  for (NxMetaPersClass* cls : {root_, person_, late}) {
    EXPECT_EQ(Bucket(cls)->GetRight(nullptr), nullptr) << cls->GetDescId().classNumber;
  }
}

}  // namespace
