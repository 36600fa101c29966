// The index dictionary: one record of the index file that describes every
// index (number, name, node sizes, flags, data length, root node, key
// description). An ID object lives for one index-file operation: it is
// opened on the record, used, and closed again, which writes the record
// when an entry changed.
//
// Stored format, from the node offset (integers in the file's byte order;
// changing it breaks every existing index file):
//   0  u16 entry count, 2 u16 next index number, 4 entries in adding order;
//   entry: 0 u16 length (50 + 4m), 2 u16 number, 4 u16 node size, 6 u16
//   duplicate node size, 8 u16 member count m, 10 u32 root node, 14 u32
//   reserved, 18 char[30] name, 48 u8 flags, 49 u8 data length, 50 m x 4
//   bytes member descriptions (type id, length, flags, count).
//
// Not thread-safe; the index file's owner serialises access.
#ifndef NX_INDEXSERVICE_IDENTRY_H_
#define NX_INDEXSERVICE_IDENTRY_H_

#include "inc/tools/memfile.h"
#include "indexservice/index_key.h"
#include "sys/nxplatform.h"

class NxTransactionContext;
class filemgm_t;

constexpr u32 kIdxDictHeader = 4;       // entry count and next number
constexpr u32 kIdxDictEntryFixed = 50;  // an entry without its members
constexpr u32 kIdxDictNameLength = 30;  // NUL-padded, 29 characters compared
constexpr u16 kIdxRecordDictionary = 0xFF02;  // record type of corruption events

// The in-memory form of one dictionary entry.
struct idxdat_t {
  u16 indexNumber = 0;
  u16 nodeSize = 0;
  u16 dupNodeSize = 0;
  u16 memberCount = 0;
  u32 rootNode = 0;
  u32 reserved = 0;
  char name[kIdxDictNameLength] = {};
  u8 indexFlags = 0;
  u8 dataLength = 0;
};

class ID {
 public:
  // file is borrowed for the object's life.
  explicit ID(filemgm_t* file);
  ID(const ID&) = delete;
  ID& operator=(const ID&) = delete;

  // Creates the record of an empty dictionary; record and length 4 out.
  int Create(NxTransactionContext* ctx, u32* record, u16 mode, u32* length);
  // Reads the record; the entry count out. A damaged record gives -1514.
  int Open(NxTransactionContext* ctx, u32 record, u16 mode, u32 length, u16 changeCount,
           u16* entryCount);
  // Hands length, entry count and change count out; writes the record when
  // an entry changed. 0 without an open record.
  int Close(NxTransactionContext* ctx, u32* length, u16* entryCount, u16* changeCount);
  int Erase(NxTransactionContext* ctx);

  // Find an entry by number or by name (29 characters) and read it; the
  // position out counts the entries before it. -1511 when none matches.
  int Search(u16 indexNumber, idxdat_t* data, u16* memberCapacity, membdsc_t* members, u16* position);
  int Search(const char* name, idxdat_t* data, u16* memberCapacity, membdsc_t* members, u16* position);
  int Get(u16 position, idxdat_t* data, u16* memberCapacity, membdsc_t* members);
  // Adds an entry with a new number at the end (with wanted not 0 and
  // free: that number); its position out.
  int Add(idxdat_t* data, u16 memberCount, const membdsc_t* members, u16* position, u16 wanted = 0);
  int Modify(u16 position, idxdat_t* data, u16 memberCount, const membdsc_t* members);
  int Delete(u16 position);

  u16 EntryCount() const { return entryCount_; }
  u16 NextNumber() const { return nextNumber_; }
  u32 Length() const { return length_; }

 private:
  // The content offset of the entry at a position; -1514 for damage.
  int OffsetOf(u16 position, u32& offset);
  int Find(bool byNumber, u16 number, const char* name, u16& position, u32& offset);
  int Read(u32 offset, idxdat_t* data, u16* memberCapacity, membdsc_t* members);
  void Write(u32 offset, const idxdat_t& data, u16 memberCount, const membdsc_t* members);
  int Resize(u32 offset, u32 newLength);
  int Damaged();
  u8* Content(u32 offset) { return image_.GetPtr(static_cast<int>(nodeOffset_ + offset)); }
  u16 ReadU16(u32 offset);
  u32 ReadU32(u32 offset);
  void WriteU16(u32 offset, u16 value);
  void WriteU32(u32 offset, u32 value);

  filemgm_t* file_;
  u16 format_;
  u16 modified_ = 0;
  u16 nextNumber_ = 1;
  u32 record_ = 0;
  u16 changeCount_ = 0;
  u16 entryCount_ = 0;
  u32 length_ = 0;
  u8 nodeOffset_;
  bool open_ = false;
  MemFile image_;
};

#endif  // NX_INDEXSERVICE_IDENTRY_H_
