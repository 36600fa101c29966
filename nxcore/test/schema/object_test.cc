// NxObject in memory: link counts, destruction at the last link, the hook
// contract, identity and the operations that wait for the object manager.
#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxstring.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

// Records its destruction and the hooks of Store and Remember.
class Probe : public NxObject {
 public:
  // The flag is written from the destructor, so it must outlive the probe. With null, destruction
  // goes unrecorded, which suits probes on the stack.
  explicit Probe(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Probe() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  // Passes its own address as the datum and answers `pre`, so a test picks the path Store takes by
  // setting one field beforehand.
  int PreStore(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void** user) override {
    *user = this;
    return pre;
  }
  void PostStore(int result, NxDepthMode, const NxLockSpec*, const NxWatchSpec*,
                 void* user) override {
    postResult = result;
    postUser = user;
    ++posts;
  }
  // Shares `pre` with PreStore, so the same field steers Remember too.
  int PreRemember(void**) override { return pre; }

  int pre = 0;
  int posts = 0;
  int postResult = 0;
  void* postUser = nullptr;

 private:
  bool* destroyed_;
};

// The object is on the heap because the last Forget deletes it. The count runs 1, 2, 3, 2, 1, 0,
// and the flag is checked on both sides of the final step.
TEST(NxObjectLinks, RememberAndForgetCountAndTheLastForgetDestroys) {
  bool destroyed = false;
  auto* object = new Probe(&destroyed);
  EXPECT_EQ(object->GetLinkCount(), 1u);
  EXPECT_EQ(object->Remember(), 2);
  EXPECT_EQ(object->Remember(), 3);
  EXPECT_EQ(object->Forget(), 2);
  EXPECT_EQ(object->Forget(), 1);
  EXPECT_FALSE(destroyed);
  // From here on `object` dangles; only the flag on the test's stack may still be read.
  EXPECT_EQ(object->Forget(), 0);
  EXPECT_TRUE(destroyed);
}

TEST(NxObjectLinks, LimitsAtBothEnds) {
  Probe object;
  // Marked before the count is overwritten, so that the later check can show the mark surviving
  // SetLinkCount.
  object.SetVisited();
  object.SetLinkCount(NxOBJ_MAX_LINKCOUNT);
  EXPECT_EQ(object.Remember(), ERR_NX_LINKCOUNT_TOO_HIGH);
  EXPECT_EQ(object.GetLinkCount(), NxOBJ_MAX_LINKCOUNT);
  EXPECT_TRUE(object.IsVisited()) << "SetLinkCount keeps the marks";
  // Setting zero directly does not destroy the object. Forget then answers -1 and leaves the
  // unsigned count at 0 instead of wrapping.
  object.SetLinkCount(0);
  EXPECT_EQ(object.Forget(), -1);
  EXPECT_EQ(object.GetLinkCount(), 0u);
  object.SetLinkCount(1);  // the stack object is not forgotten further
}

// The skip warning ends Store with 0 and no Post hook, and -5 comes back unchanged, also without
// Post. Any other positive value, here 17, lets the step run, and the step's own error replaces it
// as the result.
TEST(NxObjectHooks, PreResultsDecideStepPostAndResult) {
  // Without a base the inner store answers ERR_NX_NOT_ASSIGNED.
  struct Case {
    int pre;
    int result;
    int posts;
  } cases[] = {
      {WRN_NX_SKIP_THIS, 0, 0},
      {-5, -5, 0},
      {17, ERR_NX_NOT_ASSIGNED, 1},
      {0, ERR_NX_NOT_ASSIGNED, 1},
  };
  for (const Case& c : cases) {
    // A new probe per row, so that `posts` starts at 0.
    Probe object;
    object.pre = c.pre;
    EXPECT_EQ(object.Store(NxDEEP), c.result) << c.pre;
    EXPECT_EQ(object.posts, c.posts) << c.pre;
    if (c.posts > 0) {
      EXPECT_EQ(object.postResult, c.result);
      EXPECT_EQ(object.postUser, &object) << "the Pre hook's datum reaches the Post hook";
    }
  }
}

// Skipping leaves the count at 1 and answers 1. With 17 the link is counted, giving 2, yet the
// caller receives 17, so a positive answer is not necessarily the count.
TEST(NxObjectHooks, RememberSkippedAnswersTheCountAndAWarningWins) {
  Probe object;
  object.pre = WRN_NX_SKIP_THIS;
  EXPECT_EQ(object.Remember(), 1);
  EXPECT_EQ(object.GetLinkCount(), 1u);
  object.pre = 17;
  EXPECT_EQ(object.Remember(), 17);
  EXPECT_EQ(object.GetLinkCount(), 2u);
  object.SetLinkCount(1);
}

// The text shows H, L and B in that order: 3, 1000 and 7 give "(3-1000#7)". Without a base the
// class number in the reference stays 0.
TEST(NxObjectIdentity, LoadingConstructorTakesTheIdAndPrintsIt) {
  NxObjId id;
  id.H = 3;
  id.L = 1000;
  id.B = 7;
  NxPtr2SurrTuple* tuple = nullptr;
  NxObject object(nullptr, &id, tuple);
  NxString text;
  EXPECT_EQ(object.GetInfo(&text), 0);
  EXPECT_STREQ(text.StrGet(), "(3-1000#7)");
  NxRef ref;
  object.GetRef(ref);
  EXPECT_TRUE(ref.oid == id);
  EXPECT_EQ(ref.clid.classNumber, 0);
}

TEST(NxObjectIdentity, AddressPointOfUserAndOtherClasses) {
  NxObject object;
  EXPECT_EQ(object.GetAddressPoint(NxObject::ClassIdentifier), &object);
  EXPECT_EQ(object.GetAddressPoint(NxClassIdentifier(0, 50, nullptr)), &object);
  EXPECT_EQ(object.GetAddressPoint(NxClassIdentifier(1, 200, nullptr)), nullptr);
  EXPECT_EQ(object.cast2NxObject(), &object);
  EXPECT_EQ(object.Cast2d_Object(), nullptr);
}

// The refused Assign leaves base and id unset, so the calls after it still meet an unassigned
// object.
TEST(NxObjectManagerSteps, AnswerNotImplementedAndChangeNothing) {
  nxtest::SchemaDict base;
  NxObject object;
  EXPECT_EQ(object.Assign(&base), ERR_NX_NOT_IMPL);
  EXPECT_EQ(object.GetBase(), nullptr);
  EXPECT_TRUE(object.GetObjId().IsNull());
  EXPECT_EQ(object.Assign(nullptr), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(object.MarkModified(), ERR_NX_TRANSACTION_NO_RESOURCE);
  EXPECT_EQ(object.Delete(), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(object.IsStored(), 0);
  EXPECT_EQ(object.GetLinkCount(), 1u);
}

// The handle is the address of a sentinel and therefore not null. Code that tests the handle
// against null will not notice the absent meta type, while GetMetaType does answer null.
TEST(NxObjectMetaType, WithoutBaseTheSentinelIsCachedAndNoMetaType) {
  NxObject object;
  EXPECT_EQ(object.GetMetaTypeHandle(), &_NxNoMetaTypeHandle);
  EXPECT_EQ(object.GetMetaType(), nullptr);
  EXPECT_EQ(object.GetClassId().classNumber, 0);
}

}  // namespace
