// Block-file storage over memory, for tests.
#include "storage/test/mem_block_storage.h"

#include <algorithm>
#include <cstring>

#include "inc/internal/nxsecerr.h"

// Keeps named file images in memory and gives each opened storage a view of one, with transactions
// and injected failures. The outermost Begin opens a level on each attached storage; Commit asks
// the callbacks first, then moves the pending bytes into the images, while Abort and Crash drop
// them. Storages opened on one name share its image, which lives as long as the name or a storage
// holds it. Test knobs and counters sit on the file set and the manager.
int MemTransactionManager::Begin(NxTransactionContext* context, int, int) {
  // A nested Begin only counts: the second returns 2 and touches no file.
  if (level > 0) return ++level;
  level = 1;
  for (MemBlockStorage* file : files_) file->BeginLevel();
  // A second pass, so that every file has its level open before the first callback runs.
  for (MemBlockStorage* file : files_) {
    if (file->callback_ != nullptr) (void)file->callback_->Started(context);
  }
  return level;
}

int MemTransactionManager::Commit(NxTransactionContext* context, int, int) {
  if (level == 0) return SEC_ERR_INVALID_ARGUMENT;
  if (level > 1) return --level;
  int rc = 0;
  // Each callback is asked even after a refusal and is passed the result so far; the first
  // negative result is the one kept. The level is still open here, so a refusal can be undone by
  // Abort.
  for (MemBlockStorage* file : files_) {
    if (file->callback_ != nullptr) {
      int r = file->callback_->StartCommitting(context, rc);
      if (r < 0 && rc >= 0) rc = r;
    }
  }
  if (rc < 0) {
    (void)Abort(context, 0, 0);
    return rc;
  }
  for (MemBlockStorage* file : files_) {
    int r = file->ApplyLevel();
    if (r < 0 && rc >= 0) rc = r;
  }
  // Cleared before the callbacks run, so a Begin made from Committed opens a new transaction
  // rather than nesting in this one.
  level = 0;
  ++commits;
  for (MemBlockStorage* file : files_) {
    if (file->callback_ != nullptr) (void)file->callback_->Committed(context);
  }
  return rc < 0 ? rc : 0;
}

// Ends the whole transaction from whatever depth: after an Abort at level 3 the level is 0, and
// the outer Commits get SEC_ERR_INVALID_ARGUMENT.
int MemTransactionManager::Abort(NxTransactionContext* context, int, int) {
  if (level == 0) return 0;
  level = 0;
  for (MemBlockStorage* file : files_) file->DropLevel();
  for (MemBlockStorage* file : files_) {
    if (file->callback_ != nullptr) (void)file->callback_->Aborted(context);
  }
  return 0;
}

int MemTransactionManager::MemoryInUse(u16, int) { return memoryInUse; }

// Drops pending work as Abort does but tells no callback, as a process that died could not.
void MemTransactionManager::Crash() {
  level = 0;
  for (MemBlockStorage* file : files_) file->DropLevel();
}

// Keeps a plain pointer, which the storage's destructor takes out again. Transaction callbacks
// must not create or destroy storages on this manager, since the loops above are walking this
// list.
void MemTransactionManager::Attach(MemBlockStorage* file) { files_.push_back(file); }

void MemTransactionManager::Detach(MemBlockStorage* file) {
  files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
}

MemBlockFiles::MemBlockFiles(bool install)
    : installed_(install), previous_(install ? BlkSetStorageProvider(this) : nullptr) {}

MemBlockFiles::~MemBlockFiles() {
  if (installed_) BlkSetStorageProvider(previous_);
}

int MemBlockFiles::Create(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode,
                          u32 clusterSize, u32 kindFlags, TransactionManager* manager, i32,
                          u32, const NxDateTime&, const NxDateTime&) {
  auto image = std::make_shared<MemFileImage>();
  image->clusterSize = clusterSize;
  image->kind = kindFlags;
  // Replaces an image of the same name; storages already open on the old one keep it.
  images_[name] = image;
  out = std::make_unique<MemBlockStorage>(this, name, image, mode, manager);
  return 0;
}

int MemBlockFiles::Open(std::unique_ptr<BlkStorage>& out, const char* name, u32 mode,
                        TransactionManager* manager) {
  auto it = images_.find(name);
  if (it == images_.end()) return SEC_ERR_NO_FILE;
  out = std::make_unique<MemBlockStorage>(this, name, it->second, mode, manager);
  return 0;
}

int MemBlockFiles::KindOf(const char* name, u32, u32& kind) {
  auto it = images_.find(name);
  if (it == images_.end()) return SEC_ERR_NO_FILE;
  kind = it->second->kind;
  return 0;
}

int MemBlockFiles::Erase(const char* name) {
  return images_.erase(name) != 0 ? 0 : SEC_ERR_NO_FILE;
}

int MemBlockFiles::Rename(const char* name, const char* newName) {
  auto it = images_.find(name);
  if (it == images_.end()) return SEC_ERR_NO_FILE;
  images_[newName] = it->second;
  images_.erase(it);
  return 0;
}

int MemBlockFiles::Copy(const char* name, const char* newName) {
  auto it = images_.find(name);
  if (it == images_.end()) return SEC_ERR_NO_FILE;
  // A deep copy, so later writes to either file don't reach the other. Bytes still pending in a
  // storage aren't part of the image and are not copied.
  images_[newName] = std::make_shared<MemFileImage>(*it->second);
  return 0;
}

MemBlockStorage::MemBlockStorage(MemBlockFiles* files, std::string name,
                                 std::shared_ptr<MemFileImage> image, u32, TransactionManager* manager)
    : files_(files),
      name_(std::move(name)),
      image_(std::move(image)),
      manager_(manager),
      memManager_(dynamic_cast<MemTransactionManager*>(manager)) {
  // Another kind of manager, or none, leaves memManager_ null, and the storage then takes no part
  // in levels.
  if (memManager_ != nullptr) {
    memManager_->Attach(this);
    // A storage opened in mid-transaction joins it at once, though Started is not called for it.
    if (memManager_->level > 0) BeginLevel();
  }
}

MemBlockStorage::~MemBlockStorage() {
  // Detached first, so the manager can't reach a callback that is about to be deleted.
  if (memManager_ != nullptr) memManager_->Detach(this);
  delete callback_;
}

int MemBlockStorage::Read(u32 first, u32 count, void* buffer, NxTransactionContext*) {
  if (first == 0) return SEC_ERR_CLUSTER_ZERO;
  const std::vector<u8>& view = View();
  const u64 cs = image_->clusterSize;
  // Clusters count from 1. With 512-byte clusters, first 3 and count 2 cover bytes 1024 to 2047,
  // so the view needs at least 2048. The sum is widened to 64 bits so that large arguments can't
  // wrap past the check.
  if ((static_cast<u64>(first) - 1 + count) * cs > view.size()) return SEC_ERR_END_OF_FILE;
  std::memcpy(buffer, view.data() + (first - 1) * cs, count * cs);
  return 0;
}

int MemBlockStorage::Store(std::vector<u8>& target, u32 first, u32 count, const void* buffer) {
  const u64 cs = image_->clusterSize;
  if (first == 0) return SEC_ERR_CLUSTER_ZERO;
  if ((static_cast<u64>(first) - 1 + count) * cs > target.size()) return SEC_ERR_END_OF_FILE;
  std::memcpy(target.data() + (first - 1) * cs, buffer, count * cs);
  return 0;
}

int MemBlockStorage::Write(u32 first, u32 count, const void* buffer, NxTransactionContext*) {
  // Counts down to one failure: set to 3, two writes pass, the third fails and the knob is back at
  // 0, which means off.
  if (files_->failWriteAt > 0 && --files_->failWriteAt == 0) return SEC_ERR_DISK_FULL;
  int rc = Store(View(), first, count, buffer);
  if (rc < 0) return rc;
  ++files_->writes;
  u32 unit = image_->clusterSize > 512 ? image_->clusterSize : 512;
  // Counts writes that start within the first 512 bytes, or in the first cluster if that is
  // larger: clusters 1 to 4 at 128 bytes each, only cluster 1 at 4096.
  if (first <= unit / image_->clusterSize) {
    ++files_->headerWrites;
    files_->headerClusters += static_cast<int>(count);
    if (manager_ != nullptr && !InTransaction()) ++files_->headerWritesOutside;
  }
  return 0;
}

int MemBlockStorage::Grow(u32& expectedNext, u32 count, NxTransactionContext* context) {
  u32 now = Clusters(context);
  // The caller must know the current end; if not, it gets the right next cluster back and nothing
  // grows.
  if (expectedNext != now + 1) {
    expectedNext = now + 1;
    return SEC_ERR_SIZE_CHANGED;
  }
  u64 target = static_cast<u64>(now) + count;
  bool partial = false;
  if (files_->growFails) target = now, partial = true;
  if (files_->growLimit != 0 && target > files_->growLimit) {
    // Grows as far as the limit allows and still reports a full disk: 10 clusters plus 8 under a
    // limit of 15 become 15. The max keeps a file already over the limit from shrinking.
    target = std::max<u64>(now, files_->growLimit);
    partial = true;
  }
  View().resize(target * image_->clusterSize, 0);
  return partial ? SEC_ERR_DISK_FULL : 0;
}

u32 MemBlockStorage::Clusters(NxTransactionContext*) {
  return static_cast<u32>(View().size() / image_->clusterSize);
}

int MemBlockStorage::Truncate(u32 clusters) {
  View().resize(static_cast<u64>(clusters) * image_->clusterSize);
  return 0;
}

int MemBlockStorage::Close(bool erase) {
  // Removes only the name; the bytes stay while a storage holds the image.
  if (erase) files_->images_.erase(name_);
  return 0;
}

bool MemBlockStorage::RecoveryModeBits(u32& bits) const {
  bits = memManager_ != nullptr ? memManager_->recoveryBits : 0;
  return memManager_ != nullptr;
}

// The storage deletes the callback it holds at its end, so the one returned here passes to the
// caller.
TransactionCallback* MemBlockStorage::SetCallback(TransactionCallback* callback) {
  TransactionCallback* previous = callback_;
  callback_ = callback;
  return previous;
}

NxIOCallback* MemBlockStorage::SetIOCallback(NxIOCallback* callback) {
  NxIOCallback* previous = ioCallback_;
  ioCallback_ = callback;
  return previous;
}

int MemBlockStorage::ApplyLevel() {
  image_->bytes = std::move(pending_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  pending_.clear();
  return 0;
}
