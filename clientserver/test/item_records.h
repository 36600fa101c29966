// Items of the example's classes made and read by a kernel of the test's
// own process, for tests that store them through the server: the records
// as the kernel's writers made them.
#ifndef NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_
#define NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxBase;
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
  // kRun: a sub-query over `over` when it holds references, else a query
  // over the extent; kRefs: the per-reference test of `over`; kFilter: the
  // filter of a new cursor on the extent.
  enum Kind { kRun, kRefs, kFilter };
  std::function<int(NxGenericQuery&)> write;
  std::vector<NxRef> over;
  Kind kind = kRun;
  // Filled in: the query chain's transport form for the protocol, the
  // local answer, the results in their order and (kRefs) each element's
  // flags.
  std::vector<u8> chain;
  int rc = 0;
  std::vector<NxRef> results;
  std::vector<u8> flags;
};

// Opens `database` again and runs each query of Item's class `cls` on
// Item's bucket. 0 or the first failure outside the queries' own answers.
int RunItemQueries(const std::string& configFile, const std::string& database,
                   const NxClassId& cls, u32 protocol, std::vector<ItemQuery>& queries);

// Changes through Item's bucket: objects checked out (a persistent write
// lock of "clientA" for "ann"), check-outs given up, footprints (source,
// copy) recorded.
struct ItemChanges {
  std::vector<NxRef> checkOut;
  std::vector<NxRef> unCheck;
  std::vector<std::pair<NxRef, NxRef>> footPrints;
};
// What a database holds of an object: its record (empty when it reads as
// no Item) and whether it is checked out.
struct ItemState {
  std::vector<u8> bytes;
  u16 checkedOut = 0;
  bool operator==(const ItemState& o) const {
    return bytes == o.bytes && checkedOut == o.checkedOut;
  }
};
// The check-out lock and specification of ItemChanges, as they travel.
u16 CheckOutLockMode();
u8 CheckOutLockType();
NxDateTime CheckOutTime();

// Opens `database` again, makes the changes on Item's bucket `cls` (each
// kind in a transaction of its own: check-outs, then footprints, then the
// give-ups) and reads the state of each of `observed`. 0 or the first
// failure; each change's answer in `answers`, in that order.
int RunItemChanges(const std::string& configFile, const std::string& database,
                   const NxClassId& cls, const ItemChanges& changes,
                   const std::vector<NxRef>& observed, std::vector<int>& answers,
                   std::vector<ItemState>& states);
// Opens `database` again and reads the state of each of `observed`.
int ReadItemStates(const std::string& configFile, const std::string& database,
                   const std::vector<NxRef>& observed, std::vector<ItemState>& states);

// Opens `database` again and reads the record of each reference.
int ReadItemRecords(const std::string& configFile, const std::string& database,
                    std::vector<ItemRecord>& items);

// Opens `database` again and reads the whole extent of Item's class `cls`
// (every item has a number above 0) with each record, in the order the
// query answers.
int ReadItemExtent(const std::string& configFile, const std::string& database,
                   const NxClassId& cls, std::vector<ItemRecord>& extent);

// With a kernel configured by `configFile` that knows the example's
// classes: runs `work` on a handle connected locally and not opened. work's answer, or the kernel's
// failure to start.
int WithLocalHandle(const std::string& configFile, const std::function<int(NxBase&)>& work);

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_
