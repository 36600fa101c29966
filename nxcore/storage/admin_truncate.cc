// Truncation of a database's files: the free space at the end of the data
// file and of a separate index file goes back to the file system. The
// logical ends are cut in one storage transaction, so that a crash leaves
// either the old or the new ends in both headers; the physical files are
// cut only after that commit.
#include <cstdio>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "storage/file_transaction.h"

namespace {

// The used and total clusters of a block file.
int ClusterCounts(ZIRO* file, u32& used, u32& total) {
  BlkStateParam state;
  BlkStateParam* filled = &state;
  file->BeginSync();
  const int rc = file->Status(nullptr, filled);
  file->EndSync();
  used = state.used;
  total = state.capacity;
  return rc;
}

int CutLogical(ZIRO* file, NxTransactionContext* context) {
  file->BeginSync();
  const int rc = BlkTruncateLogical(file->GetHandle(), context);
  file->EndSync();
  return rc;
}

int CutPhysical(ZIRO* file, NxTransactionContext* context) {
  file->BeginSync();
  const int rc = BlkTruncatePhysical(file->GetHandle(), context);
  file->EndSync();
  return rc;
}

}  // namespace

int NxLocalAdmin::DatabaseTruncate(const NxParameterSet*) {
  if (base_ == nullptr || switch_ == nullptr) return ERR_NX_NOT_OPENED;
  NxTransactionResource* resource = base_->CurrentTransactionResource();
  TransactionManager* manager = base_->InternalTransaction();
  FileTransactionManager* files = manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
  // Cutting the files under a running transaction or a backup copy would
  // take clusters they still count on.
  if ((resource != nullptr && resource->GetLevel() > 0) || (files != nullptr && files->IsExternalBackupRunning())) {
    return ERR_NX_TRUNCATE_NOT_ALLOWED;
  }
  ZIRO* dataFile = switch_->GetDataFile();
  if (dataFile == nullptr || manager == nullptr) return ERR_NX_NOT_OPENED;
  ZIRO* indexFile = nullptr;
  int rc = SeparateIndexFile(indexFile);
  if (rc < 0) return base_->MapOperationalErrorCodes(rc);

  u32 used = 0, total = 0;
  rc = ClusterCounts(dataFile, used, total);
  char text[160];
  int length = std::snprintf(text, sizeof text, "Database truncate started. data usedcluster: %u totalcluster: %u",
                             used, total);
  if (rc >= 0 && indexFile != nullptr) {
    rc = ClusterCounts(indexFile, used, total);
    std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                  " index usedcluster: %u totalcluster: %u", used, total);
  }
  const NxTextMessageEvent started{NxString(text), 0};
  (void)Dispatch(&started);  // a report; the truncation's result is the answer

  NxTransactionContext own;
  NxTransactionContext* context = resource != nullptr ? static_cast<NxTransactionContext*>(resource) : &own;
  if (rc >= 0) rc = manager->Begin(context, 0, 1);
  if (rc >= 0) {
    rc = CutLogical(dataFile, context);
    if (rc >= 0 && indexFile != nullptr) rc = CutLogical(indexFile, context);
    if (rc >= 0) {
      rc = manager->Commit(context, 0, 1);
    } else {
      (void)manager->Abort(context, 0, 1);  // the cut's error is the answer; the old ends stay
    }
  }
  if (rc >= 0) rc = CutPhysical(dataFile, context);
  if (rc >= 0 && indexFile != nullptr) rc = CutPhysical(indexFile, context);
  rc = base_->MapOperationalErrorCodes(rc);
  const NxTextMessageEvent finished{NxString("Database truncate finished."), rc};
  (void)Dispatch(&finished);  // a report only
  return rc;
}
