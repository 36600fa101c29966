// Fuzz target: the run-length decompression of stored records from
// arbitrary bytes. The first input byte picks the output capacity; the
// rest is the compressed block, measured and expanded.
#include <memory>

#include "inc/internal/nxfuzz.h"
#include "inc/tools/nxcompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const u8* block = data + 1;
  const int length = static_cast<int>(size - 1);
  const int needed = DSlen(block, length);
  // Capacities below, at and above what the block claims.
  const int capacity = data[0] < 128 ? data[0] : (needed > 0 && needed < (1 << 24) ? needed : 0);
  std::unique_ptr<u8[]> out(new u8[capacity > 0 ? capacity : 1]);
  int written = capacity;
  (void)DSdecomp(block, length, out.get(), &written);
  if (written > 0 && written <= capacity) {
    // What was expanded compresses again.
    std::unique_ptr<u8[]> again(new u8[2 * written + 16]);
    int packed = 2 * written + 16;
    (void)DScomp(out.get(), written, again.get(), &packed);
  }
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  const nx_fuzz::Bytes texts[] = {
      nx_fuzz::Bytes(300, 'a'),
      {'a', 'b', 'c', 'c', 'c', 'c', 'c', 'd', 0, 0, 0, 0, 'e'},
      nx_fuzz::Bytes(600, 0),
  };
  int rc = 0;
  int n = 0;
  for (const nx_fuzz::Bytes& text : texts) {
    nx_fuzz::Bytes packed(text.size() * 2 + 16);
    int length = static_cast<int>(packed.size());
    if (DScomp(text.data(), static_cast<int>(text.size()), packed.data(), &length) != 0) return -1;
    packed.resize(static_cast<size_t>(length));
    packed.insert(packed.begin(), 200);  // a capacity of what the block needs
    rc |= nx_fuzz::WriteSeed(folder, "block" + std::to_string(n++), packed);
  }
  return rc;
}
