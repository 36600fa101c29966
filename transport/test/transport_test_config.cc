// The transport tests' configuration double.
#include "transport/test/transport_test_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"

namespace nxtest {
namespace {

// Guards the process-wide map behind Keys(). Tests write it through TestConfig, and the kAccess
// callbacks read it through Find.
std::mutex g_mutex;
// Entries are keyed "path|key". Hold g_mutex while using the returned reference.
std::map<std::string, std::string>& Keys() {
  static auto* keys = new std::map<std::string, std::string>();  // outlives every thread
  return *keys;
}

// Joins a null-terminated array, so {"a", "b", nullptr} gives "a/b"; a null array gives an empty
// path.
std::string Path(const char** sections) {
  std::string path;
  for (int i = 0; sections != nullptr && sections[i] != nullptr; ++i) {
    if (i > 0) path += "/";
    path += sections[i];
  }
  return path;
}

bool Find(const char* key, const char** sections, std::string& value) {
  const std::string path = Path(sections);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Keys().find(path + "|" + key);
  if (it == Keys().end()) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    it = Keys().find(path.substr(0, slash) + "/*|" + key);
    if (it == Keys().end()) return false;
  }
  value = it->second;
  return true;
}

int GetInt(NxConfig*, const char* key, int& value, const char** sections) {
  std::string text;
  if (!Find(key, sections, text)) return ERR_NX_CFG_NOT_FOUND;
  // Base 0 honours prefixes: "0x10" gives 16 and "010" gives 8.
  value = static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
  return 0;
}

int GetU16(NxConfig*, const char* key, u16& value, const char** sections) {
  std::string text;
  if (!Find(key, sections, text)) return ERR_NX_CFG_NOT_FOUND;
  value = static_cast<u16>(std::strtol(text.c_str(), nullptr, 0));
  return 0;
}

int GetText(NxConfig*, const char* key, char* value, int size, const char** sections) {
  std::string text;
  if (!Find(key, sections, text)) return ERR_NX_CFG_NOT_FOUND;
  // Cuts long text to size - 1 characters plus the terminator, and still reports success.
  std::snprintf(value, static_cast<size_t>(size), "%s", text.c_str());
  return 0;
}

const NxConfigAccess kAccess = {GetInt, GetU16, GetText};
// Only its address matters, as a non-null handle; the getters ignore their NxConfig argument.
int g_marker;

class ConfigEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    DefaultConfig(reinterpret_cast<NxConfig*>(&g_marker));
    NxSetConfigAccess(&kAccess);
    TestConfig::Set(kServerKeys, "transportSecurity", "plain");
    TestConfig::Set(kClientKeys, "transportSecurity", "plain");
  }
  void TearDown() override {
    NxSetConfigAccess(nullptr);
    DefaultConfig(nullptr);
  }
};
// Registers during static initialisation, ahead of the test run. GoogleTest owns the environment,
// so it must not be deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

}  // namespace

void TestConfig::Set(const std::string& path, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Keys()[path + "|" + key] = value;
}

// The flag tells a missing key from one stored with empty text.
std::pair<bool, std::string> TestConfig::Erase(const std::string& path, const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Keys().find(path + "|" + key);
  if (it == Keys().end()) return {false, std::string()};
  std::pair<bool, std::string> old{true, it->second};
  Keys().erase(it);
  return old;
}

// Undoes newest first. If an absent key was set to "a" then "b", this restores "a", then erases
// it, leaving it absent again.
ScopedKeys::~ScopedKeys() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->present) {
      TestConfig::Set(it->path, it->key, it->value);
    } else {
      TestConfig::Erase(it->path, it->key);
    }
  }
}

// Must run before the change it records, or the new value would be saved as the old.
void ScopedKeys::Remember(const std::string& path, const std::string& key) {
  auto [present, value] = TestConfig::Erase(path, key);
  if (present) TestConfig::Set(path, key, value);
  saved_.push_back({path, key, present, value});
}

ScopedKeys& ScopedKeys::Set(const std::string& path, const std::string& key,
                            const std::string& value) {
  Remember(path, key);
  TestConfig::Set(path, key, value);
  return *this;
}

// An absent key is recorded too, so the destructor removes it if it was set in the meantime.
ScopedKeys& ScopedKeys::Erase(const std::string& path, const std::string& key) {
  Remember(path, key);
  TestConfig::Erase(path, key);
  return *this;
}

}  // namespace nxtest
