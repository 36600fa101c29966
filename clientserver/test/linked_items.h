// Items and links to them made by a kernel of the test's own process, for
// tests that read objects through the server along an access pattern.
#ifndef NX_CLIENTSERVER_TEST_LINKED_ITEMS_H_
#define NX_CLIENTSERVER_TEST_LINKED_ITEMS_H_

#include <string>
#include <vector>

#include "clientserver/test/item_records.h"

namespace nxtest {

// With the kernel configured by `configFile`: creates the example's
// dictionary and the database `database` of it, and stores in one
// transaction `count` items and as many links, the link i referring to
// the item i. The references only (records are read by ReadItemRecords);
// 0 or the first failure.
int MakeLinkedItemsDatabase(const std::string& configFile, const std::string& database, u32 count,
                            std::vector<ItemRecord>& items, std::vector<ItemRecord>& links);

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_LINKED_ITEMS_H_
