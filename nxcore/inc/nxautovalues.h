// The auto values of a database: for every class with a sequence counter
// member the counter's current value, and the creation time stamp shared
// by every object created in the current storage transaction. The local
// administration owns one list per open database and keeps it in internal
// record 10 (also sent to clients, replicas and backups); the bucket draws
// counter values and stamps from it when it stores a new object.
//
// Not thread-safe: the administration and the bucket use the list under
// their critical sections.
#ifndef NX_NXCORE_INC_NXAUTOVALUES_H_
#define NX_NXCORE_INC_NXAUTOVALUES_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class MemFile;
class NxAdmin;
class NxClassDict;
class NxTypeMgr;

// The stored list's format version and the smallest record image.
#define NxAUTOVALUES_VERSION 1u
#define NxAUTOVALUES_RECORD_MIN_SIZE 512

// One class's counter. A plain record; in the list its value belongs to
// the list's entry.
struct NxAutoValueEntry {
  u16 classNumber = 0;
  u8 typeId = 0;          // the counter member's base type id
  void* value = nullptr;  // one type-manager value of typeId
};

// The list order: negative, 0 or positive as the first entry's class
// number is below, equal to or above the second's.
NX_EXPORT int CmpAutoValueEntry(NxVArray* array, const void* key, const void* element);

class NX_EXPORT NxAutoValues {
 public:
  // Empty, version 1, both stamps null.
  explicit NxAutoValues(u32 capacity);
  // Deletes every entry with its value; the version becomes all ones.
  ~NxAutoValues();
  NxAutoValues(const NxAutoValues&) = delete;
  NxAutoValues& operator=(const NxAutoValues&) = delete;

  // Removes every entry, last first, deleting its value through tm (a
  // private type manager when tm is null: type descriptors are shared by
  // every manager, so any of them frees a value). 0.
  int Clear(NxTypeMgr* tm);
  // Inserts a copy of e in class-number order; the new entry takes over
  // e's value. ERR_NXC_DUPLICATE when the class number is present (e keeps
  // its value then).
  int Append(const NxAutoValueEntry& e);
  // As Append with the entry itself, which the list then owns; on failure
  // the caller keeps it.
  int AppendPtr(NxAutoValueEntry* e);
  // Inserts a copy at pos regardless of order; the container's result.
  int Insert(u32 pos, const NxAutoValueEntry& e);
  // Deletes the entry at pos and removes its slot; the value is not freed
  // (read it with Element first when it is to go).
  int Delete(u32 pos, int shrink);
  // The entry at pos, or null past the end.
  NxAutoValueEntry* Element(u32 pos);
  NxAutoValueEntry* GetElement(u32 pos) { return Element(pos); }
  int Get(u32 pos, NxAutoValueEntry*& e);
  u32 GetCount() const { return list_.GetCount(); }
  // 0 with pos and e when the class is listed; ERR_NXC_BAD_INDEX with the
  // insertion position (and e null) when not.
  int SearchDesc(unsigned int classNumber, unsigned int& pos, NxAutoValueEntry*& e) const;

  // Adds an entry for every class of the dictionary that has a counter: the
  // class's first counter member's type with the type's default value.
  // found becomes 1 when some class has auto values. Classes already
  // listed keep their counters. 0 at the end of the dictionary, else the
  // dictionary's error.
  int InitFromClassDict(NxClassDict* dict, NxTypeMgr* tm, unsigned short& found);
  // Stores the creation stamp of the current storage transaction into
  // field (a stored value of the date/time type `type`), in UTC when utc is
  // non-zero, else in local time; the first call of a storage transaction
  // reads the clock. The stored length, or the type manager's error.
  int SetTimestampNow(NxTypeMgr* tm, void* field, char type, unsigned short utc);
  // Forgets the stamps: the administration calls it when a storage
  // transaction starts, so that the next creation reads the clock again.
  void ResetTimestamps();
  const NxDateTimeN& GetUTCTimestamp() const { return utcStamp_; }
  const NxDateTimeN& GetLocalTimestamp() const { return localStamp_; }

  // 0 when the database's format can hold the list (format above 2326, or
  // the root block being converted); ERR_NX_DATABASE_VERSION otherwise.
  int CheckSaveable(NxAdmin* admin) const;
  // Writes the list at mf's position (atPosition non-zero) or, as the
  // database's record, at the administration's internal-record payload
  // offset: then at least 512 bytes with a zero tail, and refused (nothing
  // written) when CheckSaveable refuses. The position ends just behind the
  // last entry.
  int StoreToMemFile(NxAdmin* admin, MemFile& mf, unsigned short atPosition);
  // Reads a stored list from the same place and adds its entries. A
  // failure adds nothing: a damaged or truncated list, or a type id that
  // is no counter type, gives ERR_NX_BUFFER_CORRUPTED; a class number
  // present already ERR_NXC_DUPLICATE; a stored version 0 or above 1 its
  // version error (the list's version then takes the stored one).
  int LoadFromMemFile(NxAdmin* admin, MemFile& mf, unsigned short atPosition);

  u32 GetVersion() const { return version_; }

 private:
  u32 version_ = NxAUTOVALUES_VERSION;
  // Of owned NxAutoValueEntry*; mutable because the container's search is
  // not const, though it changes nothing.
  mutable SortList list_;
  NxDateTimeN utcStamp_;    // null: no stamp in this storage transaction
  NxDateTimeN localStamp_;  // the same instant in local time
};

#endif  // NX_NXCORE_INC_NXAUTOVALUES_H_
