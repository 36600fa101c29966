// Deleting a database as a set of files: its data and index files, the
// recovery file, the file logs and the database directory, once for the
// database and once for its dictionary files; in client mode the server
// does the same.
#include <fnmatch.h>

#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxbase.h"
#include "inc/nxcomfac.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "nxcore/dbapi/base_files.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxcheckers.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"

namespace {

using nxdbapi::EraseDatabaseFile;
using nxdbapi::FileText;

constexpr int kMapDictionary = 2;
// The file-log kind of a dictionary's logs.
constexpr int kDictionaryLogKind = 1;

// `name` with its last ".dat" replaced by `extension` (".reo", ".idx"),
// or empty when it has none.
std::string WithExtension(const std::string& name, const char* extension) {
  const size_t dat = name.rfind(".dat");
  if (dat == std::string::npos) return std::string();
  return name.substr(0, dat) + extension + name.substr(dat + 4);
}

}  // namespace

// Deletes the replication and versioning logs of a database found in its
// directory, through the root's file-log manager.
class NxBaseDeleteReplicationFinder : public NxFileEnumerator {
 public:
  NxBaseDeleteReplicationFinder(std::string directory, std::string baseFile, u16 oneFile)
      : directory_(std::move(directory)), baseFile_(std::move(baseFile)), oneFile_(oneFile) {}

  int HandleFile(const char* name) override {
    NxFileLogMgr* logs = pNIXO != nullptr ? pNIXO->fileLogMgr : nullptr;
    if (name == nullptr || logs == nullptr) return 0;
    if (fnmatch(patterns_[0], name, 0) != 0 && fnmatch(patterns_[1], name, 0) != 0) return 0;
    // A one-file database's log is a directory of its own inside the
    // log's directory.
    std::string log = directory_ + "/" + name;
    if (oneFile_ != 0) log += "/" + baseFile_;
    (void)logs->DeleteFileLog(NxString(log.c_str()), NxString(directory_.c_str()),
                              0);  // a log in use stays; the enumeration goes on
    return 0;
  }

 private:
  const char* patterns_[2] = {"replication_*_*", "versioning"};
  std::string directory_;
  std::string baseFile_;
  u16 oneFile_;
};

int NxBase::Delete(const NxString& name, u16, const NxParameterSet*) {
  MTXChecker guard("NxBase::Delete", NxMTX_EXCLUSIVE, this);
  const bool dictionary = IsDictionary() != 0;
  if (commMode_ == NxCM_CLIENT) {
    if (connection_ == nullptr) return ERR_NX_NOT_CONNECTED;
    NxString storageType;
    GetStorageType(storageType);
    NxString physical;
    (void)_NxBaseMapLogicalToPhysical(name, physical, physical, NxCM_CLIENT,
                                      dictionary ? kMapDictionary : 0,
                                      storageType);  // always 0
    return connection_->DeleteDatabase(physical, dictionary ? kMapDictionary : 0);
  }
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  if (pNIXO->IsOpen(server_, name, NxKindDatabase | NxKindDictionary | NxKindWorkspace, nullptr) !=
      0) {
    return ERR_NX_NO_ACCESS;
  }
  const int r0 = _Delete(name, 0);
  const int r1 = _Delete(name, 1);
  // A database without dictionary files of its own reports the database
  // pass, one without database files the dictionary pass.
  if (r1 == ERR_NX_NO_ACCESS && (r0 >= 0 || r0 == ERR_NX_NO_DATABASE)) {
    return ERR_NX_NO_DICTIONARY_ACCESS;
  }
  if (r0 < 0 && !(r0 == ERR_NX_NO_DATABASE && r1 >= 0)) return r0;
  if (r1 == ERR_NX_NO_DATABASE) return r0;
  return r1;
}

void nxdbapi::DeleteFailedCreation(NxBase& base, const NxString& name, u16 dictionary, int rc,
                                   bool madeFiles) {
  if (rc >= 0 || rc == ERR_NX_DATABASE_INCONSISTENT || !madeFiles) return;
  if (base.GetState() != NxCONNECTED) return;
  (void)base._Delete(name, dictionary);  // the creation's error is the one reported
}

int NxBase::_Delete(const NxString& name, u16 dictionary) {
  // 1. The files and whether the database is in use.
  NxString physical;
  NxString dataFile;
  NxBaseLocation location;
  int rc = LocateDatabaseFiles(name, dictionary, physical, dataFile, location);
  if (rc == ERR_NX_NO_DATABASE || rc == ERR_NX_NO_ACCESS) return rc;
  if (rc != 0) location.flags &= static_cast<u16>(~NxBaseLocation::NxFILE);
  if (NxAdmin::HasLockFile(dataFile) != 0) return ERR_NX_NO_ACCESS;
  const u16 oneFile = (location.flags & NxBaseLocation::NxFILE) != 0 ? 1 : 0;
  const std::string data = FileText(dataFile);

  // 2. The data file.
  rc = MapInitialErrorCodes(EraseDatabaseFile(data));
  if (rc < 0 && rc != ERR_NX_NO_DATABASE) return rc;
  bool incomplete = false;

  // 3. The recovery file, wherever its link file points.
  FileTransactionManager names;
  names.RecoveryFileNameEx(physical.StrGet(), dictionary != 0 ? 0 : 1, oneFile, nullptr);
  {
    // Clear stamps: the file is the database's whatever stamps it carries
    // (a default NxDateTime is the current time, which no file matches).
    const NxDateTime& none = NxDateTime::ClearValue();
    NxRecoveryFile recovery(names.RecoveryDirectory(), dictionary != 0, 1, nullptr, nullptr, none,
                            none);
    // A file that does not open is deleted as the file in its default place.
    (void)recovery.Open(none, none, 1);
    const int deleted = recovery.Delete(1);
    if (deleted < 0 && deleted != ERR_NX_RECOVERY_NO_FILE) incomplete = true;
  }

  // 4. The logs.
  auto logFailed = [](int r) {
    return r < 0 && r != ERR_NX_LOGMGR_DIRECTORY && r != ERR_NX_LOGMGR_NO_FILE;
  };
  if (logFailed(DeleteLog(NxString("eventlog"), physical, dictionary, oneFile))) incomplete = true;
  if (dictionary == 0) {
    if (logFailed(DeleteLog(NxString("backup"), physical, dictionary, oneFile))) incomplete = true;
    std::string directory = FileText(physical);
    std::string baseFile;
    if (oneFile != 0) {
      const size_t slash = directory.rfind('/');
      baseFile = slash == std::string::npos ? directory : directory.substr(slash + 1);
      directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash);
    }
    NxBaseDeleteReplicationFinder finder(directory, baseFile, oneFile);
    (void)finder.Enumerate(directory.c_str());  // no directory: no logs
  }

  // 5. The rest of a directory database and the directory itself.
  if (oneFile == 0) {
    const std::string reorg = WithExtension(data, ".reo");
    if (!reorg.empty()) (void)EraseDatabaseFile(reorg);  // a copy left by a reorganisation, if any
    const std::string index = WithExtension(data, ".idx");
    if (!index.empty()) {
      rc = EraseDatabaseFile(index);
      if (rc < 0 && rc != SEC_ERR_NO_FILE) incomplete = true;
      rc = bksrmdir(FileText(physical).c_str());
      if (rc < 0 && rc != SEC_ERR_NO_FILE) return WRN_NX_DATABASE_DELETE_INCOMPLETE;
    }
  }
  return MapInitialErrorCodes(incomplete ? WRN_NX_DATABASE_DELETE_INCOMPLETE : 0);
}

int NxBase::DeleteLog(const NxString& logName, const NxString& directory, u16 dictionary,
                      u16 oneFile) {
  NxFileLog log(0);
  int rc = log.Open(logName, directory, dictionary != 0 ? kDictionaryLogKind : 0, 0xFFFFFFFFu,
                    NxBinaryLogFileReadWrite);
  if (rc >= 0 || rc == ERR_NX_LOGMGR_NO_FILE) {
    (void)log.Close();  // the delete's result is the answer
    rc = log.Delete();
  }
  if (oneFile != 0) {
    // The log's directory beside the file: the file's directory and the
    // log's name.
    const std::string file = FileText(directory);
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    (void)bksrmdir((folder + FileText(logName)).c_str());  // other databases' logs may be there
  }
  return rc;
}
