// The buffers and the walker of the consistency check and the repair: a
// record read straight from the data file, sound or not, is presented as a
// read-only buffer that never reads past the record and reports damage
// instead, and the check walker visits every member of it, checks the
// variable-length table of each class part and every reference, and
// reports what it finds through callbacks a repair walker overrides.
//
// Not thread-safe: a buffer, its class parts and the walker belong to one
// thread; the record is the caller's for their lifetime.
#ifndef NX_NXCORE_INC_NXREPAIRBUF_H_
#define NX_NXCORE_INC_NXREPAIRBUF_H_

#include <vector>

#include "inc/nxbuffer.h"
#include "inc/nxbufwalker.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxDatabaseRepair;
class NxMemberParam;
class NxRecordHeader;

// A record read from the data file as a read-only buffer. The memory file
// holds 14 bytes of the caller's, then the record image (its 12-byte header
// first). Positions are those of the image; the readable limit is an
// offset into the memory file, the record's size at first.
class NX_EXPORT NxRepairPCBuf : public NxBuffer {
 public:
  // Where the record image starts in the memory file.
  static constexpr u16 kImageOffset = 14;

  // repair is null for a plain check; nominal is the reference under which
  // the record was found. Both repair and record are borrowed.
  NxRepairPCBuf(NxTransactionResource* resource, NxDatabaseRepair* repair, const NxRef& nominal,
                MemFile& record);

  // Virtual operations in this order after the base's first ones.
  // Limit = the record's size for 0, else class-part start + 14 + size when
  // that fits in the record, else 0. The limit.
  int Resize(unsigned size) override;
  ~NxRepairPCBuf() override;
  NxPersClassBuffer* GetPCBuf() override { return nullptr; }
  NxRepairPCBuf* GetRepairPCBuf() override { return this; }
  int IsVarSize() override { return varSize_ ? 1 : 0; }
  void SetVarSize() override { varSize_ = true; }
  // Position = class-part start + pos; ERR_NX_BUFFER_CORRUPTED (the
  // position unchanged) when that lies beyond the limit.
  int SetPos(unsigned pos) override;
  // ERR_NX_ILLEGAL_USE: the buffer is read-only.
  int Put(void* value, char typeId, int count) override;
  // Loads a stored value at the position when its stored length lies
  // inside the limit, advancing by it; 0 (nothing read, the position kept)
  // otherwise.
  int Get(void* value, char typeId, int count) override;
  int AddBlanks(unsigned n) override;
  // Whether a repair changed the record image.
  virtual int Dirty() { return dirty_; }

  // Loads the record header and positions behind it: its size, or 0 with
  // an empty header when the record is too short to hold one.
  int ReadHeader(NxRecordHeader& header);
  // Position = the record header's size.
  void ResetPosition();
  // The reference the record header names (its database part and block id
  // 0); ERR_NX_BUFFER_CORRUPTED when there is no header.
  int GetRecordRef(NxRef& ref);
  // The stored length of count values of the type at the position, 0 when
  // they do not lie inside the limit.
  u32 StoredLength(char typeId, int count);
  // Writes a repaired u32 at an image position and marks the record dirty;
  // ERR_NX_BUFFER_CORRUPTED outside the record.
  int RepairWord(unsigned pos, u32 value);

  NxDatabaseRepair* GetDatabaseRepair() const { return repair_; }
  const NxRef& GetNominalRef() const { return nominal_; }
  MemFile* GetBIData() const { return record_; }
  u32 GetLimit() const { return limit_; }
  void SetLimit(u32 limit) { limit_ = limit; }

 private:
  NxDatabaseRepair* repair_;
  NxRef nominal_;
  u32 limit_;
  MemFile* record_;
  u16 dirty_ = 0;
  bool varSize_ = false;
};

// The class part of one class inside a repair buffer. Reads check the
// part's variable-length table first (CheckVarTab) and then stay inside the
// member being read. Gives the repair buffer its readable limit back when
// it goes.
class NX_EXPORT NxRepairClassBuffer : public NxClassBuffer {
 public:
  // States of the variable-length table check.
  static constexpr i32 kNotChecked = -1;
  static constexpr i32 kSound = 0;
  static constexpr i32 kOneOutOfOrder = 1;

  // REQUIRES: parent belongs to a repair buffer (GetRepairPCBuf not null).
  NxRepairClassBuffer(NxBuffer* parent, u32 variableEntries, u32 fixedSize);
  ~NxRepairClassBuffer() override;

  // A size of 0 also clears the member's end limit; then the base's.
  int Resize(unsigned size) override;
  NxRepairPCBuf* GetRepairPCBuf() override { return repair_; }
  // As the base's, but a value that would end beyond the current member's
  // end gives 0 with nothing read.
  int Get(void* value, char typeId, int count) override;
  // A variable member's slot: WRN_NX_VARIABLE_MEMBER_SKIPED when the table
  // is too damaged or the slot's entry is the one out of order; otherwise
  // the base's positioning, with the member's end taken from the next
  // entry that can be trusted.
  int ReadMemberStart(unsigned slot) override;

  // Checks the table of start offsets: each must lie behind the fixed
  // members and not below the one before. 0 when sound;
  // ERR_NX_VARTAB_SINGLE_ENTRY_CORRUPTED for one entry out of order (with
  // three or more variable members, so that its neighbours tell which one
  // is wrong); ERR_NX_VARTAB_CORRUPTED for more, or for one with fewer
  // members; WRN_NX_VARTAB_LAST_ENTRY_CORRUPTED when the end offset lay 4
  // bytes past the record and was repaired; ERR_NX_BUFFER_CORRUPTED when
  // the part does not fit the record. The class is not used: the part knows
  // its sizes.
  int CheckVarTab(NxMetaClass* cls);

  i32 GetCheckState() const { return state_; }
  // The table index of the entry out of order (state 1).
  u32 GetOutOfOrderEntry() const { return outOfOrder_; }

 private:
  NxRepairPCBuf* repair_;
  u32 variableEntries_;
  u32 variableStart_;  // the first byte after the table and the fixed members
  i32 state_ = kNotChecked;
  u32 outOfOrder_ = 0xFFFFFFFFu;
  u32 memberEnd_ = 0xFFFFFFFFu;  // none
  u32 savedLimit_;
  std::vector<u32> entries_;  // the table as read, the end offset last
};

// The member parameters of a class in the order the check walks them:
// those of disk size kind 1 first, then kind 2, then the rest, each in
// parameter order.
struct NxRepairMemberParamEntry {
  NxMemberParam* param;
  u32 index;
  u32 diskSizeAttr;
};
static_assert(sizeof(NxRepairMemberParamEntry) == 16, "a sort list entry is 16 bytes");

int RepairMemberParamSortListCompare(NxVArray* array, const void* key, const void* element);

class NX_EXPORT NxRepairMemberParamSortList : public SortList {
 public:
  NxRepairMemberParamSortList();
  // Inserts every parameter of the class; the list's error when one cannot
  // be inserted.
  int Fill(NxMetaClass* cls);
};

// Checks one record through a repair buffer. Results are the last damage
// found (negative ends the walk); the callbacks decide what damage counts:
// by default the table and sub-object results are returned as they are,
// and a reference to an unknown class is ERR_NX_REFERENCE_CORRUPTED.
class NX_EXPORT NxCheckWalker : public NxBufferWalker {
 public:
  // base is borrowed: its dictionary describes the records.
  explicit NxCheckWalker(NxBase* base);
  ~NxCheckWalker() override;

  using NxBufferWalker::operator();
  int HandleMember(NxBuffer* buffer, NxMember* member, int index) override;
  int HandleBaseType(NxBuffer* buffer, char type, unsigned int count) override;
  int HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls, unsigned int count) override;
  int HandleEmbeddedObject(NxBuffer* buffer, NxMetaClass* cls, unsigned int count) override;
  int HandleOnDemand(NxBuffer* buffer, NxMetaOnDemand* desc, unsigned int count) override;
  int HandleNonPersClassSet(NxBuffer* buffer, NxMetaNonPersClassSet* desc, unsigned int count) override;
  int HandlePersClassSet(NxBuffer* buffer, NxMetaPersClassSet* desc, unsigned int count) override;
  int HandleOnDemandSet(NxBuffer* buffer, NxMetaOnDemandSet* desc, unsigned int count) override;
  int HandlePersContainer(NxBuffer* buffer, NxMetaPersContainer* desc, unsigned int count) override;
  int HandleBasicContainer(NxBuffer* buffer, NxMetaPersContainer* desc) override;

  // Checks one record: ERR_NX_DIFFERENT_SURR when its header names another
  // object than the buffer's nominal reference, the class's lookup error,
  // or the walk's result.
  virtual int operator()(NxRepairPCBuf* buffer);
  virtual int VartabCorruptedCallback(int result, NxMetaClass* cls, u32 objectNumber);
  virtual int SubObjectCorruptedCallback(int result, NxMetaClass* cls, u32 objectNumber);
  virtual int ClassIdCorruptedCallback(int result, NxMetaClass* cls, NxRef ref, u32 number);

  int GetLastResult() const { return lastResult_; }

 protected:
  NxBase* base_;
  i32 lastResult_ = 0;

 private:
  // The class parts of count objects of cls, each checked and walked
  // member by member, each positioned at its end afterwards.
  int WalkObjects(NxBuffer* buffer, NxMetaClass* cls, unsigned int count);
};

// Walks the record a class buffer holds, up to its data length, with the
// check walker: every member read and every reference's class known. The
// walk reads a copy, so the buffer stays as the read left it. 0, the
// walker's damage, or ERR_NX_BUFFER_CORRUPTED when the buffer's data
// length runs past its record.
NX_EXPORT int NxCheckWalkRecord(NxBase* base, NxTransactionResource* resource, NxPersClassBuffer& buffer,
                                const NxRef& ref);

#endif  // NX_NXCORE_INC_NXREPAIRBUF_H_
