// The base implementation record's lazily made member conversion map and
// derived-class lists, its reconnect context and the release of the
// schema-modification session.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbaseimpl.h"
#include "inc/nxderivedlist.h"
#include "inc/nxencdesc.h"
#include "inc/nxidserver.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxreconnect.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

// Eight classes of one dictionary, made once and kept for the whole run
// (reachable, so not a leak): the lists built for them read their class
// numbers. Threads only read the array.
NxMetaClass* Class(int n) {
  static NxMetaClass* const* const classes = [] {
    auto* dict = new nxtest::LinkDict;
    static NxMetaClass* made[8];
    for (int i = 0; i < 8; ++i) {
      made[i] = dict->PersClass(("Class" + std::to_string(i)).c_str(), static_cast<u16>(400 + i));
    }
    static nxtest::LinkDict* const kept = dict;
    (void)kept;
    return made;
  }();
  return classes[n];
}

TEST(DerivedLists, OneListPerClass) {
  NxBaseImpl impl(nullptr);
  NxDerivedList* a = impl.GetDerivedList(Class(0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(impl.GetDerivedList(Class(0)), a);
  NxDerivedList* b = impl.GetDerivedList(Class(1));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  for (int i = 0; i < 8; ++i) EXPECT_NE(impl.GetDerivedList(Class(i)), nullptr);
  EXPECT_EQ(impl.GetDerivedList(Class(1)), b);  // growing the table keeps the lists
}

TEST(DerivedLists, RacingFirstCallsShareOneTableAndOneList) {
  for (int round = 0; round < 20; ++round) {
    NxBaseImpl impl(nullptr);
    constexpr int kThreads = 8;
    std::vector<NxDerivedList*> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&impl, &got, t] { got[t] = impl.GetDerivedList(Class(t % 2)); });
    }
    for (std::thread& t : threads) t.join();
    std::set<NxDerivedList*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 2u);
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(impl.GetDerivedList(Class(0)), got[0]);
    EXPECT_EQ(impl.GetDerivedList(Class(1)), got[1]);
  }
}

TEST(MemberConversionMap, MadeOnceAndSharedByRacingFirstCalls) {
  for (int round = 0; round < 20; ++round) {
    NxBaseImpl impl(nullptr);
    constexpr int kThreads = 8;
    std::vector<NxMemberConversionMap*> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&impl, &got, t] { got[t] = impl.GetMemberConversionMap(3); });
    }
    for (std::thread& t : threads) t.join();
    std::set<NxMemberConversionMap*> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(impl.GetMemberConversionMap(3), got[0]);
    EXPECT_EQ(impl.memberConversionMap, got[0]);
  }  // the record deletes its map (the sanitizer sees a leak otherwise)
}

TEST(ReConnectContext, DeletedWithItsFieldCleared) {
  NxBaseImpl impl(nullptr);
  impl.DeleteReConnectContext();  // none: nothing happens
  impl.reConnectContext = new NxBaseReConnectContext(nullptr);
  impl.reConnectContext->state = NxRECONNECT_KEPT_BY_BASE;
  impl.DeleteReConnectContext();
  EXPECT_EQ(impl.reConnectContext, nullptr);
  impl.reConnectContext = new NxBaseReConnectContext(nullptr);  // the destructor deletes it
}

// A session that records how it is released and what the record still
// held at that moment.
class RecordingSession : public NxIdServerSessionInterface {
 public:
  RecordingSession(NxBaseImpl& impl, int& released, bool& descriptionsGone)
      : impl_(impl), released_(released), descriptionsGone_(descriptionsGone) {}
  void CallDestructor(void* place) override {
    EXPECT_EQ(place, nullptr);
    ++released_;
    descriptionsGone_ = impl_.encryptionDesc == nullptr && impl_.recodingDesc == nullptr &&
                        impl_.reConnectContext == nullptr;
    delete this;
  }
  int IsRemoteImpl() const override { return 0; }
  int BeginModify(const NxString&, unsigned int, unsigned int, unsigned int) override { return 0; }
  int AddDesc(const NxString&, NxClassId&) override { return 0; }
  int ModifyDesc(const NxString&, const NxClassId&, NxClassId&) override { return 0; }
  int GetModificationTime(NxDateTime&) override { return 0; }
  int GetRevisions(unsigned short, unsigned int&, unsigned int&, unsigned int&) override {
    return 0;
  }
  int CreateRevision(unsigned short, unsigned int) override { return 0; }
  int EndModify() override { return 0; }
  int AbortModify() override { return 0; }

 private:
  NxBaseImpl& impl_;
  int& released_;
  bool& descriptionsGone_;
};

TEST(BaseImplDestruction, ReleasesTheSessionOnceAfterTheDescriptions) {
  int released = 0;
  bool descriptionsGone = false;
  {
    NxBaseImpl impl(nullptr);
    impl.encryptionDesc = new NxEncryptionDesc;
    impl.recodingDesc = new NxEncryptionDesc;
    impl.reConnectContext = new NxBaseReConnectContext(nullptr);
    impl.idServerSession = new RecordingSession(impl, released, descriptionsGone);
  }
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(descriptionsGone);
}

}  // namespace
