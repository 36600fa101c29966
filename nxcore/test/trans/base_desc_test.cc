// Database descriptions for the login function.
#include <gtest/gtest.h>

#include "inc/nxbase.h"
#include "inc/nxbasedesc.h"

namespace {

// Passes when the getters checked here give their empty answer: zero, an empty string or a zero
// date. With exceptNames the server and logical name are skipped, so the caller has to check those
// two itself.
void ExpectNeutral(const NxBaseDesc& d, bool exceptNames) {
  EXPECT_EQ(d.GetState(), 0);
  EXPECT_EQ(d.GetLastBaseError(), 0);
  if (!exceptNames) {
    EXPECT_TRUE(d.GetServer().IsEmpty());
    EXPECT_TRUE(d.GetLogicalName().IsEmpty());
  }
  // The braced list holds copies of the strings, which live until the loop ends.
  for (const NxString& s : {d.GetPhysicalServer(), d.GetDbName(), d.GetPhysicalName(),
                            d.GetPhysicalDictName(), d.GetLogicalDictName(), d.GetDictName(),
                            d.GetClientName()}) {
    EXPECT_TRUE(s.IsEmpty());
  }
  const NxDateTime t = d.GetDictTimestamp();
  EXPECT_EQ(t.Year(), 0);
  EXPECT_EQ(t.Month(), 0);
  EXPECT_EQ(t.Day(), 0);
  EXPECT_EQ(t.Hour() + t.Minutes() + t.Seconds(), 0);
  EXPECT_EQ(d.GetOpenMode(), 0);
  EXPECT_EQ(d.IsDictionary(), 0);
  EXPECT_EQ(d.GetLinkCount(), 0);
  EXPECT_EQ(d.GetRunningMode(), 0);
  // The neutral id has all bits set; an answer of 0 fails here.
  EXPECT_EQ(d.GetDBid(), 0xFFFFFFFFu);
}

// A description over a null base and the dummy must pass the same full check, names included.
TEST(BaseDescs, WithoutABaseEveryAnswerIsNeutral) {
  NxBaseDescImpl none(nullptr);
  ExpectNeutral(none, false);
  NxBaseDescDummy dummy;
  ExpectNeutral(dummy, false);
}

TEST(BaseDescs, ABaseNameDescAnswersExactlyItsTwoNames) {
  NxString server("hostA"), name("stock");
  NxBaseNameDesc d(server, name);
  EXPECT_STREQ(d.GetServer().StrGet(), "hostA");
  EXPECT_STREQ(d.GetLogicalName().StrGet(), "stock");
  ExpectNeutral(d, true);
}

// Overrides five getters with fixed answers, such as id 7 against the neutral 0xFFFFFFFF, and
// leaves the rest to NxBase.
class NamedBase : public NxBase {
 public:
  NxBaseState GetState() const override { return NxOPENED; }
  const NxString& GetLogicalName() const override { return logical_; }
  const NxString& GetServer() const override { return server_; }
  unsigned short GetOpenMode() const override { return NxOPEN_RW; }
  u32 GetDBid() const override { return 7; }

 private:
  // Members, because the getters return references to them.
  NxString logical_ = "stock", server_ = "LOCAL";
};

TEST(BaseDescs, ABaseIsReadThroughItsOperations) {
  NamedBase base;
  // Recorded before the description is built, so the test does not show whether a later error
  // would be seen.
  base.RecordLastError(-2310);
  NxBaseDescImpl d(&base);
  EXPECT_EQ(d.GetState(), NxOPENED);
  EXPECT_EQ(d.GetLastBaseError(), -2310);
  EXPECT_STREQ(d.GetLogicalName().StrGet(), "stock");
  EXPECT_STREQ(d.GetServer().StrGet(), "LOCAL");
  EXPECT_EQ(d.GetOpenMode(), NxOPEN_RW);
  EXPECT_EQ(d.GetDBid(), 7u);
  // Not yet kept by the base: neutral.
  EXPECT_TRUE(d.GetPhysicalServer().IsEmpty());
  EXPECT_EQ(d.GetRunningMode(), 0);
  EXPECT_EQ(d.GetDictTimestamp().Year(), 0);
}

}  // namespace
