// Password verifiers: what the stored form holds, what opens it and what
// never does.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "nxcore/inc/nxpassword.h"

namespace {

// Few iterations keep the tests short; the count is part of the form.
constexpr u32 kIterations = 1000;

// Takes the salt from the caller, so equal inputs can be compared byte for byte. A failure is
// recorded with EXPECT_EQ because the fatal ASSERT macros cannot be used in a function that
// returns a value; the caller then goes on with whatever stored holds.
std::string Made(const char* password, const std::string& salt) {
  std::string stored;
  EXPECT_EQ(NxMakePasswordVerifier(NxString(password), salt, kIterations, stored), 0);
  return stored;
}

TEST(PasswordVerifier, HasTheDocumentedForm) {
  // PBKDF2-HMAC-SHA-256("password", "salt", 1 iteration), the published
  // test vector.
  std::string stored;
  ASSERT_EQ(NxMakePasswordVerifier(NxString("password"), std::string("salt"), 1, stored), 0);
  // Four fields joined by '$': the scheme, the count in decimal, the salt in hex and the key in
  // hex. Each byte takes two lower-case digits, so the four letters of the salt become 73616c74
  // and the 32-byte key becomes 64 digits.
  EXPECT_EQ(stored,
            "pbkdf2-sha256$1$73616c74$"
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(NxCheckPassword(NxString("password"), stored), 0);
}

TEST(PasswordVerifier, SameSaltSameFormOtherSaltOther) {
  const std::string salt(16, '\x5a');
  EXPECT_EQ(Made("secret", salt), Made("secret", salt));
  EXPECT_NE(Made("secret", salt), Made("secret", std::string(16, '\x5b')));
  EXPECT_NE(Made("secret", salt), Made("Secret", salt));

  // A fresh salt every time: two verifiers of one password differ, both open.
  std::string first, second;
  // This overload takes no salt, and its result string stands before the count, not after it.
  ASSERT_EQ(NxMakePasswordVerifier(NxString("secret"), first, kIterations), 0);
  ASSERT_EQ(NxMakePasswordVerifier(NxString("secret"), second, kIterations), 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(NxCheckPassword(NxString("secret"), first), 0);
  EXPECT_EQ(NxCheckPassword(NxString("secret"), second), 0);
}

TEST(PasswordVerifier, OnlyThePasswordOpensIt) {
  const std::string stored = Made("secret", std::string(16, '\x01'));
  const std::string key = stored.substr(stored.rfind('$') + 1);
  // Each entry misses in one way: empty, one character short, one trailing blank, other case. A
  // check that trimmed, cut or folded its input would let one of them in.
  const char* wrong[] = {"", "secre", "secret ", "SECRET"};
  for (const char* w : wrong) EXPECT_EQ(NxCheckPassword(NxString(w), stored), ERR_NX_WRONG_PASSWORD) << w;
  // Whoever read the stored form does not hold the password.
  EXPECT_EQ(NxCheckPassword(NxString(stored.c_str()), stored), ERR_NX_WRONG_PASSWORD);
  EXPECT_EQ(NxCheckPassword(NxString(key.c_str()), stored), ERR_NX_WRONG_PASSWORD);
}

TEST(PasswordVerifier, ACutOrAlteredFormNeverVerifies) {
  const std::string stored = Made("secret", std::string(16, '\x01'));
  ASSERT_EQ(NxCheckPassword(NxString("secret"), stored), 0);
  // For this form the first '$' is at index 13 and the second at 18, after "1000", so the salt's
  // digits begin at 19.
  const size_t firstDollar = stored.find('$');
  const size_t saltAt = stored.find('$', firstDollar + 1) + 1;
  std::string flippedKey = stored;
  // The replacement is a different digit but still valid lower-case hex, so the form stays
  // well-formed and only the comparison of keys can refuse it.
  flippedKey.back() = flippedKey.back() == '0' ? '1' : '0';
  std::string flippedSalt = stored;
  flippedSalt[saltAt] = flippedSalt[saltAt] == '0' ? '1' : '0';
  std::string upper = stored;
  for (size_t i = saltAt; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  // The iteration cases put a new count before the text from the second '$' on, leaving salt and
  // key unchanged. 01000 has the same value as 1000, so that case passes only if the spelling
  // itself is checked.
  struct Case {
    const char* what;
    std::string form;
  } cases[] = {
      {"empty", ""},
      {"cut in the key", stored.substr(0, stored.size() - 2)},
      {"cut before the key", stored.substr(0, stored.rfind('$') + 1)},
      {"cut in the prefix", stored.substr(0, 8)},
      {"a key digit altered", flippedKey},
      {"a salt digit altered", flippedSalt},
      {"more iterations", "pbkdf2-sha256$1001" + stored.substr(stored.find('$', firstDollar + 1))},
      {"iterations with a leading zero", "pbkdf2-sha256$01000" + stored.substr(stored.find('$', firstDollar + 1))},
      {"zero iterations", "pbkdf2-sha256$0" + stored.substr(stored.find('$', firstDollar + 1))},
      {"iterations past the maximum", "pbkdf2-sha256$99999999" + stored.substr(stored.find('$', firstDollar + 1))},
      {"upper-case hex", upper},
      {"another digest", "pbkdf2-sha1" + stored.substr(stored.find('$'))},
      {"trailing text", stored + "$"},
      {"the password in the clear", "secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NxCheckPassword(NxString("secret"), c.form), ERR_NX_WRONG_PASSWORD) << c.what;
  }
}

TEST(PasswordVerifier, RefusesCountsAndSaltsOutsideTheLimits) {
  // A recognisable value, to show at the end that a refused call leaves the caller's string alone.
  std::string stored = "untouched";
  EXPECT_EQ(NxMakePasswordVerifier(NxString("x"), std::string(16, 'a'), 0, stored),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(NxMakePasswordVerifier(NxString("x"), std::string(16, 'a'),
                                   NxPASSWORD_MAX_ITERATIONS + 1, stored),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(NxMakePasswordVerifier(NxString("x"), std::string(1, 'a'), kIterations, stored),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(NxMakePasswordVerifier(NxString("x"), std::string(65, 'a'), kIterations, stored),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(stored, "untouched");
}

}  // namespace
