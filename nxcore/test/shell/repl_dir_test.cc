// The replicator directory and the agent descriptors: stored forms byte for
// byte, round trips, damaged records and the directory's rules.
#include "nxcore/inc/nxrepldir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/test/shell/record_switch_fake.h"

namespace {

using Bytes = std::vector<u8>;

using nxtest::RecordSwitch;

// Writes the low byte first, whatever the host's byte order: 0x100000 becomes 00 00 10 00.
void PutU32(Bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}

// A string in the record form: length of what follows, code set, language,
// the text, 0x00 0xFF.
void PutText(Bytes& b, const std::string& text) {
  // The length leaves out its own two bytes but counts code set, language and the two end bytes:
  // "srv" gives 3 + 4 = 7 and takes 9 bytes in all. Code set and language are asked of an
  // NxString, so the expected bytes follow the library's defaults.
  const NxString s(text.c_str());
  const u32 follows = static_cast<u32>(text.size()) + 4;
  b.push_back(static_cast<u8>(follows));
  b.push_back(static_cast<u8>(follows >> 8));
  b.push_back(s.GetCodeSet());
  b.push_back(s.GetLanguage());
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0x00);
  b.push_back(0xFF);
}

// Leaves the parameter set null and the state untouched; a test that needs them sets them on the
// result.
NxReplicatorDesc Agent(u32 id, const char* name, const char* server, const char* location, u32 qos) {
  NxReplicatorDesc d(0u);
  d.agentId = id;
  d.agentName = name;
  d.serverName = server;
  d.location = location;
  d.qos = qos;
  d.fileNumber = 3;
  return d;
}

// The expected stored form of a descriptor built field by field.
Bytes Golden(const NxReplicatorDesc& d, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The pairs come from the argument and not from d.parameters, so the expected bytes do not
  // depend on the parameter set being tested. The state has no place in the stored form.
  Bytes b;
  PutU32(b, d.agentId);
  PutU32(b, d.qos);
  PutU32(b, d.fileNumber);
  PutText(b, d.agentName.StrGet());
  PutText(b, d.serverName.StrGet());
  PutText(b, d.location.StrGet());
  PutU32(b, static_cast<u32>(pairs.size()));
  for (const auto& p : pairs) {
    PutText(b, p.first);
    PutText(b, p.second);
  }
  return b;
}

// A directory record with the given descriptors' stored forms.
Bytes Directory(u32 lastId, const std::vector<Bytes>& descriptors, bool filler = true) {
  // The fixed part is 26 bytes: 14 of header, then three numbers, with the last id at offset 18
  // and the descriptor count at offset 22. The damaged records below patch bytes by these offsets.
  // Filler reaches up to 512 bytes, header included, and is left out when the descriptors already
  // go beyond that.
  Bytes b(14, 0);
  PutU32(b, 1);
  PutU32(b, lastId);
  PutU32(b, static_cast<u32>(descriptors.size()));
  for (const Bytes& d : descriptors) b.insert(b.end(), d.begin(), d.end());
  if (filler && b.size() < 512) b.resize(512, 0x49);
  return b;
}

TEST(NxReplicatorDesc, StoredFormIsByteForByteAndRoundTrips) {
  NxReplicatorDesc d = Agent(7, "replicatorAgent", "srv", "replicaDb", 0x5000000);
  d.parameters = new NxParameterSet();
  ASSERT_EQ(d.parameters->Append("mode", "fast", 0), 0);
  // An empty name is legal and keeps its place: it is stored as a string of length 4 with no text.
  ASSERT_EQ(d.parameters->Append("", "empty name", 0), 0);
  Bytes out;
  ASSERT_EQ(d.StoreToData(out, 1), 0);
  EXPECT_EQ(out, Golden(d, {{"mode", "fast"}, {"", "empty name"}}));

  NxReplicatorDesc back(0u);
  u32 pos = 0;
  ASSERT_EQ(back.LoadFromData(out.data(), static_cast<u32>(out.size()), pos, 1), 0);
  // The position ends just past the descriptor, which is what lets a reader go on to the next one
  // in the same buffer.
  EXPECT_EQ(pos, out.size());
  EXPECT_TRUE(back.IsEqual(d));
  // Changes one value and no name, so the comparison has to look at the parameter values too.
  back.parameters->Set("mode", "slow", nullptr);
  EXPECT_FALSE(back.IsEqual(d));
}

TEST(NxReplicatorDesc, ANullParameterSetIsStoredAsNoneAndLoadsAsNone) {
  const NxReplicatorDesc d = Agent(1, "backupAgent", "", "/backups/db", 0);
  Bytes out;
  ASSERT_EQ(d.StoreToData(out, 1), 0);
  EXPECT_EQ(out, Golden(d, {}));
  NxReplicatorDesc back(0u);
  u32 pos = 0;
  ASSERT_EQ(back.LoadFromData(out.data(), static_cast<u32>(out.size()), pos, 1), 0);
  EXPECT_EQ(back.parameters, nullptr);
  NxReplicatorDesc withEmpty = d;
  withEmpty.parameters = new NxParameterSet();
  EXPECT_TRUE(back.IsEqual(withEmpty)) << "a missing set counts as an empty one";
}

TEST(NxReplicatorDesc, CopiesAndScenarios) {
  // The top bit of qos is not part of the scenario: 0x80000000 | 0x5100000 gives 0x5100000. The
  // later value 0x123 selects no scenario, and 128000 is returned instead.
  NxReplicatorDesc d = Agent(4, "traceAgent", "s", "l", 0x80000000u | 0x5100000);
  d.state = 9;
  d.parameters = new NxParameterSet();
  (void)d.parameters->Append("a", "b", 0);
  NxReplicatorDesc copy(d);
  EXPECT_EQ(copy.state, 9u);
  EXPECT_NE(copy.parameters, d.parameters) << "deep copy";
  NxReplicatorDesc assigned(0u);
  assigned = d;
  EXPECT_EQ(assigned.state, 0u) << "assignment leaves the state";
  // The states differ here, 0 against 9, so equality must not take the state into account.
  EXPECT_TRUE(assigned.IsEqual(d));
  EXPECT_EQ(d.GetReplicationScenario(), 0x5100000u);
  d.qos = 0x123;
  EXPECT_EQ(d.GetReplicationScenario(), 128000u);
  NxReplicatorStatus status(d);
  EXPECT_EQ(status.GetType(), 6u);
  EXPECT_EQ(d.GetType(), 4u);
  EXPECT_EQ(NxRestoreDesc().GetType(), 8u);
  EXPECT_EQ(NxRestoreDesc().fileNumber, 0xFFFFFFFFu);
}

TEST(NxRestoreDesc, StoredFormIsByteForByte) {
  NxRestoreDesc r;
  r.qos = 0x100000;
  r.fileNumber = 12;
  r.location = "/backup";
  Bytes out;
  ASSERT_EQ(r.StoreToData(out, 1), 0);
  Bytes e;
  // A restore descriptor has no agent id, agent name or server name: after qos and file number
  // come the location and the parameter count.
  PutU32(e, 0x100000);
  PutU32(e, 12);
  PutText(e, "/backup");
  PutU32(e, 0);
  EXPECT_EQ(out, e);
  NxRestoreDesc back;
  u32 pos = 0;
  ASSERT_EQ(back.LoadFromData(out.data(), static_cast<u32>(out.size()), pos, 1), 0);
  EXPECT_EQ(back.fileNumber, 12u);
  EXPECT_TRUE(back.location == r.location);
}

TEST(NxReplicatorDirectory, AnEmptyDirectoryIs26BytesThenFiller) {
  RecordSwitch sw;
  NxReplicatorDirectory dir(&sw);
  ASSERT_EQ(dir.Open(), 0) << "none stored: empty";
  ASSERT_EQ(dir.Flush(), 0);
  EXPECT_EQ(sw.records.at(7), Directory(0, {}));
  // Handing out an id also stores the directory. The record below already has last id 2 although
  // no flush follows the first one, so a directory loaded later does not give the same id again.
  EXPECT_EQ(dir.NextAgentId(), 1u);
  EXPECT_EQ(dir.NextAgentId(), 2u);
  EXPECT_EQ(sw.records.at(7), Directory(2, {}));
}

TEST(NxReplicatorDirectory, StoredAgentsLoadAndAreFound) {
  const NxReplicatorDesc a = Agent(3, "replicatorAgent", "srv", "replica", 0);
  const NxReplicatorDesc b = Agent(5, "backupAgent", "", "/backups", NxREPL_QOS_DISABLED);
  RecordSwitch sw;
  sw.records[7] = Directory(5, {Golden(a, {}), Golden(b, {})});
  NxReplicatorDirectory dir(&sw);
  ASSERT_EQ(dir.Open(), 0);
  EXPECT_EQ(dir.Count(), 2u);
  u32 index = 9;
  ASSERT_EQ(dir.FindAgent(5, index), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(dir.FindAgent(4, index), ERR_NX_ILLEGAL_PARAMETER);
  // A failed search sets the index to 0, which is also the first agent's index, so callers must go
  // by the return code.
  EXPECT_EQ(index, 0u);
  NxReplicatorDesc got(0u);
  ASSERT_EQ(dir.GetAgent(1, got), 0);
  EXPECT_TRUE(got.IsEqual(b));
  EXPECT_EQ(dir.GetAgent(2, got), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_TRUE(dir.HasEnabledAgent());
  // Stores the directory at once, as the comparison below finds the new bytes without a flush. The
  // second agent was disabled already and its stored form stays the same.
  ASSERT_EQ(dir.ForceDisableAllAgents(), 0);
  EXPECT_FALSE(dir.HasEnabledAgent());
  NxReplicatorDesc disabled = a;
  disabled.qos |= NxREPL_QOS_DISABLED;
  EXPECT_EQ(sw.records.at(7), Directory(5, {Golden(disabled, {}), Golden(b, {})}));
  EXPECT_EQ(dir.NextAgentId(), 6u) << "ids count on from the stored last id";
}

TEST(NxReplicatorDirectory, DescriptorsBeyond512BytesEndTheRecordWithoutFiller) {
  std::vector<Bytes> many;
  // Each descriptor takes 12 + 21 + 29 + 15 + 4 = 81 bytes, so eight of them and the fixed 26 make
  // 674, past the 512 up to which filler is added.
  for (u32 id = 1; id <= 8; ++id) {
    many.push_back(Golden(Agent(id, "replicatorAgent", "server-with-a-long-name", "a-replica", 0), {}));
  }
  const Bytes stored = Directory(8, many, false);
  ASSERT_GT(stored.size(), 512u);
  RecordSwitch sw;
  sw.records[7] = stored;
  NxReplicatorDirectory dir(&sw);
  ASSERT_EQ(dir.Open(), 0);
  ASSERT_EQ(dir.Flush(), 0);
  EXPECT_EQ(sw.records.at(7), stored);
}

TEST(NxReplicatorDirectory, ARecordThatRunsShortIsRefusedWithoutReadingPastIt) {
  const Bytes one = Golden(Agent(3, "replicatorAgent", "srv", "replica", 0), {{"k", "v"}});
  Bytes countPast = Directory(3, {one}, false);
  countPast[22] = 2;  // two descriptors announced, one stored
  Bytes cutString = Directory(3, {one}, false);
  // Cuts into the last string, the value "v", which takes 7 bytes. Its length still announces 5
  // more bytes, but 2 are left.
  cutString.resize(cutString.size() - 3);
  Bytes hugeCount = Directory(3, {}, false);
  hugeCount[22] = hugeCount[23] = hugeCount[24] = hugeCount[25] = 0xFF;
  Bytes hugePairs = Directory(3, {one}, false);
  // Steps back over the two strings "k" and "v", 7 bytes each, and the 4-byte count before them.
  // Setting the count's high byte turns 1 into 0x7F000001.
  const size_t pairsAt = hugePairs.size() - (4 + 7 + 7);
  hugePairs[pairsAt + 3] = 0x7F;
  struct {
    const char* what;
    Bytes stored;
  } const cases[] = {
      {"a count past the record", countPast},
      {"a string cut off", cutString},
      {"a huge descriptor count", hugeCount},
      {"a huge parameter count", hugePairs},
      {"shorter than the header", Bytes(20, 0)},
  };
  for (const auto& c : cases) {
    // Loading works on the bytes passed in, so no switch is needed. After a failure the directory
    // is empty, even where the first descriptor was whole, as in the first case.
    NxReplicatorDirectory dir(nullptr);
    // An exact-size heap copy, so that a read past it is caught.
    std::vector<u8> exact(c.stored);
    EXPECT_EQ(dir.LoadFromData(exact.data(), static_cast<u32>(exact.size())), ERR_NX_BUFFER_CORRUPTED)
        << c.what;
    EXPECT_EQ(dir.Count(), 0u) << c.what;
  }
}

}  // namespace
