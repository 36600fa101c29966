// Configuration reads of the index service, through the configuration
// hook that the kernel installs at start-up.
#include "indexservice/service_config.h"

#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"

namespace nx_index {
namespace {

// The longest value text read.
constexpr int kValueSize = 1025;

template <class Read>
int ReadFirst(const std::vector<Section>& sections, Read read) {
  int rc = ERR_NX_CFG_NOT_FOUND;
  for (const Section& section : sections) {
    std::vector<const char*> path;
    for (const std::string& name : section) path.push_back(name.c_str());
    path.push_back(nullptr);
    rc = read(section.empty() ? nullptr : path.data());  // null: the global keys
    if (rc >= 0) return 0;
  }
  return rc;
}

}  // namespace

int ReadKey(const std::vector<Section>& sections, const std::string& key, int& value) {
  return ReadFirst(sections, [&](const char** path) {
    return NxConfigGetInt(key.c_str(), value, path);
  });
}

int ReadKey(const std::vector<Section>& sections, const std::string& key, std::string& value) {
  return ReadFirst(sections, [&](const char** path) {
    char text[kValueSize] = {};
    int rc = NxConfigGetText(key.c_str(), text, kValueSize, path);
    if (rc >= 0) value = text;
    return rc;
  });
}

}  // namespace nx_index
