#include "indexservice/idxmgm.h"

#include <atomic>
#include <cstring>
#include <new>

#include "indexservice/filemgm.h"
#include "indexservice/index_codes.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/tools/nxhooks.h"

namespace {

// The storage transaction limit in bytes, read once for the process.
std::atomic<long long> g_checkPointLimit{-1};

long long CheckPointLimit() {
  long long limit = g_checkPointLimit.load(std::memory_order_relaxed);
  if (limit >= 0) return limit;
  int kilobytes = 16384;
  const char* global[] = {nullptr};
  // An absent key keeps the default.
  (void)NxConfigGetInt("adminCacheSize", kilobytes, global);
  limit = static_cast<long long>(kilobytes > 0 ? kilobytes : 0) * 1024;
  g_checkPointLimit.store(limit, std::memory_order_relaxed);
  return limit;
}

}  // namespace

idxmgm_t::idxmgm_t(NxThreadMgr* threads, filemgm_t* file)
    : threadMgr(threads), fileMgr(file), nodeCache(this) {}

idxmgm_t::~idxmgm_t() { delete[] members_; }

int idxmgm_t::SetMembers(const membdsc_t* members, u16 count) {
  membdsc_t* copy = nullptr;
  if (count > 0) {
    copy = new (std::nothrow) membdsc_t[count];
    if (copy == nullptr) return ERR_IDX_NO_MEMORY;
    for (u16 i = 0; i < count; ++i) copy[i] = members[i];
  }
  delete[] members_;
  members_ = copy;
  memberCount_ = count;
  inline_ = members_ != nullptr ? members_[0].InlineMember(KeyFormat()) : nullptr;
  return 0;
}

u16 idxmgm_t::GetIndexNodeCapacity(u8 kind) const {
  const u32 k = KeyLength();
  switch (kind) {
    case IDX_NODE_LEAF:
      return k + fieldLength == 0 || nodeSize < 15 ? 0 : static_cast<u16>((nodeSize - 15u) / (k + fieldLength));
    case IDX_NODE_INNER:
      return nodeSize < 11 ? 0 : static_cast<u16>((nodeSize - 11u) / (k + 4) + 1);
    case IDX_NODE_DUPLICATE:
      return dupNodeCapacity;
    case IDX_NODE_DUPLICATE_INNER:
      return dupNodeSize < 11 ? 0 : static_cast<u16>((dupNodeSize - 11u) / (dataLength + 4u) + 1);
    default:
      return 0;
  }
}

int idxmgm_t::Compare(NxCompareArguments& args) {
  args.typeMgr = fileMgr != nullptr ? fileMgr->typeMgr : nullptr;
  args.format = KeyFormat();
  if (members_ == nullptr) return 0;
  // The description's own first step, with its member found once.
  if (inline_ != nullptr && args.typeMgr != nullptr && args.length1 >= inline_->plain.width &&
      args.length2 >= inline_->plain.width) {
    args.warning = 0;
    return inline_->CompareInline(args.key1, args.key2, args.format);
  }
  return members_[0].Compare(args);
}

int idxmgm_t::Compare(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) {
  NxCompareArguments args;
  args.key1 = static_cast<const u8*>(key1);
  args.key2 = static_cast<const u8*>(key2);
  args.length1 = length1;
  args.length2 = length2;
  args.prefix = prefix;
  return Compare(args);
}

u8 idxmgm_t::KeyFormat() const {
  return static_cast<u8>((fileMgr != nullptr ? fileMgr->format : 0) | NX_FORMAT_INDEX_KEY);
}

// Which member compares inline depends on the format only for the memory
// format, which no key format is.
static_assert((NX_FORMAT_INDEX_KEY & ~NX_FORMAT_MEMORY) != 0, "a key format is never the memory format");

const membdsc_t* idxmgm_t::InlineMember() const {
  if (fileMgr == nullptr || fileMgr->typeMgr == nullptr) return nullptr;
  return inline_;
}

void idxmgm_t::RaiseKeyBound(u8 keyLength, const void* key) {
  // Known only for keys of integers and ids: their comparison is a total
  // order without warnings.
  if (!keyBound.known || Compare(keyLength, key, keyBound.length, keyBound.key, 0) <= 0) return;
  keyBound.length = keyLength;
  std::memcpy(keyBound.key, key, keyLength);
}

int idxmgm_t::CheckPoint(NxTransactionContext*) {
  if (fileMgr == nullptr) return 0;
  // The block file's manager once it is open, else the file's own.
  TransactionManager* manager = fileMgr->GetTransactionManager();
  if (manager == nullptr) manager = fileMgr->Manager();
  if (manager == nullptr) return 0;
  return manager->MemoryInUse(1, 0) > CheckPointLimit() ? ERR_IDX_TXN_TOO_LARGE : 0;
}
