// NxTypeConvertData: count values (strings, in every record a conversion
// produces) together with the type manager through which they are freed.
#ifndef NX_INC_NXTYPECONV_H_
#define NX_INC_NXTYPECONV_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;
class NxTypeMgr;

// A record with a type manager owns its data and frees it on destruction
// through that manager's Delete(typeId, data, count); without one it only
// refers to the data, which its maker frees. Made with new by Make and
// deleted by its user. Not thread-safe.
class NX_EXPORT NxTypeConvertData {
 public:
  NxTypeConvertData() = default;
  NxTypeConvertData(char id, u32 n, void* values, NxTypeMgr* manager)
      : typeMgr(manager), data(values), count(n), typeId(id) {}
  ~NxTypeConvertData();
  NxTypeConvertData(const NxTypeConvertData&) = delete;
  NxTypeConvertData& operator=(const NxTypeConvertData&) = delete;

  static NxTypeConvertData* Make(char id, u32 n, void* values, NxTypeMgr* manager);

  // The i-th string; null when i is not below count, the record holds no
  // strings (type id not 11) or no data.
  NxString* GetString(int i);

  NxTypeMgr* typeMgr = nullptr;
  void* data = nullptr;
  u32 count = 0;
  char typeId = 100;  // the user type area: the illegal type
};

// Moves position past a leading '+', '-' or decimal digit and every decimal
// digit after it; leaves it where it is before anything else (also at the
// terminating zero). Used by the date and time scanners.
NX_EXPORT void SkipDigits(char*& position);

#endif  // NX_INC_NXTYPECONV_H_
