// The main of a fuzz target outside the fuzz build: feeds the target every
// file of the folders (or the files) named on the command line, once each,
// in name order, and says how many it ran. No new inputs are made; a
// finding ends the process through the build's sanitizers.
//
//   <target> [--write-seeds <folder>] <folder or file>...
//
// --write-seeds asks the target to write its seed inputs (made with the
// system's own writers) into the folder, and runs nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) int NxFuzzWriteSeeds(const char* folder);

namespace {

std::vector<std::string> InputsOf(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
      // Dot files (a folder's keep file) are no inputs.
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
        out.push_back(entry.path().string());
      }
    }
  } else if (std::filesystem::is_regular_file(path, error)) {
    out.push_back(path.string());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--write-seeds") {
    if (NxFuzzWriteSeeds == nullptr) {
      std::fprintf(stderr, "%s: this target has no seed writer\n", argv[0]);
      return 2;
    }
    std::filesystem::create_directories(argv[2]);
    return NxFuzzWriteSeeds(argv[2]) == 0 ? 0 : 1;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> more = InputsOf(argv[i]);
    std::sort(more.begin(), more.end());
    inputs.insert(inputs.end(), more.begin(), more.end());
  }
  for (const std::string& name : inputs) {
    std::ifstream in(name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that a read behind it is seen.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  }
  std::printf("%s: replayed %zu inputs\n", argv[0], inputs.size());
  return inputs.empty() ? 1 : 0;
}
