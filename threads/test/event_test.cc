// Events, the dispatcher's table, family ids, the console listener and the
// debugger's configuration.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/test/fake_config.h"
#include "inc/nxevent.h"
#include "inc/nxsmpio.h"
#include "inc/nxthread.h"
#include "inc/tools/nxclock.h"
#include "threads/debug_out.h"
#include "threads/test/capture_console.h"
#include "threads/test/test_support.h"

namespace {

// Records the types it was told, into a log shared by the test.
class RecordingListener : public NxEventListener {
 public:
  RecordingListener(std::vector<std::string>* log, std::string name)
      : log_(log), name_(std::move(name)) {}
  // An entry is the name and the type in upper-case hexadecimal without a prefix: type 0x905 told
  // to "l905" becomes "l905:905".
  void Notify(const NxEvent* event) override {
    char text[64];
    std::snprintf(text, sizeof text, "%s:%X", name_.c_str(), event->GetType());
    log_->push_back(text);
  }

 private:
  // Borrowed, and touched only in Notify. The fixture destroys its log before its dispatcher, so a
  // destructor that wrote here would use a dead vector.
  std::vector<std::string>* log_;
  std::string name_;
};

// Gives each test a fresh dispatcher and an empty log. Listeners of one test write to the same
// log, so the order of its entries is the order of delivery across them.
class DispatcherTest : public ::testing::Test {
 protected:
  // A listener the dispatcher owns once registered.
  RecordingListener* Listener(const char* name) { return new RecordingListener(&log_, name); }
  // The event lives on the stack and is gone when Send returns. Delivery therefore has to happen
  // inside Dispatch, and a listener must copy what it wants to keep.
  void Send(unsigned int category, unsigned int type) {
    NxSimpleEvent event(0, category, type);
    dispatcher_.Dispatch(&event);
  }
  NxEventMessageDispatcher dispatcher_;
  std::vector<std::string> log_;
};

TEST(SimpleEvent, StreamOperatorsFormatEachKind) {
  NxSimpleEvent event(-5, NxEVENT_ERROR, 0x905);
  int x = 0;
  // Pieces are joined without separators: "a", -3, 4, -2 and 65535 become "a-34-265535". A space
  // appears only where a ' ' is sent or where ARROW brings its own, and floating values get six
  // decimals.
  event << "a" << -3 << 4u << static_cast<short>(-2) << static_cast<unsigned short>(65535) << ' '
        << -7ll << 8ull << ' ' << 1.5f << ' ' << 2.25 << ARROW << UNKNOWN_ERROR << endl;
  EXPECT_STREQ(event.GetMessageText(),
               "a-34-265535 -78 1.500000 2.250000 --> unknown error\n");
  NxSimpleEvent pointer(0, 0, 0);
  pointer << static_cast<void*>(&x);
  // The look of %p is up to the C library, so the expected text is printed here instead of being
  // written out.
  char expected[32];
  std::snprintf(expected, sizeof expected, "%p", static_cast<void*>(&x));
  EXPECT_STREQ(pointer.GetMessageText(), expected);
  EXPECT_EQ(event.Dump(nullptr), 0);
}

TEST(SimpleEvent, APieceThatDoesNotFitIsDroppedWhole) {
  NxSimpleEvent event(0, 0, 0);
  const std::string first(200, 'a'), second(100, 'b');
  EXPECT_EQ(event.Print(first.c_str(), -1), 0);
  // 200 + 100 characters exceed the 255 that an event holds. The piece is not cut to the 55 that
  // would fit: the call gives -1 and the text stays as it was.
  EXPECT_EQ(event.Print(second.c_str(), -1), -1);
  EXPECT_EQ(std::string(event.GetMessageText()), first);
  // A length other than -1 takes that many characters of the text, here 200 + 55 = 255.
  EXPECT_EQ(event.Print(second.c_str(), 55), 0);  // exactly 255 fits
  EXPECT_EQ(event.GetLength(), 255u);
  // The stream operator gives no error code, so a dropped piece shows only in the unchanged
  // length.
  event << 1;
  EXPECT_EQ(event.GetLength(), 255u);
}

TEST(DebugEvent, TypeAndCategoryFollowTheMask) {
  // Type and category come from the mask separately: 0x800000 and 0x100000 share type 0x900 but
  // have categories 8 and 1. A mask without a type of its own gives 0xFFFFFFFF; 0x10000000 still
  // has category 1, while mask 0 has category 0.
  struct Case {
    unsigned int mask, type, category;
  } cases[] = {
      {0x100, 0x600, 1},        {0x800000, 0x900, 8},   {0x100000, 0x900, 1},
      {0x10000, 0x800, 1},      {0x10000000, 0xFFFFFFFF, 1}, {0x2, 0x400, 2},
      {0x40, 0x500, 4},         {0, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    NxDebugEvent event(c.mask);
    EXPECT_EQ(event.GetType(), c.type) << std::hex << c.mask;
    EXPECT_EQ(event.GetCategory(), c.category) << std::hex << c.mask;
    EXPECT_EQ(event.GetCode(), 0);
  }
}

TEST_F(DispatcherTest, ListenersByCategoryTypeAndLevel) {
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_DEBUG, 0x905, Listener("l905")), 0);
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_DEBUG, 0x900, Listener("l900")), 0);
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_ERROR, 0x10005, Listener("db")), 0);
  // For these types the low byte is a level, and a listener hears its family from its own level
  // upwards. 0x905 and 0x9FF reach both debug listeners; 0x904 reaches only "l900", since 4 is
  // below 5.
  Send(NxEVENT_DEBUG, 0x905);
  Send(NxEVENT_DEBUG, 0x9FF);
  Send(NxEVENT_DEBUG, 0x904);
  Send(NxEVENT_ERROR, 0x905);    // no category in common
  Send(NxEVENT_ERROR, 0x10005);
  Send(NxEVENT_ERROR, 0x10006);  // database types are compared whole
  Send(NxEVENT_ERROR, 0x10105);
  EXPECT_EQ(log_, (std::vector<std::string>{"l905:905", "l900:905", "l905:9FF", "l900:9FF",
                                            "l900:904", "db:10005"}));
}

TEST_F(DispatcherTest, KeyZeroListenersSeeEverythingAndAreToldOnce) {
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_ALL, 0x00, Listener("all")), 0);
  // The level 0x20 keeps "low" from event 0x10, which has the same key 0. It does not keep it from
  // 0x10007, although the low byte there is only 7.
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_ALL, 0x20, Listener("low")), 0);
  // This event's own key is also the key of the listeners that hear everything. A dispatcher that
  // visited both lists without noticing would tell "all" twice; the log allows one "all:10".
  Send(NxEVENT_INFORMATION, 0x10);   // below 0x100: key 0 itself
  Send(NxEVENT_INFORMATION, 0x321);
  Send(NxEVENT_INFORMATION, 0x10007);
  EXPECT_EQ(log_, (std::vector<std::string>{"all:10", "all:321", "low:321", "all:10007",
                                            "low:10007"}));
}

// A listener that dispatches a second event and registers a listener from
// inside Notify.
class ReentrantListener : public NxEventListener {
 public:
  ReentrantListener(NxEventMessageDispatcher* d, std::vector<std::string>* log)
      : dispatcher_(d), log_(log) {}
  void Notify(const NxEvent* event) override {
    // Decimal, unlike the hexadecimal of RecordingListener: 0x10001 is logged as 65537.
    log_->push_back("outer:" + std::to_string(event->GetType()));
    // Only the outer type goes on to dispatch, so an inner event that came back here could not
    // recurse without end.
    if (event->GetType() != 0x10001) return;
    // Comes before the inner Dispatch, which has to find this listener. Both calls run while the
    // outer Dispatch is still telling its listeners, so the dispatcher must neither block on a
    // lock of its own here nor walk a list that a registration invalidates.
    dispatcher_->RegisterListener(NxEVENT_ALL, 0x10002, new RecordingListener(log_, "late"));
    NxSimpleEvent inner(0, NxEVENT_ERROR, 0x10002);
    dispatcher_->Dispatch(&inner);
  }

 private:
  NxEventMessageDispatcher* dispatcher_;
  std::vector<std::string>* log_;
};

TEST_F(DispatcherTest, NotifyMayDispatchAndRegister) {
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_ALL, 0x10001,
                                         new ReentrantListener(&dispatcher_, &log_)), 0);
  // The inner event 0x10002 reaches "late" alone: the outer listener is registered for 0x10001,
  // and these types are compared whole.
  Send(NxEVENT_ERROR, 0x10001);
  EXPECT_EQ(log_, (std::vector<std::string>{"outer:65537", "late:10002"}));
}

TEST_F(DispatcherTest, TypeRequestedIgnoresTheLevel) {
  EXPECT_EQ(dispatcher_.TypeRequested(NxEVENT_DEBUG, 0x905), 0);
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_DEBUG, 0x9F0, Listener("x")), 0);
  // Dispatching 0x901 would not reach this listener, as level 0x01 is below 0xF0, yet the answer
  // is 1. A yes means that the family has a listener in this category, not that the event will be
  // delivered.
  EXPECT_EQ(dispatcher_.TypeRequested(NxEVENT_DEBUG, 0x901), 1);
  EXPECT_EQ(dispatcher_.TypeRequested(NxEVENT_ERROR, 0x901), 0);
  EXPECT_EQ(dispatcher_.TypeRequested(NxEVENT_DEBUG, 0xA01), 0);
  EXPECT_EQ(dispatcher_.TypeRequested(NxEVENT_DEBUG, 0x10000), 0);
  // A type below 0x100 registers under key 0, which hears every family of its category, so a
  // database type counts as requested too.
  ASSERT_EQ(dispatcher_.RegisterListener(NxEVENT_WARNING, 0x5, Listener("y")), 0);
  EXPECT_EQ(dispatcher_.TypeRequested(NxEVENT_WARNING, 0x10000), 1);
}

// Counts its destruction, so that reference counting shows.
class CountedListener : public NxEventListener {
 public:
  // The counter belongs to the test and must outlive the listener, whose destructor writes to it.
  explicit CountedListener(int* destroyed) : destroyed_(destroyed) {}
  ~CountedListener() override { ++*destroyed_; }
  void Notify(const NxEvent*) override {}

 private:
  int* destroyed_;
};

TEST(Dispatcher, DestructionReleasesEveryRegistrationOnce) {
  int destroyed = 0;
  auto* dispatcher = new NxEventMessageDispatcher;
  auto* listener = new CountedListener(&destroyed);
  ASSERT_EQ(dispatcher->RegisterListener(NxEVENT_ALL, 0x400, listener), 0);
  ASSERT_EQ(dispatcher->RegisterListener(NxEVENT_ALL, 0x10003, listener), 0);
  // The count equals the registrations, so the test holds no reference of its own. Once the
  // dispatcher is destroyed, the listener must not be touched.
  EXPECT_EQ(listener->GetReferenceCount(), 2u);
  // Each of the two registrations gives up its reference. The listener goes with the second one,
  // so the counter shows 1 and not 0 or 2.
  dispatcher->CallDestructor(nullptr);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(DispatcherTest, FamilyIdsForKnownAndNewNames) {
  EXPECT_EQ(dispatcher_.GetEventFamilyId("replication"), 0x1000eu);
  EXPECT_EQ(dispatcher_.GetEventFamilyId("verboseMode"), 0x100u);
  EXPECT_EQ(dispatcher_.GetEventFamilyId("baseScan"), 0x10010u);
  // Asking for an unknown name registers it. New ids count up from 0x20000, and the same name
  // gives the same id again.
  EXPECT_EQ(dispatcher_.GetEventFamilyId("myFamily"), 0x20000u);
  EXPECT_EQ(dispatcher_.GetEventFamilyId("other"), 0x20001u);
  EXPECT_EQ(dispatcher_.GetEventFamilyId("myFamily"), 0x20000u);
  EXPECT_STREQ(dispatcher_.GetEventFamilyName(0xb00), "fTransLog");
  EXPECT_STREQ(dispatcher_.GetEventFamilyName(0x20001), "other");
  // Asking by id registers nothing: an id without a name gives null.
  EXPECT_EQ(dispatcher_.GetEventFamilyName(0x10004), nullptr);
}

// The predefined families are every dispatcher's; the ones it registers
// stay its own and never shadow a predefined name or id.
TEST_F(DispatcherTest, RegisteredFamiliesStayTheirDispatchersOwn) {
  NxEventMessageDispatcher other;
  EXPECT_EQ(dispatcher_.GetEventFamilyId("mine"), 0x20000u);
  EXPECT_EQ(other.GetEventFamilyName(0x20000), nullptr);
  // Both dispatchers count from 0x20000, so one id names "mine" in the first and "theirs" in the
  // second. An id of a registered family means something only with the dispatcher that gave it.
  EXPECT_EQ(other.GetEventFamilyId("theirs"), 0x20000u);
  EXPECT_STREQ(dispatcher_.GetEventFamilyName(0x20000), "mine");
  EXPECT_STREQ(other.GetEventFamilyName(0x20000), "theirs");
  EXPECT_EQ(other.GetEventFamilyId("debugThread"), 0x900u);
  // The clash is accepted with 0 but works one way only: the name still leads to the predefined
  // 0x100, while the new id 0x20005 leads back to the name.
  EXPECT_EQ(other.AddFamilyRegistration("verboseMode", 0x20005), 0);
  EXPECT_EQ(other.GetEventFamilyId("verboseMode"), 0x100u);
  EXPECT_STREQ(other.GetEventFamilyName(0x20005), "verboseMode");
  // The reverse clash: id 0xb00 keeps its predefined name, while the new name "shadow" leads to
  // that id.
  EXPECT_EQ(other.AddFamilyRegistration("shadow", 0xb00), 0);
  EXPECT_STREQ(other.GetEventFamilyName(0xb00), "fTransLog");
  EXPECT_EQ(other.GetEventFamilyId("shadow"), 0xb00u);
}

TEST(Dispatcher, FtransLogEventIsDeliveredWhenItGoesOutOfScope) {
  std::vector<std::string> log;
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  ASSERT_NE(dispatcher, nullptr);
  auto* own = new NxEventMessageDispatcher;
  // SetDispatcher returns the dispatcher it replaces. That one has to be put back before the new
  // one is destroyed, or the process would be left with a dead dispatcher.
  NxEventMessageDispatcher* previous = NxEventMessageDispatcher::SetDispatcher(own);
  ASSERT_EQ(own->RegisterListener(NxEVENT_ERROR, 0xB00, new RecordingListener(&log, "f")), 0);
  {
    // The inner scope matters: the event is sent by its destructor, so the log is still empty
    // after the text is written and has its entry after the closing brace.
    NxFtransLogEvent event;
    event << "written";
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"f:B00"}));
  EXPECT_EQ(NxEventMessageDispatcher::SetDispatcher(previous), own);
  own->CallDestructor(nullptr);
}

// A clock that always gives the same instant with the test's nanoseconds.
int g_nanoseconds = 0;
// The signature has no room for a context, so the varying nanoseconds come in through the global.
void FixedClock(bdate& date, btime& time, int& nanoseconds) {
  date = bdate{2024, 3, 7};
  time = btime{9, 5, 4, 0, 0};
  nanoseconds = g_nanoseconds;
}

TEST(ConsoleListener, LineWithTimeStampCodeAndText) {
  // The fraction is printed in groups of three digits and only as far as needed: 123000000 gives
  // ".123" and 123456000 gives ".123456". The word follows the sign of the code, negative for
  // Error, positive for Warning, nothing for 0; the event's category is NxEVENT_ERROR in every
  // case.
  struct Case {
    int nanoseconds, code;
    const char* expected;
  } cases[] = {
      {0, 0, "2024-03-07T09:05:04 hello\n"},
      {123000000, -2057, "2024-03-07T09:05:04.123 Error: -2057 hello\n"},
      {123456000, 17, "2024-03-07T09:05:04.123456 Warning: 17 hello\n"},
      {123456789, 0, "2024-03-07T09:05:04.123456789 hello\n"},
  };
  for (const Case& c : cases) {
    nxtest::CaptureConsole console;
    g_nanoseconds = c.nanoseconds;
    NxConsoleListener listener(&FixedClock);
    NxSimpleEvent event(c.code, NxEVENT_ERROR, 0x10005);
    event << "hello";
    listener.Notify(&event);
    EXPECT_EQ(console.Text(), c.expected);
  }
}

TEST(Debugger, ModeFromTheConfigurationAndTheConsoleListener) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    // A fresh context in the child: its debugger is not configured yet.
    ___NxExtendedContext(0);
    ___NxExtendedContext(1);
    ScopedFakeConfig config;
    // Takes effect although the context is already running, because the debugger reads its mode
    // when it is first asked for. GetDebugger must not be called before this line.
    config.config().Set("debug", "mode", "256");
    smp_debug* debugger = GetDebugger();
    // A failed assertion in the child would not count in the parent, so each check leaves with an
    // exit code of its own, which the parent prints.
    if (debugger == nullptr || debugger->GetMask() != 0x100) _exit(3);
    NxEventMessageDispatcher* d = NxEventMessageDispatcher::GetDispatcher();
    // Mask 0x100 stands for event type 0x600; 0x650 is the same family at another level.
    if (d->TypeRequested(NxEVENT_DEBUG, 0x650) != 1) _exit(4);
    if (d->TypeRequested(NxEVENT_ERROR, 0x10012) != 1) _exit(5);
    if (d->TypeRequested(NxEVENT_WARNING, 0x10012) != 0) _exit(6);
    // A debug text of the library reaches the console through the
    // listener.
    nxthreads::DebugText(0x100, "trampoline %d", 7);
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.status << child.err;
  EXPECT_NE(child.err.find("DEBUG LEVEL --> "), std::string::npos) << child.err;
  EXPECT_NE(child.err.find(" trampoline 7\n"), std::string::npos) << child.err;
}

TEST(Console, NothingIsWrittenWithNixoConsoleZero) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    ScopedFakeConfig config;
    config.config().Set("debug", "NIXOConsole", "0");
    smp_io console;  // a fresh default sink reads the key on first use
    console << "must not show" << endl;
    // Written past the console: it shows that standard error is captured, so the absence of the
    // other text means something.
    std::fputs("end", stderr);
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.status;
  EXPECT_EQ(child.err, "end");
}

TEST(Console, LateWritesAfterTheContextStopReachStandardError) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    smp_io* running = GetConsole();
    ___NxExtendedContext(0);
    // A stopped context must still hand out a usable console, and not the one that went with the
    // context.
    smp_io* lasting = GetConsole();
    if (lasting == nullptr || lasting == running) _exit(3);
    *lasting << "late line " << 7 << endl;  // a use after free before
    ___NxExtendedContext(1);
    if (GetConsole() == lasting) _exit(4);  // a new start installs its own
    ___NxExtendedContext(0);
    // The second stop brings back the same object, so a pointer taken after the first stop stays
    // valid across restarts.
    if (GetConsole() != lasting) _exit(5);
    *GetConsole() << "and again" << endl;
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.status << child.err;
  EXPECT_EQ(child.err, "late line 7\nand again\n");
}

TEST(QaSemaphore, NullUntilInstalled) {
  EXPECT_EQ(NxQaSemaphore::GetSemaphore(), nullptr);
}

TEST(Context, StartsTwiceIdempotentlyAndRestarts) {
  nxtest::TempDir dir;
  auto child = nxtest::RunInChild(dir.path(), [] {
    NxEventMessageDispatcher* first = NxEventMessageDispatcher::GetDispatcher();
    ___NxExtendedContext(1);  // already running: nothing changes
    if (NxEventMessageDispatcher::GetDispatcher() != first || first == nullptr) _exit(3);
    ___NxExtendedContext(0);
    if (NxEventMessageDispatcher::GetDispatcher() != nullptr) _exit(4);
    // A second stop in a row must do nothing, and must not spoil the start that follows.
    ___NxExtendedContext(0);
    ___NxExtendedContext(1);
    NxEventMessageDispatcher* again = NxEventMessageDispatcher::GetDispatcher();
    // The new dispatcher is tested by what it knows, not by comparing its address with the first,
    // which the allocator may hand out again.
    if (again == nullptr || again->GetEventFamilyId("replication") != 0x1000e) _exit(5);
    if (GetDebugger() == nullptr) _exit(6);
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.status << child.err;
}

}  // namespace
