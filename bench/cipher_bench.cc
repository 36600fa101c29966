// nxcipherbench: the record ciphers of the encryption plug-in on fixed
// workloads of 4 KB records, in place and into a second buffer, printing
// MB/s per line. Options: --records N (default 50000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "encryption/bf_encryption.h"
#include "encryption/xor_encryption.h"
#include "inc/nxencbuf.h"
#include "inc/nxenckey.h"

namespace {

// Times repeated cipher calls on one record in memory. main keys both ciphers with the same bytes,
// fills the record once and passes it to Run for each table row. Nothing refills the record or
// checks the output between rows, so a decrypt row works on whatever bytes the record holds by
// then.
constexpr unsigned kRecordBytes = 4096;

struct Workload {
  const char* name;
  bool blowfish;
  bool encrypt;
  bool inPlace;
};

const Workload kWorkloads[] = {
    {"bf-encrypt-copy", true, true, false},   {"bf-encrypt-in-place", true, true, true},
    {"bf-decrypt-copy", true, false, false},  {"bf-decrypt-in-place", true, false, true},
    {"xor-encrypt-copy", false, true, false}, {"xor-encrypt-in-place", false, true, true},
};

// Needs records above zero, which main ensures. Setup of both buffers stays outside the timed
// span.
double Run(NxEncryption& cipher, const Workload& w, long records, std::vector<u8>& data) {
  NxEncryptionBuffer in(data.data(), 0, kRecordBytes, NxRAW_BORROW);
  NxEncryptionBuffer target(nullptr, 0, 0, NxRAW_COPY);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < records; ++i) {
    // Set anew in each pass, so every call starts from target even if the one before changed the
    // pointer.
    NxEncryptionBufferInterface* out = &target;
    const NxEncryptionProperties props = w.inPlace ? NX_ENC_PROPS_IN_PLACE : 0;
    int rc = w.encrypt ? cipher.Encrypt(&in, out, props) : cipher.Decrypt(&in, out, props);
    // Only negative codes end the run; a positive one counts as success.
    if (rc < 0) {
      std::fprintf(stderr, "%s failed: %d\n", w.name, rc);
      std::exit(1);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 50000 records are 195.3 MB, so 0.5 seconds give about 390.6 MB/s.
  return static_cast<double>(records) * kRecordBytes / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  long records = 50000;
  for (int i = 1; i < argc; ++i) {
    // A trailing --records without a value falls through to the usage message.
    if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc) {
      records = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--records N]\n", argv[0]);
      return 2;
    }
  }
  // atol yields 0 for text that is no number, which becomes one record here.
  if (records <= 0) records = 1;
  std::vector<u8> key(16);
  // Gives 1, 8, 15 up to 106, so no value wraps.
  for (unsigned i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i * 7 + 1);
  NxEncryptionKey k(key.data(), static_cast<u32>(key.size()));
  BFEncryption bf(nullptr);
  NxXOREncryption xorCipher(nullptr);
  if (bf.SetKey(&k) != 0 || xorCipher.SetKey(&k) != 0) {
    std::fprintf(stderr, "keying failed\n");
    return 1;
  }
  std::vector<u8> data(kRecordBytes);
  for (unsigned i = 0; i < kRecordBytes; ++i) data[i] = static_cast<u8>(i);
  std::printf("records %ld of %u bytes\n", records, kRecordBytes);
  for (const Workload& w : kWorkloads) {
    // The cast gives both branches the common base type the conditional needs.
    NxEncryption& cipher = w.blowfish ? static_cast<NxEncryption&>(bf) : xorCipher;
    std::printf("%-22s %10.1f MB/s\n", w.name, Run(cipher, w, records, data));
  }
  return 0;
}
