// The payload reader and writer: golden bytes of values and descriptors at
// the partner versions where their forms change, the stage and bound
// rules, absolute positions, memory-file blocks and hostile lengths.
#include "clientserver/nixo_com_job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "clientserver/test/allocation_probe.h"
#include "clientserver/test/job_test_support.h"
#include "inc/nxcomreg.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerrordetails.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxquery.h"
#include "inc/nxindexstream.h"
#include "inc/nxlock.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxvarray.h"

namespace {

// The string's leading short counts everything behind itself: code set, language, three
// characters, a zero and a closing 0xFF make 7. With that short and the two numbers the body has 2
// + 2 + 2 + 7 = 13 bytes.
TEST(Payload, TwoShortsAndAThreeCharacterStringTakeThirteenBytes) {
  JobPair p(0x1103);
  const u16 a = 0x0102, b = 0x0304;
  const NxString text("abc");
  ASSERT_EQ(0, p.W().PutData(&a, NxU2B_T, 1));
  ASSERT_EQ(0, p.W().PutData(&b, NxU2B_T, 1));
  ASSERT_EQ(0, p.W().PutData(&text, NxSTRING_T, 1));
  EXPECT_EQ(13u, p.WJob().BodyLength());
  // Code set and language are taken from the string itself, so the expected bytes do not depend on
  // the defaults in force where the test runs.
  EXPECT_EQ((Bytes{0x02, 0x01, 0x04, 0x03, 0x07, 0x00, text.GetCodeSet(), text.GetLanguage(),
                   'a', 'b', 'c', 0x00, 0xFF}),
            p.Body());

  u16 ra = 0, rb = 0;
  NxString rtext;
  ASSERT_EQ(0, p.R().GetData(&ra, NxU2B_T, 1));
  ASSERT_EQ(0, p.R().GetData(&rb, NxU2B_T, 1));
  ASSERT_EQ(0, p.R().GetData(&rtext, NxSTRING_T, 1));
  EXPECT_EQ(a, ra);
  EXPECT_EQ(b, rb);
  EXPECT_STREQ("abc", rtext.StrGet());
  // On the reading side BodyLength is what is left to read, so it has to be 0 once everything has
  // been taken.
  EXPECT_EQ(0u, p.RJob().BodyLength());
  // The body is used up: a further get is a protocol error.
  EXPECT_EQ(ERR_NXC_PROTOCOL, p.R().GetData(&ra, NxU2B_T, 1));
}

// Version 9 writes the depth in four bytes, later versions in two, and the lock type is added as
// one byte only from 0x33 on.
TEST(Payload, LockSpecificationFormsByPartnerVersion) {
  const struct {
    int partner;
    Bytes bytes;
  } cases[] = {
      {0x32, {0x10, 0x00, 0x03, 0x00}},
      {0x33, {0x10, 0x00, 0x03, 0x00, 0x01}},
      {9, {0x10, 0x00, 0x03, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    JobPair p(c.partner);
    const NxLockSpec lock(0x0010, NxDEEP, NxLK_PERS);
    ASSERT_EQ(0, p.W().PutData(&lock));
    EXPECT_EQ(c.bytes, p.Body());
    NxLockSpec read;
    ASSERT_EQ(0, p.R().GetData(&read));
    EXPECT_EQ(lock.mode, read.mode);
    EXPECT_EQ(NxDEEP, read.depth);
    // Where the form has no type byte, the reader must fall back to NxLK_NONPERS, so the
    // persistent lock that was written loses that property on the way to 0x32 and 9.
    EXPECT_EQ(c.partner > 0x32 ? NxLK_PERS : NxLK_NONPERS, read.type);
  }
}

// Up to 0x604 the origin shrinks to four bytes, for a body of 2 + 2 + 4 = 8. From 0x605 on the
// whole reference travels in 14 bytes, giving 18.
TEST(Payload, WatchSpecificationCarriesTheOriginByPartnerVersion) {
  NxWatchSpec watch(0x0005, NxSHALLOW);
  watch.originid.oid.L = 0x11223344;
  watch.originid.oid.H = 0x0102;
  watch.originid.D = NxRef::kOriginPart;
  {
    JobPair p(0x604);
    ASSERT_EQ(0, p.W().PutData(&watch));
    EXPECT_EQ((Bytes{0x05, 0x00, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11}), p.Body());
    NxWatchSpec read;
    ASSERT_EQ(0, p.R().GetData(&read));
    EXPECT_EQ(0x0005, read.mode);
    EXPECT_EQ(NxSHALLOW, read.depth);
    // The short form has the running number alone, as an origin id.
    EXPECT_EQ(0x11223344u, read.originid.oid.L);
    // The upper part 0x0102 was never sent, so the reader has to supply 0 for it and mark the id
    // as an origin part.
    EXPECT_EQ(0u, read.originid.oid.H);
    EXPECT_EQ(NxRef::kOriginPart, read.originid.D);
  }
  {
    JobPair p(0x605);
    ASSERT_EQ(0, p.W().PutData(&watch));
    EXPECT_EQ(18u, p.WJob().BodyLength());
    NxWatchSpec read;
    ASSERT_EQ(0, p.R().GetData(&read));
    // Compares the whole reference, including the upper part that the short form had to drop.
    EXPECT_EQ(watch.originid, read.originid);
    EXPECT_EQ(0x0102, read.originid.oid.H);
  }
}

// Three forms of the same id: the low 32 bits of the second number alone, both numbers with the
// second cut to 32 bits, and from 0x1100 on the full 64 bits. Below that version the upper half
// 0x11223344 is lost.
TEST(Payload, ClientIdFormsByPartnerVersion) {
  const NxClientId id(0xA1B2C3D4u, 0x1122334455667788ull);
  const struct {
    int partner;
    Bytes bytes;
    NxClientId read;
  } cases[] = {
      {0x35, {0x88, 0x77, 0x66, 0x55}, NxClientId(0, 0x55667788)},
      {0x10FF,
       {0xD4, 0xC3, 0xB2, 0xA1, 0x88, 0x77, 0x66, 0x55},
       NxClientId(0xA1B2C3D4u, 0x55667788)},
      {0x1100,
       {0xD4, 0xC3, 0xB2, 0xA1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
       id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    JobPair p(c.partner);
    ASSERT_EQ(0, p.W().PutDataCID(&id));
    EXPECT_EQ(c.bytes, p.Body());
    // Starts with 7 in both numbers, so a getter that skips a number its form does not carry would
    // be caught: for 0x35 the first one must become 0.
    NxClientId read(7, 7);
    ASSERT_EQ(0, p.R().GetDataCID(&read));
    EXPECT_EQ(c.read, read);
  }
}

// The same value 3 takes four bytes for version 9 and two from version 10 on. Writer and reader
// must choose by the same version, or the fields after it would shift by two bytes.
TEST(Payload, DepthModeIsShortFromVersionTenOn) {
  const struct {
    int partner;
    Bytes bytes;
  } cases[] = {{9, {0x03, 0, 0, 0}}, {10, {0x03, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    JobPair p(c.partner);
    ASSERT_EQ(0, p.W().PutData(NxDEEP));
    EXPECT_EQ(c.bytes, p.Body());
    // Starts at a depth other than the one sent, so NxDEEP can come only from the wire.
    NxDepthMode read = NxFLAT;
    ASSERT_EQ(0, p.R().GetData(read));
    EXPECT_EQ(NxDEEP, read);
  }
}

TEST(Payload, ParameterSetsTravelInOrderAndANullSetIsEmpty) {
  {
    JobPair p(0x1103);
    ASSERT_EQ(0, p.W().PutData(static_cast<const NxParameterSet*>(nullptr)));
    EXPECT_EQ((Bytes{0, 0, 0, 0}), p.Body());
    NxParameterSet read;
    // An entry that is already there shows that reading adds to the set and does not clear it. A
    // caller that wants only the received pairs must pass an empty set.
    read.Append("stale", "x", 1);
    ASSERT_EQ(0, p.R().GetData(&read));
    EXPECT_EQ(1u, read.GetNum());  // an empty set adds nothing
  }
  {
    JobPair p(0x1103);
    // The same name twice and an empty value: both entries must survive in their order, so the set
    // is not a map with unique names.
    NxParameterSet set;
    set.Append("host", "alpha", 1);
    set.Append("host", "", 1);
    ASSERT_EQ(0, p.W().PutData(&set));
    NxParameterSet read;
    ASSERT_EQ(0, p.R().GetData(&read));
    ASSERT_EQ(2u, read.GetNum());
    const std::string *name = nullptr, *value = nullptr;
    ASSERT_EQ(0, read.Element(0, name, value));
    EXPECT_EQ("host", *name);
    EXPECT_EQ("alpha", *value);
    ASSERT_EQ(0, read.Element(1, name, value));
    EXPECT_EQ("", *value);
  }
}

// Only the three leading shorts are pinned byte by byte. The other 14 of the 20 bytes are checked
// through the round trip, with a leap day as the date.
TEST(Payload, DictionaryVersionInformationRoundTrips) {
  JobPair p(0x1103);
  NxDictVersInfo info;
  info.revision = 0x0102;
  info.layoutVersion = 0x0304;
  info.indexVersion = 0x0506;
  info.creationTime = NxDateTime(2024, 2, 29, 23, 59, 58);
  ASSERT_EQ(0, p.W().PutDataDictVersInfo(&info));
  const Bytes body = p.Body();
  ASSERT_EQ(20u, body.size());
  EXPECT_EQ((Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}), Bytes(body.begin(), body.begin() + 6));
  NxDictVersInfo read;
  ASSERT_EQ(0, p.R().GetDataDictVersInfo(&read));
  EXPECT_TRUE(read == info);
}

// The stage gates and the body bound: a refused call changes nothing.
TEST(PayloadRules, PutsNeedAWritableJobAndGetsAReadableOne) {
  // Writer and reader are each asked for the operation that belongs to the other side. Body length
  // and position are checked afterwards, as an error code alone would not show a half-done call.
  JobPair p(0x1103);
  const u32 value = 5;
  ASSERT_EQ(0, p.W().PutData(&value, NxU4B_T, 1));
  u32 read = 0;
  EXPECT_EQ(ERR_NXC_PROTOCOL, p.W().GetData(&read, NxU4B_T, 1));
  EXPECT_EQ(4u, p.WJob().BodyLength());
  // 40 header bytes and the four bytes just written; the refused get has not moved the position.
  EXPECT_EQ(44u, p.W().GetPos());

  NxNixoComJob& r = p.R();
  EXPECT_EQ(ERR_NXC_PROTOCOL, r.PutData(&value, NxU4B_T, 1));
  EXPECT_EQ(4u, p.RJob().BodyLength());
  EXPECT_EQ(40u, r.GetPos());
  // The buffer still has 44 bytes, so the refused put added nothing at its end either.
  EXPECT_EQ(44, p.RJob().Data()->SizeGet());
}

// Four bytes are asked of a body of three. The call must not take the three that are there: the
// following two-byte get starts at the same place and reads 01 02 as 0x0201. A body that is too
// short gives ERR_NXC_DATA_LOST, while one already used up gives ERR_NXC_PROTOCOL.
TEST(PayloadRules, AGetPastTheBodyConsumesNothing) {
  JobPair p(0x1103);
  NxNixoComJob& r = p.ReaderOf({0x01, 0x02, 0x03});
  u32 four = 0xEEEEEEEE;
  EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetData(&four, NxU4B_T, 1));
  EXPECT_EQ(0xEEEEEEEEu, four);
  EXPECT_EQ(3u, p.RJob().BodyLength());
  EXPECT_EQ(40u, r.GetPos());
  u16 two = 0;
  EXPECT_EQ(0, r.GetData(&two, NxU2B_T, 1));
  EXPECT_EQ(0x0201, two);
}

// Absolute offsets count from the start of the message, header included, so 40 is the first body
// byte. This lets a writer put a placeholder first and fill it in once the value is known.
TEST(PayloadRules, AbsoluteWritesAndReadsLeaveThePositionAndTheBody) {
  JobPair p(0x1103);
  const u32 placeholder = 0, tail = 0x55;
  ASSERT_EQ(0, p.W().PutData(&placeholder, NxU4B_T, 1));
  ASSERT_EQ(0, p.W().PutData(&tail, NxU4B_T, 1));
  // Overwrites the placeholder in place. If the position moved back to 44, the next put would
  // destroy the tail.
  ASSERT_EQ(0, p.W().Write(40u, 0xABCDu));
  EXPECT_EQ(48u, p.W().GetPos());
  EXPECT_EQ(8u, p.WJob().BodyLength());

  NxNixoComJob& r = p.R();
  u32 at = 0;
  ASSERT_EQ(0, r.Read(44u, at));
  EXPECT_EQ(0x55u, at);
  EXPECT_EQ(40u, r.GetPos());
  EXPECT_EQ(8u, p.RJob().BodyLength());
  // The whole message still reads: the absolute read took nothing of it.
  u32 first = 0, second = 0;
  EXPECT_EQ(0, r.GetData(&first, NxU4B_T, 1));
  EXPECT_EQ(0, r.GetData(&second, NxU4B_T, 1));
  EXPECT_EQ(0xABCDu, first);
  EXPECT_EQ(0x55u, second);
  // The buffer ends at 48, and four bytes from 46 would reach 50.
  EXPECT_EQ(ERR_NX_RANGE, r.Read(46u, at));  // past the buffer
  // Both values have been read, so not even one byte is left to skip.
  EXPECT_EQ(ERR_NX_RANGE, r.Skip(1));
}

// A block travels as a four-byte length and its bytes. The last argument is an offset in the
// memory file, of the source when putting and of the target when getting.
TEST(PayloadRules, MemoryFileBlocks) {
  MemFile source(0, 8);
  source.Put(reinterpret_cast<const u8*>("xxhello"), 0, 7);
  {
    JobPair p(0x1103);
    ASSERT_EQ(0, p.W().PutDataMf(&source, 5, 2));
    EXPECT_EQ((Bytes{5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}), p.Body());
    // Six bytes from offset 2 would end at 8, but the source holds only seven.
    EXPECT_EQ(ERR_NX_RANGE, p.W().PutDataMf(&source, 6, 2));  // beyond the source
    MemFile target(0, 8);
    target.Put(reinterpret_cast<const u8*>("ab"), 0, 2);
    u32 length = 0;
    // Writes from offset 2 on, so the two bytes already in the target stay in front of the
    // received ones.
    ASSERT_EQ(0, p.R().GetDataMf(&target, length, 2));
    EXPECT_EQ(5u, length);
    EXPECT_EQ((Bytes{'a', 'b', 'h', 'e', 'l', 'l', 'o'}), FileBytes(&target));
  }
  {
    // Announced longer than the body: nothing copied, nothing consumed.
    JobPair p(0x1103);
    // The block claims six bytes and five follow. The second call meets the same state as the
    // first, so it also proves that the first one consumed nothing, not even the length.
    NxNixoComJob& r = p.ReaderOf({6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'});
    MemFile target(0, 8);
    u32 length = 99;
    EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetDataMf(&target, length, 0));
    EXPECT_EQ(ERR_NXC_DATA_LOST, r.StealDataMf(&target, length));
    EXPECT_EQ(99u, length);
    EXPECT_EQ(0, target.SizeGet());
    EXPECT_EQ(9u, p.RJob().BodyLength());
  }
}

// When the block is all that is left of the body, its storage can pass to the target without a
// copy. The test compares addresses, since equal contents would not tell a move from a copy.
TEST(PayloadRules, StealingTheWholeRestHandsTheReceivedBufferOver) {
  JobPair p(0x1103);
  NxNixoComJob& r = p.ReaderOf({3, 0, 0, 0, 'x', 'y', 'z'});
  // Offset 44 is the first byte behind the 40 header bytes and the four-byte length. The address
  // has to be noted before the call, because the job gives its storage away.
  const u8* block = p.RJob().Data()->GetPtr(44);
  MemFile target(0, 8);
  u32 length = 0;
  ASSERT_EQ(0, r.StealDataMf(&target, length));
  EXPECT_EQ(3u, length);
  // Looked up at the target's own position, since the block need not begin at offset 0 of the
  // storage taken over. Users of a stolen block must start from Position() as well.
  EXPECT_EQ(block, target.GetPtr(static_cast<int>(target.Position())));  // same storage
  EXPECT_EQ(0, std::memcmp(target.GetPtr(static_cast<int>(target.Position())), "xyz", 3));
  EXPECT_EQ(0u, p.RJob().BodyLength());
}

// Two bytes follow the block, so the job still needs its buffer and the block has to be copied
// out.
TEST(PayloadRules, StealingPartOfTheRestCopiesAndATargetMustBeAtItsStart) {
  JobPair p(0x1103);
  NxNixoComJob& r = p.ReaderOf({2, 0, 0, 0, 'x', 'y', 0x07, 0x00});
  MemFile moved(0, 8);
  moved.Put(reinterpret_cast<const u8*>("ab"), 0, 2);
  u32 none = 0;
  // A position of 1 is enough to have the target refused. The refusal must not consume the block,
  // as the next call reads it into a fresh target.
  moved.Seek(1, NxMF_START, &none);
  u32 length = 0;
  EXPECT_EQ(ERR_NX_ILLEGAL_USAGE, r.StealDataMf(&moved, length));
  MemFile target(0, 8);
  ASSERT_EQ(0, r.StealDataMf(&target, length));
  EXPECT_EQ((Bytes{'x', 'y'}), FileBytes(&target));
  // The job's storage is still in place and differs from the target's, which rules out a handover.
  EXPECT_NE(p.RJob().Data()->GetPtr(44), target.GetPtr(0));
  u16 after = 0;
  EXPECT_EQ(0, r.GetData(&after, NxU2B_T, 1));
  EXPECT_EQ(7, after);
}

// Lengths and counts from the wire are held against the rest of the body
// before anything is made of them; the target stays as it was.
TEST(PayloadRules, HostileLengthsAndCountsAreRefused) {
  // Each length or count claims more than follows it. The second string row is the closest miss:
  // it announces 5 and four bytes follow.
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"string length past the body", {0xFF, 0xFF, 0, 0, 'a'}},
      {"string length one past", {0x05, 0x00, 0, 0, 'a', 0x00}},
      {"parameter count 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0}},
      {"parameter count past the body", {0x03, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobPair p(0x1103);
    NxNixoComJob& r = p.ReaderOf(c.body);
    // The first letter of the row's name selects the getter: names that begin with s are read as a
    // string, the others as a parameter set. A new row has to be named accordingly.
    if (c.name[0] == 's') {
      NxString text("kept");
      EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetData(&text, NxSTRING_T, 1));
      EXPECT_STREQ("kept", text.StrGet());
    } else {
      NxParameterSet set;
      EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetData(&set));
      EXPECT_EQ(0u, set.GetNum());
    }
    // The length or count itself is not consumed either, so the job stands exactly where it was
    // before the call.
    EXPECT_EQ(c.body.size(), p.RJob().BodyLength());
    EXPECT_EQ(40u, r.GetPos());
  }
}

// The first string is valid, with a length of 4 and four bytes behind it, while the second claims
// 9 with two left. Filling while checking would already have replaced "one" when the second fails.
TEST(PayloadRules, AStringArrayIsCheckedWholeBeforeAnyIsFilled) {
  JobPair p(0x1103);
  NxNixoComJob& r = p.ReaderOf({0x04, 0x00, 0, 0, 'a', 'b', 0x09, 0x00, 0, 0});
  NxString texts[2] = {NxString("one"), NxString("two")};
  EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetData(texts, NxSTRING_T, 2));
  EXPECT_STREQ("one", texts[0].StrGet());
  EXPECT_STREQ("two", texts[1].StrGet());
}

TEST(PayloadRules, SetServiceAddressesTheJobToARegisteredObject) {
  // The object id needs more than 32 bits: cut to a u32, 0x100000002 would become 2 and the
  // comparison below would fail.
  struct Service : NxComReg {
    Service() : NxComReg(nullptr, NxSERVICE_BUCKET) { SetClRegId(0x100000002ull); }
    int GetName1(NxString&) override { return 0; }
  } service;
  JobPair p(0x1103);
  p.W().SetService(&service, 0x4004);
  u16 id = 0;
  u64 object = 0;
  p.WJob().GetComRegId(id, object);
  EXPECT_EQ(NxSERVICE_BUCKET, id);
  EXPECT_EQ(0x100000002ull, object);
  EXPECT_EQ(0x4004, p.WJob().ServiceCode());
}

}  // namespace

namespace {

// A u32 count comes first, then the elements without any separators, so three values take 4 + 3 *
// 4 = 16 bytes. An empty list is the count alone.
TEST(PayloadLists, FixedSizeValuesFollowTheirCount) {
  const struct {
    std::vector<u32> values;
    Bytes bytes;
  } cases[] = {
      {{1, 2, 0x01020304}, {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 3, 2, 1}},
      {{}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.size());
    JobPair p(0x1103);
    NxLList list(4, 0, nullptr);
    // Inserting at GetCount() appends. The address passed is that of the loop variable, so the
    // expected bytes come out only if the list copies the value.
    for (u32 v : c.values) list.Insert(list.GetCount(), &v);
    ASSERT_EQ(0, p.W().PutDataLList(&list, NxU4B_T));
    EXPECT_EQ(c.bytes, p.Body());
    NxLList read(4, 0, nullptr);
    ASSERT_EQ(0, p.R().GetDataLList(&read, NxU4B_T));
    ASSERT_EQ(c.values.size(), read.GetCount());
    for (u32 i = 0; i < read.GetCount(); ++i) {
      EXPECT_EQ(c.values[i], *static_cast<u32*>(read.Element(i)));
    }
  }
}

TEST(PayloadStreams, KeysTravelAndANullStreamIsOneShort) {
  {
    JobPair p(0x1103);
    ASSERT_EQ(0, p.W().PutDataStream(nullptr));
    EXPECT_EQ((Bytes{0, 0}), p.Body());
    NxIndexDataStream* read = reinterpret_cast<NxIndexDataStream*>(&p);  // must become null
    ASSERT_EQ(0, p.R().GetDataStream(read));
    EXPECT_EQ(nullptr, read);
  }
  {
    JobPair p(0x1103);
    NxMultipleIndexDataStream stream(1);
    stream.Append("ab", 2);
    stream.Append("xyz", 3);
    ASSERT_EQ(0, p.W().PutDataStream(&stream));
    // A leading short that is 0 only for a null stream, a u32 count of 2, and then each key with a
    // u32 length in front: 2 + 4 + 6 + 7 = 19 bytes.
    EXPECT_EQ((Bytes{2, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 3, 0, 0, 0, 'x', 'y', 'z'}),
              p.Body());
    NxIndexDataStream* read = nullptr;
    ASSERT_EQ(0, p.R().GetDataStream(read));
    ASSERT_NE(nullptr, read);
    ASSERT_EQ(2u, read->GetCount());
    void* data = nullptr;
    u32 length = 0;
    ASSERT_EQ(0, read->Get(data, length, 1));
    EXPECT_EQ(std::string("xyz"), std::string(static_cast<char*>(data), length));
    // The received buffer goes away; the stream keeps its own copies.
    p.RJob().Data()->InitializeWith(0, 0);
    ASSERT_EQ(0, read->Get(data, length, 0));
    EXPECT_EQ(std::string("ab"), std::string(static_cast<char*>(data), length));
    // GetDataStream makes the stream and the caller owns it.
    delete read;
  }
}

// ---- Queries -------------------------------------------------------------------------

Bytes QueueOf(const NxQuery& q) {
  // Copies the queue's bytes so that two queries can be compared by content. The const is cast
  // away only for the call of GetPtr; nothing is written.
  const MemQueue& queue = q.GetQueue();
  MemQueue& bytes = const_cast<MemQueue&>(queue);
  return Bytes(bytes.GetPtr(0), bytes.GetPtr(0) + queue.SizeGet());
}

// A chain written query by query and closed by id 0 is read back query by
// query with ids and queues as sent; the end marker is taken and the field
// after it reads.
TEST(PayloadQueries, AChainTravelsQueryByQueryAndEndsAtIdZero) {
  JobPair p(0x1103);
  // The two queries differ in id, notation and queue, so a reader that mixes them up or starts the
  // second at the wrong byte is noticed.
  NxQuery first(NxINFIX, 0x0A0B0C0D);
  ASSERT_EQ(0, first.SetConstant(1));
  NxQuery second(NxPREFIX, 77);
  ASSERT_EQ(0, second.SetConstant(0));
  ASSERT_EQ(0, second.SetBoolOp(NxAND));
  ASSERT_EQ(0, p.W().PutDataQry(&first));
  ASSERT_EQ(0, p.W().PutDataQry(&second));
  const u32 end = 0;
  const u16 after = 0x5151;
  // The end marker is a bare u32 of 0 where the next query's id would stand, which is why 0 cannot
  // serve as the id of a query in a chain.
  ASSERT_EQ(0, p.W().PutData(&end, NxU4B_T, 1));
  ASSERT_EQ(0, p.W().PutData(&after, NxU2B_T, 1));

  NxNixoComJob& r = p.R();
  const NxClassId cls(300, 2);
  NxGenericQuery* got = nullptr;
  ASSERT_EQ(0, r.GetDataQry(nullptr, cls, got));
  // Ownership goes to the unique_ptr at once, because got is reused as the output of the next
  // read.
  std::unique_ptr<NxGenericQuery> one(got);
  EXPECT_EQ(0x0A0B0C0Du, got->GetQueryId());
  EXPECT_FALSE(got->IsPrefix());
  EXPECT_EQ(QueueOf(first), QueueOf(*got));
  ASSERT_EQ(0, r.GetDataQry(nullptr, _NxNoClassId, got));
  std::unique_ptr<NxGenericQuery> two(got);
  EXPECT_EQ(77u, got->GetQueryId());
  EXPECT_TRUE(got->IsPrefix());
  EXPECT_EQ(QueueOf(second), QueueOf(*got));
  // Here ERR_NX_RANGE means the regular end of the chain and not damage. The marker's four bytes
  // are consumed, so the short behind it can be read next.
  EXPECT_EQ(ERR_NX_RANGE, r.GetDataQry(nullptr, _NxNoClassId, got));
  EXPECT_EQ(nullptr, got);
  u16 read = 0;
  EXPECT_EQ(0, r.GetData(&read, NxU2B_T, 1));
  EXPECT_EQ(after, read);
}

// A query whose queue length runs past the body or past the reader's limit,
// or whose head is cut, is refused, and nothing of the body is taken.
TEST(PayloadQueries, DamagedQueriesAreRefusedAndTakeNothing) {
  // A query's head is a four-byte id, one flag byte and a four-byte queue length. The limit is
  // tested before the body: 1, 0, 0, 1 is 0x01000001, one more than 16 MB, and gives ERR_NX_QUEUE
  // although the body is too short as well.
  struct Case {
    const char* name;
    Bytes body;
    int code;
  } cases[] = {
      {"queue longer than the body", {5, 0, 0, 0, 0, 100, 0, 0, 0, 1, 2, 3}, ERR_NX_QUEUE_EMPTY},
      {"queue length 0xFFFFFFFF", {5, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, ERR_NX_QUEUE},
      {"queue length past 16 MB", {5, 0, 0, 0, 0, 1, 0, 0, 1, 1}, ERR_NX_QUEUE},
      {"head cut after the flags", {5, 0, 0, 0, 0, 9, 0}, ERR_NX_QUEUE_EMPTY},
      {"id cut", {5, 0}, ERR_NX_QUEUE_EMPTY},
  };
  // A chain whose end marker never comes.
  JobPair whole(0x1103);
  NxQuery only(NxINFIX, 9);
  ASSERT_EQ(0, only.SetConstant(1));
  ASSERT_EQ(0, whole.W().PutDataQry(&only));
  NxGenericQuery* read = nullptr;
  ASSERT_EQ(0, whole.R().GetDataQry(nullptr, NxClassId(300, 2), read));
  delete read;
  // The body is empty at this point. A missing marker must give a different code from a proper
  // end, or a cut chain would pass for a complete one.
  EXPECT_EQ(ERR_NX_QUEUE_EMPTY, whole.R().GetDataQry(nullptr, _NxNoClassId, read));
  EXPECT_EQ(nullptr, read);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobPair p(0x1103);
    NxNixoComJob& r = p.ReaderOf(c.body);
    NxGenericQuery* got = nullptr;
    EXPECT_EQ(c.code, r.GetDataQry(nullptr, NxClassId(300, 2), got));
    EXPECT_EQ(nullptr, got);
    // Nothing is taken even when the id and the flags could be read, so the head is consumed only
    // together with its queue.
    EXPECT_EQ(c.body.size(), p.RJob().BodyLength());
    EXPECT_EQ(40u, r.GetPos());
  }
}

TEST(PayloadErrorDetails, ReceivedDetailsJoinTheThreadsListAndZeroClearsIt) {
  NxErrorDetails* mine = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  ASSERT_NE(nullptr, mine);
  // The list belongs to the thread and outlives a test, so entries from earlier tests are removed
  // before counting.
  mine->Clear();
  JobPair p(0x1103);
  // The fields go out one by one in the order the receiver expects: count, then for each detail
  // its code, originator and two strings.
  const u32 count = 1;
  const i32 code = ERR_NXC_PROTOCOL;
  NxRef originator;
  originator.oid.L = 42;
  const NxString texts[2] = {NxString("specific"), NxString("detail")};
  ASSERT_EQ(0, p.W().PutData(&count, NxU4B_T, 1));
  ASSERT_EQ(0, p.W().PutData(&code, NxINT_T, 1));
  ASSERT_EQ(0, p.W().PutData(&originator, NxREF_T, 1));
  ASSERT_EQ(0, p.W().PutData(texts, NxSTRING_T, 2));
  // There is no output argument: the details land in the list of the calling thread, which is the
  // one mine points to.
  ASSERT_EQ(0, NxReceiveErrorDetails(&p.R()));
  ASSERT_EQ(1u, mine->GetCount());
  EXPECT_EQ(ERR_NXC_PROTOCOL, mine->GetFirst()->_errorcode);
  EXPECT_EQ(42u, mine->GetFirst()->_originator.oid.L);
  EXPECT_STREQ("detail", mine->GetFirst()->_detail.StrGet());

  JobPair empty(0x1103);
  // A count of 0 is more than nothing to add: it removes the detail received above.
  NxNixoComJob& r = empty.ReaderOf({0, 0, 0, 0});
  ASSERT_EQ(0, NxReceiveErrorDetails(&r));
  EXPECT_EQ(0u, mine->GetCount());
}

// Counts from the wire, for every counted kind: a count the rest of the
// body cannot hold is refused before anything is sized or made, and no
// allocation is larger than the body.
TEST(PayloadRules, HostileCountsOfEveryCountedKind) {
  // Each reader returns the getter's code only if its target was left as required, and 1
  // otherwise. As 1 is not ERR_NXC_DATA_LOST, a single comparison in the loop checks both.
  struct Case {
    const char* name;
    Bytes body;
    int (*read)(NxNixoComJob&);
  } cases[] = {
      {"list count 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0},
       [](NxNixoComJob& r) {
         NxLList list(4, 0, nullptr);
         const int rc = r.GetDataLList(&list, NxU4B_T);
         // The capacity is checked as well as the count, since a list that had reserved room for
         // the claimed elements would still report a count of 0.
         return list.GetCount() == 0 && list.GetCurMaxCount() == 0 ? rc : 1;
       }},
      {"list count times element past the body", {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
       [](NxNixoComJob& r) {
         // The count of 3 is smaller than the eight bytes left, but 3 * 4 = 12 is not. The check
         // has to multiply by the element size.
         NxLList list(4, 0, nullptr);
         const int rc = r.GetDataLList(&list, NxU4B_T);
         return list.GetCount() == 0 && list.GetCurMaxCount() == 0 ? rc : 1;
       }},
      {"stream count 0xFFFFFFFF", {2, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       [](NxNixoComJob& r) {
         NxIndexDataStream* s = nullptr;
         const int rc = r.GetDataStream(s);
         // A count that cannot fit is refused before a stream is made, so there is nothing to
         // delete in this case.
         return s == nullptr ? rc : 1;
       }},
      {"stream key longer than the body", {2, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 'k'},
       [](NxNixoComJob& r) {
         NxIndexDataStream* s = nullptr;
         const int rc = r.GetDataStream(s);
         // A count of 1 is plausible, so the stream is made before the key's length of 0xFFFF
         // fails. It comes back without keys and not null, which means the caller has to delete it
         // even after an error.
         const int kept = s != nullptr ? static_cast<int>(s->GetCount()) : -1;
         delete s;
         return kept == 0 ? rc : 1;
       }},
      {"error detail count 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       [](NxNixoComJob& r) {
         NxErrorDetails* d = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
         // Without this, details left on the thread by other tests would make the count below
         // nonzero.
         d->Clear();
         const int rc = NxReceiveErrorDetails(&r);
         return d->GetCount() == 0 ? rc : 1;
       }},
      {"parameter pairs past the body", {2, 0, 0, 0, 0, 0, 0, 0},
       [](NxNixoComJob& r) {
         NxParameterSet set;
         const int rc = r.GetData(&set);
         return set.GetNum() == 0 ? rc : 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobPair p(0x1103);
    NxNixoComJob& r = p.ReaderOf(c.body);
    // Created after the job pair and its body, so that the allocations of the setup are not
    // measured, only those made while reading.
    const AllocationProbe probe;
    EXPECT_EQ(ERR_NXC_DATA_LOST, c.read(r));
    EXPECT_LE(probe.Largest(), AllocationProbe::Bound(c.body.size()));
  }
}

}  // namespace
