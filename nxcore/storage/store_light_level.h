// The light level of one object's store. Inside a transaction level the
// object manager runs each store in a nested level of its own, so that a
// refused store leaves nothing behind. The first store of a new object
// (flat, never written, nothing of it in the transaction yet) runs without
// that level: the store itself takes back what it changed. Until its
// update operation is queued a refusal undoes itself, as at any level;
// from there its index entries are made in the running level where the
// database's one index service notes this store's changes
// (NxIndexService::NotesStoreEntries), else in a level of the index
// services alone (NxShadowTransaction::OpenIndexLevel); a refusal takes
// exactly them back, or drops them with that level, and takes the
// operation back from the list. A step that finds a store not fit for
// this asks, before it changes anything, for the nested level:
// NxMgr::Store then stores the object again in one.
//
// Thread-local: the store the calling thread runs.
#ifndef NX_NXCORE_STORAGE_STORE_LIGHT_LEVEL_H_
#define NX_NXCORE_STORAGE_STORE_LIGHT_LEVEL_H_

class NxObjId;
class NxShadowTransaction;
class NxTransactionResource;

namespace nx_store {

// The shadow resource of the light level the thread stores in, when it is
// `resource` and the level's object is `id`; otherwise null.
NxShadowTransaction* LightLevelOf(const NxTransactionResource* resource, const NxObjId& id);

// Notes that the thread's store needs its nested level and gives the
// refusal the step returns; it never reaches the caller of the store.
// REQUIRES: LightLevelOf answered the resource, and nothing is changed yet.
int AskForNestedLevel();

// Whether the thread's store asked for its nested level (its refusal is
// not the store's outcome, and no error detail is kept for it).
bool AskedForNestedLevel();

}  // namespace nx_store

#endif  // NX_NXCORE_STORAGE_STORE_LIGHT_LEVEL_H_
