// Fuzz target: the encryption description file read from arbitrary bytes.
// The input is the whole file. A description that reads is written again
// by the writer and read back: the second reading must give the same
// module, type, key and parameters. Every step answers a code; none may
// crash, allocate what a length word announces or read outside a buffer.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encryption/desc_file.h"
#include "inc/internal/nxfuzz.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"

namespace {

struct Description {
  int rc = 0;
  NxString module, type;
  void* key = nullptr;
  u32 keyLength = 0;
  NxParameterSet* params = nullptr;

  ~Description() {
    NxFreeDescEntry(key, keyLength);
    delete params;
  }
  int Read(const std::string& path) {
    rc = GetEncryptionDescFromFile(path.c_str(), module, type, key, keyLength, params);
    return rc;
  }
  // Name and value of every parameter, in their order.
  std::vector<std::string> Parameters() const {
    std::vector<std::string> out;
    const unsigned n = params != nullptr ? params->GetNum() : 0;
    for (unsigned i = 0; i < n; ++i) {
      const std::string *name = nullptr, *value = nullptr;
      if (params->Element(i, name, value) != 0 || name == nullptr || value == nullptr) std::abort();
      out.push_back(*name);
      out.push_back(*value);
    }
    return out;
  }
  std::string Key() const {
    return key != nullptr ? std::string(static_cast<const char*>(key), keyLength) : std::string();
  }
};

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

int WriteDescription(const std::string& path, const char* module, const char* type,
                     const std::string& key, const NxParameterSet* params) {
  (void)std::remove(path.c_str());
  return CreateEncryptionDescFile(path.c_str(), NxString(module), NxString(type), key.data(),
                                  static_cast<u32>(key.size()), params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = nx_fuzz::ScratchPath("read.desc");
  if (!nx_fuzz::WriteFile(path, data, size)) return 0;
  Description first;
  if (first.Read(path) != 0) return 0;
  const std::vector<std::string> parameters = first.Parameters();

  // Written again, read again: the same description. Texts end at their
  // first zero byte, as the writer takes them.
  const std::string again = nx_fuzz::ScratchPath("again.desc");
  if (WriteDescription(again, Text(first.module).c_str(), Text(first.type).c_str(), first.Key(),
                       first.params) != 0) {
    return 0;
  }
  Description second;
  if (second.Read(again) != 0) std::abort();
  if (Text(second.module) != Text(first.module) || Text(second.type) != Text(first.type) ||
      second.Key() != first.Key() || second.Parameters() != parameters) {
    std::abort();
  }
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  const std::string path = nx_fuzz::ScratchPath("seed.desc");
  int rc = WriteDescription(path, "", "BF", std::string(16, '\xA5'), nullptr);
  if (rc != 0 || nx_fuzz::WriteSeed(folder, "blowfish", nx_fuzz::ReadFile(path)) < 0) return -1;

  NxParameterSet params;
  (void)params.Append("keyServer", "localhost:4711", 1);
  (void)params.Append("rounds", "16", 1);
  (void)params.Append("empty", "", 1);
  rc = WriteDescription(path, "KarveloEncryption", "XOR", "k", &params);
  if (rc != 0 || nx_fuzz::WriteSeed(folder, "xor-parameters", nx_fuzz::ReadFile(path)) < 0) {
    return -1;
  }
  rc = WriteDescription(path, "", "XOR", "", nullptr);
  if (rc != 0 || nx_fuzz::WriteSeed(folder, "empty-key", nx_fuzz::ReadFile(path)) < 0) return -1;
  return 0;
}
