// The writers of the revision-log and update-log records.
#include "nxcore/shell/rev_log_format.h"

#include "inc/nxtypmgr.h"

namespace nx_shell {
namespace {

constexpr u32 kDateTimeSize = 7;
// The room the first sizing of an update log allows each entry's strings.
constexpr u32 kUpdateEntryAllowance = 50;

const NxTypeMgr& TypeMgr() {
  static const NxTypeMgr manager(5);
  return manager;
}

void PutU16(std::vector<u8>& out, u16 v) {
  out.push_back(static_cast<u8>(v));
  out.push_back(static_cast<u8>(v >> 8));
}

void PutU32(std::vector<u8>& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// A value in the type manager's stored form (format byte 1).
void PutTyped(std::vector<u8>& out, char type, const void* value) {
  const u32 size = TypeMgr().DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
  const size_t at = out.size();
  out.resize(at + size);
  (void)TypeMgr().Store(type, out.data() + at, value, NX_FORMAT_RECORD, 1);  // sized above
}

}  // namespace

std::vector<u8> EncodeRevisionLogs(const std::vector<RevisionLogImage>& entries, u32 dbVersion,
                                   u32 headerLength) {
  std::vector<u8> out(headerLength, 0);
  const bool current = dbVersion >= kLogNewFormat;
  if (current) {
    PutU32(out, kLogMarker);
    PutU32(out, 1);
  }
  PutU32(out, static_cast<u32>(entries.size()));
  for (const RevisionLogImage& e : entries) {
    PutU16(out, e.revision);
    PutU16(out, e.changes);
    if (current) {
      PutU16(out, e.revisionPredec == kUnsetRevision ? static_cast<u16>(e.revision - 1)
                                                     : e.revisionPredec);
    }
    const size_t at = out.size();
    PutTyped(out, NxDATIME_T, &e.revtime);
    out.resize(at + kDateTimeSize, 0);
  }
  if (out.size() < kLogMinimumRecord) out.resize(kLogMinimumRecord, 0);
  return out;
}

std::vector<u8> EncodeUpdateLogs(const std::vector<UpdateLogImage>& entries, u32 revision,
                                 u32 dbVersion, u32 headerLength) {
  std::vector<u8> out(headerLength, 0);
  const bool current = dbVersion >= kLogNewFormat;
  PutU32(out, current ? 1u : 0u);
  PutU32(out, static_cast<u32>(entries.size()));
  for (const UpdateLogImage& e : entries) {
    PutU16(out, e.revision == kUnsetRevision ? static_cast<u16>(revision) : e.revision);
    PutU16(out, e.attr);
    PutU16(out, e.classid);
    if (current) PutU16(out, e.revisionPredec);
    PutTyped(out, NxSTRING_T, &e.svname);
    PutTyped(out, NxSTRING_T, &e.idxname);
  }
  const u32 integers = current ? 8 : 6;
  size_t sized = headerLength + 8 + entries.size() * (integers + kUpdateEntryAllowance);
  if (sized < kLogMinimumRecord) sized = kLogMinimumRecord;
  // Entries that do not fit the first sizing make the record exactly as
  // long as they need.
  if (out.size() <= sized) out.resize(sized, 0);
  return out;
}

}  // namespace nx_shell
