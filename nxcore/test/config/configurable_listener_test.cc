// Listeners registered from the configuration: what each configuration
// registers, what the console listener prints, and the start-up's default
// listener.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxconfig.h"
#include "inc/nxconfiglistener.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxthread.h"
#include "threads/test/capture_console.h"

namespace {

const std::string kConsole[] = {"eventListener", "console", ""};

class ConfigurableListenerTest : public ::testing::Test {
 protected:
  // The context has to be up before Send captures the console, so it is opened for each test and
  // closed again afterwards.
  void SetUp() override { ___NxExtendedContext(1); }
  void TearDown() override { ___NxExtendedContext(0); }

  // Sends an event through `dispatcher` and answers what the console got.
  std::string Send(NxEventMessageDispatcher& dispatcher, int code, unsigned int category,
                   unsigned int type, const char* text) {
    // The capture lives for this one call, so the answer holds only what this event printed and an
    // empty string means that no console listener took it.
    nxtest::CaptureConsole console;
    NxSimpleEvent event(code, category, type);
    event << text;
    (void)dispatcher.Dispatch(&event);
    return console.Text();
  }
};

TEST_F(ConfigurableListenerTest, RegistersWhatTheConfigurationNames) {
  // The names are separated by commas, blanks around them do not count, and an unknown name is
  // skipped as long as another one matches. So " warning ,debug, nonsense" registers for warnings
  // and debug but not for errors, while "Error" alone matches nothing and gives
  // WRN_NX_NOT_RESPONSIBLE.
  struct Case {
    const char* categories;  // null: key absent
    int result;
    bool getsErrors, getsWarnings, getsDebug;
  } cases[] = {
      {nullptr, WRN_NX_NOT_RESPONSIBLE, false, false, false},
      {"Error", WRN_NX_NOT_RESPONSIBLE, false, false, false},  // case counts
      {"", WRN_NX_NOT_RESPONSIBLE, false, false, false},
      {"all", 0, true, true, true},
      {"error", 0, true, false, false},
      {" warning ,debug, nonsense", 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.categories ? c.categories : "(absent)");
    NxConfig config;
    if (c.categories) (void)config.Set("categories", std::string(c.categories), kConsole);
    NxEventMessageDispatcher dispatcher;
    auto* listener = new NxConfigurableConsoleListener;
    EXPECT_EQ(listener->EvalConfigAndRegister(&config, &dispatcher), c.result);
    // One event per category shows what was really registered, independently of the result code
    // checked above.
    EXPECT_EQ(!Send(dispatcher, -1, NxEVENT_ERROR, 0x500, "e").empty(), c.getsErrors);
    EXPECT_EQ(!Send(dispatcher, 1, NxEVENT_WARNING, 0x500, "w").empty(), c.getsWarnings);
    EXPECT_EQ(!Send(dispatcher, 0, NxEVENT_DEBUG, 0x500, "d").empty(), c.getsDebug);
    // A count of zero means that no registration holds the listener, so it still belongs to the
    // test. Otherwise it must not be deleted here, as the dispatcher still refers to it.
    if (listener->GetReferenceCount() == 0) delete listener;
  }
}

TEST_F(ConfigurableListenerTest, FamiliesRegisterOnlyForTheirOwnType) {
  NxConfig config;
  // As in a configuration file: a missing section does not resolve to the
  // listener's own.
  config.DeActivateConfigFlags(NxConfigScopeResolution);
  (void)config.Set("categories", std::string("error, warning"), kConsole);
  (void)config.Set("events", std::string("verboseMode, myFamily"), kConsole);
  // This section lies below the listener's own and has its own categories, which apply only to
  // events whose type is the id of verboseMode.
  const std::string verbose[] = {"eventListener", "console", "events", "verboseMode", ""};
  (void)config.Set("categories", std::string("debug"), verbose);
  NxEventMessageDispatcher dispatcher;
  auto* listener = new NxConfigurableConsoleListener;
  EXPECT_EQ(listener->EvalConfigAndRegister(&config, &dispatcher), 0);
  // One reference comes from the listener's own "error, warning" and one from the "debug" of
  // verboseMode; myFamily adds none.
  EXPECT_EQ(listener->GetReferenceCount(), 2u);

  const unsigned int verboseId = dispatcher.GetEventFamilyId("verboseMode");
  EXPECT_EQ(Send(dispatcher, 0, NxEVENT_DEBUG, verboseId, "talk"), "talk\n");
  EXPECT_EQ(Send(dispatcher, 0, NxEVENT_DEBUG, 0x500, "other family"), "");
  // Neither registration covers this event: the family asks only for debug, and the listener's own
  // categories are error and warning.
  EXPECT_EQ(Send(dispatcher, 0, NxEVENT_INFORMATION, verboseId, "info"), "");
  // The family without a section got its id and nothing else.
  const unsigned int myId = dispatcher.GetEventFamilyId("myFamily");
  EXPECT_STREQ(dispatcher.GetEventFamilyName(myId), "myFamily");
  EXPECT_EQ(Send(dispatcher, 0, NxEVENT_DEBUG, myId, "mine"), "");
}

TEST_F(ConfigurableListenerTest, AFamilyWithoutSectionRegistersNothing) {
  NxConfig config;
  (void)config.Set("events", std::string("myFamily"), kConsole);
  NxEventMessageDispatcher dispatcher;
  // The listener can live on the stack because nothing registers it, as the reference count of 0
  // below confirms.
  NxConfigurableConsoleListener listener;
  EXPECT_EQ(listener.EvalConfigAndRegister(&config, &dispatcher), WRN_NX_NOT_RESPONSIBLE);
  EXPECT_EQ(listener.GetReferenceCount(), 0u);
  // The family name is known to the dispatcher even though the call reported
  // WRN_NX_NOT_RESPONSIBLE.
  EXPECT_NE(dispatcher.GetEventFamilyName(dispatcher.GetEventFamilyId("myFamily")), nullptr);
}

TEST_F(ConfigurableListenerTest, ConsoleLinePutsTheCodeBeforeTheText) {
  NxConfig config;
  (void)config.Set("categories", std::string("all"), kConsole);
  NxEventMessageDispatcher dispatcher;
  auto* listener = new NxConfigurableConsoleListener;
  ASSERT_EQ(listener->EvalConfigAndRegister(&config, &dispatcher), 0);
  // An error or warning line is the category, the code with its sign, and the text. An information
  // event prints its text alone, without its code of 0.
  EXPECT_EQ(Send(dispatcher, -2771, NxEVENT_ERROR, 0x500, "disk on fire"),
            "Error: -2771 disk on fire\n");
  EXPECT_EQ(Send(dispatcher, 2034, NxEVENT_WARNING, 0x500, "nearly full"),
            "Warning: 2034 nearly full\n");
  EXPECT_EQ(Send(dispatcher, 0, NxEVENT_INFORMATION, 0x500, "just text"), "just text\n");
}

// The dispatcher is shared by the whole process, so the order of the steps matters: the checks
// that expect silence must run before the last configuration registers a listener that prints
// errors.
TEST_F(ConfigurableListenerTest, DefaultListenerJoinsTheProcessDispatcherOnlyWhenConfigured) {
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  ASSERT_NE(dispatcher, nullptr);
  NxConfig empty;
  EXPECT_EQ(NxInitDefaultListener(&empty, nullptr), 0);
  EXPECT_EQ(NxInitDefaultListener(nullptr, nullptr), 0);
  EXPECT_EQ(Send(*dispatcher, -1, NxEVENT_ERROR, 0x500, "unheard"), "");

  NxConfig wrongCase;
  (void)wrongCase.Set("categories", std::string("Error"), kConsole);
  // Unlike EvalConfigAndRegister, the start-up call returns 0 even when no listener gets
  // registered, so only the silent Send below shows the difference.
  EXPECT_EQ(NxInitDefaultListener(&wrongCase, nullptr), 0);
  EXPECT_EQ(Send(*dispatcher, -1, NxEVENT_ERROR, 0x500, "unheard"), "");

  NxConfig config;
  (void)config.Set("categories", std::string("error"), kConsole);
  EXPECT_EQ(NxInitDefaultListener(&config, nullptr), 0);
  EXPECT_EQ(Send(*dispatcher, -5, NxEVENT_ERROR, 0x500, "heard"), "Error: -5 heard\n");
}

}  // namespace
