/*
 * Lends the tests a process-wide configuration and a database handle with just enough attached for
 * the index service to run. A ConfigScope swaps its own configuration in and puts the previous one
 * back at the end, so scopes must nest. Each change made through Set also drops the cached storage
 * settings. TestBase owns its thread manager and administration and hands the base class plain
 * pointers to them.
 */
#include "indexservice/test/test_base.h"

#include <vector>

#include "storage/sec_settings.h"

namespace service_test {

const NxDateTime kCreated(2026, 12, 16, 4, 0, 0);

namespace {

// "a\b" becomes {"a", "b", ""}; a trailing backslash adds no further name, so "a\" gives {"a",
// ""}.
std::vector<std::string> SplitSection(const std::string& section) {
  std::vector<std::string> names;
  std::string name;
  for (char c : section) {
    if (c == '\\') {
      names.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  if (!name.empty()) names.push_back(name);
  names.emplace_back();  // the path ends with an empty name
  return names;
}

}  // namespace

// ---- Configuration ----------------------------------------------------------

ConfigScope::ConfigScope() : previous_(NxInstallDefaultConfig(&config)) {
  // Each section answers for itself: the tests tell the sections apart.
  config.DeActivateConfigFlags(NxConfigScopeResolution);
  sec::ResetSettingsForTest();
}

// The body runs before config is destroyed, so the installed pointer never dangles; the reset
// comes second so that no setting read from this scope outlives it.
ConfigScope::~ConfigScope() {
  (void)NxInstallDefaultConfig(previous_);
  sec::ResetSettingsForTest();
}

void ConfigScope::Set(const std::string& section, const std::string& key,
                      const std::string& value) {
  if (section.empty()) {
    (void)config.Set(key, value, static_cast<const std::string*>(nullptr));
  } else {
    // The callee gets only a pointer without a length, hence the closing empty name.
    std::vector<std::string> path = SplitSection(section);
    (void)config.Set(key, value, path.data());
  }
  sec::ResetSettingsForTest();
}

void ConfigScope::KillAfterLogging() {
  Set("debug", "CheckStopFlags", "true");
  Set("debug", "StopAfterLogging", "true");
  Set("debug", "StopCountDown", "1");
  // In a shell, $PPID is the process that started it, and signal 9 lets no handler or destructor
  // run there.
  Set("debug", "KillProgram", "kill -9 $PPID");
}

// The countdown and the command stay set; KillAfterLogging writes all four keys again.
void ConfigScope::StopKilling() {
  Set("debug", "CheckStopFlags", "false");
  Set("debug", "StopAfterLogging", "false");
}

// ---- The database -------------------------------------------------------------

TestBase::TestBase() : types(std::make_unique<NxTypeMgr>(NxRECENT_TMGR_VERSION)) {
  threads = std::make_unique<NxThreadMgr>(this, 9);
  SetThreadMgr(threads.get());
  admin = std::make_unique<TestAdmin>(this);
  admin->SetDBVersion(2328, 0);
  SetAdmin(admin.get());
  SetOpenMode(NxOPEN_RW);
}

// The members are destroyed before the NxBase destructor runs, so the base must let go of both
// pointers first.
TestBase::~TestBase() {
  SetAdmin(nullptr);
  SetThreadMgr(nullptr);
}

}  // namespace service_test
