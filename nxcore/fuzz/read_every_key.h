// The reading of a configuration that both configuration fuzz targets do:
// every key of every section as a string (with its variables substituted),
// as a flag and as an integer.
#ifndef NX_NXCORE_FUZZ_READ_EVERY_KEY_H_
#define NX_NXCORE_FUZZ_READ_EVERY_KEY_H_

#include <string>

#include "inc/nxconfig.h"

// Bounds the look-ups of one input.
inline constexpr int kNxFuzzMostKeys = 2048;

class NxFuzzKeyReader : public NxConfigWalker {
 public:
  explicit NxFuzzKeyReader(NxConfig* config) : config_(config) {}
  int WalkTree(const std::string&) override { return 0; }
  int WalkSection(std::string*, const std::string&) override { return 0; }
  int WalkTuple(std::string* path, const std::string& key, const std::string&,
                const std::string&) override {
    if (++keys_ > kNxFuzzMostKeys) return -1;
    std::string text;
    unsigned short flag = 0;
    int number = 0;
    (void)config_->Get(key, text, path);
    (void)config_->Get(key, flag, path);
    (void)config_->Get(key, number, path);
    return 0;
  }

 private:
  NxConfig* config_;
  int keys_ = 0;
};

inline void NxFuzzReadEveryKey(NxConfig* config) {
  NxFuzzKeyReader reader(config);
  (void)reader.Walk(config);
}

#endif  // NX_NXCORE_FUZZ_READ_EVERY_KEY_H_
