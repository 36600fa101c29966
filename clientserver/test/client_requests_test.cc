// The client-level payloads byte by byte: each row written by the field
// list gives the bytes composed here from the request table, the reader
// takes exactly those bytes back, and what it read writes the same bytes
// again. Version-gated fields are shown at the version below their gate
// and at it; [more] fields present and absent; hostile lengths refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/job_test_support.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxrepldir.h"

namespace {

// Little-endian integers, as the payload stores them.
Bytes U8(u8 v) { return {v}; }
// The casts cut each value to its low byte, so U16(0x1103) gives 03 11. A negative field is
// expected as its two's complement: a database id of -1 appears as U16(0xFFFF).
Bytes U16(u16 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8)}; }
Bytes U32(u32 v) {
  return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
          static_cast<u8>(v >> 24)};
}
// The low half goes first, which keeps the eight bytes little-endian throughout.
Bytes U64(u64 v) { return Concat(U32(static_cast<u32>(v)), U32(static_cast<u32>(v >> 32))); }

// A nonempty string: its length word (code set, language, the characters,
// the terminating zero and the end mark), code set, language, characters,
// 0x00, 0xFF.
Bytes Str(const std::string& text) {
  // The probe supplies the code set and language that NxString gives a plain C string, so the
  // expected bytes follow the library's defaults instead of fixing them here.
  const NxString probe(text.c_str());
  // The length word doesn't count itself: "db" gives 2 + 4 = 6, and the whole item takes 8 bytes.
  Bytes out = U16(static_cast<u16>(text.size() + 4));
  out.push_back(probe.GetCodeSet());
  out.push_back(probe.GetLanguage());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0x00);
  out.push_back(0xFF);
  return out;
}

// An empty part adds nothing, so a table row can use {} for a version at which no further fields
// travel.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out = Concat(out, b);
  return out;
}

// The stored form of a composite item, by its own writer (whose bytes
// the job layer's tests fix).
template <class Put>
Bytes Item(Put put) {
  // The item is written at 0x1103 whatever version the row is for, so a row at an older version
  // also relies on the item's own form being the same there. A failed put is reported with EXPECT
  // because gtest's ASSERT macros return without a value, which this function can't do.
  JobPair p(0x1103);
  EXPECT_EQ(0, put(p.W()));
  return p.Body();
}

// A read-back payload ready for the reader: maintenance requests bring
// their code.
template <class P>
void PrepareBack(P&, const P&) {}
// Overload resolution prefers this plain function to the template for maintenance payloads. It has
// to stand before ExpectRow, whose ordinary name lookup sees the declarations ahead of it. The
// code isn't among the payload's bytes, so without this copy the reader couldn't tell which row to
// read.
void PrepareBack(NxMaintenanceRequest& back, const NxMaintenanceRequest& filled) {
  back.code = filled.code;
}

// Writes `filled` at v, compares with `expected`, reads it back (every
// byte consumed) and writes what was read: the same bytes.
template <class P, class... More>
void ExpectRow(const std::string& name, u16 v, P& filled, const Bytes& expected, More... more) {
  // The version shows in decimal in a failure message: 0x1103 appears as 4355.
  SCOPED_TRACE(name + " at " + std::to_string(v));
  JobPair p(v);
  // A failed ASSERT leaves ExpectRow but not the test that called it, so the caller goes on with
  // its next row. The extra arguments in `more` go alike to the writer and the reader, because
  // they choose the layout and aren't stored in the bytes.
  ASSERT_EQ(0, NxPutPayload(&p.W(), filled, v, more...));
  EXPECT_EQ(expected, p.Body());
  // Fields that don't travel at v keep their defaults here, which is why the check compares bytes
  // and not fields. A 64-bit transaction id sent at 0x604 comes back with its low half alone, and
  // still writes the same four bytes.
  P back;
  PrepareBack(back, filled);
  NxNixoComJob& reader = p.ReaderOf(p.Body());
  ASSERT_EQ(0, NxGetPayload(&reader, back, v, more...));
  // Getting 0 from the reader isn't enough: a field it forgot to take would leave bytes behind,
  // and this length would not be zero.
  EXPECT_EQ(0u, p.RJob().BodyLength());
  JobPair again(v);
  ASSERT_EQ(0, NxPutPayload(&again.W(), back, v, more...));
  EXPECT_EQ(expected, again.Body());
}

// Every field is filled at every version, so one that travelled below its gate would show up as
// extra bytes. Version 7 ends after the name, and each later field is appended behind the earlier
// ones, so an older layout is a prefix of the newer one apart from the version word.
TEST(ClientRequests, ConnectRequestGrowsWithTheClientsVersion) {
  struct Case {
    u16 v;
    Bytes tail;  // after version and name
  };
  // The loop below never sets a type, so the 1 expected here is the request's own default.
  const Bytes type = U16(1), handle = U16(7), id = U32(0xA1B2C3D4u);
  const Bytes keepAlive = Join({U32(250), U32(1000)});
  const Case cases[] = {
      {7, {}},
      {8, type},
      {0x36, type},
      {0x37, Join({type, handle})},
      {0x503, Join({type, handle})},
      {0x504, Join({type, handle, id})},
      {0x802, Join({type, handle, id})},
      {0x803, Join({type, handle, id, keepAlive})},
      {0x955, Join({type, handle, id, keepAlive})},
      {0x956, Join({type, handle, id, keepAlive, U32(1)})},
      {0x1103, Join({type, handle, id, keepAlive, U32(1)})},
  };
  for (const Case& c : cases) {
    NxConnectRequest request;
    // The version is both a field of the request and the v passed to ExpectRow, and the two are
    // kept equal here.
    request.version = c.v;
    request.clientName = NxString("app");
    request.connectionHandle = 7;
    request.serverId = 0xA1B2C3D4u;
    request.keepAliveInterval = 250;
    request.keepAliveTimeout = 1000;
    request.useOSKeepAlive = 1;
    ExpectRow("Connect", c.v, request, Join({U16(c.v), Str("app"), c.tail}));
  }
}

// Here v is the client's version and decides how much is sent, while serverVersion is plain
// content and stays 0x1103 in each row that has it. A client at version 4 gets an empty body,
// which must still read back without an error.
TEST(ClientRequests, ConnectReplyGrowsWithTheClientsVersion) {
  NxConnectReply reply;
  reply.serverVersion = 0x1103;
  reply.serverType = 1;
  reply.connectionHandle = 7;
  reply.keepAliveInterval = 250;
  reply.keepAliveTimeout = 1000;
  reply.secureMandatory = 1;
  reply.useOSKeepAlive = 1;
  reply.servicePrincipalName = NxString("spn");
  const Bytes ver = U16(0x1103), type = U16(1), handle = U16(7);
  const Bytes keepAlive = Join({U32(250), U32(1000)});
  const struct {
    u16 v;
    Bytes bytes;
  } cases[] = {
      {4, {}},
      {5, ver},
      {8, Join({ver, type})},
      {0x37, Join({ver, type, handle})},
      {0x803, Join({ver, type, handle, keepAlive})},
      {0x806, Join({ver, type, handle, keepAlive})},
      {0x807, Join({ver, type, handle, keepAlive, U8(1)})},
      {0x956, Join({ver, type, handle, keepAlive, U8(1), U32(1)})},
      {0x1102, Join({ver, type, handle, keepAlive, U8(1), U32(1)})},
      {0x1103, Join({ver, type, handle, keepAlive, U8(1), U32(1), Str("spn")})},
  };
  for (const auto& c : cases) ExpectRow("Connect reply", c.v, reply, c.bytes);
}

TEST(ClientRequests, OpenDatabaseWithAndWithoutItsRunningMode) {
  // This one request serves the five rows that follow. What differs between them is v, so each new
  // piece at the end of a row is due to the version alone.
  NxOpenDatabaseRequest request;
  request.databaseName = NxString("db");
  request.openFlags = 3;
  request.openMode = 0x0104;
  request.hasRunningMode = true;
  request.runningMode = 0x20;
  request.dictionaryName = NxString("dict");
  request.params.Append("k", "v", 1);
  request.encryption = std::make_unique<NxEncryptionDesc>(NxString("m"), NxString("XOR"), "ab", 2,
                                                          nullptr);
  // These three fields stand at the front in every row of this test, whatever the version.
  const Bytes head = Join({Str("db"), U8(3), U16(0x0104)});
  const Bytes params = Item([&](NxNixoComJob& j) { return j.PutData(&request.params); });
  const Bytes desc = Item([&](NxNixoComJob& j) { return j.PutEncryptionDesc(request.encryption.get()); });
  // Below 0x3C the running mode is optional and travels because hasRunningMode is set; the short
  // form further down leaves it out.
  ExpectRow("Open", 0x3B, request, Join({head, U16(0x20)}));
  ExpectRow("Open", 0x3C, request, Join({head, U16(0x20), Str("dict")}));
  ExpectRow("Open", 0x46, request, Join({head, U16(0x20), Str("dict"), params}));
  ExpectRow("Open", 0x805, request, Join({head, U16(0x20), Str("dict"), params}));
  ExpectRow("Open", 0x1103, request,
            Join({head, U16(0x20), Str("dict"), params, U8(1), desc, U8(0)}));

  // From 0x3C on the running mode is always there: the dictionary name
  // follows it.
  NxOpenDatabaseRequest modern;
  modern.databaseName = NxString("db");
  modern.openFlags = 3;
  modern.openMode = 0x0104;
  modern.dictionaryName = NxString("dict");
  // The zero word has to be written although hasRunningMode is unset. Without it the reader would
  // take the next two bytes, the length word 8 of "dict", for the running mode and lose its place
  // in the body.
  ExpectRow("Open, running mode not set", 0x3C, modern, Join({head, U16(0), Str("dict")}));

  // A body that ends after the open mode opens with running mode 0.
  NxOpenDatabaseRequest shortForm;
  shortForm.databaseName = NxString("db");
  shortForm.openFlags = 3;
  shortForm.openMode = 0x0104;
  ExpectRow("Open without running mode", 0x30, shortForm, head);
  JobPair p(0x30);
  NxOpenDatabaseRequest read;
  // These two values are set on purpose to something the body doesn't contain. The checks
  // afterwards then show that the reader clears both itself and doesn't just leave a fresh
  // object's defaults standing.
  read.hasRunningMode = true;
  read.runningMode = 9;
  ASSERT_EQ(0, NxGetPayload(&p.ReaderOf(head), read, 0x30));
  EXPECT_FALSE(read.hasRunningMode);
  EXPECT_EQ(0, read.runningMode);
}

TEST(ClientRequests, OpenReplyAndTheNamesBlock) {
  NxOpenDatabaseReply reply;
  reply.databaseId = 4;
  reply.clientId = NxClientId(9, 0x1122334455667788ull);
  reply.physicalName = NxString("/p");
  reply.dictionaryName = NxString("d");
  reply.logicalDictionaryName = NxString("ld");
  reply.physicalDictionaryName = NxString("pd");
  // The timestamp is never set in this test, neither in the reply nor in the names block below, so
  // the one default image serves for both.
  const Bytes stamp = Item([&](NxNixoComJob& j) { return j.PutData(&reply.dictionaryTimestamp, NxDATIME_T, 1); });
  // The full client id is a u32 followed by a u64. The row at 0x36 carries just the low half of
  // the second part, 0x55667788, and the one at version 5 has no client id at all.
  const Bytes id = Join({U32(9), U64(0x1122334455667788ull)});
  const Bytes names = Join({Str("d"), Str("ld"), Str("pd")});
  ExpectRow("Open reply", 5, reply, U16(4));
  ExpectRow("Open reply", 0x36, reply, Join({U16(4), U32(9), U32(0x55667788), Str("/p")}));
  ExpectRow("Open reply", 0x1103, reply,
            Join({U16(4), id, Str("/p"), names, stamp,
                  Item([](NxNixoComJob& j) {
                    NxParameterSet none;
                    return j.PutData(&none);
                  })}));

  NxDatabaseNames block;
  block.physicalName = NxString("/p");
  block.dictionaryName = NxString("d");
  block.logicalDictionaryName = NxString("ld");
  block.physicalDictionaryName = NxString("pd");
  const Bytes four = Join({Str("/p"), names});
  const struct {
    u16 v;
    // Passed on to both writer and reader. When it is true the block ignores its version gates:
    // the row at 0x10 carries the four names and the timestamp, although by version the names
    // start at 0x37 and the timestamp at 0x3A.
    bool always;
    Bytes bytes;
  } cases[] = {
      {0x36, false, {}},
      {0x37, false, four},
      {0x39, false, four},
      {0x3A, false, Join({four, stamp})},
      {0x10, true, Join({four, stamp})},
  };
  for (const auto& c : cases) ExpectRow("names block", c.v, block, c.bytes, c.always);
}

TEST(ClientRequests, TransactionRequests) {
  NxRegisterTransactionRequest request;
  // The two halves differ so that the cut is visible: up to 0x10FF the row holds 0x05060708, and
  // from 0x1100 all eight bytes.
  request.clientTransactionId = 0x0102030405060708ull;
  request.transactionFlags = 0x10;
  request.modelFlags = NxMODEL_DEFAULT_LOCK | NxMODEL_DEFAULT_WATCH;
  request.defaultLockMode = 4116;
  request.defaultWatchMode = 2;
  // The flag word comes first and tells the reader which modes follow. 0xC is the lock flag and
  // the watch flag (0x8) together, so both u16 modes are there, lock before watch.
  const Bytes modes = Join({U32(0xC), U16(4116), U16(2)});
  ExpectRow("Register", 0x604, request, U32(0x05060708));
  ExpectRow("Register", 0x605, request, Join({U32(0x05060708), U32(0x10)}));
  ExpectRow("Register", 0x607, request, Join({U32(0x05060708), U32(0x10), modes}));
  ExpectRow("Register", 0x10FF, request, Join({U32(0x05060708), U32(0x10), modes}));
  ExpectRow("Register", 0x1100, request, Join({U64(0x0102030405060708ull), U32(0x10), modes}));
  // defaultLockMode still holds 4116, but with its flag cleared the word is left out and the watch
  // mode follows the flag word directly.
  request.modelFlags = NxMODEL_DEFAULT_WATCH;
  ExpectRow("Register, watch mode only", 0x1103, request,
            Join({U64(0x0102030405060708ull), U32(0x10), U32(0x8), U16(2)}));

  NxRegisterTransactionReply reply;
  reply.transactionId = 77;
  reply.stampCounter = 5;
  reply.startStamp = NxInt64(0x0102);
  reply.timeStamp = NxInt64(0x0304);
  const Bytes stamp = Item([&](NxNixoComJob& j) { return j.PutData(&reply.stampTime, NxDATIME_T, 1); });
  // Written in pieces of 2, 2 and 4 bytes; for a value this small they are the same eight bytes as
  // U64(0x0102).
  const Bytes start = Join({U16(0x0102), U16(0), U32(0)});
  const Bytes time = Join({U16(0x0304), U16(0), U32(0)});
  // The reply doesn't say which stamps it carries. Writer and reader both need the flags from the
  // transaction's registration, here passed as an extra argument. With both set the start stamp
  // comes first; with the time flag alone its eight bytes follow the counter at once.
  const u32 both = NxMODEL_START_STAMP | NxMODEL_TIME_STAMP_MS;
  ExpectRow("Register reply", 0x8FF, reply, U32(77), both);
  ExpectRow("Register reply", 0x952, reply, Join({U32(77), stamp, U32(5)}), both);
  ExpectRow("Register reply", 0x953, reply, Join({U32(77), stamp, U32(5), start, time}), both);
  ExpectRow("Register reply, time stamp", 0x953, reply, Join({U32(77), stamp, U32(5), time}),
            NxMODEL_TIME_STAMP_MS);

  NxCommitRequest commit;
  // Both entries are default object ids, so one image, `oid`, stands for each of them. Below 0x950
  // the reads are dropped silently: the body is empty although two are set.
  commit.consistentReads.resize(2);
  const Bytes oid = Item([&](NxNixoComJob& j) { return j.PutData(&commit.consistentReads[0], NxOBJID_T, 1); });
  ExpectRow("Commit", 0x94F, commit, {});
  ExpectRow("Commit", 0x950, commit, Join({U32(2), oid, oid}));
  NxCommitReply committed;
  ExpectRow("Commit reply", 0x94F, committed, {});
  ExpectRow("Commit reply", 0x950, committed, U32(0));

  NxDatabaseIdRequest close;
  close.databaseId = -1;
  ExpectRow("Close", 0x1103, close, U16(0xFFFF));
  NxChangeOpenModeRequest mode;
  mode.databaseId = 2;
  mode.openMode = 0x11;
  ExpectRow("Change Open Mode", 0x1103, mode, Join({U16(2), U16(0x11)}));
}

// The maintenance rows, each at the version below a gate and at it.
TEST(ClientRequests, MaintenanceRequestsByCodeAndVersion) {
  const Bytes name = Str("db");
  const Bytes rate = U32(50);
  NxParameterSet none;
  // The request's parameter set is left empty in every row, so the image of an empty set is what
  // is expected wherever parameters travel.
  const Bytes params = Item([&](NxNixoComJob& j) { return j.PutData(&none); });
  // A single 0 byte stands for an absent encryption descriptor; the Open row at 0x1103 shows the
  // other case, a 1 with the descriptor behind it.
  const Bytes noDesc = U8(0);
  struct Case {
    const char* name;
    u16 code;
    u16 v;
    // Sets hasFlags and hasIgnored together. For Delete it adds the trailing u32, while for
    // Recover, Reorg and Defragment it decides whether the body goes on at all: "Reorg without
    // flags" ends after the rate even at 0x1103.
    bool more;
    Bytes bytes;
  };
  // The gates aren't all simple thresholds. Reorg has its parameters from 0x614 to 0x7FF, loses
  // them at 0x800 and 0x801 and has them again at 0x802; ReIndex also lacks them at 0x801,
  // together with its flag byte. The order differs too: Reorg and ReIndex put the parameters
  // before the descriptor byte, whereas Convert, Update, VersAll and Defragment put them after it,
  // from 0x904 on. ReIndex writes its flag byte even when `more` is false.
  const Case cases[] = {
      {"Delete", NxSC_DELETE_DATABASE, 0x1103, false, Join({name, U8(1)})},
      {"Delete with its u32", NxSC_DELETE_DATABASE, 0x1103, true, Join({name, U8(1), U32(6)})},
      {"Recover", NxSC_RECOVER_DATABASE, 0x1103, false, name},
      {"Recover", NxSC_RECOVER_DATABASE, 0x805, true, Join({name, U8(1)})},
      {"Recover", NxSC_RECOVER_DATABASE, 0x806, true, Join({name, U8(1), noDesc})},
      {"Reorg", NxSC_REORG_DATABASE, 0x613, true, Join({name, rate, U8(1)})},
      {"Reorg", NxSC_REORG_DATABASE, 0x614, true, Join({name, rate, U8(1), params})},
      {"Reorg", NxSC_REORG_DATABASE, 0x7FF, true, Join({name, rate, U8(1), params})},
      {"Reorg", NxSC_REORG_DATABASE, 0x800, true, Join({name, rate, U8(1)})},
      {"Reorg", NxSC_REORG_DATABASE, 0x801, true, Join({name, rate, U8(1)})},
      {"Reorg", NxSC_REORG_DATABASE, 0x802, true, Join({name, rate, U8(1), params})},
      {"Reorg", NxSC_REORG_DATABASE, 0x806, true, Join({name, rate, U8(1), params, noDesc})},
      {"Reorg without flags", NxSC_REORG_DATABASE, 0x1103, false, Join({name, rate})},
      {"Convert", NxSC_CONVERT_DATABASE, 0x805, true, Join({name, Str("dict"), rate, U8(1)})},
      {"Convert", NxSC_CONVERT_DATABASE, 0x903, true,
       Join({name, Str("dict"), rate, U8(1), noDesc})},
      {"Convert", NxSC_CONVERT_DATABASE, 0x904, true,
       Join({name, Str("dict"), rate, U8(1), noDesc, params})},
      {"Update", NxSC_UPDATE_DATABASE, 0x805, false, Join({name, rate})},
      {"Update", NxSC_UPDATE_DATABASE, 0x904, false, Join({name, rate, noDesc, params})},
      {"ReIndex", NxSC_RE_INDEX_DATABASE, 0x613, false, Join({name, rate})},
      {"ReIndex", NxSC_RE_INDEX_DATABASE, 0x614, false, Join({name, rate, U8(1), params})},
      {"ReIndex", NxSC_RE_INDEX_DATABASE, 0x801, false, Join({name, rate})},
      {"ReIndex", NxSC_RE_INDEX_DATABASE, 0x806, false, Join({name, rate, U8(1), params, noDesc})},
      {"VersAll", NxSC_VERS_ALL_DATABASE, 0x806, false, Join({name, rate, noDesc})},
      {"VersAll", NxSC_VERS_ALL_DATABASE, 0x904, false, Join({name, rate, noDesc, params})},
      {"Defragment without flags", NxSC_DEFRAGMENT_DATABASE, 0x1103, false, Join({name, rate})},
      {"Defragment", NxSC_DEFRAGMENT_DATABASE, 0x805, true, Join({name, rate, U32(0x30)})},
      {"Defragment", NxSC_DEFRAGMENT_DATABASE, 0x904, true,
       Join({name, rate, U32(0x30), noDesc, params})},
      {"GetLockFileInfo", NxSC_GET_LOCK_FILE_INFO, 0x805, false, Join({name, U8(1)})},
      {"RemoveDatabaseLockFile", NxSC_REMOVE_DATABASE_LOCK_FILE, 0x806, false,
       Join({name, U8(1), noDesc})},
      {"ForceNoRecovery", NxSC_FORCE_NO_RECOVERY, 0x805, false, name},
      {"ForceDisableReplication", NxSC_FORCE_DISABLE_REPLICATION, 0x806, false,
       Join({name, noDesc})},
  };
  for (const Case& c : cases) {
    // All fields are filled whatever the code, so a row also shows what its request must not send:
    // the target dictionary appears in the Convert rows alone, and the pending rate is missing
    // from Delete and Recover.
    NxMaintenanceRequest request;
    request.code = c.code;
    request.databaseName = NxString("db");
    request.targetDictionary = NxString("dict");
    request.pendingRate = 50;
    request.hasFlags = c.more;
    request.hasIgnored = c.more;
    request.flags = 1;
    request.ignored = 6;
    // Defragment sends its own flags as a u32, where the other requests send `flags` as one byte;
    // 0x30 and 1 keep the two apart.
    request.defragmentFlags = 0x30;
    ExpectRow(c.name, c.v, request, c.bytes);
  }
}

TEST(ClientRequests, TheSmallerRows) {
  NxBlockPayload block;
  block.data = {1, 2, 3};
  ExpectRow("Echo, configuration", 0x1103, block, Join({U32(3), {1, 2, 3}}));
  // An empty block still sends its length, so the reader finds four bytes and not an empty body.
  NxBlockPayload emptyBlock;
  ExpectRow("empty block", 0x1103, emptyBlock, U32(0));

  NxNamePayload name;
  name.name = NxString("db1");
  ExpectRow("Map Name, IsNIXOFile, client name", 0x1103, name, Str("db1"));

  NxExternalBackupRequest backup;
  backup.databaseName = NxString("db");
  backup.action = 2;
  ExpectRow("External Backup", 0x1103, backup, Join({Str("db"), U32(2)}));
  NxTwoTexts texts;
  texts.first = NxString("a");
  texts.second = NxString("b");
  ExpectRow("External Backup reply", 0x1103, texts, Join({Str("a"), Str("b")}));

  NxShortPayload count;
  count.value = -3;
  ExpectRow("count, position", 0x1103, count, U16(0xFFFD));
  NxClientNameReply client;
  client.name = NxString("c");
  client.clientId = NxClientId(3, 8);
  ExpectRow("Get Clientnames reply", 0x1103, client, Join({Str("c"), U32(3), U64(8)}));

  NxCopyDatabaseRequest copy;
  copy.source = NxString("a");
  copy.destination = NxString("b");
  ExpectRow("Copy", 0x903, copy, Join({Str("a"), Str("b")}));
  ExpectRow("Copy", 0x904, copy, Join({Str("a"), Str("b"), U32(0)}));

  NxAdjustThreadsRequest adjust;
  // As a signed 16-bit number -300 is 65536 - 300 = 65236, which is 0xFED4.
  adjust.delta = -300;
  ExpectRow("Adjust server threads", 0x1103, adjust, U16(0xFED4));

  NxAuthenticateRequest authenticate;
  authenticate.token = NxBlob("t");
  authenticate.flags = 2;
  // The blob's stored image: total 4 + 2, length 2, "t" and its zero.
  const Bytes blob = Join({U32(6), U32(2), {'t', 0}});
  ExpectRow("Authenticate", 0x1103, authenticate, Join({blob, U32(2)}));
  NxAuthenticateReply authenticated;
  authenticated.token = NxBlob("t");
  authenticated.flags = 2;
  authenticated.rawResult = 0xFFFFFFFFu;
  authenticated.accountName = NxString("acc");
  ExpectRow("Authenticate reply", 0x1103, authenticated,
            Join({blob, U32(2), U32(0xFFFFFFFFu), Str("acc")}));

  // The reply form, chosen by passing false, leaves out the property code. The reader must be
  // given the same false, or it would take the count 3 for the code.
  NxPropertiesHead head;
  head.propertyCode = 0x1071;
  head.count = 3;
  head.elementType = NxU4B_T;
  ExpectRow("Properties", 0x1103, head, Join({U32(0x1071), U32(3), U8(6)}));
  ExpectRow("Properties reply", 0x1103, head, Join({U32(3), U8(6)}), false);

  NxRestoreBackupRequest restore;
  restore.databaseName = NxString("db");
  // The description is an opaque block to this payload: a u32 length and then the bytes as they
  // are. From 0x806 on, the byte for an absent descriptor closes the request.
  restore.restoreDescription = {9};
  ExpectRow("RestoreBackup", 0x805, restore, Join({Str("db"), U32(1), U8(9)}));
  ExpectRow("RestoreBackup", 0x806, restore, Join({Str("db"), U32(1), U8(9), U8(0)}));

  NxTransmitChunkRequest chunk;
  // -6 travels as a full u32, 0xFFFFFFFA. Of the two words of 2 in the expected row, the first is
  // the block number and the second the length of the data.
  chunk.fileIndex = -6;
  chunk.blockNumber = 2;
  chunk.data = {7, 7};
  ExpectRow("TransmitTBChunk", 0x1103, chunk, Join({U32(0xFFFFFFFAu), U32(2), U32(2), {7, 7}}));

  // Here the descriptor is the whole body, with no presence byte ahead of it as in the Open
  // request.
  NxSecureChannelPayload channel;
  channel.descriptor.type = NxString("COMM-XOR");
  ExpectRow("StartSecureCommunication", 0x1103, channel,
            Item([&](NxNixoComJob& j) { return j.PutEncryptionDesc(&channel.descriptor); }));
  NxSessionInfoRequest session;
  session.key = NxEncryptionKey("xy", 2);
  ExpectRow("SetSecureSessionInfo", 0x1103, session, Join({U32(2), U32(2), {'x', 'y'}}));
}

// Restore Backup carries the restore description's stored form as its
// byte block: qos, file number, the backup's directory and the agent's
// parameters, which the server loads back field by field.
TEST(ClientRequests, RestoreBackupCarriesTheStoredRestoreDescription) {
  NxRestoreDesc desc;
  desc.qos = 0x01020304u;
  desc.fileNumber = 7;
  desc.location = NxString("/srv/backups");
  desc.parameters = new NxParameterSet();
  ASSERT_EQ(0, desc.parameters->Set("k", "v", nullptr));
  NxRestoreBackupRequest restore;
  restore.databaseName = NxString("db");
  ASSERT_EQ(0, desc.StoreToData(restore.restoreDescription, 0));
  // In numbers: 4 + 4 for the two words, 18 for the directory, 4 for the word ahead of the single
  // parameter, and 7 each for "k" and "v", 44 bytes in all. That is also the block length in the
  // request below.
  const Bytes stored =
      Join({U32(0x01020304u), U32(7), Str("/srv/backups"), U32(1), Str("k"), Str("v")});
  EXPECT_EQ(stored, restore.restoreDescription);
  ExpectRow("RestoreBackup", 0x1103, restore,
            Join({Str("db"), U32(static_cast<u32>(stored.size())), stored, U8(0)}));

  NxRestoreDesc back;
  // LoadFromData moves this offset along as it reads. Ending at stored.size(), 44, shows that it
  // neither stopped early nor ran past the end.
  u32 at = 0;
  ASSERT_EQ(0, back.LoadFromData(stored.data(), static_cast<u32>(stored.size()), at, 0));
  EXPECT_EQ(stored.size(), at);
  EXPECT_EQ(desc.qos, back.qos);
  EXPECT_EQ(desc.fileNumber, back.fileNumber);
  EXPECT_STREQ("/srv/backups", back.location.StrGet());
  ASSERT_NE(nullptr, back.parameters);
  // Find hands its result back through this pointer, so it has to be checked for null before it is
  // compared.
  const std::string* value = nullptr;
  EXPECT_EQ(0, back.parameters->Find(std::string("k"), value, nullptr));
  ASSERT_NE(nullptr, value);
  EXPECT_EQ("v", *value);
}

TEST(ClientRequests, LockFileInfoReply) {
  NxLockFileInfoReply reply;
  reply.names.physicalName = NxString("/p");
  reply.names.dictionaryName = NxString("d");
  reply.names.logicalDictionaryName = NxString("l");
  reply.names.physicalDictionaryName = NxString("q");
  JobPair stampOnly(0x1103);
  ASSERT_EQ(0, stampOnly.W().PutData(&reply.names.dictionaryTimestamp, NxDATIME_T, 1));
  // The expected bytes hold all four names and the timestamp even for the row at 0x30, so this
  // reply sends the names block in its ungated form.
  const Bytes names = Join({Str("/p"), Str("d"), Str("l"), Str("q"), stampOnly.Body()});
  // Without lock information: a single count of 0, even for an old client.
  ExpectRow("GetLockFileInfo reply, none", 0x30, reply, Join({names, U16(0)}));

  NxLockFileApplication application;
  application.texts[0] = NxString("host");
  application.texts[1] = NxString("app");
  application.number = 12;
  // A protocol entry is five texts with no count of their own; the u16 ahead of them counts
  // entries, not texts. The application's own part is two texts and the number 12.
  application.protocols.push_back({NxString("a"), NxString("b"), NxString("c"), NxString("d"),
                                   NxString("e")});
  reply.applications.push_back(application);
  ExpectRow("GetLockFileInfo reply", 0x1103, reply,
            Join({names, U16(1), Str("host"), Str("app"), U16(12), U16(1), Str("a"), Str("b"),
                  Str("c"), Str("d"), Str("e")}));
}

TEST(ClientRequests, HostileLengthsAndCountsAreRefusedBeforeAnythingIsSized) {
  // One job pair serves all the bodies here, as ReaderOf gives it a new body for each call.
  JobPair p(0x1103);
  const struct {
    const char* name;
    Bytes body;
  } blocks[] = {
      {"block past the body", Join({U32(1000), {1, 2}})},
      {"block of 4 GiB", U32(0xFFFFFFFFu)},
  };
  for (const auto& c : blocks) {
    SCOPED_TRACE(c.name);
    NxBlockPayload block;
    // The first block claims 1000 bytes with 2 behind it, the second nearly 4 GiB with none. The
    // data must still be empty afterwards, so the length is held against the body before the
    // vector grows.
    EXPECT_EQ(ERR_NXC_DATA_LOST, NxGetPayload(&p.ReaderOf(c.body), block, 0x1103));
    EXPECT_TRUE(block.data.empty());
  }
  NxCommitRequest commit;
  // The count asks for 0x40000000 object ids and the body ends right after it. In 32-bit
  // arithmetic, such a count times an element size divisible by four wraps to 0, so a check on the
  // wrapped product would let it pass.
  EXPECT_EQ(ERR_NXC_DATA_LOST, NxGetPayload(&p.ReaderOf(U32(0x40000000u)), commit, 0x1103));
  EXPECT_TRUE(commit.consistentReads.empty());

  NxLockFileInfoReply info;
  JobPair names(0x1103);
  // A complete names block goes ahead of the count, so that the refusal below comes from the count
  // and not from a cut name.
  ASSERT_EQ(0, NxPutPayload(&names.W(), info.names, 0x1103, true));
  // As a signed 16-bit number 0xFFFF is -1 and 0x7FFF the largest positive value, so the pair
  // covers a count that is negative when signed and one that is merely too large.
  for (u16 count : {u16(0xFFFF), u16(0x7FFF)}) {
    SCOPED_TRACE(count);
    NxLockFileInfoReply read;
    EXPECT_EQ(ERR_NXC_DATA_LOST,
              NxGetPayload(&p.ReaderOf(Concat(names.Body(), U16(count))), read, 0x1103));
    EXPECT_TRUE(read.applications.empty());
  }
  // A cut request is refused, not read with defaults.
  NxConnectRequest connect;
  // The body gives its own version, 0x1103, while the argument is 0. The fields due at that
  // version are what the reader misses: after the type there is no connection handle.
  EXPECT_NE(0, NxGetPayload(&p.ReaderOf(Join({U16(0x1103), Str("x"), U16(1)})), connect, 0));
}

// Properties elements: read into a value set by the element type and
// answered from it; the set kind follows the elements' memory size.
TEST(ClientRequests, PropertyElementsTravelByTheirType) {
  JobPair p(0x1103);
  const Bytes three = Join({U32(1), U32(2), U32(0xFFFFFFFFu)});
  NxPropertySet in;
  // Count and type come as arguments because they belong to the head of a Properties request; the
  // body read here holds the bare elements.
  ASSERT_EQ(0, NxGetPropertyElements(&p.ReaderOf(three), NxU4B_T, 3, in));
  EXPECT_EQ(0u, p.RJob().BodyLength());
  NxSet* out = nullptr;
  ASSERT_EQ(0, NxServeProperty(nullptr, 0x1071, NxU4B_T, in.get(), out));
  JobPair reply(0x1103);
  ASSERT_EQ(0, NxPutPropertyElements(&reply.W(), NxU4B_T, out));
  // The answer begins like the reply form of NxPropertiesHead, count and then type, with the
  // elements behind it: the three values that went in.
  EXPECT_EQ(Join({U32(3), U8(6), three}), reply.Body());
  EXPECT_FALSE(NxIsListPropertySet(in.get()));

  // No set answered: count 0 and type 0.
  JobPair none(0x1103);
  ASSERT_EQ(0, NxPutPropertyElements(&none.W(), NxU4B_T, nullptr));
  EXPECT_EQ(Join({U32(0), U8(0)}), none.Body());

  // Strings: one where two are asked for, and an unknown code.
  NxPropertySet strings;
  ASSERT_EQ(0, NxGetPropertyElements(&p.ReaderOf(Str("idx")), NxSTRING_T, 1, strings));
  // NxPropertyElement gives an untyped pointer, so the cast must match the element type the set
  // was read with, here NxSTRING_T.
  EXPECT_STREQ("idx", static_cast<const NxString*>(NxPropertyElement(strings.get(), 0))->StrGet());
  // `out` still holds the answer to the first call at this point. The null check that follows
  // therefore shows that a refused call clears it.
  EXPECT_EQ(ERR_NX_ILLEGAL_USE, NxServeProperty(nullptr, 0x1072, NxSTRING_T, strings.get(), out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(ERR_NXC_NO_SERVICE, NxServeProperty(nullptr, 0x1099, NxU4B_T, in.get(), out));
  EXPECT_EQ(nullptr, out);

  // Many elements make a list set.
  const u32 many = 9000;  // 72000 bytes of 8-byte values
  Bytes wide;
  for (u32 i = 0; i < many; ++i) wide = Concat(wide, U64(i));
  NxPropertySet large;
  ASSERT_EQ(0, NxGetPropertyElements(&p.ReaderOf(wide), NxU8B_T, many, large));
  EXPECT_TRUE(NxIsListPropertySet(large.get()));
  EXPECT_EQ(many, NxPropertyCount(large.get()));
}

TEST(ClientRequests, PropertyElementsAreHeldAgainstTheBodyAndTheirType) {
  JobPair p(0x1103);
  NxPropertySet set;
  // n times the element's size beyond the body: no set is made.
  EXPECT_EQ(ERR_NXC_DATA_LOST, NxGetPropertyElements(&p.ReaderOf(U32(1)), NxU4B_T, 2, set));
  EXPECT_EQ(nullptr, set);
  // 0x40000000 elements of 4 bytes make exactly 2^32, which is 0 in a u32. The multiplication must
  // not wrap, or this count would seem to fit a four-byte body.
  EXPECT_EQ(ERR_NXC_DATA_LOST,
            NxGetPropertyElements(&p.ReaderOf(U32(1)), NxU4B_T, 0x40000000u, set));
  EXPECT_EQ(nullptr, set);
  // The type is a signed byte, so a negative value is tried beside two that are too large. The
  // body has four bytes for the one element asked for, and the error is ERR_NX_ILLEGAL_USE and not
  // ERR_NXC_DATA_LOST: the type is what is refused.
  for (i8 unknown : {i8(-1), i8(99), i8(120)}) {
    SCOPED_TRACE(static_cast<int>(unknown));
    EXPECT_EQ(ERR_NX_ILLEGAL_USE, NxGetPropertyElements(&p.ReaderOf(U32(1)), unknown, 1, set));
    EXPECT_EQ(nullptr, set);
  }
}

}  // namespace
