// The object record checker: what it accepts of a record's stored header
// and what it refuses, over headers in their stored form.
#include "nxcore/inc/nxzirochecker.h"

#include <gtest/gtest.h>

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"

namespace {

// Builds record headers in their stored form and gives them to a checker made from the reference a
// reader expects. StoredHeader supplies the bytes, Expected the reference, and the table pairs
// them with the answer of Check. The object number is judged before the class number, and some
// class numbers switch the class comparison off.
constexpr u16 kClass = 40;

// The stored header of a record of object (high, low) of class number cls.
std::vector<u8> StoredHeader(u16 high, u32 low, u16 cls, u16 version = 3, u16 flags = 0) {
  NxRecordHeader header;
  header.lval = low;
  header.hval = high;
  header.classNumber = cls;
  header.classVersion = version;
  header.flags = flags;
  // Four filler bytes follow the header; the tests never count them in the length they pass to
  // Check.
  std::vector<u8> bytes(NxRECORD_HEADER_SIZE + 4, 0xA5);
  (void)NxRecordHeader::Store(bytes.data(), &header, NX_FORMAT_RECORD, 1);
  return bytes;
}

NxRef Expected(u16 high, u32 low, u16 cls) {
  NxRef ref;
  ref.oid.H = high;
  ref.oid.L = low;
  // The stored header is given no such value, so the cases that answer 0 also show that B is not
  // compared.
  ref.oid.B = 77;
  ref.clid = NxClassId(cls, 0);
  return ref;
}

TEST(ZIROChecker, ComparesTheObjectAndClassNumbersOfTheStoredHeader) {
  // Taken from the footprint class itself; on either side, this number makes a class difference
  // acceptable.
  const u16 footPrint = NxPersistentFootPrint::ClassIdentifier.GetLocalClassId().classNumber;
  struct Case {
    const char* what;
    std::vector<u8> stored;
    NxRef expected;
    int result;
  };
  // When object and class both differ, as with 9 against 500 and 41 against 40, the object's error
  // is the answer.
  const Case cases[] = {
      {"the expected object", StoredHeader(2, 500, kClass), Expected(2, 500, kClass), 0},
      {"another version and property word", StoredHeader(2, 500, kClass, 9, NxPROP_CHECK_OUT),
       Expected(2, 500, kClass), 0},
      {"another low number", StoredHeader(2, 501, kClass), Expected(2, 500, kClass),
       ERR_NX_DIFFERENT_SURR},
      {"another high number only", StoredHeader(3, 500, kClass), Expected(2, 500, kClass),
       ERR_NX_DIFFERENT_SURR},
      {"another object and class", StoredHeader(2, 9, kClass + 1), Expected(2, 500, kClass),
       ERR_NX_DIFFERENT_SURR},
      {"another class", StoredHeader(2, 500, kClass + 1), Expected(2, 500, kClass),
       ERR_NX_DIFFERENT_CLID},
      {"any class when none is expected", StoredHeader(2, 500, kClass + 1), Expected(2, 500, 0), 0},
      {"any class below 2 expected", StoredHeader(2, 500, kClass + 1), Expected(2, 500, 1), 0},
      {"a footprint stored", StoredHeader(2, 500, footPrint), Expected(2, 500, kClass), 0},
      {"a footprint expected", StoredHeader(2, 500, kClass), Expected(2, 500, footPrint), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxZIROChecker checker(c.expected);
    EXPECT_EQ(checker.GetReqLength(), NxRECORD_HEADER_SIZE);
    EXPECT_EQ(checker.Check(c.stored.data(), NxRECORD_HEADER_SIZE), c.result);
  }
}

TEST(ZIROChecker, RefusesLessThanAHeader) {
  const std::vector<u8> stored = StoredHeader(2, 500, kClass);
  NxZIROChecker checker(Expected(2, 500, kClass));
  // One byte short is enough for a refusal, even though the header behind it matches.
  EXPECT_EQ(checker.Check(stored.data(), NxRECORD_HEADER_SIZE - 1), ERR_NX_BUFFER_CORRUPTED);
  // A null pointer gets the same error although the length given is sufficient.
  EXPECT_EQ(checker.Check(nullptr, NxRECORD_HEADER_SIZE), ERR_NX_BUFFER_CORRUPTED);
}

}  // namespace
