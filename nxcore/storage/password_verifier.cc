// Password verifiers (PBKDF2 with HMAC-SHA-256 from OpenSSL).
#include "inc/nxerror.h"
#include "nxcore/inc/nxpassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace {

// Turns a password into a one-line text verifier and later checks a password against it. The text
// holds the prefix, the iteration count in decimal, the salt in hex and the derived key in hex,
// with a '$' between the parts. Making and checking both go through DeriveKey, so the same
// password, salt and count give the same key. The parsers accept one spelling per value, matching
// what the writer emits.
constexpr char kPrefix[] = "pbkdf2-sha256$";
constexpr size_t kMinSaltBytes = 2;
constexpr size_t kMaxSaltBytes = 64;

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the stored form
}

// Lowercase hex of an even, non-zero length into bytes; false otherwise.
bool Unhex(const std::string& text, std::string& bytes) {
  // An odd length would make the loop read a pair past the last digit.
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = Nibble(text[i]);
    const int low = Nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// Decimal without sign or leading zero, at most the maximum.
bool ParseIterations(const std::string& text, u32& iterations) {
  // Eight digits reach at most 99999999, so the sum below cannot overflow 32 bits. Refusing a
  // leading zero also refuses a count of 0.
  if (text.empty() || text.size() > 8 || text[0] == '0') return false;
  u32 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  if (value > NxPASSWORD_MAX_ITERATIONS) return false;
  iterations = value;
  return true;
}

// The password's bytes as the string holds them (every character at the
// width of its code set).
int DeriveKey(const NxString& password, const std::string& salt, u32 iterations,
              unsigned char (&key)[NxPASSWORD_KEY_BYTES]) {
  // Length in bytes, not characters: 5 characters of width 2 give 10. Passing it explicitly keeps
  // zero bytes inside wide characters from ending the password early.
  const size_t length = static_cast<size_t>(password.Len()) * static_cast<size_t>(password.NullLen());
  const int ok = PKCS5_PBKDF2_HMAC(password.StrGet(), static_cast<int>(length),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations),
                                   EVP_sha256(), static_cast<int>(sizeof key), key);
  return ok == 1 ? 0 : ERR_NX_INTERNAL_ERROR;
}

}  // namespace

// Draws a fresh random salt for each call, so equal passwords get different verifiers, then hands
// over to the overload that takes the salt.
int NxMakePasswordVerifier(const NxString& password, std::string& stored, u32 iterations) {
  unsigned char salt[NxPASSWORD_SALT_BYTES];
  if (RAND_bytes(salt, static_cast<int>(sizeof salt)) != 1) return ERR_NX_INTERNAL_ERROR;
  return NxMakePasswordVerifier(password, std::string(reinterpret_cast<char*>(salt), sizeof salt),
                                iterations, stored);
}

// Assigns the result only after the key is derived; on an error the caller's string keeps its old
// content.
int NxMakePasswordVerifier(const NxString& password, const std::string& salt, u32 iterations,
                           std::string& stored) {
  if (iterations == 0 || iterations > NxPASSWORD_MAX_ITERATIONS) return ERR_NX_ILLEGAL_PARAMETER;
  if (salt.size() < kMinSaltBytes || salt.size() > kMaxSaltBytes) return ERR_NX_ILLEGAL_PARAMETER;
  unsigned char key[NxPASSWORD_KEY_BYTES];
  const int rc = DeriveKey(password, salt, iterations, key);
  if (rc < 0) return rc;
  stored = std::string(kPrefix) + std::to_string(iterations) + "$" +
           Hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "$" +
           Hex(key, sizeof key);
  // A plain memset on a dying buffer may be optimized away; this call is not.
  OPENSSL_cleanse(key, sizeof key);
  return 0;
}

// A malformed verifier, a failed derivation and a wrong password all return the same code.
int NxCheckPassword(const NxString& password, const std::string& stored) {
  const size_t prefix = sizeof kPrefix - 1;
  if (stored.compare(0, prefix, kPrefix) != 0) return ERR_NX_WRONG_PASSWORD;
  const size_t first = stored.find('$', prefix);
  // Without the npos test, first + 1 would wrap to 0 and find the '$' of the prefix.
  const size_t second = first == std::string::npos ? first : stored.find('$', first + 1);
  if (second == std::string::npos) return ERR_NX_WRONG_PASSWORD;
  u32 iterations = 0;
  std::string salt;
  std::string expected;
  if (!ParseIterations(stored.substr(prefix, first - prefix), iterations) ||
      !Unhex(stored.substr(first + 1, second - first - 1), salt) ||
      !Unhex(stored.substr(second + 1), expected) || salt.size() < kMinSaltBytes ||
      salt.size() > kMaxSaltBytes || expected.size() != NxPASSWORD_KEY_BYTES) {
    return ERR_NX_WRONG_PASSWORD;
  }
  unsigned char key[NxPASSWORD_KEY_BYTES];
  if (DeriveKey(password, salt, iterations, key) < 0) return ERR_NX_WRONG_PASSWORD;
  // Takes the same time wherever the keys differ. The size check above guarantees that expected
  // holds enough bytes.
  const bool same = CRYPTO_memcmp(key, expected.data(), sizeof key) == 0;
  OPENSSL_cleanse(key, sizeof key);
  return same ? 0 : ERR_NX_WRONG_PASSWORD;
}
