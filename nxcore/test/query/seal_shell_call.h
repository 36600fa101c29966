// Seal verification through the in-process database shell.
#ifndef NX_NXCORE_TEST_QUERY_SEAL_SHELL_CALL_H_
#define NX_NXCORE_TEST_QUERY_SEAL_SHELL_CALL_H_

class NxAdmin;
class NxBase;
class NxIntList;
class NxSealVerifyDataList;

namespace nxtest {

// The shell's VerifySeal without lock specifications; its result.
int VerifySealThroughShell(NxBase* base, NxAdmin* admin, NxSealVerifyDataList* list,
                           NxIntList* results);

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_SEAL_SHELL_CALL_H_
