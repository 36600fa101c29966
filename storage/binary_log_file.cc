// Binary log files on virtual file handles.
#include <cstdlib>
#include <cstring>

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxassert.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxbyteorder.h"
#include "storage/tb_format.h"

namespace {

// Whether `length` bytes from `position` lie inside the file: a stored
// length is trusted as a size to read or allocate only then.
bool FitsInFile(NxVioHandle handle, u32 position, u32 length) {
  // The size arrives in two halves, the low one as the result and the high one through the
  // pointer. A negative result is an error and counts as "does not fit".
  i32 high = 0;
  i64 low = vioXFilesize(handle, &high);
  if (low < 0) return false;
  u64 size = (static_cast<u64>(static_cast<u32>(high)) << 32) | static_cast<u32>(low);
  // Added in 64 bits because a stored length can be anything: position 0xFFFFFFF0 plus length 0x20
  // would wrap to 0x10 in 32 bits and seem to fit.
  return static_cast<u64>(position) + length <= size;
}

// Open modes of the file (stored mode bits of the file layer).
constexpr u32 kCreateMode = MODE_RW | MODE_CREATE | mode_denywr | MODE_SEQUENTIAL_SCAN;
constexpr u32 kWriteMode = MODE_RW | mode_denywr | MODE_SEQUENTIAL_SCAN;
constexpr u32 kReadMode = MODE_READ | mode_denyno;
// The size a cursor's buffer returns to between entities, so one large entity does not keep its
// memory tied up.
constexpr int kCursorBuffer = 512;
constexpr int kCursorGrowth = 64;
// The checksum occupies the first four bytes of an entity and cannot cover itself, so sums start
// here, at the type.
constexpr u32 kWordOffsetType = 4;
// Ids below this are passed to the type manager, which takes them as a char. The log's own field
// ids are compared one by one.
constexpr u32 kBaseTypeLimit = 256;
constexpr u8 kStoredFormat = 1;  // little-endian
// What an attached entity needs besides its content. It has no room for a time stamp, even in a
// file that uses them.
constexpr u32 kAttachedOverhead = NX_LOG_ENTITY_HEADER_SIZE + NX_LOG_TRAILER_SIZE;

// Written byte by byte, so the file looks the same on any host and the target needs no alignment:
// 0x01020304 is stored as 04 03 02 01.
void Put32(u8* at, u32 value) {
  at[0] = static_cast<u8>(value);
  at[1] = static_cast<u8>(value >> 8);
  at[2] = static_cast<u8>(value >> 16);
  at[3] = static_cast<u8>(value >> 24);
}

// Each byte is widened before the shift; as a signed int, a top byte of 0x80 or more would be
// shifted into the sign bit.
u32 Get32(const u8* at) {
  return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
         static_cast<u32>(at[3]) << 24;
}

// The results that recovery may read as a torn end of the log. Anything else, such as a failed
// read or lack of memory, says nothing about the data and must not shorten the log.
bool IsDamage(int rc) {
  return rc == SEC_ERR_LOG_CHECKSUM || rc == SEC_ERR_LOG_BAD_POSITION ||
         rc == SEC_ERR_LOG_POSITION;
}

// Entity stamps use the same 7-byte stored date-time as the storage-file
// headers (u16 year little-endian, then month, day, hour, minute, second).
void StoreDateTime(const NxDateTime& t, u8* out) { TbStoreStamp(out, t); }

NxDateTime LoadDateTime(const u8* in) { return TbLoadStamp(in); }

// Leaves the cursor's file position and header alone; a caller that is done with the entity clears
// the header itself.
void ShrinkCursor(NxBinaryLogFileUser* user) {
  user->buffer.SetSizeZeroAndShrink(kCursorBuffer);
  user->bufferPosition = 0;
}

}  // namespace

// A clock that reports a leap second gives 60, which is cut to 59 so that the stamp remains an
// ordinary time.
NxDateTime NxLogTimeNow() {
  NxDateTime now(NxDateTime::ClearValue());
  now.Now();
  if (now.Seconds() > 59) now.Seconds() = 59;
  return now;
}

// The zero length matters most: it is how the writer's cursor shows that no entity is being
// assembled.
void nx_log_entity_header_t::SetZero() {
  checksum = type = length = startPosition = 0;
  timeStamp.SetNullValue();
}

NxBinaryLogFileUser::NxBinaryLogFileUser(const NxBinaryLogFile* owner, u32 at)
    : file(owner), position(at), buffer(kCursorBuffer, kCursorGrowth) {
  header.SetZero();
}

NxBinaryLogFileUser::~NxBinaryLogFileUser() {
  delete pending;
  delete spare;
}

NxBinaryLoggable::~NxBinaryLoggable() = default;

// The default is a list holding just the terminator, so a record without fields needs no override.
// Null instead of a list trips the assertion in Dump and Restore.
void NxBinaryLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  static NxBinaryLoggableDesc* empty[] = {nullptr};
  list = empty;
}

// A null file means that nothing is attached, and Dump and Restore then skip that step.
void NxBinaryLoggable::GetMemFile(MemFile*& file, unsigned& type) const {
  file = nullptr;
  type = 0;
}

// Drives the file through DumpStarted, one Write per described field, WriteMemFile and
// DumpFinished. An error returns at once and leaves the entity unfinished, so records should be
// dumped through NxVioLogFile::Dump, which cleans up after it.
int NxBinaryLoggable::Dump(NxBinaryLogFile* file) const {
  NxBinaryLoggableDesc** list = nullptr;
  GetDesc(list);
  MemFile* attached = nullptr;
  unsigned attached_type = 0;
  GetMemFile(attached, attached_type);
  if (list == nullptr) NIXO_assert("Need a desription how to dump.", __FILE__, __LINE__);
  int rc = file->DumpStarted(EntityType());
  if (rc < 0) return rc;
  // The order of the list is the order of the fields in the file. Restore walks the same list, so
  // reordering it makes existing entities unreadable.
  for (NxBinaryLoggableDesc** d = list; *d != nullptr; ++d) {
    // The file only reads the member.
    auto record = const_cast<char*>(reinterpret_cast<const char*>(this));
    // The member is a byte offset counted from this object's NxBinaryLoggable part, not from the
    // derived object.
    rc = file->Write((*d)->typeId, record + (*d)->member);
    if (rc < 0) return rc;
  }
  if (attached != nullptr) {
    rc = file->WriteMemFile(attached_type != 0 ? attached_type : EntityType(), attached);
    if (rc < 0) return rc;
  }
  return file->DumpFinished();
}

// Expects ReadEntityHeader to have filled the cursor's header at the current position;
// RestoreStarted depends on it. The fields are read in the order in which Dump wrote them.
int NxBinaryLoggable::Restore(const NxBinaryLogFile* file, NxBinaryLogFileUser* user) {
  NxBinaryLoggableDesc** list = nullptr;
  GetDesc(list);
  MemFile* attached = nullptr;
  unsigned attached_type = 0;
  GetMemFile(attached, attached_type);
  if (list == nullptr) NIXO_assert("Need a desription how to restore.", __FILE__, __LINE__);
  int rc = file->RestoreStarted(user);
  if (rc < 0) return rc;
  // A positive result is a warning: it ends the loop but not the restore. It is kept here so that
  // a 0 from ReadMemFile does not hide it.
  int remembered = 0;
  for (NxBinaryLoggableDesc** d = list; *d != nullptr && rc == 0; ++d) {
    rc = file->Read((*d)->typeId, reinterpret_cast<char*>(this) + (*d)->member, user);
    if (rc < 0) return rc;
    if (rc > 0) remembered = rc;
  }
  (void)file->RestoreFinished(user);  // only shrinks the cursor
  if (attached == nullptr) return remembered != 0 ? remembered : rc;
  // RestoreStarted has already moved the cursor behind the fields, so it now stands at the
  // attached entity. The type is chosen by the same rule as in Dump.
  rc = file->ReadMemFile(attached_type != 0 ? attached_type : EntityType(), attached, user);
  if (rc < 0) return rc;
  return remembered != 0 ? remembered : rc;
}

NxStampedBinaryLoggable::~NxStampedBinaryLoggable() = default;

int NxStampedBinaryLoggable::Restore(const NxBinaryLogFile* file, NxBinaryLogFileUser* user) {
  // The reader clears the cursor's header when it finishes; keep its stamp.
  const NxDateTime written = user != nullptr ? user->header.timeStamp : NxDateTime::NullValue();
  int rc = NxBinaryLoggable::Restore(file, user);
  // Set after success or a warning; when the restore fails, the record keeps the stamp it had.
  if (rc >= 0) timeStamp = written;
  return rc;
}

int NxStampedBinaryLoggable::GetCaller(NxString& caller) const {
  caller = "";
  return 0;
}

NxBinaryLogFile::~NxBinaryLogFile() = default;

NxVioLogFile::NxVioLogFile(unsigned maximum, unsigned kindWord, NxTypeMgr* types)
    : typeManager(types), kind(kindWord), maximumSize(maximum) {}

// Looked up at each call and not stored, so a default type manager started after this object was
// made is still found. The result can be null, which Write and Read check.
NxTypeMgr* NxVioLogFile::types() const {
  return typeManager != nullptr ? typeManager : DefaultTypeMgr(nullptr);
}

// Closing an open file also writes its clean header if there were writes, which spares the next
// Open a recovery. The name comes from strdup and therefore goes back through free.
NxVioLogFile::~NxVioLogFile() {
  if (handle >= 0) (void)Close();  // a destructor has nobody to tell
  std::free(mediumName);
}

NxBinaryLogFileEvent::NxBinaryLogFileEvent(int result, const char* step)
    : NxSimpleEvent(result, NxEventCategoryOf(result), NX_EVENT_TYPE_BINARY_LOG_FILE) {
  *this << step;
}

// Tells interested listeners about a failure; the caller still returns the code itself. The event
// lives on the stack and is gone when Dispatch returns.
void NxVioLogFile::Report(int code, const char* step) const {
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (dispatcher == nullptr) return;
  NxBinaryLogFileEvent event(code, step);
  if (dispatcher->TypeRequested(event.GetCategory(), NX_EVENT_TYPE_BINARY_LOG_FILE) == 0) return;
  dispatcher->Dispatch(&event);
}

// The high half is fixed at 0, so positions stay below 4 GiB. Running past the end becomes
// SEC_ERR_LOG_POSITION and is not reported, because recovery meets it as a normal sign of a cut
// entity.
int NxVioLogFile::ReadAt(u32 position, void* buffer, u32 length) const {
  u32 low = position, high = 0;
  int rc = vioXRead(handle, low, high, buffer, length);
  if (rc == SEC_ERR_END_OF_FILE) return SEC_ERR_LOG_POSITION;
  if (rc < 0) Report(rc, "from bksvXread");
  return rc;
}

int NxVioLogFile::WriteAt(u32 position, const void* buffer, u32 length) {
  u32 low = position, high = 0;
  int rc = vioXWrite(handle, low, high, buffer, length);
  // Set even when the write failed, since part of the bytes may have reached the file.
  flags |= kWritten;
  if (rc < 0) Report(rc, "from bksvXwrite");
  return rc;
}

// Stores kind, header size, end and clean end as four words. A clean end of 0 marks the file open;
// a clean end equal to the end says it was closed properly. Open decides from these two whether to
// scan.
int NxVioLogFile::WriteFileHeader(u32 end, u32 cleanEnd, bool sync) {
  u8 bytes[NX_LOG_FILE_HEADER_SIZE];
  Put32(bytes, kind);
  Put32(bytes + 4, NX_LOG_FILE_HEADER_SIZE);
  Put32(bytes + 8, end);
  Put32(bytes + 12, cleanEnd);
  int rc = WriteAt(0, bytes, sizeof bytes);
  if (rc < 0) return rc;
  // The flag mirrors what the header on disk now says, so DumpFinished knows whether the file
  // still has to be marked open.
  if (cleanEnd == 0) flags |= kMarkedOpen;
  else flags &= ~kMarkedOpen;
  if (!sync) return 0;
  // The sync covers the entities written before as well, which makes them durable together with
  // the header.
  rc = vioSyncBuf(handle);
  if (rc < 0) {
    Report(rc, "from bksvSyncBuf");
    return rc;
  }
  // After a synced clean header nothing is outstanding, so Close has no reason to write another.
  if (end == cleanEnd) flags &= ~kWritten;
  return 0;
}

int NxVioLogFile::ReadFileHeader(nx_log_file_header_t& header) const {
  u8 bytes[NX_LOG_FILE_HEADER_SIZE];
  int rc = ReadAt(0, bytes, sizeof bytes);
  if (rc < 0) return rc;
  header.kind = Get32(bytes);
  header.headerSize = Get32(bytes + 4);
  header.endPosition = Get32(bytes + 8);
  header.cleanEndPosition = Get32(bytes + 12);
  return 0;
}

// DumpStarted sets the length to at least the header size and SetZero returns it to 0, so a
// non-zero length means an entity is under way.
bool NxVioLogFile::Assembling() const {
  return defaultUser != nullptr && defaultUser->header.length != 0;
}

void NxVioLogFile::DropPending() {
  NxBinaryLogFileUser* writer = defaultUser;
  if (writer->pending == nullptr) return;
  // The first element stays as the spare.
  NxMFDesc* first = writer->pending;
  writer->pending = nullptr;
  // Keeping one descriptor saves an allocation for the next record with an attachment.
  if (writer->spare == nullptr) {
    writer->spare = first;
    first = first->next;
    // The link is cut because the rest of the chain is deleted below, and the spare must not point
    // into it. With a single descriptor the rest is null and the delete does nothing.
    writer->spare->next = nullptr;
  }
  delete first;
}

// Reads or creates the file header, finds the real end and sets the cursor: behind the last entity
// for writing, at the first one for reading. The codes SEC_WRN_LOG_CREATED and
// SEC_WRN_LOG_RECOVERED come with an open file, so a result other than 0 is not necessarily a
// failure.
int NxVioLogFile::Open(const char* path, NxBinaryLogFileMode openMode) {
  if (handle >= 0) return SEC_ERR_LOG_STATE;
  std::free(mediumName);
  mediumName = strdup(path);
  mode = openMode;
  bool created = false;
  if (mode != NxBinaryLogFileReadOnly) {
    // Decided before the file is opened, since afterwards it would exist in either case. An
    // existing file is opened without MODE_CREATE and keeps its entities.
    created = mode == NxBinaryLogFileReadWriteCreate && bksaccess(path, 0) != 0;
    handle = vioOpen(path, created ? kCreateMode : kWriteMode);
  } else {
    handle = vioOpen(path, kReadMode);
  }
  if (handle < 0) {
    int rc = static_cast<int>(handle);
    // The negative value was an error code, not a handle; other methods take a handle below 0 as
    // "not open".
    handle = VIO_NILREF;
    Report(rc, "from bksvopen");
    return rc;
  }
  // A new file's entry must survive a power loss like its synced entities.
  if (created && bksSyncDirectoryOf(path) < 0) Report(SEC_ERR_ACCESS, "from bksSyncDirectoryOf");
  defaultUser = new NxBinaryLogFileUser(this, 0);
  // Leftovers of an earlier session are cleared. The time-stamp and event-log flags stay, as they
  // are set up by their own calls and may precede Open.
  flags &= ~(kWritten | kMarkedOpen);
  writtenSinceHeader = headerRefresh;  // the first entity rewrites the header
  // During a read-only recovery this must match no cursor position; otherwise ReadEntityHeader
  // would report the end of the file before the scan has found it.
  knownEnd = 0;

  if (created) {
    // The clean end of 0 marks the new file open from its first moment, so a crash before Close
    // leads to a recovery.
    int rc = WriteFileHeader(NX_LOG_FILE_HEADER_SIZE, 0);
    if (rc < 0) {
      // A file without its header is no log: say so instead of 0.
      (void)Close();
      return rc;
    }
    defaultUser->position = knownEnd = NX_LOG_FILE_HEADER_SIZE;
    return SEC_WRN_LOG_CREATED;
  }

  nx_log_file_header_t header = {};
  int rc = ReadFileHeader(header);
  if (rc < 0) {
    (void)Close();
    return rc;
  }
  defaultUser->position = NX_LOG_FILE_HEADER_SIZE;
  // A reader changes nothing on disk: an end found by recovery is kept in knownEnd, and the file's
  // header stays as it is.
  if (mode == NxBinaryLogFileReadOnly) {
    if (header.endPosition == header.cleanEndPosition) {
      knownEnd = header.endPosition;
      return header.kind != kind ? SEC_ERR_LOG_KIND : 0;
    }
    rc = RecoverRealLength(header, defaultUser);
    if (rc < 0) {
      (void)Close();
      return rc;
    }
    knownEnd = defaultUser->position;
    // Recovery left the cursor at the end. A reader begins with the first entity, whereas a writer
    // stays at the end to append.
    defaultUser->position = NX_LOG_FILE_HEADER_SIZE;
    defaultUser->header.SetZero();
    return rc;
  }
  knownEnd = header.endPosition;
  rc = RecoverRealLength(header, defaultUser);
  if (rc < 0) {
    (void)Close();
    return rc;
  }
  // The scan read entity headers into the writer's own cursor. A length left behind would look
  // like an entity under way, and the first Dump would be refused.
  defaultUser->header.SetZero();
  // The real end differs from the stored one, so the header is corrected at once, still marked
  // open.
  if (defaultUser->position != header.endPosition) {
    knownEnd = defaultUser->position;
    int written = WriteFileHeader(knownEnd, 0);
    if (written < 0) {
      (void)Close();
      return written;
    }
  } else if (header.cleanEndPosition == 0) {
    flags |= kMarkedOpen;  // left open by a writer that ended at its header's end
  }
  // A header that marks the file open at its real end is what a refresh
  // writes: the first entity needs no header and sync of its own.
  if (flags & kMarkedOpen) writtenSinceHeader = 0;
  return rc;
}

// Sets the cursor to the real end. Take 500 bytes, a header end of 300 and no clean end: a sound
// entity of 100 at 300 is accepted, then one at 400 claiming 150 would reach 550. A tolerant file
// ends at 400 with SEC_WRN_LOG_RECOVERED; others return the error.
int NxVioLogFile::RecoverRealLength(const nx_log_file_header_t& header,
                                    NxBinaryLogFileUser* user) const {
  unsigned length = 0;
  int rc = GetSize(length);
  if (rc < 0) return rc;
  if (rc > 0) return SEC_ERR_LOG_BAD_POSITION;  // 4 GiB or more
  bool restarted = false;
  // The header promises more than the file holds, so its end is useless and the scan starts at the
  // first entity.
  if (header.endPosition > length) {
    user->position = NX_LOG_FILE_HEADER_SIZE;
    restarted = true;
  } else if (header.endPosition == header.cleanEndPosition) {
    user->position = header.endPosition;
    // Closed properly: the stored end is taken as it is, without reading any entity.
    return 0;
  } else if (header.cleanEndPosition != 0) {
    // A clean end that is neither 0 nor the end matches no header this class writes.
    return SEC_ERR_LOG_BAD_POSITION;
  } else {
    user->position = header.endPosition;
  }
  if (user->position < NX_LOG_FILE_HEADER_SIZE) user->position = NX_LOG_FILE_HEADER_SIZE;
  // Cutting off a damaged tail is accepted for reading and for event logs. For other logs the
  // damage is returned, and Open fails.
  bool tolerant = mode == NxBinaryLogFileReadOnly || (flags & kEventLog);
  bool first = true;
  rc = 0;
  while (user->position < length) {
    u32 start = user->position;
    nx_log_entity_header_t entity;
    rc = ReadEntityHeader(&entity, user);
    if (rc < 0 && first && !restarted && tolerant) {
      // The header's end did not point at an entity: scan from the start.
      user->position = NX_LOG_FILE_HEADER_SIZE;
      // Allows one restart per recovery; without the flag a damaged first entity would send the
      // loop round forever.
      restarted = true;
      first = false;
      continue;
    }
    first = false;
    if (rc == 0) {
      // RestoreStarted reads the whole entity, verifies its checksum and moves the cursor behind
      // it, which is what advances this loop. Attached entities pass the same check, since their
      // checksum covers the same range.
      rc = static_cast<u64>(start) + entity.length > length ? SEC_ERR_LOG_POSITION
                                                             : RestoreStarted(user);
      ShrinkCursor(user);
    }
    if (rc < 0) {
      if (IsDamage(rc) && tolerant) {
        // RestoreStarted may already have stepped over the damaged entity. Going back to its start
        // makes the next write replace it.
        user->position = start;
        user->header.SetZero();
        return SEC_WRN_LOG_RECOVERED;
      }
      return rc;
    }
  }
  return rc;
}

// A failing close is reported, but the object counts as closed and 0 is returned. The writer's
// cursor is freed last because the end position is taken from it.
int NxVioLogFile::Close() {
  if (handle < 0) return SEC_ERR_LOG_STATE;
  if (mode != NxBinaryLogFileReadOnly && (flags & kWritten)) {
    // The larger of the two is used, so that no written entity lies behind the stored end.
    u32 end = knownEnd > defaultUser->position ? knownEnd : defaultUser->position;
    // A failed clean header leaves the file marked open: the next Open
    // recovers it, so nothing is lost.
    (void)WriteFileHeader(end, end);
  }
  int rc = vioClose(handle);
  if (rc < 0) Report(rc, "from bksvclose");
  handle = VIO_NILREF;
  delete defaultUser;
  defaultUser = nullptr;
  return 0;
}

// Syncs the entities and stores the current end. The file remains marked open, so after a crash
// the scan starts there and not at the beginning.
int NxVioLogFile::Flush() {
  if (handle < 0) return SEC_ERR_LOG_STATE;
  return WriteFileHeader(defaultUser->position, 0);
}

// Call this between entities: DumpStarted reserves the header space and DumpFinished fills it by
// the same size, so a change in between would shift the fields.
int NxVioLogFile::SetUseTimestamps() {
  flags |= kTimeStamps;
  entityHeaderSize = NX_LOG_ENTITY_HEADER_SIZE + NX_LOG_TIME_STAMP_SIZE;
  return 0;
}

// Makes recovery tolerant, and lets the first entity after a clean header mark the file open
// without a sync.
int NxVioLogFile::SetIsEventLog() {
  flags |= kEventLog;
  return 0;
}

int NxVioLogFile::GetMediumName(NxString& name) const {
  name = mediumName != nullptr ? mediumName : "";
  return 0;
}

// Returns 1 when the file has 4 GiB or more; size then holds just the low half. RecoverRealLength
// refuses such a file.
int NxVioLogFile::GetSize(unsigned& size) const {
  i32 high = 0;
  i64 low = vioXFilesize(handle, &high);
  if (low < 0) {
    Report(static_cast<int>(low), "from bksvXpos");
    return -1;
  }
  size = static_cast<unsigned>(low);
  return high != 0 ? 1 : 0;
}

// One entity at a time: a record that dumps another record into the same file from within its own
// Dump gets SEC_ERR_LOG_STATE.
int NxVioLogFile::Dump(NxBinaryLoggable* record) {
  if (handle < 0 || Assembling()) return SEC_ERR_LOG_STATE;
  int rc = record->Dump(this);
  if (rc < 0 && Assembling()) {
    // A field that could not be added leaves its entity unfinished; drop
    // it, or every later entry would be refused as "already assembling".
    defaultUser->header.SetZero();
    ShrinkCursor(defaultUser);
    DropPending();
  }
  return rc;
}

int NxVioLogFile::DumpStarted(unsigned type) {
  if (handle < 0 || Assembling()) return SEC_ERR_LOG_STATE;
  nx_log_entity_header_t& header = defaultUser->header;
  header.SetZero();
  header.type = type;
  // The length counts from the start of the entity and grows with each field. The header's own
  // bytes are reserved in the buffer now and filled in by DumpFinished, when length and checksum
  // are known.
  header.length = entityHeaderSize;
  header.startPosition = defaultUser->position;
  if (flags & kTimeStamps) header.timeStamp = NxLogTimeNow();
  int rc = defaultUser->buffer.SizeSet(static_cast<int>(entityHeaderSize));
  if (rc < 0) {
    header.SetZero();
    return rc;
  }
  defaultUser->bufferPosition = entityHeaderSize;
  return 0;
}

// Appends a field to the buffer; nothing reaches the file before DumpFinished. Buffer position and
// entity length must grow by the same amount, since the trailer and the checksum range are taken
// from the length.
int NxVioLogFile::Write(unsigned typeId, void* value) {
  if (handle < 0 || !Assembling()) return SEC_ERR_LOG_STATE;
  if (typeId == NX_LOG_FIELD_U32) {
    u8 bytes[4];
    Put32(bytes, *static_cast<const u32*>(value));
    if (defaultUser->buffer.Put(bytes, static_cast<int>(defaultUser->bufferPosition), 4) != 4) {
      return ERR_NX_MEMORY;
    }
    defaultUser->bufferPosition += 4;
    defaultUser->header.length += 4;
    return 0;
  }
  if (typeId == NX_LOG_FIELD_DATE_TIME) {
    u8 bytes[NX_LOG_TIME_STAMP_SIZE];
    StoreDateTime(*static_cast<const NxDateTime*>(value), bytes);
    if (defaultUser->buffer.Put(bytes, static_cast<int>(defaultUser->bufferPosition),
                                sizeof bytes) != static_cast<int>(sizeof bytes)) {
      return ERR_NX_MEMORY;
    }
    defaultUser->bufferPosition += sizeof bytes;
    defaultUser->header.length += sizeof bytes;
    return 0;
  }
  if (typeId < kBaseTypeLimit) {
    if (types() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;  // no type manager started
    char id = static_cast<char>(typeId);
    u32 length = types()->DiskLenGet(id, value, kStoredFormat, 1);
    // Every stored form takes at least one byte: a type the type manager
    // cannot store yet must not vanish from the entity unnoticed.
    if (length == 0) return ERR_NX_NOT_IMPL;
    // The buffer grows first, and the pointer is fetched afterwards, because growing may move the
    // memory.
    int rc = defaultUser->buffer.SizeSet(static_cast<int>(defaultUser->bufferPosition + length));
    if (rc < 0) return rc;
    (void)types()->Store(id, defaultUser->buffer.GetPtr(static_cast<int>(defaultUser->bufferPosition)),
                         value, kStoredFormat, 1);
    defaultUser->bufferPosition += length;
    defaultUser->header.length += length;
    return 0;
  }
  // Data streams belong to the index framework, which is not part of this
  // library.
  if (typeId == NX_LOG_FIELD_DATA_STREAM) return ERR_NX_NOT_IMPL;
  NIXO_assert("unexpected type id", __FILE__, __LINE__);
}

// Keeps the pointer and not the content: the MemFile is read in DumpFinished and has to stay alive
// and unchanged until then. The chain keeps the order of the calls, which is also the order in the
// file.
int NxVioLogFile::WriteMemFile(unsigned type, MemFile* file) {
  if (handle < 0 || !Assembling()) return SEC_ERR_LOG_STATE;
  NxMFDesc* desc = defaultUser->spare;
  defaultUser->spare = nullptr;
  if (desc == nullptr) desc = new NxMFDesc{nullptr, 0, nullptr};
  desc->file = file;
  desc->type = type;
  desc->next = nullptr;
  NxMFDesc** end = &defaultUser->pending;
  while (*end != nullptr) end = &(*end)->next;
  *end = desc;
  return 0;
}

// Checks the size limit for the whole record, then writes the entity with the fields, then each
// attached entity, and finally refreshes the file header if enough has been written. A record
// without fields writes just its attachments.
int NxVioLogFile::DumpFinished() {
  if (handle < 0 || !Assembling()) return SEC_ERR_LOG_STATE;
  NxBinaryLogFileUser* writer = defaultUser;
  const u32 start = writer->position;
  nx_log_entity_header_t& header = writer->header;
  bool has_fields = header.length > entityHeaderSize;
  u64 total = header.length + (has_fields ? NX_LOG_TRAILER_SIZE : 0);
  for (NxMFDesc* d = writer->pending; d != nullptr; d = d->next) {
    total += static_cast<u64>(d->file->SizeGet()) + kAttachedOverhead;
  }
  u64 limit = maximumSize > NX_LOG_SIZE_RESERVE ? maximumSize - NX_LOG_SIZE_RESERVE : 0;
  // With a limit of 9000 and the cursor at 8900, an entity of 200 is refused so that the caller
  // can change files. One of 9500 fits no file and is let through rather than refused each time.
  // The switch mark may use the reserve.
  bool fits = writer->position + total <= limit || total > limit ||
              header.type == NX_LOG_SWITCH_MEDIUM_MARK;
  if (!fits) {
    // The refused entity is dropped completely; otherwise the writer would still count as
    // assembling.
    header.SetZero();
    ShrinkCursor(writer);
    DropPending();
    return SEC_ERR_FILE_TOO_LARGE;
  }

  int entity_rc = 0;
  if (has_fields) {
    // The trailer repeats the total length, itself included, so that PreviousEntity can step back.
    // With a 16-byte header and 8 bytes of fields it holds 28, and the Write below raises
    // header.length to the same 28.
    u32 trailer = header.length + NX_LOG_TRAILER_SIZE;
    (void)Write(NX_LOG_FIELD_U32, &trailer);
    // The extra bit tells the reader that a stamp follows the header, so files with and without
    // stamps can be read alike.
    u32 stored_type = header.type | ((flags & kTimeStamps) ? NX_LOG_TYPE_TIME_STAMP : 0);
    u8* bytes = writer->buffer.GetPtr(0);
    Put32(bytes + 4, stored_type);
    Put32(bytes + 8, header.length);
    Put32(bytes + 12, header.startPosition);
    if (flags & kTimeStamps) {
      StoreDateTime(header.timeStamp, bytes + NX_LOG_ENTITY_HEADER_SIZE);
    }
    // Computed last, since it covers everything behind itself: type, length, position, stamp,
    // fields and trailer.
    u32 checksum = CalcCheckSum(bytes + kWordOffsetType, header.length - kWordOffsetType, nullptr);
    Put32(bytes, checksum);
    entity_rc = WriteAt(writer->position, bytes, header.length);
    // The position moves after a successful write only, so the next entity replaces a failed one.
    if (entity_rc == 0) writer->position += header.length;
  }
  header.SetZero();
  ShrinkCursor(writer);
  if (entity_rc < 0) {
    // Attachments without the entity they belong to would be useless to a reader, so they are
    // dropped as well.
    DropPending();
    return entity_rc;
  }

  int attached_rc = 0;
  for (NxMFDesc* d = writer->pending; d != nullptr && attached_rc == 0; d = d->next) {
    u32 count = static_cast<u32>(d->file->SizeGet());
    u32 length = count + kAttachedOverhead;
    u8 head[NX_LOG_ENTITY_HEADER_SIZE];
    u8 tail[NX_LOG_TRAILER_SIZE];
    Put32(head + 4, d->type);
    Put32(head + 8, length);
    // Each attached entity stores its own start, not that of the record; ReadEntityHeader compares
    // it with the cursor.
    Put32(head + 12, writer->position);
    Put32(tail, length);
    u32 checksum = CalcCheckSum(head + kWordOffsetType, NX_LOG_ENTITY_HEADER_SIZE - kWordOffsetType,
                                nullptr);
    // The sum is carried on through header, content and trailer, and must equal one run over the
    // joined bytes, because RestoreStarted checks it that way during recovery.
    if (count > 0) checksum = CalcCheckSum(d->file->GetPtr(0), count, &checksum);
    checksum = CalcCheckSum(tail, NX_LOG_TRAILER_SIZE, &checksum);
    Put32(head, checksum);
    attached_rc = WriteAt(writer->position, head, sizeof head);
    if (attached_rc == 0 && count > 0) {
      attached_rc = WriteAt(writer->position + NX_LOG_ENTITY_HEADER_SIZE, d->file->GetPtr(0), count);
    }
    if (attached_rc == 0) attached_rc = WriteAt(writer->position + length - 4, tail, sizeof tail);
    if (attached_rc == 0) writer->position += length;
  }
  DropPending();
  if (attached_rc < 0) return attached_rc;

  knownEnd = writer->position;
  // With a refresh of 4096 and 4000 bytes written since the last header, an entity of 200 gives
  // 4200 and triggers a new one. After Open the counter usually starts at the full refresh size,
  // so the first entity does so at once.
  u64 since = static_cast<u64>(writtenSinceHeader) + total;
  if (since > headerRefresh) {
    writtenSinceHeader = 0;
    // An event log's first entity after a clean header marks the file open
    // where that entity starts, without a sync: whichever of the two writes
    // a power loss keeps, the next open finds every entity up to the old
    // end and scans from there, as it does the unsynced entities after any
    // refresh. The entity is synced with the next refresh, flush or close.
    if ((flags & kEventLog) && !(flags & kMarkedOpen)) return WriteFileHeader(start, 0, false);
    return WriteFileHeader(knownEnd, 0);
  }
  writtenSinceHeader = static_cast<u32>(since);
  return 0;
}

// Reads the header at the cursor without moving it; RestoreStarted, ReadMemFile or Skip go on from
// there. The cursor's header is overwritten even when a later check fails.
int NxVioLogFile::ReadEntityHeader(nx_log_entity_header_t* out, NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  if (user->position == maximumSize) return SEC_ERR_LOG_POSITION;
  // A reader that has arrived at the known end gets SEC_ERR_END_OF_FILE, which separates the
  // normal end from a damaged position.
  if (mode == NxBinaryLogFileReadOnly && user->position == knownEnd) return SEC_ERR_END_OF_FILE;
  u8 bytes[NX_LOG_ENTITY_HEADER_SIZE];
  int rc = ReadAt(user->position, bytes, sizeof bytes);
  if (rc < 0) return rc;
  nx_log_entity_header_t& header = user->header;
  header.checksum = Get32(bytes);
  header.type = Get32(bytes + 4);
  header.length = Get32(bytes + 8);
  header.startPosition = Get32(bytes + 12);
  header.timeStamp.SetNullValue();
  u32 least = NX_LOG_ENTITY_HEADER_SIZE;
  if (header.type & NX_LOG_TYPE_TIME_STAMP) {
    u8 stamp[NX_LOG_TIME_STAMP_SIZE];
    rc = ReadAt(user->position + NX_LOG_ENTITY_HEADER_SIZE, stamp, sizeof stamp);
    if (rc < 0) return rc;
    header.timeStamp = LoadDateTime(stamp);
    // The bit belongs to the stored form. Removed here, it does not disturb callers that compare
    // types; the non-null stamp now carries the information.
    header.type &= ~NX_LOG_TYPE_TIME_STAMP;
    least += NX_LOG_TIME_STAMP_SIZE;
  }
  if (out != nullptr) *out = header;
  // An entity knows where it was written, so a cursor that stands inside another entity is
  // recognized here.
  if (header.startPosition != user->position) return SEC_ERR_LOG_BAD_POSITION;
  // A length that cannot be is damage, not a size to allocate; one that
  // reaches past what the file holds from the entity's position on is a
  // cut entity.
  if (header.length < least || header.length > maximumSize) return SEC_ERR_LOG_BAD_POSITION;
  if (!FitsInFile(handle, user->position, header.length)) return SEC_ERR_LOG_POSITION;
  return 0;
}

int NxVioLogFile::Restore(NxBinaryLoggable* record, NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  return record->Restore(this, user);
}

// Loads the entity whose header the cursor holds and prepares Read. It must follow
// ReadEntityHeader at the same position; with a cleared header it returns SEC_ERR_LOG_STATE.
int NxVioLogFile::RestoreStarted(NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  const nx_log_entity_header_t& header = user->header;
  u32 least = NX_LOG_ENTITY_HEADER_SIZE + (header.timeStamp.IsNullValue() ? 0 : NX_LOG_TIME_STAMP_SIZE);
  if (header.length < least) return SEC_ERR_LOG_STATE;  // no header was read here
  if (!FitsInFile(handle, user->position, header.length)) return SEC_ERR_LOG_POSITION;
  int rc = user->buffer.SizeSet(static_cast<int>(header.length));
  if (rc < 0) return rc;
  rc = ReadAt(user->position, user->buffer.GetPtr(0), header.length);
  if (rc < 0) return rc;
  // Moved before the checksum is compared, so after damage the cursor already stands at the next
  // entity.
  user->position += header.length;
  const u8* bytes = user->buffer.GetPtr(0);
  if (CalcCheckSum(bytes + kWordOffsetType, header.length - kWordOffsetType, nullptr) !=
      header.checksum) {
    return SEC_ERR_LOG_CHECKSUM;
  }
  // The first field begins behind the header and, if there is one, the stamp.
  user->bufferPosition = least;
  return 0;
}

int NxVioLogFile::Read(unsigned typeId, void* value, NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  // With a length of 28 and a 4-byte trailer, fields end at 24. Starting at 16, two words can be
  // read; a third would need 28 and gets SEC_ERR_LOG_POSITION.
  if (typeId == NX_LOG_FIELD_U32) {
    // Fields end where the trailer begins.
    if (user->header.length < NX_LOG_TRAILER_SIZE ||
        user->bufferPosition + 4 > user->header.length - NX_LOG_TRAILER_SIZE) {
      return SEC_ERR_LOG_POSITION;
    }
    *static_cast<u32*>(value) = Get32(user->buffer.GetPtr(static_cast<int>(user->bufferPosition)));
    user->bufferPosition += 4;
    return 0;
  }
  if (typeId == NX_LOG_FIELD_DATE_TIME) {
    if (user->header.length < NX_LOG_TRAILER_SIZE ||
        user->bufferPosition + NX_LOG_TIME_STAMP_SIZE > user->header.length - NX_LOG_TRAILER_SIZE) {
      return SEC_ERR_LOG_POSITION;
    }
    *static_cast<NxDateTime*>(value) =
        LoadDateTime(user->buffer.GetPtr(static_cast<int>(user->bufferPosition)));
    user->bufferPosition += NX_LOG_TIME_STAMP_SIZE;
    return 0;
  }
  if (typeId < kBaseTypeLimit) {
    if (types() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    // For a cleared header this subtraction wraps, so the length is tested first in the condition
    // below, before the result is used.
    u32 end = user->header.length - NX_LOG_TRAILER_SIZE;
    if (user->header.length < NX_LOG_TRAILER_SIZE || user->bufferPosition >= end) {
      return SEC_ERR_LOG_POSITION;
    }
    u32 length = types()->Load(static_cast<char>(typeId), value,
                               user->buffer.GetPtr(static_cast<int>(user->bufferPosition)),
                               kStoredFormat, 1);
    user->bufferPosition += length;
    return user->bufferPosition > end ? SEC_ERR_LOG_POSITION : 0;
  }
  if (typeId == NX_LOG_FIELD_DATA_STREAM) return ERR_NX_NOT_IMPL;
  NIXO_assert("unexpected type id", __FILE__, __LINE__);
}

// The cleared header makes a second RestoreStarted fail until a new header has been read.
int NxVioLogFile::RestoreFinished(NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  ShrinkCursor(user);
  user->header.SetZero();
  return 0;
}

// With a type, reads the next header itself and insists on that type. With type 0 it uses the
// header the caller has already read into the cursor.
int NxVioLogFile::ReadMemFile(unsigned type, MemFile* file, NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  if (type != 0) {
    nx_log_entity_header_t found;
    if (ReadEntityHeader(&found, user) < 0) return SEC_ERR_LOG_NO_ATTACHED;
    if (found.type != type) {
      // An attached entity of another type stays in front of the cursor, so a further call can ask
      // for it by its own type. An ordinary entity is stepped over.
      if (!(found.type & NX_LOG_TYPE_ATTACHED)) (void)Skip(user);
      return SEC_ERR_LOG_OTHER_TYPE;
    }
  }
  const nx_log_entity_header_t header = user->header;
  if (header.length < kAttachedOverhead) return SEC_ERR_LOG_BAD_POSITION;
  if (!FitsInFile(handle, user->position, header.length)) return SEC_ERR_LOG_POSITION;
  // The content is what remains: a length of 120 with 16 bytes of header and 4 of trailer leaves
  // 100.
  u32 count = header.length - kAttachedOverhead;
  u32 at = user->position + NX_LOG_ENTITY_HEADER_SIZE;
  int rc = file->SizeSet(static_cast<int>(count));
  if (rc < 0) return rc;
  if (count > 0 && (rc = ReadAt(at, file->GetPtr(0), count)) < 0) return rc;
  u8 tail[NX_LOG_TRAILER_SIZE];
  if ((rc = ReadAt(at + count, tail, sizeof tail)) < 0) return rc;
  // Checked before the checksum, so a trailer that disagrees with the header gets its own code.
  if (Get32(tail) != header.length) return SEC_ERR_LOG_TRAILER;
  u8 head[NX_LOG_ENTITY_HEADER_SIZE];
  // The header bytes are rebuilt from the decoded fields and not read again; the checksum then
  // runs over the same three pieces as in DumpFinished.
  Put32(head + 4, header.type);
  Put32(head + 8, header.length);
  Put32(head + 12, header.startPosition);
  u32 checksum = CalcCheckSum(head + kWordOffsetType, NX_LOG_ENTITY_HEADER_SIZE - kWordOffsetType,
                              nullptr);
  if (count > 0) checksum = CalcCheckSum(file->GetPtr(0), count, &checksum);
  checksum = CalcCheckSum(tail, NX_LOG_TRAILER_SIZE, &checksum);
  if (checksum != header.checksum) return SEC_ERR_LOG_CHECKSUM;
  // Reached on success only. After an error from the reads or checks above, the cursor still
  // stands at the entity, and Skip can pass it.
  user->position += header.length;
  user->header.SetZero();
  return 0;
}

// Relies on the header read last, which it does not clear: calling it again without a new
// ReadEntityHeader moves by the same length once more.
int NxVioLogFile::Skip(NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  user->position += user->header.length;
  ShrinkCursor(user);
  return 0;
}

int NxVioLogFile::StartPos(NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  user->position = NX_LOG_FILE_HEADER_SIZE;
  return 0;
}

int NxVioLogFile::EndPos(NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  nx_log_file_header_t header = {};
  int rc = ReadFileHeader(header);
  if (rc < 0) return rc;
  // Between two refreshes the stored end lags behind the entities already written, so the larger
  // value counts.
  user->position = header.endPosition > knownEnd ? header.endPosition : knownEnd;
  user->header.SetZero();
  return 0;
}

// Steps back by the length in the trailer just before the cursor, past attachments, to the entity
// that owns them. With an entity of 28 at 16 and an attachment of 120 at 44, it goes from 164 to
// 44 and on to 16. The header there is loaded, ready for Restore.
int NxVioLogFile::PreviousEntity(NxBinaryLogFileUser* user) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  int rc = 0;
  do {
    if (user->position <= NX_LOG_FILE_HEADER_SIZE) return SEC_ERR_LOG_POSITION;
    u8 tail[NX_LOG_TRAILER_SIZE];
    if (ReadAt(user->position - NX_LOG_TRAILER_SIZE, tail, sizeof tail) < 0) {
      return SEC_ERR_LOG_POSITION;
    }
    u32 length = Get32(tail);
    // A step shorter than an entity header would never reach the start.
    if (length > user->position || length < NX_LOG_ENTITY_HEADER_SIZE) return SEC_ERR_LOG_POSITION;
    user->position -= length;
    nx_log_entity_header_t header;
    rc = ReadEntityHeader(&header, user);
  } while (rc == 0 && (user->header.type & NX_LOG_TYPE_ATTACHED));
  return rc;
}

// The new cursor starts where the writer stands; call StartPos to read from the beginning. The
// caller owns it and returns it through Detach.
int NxVioLogFile::Attach(NxBinaryLogFileUser*& user) {
  if (handle < 0) return SEC_ERR_LOG_STATE;
  user = new NxBinaryLogFileUser(this, defaultUser->position);
  return 0;
}

int NxVioLogFile::Detach(NxBinaryLogFileUser*& user) {
  delete user;
  user = nullptr;
  return 0;
}

// Gives the number of bytes between this cursor and the writer's. If the cursor is ahead, the
// result is -1 and distance keeps its old value.
int NxVioLogFile::GetDistance(NxBinaryLogFileUser* user, unsigned& distance) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  if (user->position > defaultUser->position) return -1;
  distance = defaultUser->position - user->position;
  return 0;
}

int NxVioLogFile::GetPosition(NxBinaryLogFileUser* user, unsigned& position) const {
  if (!Owns(user)) return SEC_ERR_LOG_FOREIGN_USER;
  // Unlike in GetDistance, the output is set even when -1 reports a cursor ahead of the writer's.
  position = user->position;
  return user->position > defaultUser->position ? -1 : 0;
}
