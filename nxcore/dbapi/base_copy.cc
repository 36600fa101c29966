// Copying a database as a set of files: the data and index files of a
// closed (or read-only, or externally backed-up) database and its recovery
// file go to a new database; a status file in the destination marks a copy
// that is running or was interrupted. In client mode the server does the
// same.
#include <cstdio>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxcomfac.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxroot.h"
#include "nxcore/dbapi/base_files.h"
#include "nxcore/inc/nxbaselocation.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"

namespace {

using nxdbapi::EraseDatabaseFile;
using nxdbapi::FileText;

constexpr int kMapDictionary = 2;
constexpr const char kStatusFileName[] = "nixo.sts";
// The files of a directory database, in the order they are copied: each
// data file comes with its index file.
constexpr const char* kDirectoryFiles[] = {"objects.dat", "objects.idx", "_objects.dat",
                                           "_objects.idx"};

bool Exists(const std::string& path) { return bksaccess(path.c_str(), 0) == 0; }

// The directory part of a file's path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The recovery directory of the database whose file or directory is
// `physical`.
std::string RecoveryDirectoryOf(const NxString& physical, u16 dictionary, u16 oneFile) {
  FileTransactionManager names;
  names.RecoveryFileNameEx(physical.StrGet(), dictionary != 0 ? 0 : 1, oneFile, nullptr);
  return names.RecoveryDirectory();
}

// Removes the directories from `directory` up to `levels` levels above it
// where they are empty; what holds anything stays.
void RemoveEmptyDirectories(std::string directory, int levels) {
  for (int i = 0; i < levels && !directory.empty(); ++i) {
    if (bksrmdir(directory.c_str()) < 0) return;
    const size_t slash = directory.rfind('/');
    directory = slash == std::string::npos ? std::string() : directory.substr(0, slash);
  }
}

// Creates the status file with its one line; 0 or ERR_NX_CANNOT_CREATE_STATUS_FILE.
int WriteStatusFile(const std::string& path, const NxString& from, const NxString& to) {
  int error = 0;
  const NxFileHandle handle = bksopen(path.c_str(), MODE_RW | MODE_CREATE, error);
  if (handle == NX_NO_FILE_HANDLE) return ERR_NX_CANNOT_CREATE_STATUS_FILE;
  const std::string line = "CopyDatabase from " + FileText(from) + " to " + FileText(to) + "\n";
  const int written = bksXwrite(handle, 0, nullptr, line.data(), static_cast<u32>(line.size()));
  const int closed = bksclose(handle);
  if (written != static_cast<int>(line.size()) || closed < 0) {
    (void)bksdelet(path.c_str());  // a status file is whole or not there
    return ERR_NX_CANNOT_CREATE_STATUS_FILE;
  }
  return 0;
}

// Copies the recovery file of an open base into `directory` under its own
// file name, which goes to `copy`; 0 when the base has none.
int CopyRecoveryFileOf(NxBase* base, const std::string& directory, std::string& copy) {
  TransactionManager* manager = base->InternalTransaction();
  FileTransactionManager* files =
      manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
  NxRecoveryFile* recovery = files != nullptr ? files->RecoveryFile() : nullptr;
  if (recovery == nullptr) return 0;
  NxString existing;
  NxString lastCreated;
  if (NxBaseLocation::_MakePath(NxString(directory.c_str()), existing, lastCreated) != 0) {
    return ERR_NX_RECOVERY_NO_ACCESS;
  }
  const std::string& physical = recovery->PhysicalFileName();
  const size_t slash = physical.rfind('/');
  copy = directory + "/" + (slash == std::string::npos ? physical : physical.substr(slash + 1));
  return bkscopy(physical.c_str(), copy.c_str()) == 0 ? 0 : ERR_NX_RECOVERY_NO_ACCESS;
}

}  // namespace

int NxBase::Copy(const NxString& from, const NxString& to, const NxParameterSet* params) {
  if (except_ != nullptr) (void)except_->EnableFurtherEvents();
  if (commMode_ != NxCM_CLIENT) return baseCopy(from, to);
  if (connection_ == nullptr) return ERR_NX_NOT_CONNECTED;
  const int flags = IsDictionary() != 0 ? kMapDictionary : 0;
  NxString storageType;
  GetStorageType(storageType);
  NxString fromPhysical;
  NxString toPhysical;
  (void)_NxBaseMapLogicalToPhysical(from, fromPhysical, fromPhysical, NxCM_CLIENT, flags,
                                    storageType);  // always 0
  (void)_NxBaseMapLogicalToPhysical(to, toPhysical, toPhysical, NxCM_CLIENT, flags,
                                    storageType);  // always 0
  return connection_->CopyDatabase(fromPhysical, toPhysical, params);
}

int NxBase::baseCopy(const NxString& from, const NxString& to) {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  const u16 dictionary = IsDictionary() != 0 ? 1 : 0;

  // 1. Neither the destination nor a writing user of the source may be
  // open in this process.
  if (pNIXO->IsOpen(server_, to, NxKindDatabase | NxKindDictionary, nullptr) != 0) {
    return ERR_NX_DEST_OPEN;
  }
  NxBase* source = nullptr;
  const bool sourceOpen =
      pNIXO->IsOpen(server_, from, NxKindDatabase | NxKindDictionary, &source) != 0;
  if (sourceOpen && source != nullptr && source->IsExternalBackupRunning() != 1 &&
      source->GetOpenMode() != NxOPEN_READ) {
    return ERR_NX_IS_OPENED;
  }

  // 2. The files of both; the destination is one file when the source is.
  NxString fromPhysical;
  NxString fromData;
  NxBaseLocation fromLocation;
  int rc = LocateDatabaseFiles(from, dictionary, fromPhysical, fromData, fromLocation);
  if (rc != 0) return rc;
  const u16 oneFile = (fromLocation.flags & NxBaseLocation::NxFILE) != 0 ? 1 : 0;
  NxString toPhysical;
  NxString toData;
  NxBaseLocation toLocation;
  rc = LocateDatabaseFiles(
      to, dictionary, toPhysical, toData, toLocation,
      static_cast<u16>(NxBaseLocation::NxCREATEBASE | (oneFile != 0 ? NxBaseLocation::NxFILE : 0)));
  if (rc != 0) return rc;
  const std::string fromPath = FileText(fromPhysical);
  const std::string toPath = FileText(toPhysical);

  // 3.-4. The source files that are there, and none of them at the
  // destination.
  std::vector<std::pair<std::string, std::string>> files;  // source, destination
  if (oneFile != 0) {
    if (!Exists(FileText(fromData))) return ERR_NX_NO_DATABASE;
    if (Exists(FileText(toData))) return ERR_NX_DEST_FILE_EXISTS;
    files.emplace_back(FileText(fromData), FileText(toData));
  } else {
    bool present[4];
    for (int i = 0; i < 4; ++i) present[i] = Exists(fromPath + "/" + kDirectoryFiles[i]);
    if (present[0] != present[1] || present[2] != present[3]) return ERR_NX_DATABASE_INCONSISTENT;
    if (!present[0] && !present[2]) return ERR_NX_NO_DATABASE;
    for (int i = 0; i < 4; ++i) {
      if (!present[i]) continue;
      const std::string target = toPath + "/" + kDirectoryFiles[i];
      if (Exists(target)) return ERR_NX_DEST_FILE_EXISTS;
      files.emplace_back(fromPath + "/" + kDirectoryFiles[i], target);
    }
  }

  // 5. The destination's directories.
  const std::string toDirectory = oneFile != 0 ? DirectoryOf(toPath) : toPath;
  const bool madePath = !Exists(toDirectory);
  NxString existing;
  if (toLocation.MakePath(toPhysical, &existing) != 0) return ERR_NX_CANNOT_CREATE_DEST_DIRECTORY;

  // 6. The status file marks the copy while it runs.
  const std::string status =
      oneFile != 0 ? std::string(kStatusFileName) : toDirectory + "/" + kStatusFileName;
  bool statusMade = false;
  if (Exists(status)) {
    rc = ERR_NX_STATUS_FILE_EXISTS;
  } else {
    rc = WriteStatusFile(status, fromPhysical, toPhysical);
    statusMade = rc == 0;
  }

  // 7. The data and index files.
  std::vector<std::string> copied;
  for (size_t i = 0; rc >= 0 && i < files.size(); ++i) {
    rc = MapInitialErrorCodes(BlkCopy(files[i].first.c_str(), files[i].second.c_str()));
    // A failed copy may have begun its file: it goes with the others.
    copied.push_back(files[i].second);
  }

  // 8. The recovery file of a source that no process here has open.
  const std::string toRecovery = RecoveryDirectoryOf(toPhysical, dictionary, oneFile);
  const bool recoveryDirectoryExisted = Exists(toRecovery);
  std::string recoveryCopy;
  if (rc >= 0 && !sourceOpen) {
    // Clear stamps: the file is the database's whatever stamps it carries.
    const NxDateTime& none = NxDateTime::ClearValue();
    NxRecoveryFile recovery(RecoveryDirectoryOf(fromPhysical, dictionary, oneFile), dictionary != 0,
                            1, nullptr, nullptr, none, none);
    const int opened = recovery.Open(none, none, 1);
    if (opened >= 0 || opened == ERR_NX_NEED_RECOVERY) {
      rc = recovery.Copy(toRecovery.c_str());
      const std::string physical = recovery.PhysicalFileName();
      const size_t slash = physical.rfind('/');
      recoveryCopy =
          toRecovery + "/" + (slash == std::string::npos ? physical : physical.substr(slash + 1));
    } else if (opened != ERR_NX_RECOVERY_NO_FILE) {
      rc = opened;
    }
  } else if (rc >= 0 && source != nullptr && source->GetOpenMode() == NxOPEN_READ) {
    // A reader writes nothing to its recovery file, and a copy without it
    // would not open. The file is copied where the open base has it, not
    // opened a second time in this process.
    rc = CopyRecoveryFileOf(source, toRecovery, recoveryCopy);
  }

  // 9. A failed copy leaves none of its files.
  if (rc < 0) {
    for (const std::string& file : copied) (void)EraseDatabaseFile(file);  // may not be there
    if (!recoveryCopy.empty()) (void)bksdelet(recoveryCopy.c_str());       // may not be there
    if (!recoveryDirectoryExisted) RemoveEmptyDirectories(toRecovery, oneFile != 0 ? 2 : 1);
  }

  // 10. The status file goes; so does a destination directory made for a
  // failed copy.
  if (statusMade && bksdelet(status.c_str()) < 0 && rc >= 0) rc = ERR_NX_CANNOT_DELETE_STATUS_FILE;
  if (rc < 0 && rc != ERR_NX_CANNOT_DELETE_STATUS_FILE && madePath) {
    (void)toLocation.DeletePath(existing, toPhysical);  // what holds other files stays
  }
  return rc;
}
