/*
 * Starts a kernel in the calling process, fills a new database with pairs of an item and a link to
 * it, and shuts the kernel down again. One status runs through all the steps: after a failure the
 * later database steps are skipped, but the collecting of references and the release at the end
 * still run.
 */
#include "clientserver/test/linked_items.h"

#include "examples/local_database/classes.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"

namespace nxtest {

int MakeLinkedItemsDatabase(const std::string& configFile, const std::string& database, u32 count,
                            std::vector<ItemRecord>& items, std::vector<ItemRecord>& links) {
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", configFile.c_str(), 1);
  // A return here leaves both result vectors as they were.
  if (InitNIXO(NxTransactionByBase, parameters, 1) != 1) return ERR_NX_NOT_OPENED;
  NxRoot* root = *NxBase::NIXO();
  NxClassDict* dict = nullptr;
  NxBase* base = nullptr;
  const char* failed = "";
  int rc = example::CreateDictionary(dict, failed);
  if (rc >= 0) rc = dict->CreateDatabase(NxString(database.c_str()), NxLOCAL, nullptr);
  if (rc >= 0) {
    rc = root->GetBase(NxString("LOCAL"), NxString(database.c_str()), base, NxOPEN_RW, dict);
  }
  std::vector<NxObject*> made;
  if (rc >= 0) rc = base->BeginTransaction(nullptr);
  for (u32 seed = 1; rc >= 0 && seed <= count; ++seed) {
    // Each round adds the item and then its link, even after a failure, so items sit at even
    // positions and links at odd ones.
    auto* item = new example::Item();
    item->Fill(seed);
    made.push_back(item);
    rc = item->Assign(base);
    if (rc >= 0) rc = item->Store();
    auto* link = new example::Link();
    link->label = NxString("to an item");
    link->item = item;
    made.push_back(link);
    if (rc >= 0) rc = link->Assign(base);
    if (rc >= 0) rc = link->Store();
  }
  if (rc >= 0) rc = base->CommitTransaction();
  items.clear();
  links.clear();
  for (size_t i = 0; i < made.size(); ++i) {
    ItemRecord record;
    (void)made[i]->GetRef(record.ref);
    (i % 2 == 0 ? items : links).push_back(record);
    (void)made[i]->Forget();
  }
  // Database, dictionary and kernel are released in the reverse order of their opening.
  if (base != nullptr) (void)root->UngetBase(base);
  if (dict != nullptr) (void)root->UngetDictionary(dict);
  while (pNIXO != nullptr) (void)DeinitNIXO();
  return rc;
}

}  // namespace nxtest
