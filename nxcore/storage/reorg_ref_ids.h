// The objects a reorganisation stores again, by object id with the block
// id of each one's record, while it does (null otherwise). The extent is
// being built anew meanwhile, so the walk over a record's references
// looks them up here: a local reference is refreshed to its object's
// record, and one that leads nowhere may be cleared.
#ifndef NX_NXCORE_STORAGE_REORG_REF_IDS_H_
#define NX_NXCORE_STORAGE_REORG_REF_IDS_H_

#include <unordered_map>

#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

namespace nx_reorg {

class ObjectIds {
 public:
  void Add(const NxObjId& id, u32 block) { blocks_[Key(id)] = block; }
  // The block id of the object's record; false when the file holds none.
  bool Find(const NxObjId& id, u32& block) const {
    const auto found = blocks_.find(Key(id));
    if (found == blocks_.end()) return false;
    block = found->second;
    return true;
  }

 private:
  static u64 Key(const NxObjId& id) { return (static_cast<u64>(id.H) << 32) | id.L; }
  std::unordered_map<u64, u32> blocks_;
};

void SetRefIds(const ObjectIds* ids);
const ObjectIds* RefIds();

}  // namespace nx_reorg

#endif  // NX_NXCORE_STORAGE_REORG_REF_IDS_H_
