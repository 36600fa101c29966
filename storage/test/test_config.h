// A configuration double for storage tests: keys set here answer through
// the base library's configuration hook, all others are absent. Installing
// it also makes the storage library forget its cached settings, so each
// test sees its own values.
#ifndef NX_STORAGE_TEST_TEST_CONFIG_H_
#define NX_STORAGE_TEST_TEST_CONFIG_H_

#include <string>

class NxTestConfig {
 public:
  NxTestConfig();
  ~NxTestConfig();
  NxTestConfig(const NxTestConfig&) = delete;
  NxTestConfig& operator=(const NxTestConfig&) = delete;

  // Sets a key; `section` empty means the global keys.
  void Set(const std::string& section, const std::string& key, const std::string& value);
};

#endif  // NX_STORAGE_TEST_TEST_CONFIG_H_
