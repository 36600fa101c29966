// Configuration reads of the storage manager.
#include "nxcore/storage/db_config.h"

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"

namespace nx_storage {
namespace {

// Serves the three overloads below, which differ only in the type of value. The database's section
// is asked first and the global keys second, so a database's own setting wins.
template <class T>
int Read(const std::string& database, const char* key, KeyScope scope, T& value) {
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return ERR_NX_CFG_NOT_FOUND;
  const std::string name(key);
  int rc = ERR_NX_CFG_NOT_FOUND;
  if (scope != KeyScope::kGlobalOnly) {
    const std::string path[] = {"databases", database, ""};
    rc = config->Get(name, value, path);
  }
  // Global-only reads arrive here as well, because rc starts as not found and the first lookup was
  // skipped.
  if (rc < 0 && scope != KeyScope::kDatabaseOnly) {
    rc = config->Get(name, value, static_cast<const std::string*>(nullptr));
  }
  // Positive codes become 0, so callers can compare the answer with 0.
  return rc < 0 ? rc : 0;
}

}  // namespace

int ReadDatabaseKey(const std::string& database, const char* key, KeyScope scope,
                    std::string& value) {
  return Read(database, key, scope, value);
}

int ReadDatabaseKey(const std::string& database, const char* key, KeyScope scope, int& value) {
  return Read(database, key, scope, value);
}

int ReadDatabaseKey(const std::string& database, const char* key, KeyScope scope,
                    unsigned short& value) {
  return Read(database, key, scope, value);
}

}  // namespace nx_storage
