// Encryption keys and description chains in a job's payload.
#include <gtest/gtest.h>

#include <string>

#include "clientserver/test/job_test_support.h"
#include "inc/nxencdesc.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "inc/tools/nxrawbuffer.h"

namespace {

// Sends encryption keys, chains of encryption descriptions and raw buffers through a job's
// payload, comparing the exact bytes as well as the values read back. A key is built on a raw
// buffer, and a description can carry a key, parameters and a next link. The refusal cases feed
// hand-made bodies to the reader and check that it reports lost data. Keys are compared through
// this helper, which gives an empty string for a key of length zero without using its pointer.
std::string KeyText(const NxEncryptionKey& key) {
  return key.GetLen() != 0 ? std::string(static_cast<const char*>(key.Get()), key.GetLen())
                           : std::string();
}

TEST(PayloadEncryption, AKeyTravelsAsItsLengthAndARawBuffer) {
  JobPair p(0x1103);
  const NxEncryptionKey key("abc", 3);
  ASSERT_EQ(0, p.W().PutEncryptionKey(&key));
  EXPECT_EQ((Bytes{3, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}), p.Body());
  NxEncryptionKey read;
  ASSERT_EQ(0, p.R().GetEncryptionKey(&read));
  EXPECT_EQ("abc", KeyText(read));
}

// Two lengths have to hold: the key's within its buffer, and the buffer's within the body. In the
// first case the buffer is complete with three bytes, but the key claims five.
TEST(PayloadEncryption, AKeyLongerThanItsBufferOrTheBodyIsRefused) {
  const Bytes cases[] = {
      {5, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'},           // key longer than its buffer
      {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'},  // buffer past the body
  };
  for (const Bytes& body : cases) {
    JobPair p(0x1103);
    // The key starts out filled so that a refused read can be seen to leave the old value in
    // place.
    NxEncryptionKey key("kept", 4);
    EXPECT_EQ(ERR_NXC_DATA_LOST, p.ReaderOf(body).GetEncryptionKey(&key));
    EXPECT_EQ("kept", KeyText(key));
  }
}

TEST(PayloadEncryption, ADescriptionChainEndsWithOnePresentByteZero) {
  NxParameterSet params;
  params.Append("cipher", "bf", 1);
  NxEncryptionDesc chain(NxString("mod"), NxString("type"), "k1", 2, &params);
  // The second link has neither key nor parameters, so the chain covers both the filled and the
  // absent form.
  chain.next = new NxEncryptionDesc(NxString("m2"), NxString("t2"), nullptr, 0, nullptr);
  // Two different bytes make the order visible: 0x0102 travels as 02 01.
  chain.next->flags = 0x0102;
  JobPair p(0x1103);
  ASSERT_EQ(0, p.W().PutEncryptionDesc(&chain));
  const Bytes body = p.Body();
  ASSERT_GE(body.size(), 3u);
  // The second link's flags, then the end of the chain.
  EXPECT_EQ((Bytes{0x02, 0x01, 0x00}), Bytes(body.end() - 3, body.end()));

  NxEncryptionDesc read;
  ASSERT_EQ(0, p.R().GetEncryptionDesc(&read));
  EXPECT_TRUE(read == chain);
  // The second link is also checked field by field, so the test does not depend on how far the
  // comparison above follows the chain.
  ASSERT_NE(nullptr, read.next);
  EXPECT_EQ(0x0102, read.next->flags);
  EXPECT_EQ(nullptr, read.next->next);
  // Absent parameters come back as null, not as an empty set.
  EXPECT_EQ(nullptr, read.next->params);
  EXPECT_EQ(0u, p.RJob().BodyLength());
}

TEST(PayloadEncryption, ANullDescriptionIsOneZeroByte) {
  JobPair p(0x1103);
  ASSERT_EQ(0, p.W().PutEncryptionDesc(nullptr));
  EXPECT_EQ((Bytes{0}), p.Body());
  NxEncryptionDesc read;
  ASSERT_EQ(0, p.R().GetEncryptionDesc(&read));
  EXPECT_EQ(nullptr, read.next);
  EXPECT_EQ(0u, read.key.GetLen());
}

TEST(PayloadEncryption, AChainCutShortEndsWithDataLost) {
  // One link announced, its body cut after the names.
  JobPair p(0x1103);
  // The leading 1 says a link follows, so running out of bytes inside it is an error and not the
  // end of the chain.
  NxNixoComJob& r = p.ReaderOf({1, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
  NxEncryptionDesc read;
  EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetEncryptionDesc(&read));
}

TEST(PayloadEncryption, ARawBufferIsItsLengthAndItsBytes) {
  JobPair p(0x1103);
  char bytes[] = {'x', 'y', 'z'};
  const NxRawBuffer raw(bytes, 3, NxRAW_COPY);
  const NxRawBuffer empty(nullptr, 0, NxRAW_COPY);
  ASSERT_EQ(0, p.W().PutRawBuffer(&raw));
  // The empty buffer sits between two filled ones, so a wrong size for it would shift the one
  // behind. The body is 7 + 4 + 7 = 18 bytes.
  ASSERT_EQ(0, p.W().PutRawBuffer(&empty));
  ASSERT_EQ(0, p.W().PutRawBuffer(&raw));
  EXPECT_EQ((Bytes{3, 0, 0, 0, 'x', 'y', 'z', 0, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'}), p.Body());
  NxRawBuffer read(nullptr, 0, NxRAW_COPY);
  ASSERT_EQ(0, p.R().GetRawBuffer(&read));
  // The buffer may be larger than what was read, so only a lower bound is checked and three bytes
  // are compared.
  ASSERT_GE(read.GetBufLen(), 3u);
  EXPECT_EQ("xyz", std::string(static_cast<const char*>(read.GetBuf()), 3));
  ASSERT_EQ(0, p.R().GetRawBuffer(&read));     // an empty one leaves the buffer
  ASSERT_EQ(0, p.R().GetRawBuffer(nullptr));  // dropped
  // Reaching zero shows that the read into null still moved past its seven bytes.
  EXPECT_EQ(0u, p.RJob().BodyLength());

  // A length past the body is refused before the buffer is made larger.
  NxNixoComJob& r = p.ReaderOf({0xFF, 0xFF, 0xFF, 0xFF, 'x'});
  NxRawBuffer small(nullptr, 0, NxRAW_COPY);
  EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetRawBuffer(&small));
  EXPECT_EQ(0u, small.GetBufLen());
  // All five bytes remain: a refused read does not consume the length either.
  EXPECT_EQ(5u, p.RJob().BodyLength());
}

}  // namespace
