// How the evaluation of query trees merges result codes.
#ifndef NX_NXCORE_QUERY_COMPARE_CODES_H_
#define NX_NXCORE_QUERY_COMPARE_CODES_H_

namespace nxquery {

// Merges an element's own code into the caller's: an error wins over
// warnings and the first error stays; otherwise the first warning stays.
inline void Keep(int& result, int code) {
  if (code == 0 || result < 0) return;
  if (code < 0 || result == 0) result = code;
}

// Keeps the code and answers false: for paths that cannot evaluate.
inline int Refuse(int& result, int code) {
  Keep(result, code);
  return 0;
}

}  // namespace nxquery

#endif  // NX_NXCORE_QUERY_COMPARE_CODES_H_
