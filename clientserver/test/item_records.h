// Items of the example's classes made and read by a kernel of the test's
// own process, for tests that store them through the server: the records
// as the kernel's writers made them.
#ifndef NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_
#define NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_

#include <functional>
#include <string>
#include <vector>

#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxGenericQuery;

namespace nxtest {

// An object's reference and its stored record (empty when it is not
// stored).
struct ItemRecord {
  NxRef ref;
  std::vector<u8> bytes;
};

// The alias the made dictionary registers for `Item`, and its key.
inline constexpr const char kItemAlias[] = "ShopItem";
inline constexpr const char kItemAliasKey[] = "ODMG30";

// With the kernel configured by `configFile`: creates the example's
// dictionary (with the alias of `Item`) and the database `database` of it,
// and stores `count` items in one transaction (with `byNumber`, Item has
// an index on its number). 0 or the first failure.
int MakeItemsDatabase(const std::string& configFile, const std::string& database, u32 count,
                      std::vector<ItemRecord>& items, bool byNumber = false);

// The text of the item made from seed (item i is made from seed i + 1 and
// has the number i + 1).
std::string ItemText(u32 seed);

// A query on Item as a test writes it, run by a local kernel.
struct ItemQuery {
  std::function<int(NxGenericQuery&)> write;
  // A sub-query over these references when there are any, else a query
  // over the extent.
  std::vector<NxRef> over;
  // Filled in: the query chain's transport form for the protocol, the
  // local answer and the results in their order.
  std::vector<u8> chain;
  int rc = 0;
  std::vector<NxRef> results;
};

// Opens `database` again and runs each query of Item's class `cls` on
// Item's bucket. 0 or the first failure outside the queries' own answers.
int RunItemQueries(const std::string& configFile, const std::string& database,
                   const NxClassId& cls, u32 protocol, std::vector<ItemQuery>& queries);

// Opens `database` again and reads the record of each reference.
int ReadItemRecords(const std::string& configFile, const std::string& database,
                    std::vector<ItemRecord>& items);

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_
