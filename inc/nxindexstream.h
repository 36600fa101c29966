// Index key streams: the keys of one index, as byte strings the stream
// does not interpret, on their way between the kernel and an index
// service. A stream either owns its key bytes (responsible) or points at
// bytes that live elsewhere: a caller's buffer or a place inside a
// MemFile. Streams of several indexes can be chained and found by name.
//
// NxIndexDataStreamContainer is the interface of a container of key
// streams keyed by object reference, made by an index service.
//
// Not thread-safe: a stream belongs to the operation that fills it.
#ifndef NX_INC_NXINDEXSTREAM_H_
#define NX_INC_NXINDEXSTREAM_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class MemFile;
class NxIndexSpec;
class NxRef;
class NxString;

// The offset of a key whose data points at the key bytes themselves.
inline constexpr u32 NxIDX_DATA_DIRECT = 0xFFFFFFFFu;

// One key: its bytes, or a MemFile that holds them at an offset.
struct NX_EXPORT NxIndexData {
  // The key bytes when offset is NxIDX_DATA_DIRECT, else a MemFile.
  void* data = nullptr;
  u32 offset = 0;
  u32 length = 0;

  // The address of the key's first byte (inside the MemFile when the key
  // lives there); null without data.
  u8* Address() const;
  // Releases data (a plain buffer to the heap, a MemFile deleted) and
  // clears the pointer.
  void Free();
};

class NX_EXPORT NxIndexDataStream {
 public:
  explicit NxIndexDataStream(u16 responsible) : responsible_(responsible) {}
  NxIndexDataStream(const NxIndexDataStream&) = delete;
  NxIndexDataStream& operator=(const NxIndexDataStream&) = delete;

  // Slots in this order; the first seven after the destructor are the
  // key operations of the stream kinds.
  virtual ~NxIndexDataStream();
  // The address and length of key `index`.
  virtual int Get(void*& data, u32& length, u32 index) const = 0;
  virtual int Set(const void* data, u32 length, u32 index) = 0;
  // A key inside a MemFile at offset (NxIDX_DATA_DIRECT: `file` is the
  // key bytes themselves).
  virtual int Set(MemFile* file, u32 offset, u32 length, u32 index) = 0;
  virtual int SetLength(u32 length, u32 index) = 0;
  virtual int Append(const void* data, u32 length) = 0;
  virtual int Append(MemFile* file, u32 offset, u32 length) = 0;
  virtual u32 GetCount() const = 0;
  // Links `other` behind the last stream of this chain; 0.
  virtual int Append(NxIndexDataStream& other);
  // With a null name the next stream; otherwise the first later stream of
  // the chain whose name equals it, or null.
  virtual NxIndexDataStream* GetNextDataStream(const NxString* name) const;
  // The name is borrowed and must outlive the stream's use of it.
  virtual int SetName(const NxString* name);
  virtual const NxString* GetName() const;
  virtual u16 Responsible() const;
  // A new stream that owns its keys; the caller deletes it. Null in the
  // root and when no memory is left.
  virtual NxIndexDataStream* Copy();

  void SetResponsible() { responsible_ = 1; }

 protected:
  const NxString* name_ = nullptr;     // not owned
  NxIndexDataStream* next_ = nullptr;  // not owned
  u16 responsible_;
};

// The key operations that each stream kind below overrides, with the
// root's Append of a chained stream kept visible beside them.
#define NX_INDEX_DATA_STREAM_KEY_OPERATIONS                           \
  using NxIndexDataStream::Append;                                    \
  int Get(void*& data, u32& length, u32 index) const override;        \
  int Set(const void* data, u32 length, u32 index) override;          \
  int Set(MemFile* file, u32 offset, u32 length, u32 index) override; \
  int SetLength(u32 length, u32 index) override;                      \
  int Append(const void* data, u32 length) override;                  \
  int Append(MemFile* file, u32 offset, u32 length) override;         \
  u32 GetCount() const override;                                      \
  NxIndexDataStream* Copy() override;

// A stream of at most one key.
class NX_EXPORT NxSimpleIndexDataStream : public NxIndexDataStream {
 public:
  explicit NxSimpleIndexDataStream(u16 responsible) : NxIndexDataStream(responsible) {}
  NxSimpleIndexDataStream(u16 responsible, const void* data, u32 length);
  NxSimpleIndexDataStream(u16 responsible, MemFile* file, u32 offset, u32 length);
  // A responsible stream frees its key.
  ~NxSimpleIndexDataStream() override;

  // Get, Set and SetLength: an index other than 0 ERR_NX_INTERNAL_ERROR.
  // A new stream holds no key (null data, length 0).
  // Set of bytes: responsible, as Append (refused while a key is held);
  // otherwise the pointer replaces what was held.
  // Set of a MemFile place: responsible, frees the key, then holds a copy
  // of the bytes there.
  // Append: ERR_NX_INTERNAL_ERROR while a key is held; a responsible
  // stream copies (ERR_NX_MEMORY when that fails), a length of 0 giving
  // null data.
  // GetCount: 1 while the key's data is not null.
  // Copy: the copy owns the key: it takes over a responsible stream's
  // bytes, or copies them; this stream is not responsible afterwards.
  NX_INDEX_DATA_STREAM_KEY_OPERATIONS

 protected:
  // Holds a key as given (responsible: a copy) when none is held.
  int AppendKey(void* data, u32 offset, u32 length);
  // Replaces key 0 (responsible: frees it and holds a copy).
  int ReplaceKey(void* data, u32 offset, u32 length);
  // A private copy of the key's bytes in `out`: 0 or ERR_NX_MEMORY.
  static int CopyBytes(const NxIndexData& key, NxIndexData& out);

  NxIndexData first_;
};

// Any number of keys: key 0 in the simple part, keys 1 on in a MemFile of
// 16-byte items (8-byte data pointer, offset, length).
class NX_EXPORT NxMultipleIndexDataStream : public NxSimpleIndexDataStream {
 public:
  explicit NxMultipleIndexDataStream(u16 responsible) : NxSimpleIndexDataStream(responsible) {}
  NxMultipleIndexDataStream(u16 responsible, const void* data, u32 length);
  NxMultipleIndexDataStream(u16 responsible, MemFile* file, u32 offset, u32 length);
  // A responsible stream frees every key.
  ~NxMultipleIndexDataStream() override;

  // Get, Set and SetLength: an index not below the count ERR_NX_RANGE.
  // Append: ERR_NX_MEMORY when the item file or a copy cannot be made.
  NX_INDEX_DATA_STREAM_KEY_OPERATIONS

 private:
  static constexpr u32 kItemSize = 16;
  int AppendItem(void* data, u32 offset, u32 length);
  bool ReadItem(u32 index, NxIndexData& key) const;
  bool WriteItem(u32 index, const NxIndexData& key);

  MemFile* items_ = nullptr;  // owned; keys 1 to count - 1
  u32 count_ = 0;
};

// Key streams per object reference. The streams are the caller's.
class NX_EXPORT NxIndexDataStreamContainer {
 public:
  NxIndexDataStreamContainer() = default;
  NxIndexDataStreamContainer(const NxIndexDataStreamContainer&) = delete;
  NxIndexDataStreamContainer& operator=(const NxIndexDataStreamContainer&) = delete;

  // Slots in this order; the bodies are the interface's defaults
  // (ERR_NX_NOT_IMPL, null, 0).
  virtual ~NxIndexDataStreamContainer();
  virtual int AddData(const NxRef& ref, NxIndexDataStream* stream);
  virtual int RemoveData(const NxRef& ref, NxIndexDataStream*& stream);
  virtual int FindData(const NxRef& ref, NxIndexDataStream*& stream);
  virtual NxRef* GetData(const NxRef& ref) const;
  virtual u32 GetNumData() const;
  virtual NxRef* GetData(u32 position) const;
  virtual const NxIndexSpec* GetIndexSpec() const;
};

#endif  // NX_INC_NXINDEXSTREAM_H_
