// A configuration double for the base library's tests: keys by section
// path, installed as the default configuration with its look-ups.
#ifndef NX_BASE_TEST_FAKE_CONFIG_H_
#define NX_BASE_TEST_FAKE_CONFIG_H_

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "inc/tools/nxhooks.h"

// The test programs of the base library hold no other NxConfig.
class NxConfig {
 public:
  // `path` is the section names joined by '/', "" for the global keys.
  void Set(const std::string& path, const std::string& key, const std::string& value) {
    keys_[path + "|" + key] = value;
  }

  const std::string* Find(const char* key, const char** sections) const {
    std::string path;
    for (int i = 0; sections != nullptr && sections[i] != nullptr; ++i) {
      if (i > 0) path += "/";
      path += sections[i];
    }
    auto it = keys_.find(path + "|" + key);
    return it == keys_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::string> keys_;
};

// Installs a fresh double for the lifetime of the object.
class ScopedFakeConfig {
 public:
  ScopedFakeConfig() {
    previousAccess_ = NxSetConfigAccess(&kAccess);
    previousConfig_ = DefaultConfig();
    DefaultConfig(&config_);
  }
  ~ScopedFakeConfig() {
    DefaultConfig(previousConfig_);
    NxSetConfigAccess(previousAccess_);
  }
  ScopedFakeConfig(const ScopedFakeConfig&) = delete;
  ScopedFakeConfig& operator=(const ScopedFakeConfig&) = delete;

  NxConfig& config() { return config_; }

 private:
  static int GetInt(NxConfig* c, const char* key, int& value, const char** sections) {
    const std::string* v = c->Find(key, sections);
    if (v == nullptr) return ERR_NX_CFG_NOT_FOUND;
    value = std::atoi(v->c_str());
    return 0;
  }
  static int GetU16(NxConfig* c, const char* key, u16& value, const char** sections) {
    const std::string* v = c->Find(key, sections);
    if (v == nullptr) return ERR_NX_CFG_NOT_FOUND;
    value = static_cast<u16>(std::atoi(v->c_str()));
    return 0;
  }
  static int GetText(NxConfig* c, const char* key, char* value, int size, const char** sections) {
    const std::string* v = c->Find(key, sections);
    if (v == nullptr) return ERR_NX_CFG_NOT_FOUND;
    std::strncpy(value, v->c_str(), static_cast<size_t>(size - 1));
    value[size - 1] = '\0';
    return 0;
  }
  static constexpr NxConfigAccess kAccess{&GetInt, &GetU16, &GetText};

  NxConfig config_;
  NxConfig* previousConfig_ = nullptr;
  const NxConfigAccess* previousAccess_ = nullptr;
};

#endif  // NX_BASE_TEST_FAKE_CONFIG_H_
