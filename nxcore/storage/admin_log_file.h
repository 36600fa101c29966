// The log file of a maintenance run, named by the configuration.
#ifndef NX_NXCORE_STORAGE_ADMIN_LOG_FILE_H_
#define NX_NXCORE_STORAGE_ADMIN_LOG_FILE_H_

#include <cstdio>
#include <string>

namespace nx_storage {

// The global key "adminLogFile"; empty when it is not set.
std::string ConfiguredAdminLogFile();

// Creates (or empties) the log file at path for writing, readable by its
// owner only. A symbolic link at path is not followed: the run then has no
// log file rather than truncating whatever the link names. Null when the
// file cannot be opened; the caller closes it.
std::FILE* CreateAdminLogFile(const std::string& path);

}  // namespace nx_storage

#endif  // NX_NXCORE_STORAGE_ADMIN_LOG_FILE_H_
