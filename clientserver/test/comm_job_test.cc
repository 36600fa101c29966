// The job header: the three forms byte for byte, the reader's checks of
// magic, length and checksum, and the one-line dump.
#include "clientserver/comm_job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clientserver/test/job_test_support.h"
#include "inc/nxerror.h"

namespace {

// Checks how NxCommJob turns its fields into a 40-byte header in front of a body and reads them
// back. Messages start in a local job filled by AddressedJob or FaceMessage, pass through
// WriteHeader, and are copied out as plain bytes. Tests compare or alter those bytes, then hand
// them to a new job through ReceivedJob and call ReadHeader. Body bytes and body length must be in
// the job before WriteHeader, because the total length and the checksum are derived from them. The
// last tests cover the event type, the dump and the shared lifetime of a job and its payload
// object.
const Bytes kBody = {0xA1, 0xA2, 0xA3};

// A job addressed with every header field distinct, body kBody.
NxCommJob* AddressedJob(u64 objectId) {
  // The data is sized to the header first so that the body can be put at offset 40. The caller
  // owns the returned job.
  auto* job = new NxCommJob(nullptr, 64u);
  job->Data()->SizeSet(NxJOB_HEADER_LENGTH);
  std::memset(job->Data()->GetPtr(0), 0xEE, NxJOB_HEADER_LENGTH);  // shows what a form leaves
  job->Data()->Put(kBody.data(), NxJOB_HEADER_LENGTH, static_cast<int>(kBody.size()));
  job->SetBodyLength(static_cast<u32>(kBody.size()));
  job->SetService(NxSERVICE_ADMIN, objectId, 0x3081);
  job->SetDatabaseId(7);
  job->SetTransactionId(0x01020304);
  return job;
}

// Precondition: the message holds at least 40 bytes, or the end iterator would lie beyond it.
Bytes Header(const Bytes& message) { return Bytes(message.begin(), message.begin() + 40); }

// Hand-made headers of AddressedJob(0x112345678) with return code -5 and
// total length 43.
const Bytes kFace = Concat({0xCE, 0xFA, 0, 0, 0x2B, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xFB, 0xFF,
                            0x07, 0, 0x30, 0xAA, 0x81, 0x30, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0},
                           Bytes(12, 0));
// Same order as kFace, but the object id takes eight bytes (8 to 15) instead of four, which moves
// what follows it by four: the return code goes from 12 to 16 and the checksum from 24 to 28.
const Bytes kEafc = Concat({0xFC, 0xEA, 0, 0, 0x2B, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x01, 0, 0,
                            0, 0xFB, 0xFF, 0x07, 0, 0x30, 0xAA, 0x81, 0x30, 0x04, 0x03, 0x02, 0x01,
                            0, 0, 0, 0},
                           Bytes(8, 0));
// Only 24 bytes belong to this form; the 16 bytes of 0xEE behind them are AddressedJob's fill, so
// WriteHeader must leave them untouched. The return code is four bytes wide at offset 2, the total
// length sits at 6, and there is no transaction id.
const Bytes kCafe = Concat({0xFE, 0xCA, 0xFB, 0xFF, 0xFF, 0xFF, 0x2B, 0, 0, 0, 0x07, 0, 0x30, 0xAA,
                            0x78, 0x56, 0x34, 0x12, 0x81, 0x30, 0, 0, 0, 0},
                           Bytes(16, 0xEE));

// What a form carries decides what can be read back. A four-byte object id field cuts 0x112345678
// to 0x12345678, and a form without a transaction id reads back as 0.
struct FormCase {
  int partner;
  const Bytes* header;
  u64 objectIdRead;
  u32 transactionIdRead;
};

TEST(JobHeader, ThePartnersVersionChoosesTheFormAndEachFormReadsBack) {
  // 0x10FF and 0x1100 pin the border at which the 0xEAFC form begins. Partner 0 gets the 0xFACE
  // form, not the 0xCAFE form that partner 9 gets.
  const FormCase cases[] = {
      {0, &kFace, 0x12345678, 0x01020304},
      {9, &kCafe, 0x12345678, 0},
      {0x10FF, &kFace, 0x12345678, 0x01020304},
      {0x1100, &kEafc, 0x112345678, 0x01020304},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.partner);
    NxCommJob* job = AddressedJob(0x112345678);
    ASSERT_EQ(0, job->WriteHeader(nullptr, c.partner, -5, NxJOB_HEADER_LENGTH));
    const Bytes message = FileBytes(job->Data());
    EXPECT_EQ(*c.header, Header(message));
    EXPECT_EQ(kBody, Bytes(message.begin() + 40, message.end()));
    delete job;

    NxCommJob* read = ReceivedJob(message);
    // Preset to a type the message does not have, so the check below proves that ReadHeader stored
    // one.
    NxEventType type = NxEVENT_ASYNCHRONOUS;
    ASSERT_EQ(0, read->ReadHeader(type, nullptr, NxJOB_HEADER_LENGTH));
    EXPECT_EQ(NxEVENT_ORDINARY, type);
    EXPECT_EQ(3u, read->BodyLength());
    EXPECT_EQ(c.objectIdRead, read->RegisteredObjectId());
    EXPECT_EQ(-5, read->ReturnCode());
    EXPECT_EQ(7, read->DatabaseId());
    EXPECT_EQ(NxSERVICE_ADMIN, read->ClassRegistrationId());
    EXPECT_EQ(0x3081, read->ServiceCode());
    EXPECT_EQ(c.transactionIdRead, read->TransactionId());
    // Reading leaves the position on the first body byte, so a consumer can go straight on with
    // the body.
    EXPECT_EQ(40u, read->Data()->Position());
    EXPECT_EQ(NxJOB_STAGE_READABLE, read->Stage());
    delete read;
  }
}

TEST(JobHeader, AnEmptyBodyGivesTotalLengthForty) {
  NxCommJob job(nullptr, 64u);
  // Nothing sizes the data beforehand here, yet the message must come out as a complete header of
  // 40 bytes.
  ASSERT_EQ(0, job.WriteHeader(nullptr, 0x1103, 0, NxJOB_HEADER_LENGTH));
  const Bytes message = FileBytes(job.Data());
  ASSERT_EQ(40u, message.size());
  EXPECT_EQ((Bytes{40, 0, 0, 0}), Bytes(message.begin() + 4, message.begin() + 8));
}

TEST(JobHeader, TheChecksumCoversTheBodyOnly) {
  const std::string text = "123456789";  // its CRC-32 is the standard check value
  // 0xCBF43926 with its low byte first, as the header stores it.
  const Bytes crc = {0x26, 0x39, 0xF4, 0xCB};
  struct Case {
    int partner;
    size_t crcOffset;
  } cases[] = {{0, 24}, {0x1100, 28}, {9, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partner);
    NxCommJob job(nullptr, 64u);
    job.Data()->SizeSet(40);
    job.Data()->Put(reinterpret_cast<const u8*>(text.data()), 40, 9);
    job.SetBodyLength(9);
    // A nonzero checksum asks WriteHeader to compute the CRC. AddressedJob sets none, which is why
    // the checksum fields of the expected headers above are 0.
    job.SetChecksum(1);
    job.SetService(NxSERVICE_BUCKET, 99, 0x4004);  // header fields must not count
    ASSERT_EQ(0, job.WriteHeader(nullptr, c.partner, 0, NxJOB_HEADER_LENGTH));
    const Bytes message = FileBytes(job.Data());
    EXPECT_EQ(crc, Bytes(message.begin() + c.crcOffset, message.begin() + c.crcOffset + 4));
    if (c.partner == 9) {
      EXPECT_EQ(0xCBF43926u, job.Checksum());
    }
    NxCommJob* read = ReceivedJob(message);
    NxEventType type;
    EXPECT_EQ(0, read->ReadHeader(type, nullptr, NxJOB_HEADER_LENGTH));
    // In the 0xFACE and 0xEAFC forms the reader tests the CRC itself and keeps just 1 as the sign
    // that it matched. In the 0xCAFE form it hands on the received value.
    EXPECT_EQ(c.partner == 9 ? 0xCBF43926u : 1u, read->Checksum());
    delete read;
  }
}

// A 0xFACE message of body "abc" whose header bytes a case changes.
Bytes FaceMessage() {
  // Partner 0 selects the 0xFACE form. The result is 43 bytes long with the body at offsets 40 to
  // 42, which the damaging cases rely on.
  NxCommJob job(nullptr, 64u);
  job.Data()->SizeSet(40);
  job.Data()->Put(reinterpret_cast<const u8*>("abc"), 40, 3);
  job.SetBodyLength(3);
  job.SetChecksum(1);
  job.SetService(NxSERVICE_ADMIN, 5, 0x3003);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(0, job.WriteHeader(nullptr, 0, 0, NxJOB_HEADER_LENGTH));
  return FileBytes(job.Data());
}

// Copies in the host's byte order, which matches the header's low-byte-first fields on a
// little-endian host. The four bytes from `at` must lie inside b.
void SetU32(Bytes& b, size_t at, u32 v) { std::memcpy(&b[at], &v, 4); }

// The length cases surround the valid total of 43: 39 is less than a header, 44 is one byte more
// than was delivered. The 0xCAFE case also writes 43 at offset 6, that form's length field, so
// that the partner's version is what remains to refuse.
TEST(JobHeader, TheReaderRefusesWhatItCannotTrustAndChangesNothing) {
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
    int partner;  // of the reading side's communication
    int expected;
  } cases[] = {
      {"unknown magic", [](Bytes& b) { b[0] = 0x34; b[1] = 0x12; }, 0, ERR_NXC_PROTOCOL},
      {"total 39", [](Bytes& b) { SetU32(b, 4, 39); }, 0, ERR_NXC_PROTOCOL},
      {"total beyond the delivered bytes",
       [](Bytes& b) { SetU32(b, 4, static_cast<u32>(b.size()) + 100); }, 0, ERR_NXC_PROTOCOL},
      {"total one byte beyond", [](Bytes& b) { SetU32(b, 4, static_cast<u32>(b.size()) + 1); }, 0,
       ERR_NXC_PROTOCOL},
      {"cut inside the header", [](Bytes& b) { b.resize(30); }, 0, ERR_NXC_PROTOCOL},
      {"nothing delivered", [](Bytes& b) { b.clear(); }, 0, ERR_NXC_PROTOCOL},
      {"0xFACE from a partner of 0x1103", [](Bytes&) {}, 0x1103, ERR_NXC_PROTOCOL},
      {"0xCAFE from a partner of 0x1100",
       [](Bytes& b) { b[0] = 0xFE; b[1] = 0xCA; SetU32(b, 6, 43); }, 0x1100, ERR_NXC_PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = FaceMessage();
    c.damage(message);
    NxTypeMgr typeManager(NxRECENT_TMGR_VERSION);
    NxCommunication comm;
    comm.SetPartnersProtocol(c.partner);
    NxCommJob* job = ReceivedJob(message);
    // Ties the job to comm, whose partner version ReadHeader checks against the magic. The payload
    // destroys the job with itself, so the loop deletes nothing, and being declared last it goes
    // before comm and typeManager.
    NxNixoComJob payload(job, &typeManager, &comm);
    // Values that differ from those in the message, so that a field taken over before the refusal
    // would show.
    job->SetService(1, 2, 3);
    job->SetBodyLength(77);
    job->SetReturnCode(4);
    job->SetChecksum(6);
    NxEventType type = NxEVENT_INFORMATION;
    EXPECT_EQ(c.expected, job->ReadHeader(type, &typeManager, NxJOB_HEADER_LENGTH));
    EXPECT_EQ(77u, job->BodyLength());
    EXPECT_EQ(1, job->ClassRegistrationId());
    EXPECT_EQ(2u, job->RegisteredObjectId());
    EXPECT_EQ(3, job->ServiceCode());
    EXPECT_EQ(4, job->ReturnCode());
    EXPECT_EQ(6u, job->Checksum());
    EXPECT_EQ(NxEVENT_INFORMATION, type);
    EXPECT_NE(NxJOB_STAGE_READABLE, job->Stage());
  }
}

// Offset 41 is the second body byte, 24 the start of the CRC and 12 the return code. -2535 is
// 0xF619 in 16 bits, stored as 0x19, 0xF6; this code from the partner makes the read fail even
// though the CRC matches.
TEST(JobHeader, ChecksumRulesOfTheReader) {
  struct Case {
    const char* name;
    void (*change)(Bytes&);
    int expected;
    u32 checksumAfter;
  } cases[] = {
      {"correct CRC", [](Bytes&) {}, 0, 1},
      {"damaged body", [](Bytes& b) { b[41] ^= 0x01; }, ERR_NXC_CHECKSUM, 0},
      {"damaged CRC field", [](Bytes& b) { b[24] ^= 0x80; }, ERR_NXC_CHECKSUM, 0},
      {"correct CRC, partner reports a checksum error",
       [](Bytes& b) { b[12] = 0x19; b[13] = 0xF6; }, ERR_NXC_CHECKSUM, 1},  // -2535
      {"CRC 0: no test", [](Bytes& b) { b[41] ^= 0x01; SetU32(b, 24, 0); }, 0, 0},
      {"0xCAFE keeps the received CRC untested",
       [](Bytes& b) {
         // Swaps the 40 header bytes for a 0xCAFE header. Both inserts go to the front, so the 16
         // zeros put in first end up behind the 24 header bytes and the body stays at offset 40.
         b.erase(b.begin(), b.begin() + 40);
         const Bytes cafe = {0xFE, 0xCA, 0, 0, 0, 0, 43, 0, 0, 0, 0, 0, 0x30, 0xAA,
                             5,    0,    0, 0, 3, 0x30, 0x44, 0x33, 0x22, 0x11};
         b.insert(b.begin(), 16, 0);
         b.insert(b.begin(), cafe.begin(), cafe.end());
       },
       0, 0x11223344},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = FaceMessage();
    c.change(message);
    NxCommJob* job = ReceivedJob(message);
    job->SetChecksum(9);
    NxEventType type;
    EXPECT_EQ(c.expected, job->ReadHeader(type, nullptr, NxJOB_HEADER_LENGTH));
    // A 0 in a failing row means that the checksum is not compared. In the succeeding row with CRC
    // 0 it is a real expectation: the preset 9 must be gone.
    if (c.expected == 0 || c.checksumAfter != 0) {
      EXPECT_EQ(c.checksumAfter, job->Checksum());
    }
    // Holds for the checksum failures too: unlike a refused header, a message with a bad checksum
    // has already given the job its length.
    EXPECT_EQ(3u, job->BodyLength());
    delete job;
  }
}

TEST(JobHeader, AJobWithoutBufferCannotBeRead) {
  // This constructor takes a first id and no buffer, so ReadHeader must answer with an error and
  // SetPos with null.
  NxCommJob job(17u);
  NxEventType type;
  EXPECT_EQ(ERR_NXC_PROTOCOL, job.ReadHeader(type, nullptr, NxJOB_HEADER_LENGTH));
  EXPECT_EQ(17u, job.FirstID());
  EXPECT_EQ(nullptr, job.SetPos(0));
}

TEST(JobHeader, TheEventTypeFollowsTheClassRegistrationId) {
  const struct {
    u16 id;
    NxEventType type;
  } cases[] = {{0xAA60, NxEVENT_ASYNCHRONOUS}, {0xAA70, NxEVENT_INFORMATION},
               {0xAA00, NxEVENT_KIND_2},       {0xAA10, NxEVENT_ORDINARY},
               {0xAA30, NxEVENT_ORDINARY},     {0, NxEVENT_ORDINARY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.type, NxEventTypeOf(c.id));
    Bytes message = FaceMessage();
    // Offsets 16 and 17 hold the class registration id in the 0xFACE form, low byte first: 0xAA60
    // becomes 0x60, 0xAA.
    message[16] = static_cast<u8>(c.id);
    message[17] = static_cast<u8>(c.id >> 8);
    SetU32(message, 24, 0);
    NxCommJob* job = ReceivedJob(message);
    NxEventType type = NxEVENT_KIND_2;
    EXPECT_EQ(0, job->ReadHeader(type, nullptr, NxJOB_HEADER_LENGTH));
    EXPECT_EQ(c.type, type);
    delete job;
  }
}

TEST(JobHeader, DumpDescribesTheHeaderInOneLine) {
  NxCommJob fresh(nullptr, 0u);
  char text[200];
  EXPECT_EQ(0, fresh.Dump(text));
  EXPECT_STREQ("ID=0/0 MF=0 ret=0 length=0 dbid=0 sc=0 objrid=0 clrid=0 transID=0x00000000", text);

  // The largest object id shows that it is printed unsigned in full 64 bits. MF=43 is the 40
  // header bytes plus the body of 3, sc=12417 is 0x3081 and clrid=43568 is 0xAA30.
  NxCommJob* job = AddressedJob(0xFFFFFFFFFFFFFFFFull);
  job->SetIDs(3, 4);
  job->SetReturnCode(-2);
  job->Dump(text);
  EXPECT_STREQ("ID=3/4 MF=43 ret=-2 length=3 dbid=7 sc=12417 objrid=18446744073709551615 "
               "clrid=43568 transID=0x01020304",
               text);
  delete job;
}

TEST(JobHeader, DestroyingEitherSideDestroysTheOther) {
  NxTypeMgr typeManager(NxRECENT_TMGR_VERSION);
  NxCommunication comm;
  auto* job = new NxCommJob(nullptr, 64u);
  // The constructor registers the payload with the job, and from then on deleting one of them is
  // enough; deleting both would free twice.
  auto* payload = new NxNixoComJob(job, &typeManager, &comm);
  EXPECT_EQ(payload, job->PayloadObject());
  delete job;  // the sanitizer build reports a leak or a double free

  job = new NxCommJob(nullptr, 64u);
  payload = new NxNixoComJob(job, &typeManager, &comm);
  delete payload;

  job = new NxCommJob(nullptr, 64u);
  payload = new NxNixoComJob(job, &typeManager, &comm);
  // The third way to end the pair: the job's own CallDestructor takes the payload along, so no
  // delete follows.
  job->CallDestructor(nullptr);
}

}  // namespace
