/*
 * Makes a database of the example's items and reads, queries and changes it in the calling
 * process, so that tests can compare records and answers. Entry points that take a configuration
 * start a kernel, run their work on a base and shut the kernel down before they return, so what
 * they hand back is plain data: references, bytes and answer codes. ItemSearch and
 * WalkFilteredItems instead use a base the caller already has open, in its current transaction.
 * MakeItemsDatabase has to run before the calls that reopen its database, since they look up the
 * dictionary it creates.
 */
#include "clientserver/test/item_records.h"

#include <memory>

#include "examples/local_database/classes.h"
#include "inc/nxallset.h"
#include "inc/nxbuffer.h"
#include "inc/nxbucket.h"
#include "inc/nxbufinfo.h"
#include "inc/nxfootprint.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "inc/nxposition.h"
#include "inc/nxqreflist.h"
#include "inc/nxsearch.h"
#include "inc/nxgenqry.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxtransres.h"
#include "inc/nxquerywire.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxmgr.h"

namespace nxtest {
namespace {

// The record of ref in base; none when it cannot be read.
std::vector<u8> RecordOf(NxBase* base, NxRef ref) {
  // The record is read through the base's current transaction resource, and each failure on the
  // way gives an empty vector, so callers cannot tell a missing object from a failed load.
  NxTransactionResource* resource = base->CurrentTransactionResource();
  NxPersClassBuffer* buffer = nullptr;
  if (resource == nullptr || resource->GetObjectBuffer(ref, buffer, 1) < 0 || buffer == nullptr) {
    return {};
  }
  // The copy starts behind the buffer's prefix and takes GetDataLen bytes: with a prefix of 8 and
  // a length of 40 it takes offsets 8 to 47.
  NxBufInfo* info = buffer->GetBufInfo();
  const auto* at = static_cast<const u8*>(info->GetData()->GetPtr(info->GetPrefixSize()));
  std::vector<u8> bytes(at, at + info->GetDataLen());
  // The bytes are copied before this, since the pointer leads into the buffer that is given back
  // here.
  resource->UngetObjectBuffer(buffer);
  return bytes;
}

// Runs work on the database with a kernel of its own: work's answer, or
// the first failure.
template <class Work>
int WithKernel(const std::string& configFile, const std::string& database, bool create,
               Work work, bool byNumber = false) {
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", configFile.c_str(), 1);
  // The made dictionary binds the example's factories.
  if (InitNIXO(NxTransactionByBase, parameters, create ? 1 : 0) != 1) return ERR_NX_NOT_OPENED;
  NxRoot* root = *NxBase::NIXO();
  NxClassDict* dict = nullptr;
  int rc = 0;
  // Each step below runs only while rc is not negative, so the first failure is the one returned.
  if (create) {
    const char* failed = "";
    rc = byNumber ? example::CreateDictionary(dict, failed, [] {
      return example::MakeDescriptionsIndexedBy({"number"});
    })
                  : example::CreateDictionary(dict, failed);
    if (rc >= 0) {
      // The alias is registered before the database is created from the dictionary.
      rc = dict->RegisterAliasClassName(NxString("Item"), NxString(kItemAliasKey),
                                        NxString(kItemAlias));
    }
    if (rc >= 0) rc = dict->CreateDatabase(NxString(database.c_str()), NxLOCAL, nullptr);
  } else {
    rc = root->GetDictionary(NxString("LOCAL"), example::SchemaName(), 0, dict);
  }
  NxBase* base = nullptr;
  // The made dictionary uses the example's factories; one opened again
  // reads records only.
  if (rc >= 0) {
    rc = create ? root->GetBase(NxString("LOCAL"), NxString(database.c_str()), base, NxOPEN_RW, dict)
                : root->GetBase(NxString("LOCAL"), NxString(database.c_str()), 0, base, NxOPEN_RW,
                                dict);
  }
  // A failed open skips the work but not the release below, which goes from base to dictionary to
  // kernel, the reverse of the opening.
  if (rc >= 0) rc = work(base);
  if (base != nullptr) (void)root->UngetBase(base);
  // Deinitialising is repeated until pNIXO is null, so that a later call in this process starts a
  // kernel afresh.
  if (dict != nullptr) (void)root->UngetDictionary(dict);
  while (pNIXO != nullptr) (void)DeinitNIXO();
  return rc;
}

}  // namespace

int MakeItemsDatabase(const std::string& configFile, const std::string& database, u32 count,
                      std::vector<ItemRecord>& items, bool byNumber) {
  return WithKernel(configFile, database, true, [&](NxBase* base) {
    int rc = base->BeginTransaction(nullptr);
    std::vector<example::Item*> made;
    // Seeds start at 1, so items[0] comes from seed 1 and items[4] from seed 5. An item enters
    // made before it is assigned and stored, so one that fails there is still forgotten below.
    for (u32 seed = 1; rc >= 0 && seed <= count; ++seed) {
      auto* item = new example::Item();
      item->Fill(seed);
      made.push_back(item);
      rc = item->Assign(base);
      if (rc >= 0) rc = item->Store();
    }
    if (rc >= 0) rc = base->CommitTransaction();
    items.clear();
    // The reference is taken before Forget, after which the object must not be touched. This loop
    // also runs after a failure: items then holds an entry for each object made, with empty bytes.
    for (example::Item* item : made) {
      ItemRecord record;
      (void)item->GetRef(record.ref);
      items.push_back(record);
      (void)item->Forget();
    }
    if (rc < 0) return rc;
    // Records are read after the commit, as the stored form and not the objects in memory.
    for (ItemRecord& record : items) record.bytes = RecordOf(base, record.ref);
    return 0;
  }, byNumber);
}

std::string ItemText(u32 seed) { return example::Item::TextFor(seed); }

std::string ItemsDictionary() { return example::SchemaName().StrGet(); }

int RunItemQueries(const std::string& configFile, const std::string& database,
                   const NxClassId& cls, u32 protocol, std::vector<ItemQuery>& queries) {
  return WithKernel(configFile, database, false, [&](NxBase* base) {
    NxBucket* bucket = nullptr;
    int rc = base->GetNxMgr()->GetBucket(cls, bucket, 1);
    if (rc < 0) return rc;
    // A failure to write or encode a query ends the run, while the answer of the query itself goes
    // to q.rc and the next query still runs.
    for (ItemQuery& q : queries) {
      NxGenericQuery query(base, cls);
      rc = q.write(query);
      if (rc < 0) return rc;
      MemQueue wire(0);
      rc = NxWriteQueryList(&wire, &query, protocol);
      if (rc < 0) return rc;
      // The transport form is taken before the query runs, so it shows the chain just as the test
      // wrote it.
      q.chain.assign(wire.GetPtr(0), wire.GetPtr(0) + wire.SizeGet());
      NxLList results(static_cast<u16>(sizeof(NxRef)), 0, nullptr);
      if (q.kind == ItemQuery::kRefs) {
        // The kernel marks the elements of this list in place, so the results and flags are read
        // back from the list after the call, one for each reference in q.over.
        NxQRefList list(static_cast<int>(q.over.size()));
        for (const NxRef& ref : q.over) {
          NxQRef element;
          element.ref = ref;
          (void)list.Append(element);
        }
        q.rc = bucket->QRefQuery(&list, cls, &query, nullptr, nullptr, nullptr, 1, 0, 0);
        for (u32 i = 0; i < list.GetCount(); ++i) {
          NxQRef element;
          (void)list.NxLList::Get(i, &element);
          q.flags.push_back(static_cast<u8>(element.state));
          (void)results.Insert(results.GetCount(), &element.ref);
        }
      } else if (q.kind == ItemQuery::kFilter) {
        int made = 0;
        NxPositionSpec* spec =
            bucket->CreatePositionSpec(base->CurrentTransactionResource(), &made, -2);
        // The failure comes back through made; a null spec without a negative code there still has
        // to end as an error.
        if (spec == nullptr) return made < 0 ? made : ERR_NX_POSITION_SPEC_INVALID;
        NxBucketCru* cursor = spec->cast2NxBucketCru();
        u16 unused = 0;
        q.rc = bucket->SetFilter(cursor, cls, &query, cls, unused, 0);
        // The filtered walk, one step at a time from the start.
        NxRef ref;
        // When the filter was refused no step is taken, and walkEnd repeats that failure.
        int step = q.rc < 0 ? q.rc
                            : bucket->SeekRd(cursor, 0, NxSTART, ref, nullptr, nullptr, 0,
                                             NxSORT_FORWARD);
        // The reference is kept before the next step overwrites it. With three matches, the start
        // and two steps give them and the next step's nonzero answer ends the walk. If kMaxWalked
        // stops it with more to come, walkEnd is 0.
        for (u32 guard = 0; step == 0 && guard < kMaxWalked; ++guard) {
          (void)results.Insert(results.GetCount(), &ref);
          step = bucket->SeekRd(cursor, 1, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
        }
        q.walkEnd = step;
        (void)bucket->DeletePositionSpec(spec);
      } else if (q.over.empty()) {
        q.rc = bucket->Query(nullptr, cls, &query, cls, nullptr, nullptr, &results);
      } else {
        NxLList in(static_cast<u16>(sizeof(NxRef)), 0, nullptr);
        for (const NxRef& ref : q.over) (void)in.Insert(in.GetCount(), &ref);
        q.rc = bucket->SubQuery(&in, cls, &query, cls, nullptr, nullptr, &results);
      }
      q.results.clear();
      for (u32 i = 0; i < results.GetCount(); ++i) {
        NxRef ref;
        (void)results.Get(i, &ref);
        q.results.push_back(ref);
      }
      query.FreeSubQueries();
    }
    return 0;
  });
}

ItemSearch::ItemSearch(NxBase* base) : extent_(NxAllSet::Make(base, NxString("Item"))) {
  // A negative rc from here makes each later Find return it without searching.
  rc = extent_ != nullptr ? extent_->SortBy(NxString("number"), NxSORT_FORWARD)
                          : ERR_NX_NO_CLASSDESC;
}

// Defined here because the header only declares NxAllSet, and unique_ptr needs the complete type
// to delete it.
ItemSearch::~ItemSearch() = default;

int ItemSearch::Find(i32 number) {
  if (rc < 0) return rc;
  // The key is a single four-byte value, and the spec points at the parameter itself, which lives
  // until the search is over.
  NxSrchSpec spec;
  spec.typeId = Nx4B_T;
  spec.count = 1;
  spec.value = &number;
  NxObject* found = nullptr;
  int result = extent_->baseSearch(&found, &spec, NxCMP_EQ, 1, nullptr, nullptr);
  auto* item = dynamic_cast<example::Item*>(found);
  // The cast gives null for no object as well as for another class, so a search that succeeds
  // without an item also counts as a mismatch. For number 7 the item must match seed 7.
  if (result >= 0 && (item == nullptr || !item->Matches(static_cast<u32>(number)))) {
    result = ERR_NX_ILLEGAL_PARAMETER;
  }
  // The object is given back on a mismatch too; item points to the same object and is not used
  // after this.
  if (found != nullptr) (void)extent_->Unget(found);
  return result < 0 ? result : 0;
}

int WalkFilteredItems(NxBase* base, const NxClassId& cls,
                      const std::function<int(NxGenericQuery&)>& write,
                      std::vector<NxRef>& walked, int& end,
                      const std::function<int(size_t walked)>& between) {
  walked.clear();
  end = 0;
  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base, NxString("Item")));
  if (extent == nullptr) return ERR_NX_NO_CLASSDESC;
  NxGenericQuery query(base, cls);
  int rc = write(query);
  if (rc >= 0) rc = extent->SetFilter(&query, 0, nullptr);
  if (rc >= 0) {
    NxObject* object = nullptr;
    // If writing or setting the filter failed, end stays 0 and the failure is in the function's
    // own answer.
    end = extent->Get(object, 0, NxSTART);
    for (u32 guard = 0; end >= 0 && object != nullptr && guard < kMaxWalked; ++guard) {
      NxRef ref;
      // The reference is noted while the object is still held.
      walked.push_back(object->GetRef(ref));
      (void)extent->Unget(object);
      // Cleared so that the loop's null test sees what the next Get delivers and not the object
      // just given back.
      object = nullptr;
      // Only a negative answer stops the walk; a positive one is overwritten by the next Get.
      end = between ? between(walked.size()) : 0;
      if (end < 0) break;
      end = extent->Get(object, 1, NxCURRENT);
    }
  }
  query.FreeSubQueries();
  return rc < 0 ? rc : 0;
}

u16 CheckOutLockMode() { return NxLK_WRITEvWRITE; }
u8 CheckOutLockType() { return NxLK_PERS; }
// A fixed time and not the clock, so separate runs check out with equal values that tests can
// compare.
NxDateTime CheckOutTime() { return NxDateTime(2026, 12, 18, 8, 0, 0); }

namespace {

std::vector<ItemState> StatesOf(NxBase* base, const std::vector<NxRef>& observed) {
  std::vector<ItemState> states;
  for (const NxRef& ref : observed) states.push_back({RecordOf(base, ref), base->IsCheckedOut(ref)});
  return states;
}

}  // namespace

int RunItemChanges(const std::string& configFile, const std::string& database,
                   const NxClassId& cls, const ItemChanges& changes,
                   const std::vector<NxRef>& observed, std::vector<int>& answers,
                   std::vector<ItemState>& states) {
  return WithKernel(configFile, database, false, [&](NxBase* base) {
    NxBucket* bucket = nullptr;
    int rc = base->GetNxMgr()->GetBucket(cls, bucket, 1);
    if (rc < 0) return rc;
    NxLockSpec lock(CheckOutLockMode(), NxFLAT, CheckOutLockType());
    NxDateTime time = CheckOutTime();
    NxCheckOutSpec spec(time, NxString("clientA"), NxString("ann"));
    answers.clear();
    // Returns only the failure to begin or commit. The answers of the changes go to answers, so a
    // refused change does not prevent the commit or the later kinds.
    const auto inTransaction = [&](const std::function<void()>& work) {
      int begun = base->BeginTransaction(nullptr);
      if (begun < 0) return begun;
      work();
      return base->CommitTransaction();
    };
    rc = inTransaction([&] {
      // Check-outs add one answer for each object, while footprints and give-ups add one for their
      // whole list: two check-outs, three footprints and one give-up make four answers.
      for (NxRef ref : changes.checkOut) answers.push_back(bucket->CheckOut(ref, lock, spec));
    });
    if (rc >= 0 && !changes.footPrints.empty()) {
      rc = inTransaction([&] {
        NxFootPrintList list;
        for (auto [source, copy] : changes.footPrints) {
          NxFootPrint print(source, copy);
          (void)list.Append(print);
        }
        answers.push_back(bucket->FootPrint(list));
      });
    }
    if (rc >= 0 && !changes.unCheck.empty()) {
      rc = inTransaction([&] {
        NxFootPrintList list;
        for (NxRef ref : changes.unCheck) {
          // A give-up names the object as both source and copy.
          NxFootPrint print(ref, ref);
          (void)list.Append(print);
        }
        answers.push_back(bucket->UnCheck(list, lock, spec));
      });
    }
    if (rc < 0) return rc;
    // Read after the last commit, so the states show all three kinds together; a failure above
    // leaves the caller's states as they were.
    states = StatesOf(base, observed);
    return 0;
  });
}

int ReadItemStates(const std::string& configFile, const std::string& database,
                   const std::vector<NxRef>& observed, std::vector<ItemState>& states) {
  return WithKernel(configFile, database, false, [&](NxBase* base) {
    states = StatesOf(base, observed);
    return 0;
  });
}

int ReadItemRecords(const std::string& configFile, const std::string& database,
                    std::vector<ItemRecord>& items) {
  return WithKernel(configFile, database, false, [&](NxBase* base) {
    for (ItemRecord& record : items) record.bytes = RecordOf(base, record.ref);
    return 0;
  });
}

int ReadItemExtent(const std::string& configFile, const std::string& database,
                   const NxClassId& cls, std::vector<ItemRecord>& extent) {
  extent.clear();
  return WithKernel(configFile, database, false, [&](NxBase* base) {
    NxBucket* bucket = nullptr;
    int rc = base->GetNxMgr()->GetBucket(cls, bucket, 1);
    if (rc < 0) return rc;
    NxGenericQuery query(base, cls);
    // Compared with strictly greater, so the first item, number 1, is included.
    const i32 none = 0;
    rc = query.SetMember(NxString("number"));
    if (rc >= 0) rc = query.SetValue(Nx4B_T, 1, &none, NxCMP_GT, 1, 0);
    NxLList results(static_cast<u16>(sizeof(NxRef)), 0, nullptr);
    if (rc >= 0) rc = bucket->Query(nullptr, cls, &query, cls, nullptr, nullptr, &results);
    query.FreeSubQueries();
    if (rc < 0) return rc;
    for (u32 i = 0; i < results.GetCount(); ++i) {
      ItemRecord record;
      (void)results.Get(i, &record.ref);
      record.bytes = RecordOf(base, record.ref);
      extent.push_back(std::move(record));
    }
    return 0;
  });
}

int WithLocalHandle(const std::string& configFile, const std::function<int(NxBase&)>& work) {
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", configFile.c_str(), 1);
  // With the example's classes, as the program that made the database.
  if (InitNIXO(NxTransactionByBase, parameters, 1) != 1) return ERR_NX_NOT_OPENED;
  int rc = 0;
  {
    // The handle lives in a block of its own, so it is destroyed before the kernel is shut down
    // below.
    NxBase base;
    rc = base.Connect("LOCAL");
    if (rc >= 0) rc = work(base);
  }
  while (pNIXO != nullptr) (void)DeinitNIXO();
  return rc;
}

}  // namespace nxtest
