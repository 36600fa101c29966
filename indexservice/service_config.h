// Configuration reads of the index service: a key looked up in a list of
// sections, the first section that has it winning. A section is a list of
// names; an empty one stands for the global keys.
#ifndef NX_INDEXSERVICE_SERVICE_CONFIG_H_
#define NX_INDEXSERVICE_SERVICE_CONFIG_H_

#include <string>
#include <vector>

namespace nx_index {

using Section = std::vector<std::string>;

// 0 with the value of the first section holding the key; a negative code
// (value untouched) when none holds it or no configuration is installed.
int ReadKey(const std::vector<Section>& sections, const std::string& key, int& value);
int ReadKey(const std::vector<Section>& sections, const std::string& key, std::string& value);

// The database's section "databases" \ name.
inline Section DatabaseSection(const std::string& name) { return {"databases", name}; }
inline Section GlobalKeys() { return {}; }

}  // namespace nx_index

#endif  // NX_INDEXSERVICE_SERVICE_CONFIG_H_
