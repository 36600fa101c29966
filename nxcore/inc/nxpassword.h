// Password verifiers: the one-way form in which a user's password is kept.
//
// A verifier is PBKDF2 with HMAC-SHA-256 over the password's bytes with a
// random salt. Its stored form is one line of text:
//
//   "pbkdf2-sha256$" iterations "$" salt "$" key
//
// iterations in decimal (no sign, no leading zero), salt and key in
// lowercase hexadecimal: the salt 16 bytes when made here (2 to 64 bytes
// are accepted), the derived key always 32 bytes. The stored form goes
// into the user's password member; changing it breaks every stored user.
//
// Only a password is ever checked against a verifier; the stored form
// itself given as the password does not match it. Thread-safe.
#ifndef NX_NXCORE_INC_NXPASSWORD_H_
#define NX_NXCORE_INC_NXPASSWORD_H_

#include <string>

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

// The iteration count of new verifiers.
#define NxPASSWORD_ITERATIONS 100000u
// Stored forms with more iterations are refused as damaged: one check must
// not run for minutes.
#define NxPASSWORD_MAX_ITERATIONS 10000000u
#define NxPASSWORD_SALT_BYTES 16u
#define NxPASSWORD_KEY_BYTES 32u

// The stored form of password with a fresh random salt: 0, or
// ERR_NX_ILLEGAL_PARAMETER for an iteration count of 0 or above the
// maximum, ERR_NX_INTERNAL_ERROR when no random salt could be had.
NX_EXPORT int NxMakePasswordVerifier(const NxString& password, std::string& stored,
                                     u32 iterations = NxPASSWORD_ITERATIONS);
// The same with the salt given (its bytes, 2 to 64 of them).
NX_EXPORT int NxMakePasswordVerifier(const NxString& password, const std::string& salt,
                                     u32 iterations, std::string& stored);
// 0 when password is the one the stored form was made from; else
// ERR_NX_WRONG_PASSWORD, also for a stored form that is cut, altered or
// not a verifier at all. The keys are compared in constant time.
NX_EXPORT int NxCheckPassword(const NxString& password, const std::string& stored);

#endif  // NX_NXCORE_INC_NXPASSWORD_H_
