// The XOR and Blowfish ciphers: the bytes they produce, in place and into
// the caller's buffer, their keys and their failures.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "encryption/bf_encryption.h"
#include "encryption/test/cipher_test_util.h"
#include "encryption/xor_encryption.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"

using enctest::Hex;
using enctest::Seq;
using enctest::VecBuffer;

namespace {

// Runs one direction into a fresh output buffer and returns the result's
// bytes; `inPlace` asks for the work in the input buffer.
std::vector<u8> Apply(NxEncryption& cipher, const std::vector<u8>& input, bool encrypt,
                    bool inPlace = false, int* rcOut = nullptr) {
  VecBuffer in(input);
  VecBuffer outBuffer;
  // The cipher may redirect `out`. After in-place work it must point at `in`, so the result is
  // read through `out` and not from outBuffer.
  NxEncryptionBufferInterface* out = &outBuffer;
  const NxEncryptionProperties props = inPlace ? NX_ENC_PROPS_IN_PLACE : 0;
  int rc = encrypt ? cipher.Encrypt(&in, out, props) : cipher.Decrypt(&in, out, props);
  if (rcOut != nullptr) *rcOut = rc;
  // This check does not stop the helper: after a negative result the bytes are still returned, and
  // the caller's comparison runs as well.
  EXPECT_GE(rc, 0);
  if (inPlace) {
    EXPECT_EQ(out, &in);
  }
  // The cast holds because `out` is expected to point at one of the two VecBuffers above,
  // whichever the cipher chose.
  return static_cast<VecBuffer*>(out)->Bytes();
}

// Gives each name the text "true". Append's result is dropped, so a refused name shows up only as
// a failed expectation in the test that uses it.
NxParameterSet Flags(std::initializer_list<const char*> names) {
  NxParameterSet params;
  for (const char* name : names) (void)params.Append(name, "true", 1);
  return params;
}

// The result is as long as the data in both directions of mismatch. In the folding case 0xF0
// passes through 0xF1 and 0xF5 to 0xE5, and 0x0F through 0x0D to 0x05.
TEST(XorCipher, AShortKeyRepeatsAndALongKeyFolds) {
  struct Case {
    std::vector<u8> key;
    std::vector<u8> data;
    std::vector<u8> expected;
  } cases[] = {
      // Key bytes 0, 1, 2, 0, 1 on five data bytes.
      {{0x01, 0x02, 0x04}, {0, 0, 0, 0, 0}, {0x01, 0x02, 0x04, 0x01, 0x02}},
      // Byte 0 takes key bytes 0, 2 and 4; byte 1 takes 1 and 3.
      {{0x01, 0x02, 0x04, 0x08, 0x10},
       {0xF0, 0x0F},
       {0xF0 ^ 0x01 ^ 0x04 ^ 0x10, 0x0F ^ 0x02 ^ 0x08}},
      {{0xFF}, {0x00, 0x0F, 0xF0}, {0xFF, 0xF0, 0x0F}},
  };
  for (const Case& c : cases) {
    // A new cipher for each case keeps one case's key from reaching the next.
    NxXOREncryption cipher(nullptr);
    NxEncryptionKey key(c.key.data(), static_cast<u32>(c.key.size()));
    ASSERT_EQ(cipher.SetKey(&key), 0);
    EXPECT_EQ(Apply(cipher, c.data, true), c.expected);
    EXPECT_EQ(Apply(cipher, c.data, true, true), c.expected) << "in place";
    EXPECT_EQ(Apply(cipher, c.expected, false), c.data) << "its own inverse";
  }
}

TEST(XorCipher, OptionsFromTheParameters) {
  NxXOREncryption plain(nullptr);
  EXPECT_EQ(plain.properties, NX_ENC_PROPS_IN_PLACE_ABLE);
  NxParameterSet dummyFlags = Flags({"dummy"});
  NxXOREncryption dummy(&dummyFlags);
  // The key is not zero, so unchanged data further down shows that the XOR was skipped and not
  // merely without effect.
  NxEncryptionKey key("\x55", 1);
  ASSERT_EQ(dummy.SetKey(&key), 0);
  VecBuffer in(Seq(4));
  VecBuffer outBuffer;
  NxEncryptionBufferInterface* out = &outBuffer;
  // The properties are 0, so in-place work is not requested here; the cipher itself points `out`
  // at the input.
  EXPECT_EQ(dummy.Encrypt(&in, out, 0), 0);
  EXPECT_EQ(out, &in);
  EXPECT_EQ(in.Bytes(), Seq(4)) << "dummy leaves the data";

  NxParameterSet noSource = Flags({"cannotUseSrcBuf"});
  EXPECT_EQ(NxXOREncryption(&noSource).properties, 0u);
}

TEST(XorCipher, VarSizeAddsAndDropsAHundredZeroBytes) {
  NxParameterSet flags = Flags({"varSize"});
  NxXOREncryption cipher(&flags);
  EXPECT_EQ(cipher.properties, 0u) << "no in-place work";
  NxEncryptionKey key("\x0F", 1);
  ASSERT_EQ(cipher.SetKey(&key), 0);
  std::vector<u8> encrypted = Apply(cipher, Seq(10, 0x30), true);
  // Ten data bytes and a hundred added ones. The check is fatal because the loops below index up
  // to 109.
  ASSERT_EQ(encrypted.size(), 110u);
  for (u32 i = 0; i < 10; ++i) EXPECT_EQ(encrypted[i], (0x30 + i) ^ 0x0F);
  // The added bytes stay 0 and are not XORed with the key, which would make them 0x0F.
  for (u32 i = 10; i < 110; ++i) ASSERT_EQ(encrypted[i], 0) << "no stale bytes at " << i;
  EXPECT_EQ(Apply(cipher, encrypted, false), Seq(10, 0x30));
}

// The published zero-key vector, and a table for one 16-byte key: seven
// bytes take only the CFB tail, sixteen only CBC, twenty CBC and then CFB
// from the second cipher-text block.
TEST(BlowfishCipher, GoldenBytes) {
  {
    BFEncryption cipher(nullptr);
    std::vector<u8> zero(8, 0);
    NxEncryptionKey key(zero.data(), 8);
    ASSERT_EQ(cipher.SetKey(&key), 0);
    EXPECT_EQ(Hex(Apply(cipher, zero, true)), "4ef997456198dd78");
  }
  BFEncryption cipher(nullptr);
  std::vector<u8> keyBytes = Seq(16);
  NxEncryptionKey key(keyBytes.data(), 16);
  ASSERT_EQ(cipher.SetKey(&key), 0);
  struct Case {
    u32 length;
    const char* expected;
  } cases[] = {
      {7, "a984e05ecbfd6d"},
      {16, "9858eb6cf163107926ba022ae46ee91e"},
      {20, "9858eb6cf163107926ba022ae46ee91e8cf4098c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The plain texts share their beginning, so the 20-byte result starts with the whole 16-byte
    // result and adds four tail bytes. No length is padded.
    const std::vector<u8> plain = Seq(c.length, 0x10);
    std::vector<u8> encrypted = Apply(cipher, plain, true);
    EXPECT_EQ(Hex(encrypted), c.expected);
    EXPECT_EQ(Apply(cipher, plain, true, true), encrypted) << "in place";
    EXPECT_EQ(Apply(cipher, encrypted, false), plain);
    EXPECT_EQ(Apply(cipher, encrypted, false, true), plain) << "in place";
  }
}

TEST(BlowfishCipher, KeysOfEveryLengthAndTheFirstSeventyTwoBytes) {
  // 29 bytes are three 8-byte blocks and a 5-byte tail, so each round trip takes both paths.
  const std::vector<u8> plain = Seq(29, 0x40);
  std::vector<u8> long80 = Seq(80, 1);
  for (u32 length : {1u, 56u, 72u, 80u}) {
    BFEncryption cipher(nullptr);
    NxEncryptionKey key(long80.data(), length);
    ASSERT_EQ(cipher.SetKey(&key), 0) << length;
    EXPECT_EQ(Apply(cipher, Apply(cipher, plain, true), false), plain) << length;
  }
  // Blowfish mixes the key into 18 subkeys of 4 bytes, 72 bytes in all, so bytes 73 to 80 cannot
  // change the result.
  BFEncryption first72(nullptr), all80(nullptr);
  NxEncryptionKey k72(long80.data(), 72), k80(long80.data(), 80);
  ASSERT_EQ(first72.SetKey(&k72), 0);
  ASSERT_EQ(all80.SetKey(&k80), 0);
  EXPECT_EQ(Apply(all80, plain, true), Apply(first72, plain, true));
  // A 56-byte key starts over from its first byte for the last 16 subkey bytes. The different
  // result shows that a 72-byte key is not cut at 56.
  BFEncryption k56(nullptr);
  NxEncryptionKey key56(long80.data(), 56);
  ASSERT_EQ(k56.SetKey(&key56), 0);
  EXPECT_NE(Apply(k56, plain, true), Apply(first72, plain, true));
}

TEST(BothCiphers, EmptyInputsEmptyKeysAndNoKey) {
  NxXOREncryption xorCipher(nullptr);
  BFEncryption bf(nullptr);
  NxEncryption* ciphers[] = {&xorCipher, &bf};
  NxEncryptionKey key("abc", 3);
  NxEncryptionKey empty;
  for (NxEncryption* cipher : ciphers) {
    VecBuffer in;
    VecBuffer outBuffer;
    NxEncryptionBufferInterface* out = &outBuffer;
    // No key is set yet, so the empty input has to be answered before the key is looked at.
    EXPECT_EQ(cipher->Encrypt(&in, out, 0), 0);
    EXPECT_EQ(out, &in) << "an empty input comes back as is";

    ASSERT_EQ(cipher->SetKey(&key), 0);
    // The cipher text under the good key is the reference: a refused SetKey must leave the key in
    // use as it was.
    const std::vector<u8> before = Apply(*cipher, Seq(12), true);
    EXPECT_EQ(cipher->SetKey(&empty), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
    EXPECT_EQ(Apply(*cipher, Seq(12), true), before) << "the old key stays";

    VecBuffer small(Seq(12));
    VecBuffer refusing;
    refusing.failCapacity = true;
    // `out` still points at the empty input from the first call, so it is set anew.
    out = &refusing;
    EXPECT_EQ(cipher->Encrypt(&small, out, 0), ERR_NX_MEMORY);
    EXPECT_EQ(small.Bytes(), Seq(12)) << "the input is untouched";
  }
  // With data to work on, a missing key is an error, and in-place work must not have touched the
  // buffer by then.
  BFEncryption unkeyed(nullptr);
  VecBuffer in(Seq(8));
  NxEncryptionBufferInterface* out = &in;
  EXPECT_EQ(unkeyed.Encrypt(&in, out, NX_ENC_PROPS_IN_PLACE), ERR_NX_ENCRYPTION_DESC_IS_NOT_SET);
  EXPECT_EQ(in.Bytes(), Seq(8));
}

TEST(BlowfishCipher, OneKeyedCipherServesEightThreads) {
  BFEncryption cipher(nullptr);
  std::vector<u8> keyBytes = Seq(16, 9);
  NxEncryptionKey key(keyBytes.data(), 16);
  ASSERT_EQ(cipher.SetKey(&key), 0);
  // 4093 bytes are 511 blocks and a 5-byte tail.
  const std::vector<u8> plain = Seq(4093, 3);
  const std::vector<u8> expected = Apply(cipher, plain, true);
  // Each thread writes only its own int. The elements are separate objects, so this needs no lock,
  // which vector<bool> would not allow.
  std::vector<int> same(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads share the cipher, already keyed, and own their buffers, so Encrypt and Decrypt
    // must keep no working state in the cipher. `t` is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&, t] {
      int ok = 1;
      for (int i = 0; i < 50; ++i) {
        VecBuffer in(plain);
        VecBuffer outBuffer;
        NxEncryptionBufferInterface* out = &outBuffer;
        if (cipher.Encrypt(&in, out, 0) != 0 || outBuffer.Bytes() != expected) ok = 0;
        VecBuffer back(expected);
        out = &back;
        if (cipher.Decrypt(&back, out, NX_ENC_PROPS_IN_PLACE) != 0 || back.Bytes() != plain) ok = 0;
      }
      same[t] = ok;
    });
  }
  // The joins come before `same` is read, so every thread's write is visible to the comparison.
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(8, 1));
}

}  // namespace
