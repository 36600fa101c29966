// Encryption keys and descriptions: setting and comparing keys, no key
// bytes left behind in a reused buffer, deep copies and the comparison of
// descriptions with their parameters and chains.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "inc/nxencdesc.h"
#include "inc/nxenckey.h"
#include "inc/nxparamset.h"

namespace {

// Exercises keys as byte strings with an explicit length, and descriptions as linked lists whose
// links hold a module, a type, a key and optional parameters. Key and Desc build the objects, and
// Bytes turns a key back into a string for comparison. The copy test changes the original after
// copying to expose shared parts. The equality test varies one part at a time against a fixed
// base.
std::string Bytes(const NxEncryptionKeyInterface& key) {
  return std::string(static_cast<const char*>(key.Get()), key.GetLen());
}

// The size is passed along, so an empty string gives a key of length 0 and a zero byte would not
// end the key.
NxEncryptionKey Key(const std::string& bytes) { return NxEncryptionKey(bytes.data(), bytes.size()); }

TEST(EncryptionKey, SetGrowsAndKeepsExactlyTheBytesGiven) {
  NxEncryptionKey key;
  EXPECT_EQ(key.GetLen(), 0u);
  char first[] = "0123456789";
  ASSERT_EQ(key.Set(first, 10), 0);
  EXPECT_EQ(Bytes(key), "0123456789");
  char shorter[] = "ab";
  // The length follows the latest call: after ten bytes, setting two must give "ab" and not
  // "ab23456789".
  ASSERT_EQ(key.Set(shorter, 2), 0);
  EXPECT_EQ(Bytes(key), "ab");
  // A null pointer with length 0 is accepted and empties the key.
  ASSERT_EQ(key.Set(nullptr, 0), 0);
  EXPECT_EQ(key.GetLen(), 0u);

  // The caller owns the clone. The key it was made from is a temporary that is gone after this
  // statement, so the clone must hold its own bytes.
  std::unique_ptr<NxEncryptionKeyInterface> clone(Key("secret").Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(Bytes(*clone), "secret");
}

TEST(EncryptionKey, AssigningAShorterKeyLeavesNoOldBytesInTheBuffer) {
  NxEncryptionKey key = Key("a long secret key");
  const NxEncryptionKey other = Key("new");
  key = other;
  EXPECT_EQ(Bytes(key), "new");
  const NxRawBuffer& raw = key.GetRawBufferRef();
  // The old key has 17 bytes. The buffer must still be at least that large, or the loop below
  // would not cover the places where the old bytes stood.
  ASSERT_GE(raw.GetBufLen(), 17u);
  const char* bytes = static_cast<const char*>(raw.GetBuf());
  // Starts behind the three bytes of "new"; the rest of the buffer, which held the old key's tail,
  // must be zero.
  for (u32 i = 3; i < raw.GetBufLen(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

// The first differing byte decides, and a key that is a prefix of the other is the smaller one, so
// "ab" against "abc" gives -1. Compared as signed characters, 0x80 would be -128 and sort below
// 0x7f, which is 127. The results are checked as exactly -1, 0 or 1.
TEST(EncryptionKey, CompareIsUnsignedBytesThenLength) {
  struct Case {
    std::string a, b;
    int expected;
  } cases[] = {
      {"", "", 0},          {"abc", "abc", 0},   {"abc", "abd", -1}, {"abd", "abc", 1},
      {"ab", "abc", -1},    {"abc", "ab", 1},    {"", "a", -1},
      {"\x80", "\x7f", 1},  // unsigned: 0x80 is the larger byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Key(c.a).Compare(Key(c.b)), c.expected) << c.a << " / " << c.b;
  }
}

// The key is measured with strlen, so a key given here cannot contain a zero byte. Null parameters
// are allowed and stand for a description without any.
std::unique_ptr<NxEncryptionDesc> Desc(const char* module, const char* type, const char* key,
                                       const NxParameterSet* params) {
  return std::make_unique<NxEncryptionDesc>(NxString(module), NxString(type), key,
                                            std::strlen(key), params);
}

TEST(EncryptionDesc, CopiesAreDeepAndIndependent) {
  NxParameterSet params;
  ASSERT_EQ(params.Append("rounds", "16", 0), 0);
  auto desc = Desc("mod", "bf", "k1", &params);
  EXPECT_EQ(desc->flags, 0);
  EXPECT_EQ(desc->next, nullptr);
  ASSERT_NE(desc->params, nullptr);
  EXPECT_NE(desc->params, &params);
  // next is a raw pointer, so release() gives up the unique_ptr's ownership and the link belongs
  // to the chain. Together with the following line this makes three links: mod, mod2, mod3.
  desc->next = Desc("mod2", "aes", "k2", nullptr).release();
  desc->next->next = Desc("mod3", "aes", "k3", &params).release();
  desc->flags = 2;

  NxEncryptionDesc copy(*desc);
  EXPECT_TRUE(copy == *desc);
  // Checked separately because operator== ignores the flags and would not notice a copy that lost
  // them.
  EXPECT_EQ(copy.flags, 2);
  EXPECT_NE(copy.params, desc->params);
  ASSERT_NE(copy.next, nullptr);
  EXPECT_NE(copy.next, desc->next);
  ASSERT_NE(copy.next->next, nullptr);
  EXPECT_EQ(Bytes(copy.next->next->key), "k3");
  EXPECT_EQ(copy.next->next->next, nullptr);

  // Changes the last link of the original only. If the copy shared any link on the way there, both
  // would change together and still compare equal.
  desc->next->next->key = Key("changed");
  EXPECT_FALSE(copy == *desc);
  EXPECT_EQ(Bytes(copy.next->next->key), "k3");
}

TEST(EncryptionDesc, EqualityLooksAtEverythingButTheFlags) {
  NxParameterSet p1, p2;
  ASSERT_EQ(p1.Append("rounds", "16", 0), 0);
  ASSERT_EQ(p2.Append("rounds", "8", 0), 0);
  const auto base = Desc("m", "t", "key", &p1);
  struct Case {
    const char* what;
    std::unique_ptr<NxEncryptionDesc> other;
    bool equal;
  };
  Case cases[] = {
      {"same", Desc("m", "t", "key", &p1), true},
      {"module", Desc("x", "t", "key", &p1), false},
      {"type", Desc("m", "x", "key", &p1), false},
      {"key", Desc("m", "t", "kez", &p1), false},
      {"longer key", Desc("m", "t", "key2", &p1), false},
      {"parameters", Desc("m", "t", "key", &p2), false},
      {"no parameters", Desc("m", "t", "key", nullptr), false},
  };
  for (Case& c : cases) {
    EXPECT_EQ(*base == *c.other, c.equal) << c.what;
    // Tested in both directions, so that null parameters are met once on the right side and once
    // on the left.
    EXPECT_EQ(*c.other == *base, c.equal) << c.what;
  }

  auto flagged = Desc("m", "t", "key", &p1);
  flagged->flags = NxENCDESC_END_SECURE_CHANNEL | NxENCDESC_RECODING;
  EXPECT_TRUE(*base == *flagged);
  // A chain on one side only, then chains that differ in their second link.
  flagged->next = Desc("m", "t", "key", nullptr).release();
  // The first links are equal here apart from the ignored flags, so the extra link alone makes the
  // difference.
  EXPECT_FALSE(*base == *flagged);
  auto chained = Desc("m", "t", "key", &p1);
  chained->next = Desc("m", "t", "other", nullptr).release();
  EXPECT_FALSE(*chained == *flagged);
  // Making the second link's key equal turns the result around, which proves that this key was the
  // only difference found above.
  chained->next->key = Key("key");
  EXPECT_TRUE(*chained == *flagged);
}

}  // namespace
