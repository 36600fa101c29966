// The names of a base as plain text, whichever string type the handle
// answers them in.
#ifndef NX_NXCORE_STORAGE_BASE_NAMES_H_
#define NX_NXCORE_STORAGE_BASE_NAMES_H_

#include <string>

#include "inc/nxstring.h"

namespace nx_storage {

inline std::string NameOf(const std::string& name) { return name; }
inline std::string NameOf(const NxString& name) {
  return name.StrGet() != nullptr ? name.StrGet() : "";
}
inline NxString NxNameOf(const std::string& name) { return NxString(name.c_str()); }
inline NxString NxNameOf(const NxString& name) { return name; }

}  // namespace nx_storage

#endif  // NX_NXCORE_STORAGE_BASE_NAMES_H_
