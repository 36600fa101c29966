// The exception manager's chains (resource manager, base manager, default
// callback), its pending rate, handler swaps, and the base's last error
// and code mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxsecevent.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcmgr.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxversioninfo.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

// A base with its implementation record, whose manager is the base's.
class BaseWithImpl : public NxBase {
 public:
  // The NxBase part is already constructed when impl_ receives its address, and impl_ is destroyed
  // before that part goes.
  BaseWithImpl() : impl_(this) {}
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }
  NxBaseImpl impl_;
};

// Each answer is derived from answer_, so an expected number shows which handler replied and
// mostly which event it was. With 100, ActionStarting gives 101, ActionTerminated 102,
// ActionPending(3) 103 and Error(-5) 95; Information and DetermineObjectConversion both give the
// bare 100.
class Handler : public NxExceptionCallback, public NxActionCallback {
 public:
  explicit Handler(int answer) : answer_(answer) {}
  int Error(int code) override { return answer_ + code; }
  int Information(NxInformation&) override { return answer_; }
  int DetermineObjectConversion(NxVersionInfo&) override { return answer_; }
  int ActionStarting() override { return answer_ + 1; }
  int ActionPending(int value) override { return answer_ + value; }
  int ActionTerminated() override { return answer_ + 2; }

 private:
  int answer_;
};

// A method target for the method references.
class Target : public NxCallback {
 public:
  // The offset of 1000 keeps a method's answer apart from those of the Handler objects: -5 becomes
  // 995, and as a pending handler 1 becomes 1001.
  int OnError(int code) { return 1000 + code; }
  int OnStart() { return 77; }
};

TEST(NxExcMgr, EventsFallThroughToTheBaseManagerAndTheDefault) {
  BaseWithImpl base;
  NxExcMgr resourceMgr(&base);
  // The reference binds to the implementation record itself, so handlers set through baseMgr are
  // the ones resourceMgr falls back to.
  NxExcMgr& baseMgr = base.impl_;
  EXPECT_EQ(resourceMgr.GetBaseExcMgr(), &baseMgr);
  EXPECT_EQ(baseMgr.GetBaseExcMgr(), nullptr);  // it is the base's own

  NxVersionInfo info;  // no descriptions: the default decides 0
  // Information notes pass through untouched: any storage stands for one.
  alignas(16) static char noteBytes[64];
  NxInformation* noInfo = reinterpret_cast<NxInformation*>(noteBytes);
  // No callback is set at either level yet, so the default callback answers all six events with 0.
  EXPECT_EQ(resourceMgr.Error(-5), 0);
  EXPECT_EQ(resourceMgr.Information(*noInfo), 0);
  EXPECT_EQ(resourceMgr.ActionStarting(), 0);
  EXPECT_EQ(resourceMgr.ActionPending(3), 0);
  EXPECT_EQ(resourceMgr.ActionTerminated(), 0);
  EXPECT_EQ(resourceMgr.DetermineObjectConversion(info), 0);

  Handler atBase(100);
  // One object serves both interfaces but must be set once for each: the first setter covers
  // errors, information and conversions, the second the three action events.
  baseMgr.SetExceptionCallback(&atBase);
  baseMgr.SetActionCallback(&atBase);
  EXPECT_EQ(resourceMgr.Error(-5), 95);
  EXPECT_EQ(resourceMgr.Information(*noInfo), 100);
  EXPECT_EQ(resourceMgr.ActionStarting(), 101);
  EXPECT_EQ(resourceMgr.ActionPending(3), 103);
  EXPECT_EQ(resourceMgr.ActionTerminated(), 102);
  EXPECT_EQ(resourceMgr.DetermineObjectConversion(info), 100);

  Handler own(200);
  // This replaces the exception side alone; action events still go on to atBase.
  resourceMgr.SetExceptionCallback(&own);
  EXPECT_EQ(resourceMgr.Error(-5), 195);
  Target target;
  // The cast turns a pointer to a Target method into the general callback method type, which works
  // because Target derives from NxCallback.
  resourceMgr.SetError(&target, static_cast<NxFuncInt>(&Target::OnError));
  resourceMgr.SetActionStarting(&target, static_cast<NxFunc>(&Target::OnStart));
  EXPECT_EQ(resourceMgr.Error(-5), 995);  // the method first
  EXPECT_EQ(resourceMgr.ActionStarting(), 77);
  EXPECT_EQ(resourceMgr.ActionTerminated(), 102);  // still the base's callback

  NxMethodRef none;
  // Putting in an empty reference hands back the old one and uncovers the callback object beneath
  // it, so Error(-5) is 200 - 5 = 195 again.
  NxMethodRef previous = resourceMgr.ChangeError(none);
  EXPECT_EQ(previous.pCallback, &target);
  EXPECT_EQ(resourceMgr.Error(-5), 195);
  // With its callback gone too, resourceMgr has nothing of its own for errors, and the base's
  // handler answers 95.
  EXPECT_EQ(resourceMgr.ChangeExceptionCallback(nullptr), &own);
  EXPECT_EQ(resourceMgr.Error(-5), 95);
}

TEST(NxExcMgr, AnActionHandlerMakesARateOfZeroOne) {
  BaseWithImpl base;
  NxExcMgr mgr(&base);
  EXPECT_EQ(mgr.GetActionPendingRate(), 0);
  Handler h(0);
  mgr.SetActionCallback(&h);
  EXPECT_EQ(mgr.GetActionPendingRate(), 1);

  NxExcMgr byMethod(&base);
  Target target;
  byMethod.SetActionPending(&target, static_cast<NxFuncInt>(&Target::OnError));
  EXPECT_EQ(byMethod.GetActionPendingRate(), 1);
  EXPECT_EQ(byMethod.ActionPending(1), 1001);

  // The copy takes over the rate and the base. Had it taken h as well, ActionStarting would answer
  // 0 + 1 = 1.
  NxExcMgr copy(mgr);
  EXPECT_EQ(copy.GetActionPendingRate(), 1);
  EXPECT_EQ(copy.GetBase(), &base);
  EXPECT_EQ(copy.ActionStarting(), 0);  // no handler copied

  // The result code is all the parent checks, so each failing step has its own number: 10, 11 or
  // 12.
  const int rc = nxtest::InChild([] {
    nxtest::StartedKernel kernel(nxtest::ModuleConfig("actionPendingRate=5\n"));
    if (kernel.result() != 1) return 10;
    BaseWithImpl configured;
    NxExcMgr m(&configured);
    if (m.GetActionPendingRate() != 5) return 11;
    Handler h5(0);
    // A rate that is already nonzero stays: neither the new callback nor the empty method
    // reference turns the configured 5 into 1.
    m.SetActionCallback(&h5);
    NxMethodRef method;
    (void)m.ChangeActionPending(method);
    return m.GetActionPendingRate() == 5 ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
}

// Records the texts of the mapping events.
class MappedEvents : public NxEventListener {
 public:
  void Notify(const NxEvent* event) override { texts.push_back(event->GetMessageText()); }
  // Static because the test keeps no pointer to the listener it registers, yet reads the texts
  // afterwards.
  static std::vector<std::string> texts;
};
std::vector<std::string> MappedEvents::texts;

TEST(NxBase, InitialCodesAreMappedAndTheFirstErrorStays) {
  nxtest::StartedKernel kernel;
  ASSERT_EQ(kernel.result(), 1);
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  ASSERT_NE(dispatcher, nullptr);
  // The static list outlives a single run of the test, so a repeated run must start by emptying
  // it.
  MappedEvents::texts.clear();
  ASSERT_EQ(dispatcher->RegisterListener(NxEVENT_DEBUG, NX_EVENT_TYPE_SEC_ERR_MAPPED,
                                         new MappedEvents),
            0);
  NxBase base;
  struct Case {
    int code;
    // The first two codes are translated; -320 and 0 come back as they went in.
    int mapped;
  } cases[] = {{-332, ERR_NX_DATABASE_DIRTY}, {-305, ERR_NX_NO_ACCESS}, {-320, -320}, {0, 0}};
  for (const Case& c : cases) {
    // Without this reset the -332 of the first case would still be the last error when -305 is
    // checked.
    EXPECT_EQ(base.MapInitialErrorCodes(0), 0);  // resets the last error
    EXPECT_EQ(base.MapInitialErrorCodes(c.code), c.mapped) << c.code;
    // The base remembers the code it was given, not the mapped one.
    EXPECT_EQ(base.GetLastBaseError(), c.code) << c.code;
  }
  // Codes that pass unchanged raise no event, so four cases leave two texts.
  EXPECT_EQ(MappedEvents::texts,
            (std::vector<std::string>{"NxBase::MapInitialErrorCodes mapped -332 to -2039\n",
                                      "NxBase::MapInitialErrorCodes mapped -305 to -2032\n"}));

  // The loop ended with code 0, so no error is held here and ERR_NX_RANGE is recorded as the
  // first.
  EXPECT_EQ(base.MapOperationalErrorCodes(ERR_NX_RANGE), ERR_NX_RANGE);
  EXPECT_EQ(base.MapOperationalErrorCodes(ERR_NX_MEMORY), ERR_NX_MEMORY);
  EXPECT_EQ(base.GetLastBaseError(), ERR_NX_RANGE);  // the first one stays
  EXPECT_EQ(base.MapOperationalErrorCodes(0), 0);
  EXPECT_EQ(base.GetLastBaseError(), 0);
  // After the reset by 0, the same code that was ignored above is now the first and is kept.
  EXPECT_EQ(base.MapOperationalErrorCodes(ERR_NX_MEMORY), ERR_NX_MEMORY);
  EXPECT_EQ(base.GetLastBaseError(), ERR_NX_MEMORY);
}

}  // namespace
