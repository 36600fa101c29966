// The storage manager's reads of configuration keys: in the section of a
// database ("databases" \ logical name), optionally falling back to the
// global keys. Each answers 0 and sets the value when the key is found,
// and a negative code, with the value untouched, when it is absent or no
// configuration is installed.
#ifndef NX_NXCORE_STORAGE_DB_CONFIG_H_
#define NX_NXCORE_STORAGE_DB_CONFIG_H_

#include <string>

namespace nx_storage {

enum class KeyScope { kDatabaseOnly, kDatabaseThenGlobal, kGlobalOnly };

int ReadDatabaseKey(const std::string& database, const char* key, KeyScope scope,
                    std::string& value);
int ReadDatabaseKey(const std::string& database, const char* key, KeyScope scope, int& value);
int ReadDatabaseKey(const std::string& database, const char* key, KeyScope scope,
                    unsigned short& value);

}  // namespace nx_storage

#endif  // NX_NXCORE_STORAGE_DB_CONFIG_H_
