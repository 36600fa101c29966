// Helpers shared by the operations that work on a database as a set of
// files (copying and deleting).
#ifndef NX_NXCORE_DBAPI_BASE_FILES_H_
#define NX_NXCORE_DBAPI_BASE_FILES_H_

#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxstring.h"

namespace nxdbapi {

inline std::string FileText(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Erases a block file, or a plain file where the name is no block file.
// The storage layer's code.
inline int EraseDatabaseFile(const std::string& name) {
  const int rc = BlkErase(name.c_str());
  return rc == SEC_ERR_NOT_STORAGE_FILE ? bksdelet(name.c_str()) : rc;
}

}  // namespace nxdbapi

#endif  // NX_NXCORE_DBAPI_BASE_FILES_H_
