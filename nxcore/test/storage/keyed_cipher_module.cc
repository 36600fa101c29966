// A test module holding the keyed test cipher, loaded by module name
// through the encryption factory, so that a database handle's own
// administration encrypts with it.
#include "inc/nxencfactory.h"
#include "inc/nxexport.h"
#include "inc/nxmodule.h"
#include "nxcore/test/storage/test_ciphers.h"

extern "C" NX_EXPORT int NxCheckDll(int flags) {
  return CheckNxVersionNumber(NX_VERSION_MAJOR, NX_VERSION_MINOR, NX_VERSION_IFC, NX_VERSION_BUILD,
                              NX_VERSION_HOTFIX, flags | 3);
}

extern "C" NX_EXPORT NxEncryption* EncryptionFactory(const NxString&, const NxParameterSet*,
                                                    int& rc) {
  rc = 0;
  return new nxtest::KeyedCipher();
}
