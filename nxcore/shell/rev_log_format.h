// The stored forms of a database's revision log (internal record 2) and
// update log (internal record 4), written when the database's dictionary
// versions are set. Both begin with the block file's record-header area of
// the database's header length h; all integers are little-endian.
//
// Revision log, format 2323 and above: at h u32 0xFFAA, u32 1, u32 n, then
// per entry u16 revision, u16 changes, u16 revision_predec, the 7-byte
// stored date-time. Below 2323: u32 n, then u16 revision, u16 changes and
// the date-time (11 bytes). At least 512 bytes, zero behind the data.
//
// Update log: at h u32 format version (1 from 2323 on, else 0), u32 n, then
// per entry u16 revision, u16 attr, u16 classid, u16 revision_predec (from
// 2323 on), and the strings svname and idxname in their stored form. Sized
// h + 8 + n * (integers + 50), at least 512, or exactly what the entries
// need when they do not fit; zero behind the data.
//
// Changing these layouts breaks every existing database.
#ifndef NX_NXCORE_SHELL_REV_LOG_FORMAT_H_
#define NX_NXCORE_SHELL_REV_LOG_FORMAT_H_

#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

namespace nx_shell {

// The first database format with the new layouts.
constexpr u32 kLogNewFormat = 2323;
constexpr u32 kLogMarker = 0xFFAA;
constexpr u32 kLogMinimumRecord = 512;
constexpr u16 kUnsetRevision = 0xFFFF;

// One revision-log entry as it is stored.
struct RevisionLogImage {
  u16 revision = 0;
  u16 changes = 0;
  u16 revisionPredec = kUnsetRevision;  // stored as revision - 1 while unset
  NxDateTime revtime;
};

// One update-log entry as it is stored.
struct UpdateLogImage {
  u16 revision = kUnsetRevision;  // stored as the log's revision while unset
  u16 attr = 0;
  u16 classid = 0;
  u16 revisionPredec = 0;
  NxString svname;
  NxString idxname;
};

// The whole record, header area (zero) included.
std::vector<u8> EncodeRevisionLogs(const std::vector<RevisionLogImage>& entries, u32 dbVersion,
                                   u32 headerLength);
std::vector<u8> EncodeUpdateLogs(const std::vector<UpdateLogImage>& entries, u32 revision,
                                 u32 dbVersion, u32 headerLength);

// Reads a stored record (`length` bytes, header area first): the format
// version (0 or 1) and the entries, oldest first. 0; ERR_NX_DATABASE_NEWER_VERSION
// for a format above 1; ERR_NX_BUFFER_CORRUPTED for a record shorter than
// its header area, its log header or the entries it counts, or a string
// running past the end. Nothing is read outside the record; entries are
// only filled on success. A predecessor not stored is revision - 1.
int DecodeRevisionLogs(const u8* record, u32 length, u32 headerLength, u32& version,
                       std::vector<RevisionLogImage>& entries);
int DecodeUpdateLogs(const u8* record, u32 length, u32 headerLength, u32& version,
                     std::vector<UpdateLogImage>& entries);

}  // namespace nx_shell

#endif  // NX_NXCORE_SHELL_REV_LOG_FORMAT_H_
