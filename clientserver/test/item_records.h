// Items of the example's classes made and read by a kernel of the test's
// own process, for tests that store them through the server: the records
// as the kernel's writers made them.
#ifndef NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_
#define NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxAllSet;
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

// The name of the dictionary MakeItemsDatabase makes, in the configured
// database folder.
std::string ItemsDictionary();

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
  // local answer, the results in their order (kRefs: each element's
  // reference after the test, with its flags; kFilter: the filtered walk
  // from the start, one step at a time, and the answer that ended it).
  std::vector<u8> chain;
  int rc = 0;
  std::vector<NxRef> results;
  std::vector<u8> flags;
  int walkEnd = 0;
};
// The most steps a filtered walk takes.
inline constexpr u32 kMaxWalked = 2000;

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

// Item's extent of a base of the example's dictionary in the order of its
// number index, for key searches in the base's current transaction.
class ItemSearch {
 public:
  // rc: 0, or the failure of making the extent or of taking the index.
  explicit ItemSearch(NxBase* base);
  ~ItemSearch();
  ItemSearch(const ItemSearch&) = delete;
  ItemSearch& operator=(const ItemSearch&) = delete;

  // Searches the number, loading the item found: 0, the search's failure,
  // or ERR_NX_ILLEGAL_PARAMETER when the item is not the one made with
  // that number.
  int Find(i32 number);

  int rc = 0;

 private:
  std::unique_ptr<NxAllSet> extent_;
};
// On a base of the example's dictionary, in its current transaction:
// walks Item's extent (class cls) with the filter `write` makes,
// from the start, one object at a time (at most kMaxWalked), loading each.
// The references walked in order and the answer that ended the walk; 0 or
// the failure of making or setting the filter. `between`, when given, runs
// after each object with the number walked so far; a negative answer ends
// the walk with it as the end.
int WalkFilteredItems(NxBase* base, const NxClassId& cls,
                      const std::function<int(NxGenericQuery&)>& write,
                      std::vector<NxRef>& walked, int& end,
                      const std::function<int(size_t walked)>& between = nullptr);

// With a kernel configured by `configFile` that knows the example's
// classes: runs `work` on a handle connected locally and not opened. work's answer, or the kernel's
// failure to start.
int WithLocalHandle(const std::string& configFile, const std::function<int(NxBase&)>& work);

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_ITEM_RECORDS_H_
