// The configuration the transport tests run under: a double installed for
// the whole test program, in which the server and every client speak plain
// TCP (on loopback), as most tests need to see the bytes themselves. Tests
// of the TLS paths set their keys for their own scope.
#ifndef NX_TRANSPORT_TEST_TRANSPORT_TEST_CONFIG_H_
#define NX_TRANSPORT_TEST_TRANSPORT_TEST_CONFIG_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nxtest {

// Keys by section path ("servers/nxserver"); a path whose last section is
// "*" answers for any last section the path has no key of its own for.
// Thread-safe.
class TestConfig {
 public:
  static void Set(const std::string& path, const std::string& key, const std::string& value);
  // Removes the key; answers its value and whether it was there.
  static std::pair<bool, std::string> Erase(const std::string& path, const std::string& key);
};

// Sets keys for a scope and puts the earlier values back at its end.
class ScopedKeys {
 public:
  ScopedKeys() = default;
  ~ScopedKeys();
  ScopedKeys(const ScopedKeys&) = delete;
  ScopedKeys& operator=(const ScopedKeys&) = delete;

  ScopedKeys& Set(const std::string& path, const std::string& key, const std::string& value);
  ScopedKeys& Erase(const std::string& path, const std::string& key);

 private:
  struct Saved {
    std::string path;
    std::string key;
    bool present;
    std::string value;
  };
  void Remember(const std::string& path, const std::string& key);
  std::vector<Saved> saved_;
};

// The section paths of the server's keys and of every client's keys.
inline constexpr char kServerKeys[] = "servers/nxserver";
inline constexpr char kClientKeys[] = "servers/*";

}  // namespace nxtest

#endif  // NX_TRANSPORT_TEST_TRANSPORT_TEST_CONFIG_H_
