// The configuration double of the storage tests.
#include "storage/test/test_config.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "inc/tools/nxhooks.h"
#include "storage/sec_settings.h"

namespace {

// Guards keys. Find copies the value out under the lock, so the hooks parse it after the lock is
// released.
std::mutex keys_mutex;
std::map<std::string, std::string> keys;  // "section/key" -> value
// Lends its address as a non-null configuration handle; the hooks here ignore that argument.
int marker;

// Looks at the first section alone. A null list or null first entry gives "/key", the same name
// Set builds for an empty section.
std::string Name(const char* key, const char** sections) {
  std::string section = sections != nullptr && sections[0] != nullptr ? sections[0] : "";
  return section + "/" + key;
}

bool Find(const char* key, const char** sections, std::string& value) {
  std::lock_guard<std::mutex> guard(keys_mutex);
  auto it = keys.find(Name(key, sections));
  if (it == keys.end()) return false;
  value = it->second;
  return true;
}

int GetInt(NxConfig*, const char* key, int& value, const char** sections) {
  std::string text;
  if (!Find(key, sections, text)) return ERR_NX_CFG_NOT_FOUND;
  // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8. Text without digits gives 0, not an
  // error.
  value = static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
  return 0;
}

int GetU16(NxConfig*, const char* key, u16& value, const char** sections) {
  std::string text;
  if (!Find(key, sections, text)) return ERR_NX_CFG_NOT_FOUND;
  if (text == "1" || text == "true") value = 1;
  else if (text == "0" || text == "false") value = 0;
  else return ERR_NX_CFG_NOT_FOUND;
  return 0;
}

int GetText(NxConfig*, const char* key, char* value, int size, const char** sections) {
  std::string text;
  if (!Find(key, sections, text)) return ERR_NX_CFG_NOT_FOUND;
  // Longer text is cut to size - 1 characters and still reported as found.
  std::snprintf(value, static_cast<size_t>(size), "%s", text.c_str());
  return 0;
}

const NxConfigAccess kAccess = {GetInt, GetU16, GetText};

}  // namespace

// The keys are shared by the process, so a second instance empties the first one's. Cached
// settings are dropped last, once the new hooks are in place.
NxTestConfig::NxTestConfig() {
  {
    std::lock_guard<std::mutex> guard(keys_mutex);
    keys.clear();
  }
  DefaultConfig(reinterpret_cast<NxConfig*>(&marker));
  NxSetConfigAccess(&kAccess);
  sec::ResetSettingsForTest();
}

NxTestConfig::~NxTestConfig() {
  NxSetConfigAccess(nullptr);
  DefaultConfig(nullptr);
  {
    std::lock_guard<std::mutex> guard(keys_mutex);
    keys.clear();
  }
  sec::ResetSettingsForTest();
}

void NxTestConfig::Set(const std::string& section, const std::string& key,
                       const std::string& value) {
  {
    std::lock_guard<std::mutex> guard(keys_mutex);
    keys[section + "/" + key] = value;
  }
  sec::ResetSettingsForTest();
}
