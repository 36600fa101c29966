// Helpers shared by the operations that work on a database as a set of
// files (copying, deleting, and taking away what a failed creation made).
#ifndef NX_NXCORE_DBAPI_BASE_FILES_H_
#define NX_NXCORE_DBAPI_BASE_FILES_H_

#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;

namespace nxdbapi {

inline std::string FileText(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Erases a block file, or a plain file where the name is no block file.
// The storage layer's code.
inline int EraseDatabaseFile(const std::string& name) {
  const int rc = BlkErase(name.c_str());
  return rc == SEC_ERR_NOT_STORAGE_FILE ? bksdelet(name.c_str()) : rc;
}

// Takes away the files of a creation through `base` that failed with
// `rc`, so that the name can be created again: only when the creation
// made them itself (`madeFiles`, from HasNoDataFile before it began), the
// base is back to NxCONNECTED and no other handle is creating the name
// (ERR_NX_DATABASE_INCONSISTENT). Only the files of the one kind go
// (`dictionary` 1: the dictionary's, 0: the database's); the other kind's
// beside them stay. The creation's error is the one its caller reports.
void DeleteFailedCreation(NxBase& base, const NxString& name, u16 dictionary, int rc,
                          bool madeFiles);

}  // namespace nxdbapi

#endif  // NX_NXCORE_DBAPI_BASE_FILES_H_
