// Writing and reading the kernel's lists that live in internal records
// (index descriptors, auto values): the type manager a store or load goes
// through, a reader that never reads past the end of the record, and the
// check whether the database's format can hold a list. Every value is in
// the type manager's stored format 1.
#ifndef NX_NXCORE_OBJLAYOUT_INTERNAL_RECORD_IO_H_
#define NX_NXCORE_OBJLAYOUT_INTERNAL_RECORD_IO_H_

#include <memory>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "sys/nxplatform.h"

namespace nxrecord {

// The stored format of every value of the lists.
constexpr u8 kFormat = NX_FORMAT_RECORD;
// The smallest stored string: length, code set, language and trailer.
constexpr u32 kMinStoredString = 6;

// The type manager of a store or load: the database's when there is an
// administration, else (or when none is installed) a private one of
// factory 5 that lives as long as this holder.
class RecordTypes {
 public:
  explicit RecordTypes(NxAdmin* admin) {
    if (admin != nullptr) types_ = DefaultTypeMgr(nullptr);
    if (types_ == nullptr) {
      own_ = std::make_unique<NxTypeMgr>(5);
      types_ = own_.get();
    }
  }
  NxTypeMgr* Get() const { return types_; }
  NxTypeMgr* operator->() const { return types_; }

 private:
  std::unique_ptr<NxTypeMgr> own_;
  NxTypeMgr* types_ = nullptr;
};

// Reads values out of a stored list from `at` on, never past the end of
// the file's logical size. Borrows the type manager and the file.
class RecordReader {
 public:
  RecordReader(const NxTypeMgr* types, MemFile& file, u32 at)
      : types_(types), file_(file), at_(at), end_(static_cast<u32>(file.SizeGet())) {}

  u32 Left() const { return at_ < end_ ? end_ - at_ : 0; }
  u32 At() const { return at_; }

  // Reads one value of type id whose stored size is `size`; false when the
  // bytes run out or the value does not load.
  bool Fixed(char id, void* value, u32 size) {
    if (Left() < size) return false;
    if (types_->Load(id, value, file_.GetPtr(static_cast<int>(at_)), kFormat, 1) != size) {
      return false;
    }
    at_ += size;
    return true;
  }
  // Reads one stored string; false when it is damaged or runs past the end.
  bool String(NxString& s) {
    if (Left() < kMinStoredString) return false;
    u32 window = 0;
    (void)file_.Seek(static_cast<int>(at_), NxMF_START, &window);
    const u32 size = types_->DiskLenGetFromMemFile(NxSTRING_T, &file_, kFormat, 1);
    if (size < kMinStoredString || size > Left()) return false;
    if (types_->Load(NxSTRING_T, &s, file_.GetPtr(static_cast<int>(at_)), kFormat, 1) != size) {
      return false;
    }
    at_ += size;
    return true;
  }

 private:
  const NxTypeMgr* types_;
  MemFile& file_;
  u32 at_;
  u32 end_;
};

// Ends a list written up to `end` into a file that was `sizeBefore` bytes
// long and was grown ahead by an estimate, and puts the position at `end`.
// The record form keeps the room it was given, zeroed behind the list;
// any other form ends at the list (or where the file ended before), so
// that no unwritten estimate room goes out with the list's bytes.
inline void EndList(MemFile& file, bool asRecord, int sizeBefore, int end) {
  if (asRecord) {
    if (end < file.SizeGet()) file.InitializeWith(0, end);
  } else {
    const int kept = sizeBefore > end ? sizeBefore : end;
    if (kept < file.SizeGet()) (void)file.SetLogicalSize(kept);  // within the allocation
  }
  u32 window = 0;
  (void)file.Seek(end, NxMF_START, &window);
}

// 0 when the database's format version is at least firstFormat, or its
// root block is being converted (the list is written for the new format);
// ERR_NX_DATABASE_VERSION otherwise, ERR_NX_ILLEGAL_PARAMETER without an
// administration.
inline int CheckSaveableFrom(const NxAdmin* admin, u32 firstFormat) {
  if (admin == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 format = 0;
  u32 second = 0;
  admin->GetDBVersion(format, second);
  if (format >= firstFormat) return 0;
  NxBase* base = admin->GetBase();
  if (base != nullptr && (base->GetRunningMode() & NxRM_CONVERT_ROOTBLOCK) != 0) return 0;
  return ERR_NX_DATABASE_VERSION;
}

}  // namespace nxrecord

#endif  // NX_NXCORE_OBJLAYOUT_INTERNAL_RECORD_IO_H_
