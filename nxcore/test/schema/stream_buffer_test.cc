// The stream buffer of basic types that convert their values themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inc/nxblob.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxstreambuffer.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"

namespace {

// A record buffer over plain memory: values are stored in the type
// manager's record form at the position, which advances.
class MemoryBuffer : public NxBuffer {
 public:
  // The first 4096 bytes exist up front and are zero; Put enlarges the vector only when a value
  // would run past its end. The position comes from the base class and is shared by Put and Get.
  MemoryBuffer() : NxBuffer(nullptr, NxFLAT), bytes(4096, 0) {}
  NxPersClassBuffer* GetPCBuf() override { return nullptr; }
  int Put(void* value, char typeId, int count) override {
    // The record length is asked for before storing because Store writes through a raw pointer, so
    // the room must be there first. The position then moves by what Store reports, not by this
    // estimate.
    const u32 n = types_.DiskLenGet(typeId, value, NX_FORMAT_RECORD, static_cast<u32>(count));
    if (position_ + n > bytes.size()) bytes.resize(position_ + n);
    const u32 stored = types_.Store(typeId, bytes.data() + position_, value, NX_FORMAT_RECORD,
                                    static_cast<u32>(count));
    position_ += stored;
    written += stored;
    return static_cast<int>(stored);
  }
  int Get(void* value, char typeId, int count) override {
    // Reads from wherever the position stands, so a test must call SetPos(0) after its puts to
    // read them back.
    const u32 read = types_.Load(typeId, value, bytes.data() + position_, NX_FORMAT_RECORD,
                                 static_cast<u32>(count));
    position_ += read;
    return static_cast<int>(read);
  }

  std::vector<u8> bytes;
  // Only Put changes this total and it only adds, so moving the position back does not hide an
  // earlier write.
  u32 written = 0;

 private:
  NxTypeMgr types_{5};
};

// Hands back the caller's own object, so the type must outlive the stream built on it. The tests
// declare the types before the streams for that reason.
NxMetaBasicType* Basic(NxMetaBasicType& type, char id) {
  type.SetTypeId(static_cast<u8>(id));
  return &type;
}

// All three streams share one buffer, so a single byte count and position speak for every call
// below.
TEST(StreamBuffer, EachStoredTypeGoesOnlyThroughItsOwnOperations) {
  NxMetaBasicType string, boolean, blob;
  MemoryBuffer buffer;
  NxStreamBuffer toString(&buffer, Basic(string, NxSTRING_T));
  NxStreamBuffer toBoolean(&buffer, Basic(boolean, NxBOOLEAN_T));
  NxStreamBuffer toBlob(&buffer, Basic(blob, NxBLOB_T));
  const unsigned char bytes[] = {1, 2, 3};
  EXPECT_EQ(ERR_NX_TYPE_MISMATCH, toBoolean.Put(NxString("x")));
  EXPECT_EQ(ERR_NX_TYPE_MISMATCH, toBlob.FlushedPut(NxString("x")));
  EXPECT_EQ(ERR_NX_TYPE_MISMATCH, toString.Put(NxBoolean(1)));
  EXPECT_EQ(ERR_NX_TYPE_MISMATCH, toString.FlushedPut(bytes, 3));
  NxString s;
  NxBoolean b;
  // The length matches the room in out, so a lack of room cannot be the reason for the refusal.
  unsigned int length = 3;
  unsigned char out[3] = {};
  EXPECT_EQ(ERR_NX_TYPE_MISMATCH, toBlob.Get(s));
  EXPECT_EQ(ERR_NX_TYPE_MISMATCH, toString.Get(b));
  EXPECT_EQ(ERR_NX_TYPE_MISMATCH, toBoolean.Get(out, length));
  // Nothing was written by any refused call.
  EXPECT_EQ(0u, buffer.written);
  // An unmoved position also shows that the refused gets consumed nothing.
  EXPECT_EQ(0u, buffer.GetPos());
}

// The values lie one after another in a single buffer, so they must be read in the order they were
// put.
TEST(StreamBuffer, ValuesComeBackAsTheyWerePut) {
  NxMetaBasicType string, boolean, blob;
  MemoryBuffer buffer;
  NxStreamBuffer toString(&buffer, Basic(string, NxSTRING_T));
  NxStreamBuffer toBoolean(&buffer, Basic(boolean, NxBOOLEAN_T));
  NxStreamBuffer toBlob(&buffer, Basic(blob, NxBLOB_T));
  const unsigned char bytes[] = {9, 8, 7, 6};
  ASSERT_EQ(0, toString.FlushedPut(NxString("text")));
  ASSERT_EQ(0, toBoolean.FlushedPut(NxBoolean(1)));
  ASSERT_EQ(0, toBlob.FlushedPut(bytes, 4));
  // A zero-length blob is still put, so that the last Get below has an empty value to read.
  ASSERT_EQ(0, toBlob.FlushedPut(bytes, 0));
  ASSERT_EQ(0, buffer.SetPos(0));
  NxString s;
  ASSERT_EQ(0, toString.Get(s));
  EXPECT_TRUE(s == NxString("text"));
  // 77 is a marker: on a string stream GetLen reports success but leaves its argument as it was.
  unsigned int untouched = 77;
  EXPECT_EQ(0, toString.GetLen(untouched));
  EXPECT_EQ(77u, untouched);
  NxBoolean b;
  ASSERT_EQ(0, toBoolean.Get(b));
  EXPECT_EQ(NxBoolean::kTrue, b.value);
  unsigned int length = 0;
  // Asking for the length must not use up the value, since the Get after it still reads all four
  // bytes.
  ASSERT_EQ(0, toBlob.GetLen(length));
  EXPECT_EQ(4u, length);
  unsigned char out[4] = {};
  ASSERT_EQ(0, toBlob.Get(out, length));
  EXPECT_EQ(4u, length);
  EXPECT_EQ(0, std::memcmp(out, bytes, 4));
  // An empty blob copies nothing.
  length = 0;
  ASSERT_EQ(0, toBlob.Get(nullptr, length));
  EXPECT_EQ(0u, length);
}

TEST(StreamBuffer, ABlobLongerThanTheRoomCopiesNothing) {
  NxMetaBasicType blob;
  MemoryBuffer buffer;
  NxStreamBuffer stream(&buffer, Basic(blob, NxBLOB_T));
  const unsigned char bytes[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(0, stream.FlushedPut(bytes, 5));
  ASSERT_EQ(0, buffer.SetPos(0));
  // 0xEE occurs nowhere in the stored bytes 1 to 5, so even a partial copy would show.
  unsigned char room[3] = {0xEE, 0xEE, 0xEE};
  unsigned int length = 3;
  EXPECT_EQ(ERR_NX_OVERFLOW, stream.Get(room, length));
  // The length goes in as the room, 3, and comes back as the stored length, 5, which tells a
  // caller how much room to bring.
  EXPECT_EQ(5u, length);
  for (unsigned char c : room) EXPECT_EQ(0xEE, c);
}

// The unflushed byte form answers "not implemented" even on a string stream, whereas FlushedPut of
// bytes on such a stream is a type mismatch.
TEST(StreamBuffer, WideAndUnflushedByteFormsAreNotImplemented) {
  NxMetaBasicType string;
  MemoryBuffer buffer;
  NxStreamBuffer stream(&buffer, Basic(string, NxSTRING_T));
  const unsigned char bytes[] = {1};
  EXPECT_EQ(ERR_NX_NOT_IMPL, stream.Put(L"wide"));
  EXPECT_EQ(ERR_NX_NOT_IMPL, stream.FlushedPut(L"wide"));
  EXPECT_EQ(ERR_NX_NOT_IMPL, stream.Put(bytes, 1));
  EXPECT_EQ(0u, buffer.written);
}

}  // namespace
