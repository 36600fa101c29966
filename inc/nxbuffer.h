// Record buffers: the positioned buffers through which every value of an
// object record is put and got in stored form, one type-manager call per
// value.
//
// Buffers form a stack. An NxPersClassBuffer holds the record of one
// persistent object (a link on the shared NxBufInfo of its transaction
// resource); an NxClassBuffer is a view of one class part over the buffer
// below it. Creating a view makes the parent's origin its current
// position, where the view's part begins; every position a view sets is
// passed down with each level's origin added, so a class part addresses its
// bytes relative to its own start. Destroying a view sets the parent's
// origin back to 0. Only the innermost view is used at a time.
//
// Class part layout (stored in every record: changing it breaks every
// existing database), relative to the part's start, with V variable-size
// members and F bytes of fixed-size members:
//   0 .. 4V-1       u32 start offset of each variable member's value
//   4V              u32 end offset (first byte after the part)
//   4V+4 .. +F-1    the fixed members' values at their assigned positions
//   then            the variable members' values, in the order written
//
// Not thread-safe: a buffer and its views belong to one thread; the record
// bytes they reach are shared as NxBufInfo describes.
#ifndef NX_INC_NXBUFFER_H_
#define NX_INC_NXBUFFER_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxBufInfo;
class NxMetaClass;
class NxPersClassBuffer;
class NxRecordHeader;
class NxRepairPCBuf;
class NxTransactionResource;
class NxTypeMgr;

// Flags of NxClassBuffer.
#define NxCB_READ_ONLY 0x01u  // no resizing of the parent, no positioning at the end
#define NxCB_VAR_SIZE 0x02u   // a variable-size member was written

// Member modes of NxClassBuffer.
#define NxCB_MODE_NONE 0u
#define NxCB_MODE_WRITE 1u
#define NxCB_MODE_READ 2u

class NX_EXPORT NxBuffer {
 public:
  // A buffer without parent: position and origin 0, the type manager of
  // the resource's base (the process default where the base has none).
  NxBuffer(NxTransactionResource* resource, NxDepthMode depth);
  // A view: resource, depth and type manager of the parent, whose Hello
  // makes its origin the view's start.
  explicit NxBuffer(NxBuffer* parent);
  NxBuffer(const NxBuffer&) = delete;
  NxBuffer& operator=(const NxBuffer&) = delete;

  // Virtual operations in this order.
  virtual void Hello();    // origin = position
  virtual void GoodBye();  // origin = 0
  // The parent's Resize(len + origin).
  virtual int Resize(unsigned len);
  // Calls the parent's GoodBye.
  virtual ~NxBuffer();
  virtual NxPersClassBuffer* GetPCBuf() = 0;
  virtual NxRepairPCBuf* GetRepairPCBuf();
  virtual int IsVarSize();
  virtual void SetVarSize();
  virtual void ClrVarSize();
  // position = pos + origin, then the parent's SetPos(position).
  virtual int SetPos(unsigned pos);
  // Forwarded to the parent; the position advances by the byte count it
  // answers, which is also the result (0: nothing written or read).
  virtual int Put(void* value, char typeId, int count);
  virtual int Get(void* value, char typeId, int count);
  virtual int AddBlanks(unsigned n);
  virtual int GetPtr(char typeId, int count, void*& ptr);

  NxBase* GetBase() const;
  NxTransactionResource* GetTransactionResource() const { return resource_; }
  NxBuffer* GetParent() const { return parent_; }
  NxTypeMgr* GetTypeMgr() const { return typeMgr_; }
  NxDepthMode GetDepthMode() const { return depth_; }
  unsigned GetPos() const { return position_; }
  unsigned GetOrigin() const { return origin_; }

 protected:
  NxTransactionResource* resource_;  // not owned
  NxBuffer* parent_;                 // not owned; null for the record's own buffer
  u32 position_ = 0;
  u32 origin_ = 0;
  NxTypeMgr* typeMgr_;
  NxDepthMode depth_;
};

class NX_EXPORT NxClassBuffer : public NxBuffer {
 public:
  // A view of a class part with variableCount variable members and
  // fixedSize bytes of fixed members, starting at the parent's position.
  // Unless readOnly, the parent grows to hold the offset table and the
  // fixed members.
  NxClassBuffer(NxBuffer* parent, unsigned variableCount, unsigned fixedSize, u8 readOnly);
  // Unless read-only, positions the parent at the part's end; passes the
  // variable-size flag up.
  ~NxClassBuffer() override;

  NxPersClassBuffer* GetPCBuf() override;
  int IsVarSize() override;
  void SetVarSize() override;
  void ClrVarSize() override;
  int Put(void* value, char typeId, int count) override;
  int Get(void* value, char typeId, int count) override;
  int AddBlanks(unsigned n) override;
  int GetPtr(char typeId, int count, void*& ptr) override;

  // Appended virtual operations. A slot inside the offset table is a
  // variable member's entry: reading positions at the offset it holds,
  // writing records the current member offset there and positions at it.
  // Any other slot is a fixed member's position and is simply reached.
  // The positioning result; ERR_NX_BUFFER_CORRUPTED when an entry cannot be
  // read or written.
  virtual int ReadMemberStart(unsigned slot);
  virtual int WriteMemberStart(unsigned slot);
  // ReadMemberStart(slot), then Get(value, typeId, count): 0 with the
  // value read, the start's error, or ERR_NX_BUFFER_CORRUPTED when the
  // record holds no such value. Positions and the member offset end as
  // those two calls leave them; a part of exactly this class over a
  // record's own buffer (every class part of a record being read) takes
  // their steps without the virtual calls.
  int ReadMemberValue(unsigned slot, void* value, char typeId, int count);

  // Records the current member offset as the end offset and positions
  // there.
  int SaveEnd();
  // Reads the end offset and positions there.
  int Pos2End();

  unsigned GetCurrentMemberOffset() const { return memberOffset_; }
  unsigned GetTableSize() const { return tableSize_; }
  u8 GetMemberMode() const { return memberMode_; }

 private:
  u32 memberOffset_;
  u16 tableSize_;
  u8 memberMode_ = NxCB_MODE_NONE;
  u8 flags_ = 0;
};

class NX_EXPORT NxPersClassBuffer : public NxBuffer {
 public:
  // No record yet.
  NxPersClassBuffer(NxTransactionResource* resource, NxDepthMode depth);
  // Registers the object's record at the current level in mode `mode`; ok
  // is 1 when a record was obtained that is not marked deleted (else the
  // buffer holds none). The known length is the record's data length.
  NxPersClassBuffer(u16& ok, NxTransactionResource* resource, NxObjId& id, u16& found, u16 mode,
                    NxDepthMode depth);
  // A new record: known length 12 + dataSize + the offset table, registered
  // with that size in mode 2 at the current level, positioned after the
  // header.
  NxPersClassBuffer(NxTransactionResource* resource, NxObjId& id, u16 variableCount,
                    unsigned dataSize, u16& found, NxDepthMode depth);
  // The same in `mode` (NxBC_MODE_WRITE or NxBC_MODE_WRITE_FRESH); a
  // refused registration leaves the buffer without a record (GetBufInfo
  // null).
  NxPersClassBuffer(NxTransactionResource* resource, NxObjId& id, u16 variableCount,
                    unsigned dataSize, u16& found, NxDepthMode depth, u16 mode);
  // Shares the record and counts a link on it.
  NxPersClassBuffer(const NxPersClassBuffer& other);
  // Takes the other's link on its record over, counting none; the other
  // is left without a record.
  NxPersClassBuffer(NxPersClassBuffer&& other) noexcept;
  NxPersClassBuffer& operator=(const NxPersClassBuffer&) = delete;
  // Gives the record back.
  ~NxPersClassBuffer() override;

  // Keeps the record when it is that of id at level; otherwise gives it
  // back and registers id at level in mode. registered is 1 when the
  // buffer then holds a usable record. 0, or ERR_NX_ALREADY_DELETED when no
  // record was obtained or it is marked deleted (the buffer then holds
  // none).
  int Register(u16& registered, NxObjId& id, u16& found, short level, u16 mode);
  // Gives the record back and forgets it.
  void Init();

  NxPersClassBuffer* GetPCBuf() override { return this; }
  // 0 up to the known length; beyond it the record is marked damaged and
  // the result is ERR_NX_BUFFER_CORRUPTED (the position stays set).
  int SetPos(unsigned pos) override;
  // Grows the record to len + origin (never shrinks) unless it is damaged.
  int Resize(unsigned len) override;
  int Put(void* value, char typeId, int count) override;
  // 0 at once on a damaged record.
  int Get(void* value, char typeId, int count) override;
  int GetPtr(char typeId, int count, void*& ptr) override;
  int AddBlanks(unsigned n) override;

  // Position 12, just after the header.
  void ResetPosition();
  // The record's data length = len - prefix size; the known length follows.
  void SetDataLen(unsigned len);
  // Room for prefix + len bytes; the data length stays.
  int ResizeBIData(unsigned len);
  // The position becomes the answered size (12, or 0 without a header).
  int ReadHeader(NxRecordHeader& header);
  int WriteHeader(NxRecordHeader& header);
  // Checks the class part after the header against the class: every
  // offset of the table must lie inside the record. 0, or
  // ERR_NX_BUFFER_CORRUPTED; the record is not changed either way.
  int CheckVarTab(NxMetaClass* metaClass);
  int CheckVarTab(unsigned variableCount, unsigned fixedSize);

  MemFile* GetBIData() const;
  NxBufInfo* GetBufInfo() const { return bufInfo_; }
  unsigned GetKnownDataLen() const { return knownLen_; }
  // Used by record batches that hand records from buffer to buffer.
  void SetKnownDataLen(unsigned len) { knownLen_ = len; }
  void Adopt(NxBufInfo* info);
  // A buffer whose record serves one read and goes back at its end: a
  // plain read (no lock, watch, collection or list) registers its record
  // in mode 32, so that when nobody holds one it is the reader's own.
  void SetReadsAlone() { readsAlone_ = true; }
  bool ReadsAlone() const { return readsAlone_; }
  // A buffer that ends with the store it is handed to: the operation the
  // store queues may take its link on the record over instead of counting
  // one more (the buffer is then left without a record).
  void OfferLink() { linkOffered_ = true; }
  bool LinkOffered() const { return linkOffered_; }
  // Gives this buffer's record back and takes the other's link over, as
  // the move does.
  void TakeRecordOf(NxPersClassBuffer& other);
  // A read that has the record's header at hand keeps it here for its
  // caller, who then need not read it again. A change of the record
  // through this buffer, or another record, forgets it.
  void KeepHeader(const NxRecordHeader& header);
  // As ReadHeader, from the kept header (its blkid as ReadHeader gives it
  // now), which is then forgotten; false, and nothing changed, when none
  // is kept.
  bool TakeKeptHeader(NxRecordHeader& header);

 private:
  // The stored fields of a kept header.
  struct KeptHeader {
    u32 lval = 0;
    u16 hval = 0;
    u16 classNumber = 0;
    u16 classVersion = 0;
    u16 flags = 0;
  };

  // The record that registration answered, kept when usable.
  bool TakeRegistered(NxBufInfo* info);
  void Release();

  NxBufInfo* bufInfo_ = nullptr;  // one link of it is this buffer's
  u32 knownLen_ = 0;
  bool readsAlone_ = false;
  bool linkOffered_ = false;
  KeptHeader kept_;
  const NxBufInfo* keptFor_ = nullptr;  // the record kept_ was read from
};

#endif  // NX_INC_NXBUFFER_H_
