// Index key streams and the default bodies of the key-stream container.
#include "inc/nxindexstream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxmemory.h"

// Keeps index keys as a pointer, an offset and a length, where the offset NxIDX_DATA_DIRECT marks
// plain memory and another offset a place in a MemFile. A simple stream has one key in first_; a
// multiple stream keeps the further ones as fixed-size records in a MemFile of its own, and
// streams can be chained through next_. The responsible flag decides ownership: a responsible
// stream copies the keys it is given and frees them, any other borrows the caller's memory. Copy
// either takes the bytes over from a responsible stream or duplicates borrowed ones, so the copy
// ends up responsible.
u8* NxIndexData::Address() const {
  if (data == nullptr) return nullptr;
  if (offset == NxIDX_DATA_DIRECT) return static_cast<u8*>(data);
  return static_cast<MemFile*>(data)->GetPtr(static_cast<int>(offset));
}

void NxIndexData::Free() {
  if (data == nullptr) return;
  if (offset == NxIDX_DATA_DIRECT) {
    std::free(data);  // key copies come from mmNxmalloc
  } else {
    // For a key in a file the whole MemFile goes, not just the key's bytes.
    delete static_cast<MemFile*>(data);
  }
  // Makes a second Free do nothing and lets AppendKey fill the slot again. The length is left as
  // it was.
  data = nullptr;
}

// --- The root -----------------------------------------------------------------

NxIndexDataStream::~NxIndexDataStream() = default;

// Links other at the tail of the chain without taking ownership, so it must live as long as the
// chain is used. It must not be in the chain already, because the walk to the end would then never
// finish.
int NxIndexDataStream::Append(NxIndexDataStream& other) {
  NxIndexDataStream* last = this;
  while (last->next_ != nullptr) last = last->next_;
  last->next_ = &other;
  return 0;
}

// The search begins after this stream, whose own name is not tested, and passes over unnamed
// streams.
NxIndexDataStream* NxIndexDataStream::GetNextDataStream(const NxString* name) const {
  if (name == nullptr) return next_;
  for (NxIndexDataStream* s = next_; s != nullptr; s = s->next_) {
    const NxString* own = s->GetName();
    if (own != nullptr && *own == *name) return s;
  }
  return nullptr;
}

int NxIndexDataStream::SetName(const NxString* name) {
  // Only the pointer is kept, so the string has to outlive its use by the stream.
  name_ = name;
  return 0;
}

const NxString* NxIndexDataStream::GetName() const { return name_; }
u16 NxIndexDataStream::Responsible() const { return responsible_; }
NxIndexDataStream* NxIndexDataStream::Copy() { return nullptr; }

// --- The simple stream --------------------------------------------------------

NxSimpleIndexDataStream::NxSimpleIndexDataStream(u16 responsible, const void* data, u32 length)
    : NxIndexDataStream(responsible) {
  // A failed copy leaves the stream empty, which GetCount tells.
  (void)AppendKey(const_cast<void*>(data), NxIDX_DATA_DIRECT, length);
}

NxSimpleIndexDataStream::NxSimpleIndexDataStream(u16 responsible, MemFile* file, u32 offset,
                                                 u32 length)
    : NxIndexDataStream(responsible) {
  (void)AppendKey(file, offset, length);  // as above
}

NxSimpleIndexDataStream::~NxSimpleIndexDataStream() {
  if (responsible_ != 0) first_.Free();
}

// The result is plain memory even when the key lies in a file. An empty key succeeds with null
// data and allocates nothing.
int NxSimpleIndexDataStream::CopyBytes(const NxIndexData& key, NxIndexData& out) {
  out.data = nullptr;
  out.offset = NxIDX_DATA_DIRECT;
  out.length = key.length;
  if (key.length == 0 || key.data == nullptr) return 0;
  const u8* source = static_cast<const u8*>(key.data);
  if (key.offset != NxIDX_DATA_DIRECT) {
    // Never read past the bytes the file holds at that place.
    u32 available = key.length;
    // The variable carries the wanted length in and the number of bytes present out.
    source = static_cast<MemFile*>(key.data)->GetPtr(static_cast<int>(key.offset), &available);
    if (source == nullptr || available < key.length) return ERR_NX_INTERNAL_ERROR;
  }
  void* copy = mmNxmalloc(key.length);  // calls the out-of-memory handler
  if (copy == nullptr) return ERR_NX_MEMORY;
  std::memcpy(copy, source, key.length);
  out.data = copy;
  return 0;
}

// Fills the single slot once and refuses while it holds data; replacing a key goes through
// ReplaceKey.
int NxSimpleIndexDataStream::AppendKey(void* data, u32 offset, u32 length) {
  if (first_.data != nullptr) return ERR_NX_INTERNAL_ERROR;
  NxIndexData key{data, offset, length};
  if (responsible_ == 0) {
    first_ = key;
    return 0;
  }
  // Copying into a local first leaves first_ unchanged when the copy fails.
  NxIndexData copy;
  const int rc = CopyBytes(key, copy);
  if (rc < 0) return rc;
  first_ = copy;
  return 0;
}

int NxSimpleIndexDataStream::ReplaceKey(void* data, u32 offset, u32 length) {
  if (responsible_ == 0) {
    first_ = NxIndexData{data, offset, length};
    return 0;
  }
  // The slot must be emptied first because AppendKey refuses a filled one. The new bytes must
  // therefore not lie within the old key.
  first_.Free();
  // Free keeps the length, and a failing AppendKey would otherwise leave the old length beside
  // null data.
  first_.length = 0;
  return AppendKey(data, offset, length);
}

int NxSimpleIndexDataStream::Get(void*& data, u32& length, u32 index) const {
  if (index != 0) return ERR_NX_INTERNAL_ERROR;
  // The caller gets the stream's own address, not a copy, and gets null with code 0 when the
  // stream is empty.
  data = first_.Address();
  length = first_.length;
  return 0;
}

int NxSimpleIndexDataStream::Set(const void* data, u32 length, u32 index) {
  if (index != 0) return ERR_NX_INTERNAL_ERROR;
  if (responsible_ != 0) return Append(data, length);
  first_ = NxIndexData{const_cast<void*>(data), NxIDX_DATA_DIRECT, length};
  return 0;
}

int NxSimpleIndexDataStream::Set(MemFile* file, u32 offset, u32 length, u32 index) {
  if (index != 0) return ERR_NX_INTERNAL_ERROR;
  return ReplaceKey(file, offset, length);
}

int NxSimpleIndexDataStream::SetLength(u32 length, u32 index) {
  if (index != 0) return ERR_NX_INTERNAL_ERROR;
  // Only the recorded length changes; no bytes are allocated or moved, so it must not exceed what
  // the key really has.
  first_.length = length;
  return 0;
}

int NxSimpleIndexDataStream::Append(const void* data, u32 length) {
  return AppendKey(const_cast<void*>(data), NxIDX_DATA_DIRECT, length);
}

int NxSimpleIndexDataStream::Append(MemFile* file, u32 offset, u32 length) {
  return AppendKey(file, offset, length);
}

// Judged by the pointer, so a responsible stream given a key of length 0 still counts none.
u32 NxSimpleIndexDataStream::GetCount() const { return first_.data != nullptr ? 1 : 0; }

NxIndexDataStream* NxSimpleIndexDataStream::Copy() {
  auto* copy = new (std::nothrow) NxSimpleIndexDataStream(1);
  if (copy == nullptr) {
    NxCallMemoryHandler(sizeof(NxSimpleIndexDataStream));
    return nullptr;
  }
  if (responsible_ != 0) {
    copy->first_ = first_;  // the bytes change hands
    // Without this both destructors would free the same bytes. This stream can still read its key,
    // but only while the copy keeps it.
    responsible_ = 0;
    return copy;
  }
  if (CopyBytes(first_, copy->first_) < 0) {
    delete copy;
    return nullptr;
  }
  return copy;
}

// --- The multiple stream ------------------------------------------------------

NxMultipleIndexDataStream::NxMultipleIndexDataStream(u16 responsible, const void* data,
                                                     u32 length)
    : NxSimpleIndexDataStream(responsible) {
  // The base part starts empty and takes the key here. On failure count_ is not raised, so the
  // stream reports no keys.
  if (AppendKey(const_cast<void*>(data), NxIDX_DATA_DIRECT, length) == 0) count_ = 1;
}

NxMultipleIndexDataStream::NxMultipleIndexDataStream(u16 responsible, MemFile* file, u32 offset,
                                                     u32 length)
    : NxSimpleIndexDataStream(responsible) {
  if (AppendKey(file, offset, length) == 0) count_ = 1;
}

NxMultipleIndexDataStream::~NxMultipleIndexDataStream() {
  if (responsible_ != 0) {
    // Starts at 1 because key 0 sits in first_, which the base destructor frees. The records must
    // be read before items_ is deleted, as they hold the only pointers to these keys.
    for (u32 i = 1; i < count_; ++i) {
      NxIndexData key;
      if (ReadItem(i, key)) key.Free();
    }
  }
  delete items_;
}

// Key n is stored in record n - 1, since key 0 has no record: key 1 starts at byte 0 and key 3 at
// twice kItemSize. A short read gives false and leaves key untouched.
bool NxMultipleIndexDataStream::ReadItem(u32 index, NxIndexData& key) const {
  if (items_ == nullptr || index == 0) return false;
  u8 item[kItemSize];
  if (items_->Get(item, static_cast<int>((index - 1) * kItemSize), kItemSize) !=
      static_cast<int>(kItemSize)) {
    return false;
  }
  // The pointer takes bytes 0 to 7, the offset 8 to 11 and the length 12 to 15, the same layout
  // WriteItem uses.
  std::memcpy(&key.data, item, 8);
  std::memcpy(&key.offset, item + 8, 4);
  std::memcpy(&key.length, item + 12, 4);
  return true;
}

// Needs items_ to exist and index to be at least 1, because index - 1 would wrap for 0.
bool NxMultipleIndexDataStream::WriteItem(u32 index, const NxIndexData& key) {
  u8 item[kItemSize];
  std::memcpy(item, &key.data, 8);
  std::memcpy(item + 8, &key.offset, 4);
  std::memcpy(item + 12, &key.length, 4);
  return items_->Put(item, static_cast<int>((index - 1) * kItemSize), kItemSize) ==
         static_cast<int>(kItemSize);
}

int NxMultipleIndexDataStream::Get(void*& data, u32& length, u32 index) const {
  // Copy relies on this error to end its loop after the last key.
  if (index >= count_) return ERR_NX_RANGE;
  if (index == 0) return NxSimpleIndexDataStream::Get(data, length, 0);
  NxIndexData key;
  if (!ReadItem(index, key)) return ERR_NX_INTERNAL_ERROR;
  data = key.Address();
  length = key.length;
  return 0;
}

int NxMultipleIndexDataStream::Set(const void* data, u32 length, u32 index) {
  // The cast only carries the pointer to the other overload. The direct offset marks it as plain
  // memory, so it is not used as a MemFile.
  return Set(static_cast<MemFile*>(const_cast<void*>(data)), NxIDX_DATA_DIRECT, length, index);
}

int NxMultipleIndexDataStream::Set(MemFile* file, u32 offset, u32 length, u32 index) {
  if (index >= count_) return ERR_NX_RANGE;
  if (index == 0) return ReplaceKey(file, offset, length);
  NxIndexData old;
  if (!ReadItem(index, old)) return ERR_NX_INTERNAL_ERROR;
  NxIndexData key{file, offset, length};
  if (responsible_ != 0) {
    // The new bytes are copied before the old key is freed, so a failed copy leaves the old key in
    // place and the source may even be part of it.
    const int rc = CopyBytes(NxIndexData{file, offset, length}, key);
    if (rc < 0) return rc;
    old.Free();
  }
  if (!WriteItem(index, key)) {
    if (responsible_ != 0) key.Free();
    return ERR_NX_MEMORY;
  }
  return 0;
}

int NxMultipleIndexDataStream::SetLength(u32 length, u32 index) {
  if (index >= count_) return ERR_NX_RANGE;
  if (index == 0) return NxSimpleIndexDataStream::SetLength(length, 0);
  NxIndexData key;
  if (!ReadItem(index, key)) return ERR_NX_INTERNAL_ERROR;
  // As for the first key, only the recorded length changes; the pointer and offset are written
  // back as read.
  key.length = length;
  return WriteItem(index, key) ? 0 : ERR_NX_MEMORY;
}

int NxMultipleIndexDataStream::Append(const void* data, u32 length) {
  return AppendItem(const_cast<void*>(data), NxIDX_DATA_DIRECT, length);
}

int NxMultipleIndexDataStream::Append(MemFile* file, u32 offset, u32 length) {
  return AppendItem(file, offset, length);
}

// The first key goes to first_, and the record file is created with the second, so a stream of one
// key needs no file. Three appends to an empty stream fill first_, record 0 and record 1.
int NxMultipleIndexDataStream::AppendItem(void* data, u32 offset, u32 length) {
  if (count_ == 0) {
    const int rc = AppendKey(data, offset, length);
    if (rc < 0) return rc;
    count_ = 1;
    return 0;
  }
  if (items_ == nullptr) {
    items_ = new (std::nothrow) MemFile(256, 128);
    if (items_ == nullptr) {
      NxCallMemoryHandler(sizeof(MemFile));
      return ERR_NX_MEMORY;
    }
  }
  NxIndexData key{data, offset, length};
  if (responsible_ != 0) {
    const int rc = CopyBytes(NxIndexData{data, offset, length}, key);
    if (rc < 0) return rc;
  }
  // count_ is the index of the new key: with two keys present it gets index 2 and thus record 1.
  if (!WriteItem(count_, key)) {
    // No record refers to the copy, so it has to be freed here.
    if (responsible_ != 0) key.Free();
    return ERR_NX_MEMORY;
  }
  // Raised last, so that a failed append leaves the visible keys as they were.
  ++count_;
  return 0;
}

// Counts appended keys rather than looking at the data, so a key of length 0 counts here, unlike
// in the simple stream.
u32 NxMultipleIndexDataStream::GetCount() const { return count_; }

NxIndexDataStream* NxMultipleIndexDataStream::Copy() {
  // A responsible stream hands its key pointers over; otherwise the copy
  // makes its own bytes as it appends.
  const bool handOver = responsible_ != 0;
  // When handing over, the copy starts without responsibility, so its Append stores the pointers
  // instead of duplicating the bytes.
  auto* copy = new (std::nothrow) NxMultipleIndexDataStream(handOver ? 0 : 1);
  if (copy == nullptr) {
    NxCallMemoryHandler(sizeof(NxMultipleIndexDataStream));
    return nullptr;
  }
  void* data = nullptr;
  u32 length = 0;
  for (u32 i = 0; Get(data, length, i) == 0; ++i) {
    if (copy->Append(data, length) < 0) {
      delete copy;  // not yet responsible for handed-over pointers
      return nullptr;
    }
  }
  // Ownership moves only after every key has been appended. Until then this stream still frees the
  // bytes, and deleting a half-filled copy does not touch them.
  if (handOver) {
    copy->SetResponsible();
    responsible_ = 0;
  }
  return copy;
}

// --- The key-stream container -------------------------------------------------

NxIndexDataStreamContainer::~NxIndexDataStreamContainer() = default;
// The methods that report a code refuse with ERR_NX_NOT_IMPL, while those returning a pointer or a
// number answer null or 0.
int NxIndexDataStreamContainer::AddData(const NxRef&, NxIndexDataStream*) {
  return ERR_NX_NOT_IMPL;
}
// The stream argument is left as it was, here and in FindData, so the code has to be tested before
// it is used.
int NxIndexDataStreamContainer::RemoveData(const NxRef&, NxIndexDataStream*&) {
  return ERR_NX_NOT_IMPL;
}
int NxIndexDataStreamContainer::FindData(const NxRef&, NxIndexDataStream*&) {
  return ERR_NX_NOT_IMPL;
}
NxRef* NxIndexDataStreamContainer::GetData(const NxRef&) const { return nullptr; }
u32 NxIndexDataStreamContainer::GetNumData() const { return 0; }
NxRef* NxIndexDataStreamContainer::GetData(u32) const { return nullptr; }
const NxIndexSpec* NxIndexDataStreamContainer::GetIndexSpec() const { return nullptr; }
