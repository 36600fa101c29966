// Index key streams: the key rules of the simple and multiple streams,
// ownership (copies, hand-over on Copy, freeing once), keys inside memory
// files, chains by name, and the container interface's defaults.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/tools/memfile.h"

namespace {

// Tells three outcomes apart: a refused index gives the marker text, null data an empty string,
// and otherwise the key is cut by its length, since keys need no terminating zero. The null test
// keeps a null pointer out of the string constructor.
std::string KeyAt(const NxIndexDataStream& s, u32 i) {
  void* data = nullptr;
  u32 length = 0;
  if (s.Get(data, length, i) != 0) return "<error>";
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), length);
}

// Reads up to GetCount, so an empty key in a simple stream, which is not counted, does not show up
// here.
std::vector<std::string> Keys(const NxIndexDataStream& s) {
  std::vector<std::string> out;
  for (u32 i = 0; i < s.GetCount(); ++i) out.push_back(KeyAt(s, i));
  return out;
}

// The rules for count and index are the same whether or not the stream owns its key, so both kinds
// run through the same steps.
TEST(SimpleIndexDataStream, HoldsOneKeyAndRefusesOtherIndexes) {
  for (u16 responsible : {0, 1}) {
    SCOPED_TRACE(responsible);
    NxSimpleIndexDataStream s(responsible);
    EXPECT_EQ(s.GetCount(), 0u);
    // Pointer and length start with values no empty stream would give, so the checks below prove
    // that Get wrote both.
    void* data = reinterpret_cast<void*>(1);
    u32 length = 99;
    ASSERT_EQ(s.Get(data, length, 0), 0);  // a new stream holds no key
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    ASSERT_EQ(s.Append("abc", 3), 0);
    EXPECT_EQ(s.GetCount(), 1u);
    // The second key is refused, not swapped in: the first one is still there afterwards.
    EXPECT_EQ(s.Append("def", 3), ERR_NX_INTERNAL_ERROR);
    EXPECT_EQ(KeyAt(s, 0), "abc");
    EXPECT_EQ(s.Get(data, length, 1), ERR_NX_INTERNAL_ERROR);
    EXPECT_EQ(s.Set("x", 1, 1), ERR_NX_INTERNAL_ERROR);
    EXPECT_EQ(s.SetLength(1, 1), ERR_NX_INTERNAL_ERROR);
    // The length comes first and the index second: key 0 is cut from 3 bytes to 2, "abc" to "ab".
    ASSERT_EQ(s.SetLength(2, 0), 0);
    EXPECT_EQ(KeyAt(s, 0), "ab");
  }
}

TEST(SimpleIndexDataStream, ResponsibleStreamsCopyAndOthersPoint) {
  char buffer[] = "key";
  NxSimpleIndexDataStream owning(1, buffer, 3);
  NxSimpleIndexDataStream pointing(0, buffer, 3);
  // Changed after both streams were made: the responsible one copied the bytes and still reads
  // "key", the other one points here and reads "Key".
  buffer[0] = 'K';
  EXPECT_EQ(KeyAt(owning, 0), "key");
  EXPECT_EQ(KeyAt(pointing, 0), "Key");

  // A responsible Set(pointer) is an append and so refused while a key is
  // held; the memory-file form replaces the key with a copy.
  EXPECT_EQ(owning.Set("new", 3, 0), ERR_NX_INTERNAL_ERROR);
  // With NxIDX_DATA_DIRECT the argument is the address of the key bytes themselves and not a file,
  // hence the cast. Two bytes are taken from the changed buffer, which gives "Ke".
  ASSERT_EQ(owning.Set(reinterpret_cast<MemFile*>(buffer), NxIDX_DATA_DIRECT, 2, 0), 0);
  EXPECT_EQ(KeyAt(owning, 0), "Ke");
  // A stream that is not responsible only moves its pointer, so it accepts this while holding a
  // key. The new bytes must outlive the stream, as this literal does.
  ASSERT_EQ(pointing.Set("new", 3, 0), 0);
  EXPECT_EQ(KeyAt(pointing, 0), "new");
}

TEST(SimpleIndexDataStream, AnEmptyKeyIsNullDataAndCountsNothing) {
  NxSimpleIndexDataStream s(1);
  // The length decides, not the pointer: with length 0 the text is dropped and the call still
  // succeeds.
  ASSERT_EQ(s.Append("ignored", 0), 0);
  void* data = reinterpret_cast<void*>(1);
  u32 length = 5;
  ASSERT_EQ(s.Get(data, length, 0), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(s.GetCount(), 0u);
}

TEST(MultipleIndexDataStream, KeysInOrderAndIndexesPastTheCountRefused) {
  NxMultipleIndexDataStream s(1);
  for (const char* k : {"one", "two", "three"}) ASSERT_EQ(s.Append(k, std::strlen(k)), 0);
  EXPECT_EQ(s.GetCount(), 3u);
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"one", "two", "three"}));
  void* data = nullptr;
  u32 length = 0;
  // With three keys, index 3 is the first one past the end. The multiple stream answers with a
  // range error where the simple stream gives an internal error.
  EXPECT_EQ(s.Get(data, length, 3), ERR_NX_RANGE);
  EXPECT_EQ(s.Set("x", 1, 3), ERR_NX_RANGE);
  EXPECT_EQ(s.SetLength(1, 3), ERR_NX_RANGE);

  ASSERT_EQ(s.Set("TWO", 3, 1), 0);  // a responsible stream frees the old copy
  // The new key may be longer than the old one, here 4 bytes for 3, and its neighbours keep their
  // places.
  ASSERT_EQ(s.Set("ONE!", 4, 0), 0);
  // Length 2 for the key at index 2: "three" becomes "th".
  ASSERT_EQ(s.SetLength(2, 2), 0);
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"ONE!", "TWO", "th"}));
}

// The file holds 12 bytes: a at 0 to 3, b at 4 to 7, c at 8 to 11. Keys are given by offset and
// length.
TEST(MultipleIndexDataStream, KeysInsideAMemoryFile) {
  MemFile file;
  ASSERT_EQ(file.Put(reinterpret_cast<const u8*>("aaaabbbbcccc"), 0, 12), 12);
  NxMultipleIndexDataStream pointing(0, &file, 0, 4);
  ASSERT_EQ(pointing.Append(&file, 8, 4), 0);
  NxMultipleIndexDataStream owning(1, &file, 4, 4);
  // Offset 10 plus length 4 is 14, beyond the 12 bytes. The refused key leaves no trace: the
  // stream ends up with two keys.
  EXPECT_EQ(owning.Append(&file, 10, 4), ERR_NX_INTERNAL_ERROR);  // past the file's end
  ASSERT_EQ(owning.Append(&file, 8, 2), 0);

  // Overwrites the c bytes in place once both streams have their keys. The pointing stream now
  // reads "XXXX", the owning one keeps the "cc" it copied.
  ASSERT_EQ(file.Put(reinterpret_cast<const u8*>("XXXX"), 8, 4), 4);
  EXPECT_EQ(Keys(pointing), (std::vector<std::string>{"aaaa", "XXXX"}));
  EXPECT_EQ(Keys(owning), (std::vector<std::string>{"bbbb", "cc"}));
}

// Copying hands a responsible stream's keys over: ASan reports a double
// free or a leak when either side frees wrongly.
TEST(IndexDataStreamCopy, ResponsibleSourceHandsItsKeysOver) {
  // On the heap so that the source can be destroyed before its copy.
  auto simple = std::make_unique<NxSimpleIndexDataStream>(1, "solo", 4);
  std::unique_ptr<NxIndexDataStream> simpleCopy(simple->Copy());
  ASSERT_NE(simpleCopy, nullptr);
  // The source gives up ownership but can still read the key. From here on its pointer is good
  // only as long as the copy lives.
  EXPECT_EQ(simple->Responsible(), 0);
  EXPECT_EQ(simpleCopy->Responsible(), 1);
  void* a = nullptr;
  void* b = nullptr;
  u32 length = 0;
  ASSERT_EQ(simple->Get(a, length, 0), 0);
  ASSERT_EQ(simpleCopy->Get(b, length, 0), 0);
  EXPECT_EQ(a, b);  // the same bytes, freed once by the copy
  // The source goes first. If it still freed the key, the read through the copy in the next line
  // would touch freed memory.
  simple.reset();
  EXPECT_EQ(KeyAt(*simpleCopy, 0), "solo");

  auto multiple = std::make_unique<NxMultipleIndexDataStream>(1);
  for (const char* k : {"k0", "k1", "k2"}) ASSERT_EQ(multiple->Append(k, 2), 0);
  std::unique_ptr<NxIndexDataStream> copy(multiple->Copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(multiple->Responsible(), 0);
  EXPECT_EQ(copy->Responsible(), 1);
  multiple.reset();
  EXPECT_EQ(Keys(*copy), (std::vector<std::string>{"k0", "k1", "k2"}));
}

// With nothing to hand over, Copy duplicates the bytes, and the new stream is responsible for its
// duplicates.
TEST(IndexDataStreamCopy, ASourceThatOwnsNothingIsCopied) {
  char buffer[] = "xy";
  // Two keys of one byte each lie side by side in the buffer, so only the lengths keep "x" and "y"
  // apart.
  NxMultipleIndexDataStream s(0, buffer, 1);
  ASSERT_EQ(s.Append(buffer + 1, 1), 0);
  std::unique_ptr<NxIndexDataStream> copy(s.Copy());
  ASSERT_NE(copy, nullptr);
  // Shows whose bytes are whose: the source follows the change to "X", the copy keeps "x".
  buffer[0] = 'X';
  EXPECT_EQ(Keys(*copy), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"X", "y"}));
  EXPECT_EQ(copy->Responsible(), 1);
}

TEST(IndexDataStreamChain, FoundByNameSkippingUnnamedStreams) {
  NxString a("a"), b("b"), missing("c");
  NxSimpleIndexDataStream first(0), unnamed(0), second(0), third(0);
  // Appending a stream, unlike appending a key, links it to the end of the chain: first, unnamed,
  // second, third.
  ASSERT_EQ(first.Append(unnamed), 0);
  ASSERT_EQ(first.Append(second), 0);
  ASSERT_EQ(first.Append(third), 0);
  // Names are set after linking, so the search must read them when it is asked and not when a
  // stream is appended.
  second.SetName(&b);
  third.SetName(&a);
  first.SetName(&a);  // the stream itself is never its own next
  // A null name means the direct successor, named or not.
  EXPECT_EQ(first.GetNextDataStream(nullptr), &unnamed);
  EXPECT_EQ(first.GetNextDataStream(&b), &second);
  // The search starts behind the first stream, although that one has the same name, and passes the
  // unnamed stream and b to reach the third.
  EXPECT_EQ(first.GetNextDataStream(&a), &third);
  EXPECT_EQ(first.GetNextDataStream(&missing), nullptr);
}

TEST(IndexDataStreamContainer, TheInterfaceAnswersNotImplemented) {
  NxIndexDataStreamContainer container;
  NxRef ref;
  NxIndexDataStream* stream = nullptr;
  EXPECT_EQ(container.AddData(ref, nullptr), ERR_NX_NOT_IMPL);
  EXPECT_EQ(container.RemoveData(ref, stream), ERR_NX_NOT_IMPL);
  EXPECT_EQ(container.FindData(ref, stream), ERR_NX_NOT_IMPL);
  EXPECT_EQ(container.GetData(ref), nullptr);
  // The same question by position rather than by reference; both give null where the base class
  // has no data.
  EXPECT_EQ(container.GetData(0u), nullptr);
  EXPECT_EQ(container.GetNumData(), 0u);
  EXPECT_EQ(container.GetIndexSpec(), nullptr);
}

TEST(IndexKeyExtractor, TheGenericOneMakesResponsibleStreamsAndFillsFromObjects) {
  std::unique_ptr<NxIndexKeyExtractor> generic(GenericIndexExtractor());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->GetName(), "generic");
  EXPECT_TRUE(generic->FillsFromObject());
  EXPECT_FALSE(generic->FillsFromBuffer());
  NxIndexDataStream* stream = nullptr;
  ASSERT_EQ(generic->CreateKeyStream(stream), 0);
  // CreateKeyStream leaves the stream to its caller. Taken over at once, it is freed even if a
  // later assertion ends the test.
  std::unique_ptr<NxIndexDataStream> owned(stream);
  ASSERT_NE(dynamic_cast<NxMultipleIndexDataStream*>(stream), nullptr);
  EXPECT_EQ(stream->Responsible(), 1);
  // The typed null selects the form that fills from a class buffer. Its refusal agrees with
  // FillsFromBuffer, which answered false above.
  EXPECT_EQ(generic->FillKeyStream(static_cast<NxPersClassBuffer*>(nullptr), nullptr, nullptr,
                                   stream, nullptr, nullptr),
            ERR_NX_NOT_IMPL);
}

}  // namespace
