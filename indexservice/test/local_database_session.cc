/*
 * Drives the object database through one session: start the runtime, create or open the
 * dictionary, open the database, store objects, and take it all down again. Start comes first;
 * Create and OpenDictionary fill dict_, OpenDatabase uses it to fill base_, and Stop releases
 * whichever of them exist. Negative codes are errors, and most library calls pass through Note
 * together with a name for the call. The dictionary's two timestamps leave here as Stamps and come
 * back when a process registers its factory tables. StoredObjects holds the objects of a
 * transaction until Forget.
 */
#include "indexservice/test/local_database_session.h"

#include <cstdio>
#include <string>
#include <vector>

#include "inc/nxassoc.h"
#include "inc/nxconfig.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/tools/nxhooks.h"

namespace local_crash {

using example::Item;
using example::Link;

namespace {

// Flattens a time into six ints, year first: 5 March 2024, 07:08:09 becomes {2024, 3, 5, 7, 8, 9}.
// In this form the stamps travel inside a Report. StampOf reads the same order, so the two must
// change together.
void Fields(const NxDateTime& t, int f[6]) {
  f[0] = t.Year();
  f[1] = t.Month();
  f[2] = t.Day();
  f[3] = t.Hour();
  f[4] = t.Minutes();
  f[5] = t.Seconds();
}

}  // namespace


namespace {

NxDateTime StampOf(const int f[6]) {
  return NxDateTime(static_cast<i16>(f[0]), static_cast<i8>(f[1]), static_cast<i8>(f[2]), static_cast<i8>(f[3]),
                    static_cast<i8>(f[4]), static_cast<i8>(f[5]));
}

}  // namespace

// Builds the usual descriptions and keeps only the first, which must be Item's, extended by one
// more four-byte member. The caller receives a pointer it has to hand on or delete.
NxMetaPersClass* NewerItemDescription(std::initializer_list<const char*> indexed) {
  std::vector<NxMetaType*> first = example::MakeDescriptionsIndexedBy(indexed);
  auto* item = static_cast<NxMetaPersClass*>(first[0]);
  example::detail::AddBasic(item, "weight", Nx4B_T);
  for (size_t i = 1; i < first.size(); ++i) delete first[i];  // only Item changes
  return item;
}

// Success answers AddDesc's own code, which may be above zero, so callers should test for a
// negative result.
int AddNewerItemVersion(NxClassDict* dict, std::initializer_list<const char*> indexed, Stamps& stamps) {
  int rc = dict->BeginModify();
  if (rc < 0) return rc;
  u16 changes = 0;
  // EndModify runs even when AddDesc failed, so the modification begun above is never left open.
  // The AddDesc error then takes precedence over EndModify's.
  const int added = dict->AddDesc(NewerItemDescription(indexed), changes, 0, nullptr);
  rc = dict->EndModify();
  if (added < 0) return added;
  if (rc < 0) return rc;
  // Read only after EndModify, so that the stamps describe the modified dictionary.
  NxDictVersInfo info;
  rc = dict->GetDictVersInfo(info);
  if (rc < 0) return rc;
  Fields(info.creationTime, stamps.created);
  Fields(info.modificationTime, stamps.modified);
  return added;
}

void RegisterNewerFactoryTab(const Stamps& stamps) {
  // The association is built from pointers to this table and to the two strings below, so all of
  // them are static and last as long as the process. Being static, they are also initialised once:
  // a second call with other stamps changes nothing.
  static NxFactoryTab table[] = {
      {&NewerItem::NewerIdentifier(), &NewerItem::Make, &NewerItem::NxOffsets, nullptr, &NewerItem::Destroy,
       {0, 0, 0, 0, 0}, sizeof(NewerItem), 0, nullptr},
      {&Link::Identifier(), &Link::Make, &Link::NxOffsets, nullptr, &Link::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Link), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  static const std::string created = example::StampText(StampOf(stamps.created));
  static const std::string modified = example::StampText(StampOf(stamps.modified));
  static NxAssoc association(&example::SchemaName(), table, created.c_str(), modified.c_str());
}

void RegisterFactoryTab(const Stamps& stamps) {
  (void)example::RegisterFactoryTab(StampOf(stamps.created), StampOf(stamps.modified));  // lives with the process
}

int Session::Start(const std::string& configFile) {
  NxParameterSet parameters;
  int rc = Note("NxParameterSet::Append", parameters.Append("ConfigFile", configFile.c_str(), 1));
  // A level of 0 means unset: the parameter is then not passed at all.
  if (rc >= 0 && concurrencyLevel_ != 0) {
    rc = Note("NxParameterSet::Append",
              parameters.Append("concurrencyLevel", std::to_string(concurrencyLevel_), 0));
  }
  if (rc < 0) return rc;
  rc = Note("InitNIXO", InitNIXO(behaviour_, parameters, 1));
  if (rc < 0) return rc;
  // Set only after InitNIXO succeeded, since Stop calls DeinitNIXO on the strength of it.
  started_ = true;
  return 0;
}

// Fills dict_ but not base_. After an error dict_ stays set, and Stop disposes of it.
int Session::Create(Stamps& stamps) {
  dict_ = new NxClassDict();
  int rc = Note("NxClassDict::Connect", dict_->Connect(NxString("LOCAL")));
  if (rc >= 0) rc = Note("NxClassDict::Create", dict_->Create(*schema_.name, NxOPEN_EXCLUSIVE, 0, nullptr));
  if (rc >= 0) rc = Note("NxClassDict::BeginModify", dict_->BeginModify());
  if (rc < 0) return rc;
  for (NxMetaType* desc : schema_.descriptions()) {
    u16 changes = 0;
    NxConfig* attributes = schema_.readAttributes ? DefaultConfig() : nullptr;
    rc = Note("NxClassDict::AddDesc", dict_->AddDesc(desc, changes, 0, attributes));
    if (rc < 0) return rc;
  }
  rc = Note("NxClassDict::EndModify", dict_->EndModify());
  NxParameterSet creation;
  if (rc >= 0 && schema_.oneFile) rc = Note("NxParameterSet::Append", creation.Append("OneFileDatabase", "1", 0));
  if (rc >= 0) {
    rc = Note("NxClassDict::CreateDatabase",
              dict_->CreateDatabase(NxString(kDatabaseName), NxLOCAL, schema_.oneFile ? &creation : nullptr));
  }
  NxDictVersInfo info;
  if (rc >= 0) rc = Note("NxBase::GetDictVersInfo", dict_->GetDictVersInfo(info));
  if (rc < 0) return rc;
  Fields(info.creationTime, stamps.created);
  Fields(info.modificationTime, stamps.modified);
  return 0;
}

// Needs base_, so the database must be open. The counter starts at 0 because no transaction has
// been counted yet.
int Session::StoreCounter(NxRef& counter) {
  int rc = Note("BeginTransaction (counter)", Begin());
  if (rc < 0) return rc;
  auto* item = new Item();
  item->number = 0;
  item->text = NxString(CounterText());
  rc = Note("Item::Assign (counter)", item->Assign(base_));
  if (rc >= 0) rc = Note("Item::Store (counter)", item->Store());
  if (rc >= 0) {
    rc = Note("CommitTransaction (counter)", Commit());
    (void)item->GetRef(counter);  // the final id, once committed
  } else {
    (void)Abort();  // the store's error is the answer
  }
  (void)item->Forget();  // the object is done with either way
  return rc < 0 ? rc : 0;
}

// The two halves can also be called separately: ReplayCutAfter arms its write cut between them, so
// that only the database's open is hit.
int Session::Open(const char* database) {
  const int rc = OpenDictionary();
  return rc < 0 ? rc : OpenDatabase(database);
}

int Session::OpenDictionary() {
  dict_ = new NxClassDict();
  int rc = Note("NxClassDict::Connect", dict_->Connect(NxString("LOCAL")));
  if (rc >= 0) {
    rc = Note("NxClassDict::Open", dict_->Open(*schema_.name, NxOPEN_RW, static_cast<NxMasterDict*>(nullptr),
                                                    schema_.factories ? 1 : 0));
  }
  return rc < 0 ? rc : 0;
}

int Session::OpenDatabase(const char* database) {
  // With a key the session makes its own NxBase, because the encryption description has to be
  // added between Connect and Open. Otherwise NxRoot hands out the base. Stop makes the same
  // distinction by key_, so the key must not change in between.
  if (!key_.Empty()) {
    base_ = new NxBase();
    int rc = Note("NxBase::Connect", base_->Connect(NxString("LOCAL")));
    if (rc >= 0) {
      rc = Note("NxBase::AddEncryptionDesc", base_->AddEncryptionDesc(NxString(), NxString(key_.cipher.c_str()),
                                                                      key_.key.data(), static_cast<u32>(key_.key.size()),
                                                                      nullptr));
    }
    if (rc >= 0) rc = Note("NxBase::Open", base_->Open(NxString(database), openMode_, dict_, 1));
    return rc < 0 ? rc : 0;
  }
  const int rc = Note("NxRoot::GetBase", (*NxBase::NIXO())->GetBase(NxString("LOCAL"), NxString(database),
                                                                  base_, openMode_, dict_));
  return rc < 0 ? rc : 0;
}

// Releases in reverse order: base, dictionary, runtime. A failing step doesn't stop the later
// ones, and the first error is kept: -5 from Close followed by -7 from Disconnect answers -5. It
// also works after a partial start or open, and a repeated call finds nothing left to do.
int Session::Stop() {
  int first = 0;
  auto keep = [&first](int rc) {
    if (first >= 0 && rc < 0) first = rc;
  };
  if (base_ != nullptr && !key_.Empty()) {
    // After a failed open the base exists without being open; it is then only disconnected and
    // deleted.
    if (base_->GetState() == NxOPENED) keep(Note("NxBase::Close", base_->Close()));
    keep(Note("NxBase::Disconnect", base_->Disconnect()));
    delete base_;
  } else if (base_ != nullptr) {
    keep(Note("NxRoot::UngetBase", (*NxBase::NIXO())->UngetBase(base_)));
  }
  base_ = nullptr;
  if (dict_ != nullptr) {
    if (dict_->GetState() == NxOPENED) keep(Note("NxClassDict::Close", dict_->Close()));
    keep(Note("NxClassDict::Disconnect", dict_->Disconnect()));
    delete dict_;
    dict_ = nullptr;
  }
  if (started_) keep(Note("DeinitNIXO", DeinitNIXO()));
  started_ = false;
  return first;
}

// Neither begins nor commits a transaction; that is the caller's part. The first error ends the
// work, leaving the later refs unfilled.
int StoredObjects::Store(NxBase* base, int txn, const NxRef& counter, NxRef refs[kObjectsPerTxn]) {
  int rc = 0;
  Item* first = nullptr;
  for (int i = 0; i < kItemsPerTxn && rc >= 0; ++i) {
    auto* item = new Item();
    // Recorded before anything can fail, so Forget reaches the object even when its store fails.
    pending_.push_back(item);
    // The seed identifies the item later: Walk decodes a number of 50 as transaction 49 / 16 = 3,
    // item 49 % 16 = 1.
    item->Fill(SeedOf(txn, i));
    rc = Note("Item::Assign", item->Assign(base));
    if (rc >= 0) rc = Note("Item::Store", item->Store());
    if (rc >= 0) (void)item->GetRef(refs[i]);
    if (i == 0) first = item;
  }
  if (rc >= 0) {
    auto* link = new Link();
    pending_.push_back(link);
    link->label = NxString(LabelOf(txn).c_str());
    link->item = first;
    rc = Note("Link::Assign", link->Assign(base));
    if (rc >= 0) rc = Note("Link::Store", link->Store());
    if (rc >= 0) (void)link->GetRef(refs[kItemsPerTxn]);
  }
  // The increment belongs to the same transaction as the objects, so both survive or vanish
  // together. CheckDatabase relies on this when it compares each counter with the whole
  // transactions of its lane.
  if (rc >= 0) {
    NxOnDemand handle(counter, base);
    NxObject* object = nullptr;
    rc = Note("NxOnDemand::Get (counter)", handle.Get(object));
    if (rc >= 0) {
      static_cast<Item*>(object)->number += 1;
      rc = Note("Item::Store (counter)", object->Store());
      (void)handle.Unget(object);  // the counter stays in the transaction's cache
    }
  }
  return rc < 0 ? rc : 0;
}

// Reads the references again, in the order Store created the objects: items first, link last. Call
// it before Forget, which empties the list; slots without an object stay untouched.
void StoredObjects::Refs(NxRef refs[kObjectsPerTxn]) const {
  for (size_t i = 0; i < pending_.size() && i < static_cast<size_t>(kObjectsPerTxn); ++i) {
    (void)pending_[i]->GetRef(refs[i]);
  }
}

void StoredObjects::Forget() {
  for (NxObject* object : pending_) (void)object->Forget();  // the program is done with them
  pending_.clear();
}

}  // namespace local_crash
