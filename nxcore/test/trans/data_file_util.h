// A block data file with its file transaction manager and recovery, for
// tests that commit through real storage transactions: create or open,
// close at a consistency point, and read back the text of every record.
#ifndef NX_NXCORE_TEST_TRANS_DATA_FILE_UTIL_H_
#define NX_NXCORE_TEST_TRANS_DATA_FILE_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxziro.h"
#include "inc/tools/memfile.h"
#include "storage/file_transaction.h"

namespace nxtest {

// One open of the data file with its storage transaction manager.
struct DataFile {
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<ZIRO> file;
  int openResult = 0;
};

inline DataFile OpenFile(const std::string& path, bool create) {
  DataFile db;
  db.manager = std::make_unique<FileTransactionManager>();
  db.manager->RecoveryFileNameEx(path.c_str(), 1, 1, nullptr);
  db.file = std::make_unique<ZIRO>(ZIRO_DATAFILE);
  BlkParam* param = nullptr;
  if (create) {
    auto* p = new BlkCreateParam();
    p->mode = MODE_RW;
    p->kindFlags = NIXO_ONEFILE;
    param = p;
    db.openResult = db.file->Create(path.c_str(), p, db.manager.get());
  } else {
    auto* p = new BlkOpenParam();
    p->mode = MODE_RW;
    param = p;
    db.openResult = db.file->Open(path.c_str(), p, db.manager.get());
  }
  (void)db.file->FreeParam(param);  // the parameters are the test's own
  if (db.openResult >= 0) {
    const int rc = db.file->SetCallback(nullptr);
    if (rc < 0) db.openResult = rc;
  }
  if (create && db.openResult == 0) {
    db.openResult = db.manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    if (db.openResult == 0) db.openResult = db.manager->ConsistencyPoint(1);
  }
  return db;
}

inline int CloseFile(DataFile& db) {
  const int rc = db.manager->ConsistencyPoint(1);
  const int closed = db.file->Close();
  return rc < 0 ? rc : closed;
}

// The texts of every record of the file.
inline std::vector<std::string> ReadAll(DataFile& db, u32 highestId) {
  std::vector<std::string> texts;
  const u32 header = BlkRecHdSize(db.file->GetHandle());
  for (u32 id = 1; id <= highestId; ++id) {
    MemFile memfile;
    u32 length = 0;
    if (db.file->Read(nullptr, id, length, &memfile, nullptr) < 0 || length < header) continue;
    texts.emplace_back(reinterpret_cast<char*>(memfile.GetPtr(header)), length - header);
  }
  return texts;
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_DATA_FILE_UTIL_H_
