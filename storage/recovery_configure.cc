// Configuring the recovery file: sizes and thresholds in place, and moves
// between the default place and redirected directories.
#include <cstring>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "storage/recovery_file.h"

namespace {

// Changes the limits of an open, empty recovery file and moves it when another directory is
// wanted. Configure checks the values, resolves the directory and puts the settings into header_;
// then ConfigureInPlace resizes the present file, or MoveTo builds a new one and switches to it by
// one rename, of the file itself or of a link file. Until that rename the old file stays in force,
// and MoveTo can return to it. Log records are not carried over, which is why the log must be
// empty on entry.
const char kPrefix[] = "NxRecoveryFile:Configure ";

std::string Kib(u32 kib) { return std::to_string(kib) + "KB."; }

std::string Coded(const std::string& name, int code) {
  return name + "(" + std::to_string(code) + ").";
}

}  // namespace

int NxRecoveryFile::Configure(u32 initial_kib, u32 maximum_kib, const char* path,
                              u32 transaction_threshold, u32 memory_threshold_kib,
                              u16 include_user) {
  if (!IsOpen() || !IsClean() || read_only_) return ERR_NX_ILLEGAL_USE;
  // A maximum of 0 means no limit; otherwise initial 512 with maximum 256 is refused.
  if (initial_kib == 0 || (maximum_kib != 0 && initial_kib > maximum_kib)) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // The parent of the wanted redirected directory; empty for the default
  // place.
  std::string target;
  // Null, an empty string and "." all select the default place.
  if (path != nullptr && *path != '\0' && std::strcmp(path, ".") != 0) {
    char absolute[4096];
    std::string given(path);
    if (bksabspath(given.data(), absolute, sizeof absolute) == nullptr) {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
    target = absolute;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    // Naming the default directory itself is no redirection. Trailing slashes were cut first, so
    // "/a/b/" equals "/a/b" here.
    if (target == default_directory_) target.clear();
  }
  // The parent is compared because the last component is generated: a file in /r/ab1 was
  // configured with /r, and asking for /r again must not move it.
  const std::string current = redirected_ ? RcyParentOf(redirected_directory_) : "";
  if (target == current) {
    // The present size only has to lie between the initial size and the maximum, so a file that
    // has grown within its limit is left alone.
    bool same = header_.current_kib >= initial_kib && header_.maximum_kib == maximum_kib &&
                header_.transaction_threshold == transaction_threshold &&
                header_.memory_threshold_kib == memory_threshold_kib &&
                header_.include_user_transactions == include_user &&
                (maximum_kib == 0 || header_.current_kib <= maximum_kib);
    header_.initial_kib = initial_kib;
    if (same) return WRN_NX_RECOVERY_NOOP;
  }
  std::string directory;
  if (!target.empty() && target != current) {
    directory = target + "/" + ComputeMangledPathUniqueComponent(target);
    // The link file has room for RCY_MAX_LINK_PATH characters; checking here refuses the path
    // before header_ or the disk is changed.
    if (directory.size() >= RCY_MAX_LINK_PATH + 1) {
      Report(ERR_NX_ILLEGAL_PARAMETER, std::string(kPrefix) + "The redirected file name is to p_4b.");
      return ERR_NX_ILLEGAL_PARAMETER;
    }
  }
  // MoveTo puts this copy back if the move fails.
  const NxRecoveryHeader previous = header_;
  header_.initial_kib = initial_kib;
  header_.maximum_kib = maximum_kib;
  header_.transaction_threshold = transaction_threshold;
  header_.memory_threshold_kib = memory_threshold_kib;
  header_.include_user_transactions = include_user;
  if (target == current) return ConfigureInPlace(initial_kib);
  // A new file starts at the new initial size.
  header_.current_kib = 0;
  return MoveTo(directory, previous);
}

// A failed enlargement does not stop the method: ChangePhysicalFileSize has then set current_kib
// to the real size, the header is still written, and the error is returned at the end.
int NxRecoveryFile::ConfigureInPlace(u32 initial_kib) {
  int rc = 0;
  if (header_.maximum_kib != 0 && header_.current_kib > header_.maximum_kib) {
    // Truncate: the log is empty, so only its first page matters. The
    // handle addresses single bytes (cluster size 1).
    u64 bytes = static_cast<u64>(initial_kib) * 1024u;
    // Rounds up to whole pages: if a page had 4096 bytes, 5 KB would become 8192 bytes.
    bytes = (bytes + RCY_PAGE_BYTES - 1) / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
    rc = vioCTruncate(handle_, static_cast<u32>(bytes));
    if (rc == 0) rc = vioSyncBuf(handle_);
    if (rc < 0) {
      Report(ERR_NX_RECOVERY_NO_FILE,
             std::string(kPrefix) +
                 "Fatal error when re-creating recovery file to truncate it to size " +
                 Kib(initial_kib));
      return ERR_NX_RECOVERY_NO_FILE;
    }
    // Taken from the rounded bytes, not from initial_kib, because Open refuses a file smaller than
    // its header says.
    header_.current_kib = static_cast<u32>(bytes / 1024u);
  } else if (header_.current_kib < initial_kib) {
    rc = ChangePhysicalFileSize(initial_kib);
    if (rc < 0) {
      Report(rc, std::string(kPrefix) + "Can not change size of file " + physical_name_ + "to " +
                     Kib(initial_kib));
    }
  }
  // Keeping last_number_ lets transaction numbers go on rising across the change.
  int header_rc = Empty(last_number_, true);
  if (header_rc < 0) {
    Report(header_rc, std::string(kPrefix) + "Can not write recovery header.");
    return header_rc;
  }
  return rc;
}

int NxRecoveryFile::MoveTo(const std::string& directory, const NxRecoveryHeader& old_header) {
  const bool to_default = directory.empty();
  const bool was_redirected = redirected_;
  const std::string old_physical = physical_name_;
  const std::string old_directory = redirected_directory_;
  // Only the handle goes; the old file stays on disk as the way back.
  if (Close() < 0) {
    Report(ERR_NX_RECOVERY_NO_FILE, std::string(kPrefix) + "Error when closing recovery file.");
    return ERR_NX_RECOVERY_NO_FILE;
  }
  // The new file is built completely under a name no open reads: beside
  // the default place under a temporary name, or in its new directory.
  const std::string built = to_default ? link_name_ + ".new" : directory + "/" + file_name_;
  // CreatePhysicalFile refuses an existing name, so a leftover would block every later move.
  if (to_default && bksaccess(built.c_str(), 0) == 0) (void)RcyDeleteAndSync(built);  // stale
  // The creating and opening methods work on physical_name_, so it has to name the new file from
  // here on.
  physical_name_ = built;
  int rc = CreatePhysicalFile();
  if (rc < 0) {
    Report(rc, std::string(kPrefix) + (to_default ? "Can not create file at default location."
                                                  : "Can not create file " + directory + "."));
  }
  if (rc == 0) {
    rc = ChangePhysicalFileSize(header_.initial_kib);
    if (rc < 0) {
      Report(rc, std::string(kPrefix) +
                     (to_default ? "Can not set size at default location to "
                                 : "Can not change size of file " + directory + "to ") +
                     Kib(header_.initial_kib));
    }
  }
  if (rc == 0) {
    rc = Empty(last_number_, true);
    if (rc < 0) {
      Report(rc, std::string(kPrefix) +
                     (to_default ? "Can not create file at default location."
                                 : "Can not write recovery header of file " + directory + "."));
    }
  }
  // Puts the new file in force: one rename at the default place.
  if (rc == 0 && to_default) {
    (void)Close();
    // The rename replaces whatever holds the default name, be it the old recovery file or a link
    // file.
    rc = bksrename(built.c_str(), link_name_.c_str());
    if (rc == 0) {
      physical_name_ = link_name_;
      redirected_ = false;
      redirected_directory_.clear();
      (void)bksSyncDirectoryOf(link_name_.c_str());  // a failure leaves the old link: still readable
      rc = OpenPhysical(false);
      if (rc < 0) {
        Report(ERR_NX_RECOVERY_NO_FILE,
               std::string(kPrefix) + "Fatal error: can not read old file " + link_name_ + ".");
        // The switch is already made, so there is no old state to restore.
        return ERR_NX_RECOVERY_NO_FILE;
      }
    } else {
      Report(rc, std::string(kPrefix) + "Can not delete link file.");
    }
  } else if (rc == 0) {
    // Coming from the default place, link_name_ is also the name of the old recovery file, so
    // putting the link in place removes that file.
    rc = WriteLinkFile(directory, true);
    if (rc < 0) {
      Report(ERR_NX_RECOVERY_NO_FILE, std::string(kPrefix) + "Fatal error: can not write link file " +
                                          (was_redirected ? directory : default_directory_) + ".");
      rc = ERR_NX_RECOVERY_NO_FILE;
    } else {
      redirected_ = true;
      redirected_directory_ = directory;
      // A warning, such as an unsynced directory, still means that the link is in force.
      rc = 0;
    }
  }
  if (rc < 0) {
    // Back to the old file, which the default place still leads to.
    (void)Close();
    int delete_rc = RcyDeleteAndSync(built);
    if (delete_rc < 0 && bksaccess(built.c_str(), 0) == 0) {
      Report(WRN_NX_RECOVERY_ERROR,
             std::string(kPrefix) + "Can not delete file " + Coded(built, delete_rc));
    }
    // The generated directory was made for this move; its parents are left.
    if (!to_default) (void)RcyRemoveDirectoryAndSync(directory);
    physical_name_ = old_physical;
    redirected_ = was_redirected;
    redirected_directory_ = old_directory;
    header_ = old_header;
    int open_rc = OpenPhysical(false);
    if (open_rc == 0) open_rc = Empty(last_number_, true);
    if (open_rc < 0) {
      Report(ERR_NX_RECOVERY_NO_FILE,
             std::string(kPrefix) + "Fatal error: can not go back to old file " + old_physical + ".");
      (void)Close();
      return ERR_NX_RECOVERY_NO_FILE;
    }
    // The first error is returned even though the old file is open again with its old settings.
    return rc;
  }
  if (!was_redirected) return 0;  // the rename replaced the old file
  int result = 0;
  // The new file is in force, so failing to clear away the old one is only a warning.
  int delete_rc = RcyDeleteAndSync(old_physical);
  if (delete_rc < 0) {
    Report(WRN_NX_RECOVERY_ERROR,
           std::string(kPrefix) + "Can not delete old file " + Coded(old_physical, delete_rc));
    result = WRN_NX_RECOVERY_ERROR;
  }
  delete_rc = RcyRemoveDirectoryAndSync(old_directory);
  if (delete_rc < 0) {
    Report(WRN_NX_RECOVERY_ERROR,
           std::string(kPrefix) + "Can not delete old directory " + Coded(old_directory, delete_rc));
    result = WRN_NX_RECOVERY_ERROR;
  }
  return result;
}
