// A transaction resource with a small buffer collection of its own, for
// the tests of record buffers and batches: one record per object id and
// level, counted and released as the real collection does, with the owner
// wait around filling a new record.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_FAKE_BUFFERS_H_
#define NX_NXCORE_TEST_OBJLAYOUT_FAKE_BUFFERS_H_

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace nxtest {

class FakeBufferCollection : public NxBufferCollection {
 public:
  FakeBufferCollection(NxThreadMgr* tm, u16 prefixSize)
      : NxBufferCollection(tm, nullptr, 0, 0), prefixSize_(prefixSize) {}
  ~FakeBufferCollection() override = default;

  NxBufInfo* Register(NxObjId& id, int level, unsigned short& found, unsigned dataSize,
                      unsigned short mode) override {
    NxBufInfo* info = nullptr;
    {
      CSChecker lock("FakeBufferCollection::Register", NxCS_BUFFER_COLL, threadMgr_);
      ++registrations;
      auto it = records_.find(Key(id, level));
      if (it != records_.end()) {
        info = it->second.get();
        // Deleted records go only to the deleting and writing modes.
        if (info->IsDeleted() && mode != NxBC_MODE_DELETE && mode != NxBC_MODE_WRITE) {
          found = 0;
          return nullptr;
        }
        (void)info->IncrementLinkCount();
        found = 1;
      } else {
        auto made = std::make_unique<NxBufInfo>(threadMgr_, 64, prefixSize_, dataSize);
        info = made.get();
        info->SetOID(id);
        info->SetTransactionLevel(static_cast<i16>(level));
        (void)info->IncrementLinkCount();
        found = 0;
        (void)info->SetWaitForOtherThreads(nullptr);  // the registering thread fills it
        records_[Key(id, level)] = std::move(made);
      }
    }
    if (found == 1 && info->HasOwner()) (void)info->WaitForOtherThreads(nullptr);
    if (found == 1 && info->GetDataLen() == 0) found = 0;
    return info;
  }

  void Release(NxBufInfo* info) override {
    CSChecker lock("FakeBufferCollection::Release", NxCS_BUFFER_COLL, threadMgr_);
    ++releases;
    info->ClrWaitForOtherThreads(nullptr);
    if (info->nts_DecrementLinkCount() != 0) return;
    records_.erase(Key(info->GetOID(), info->GetTransactionLevel()));
  }

  // The record of id at level, or null.
  NxBufInfo* Find(const NxObjId& id, int level) {
    CSChecker lock("FakeBufferCollection::Find", NxCS_BUFFER_COLL, threadMgr_);
    auto it = records_.find(Key(id, level));
    return it != records_.end() ? it->second.get() : nullptr;
  }
  size_t Size() {
    CSChecker lock("FakeBufferCollection::Size", NxCS_BUFFER_COLL, threadMgr_);
    return records_.size();
  }

  int registrations = 0;  // guarded by section 8
  int releases = 0;       // guarded by section 8

 private:
  using KeyType = std::pair<std::pair<u32, u16>, int>;
  static KeyType Key(const NxObjId& id, int level) { return {{id.L, id.H}, level}; }

  u16 prefixSize_;
  std::map<KeyType, std::unique_ptr<NxBufInfo>> records_;
};

// A resource whose inner steps do nothing, with the fake collection.
class BufferResource : public FakeResource {
 public:
  explicit BufferResource(NxThreadMgr* tm, u16 prefixSize = 0)
      : collection_(new FakeBufferCollection(tm, prefixSize)) {
    buffers_ = collection_;  // owned by the resource
  }

  FakeBufferCollection& collection() { return *collection_; }
  void SetLevel(i32 level) { level_ = level; }

 private:
  FakeBufferCollection* collection_;
};

inline NxObjId MakeId(u32 l, u16 h = 0) {
  NxObjId id;
  id.L = l;
  id.H = h;
  return id;
}

// Puts a stored record's bytes into a buffer registered for the id, as a
// read from the data file leaves it.
inline void FillRecordBuffer(NxPersClassBuffer* buffer, const NxObjId& oid,
                             std::vector<u8>& bytes) {
  u16 registered = 0;
  u16 known = 0;
  NxObjId id = oid;
  (void)buffer->Register(registered, id, known, -1, NxBC_MODE_WRITE);
  (void)buffer->SetPos(0);
  (void)buffer->Put(bytes.data(), NxBYTE_T, static_cast<int>(bytes.size()));
  buffer->SetDataLen(static_cast<unsigned>(bytes.size()));
  buffer->ResetPosition();
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_FAKE_BUFFERS_H_
