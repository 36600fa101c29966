// The recovery (redo) file of a database on disk: created in the database's
// "recovery" directory (or redirected under a configured path, with a link
// file in the default place), opened and validated against the database's
// stamps, written one transaction at a time through the page buffer, and
// emptied by consistency points. Stored form in recovery_format.h.
//
// Every log this code empties starts with a consistency-point record (the
// start mark), and after each sync the next transaction is preceded by a
// consistency-point record carrying the number of the last synced
// transaction (a sync mark). Older readers accept both as plain records.
// Replay uses the marks to tell damage in synced records (refused) from a
// torn tail of unsynced ones (the end of the log), which in group commit
// may reach the disk out of order.
//
// Not thread-safe; the owning file transaction manager serialises use.
#ifndef NX_STORAGE_RECOVERY_FILE_H_
#define NX_STORAGE_RECOVERY_FILE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxvio.h"
#include "storage/recovery_format.h"
#include "storage/tb_format.h"
#include "sys/nxplatform.h"

struct NxRecoveryConfiguration;

// Bytes of a consistency-point record.
#define RCY_MARK_BYTES 12u

class NxRecoveryFile {
 public:
  // `default_directory`: the database's recovery directory.
  NxRecoveryFile(const std::string& default_directory, bool dictionary, u32 files,
                 const u32* kinds, const u32* cluster_sizes, const NxDateTime& creation,
                 const NxDateTime& modification, u32 database_format_version = 2326);
  // Syncs and closes an open file.
  ~NxRecoveryFile();
  NxRecoveryFile(const NxRecoveryFile&) = delete;
  NxRecoveryFile& operator=(const NxRecoveryFile&) = delete;

  [[nodiscard]] int Create(u32 initial_kib, u32 maximum_kib, const char* path,
                           u32 transaction_threshold, u32 memory_threshold_kib, u16 include_user);
  // 0, WRN_NX_RECOVERY_FILE_SIZE, RCY_STAMP_CHANGE_PENDING, or
  // ERR_NX_NEED_RECOVERY when records wait for replay; else an error.
  [[nodiscard]] int Open(const NxDateTime& creation, const NxDateTime& modification, int read_only);
  // Changes size and thresholds of an empty file.
  [[nodiscard]] int Configure(u32 initial_kib, u32 maximum_kib, const char* path,
                              u32 transaction_threshold, u32 memory_threshold_kib,
                              u16 include_user);
  int GetConfiguration(NxRecoveryConfiguration& configuration) const;
  int GetHeaderInfo(u32& version, NxDateTime& creation, NxDateTime& modification, u32& files,
                    u32* kinds, u32* cluster_sizes, u32 capacity) const;

  // Writes one transaction (not synced). With `save_point`, a failure
  // leaves the log as it was.
  [[nodiscard]] int OnePhaseTransaction(u32 number, const std::vector<NxRecoveryFilePart>& files,
                                        int save_point);
  // RCY_NOTHING_TO_WRITE, 0, or ERR_NX_RECOVERY_NO_SPACE.
  [[nodiscard]] int VerifySpaceOnePhase(const std::vector<NxRecoveryFilePart>& files,
                                        int may_grow);
  // Empties the file; synced.
  [[nodiscard]] int ConsistencyPoint(u32 number, int clean);
  // Records a modification-stamp change on an empty file.
  [[nodiscard]] int DbVersionUpdate(const NxDateTime& new_stamp);
  [[nodiscard]] int Scan(NxRecoveryFileHandler& handler);
  int SeekBegin();
  // Syncs the file; a failure is sticky.
  [[nodiscard]] int Flush();
  int Close();
  int Delete(int remove_directories);
  [[nodiscard]] int Copy(const char* directory);
  [[nodiscard]] int Convert();
  bool IsAlmostFull() const;
  bool IsClean() const;
  bool IsOpen() const { return handle_ != VIO_NILREF; }

  u32 LastTransactionNumber() const { return last_number_; }
  const std::string& PhysicalFileName() const { return physical_name_; }
  const std::string& LinkFileName() const { return link_name_; }
  bool IsRedirected() const { return redirected_; }
  const NxDateTime& ModificationStamp() const { return header_.modification; }
  void SetModificationStamp(const NxDateTime& stamp);
  u32 TransactionThreshold() const { return header_.transaction_threshold; }
  u32 MemoryThresholdKib() const { return header_.memory_threshold_kib; }
  u16 IncludeUserTransactions() const { return static_cast<u16>(header_.include_user_transactions); }
  // Bytes of the file, and the write position.
  u64 WritePosition() const { return buffer_->Position(); }
  void ReleaseSavePoint() { save_point_.reset(); }
  // Called between a transaction's commit record and its end of file (the
  // fault-injection point of the manager).
  void SetLoggingHook(std::function<void()> hook) { logging_hook_ = std::move(hook); }

 private:
  int WriteAt(u64 position, const u8* bytes, u32 length);
  int ReadAt(u64 position, u8* bytes, u32 length) const;
  int CreatePhysicalFile();
  int ChangePhysicalFileSize(u32 kib);
  int EnlargeFile(u64 needed_bytes);
  // Writes the 128 header bytes in place and syncs.
  int WriteHeaderInPlace();
  // Starts an empty log: header, start mark, end of file; synced.
  int Empty(u32 number, bool clean);
  int WriteLinkFile(const std::string& directory, bool overwrite);
  int ReadLinkFile(const NxDateTime& creation, const NxDateTime& modification);
  int OpenPhysical(bool read_only);
  std::string ComputeMangledPathUniqueComponent(const std::string& path) const;
  u64 EmptyPosition() const { return RCY_HEADER_BYTES + RCY_MARK_BYTES; }

  std::string default_directory_;
  std::string redirected_directory_;
  std::string file_name_;  // "data0000.rcy" or "dict0000.rcy"
  std::string physical_name_;
  std::string link_name_;
  bool redirected_ = false;
  bool dictionary_;
  NxRecoveryHeader header_;
  NxVioHandle handle_ = VIO_NILREF;
  bool read_only_ = false;
  u32 last_number_ = 0;
  u32 synced_number_ = 0;
  bool mark_pending_ = false;
  int sync_error_ = 0;
  u32 buffer_bytes_;
  std::unique_ptr<NxRecoveryPageBuffer> buffer_;
  std::unique_ptr<NxRecoveryPageBuffer> save_point_;
  std::function<void()> logging_hook_;
};

#endif  // NX_STORAGE_RECOVERY_FILE_H_
