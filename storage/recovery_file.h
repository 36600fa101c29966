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
#include "inc/nxexport.h"
#include "inc/nxevent.h"
#include "storage/recovery_format.h"
#include "storage/tb_format.h"
#include "sys/nxplatform.h"

struct NxRecoveryConfiguration;

// Bytes of a consistency-point record.
#define RCY_MARK_BYTES 12u

// Event type of the recovery file's messages.
#define NX_EVENT_TYPE_RECOVERY_FILE 0x1000Au

// A message of the recovery file (creation, size checks, configuration),
// with its result code; the category follows the code's sign.
class NxRecoveryFileEvent : public NxSimpleEvent {
 public:
  explicit NxRecoveryFileEvent(int result);
};

// Path helpers of the recovery file. Every entry they make or remove is
// synced in its directory, so that it survives a power loss.
std::string RcyParentOf(const std::string& path);
int RcyMakeDirectories(const std::string& directory);
int RcyDeleteAndSync(const std::string& path);
int RcyRemoveDirectoryAndSync(const std::string& directory);

// Exported for the kernel, which opens, copies and deletes a database's
// recovery file.
class NX_EXPORT NxRecoveryFile {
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
  // Changes size, thresholds and place of an empty file. A move builds the
  // new file (or link file) completely and then puts it in the default
  // place with one rename, so a crash at any point leaves the old or the
  // new file readable there.
  [[nodiscard]] int Configure(u32 initial_kib, u32 maximum_kib, const char* path,
                              u32 transaction_threshold, u32 memory_threshold_kib,
                              u16 include_user);
  int GetConfiguration(NxRecoveryConfiguration& configuration) const;
  int GetHeaderInfo(u32& version, NxDateTime& creation, NxDateTime& modification, u32& files,
                    u32* kinds, u32* cluster_sizes, u32 capacity) const;
  // The database files the header names, with their kinds and cluster
  // sizes (REQUIRES: index below FileCount()).
  u32 FileCount() const { return header_.number_of_files; }
  u32 FileKind(u32 index) const { return header_.kind[index]; }
  u32 FileClusterSize(u32 index) const { return header_.cluster_size[index]; }

  // Writes one transaction (not synced). With `save_point`, a failure
  // leaves the log as it was.
  [[nodiscard]] int OnePhaseTransaction(u32 number, const std::vector<NxRecoveryFilePart>& files,
                                        int save_point);
  // RCY_NOTHING_TO_WRITE, 0, or ERR_NX_RECOVERY_NO_SPACE.
  [[nodiscard]] int VerifySpaceOnePhase(const std::vector<NxRecoveryFilePart>& files,
                                        int may_grow);
  // The same for `files` parts holding `runs` runs of `changed_bytes` in
  // all, as a caller that counted them while it made the parts knows them.
  [[nodiscard]] int VerifySpaceOnePhase(size_t files, u64 changed_bytes, u64 runs, int may_grow);
  // The first phase of a two-phase transaction: begin record without runs,
  // prepare record with `length` opaque bytes (a multiple of 4), end of
  // file. Not synced.
  [[nodiscard]] int TwoPhaseTransaction(u32 number, const std::vector<NxRecoveryFilePart>& files,
                                        u32 length, const void* data);
  // The second phase: a commit or abort record of `number`, end of file.
  [[nodiscard]] int TwoPhaseCommit(u32 number);
  [[nodiscard]] int TwoPhaseAbort(u32 number);
  // Space for a prepared transaction of `length` bytes with its commit.
  [[nodiscard]] int VerifySpaceTwoPhase(const std::vector<NxRecoveryFilePart>& files, u32 length,
                                        int may_grow);
  // Empties the file; synced, unless `sync` is false: then the next sync
  // of the log brings the empty start to the disk with the records that
  // follow it, and until then the disk may keep the records it replaces
  // (for a caller whose files hold all of them already).
  [[nodiscard]] int ConsistencyPoint(u32 number, int clean, bool sync = true);
  // Records a modification-stamp change on an empty file.
  [[nodiscard]] int DbVersionUpdate(const NxDateTime& new_stamp);
  // The same record and header written, left to the log's next sync.
  [[nodiscard]] int WriteStampRecord(const NxDateTime& new_stamp);
  // A stamp record was written and no sync of the log has covered it yet.
  bool StampRecordUnsynced() const { return stamp_unsynced_; }
  // Marks a stamp change by an increasing-stamp-bit record while no
  // transaction has been written; synced. 0 without writing otherwise.
  [[nodiscard]] int DbVersionUpdateBit();
  // 0 when the file is open and may be written; ERR_NX_ILLEGAL_USE when it
  // is closed or read-only; the sticky error of a failed sync.
  [[nodiscard]] int CheckState() const;
  // Sets the cluster size of the database file of kind `kind` (compared
  // without the bits that change in normal work), or adds the file when
  // the header has room; ERR_NX_ILLEGAL_PARAMETER when it is full.
  [[nodiscard]] int AddClusterSize(u32 kind, u32 cluster_size);
  // The cluster size of the file of kind `kind`, or 0 for an unknown kind.
  u32 GetClusterSize(u32 kind) const;
  [[nodiscard]] int Scan(NxRecoveryFileHandler& handler);
  int SeekBegin();
  // Syncs the file; a failure is sticky.
  [[nodiscard]] int Flush();
  // Syncs the file and nothing else: callable without the database's
  // locks while the file stays open (the shared sync of group commit).
  [[nodiscard]] int SyncOnly() const;
  // REQUIRES: the database's locks. A sync without them covered every
  // record written so far (`code` 0) or failed (sticky).
  void NoteSharedSync(int code);
  // Syncs made by Flush and SyncOnly of every recovery file of the
  // process so far (the benchmark's commits per sync). Any thread.
  static u64 SyncsMade();
  int Close();
  int Delete(int remove_directories);
  [[nodiscard]] int Copy(const char* directory);
  [[nodiscard]] int Convert();
  bool IsAlmostFull() const;
  bool IsClean() const;
  // Bytes of records since the file was last emptied.
  u64 LoggedBytes() const;
  bool IsOpen() const { return handle_ != VIO_NILREF; }

  u32 LastTransactionNumber() const { return last_number_; }
  const std::string& PhysicalFileName() const { return physical_name_; }
  const std::string& LinkFileName() const { return link_name_; }
  bool IsRedirected() const { return redirected_; }
  const NxDateTime& ModificationStamp() const { return header_.modification; }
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
  // Starts an empty log: header, start mark, end of file; synced with
  // `sync`. With `same_file` the log was emptied in the file written so
  // far, and what its first page holds need not be written again.
  int Empty(u32 number, bool clean, bool sync = true, bool same_file = false);
  // Without `overwrite` a link file must not exist yet; with it, the link
  // file is built under a temporary name and renamed over what lies at the
  // default place (the old link file, or the file itself).
  int WriteLinkFile(const std::string& directory, bool overwrite);
  int ReadLinkFile(const NxDateTime& creation, const NxDateTime& modification);
  int OpenPhysical(bool read_only);
  std::string ComputeMangledPathUniqueComponent(const std::string& path) const;
  u64 EmptyPosition() const { return RCY_HEADER_BYTES + RCY_MARK_BYTES; }
  // Dispatches a message as an NxRecoveryFileEvent (errors also reach the
  // system log).
  void Report(int code, const std::string& text) const;
  // State and sticky error, then a number that follows the last one (or
  // restarts at 1).
  int CheckTransactionNumber(u32 number) const;
  // Starts a transaction's records: remembers the last number in
  // `previous`, takes the save point, writes a pending sync mark.
  int BeginTransactionRecords(u32 number, u32& previous, int save_point);
  // Ends the records with an end of file, or undoes them on failure.
  int EndTransactionRecords(int rc, u32 previous);
  int VerifySpace(size_t files, u64 record_bytes, bool nothing, int may_grow);
  int ConfigureInPlace(u32 initial_kib);
  // Moves the empty file to `directory` (a redirected directory), or to
  // the default place when it is empty; a failure goes back to the old
  // file with `old_header`.
  int MoveTo(const std::string& directory, const NxRecoveryHeader& old_header);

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
  bool stamp_unsynced_ = false;
  int sync_error_ = 0;
  u32 buffer_bytes_;
  std::unique_ptr<NxRecoveryPageBuffer> buffer_;
  std::unique_ptr<NxRecoveryPageBuffer> save_point_;
  std::function<void()> logging_hook_;
};

#endif  // NX_STORAGE_RECOVERY_FILE_H_
