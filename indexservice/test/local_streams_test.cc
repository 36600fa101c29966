// Stored byte streams in a local database over the real index plug-in,
// through the public API: random writes, reads and resizes checked against
// a model string after each flush and after a reopen, the clusters the
// database holds, the refused ranges, region locks between transactions,
// the caches and their holds, direct access and a kill inside the commit
// of a flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxstorage.h"
#include "inc/nxtransaction.h"
#include "inc/tools/memfile.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxadmin.h"

namespace local_crash {
namespace {

// Each test hands callbacks to InSession, which runs them against the database in a child process
// and brings back the results they report by name; the gtest expectations are then checked in the
// parent. A typical callback stores a stream in one committed transaction, loads it again by
// reference in a second one and works on that copy. What a stream should hold is kept in a Mirror,
// and CheckStream compares the two. A second session on the same config_ sees only what was
// committed, so references and counts it needs are passed on through the first session's results.
constexpr u32 kCluster = NxCluster::kSize;

// The clusters a stream of the size keeps: an emptied stream keeps one, a
// new one has none.
long ClustersOf(u32 size, bool isNew = false) {
  // Zero has to be handled first, since size - 1 would wrap round in u32. Otherwise the division
  // rounds up: 4096 bytes give 4095 / 4096 + 1 = 1 cluster, 4097 give 2 and 9000 give 3.
  if (size == 0) return isNew ? 0 : 1;
  return static_cast<long>((size - 1) / kCluster + 1);
}

// What a stream must hold.
struct Mirror {
  // The tests fill this struct by position, as in {Pattern(9000, 7), 3}, so the order of the
  // fields matters. The cluster count is kept apart from the bytes because an empty string can
  // stand for a new stream with none or an emptied one with one.
  std::string bytes;
  long clusters = 0;  // a new stream has none
  long others = 0;    // the clusters of other streams in the database
};

// The stored objects of a class, walked through the extent of all
// objects.
long CountStored(NxBase* base, const NxClassIdentifier& id) {
  // The extent covers objects of all classes, so the count depends on the class test in the loop
  // and takes in the clusters of every stream in the database, not just the one under test.
  Extent extent(base, NxObject::ClassIdentifier);
  NxOnDemand cursor;
  long found = 0;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  // The first odGet places the cursor at the start with offset 0; each later one moves it one step
  // on from where it stands.
  for (; rc == 0; rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) {
    NxRef ref;
    (void)cursor.GetID(ref);
    // Only the class number is compared, the other parts of the class identifier play no role.
    if (ref.clid.classNumber == id.GetLocalClassId().classNumber) ++found;
  }
  // ERR_NX_RANGE is the normal end of the walk. Another code is returned in place of the count, so
  // it shows up as a wrong number in the caller's comparison.
  return rc == ERR_NX_RANGE ? found : rc;
}

// The whole stream as the stream reads it.
std::string ReadAll(Lines& out, NxStorage* stream) {
  std::string bytes(stream->GetSize(), '\0');
  // Stays 0 when the stream is empty and ReadAt is not called, so the result is then an empty
  // string.
  u32 read = 0;
  if (!bytes.empty()) {
    out.Ok("ReadAt", stream->ReadAt(0, bytes.data(), stream->GetSize(), &read));
  }
  // Cutting the string to the bytes reported as read makes a short read differ from the model in
  // length, instead of hiding behind the zeros the buffer was filled with.
  bytes.resize(read);
  return bytes;
}

// Checks the stream against the model: its size, its bytes, its clusters
// (their number and each one's index) and the clusters the database holds.
void CheckStream(Lines& out, NxBase* base, NxStorage* stream, const Mirror& mirror,
                 const std::string& when, bool stored) {
  const std::string& model = mirror.bytes;
  out.Check(stream->GetSize() == model.size(), when + ": size " + std::to_string(stream->GetSize()) +
                                                   " instead of " + std::to_string(model.size()));
  out.Check(ReadAll(out, stream) == model, when + ": the bytes differ from the model");
  // Taken from the mirror and not computed from the size, because size 0 is right with either no
  // cluster or one.
  const long expected = mirror.clusters;
  out.Check(static_cast<long>(stream->cluster.GetNum()) == expected,
            when + ": " + std::to_string(stream->cluster.GetNum()) + " clusters instead of " +
                std::to_string(expected));
  // Each cluster fetched here is given back with Unget before the next, so the check leaves no
  // extra links behind. A failed Get ends the whole check, including the count of stored clusters
  // below.
  for (u32 k = 0; k < stream->cluster.GetNum(); ++k) {
    NxCluster* cluster = nullptr;
    if (!out.Ok("cluster.Get", stream->cluster.Get(cluster, static_cast<int>(k), NxSTART,
                                                   NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
      return;
    }
    out.Check(cluster->clusterNum == k, when + ": cluster " + std::to_string(k) + " says " +
                                            std::to_string(cluster->clusterNum));
    (void)stream->cluster.Unget(cluster);
  }
  // The count looks at the database and not at the stream in memory, so it is asked for only where
  // the mirror describes a stored state. Clusters that were there before the stream are
  // subtracted: 5 found with 2 others means 3 for this stream.
  if (stored) {
    const long held = CountStored(base, NxCluster::ClassIdentifier) - mirror.others;
    out.Check(held == expected, when + ": the database holds " + std::to_string(held) +
                                    " clusters instead of " + std::to_string(expected));
  }
}

// A new stream of the base, stored in a committed transaction with the
// bytes: false after a failure line. A transaction works on the streams it
// reads itself (LoadStream).
template <class Stream = NxStorage>
bool StoreStream(Lines& out, NxBase* base, const std::string& bytes, NxRef& ref) {
  // The transaction opened here is closed on every path, by the commit or by the abort, so callers
  // can begin their own straight afterwards.
  if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return false;
  auto* stream = new Stream();
  bool ok = out.Ok("Assign", stream->Assign(base));
  // An empty string skips the write altogether, which yields a stored stream without clusters; the
  // random walk starts from that state.
  if (ok && !bytes.empty()) {
    ok = out.Ok("WriteAt", stream->WriteAt(0, bytes.data(), static_cast<u32>(bytes.size())));
  }
  // Flush comes before the commit and runs only if the steps before it succeeded, so a failed
  // write leads to the abort instead of storing half a stream.
  ok = ok && out.Ok("Flush", stream->Flush());
  if (!ok) {
    (void)base->AbortTransaction();  // the failure is reported
    (void)stream->Forget();
    return false;
  }
  // The reference is filled in even when the commit fails; callers must go by the return value.
  // After an earlier failure it is left untouched.
  ok = out.Ok("CommitTransaction", base->CommitTransaction());
  (void)stream->GetRef(ref);
  (void)stream->Forget();
  return ok;
}

// Reads the stream behind the reference and returns it as the class asked for, or null after a
// failure line. The link taken by Get stays with the caller, who gives it back with Forget. To
// change the stream, begin the transaction first, as the callers that write do.
template <class Stream = NxStorage>
Stream* LoadStream(Lines& out, NxBase* base, const NxRef& ref) {
  NxOnDemand on(ref, base);
  NxObject* object = nullptr;
  if (!out.Ok("NxOnDemand::Get", on.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) return nullptr;
  auto* stream = dynamic_cast<Stream*>(object);
  // An object of another class is given back here, because the caller gets null and could not do
  // it.
  if (!out.Check(stream != nullptr, "the reference leads to no stream")) {
    (void)on.Unget(object);
    return nullptr;
  }
  return stream;
}

// Flushes the stream and commits; the next transaction reads the stream
// anew (a transaction stores only what it read itself): the stream, or
// null after a failure line.
NxStorage* CommitAndReload(Lines& out, NxBase* base, NxStorage* stream, const NxRef& ref) {
  // A failure of the flush or the commit is reported, but the function carries on. The stream
  // passed in is forgotten in any case, so callers must replace their pointer with the result. On
  // success a new transaction is open, and the caller has to end it.
  out.Ok("Flush", stream->Flush());
  out.Ok("CommitTransaction", base->CommitTransaction());
  (void)stream->Forget();
  if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return nullptr;
  return LoadStream(out, base, ref);
}

// Makes bytes that tell clusters and seeds apart. 7 * i repeats every 256 bytes, so without i /
// 4096 all clusters would look alike and a swap of two would go unnoticed. With seed 1, byte 0 is
// 131 and byte 4096 is 132.
std::string Pattern(u32 length, u32 seed) {
  std::string bytes(length, '\0');
  for (u32 i = 0; i < length; ++i) bytes[i] = static_cast<char>((seed * 131 + i * 7 + i / 4096) & 0xFF);
  return bytes;
}

class LocalStreams : public LocalSessionTest {
 protected:
  LocalStreams() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

// One step of the random walk over a stream.
struct Op {
  // A flush uses none of the fields below and a read ignores the seed; the defaults let
  // Op{Op::kFlush} stand for a complete step.
  enum Kind { kWrite, kRead, kResize, kFlush } kind;
  u32 offset = 0;
  u32 length = 0;  // of a write or read; the new size of a resize
  u32 seed = 0;
};

// Sizes and offsets at and around the cluster edges.
u32 EdgeValue(std::mt19937& random) {
  static const u32 edges[] = {0, 1, 4095, 4096, 4097, 8191, 8192, 12288, 40000};
  // The upper bound is inclusive and one past the last index: of the ten equally likely picks 0 to
  // 9, the first nine choose an edge and 9 falls through to a free value up to 40000.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(edges)));
  const int i = pick(random);
  if (i < static_cast<int>(std::size(edges))) return edges[i];
  return std::uniform_int_distribution<u32>(0, 40000)(random);
}

// Builds the steps from the seed alone, before any session runs, so that the model in the parent
// and the stream in the child go through the same list. The largest end of a write is 40000 + 9000
// = 49000, far from the u32 limit.
std::vector<Op> RandomOps(u32 seed, int count) {
  std::mt19937 random(seed);
  std::vector<Op> ops;
  for (int i = 0; i < count; ++i) {
    Op op;
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    // Of the ten values, 0 to 3 write, 4 and 5 read, 6 and 7 resize, 8 and 9 flush.
    op.kind = kind < 4 ? Op::kWrite : kind < 6 ? Op::kRead : kind < 8 ? Op::kResize : Op::kFlush;
    op.offset = EdgeValue(random);
    op.length = op.kind == Op::kResize ? EdgeValue(random)
                                      : std::uniform_int_distribution<u32>(0, 9000)(random);
    // Each step has its own seed, so a write that got lost or landed on top of a later one leaves
    // bytes that differ from the model.
    op.seed = static_cast<u32>(i + 1);
    ops.push_back(op);
  }
  // The session aborts its last transaction at the end, so without this closing flush the steps
  // after the last random one would be missing from the reopened stream.
  ops.push_back(Op{Op::kFlush});
  return ops;
}

// Gives the result a step must have; reads, flushes and writes of length 0 change nothing, the
// latter even when the offset lies past the end.
void ApplyToModel(const Op& op, Mirror& mirror) {
  std::string& model = mirror.bytes;
  if (op.kind == Op::kWrite && op.length > 0) {
    // Only a write past the end changes size and cluster count. With 5000 bytes held, 100 bytes at
    // 9000 give size 9100, zeros from 5000 to 8999 and 3 clusters.
    if (op.offset + op.length > model.size()) {
      model.resize(op.offset + op.length, '\0');
      mirror.clusters = ClustersOf(static_cast<u32>(model.size()));
    }
    model.replace(op.offset, op.length, Pattern(op.length, op.seed));
  } else if (op.kind == Op::kResize) {
    // Growth fills with zeros, also where bytes stood before an earlier shrink, so a stream that
    // showed its old bytes again would fail the comparison. A size of 0 counts one cluster.
    model.resize(op.length, '\0');
    mirror.clusters = ClustersOf(op.length);
  }
}

TEST_F(LocalStreams, RandomWritesReadsAndResizesMatchAModelAfterEachFlushAndAReopen) {
  for (u32 seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Op> ops = RandomOps(seed, 60);
    Mirror model;
    // The final state is worked out here as well, because the mirror kept inside the first session
    // does not come back to the parent and the reopened stream has to be compared with something.
    for (const Op& op : ops) ApplyToModel(op, model);

    ChildEnd first = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      Mirror mirror;
      // Counted before the stream is stored, so that its own clusters are not among the others.
      mirror.others = CountStored(base, NxCluster::ClassIdentifier);
      out.Result("others", mirror.others);
      NxRef ref;
      if (!StoreStream(out, base, "", ref)) return;
      if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
      NxStorage* stream = LoadStream(out, base, ref);
      if (stream == nullptr) return;
      CheckStream(out, base, stream, mirror, "new", true);
      int step = 0;
      for (const Op& op : ops) {
        const std::string at = "step " + std::to_string(++step);
        if (op.kind == Op::kWrite) {
          const std::string bytes = Pattern(op.length, op.seed);
          u32 written = 0;
          // A failed call only leaves a report line; the walk goes on, and the next comparison
          // shows what the failure did to the stream.
          out.Ok("WriteAt", stream->WriteAt(op.offset, bytes.data(), op.length, &written));
          out.Check(written == op.length, at + ": wrote " + std::to_string(written));
        } else if (op.kind == Op::kRead) {
          std::string bytes(op.length, '\0');
          u32 read = 0;
          out.Ok("ReadAt", stream->ReadAt(op.offset, bytes.data(), op.length, &read));
          // substr throws when the start lies beyond the end, hence the test of the offset. A read
          // that runs over the end is cut by substr to what is there, as the stream is expected to
          // do.
          const std::string expected =
              op.offset < mirror.bytes.size() ? mirror.bytes.substr(op.offset, op.length) : "";
          out.Check(bytes.substr(0, read) == expected, at + ": read other bytes than the model");
        } else if (op.kind == Op::kResize) {
          out.Ok("SetSize", stream->SetSize(op.length));
        } else {
          // The old pointer is given up inside the call and must not be used again. The stream
          // checked next has been read anew, not carried over from before the commit.
          stream = CommitAndReload(out, base, stream, ref);
          if (stream == nullptr) return;
          CheckStream(out, base, stream, mirror, at + " (flushed)", true);
        }
        // Applied after the step, so a read is compared with the state before it. For a flush the
        // order makes no difference, since it leaves the model as it is.
        ApplyToModel(op, mirror);
      }
      (void)base->AbortTransaction();  // nothing is left open in it
      ReportRef(out, "stream", ref);
      (void)stream->Forget();
    });
    // The reference is reported at the very end of the session, so a missing value, read as 0,
    // means that the callback gave up early and there is nothing to reopen.
    ASSERT_NE(first.Result("stream.l", 0), 0) << first.text;

    const NxRef ref = RefFrom(first, "stream");
    model.others = first.Result("others");
    ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
      NxStorage* stream = LoadStream(out, session.base(), ref);
      if (stream == nullptr) return;
      CheckStream(out, session.base(), stream, model, "reopened", true);
      (void)stream->Forget();
    });
    EXPECT_EQ(reopened.exitCode, 0) << reopened.text;
  }
}

TEST_F(LocalStreams, AnEmptiedStreamReadsNothingAndARangePastTheLargestSizeChangesNothing) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    // 9000 bytes fill clusters 0 and 1 and 808 bytes of cluster 2.
    const Mirror stored{Pattern(9000, 7), 3};
    if (!StoreStream(out, base, stored.bytes, ref)) return;
    if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
    NxStorage* stream = LoadStream(out, base, ref);
    if (stream == nullptr) return;

    // A write whose end passes the largest size is refused whole.
    const std::string big(8192, 'x');
    // 99 is a value the call cannot leave by chance: the expected 0 shows that the count is set
    // even when the write is refused.
    u32 written = 99;
    // 0xFFFFF000 + 8192 passes 32 bits and would wrap to 4096, which lies inside the 9000 bytes. A
    // range check done on the wrapped sum would let the write through.
    out.Result("wrap write", stream->WriteAt(0xFFFFF000u, big.data(), 8192, &written));
    out.Result("wrap written", written);
    void* pointer = nullptr;
    u32 available = 0;
    out.Result("wrap allocate", stream->AllocateForWrite(0xFFFFF000u, 8192, &pointer, &available));
    NxStorageReadIterator iterator;
    // The same range is refused with another code for reading, ERR_NX_RANGE, than for the two
    // write calls, which give ERR_NX_ILLEGAL_PARAMETER.
    out.Result("wrap read allocate",
               stream->AllocateForRead(iterator, 0xFFFFF000u, 8192, &pointer, &available));
    CheckStream(out, base, stream, stored, "after the refused ranges", false);

    // Reads at and past the end move nothing.
    char buffer[16];
    u32 read = 99;
    // Offset 9000 is the first one past the last byte. Reading there is no error: the call returns
    // 0 and sets the count to 0.
    out.Result("read at size", stream->ReadAt(9000, buffer, sizeof buffer, &read));
    out.Result("read at size bytes", read);
    read = 99;
    out.Result("read past size", stream->ReadAt(9001, buffer, sizeof buffer, &read));
    out.Result("read past size bytes", read);

    out.Result("empty", stream->SetSize(0));
    out.Result("emptied size", stream->GetSize());
    read = 99;
    out.Result("emptied read", stream->ReadAt(0, buffer, sizeof buffer, &read));
    out.Result("emptied read bytes", read);
    stream = CommitAndReload(out, base, stream, ref);
    if (stream == nullptr) return;
    CheckStream(out, base, stream, Mirror{"", 1}, "emptied", true);
    // The largest u32 value is not taken as a size here: the call is expected to return 0 and
    // leave size 0 with no cluster at all, whereas SetSize(0) above keeps one.
    out.Result("drop all", stream->SetSize(0xFFFFFFFFu));
    out.Ok("CommitTransaction", base->CommitTransaction());
    out.Result("dropped size", stream->GetSize());
    out.Result("dropped clusters", stream->cluster.GetNum());
    // Nothing is subtracted, so the expected 0 relies on this stream being the only one with
    // clusters in the database.
    out.Result("stored clusters", CountStored(base, NxCluster::ClassIdentifier));
    (void)stream->Forget();
  });
  EXPECT_EQ(end.Result("wrap write"), ERR_NX_ILLEGAL_PARAMETER) << end.text;
  EXPECT_EQ(end.Result("wrap written"), 0);
  EXPECT_EQ(end.Result("wrap allocate"), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(end.Result("wrap read allocate"), ERR_NX_RANGE);
  EXPECT_EQ(end.Result("read at size"), 0);
  EXPECT_EQ(end.Result("read at size bytes"), 0);
  EXPECT_EQ(end.Result("read past size"), 0);
  EXPECT_EQ(end.Result("read past size bytes"), 0);
  EXPECT_EQ(end.Result("empty"), 0);
  EXPECT_EQ(end.Result("emptied size"), 0);
  EXPECT_EQ(end.Result("emptied read"), 0);
  EXPECT_EQ(end.Result("emptied read bytes"), 0);
  EXPECT_EQ(end.Result("drop all"), 0);
  EXPECT_EQ(end.Result("dropped size"), 0);
  EXPECT_EQ(end.Result("dropped clusters"), 0);
  EXPECT_EQ(end.Result("stored clusters"), 0);
}

// Gives the reference of one cluster, by which another transaction can lock it. The cursor form of
// Get is used, so there is no Unget to pair with it; if Get fails, the reference comes back as it
// was constructed.
NxRef ClusterRef(NxStorage* stream, u32 index) {
  NxOnDemand element;
  NxRef ref;
  if (stream->cluster.Get(element, static_cast<int>(index), NxSTART, NxNIL_LOCKSPEC,
                          NxNIL_WATCHSPEC) >= 0) {
    (void)element.GetID(ref);
  }
  return ref;
}

TEST_F(LocalStreams, RegionLocksTakeWholeClustersAndAFailureGivesBackThoseTakenBeforeIt) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    if (!StoreStream(out, base, Pattern(9000, 3), ref)) return;  // clusters 0, 1, 2
    if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
    NxStorage* stream = LoadStream(out, base, ref);
    if (stream == nullptr) return;
    OtherTransaction other(out, base);
    if (!other.ok()) return;
    // Collected before the first lock is taken, so that looking the clusters up plays no part in
    // the results.
    const NxRef clusters[] = {ClusterRef(stream, 0), ClusterRef(stream, 1), ClusterRef(stream, 2)};

    // Bytes 5000 to 5009 lie in cluster 1, which spans 4096 to 8191. The other transaction is
    // therefore refused on cluster 1 but gets cluster 0.
    out.Result("lock 5000+10", stream->LockRegion(5000, 10, NxLK_WRITEvWRITE));
    out.Result("other on 1", other.Lock(clusters[1]));
    out.Result("other on 0", other.Lock(clusters[0]));
    out.Result("other off 0", other.Lock(clusters[0], true));
    out.Result("unlock 5000+10", stream->UnlockRegion(5000, 10, NxLK_WRITEvWRITE));
    out.Result("other on 1 after unlock", other.Lock(clusters[1]));
    // The other transaction must let go of clusters 0 and 1 before the whole range is locked
    // below; otherwise that call would fail earlier than at cluster 2 and prove nothing about
    // giving locks back.
    out.Result("other off 1", other.Lock(clusters[1], true));

    // Nothing to lock: an empty range and one from the end on.
    out.Result("empty range", stream->LockRegion(10, 0, NxLK_WRITEvWRITE));
    // The size is 9000, so this range starts just behind the last byte and covers no cluster.
    out.Result("from the end", stream->LockRegion(9000, 100, NxLK_WRITEvWRITE));
    out.Result("other on 0 after nothing", other.Lock(clusters[0]));
    out.Result("other off 0 again", other.Lock(clusters[0], true));

    // The other transaction holds cluster 2: the whole range fails there
    // and gives back clusters 0 and 1.
    out.Result("other on 2", other.Lock(clusters[2]));
    out.Result("lock all", stream->LockRegion(0, 9000, NxLK_WRITEvWRITE));
    out.Result("other on 0 after failure", other.Lock(clusters[0]));
    out.Result("other on 1 after failure", other.Lock(clusters[1]));
    (void)stream->Forget();
    (void)base->AbortTransaction();  // only the locks were asked about
  });
  const struct {
    const char* name;
    long rc;
  } expected[] = {
      {"lock 5000+10", 0},
      {"other on 1", ERR_NX_OBJECT_LOCKED},
      {"other on 0", 0},
      {"other off 0", 0},
      {"unlock 5000+10", 0},
      {"other on 1 after unlock", 0},
      {"other off 1", 0},
      {"empty range", 0},
      {"from the end", 0},
      {"other on 0 after nothing", 0},
      {"other off 0 again", 0},
      {"other on 2", 0},
      {"lock all", ERR_NX_OBJECT_LOCKED},
      {"other on 0 after failure", 0},
      {"other on 1 after failure", 0},
  };
  // The full text of the session is added to each failure, because a wrong lock result often
  // follows from an earlier step.
  for (const auto& e : expected) EXPECT_EQ(end.Result(e.name), e.rc) << e.name << "\n" << end.text;
}

// A stream without its implementation record, as when it could not be
// made.
class BareStream : public NxStorage {
 public:
  // The base class has already run its constructor, so the swap moves its record into kept_ and
  // leaves transientMembers null. The destructor swaps back before the base destructor runs, which
  // then finds its own record again.
  BareStream() { std::swap(kept_, transientMembers); }
  ~BareStream() override { std::swap(kept_, transientMembers); }

 private:
  _NxStorage* kept_ = nullptr;
};

TEST_F(LocalStreams, TheRingHoldsAtMostNineClustersAndTheApplicationCacheTheFirstTen) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef plainRef;
    NxRef oleRef;
    const std::string bytes = Pattern(12 * kCluster, 5);  // clusters 0 to 11
    if (!StoreStream(out, base, bytes, plainRef) ||
        !StoreStream<NxOLEStorage>(out, base, bytes, oleRef)) {
      return;
    }
    if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;

    // The ring, while a stream is read and written cluster by cluster.
    NxStorage* plain = LoadStream(out, base, plainRef);
    if (plain == nullptr) return;
    u16 most = 0;
    char buffer[kCluster];
    // The first pass reads all clusters, the second writes them. By then the buffer holds cluster
    // 11, so the second pass overwrites the whole stream with it; the abort at the end discards
    // that.
    for (int pass = 0; pass < 2; ++pass) {
      for (u32 c = 0; c < 12; ++c) {
        if (pass == 0) {
          out.Ok("ReadAt", plain->ReadAt(c * kCluster, buffer, kCluster));
        } else {
          out.Ok("WriteAt", plain->WriteAt(c * kCluster, buffer, kCluster));
        }
        // Taken after each access and not just at the end, so that a ring that grew too large for
        // a moment is noticed too.
        most = std::max(most, plain->GetRing()->Held());
      }
    }
    out.Result("ring most", most);
    // The ring's hold is one of the cluster's links: ClearCache gives it
    // back.
    NxCluster* held = nullptr;
    // Cluster 11 was the last one touched, so it should still be in the ring. The link taken here
    // keeps the cluster alive across ClearCache, so its link count can be read afterwards.
    out.Ok("cluster.Get", plain->cluster.Get(held, 11, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC));
    const bool inRing = plain->GetRing()->IsInCache(held) != 0;
    const long before = static_cast<long>(held->GetLinkCount());
    plain->ClearCache();
    out.Result("ring held the last", inRing ? 1 : 0);
    out.Result("ring links given back", before - static_cast<long>(held->GetLinkCount()));
    out.Result("ring after clear", plain->GetRing()->Held());
    (void)plain->cluster.Unget(held);

    // The application cache of the OLE stream keeps clusters 0 to 9.
    NxOLEStorage* ole = LoadStream<NxOLEStorage>(out, base, oleRef);
    if (ole == nullptr) return;
    out.Ok("ReadAt", ole->ReadAt(0, buffer, 1));
    std::string all(bytes.size(), '\0');
    out.Ok("ReadAt", ole->ReadAt(0, all.data(), static_cast<u32>(all.size())));
    out.Check(all == bytes, "the OLE stream reads other bytes");
    NxClusterCache* cache = ole->GetClusterCache();
    long cached = 0;
    std::string missing;
    for (u32 c = 0; c < 12; ++c) {
      // A cluster that is found comes with a link of its own, given back by Forget below. An empty
      // slot returns null and its number goes into the list, which must read 10 and 11 with a
      // space after each.
      NxCluster* kept = cache->GetFrom(c);
      if (kept != nullptr) {
        ++cached;
        out.Check(kept->clusterNum == c, "cache slot " + std::to_string(c) + " holds another");
        (void)kept->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      } else {
        missing += std::to_string(c) + " ";
      }
    }
    out.Result("ole cached", cached);
    out.Check(missing == "10 11 ", "not cached: " + missing);
    // The two clusters that do not fit into the application cache are held by the ring instead.
    out.Result("ole ring", ole->GetRing()->Held());
    NxCluster* first = nullptr;
    out.Ok("cluster.Get", ole->cluster.Get(first, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC));
    const long links = static_cast<long>(first->GetLinkCount());
    ole->ClearCache();
    out.Result("ole links given back", links - static_cast<long>(first->GetLinkCount()));
    out.Result("ole cached after clear", cache->GetFrom(0) != nullptr ? 1 : 0);
    (void)ole->cluster.Unget(first);

    // Direct access past the size, and without an implementation record.
    NxStorageReadIterator iterator;
    void* pointer = nullptr;
    u32 available = 0;
    // The range starts at 49142 and its 11 bytes end one past the size of 49152, the smallest
    // overrun there can be.
    out.Result("read past size", ole->AllocateForRead(iterator, 12 * kCluster - 10, 11, &pointer,
                                                      &available));
    BareStream bare;
    out.Result("bare write", bare.AllocateForWrite(0, 10, &pointer, &available));
    (void)ole->Forget();
    (void)plain->Forget();
    (void)base->AbortTransaction();  // nothing was changed for good
  });
  EXPECT_LE(end.Result("ring most"), 9) << end.text;
  // The lower bound makes sure that the ring was in use at all; with an idle ring the upper bound
  // would hold without meaning anything.
  EXPECT_GE(end.Result("ring most"), 1);
  EXPECT_EQ(end.Result("ring held the last"), 1);
  EXPECT_EQ(end.Result("ring links given back"), 1);
  EXPECT_EQ(end.Result("ring after clear"), 0);
  EXPECT_EQ(end.Result("ole cached"), 10);
  EXPECT_EQ(end.Result("ole ring"), 2);  // clusters 10 and 11
  EXPECT_EQ(end.Result("ole links given back"), 1);
  EXPECT_EQ(end.Result("ole cached after clear"), 0);
  EXPECT_EQ(end.Result("read past size"), ERR_NX_RANGE);
  EXPECT_EQ(end.Result("bare write"), -1);
}

TEST_F(LocalStreams, DirectAccessHandsOutClusterMemoryUpToTheClustersEndAndStoresIt) {
  ChildEnd first = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    if (!StoreStream(out, base, Pattern(6000, 9), ref)) return;
    if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
    NxStorage* stream = LoadStream(out, base, ref);
    if (stream == nullptr) return;
    // 5000 to 5099 in cluster 1, then 8190 to 8199 across the end of
    // cluster 1, which grows the stream.
    void* pointer = nullptr;
    u32 available = 0;
    out.Ok("AllocateForWrite", stream->AllocateForWrite(5000, 100, &pointer, &available));
    // The space handed out ends at the size, 6000 - 5000 = 1000, although cluster 1 goes on to
    // 8192.
    out.Result("first available", available);
    std::memset(pointer, 'a', 100);
    // The whole range counts towards the size, 8190 + 10 = 8200, but only the 2 bytes up to 8192
    // can be reached through this pointer.
    out.Ok("AllocateForWrite", stream->AllocateForWrite(8190, 10, &pointer, &available));
    out.Result("second available", available);
    out.Result("grown size", stream->GetSize());
    // Fills only what was handed out. Using the requested 10 would write past the memory of
    // cluster 1.
    std::memset(pointer, 'b', available);
    out.Ok("Flush", stream->Flush());
    out.Ok("CommitTransaction", base->CommitTransaction());
    ReportRef(out, "stream", ref);
    (void)stream->Forget();
  });
  EXPECT_EQ(first.Result("first available"), 1000) << first.text;  // to the size 6000
  EXPECT_EQ(first.Result("second available"), 2);                   // to the cluster's end
  EXPECT_EQ(first.Result("grown size"), 8200);

  Mirror model{Pattern(6000, 9), 3};
  // Zeros are expected from 6000 to 8189 and, since only two bytes were filled, from 8192 to 8199
  // in the new cluster 2.
  model.bytes.resize(8200, '\0');
  model.bytes.replace(5000, 100, std::string(100, 'a'));
  model.bytes.replace(8190, 2, "bb");
  const NxRef ref = RefFrom(first, "stream");
  ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
    NxStorage* stream = LoadStream(out, session.base(), ref);
    if (stream == nullptr) return;
    CheckStream(out, session.base(), stream, model, "reopened", true);
    NxStorageReadIterator iterator;
    void* pointer = nullptr;
    u32 available = 0;
    // Ten bytes are asked for, but the pointer is good to the end of cluster 1, 8192 - 4096 = 4096
    // bytes. The comparison below covers all of them, and so both filled stretches and the zeros
    // between.
    out.Ok("AllocateForRead", stream->AllocateForRead(iterator, 4096, 10, &pointer, &available));
    out.Result("read available", available);
    out.Check(std::memcmp(pointer, model.bytes.data() + 4096, available) == 0,
              "the read pointer shows other bytes");
    (void)stream->Forget();
  });
  EXPECT_EQ(reopened.Result("read available"), 4096) << reopened.text;
}

// Kills the process after the recovery log of its n-th storage commit
// from now is synced.
std::string KillAfterLoggingOf(int n) {
  // In the shell that runs the command, $PPID is the process that started it, so the database
  // process is struck down by signal 9 and gets no chance to finish or tidy up.
  return "CheckStopFlags=1\nStopAfterLogging=1\nStopCountDown=" + std::to_string(n) +
         "\nKillProgram=kill -9 $PPID\n";
}

TEST_F(LocalStreams, AKillInTheCommitOfAFlushLeavesEveryClusterOldOrEveryOneNew) {
  constexpr u32 kClusters = 50;
  const std::string before = Pattern(kClusters * kCluster, 1);
  // The new content differs in its bytes and is 100 bytes longer, so the flush rewrites all 50
  // clusters and adds one. A mix of old and new clusters equals neither string.
  const std::string after = Pattern(kClusters * kCluster + 100, 2);
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    NxRef ref;
    if (StoreStream(out, session.base(), before, ref)) ReportRef(out, "stream", ref);
  });
  ASSERT_NE(made.Result("stream.l", 0), 0) << made.text;
  const NxRef ref = RefFrom(made, "stream");

  // Copied after the first session has ended. Each round starts from this copy, because the writer
  // changes the data and a kill leaves it in the middle of a commit.
  const std::string pristine = dir_.File("pristine");
  std::filesystem::copy(dir_.File("data"), pristine, std::filesystem::copy_options::recursive);
  int kills = 0;
  bool outlived = false;
  // The kill moves one storage commit further each round until the writer gets through. If a run
  // made 3 storage commits, rounds 1 to 3 would be killed and round 4 would end the loop; 12 is
  // the upper limit.
  for (int n = 1; n <= 12 && !outlived; ++n) {
    SCOPED_TRACE("storage commit " + std::to_string(n));
    std::filesystem::remove_all(dir_.File("data"));
    std::filesystem::copy(pristine, dir_.File("data"), std::filesystem::copy_options::recursive);
    ChildEnd writer = InSession(Config(KillAfterLoggingOf(n)), [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
      NxStorage* stream = LoadStream(out, base, ref);
      if (stream == nullptr) return;
      out.Ok("WriteAt", stream->WriteAt(0, after.data(), static_cast<u32>(after.size())));
      out.Ok("Flush", stream->Flush());
      out.Ok("CommitTransaction", base->CommitTransaction());
      out.Result("committed", 1);
    });
    outlived = !writer.killed;
    if (writer.killed) ++kills;
    // Opened with the plain config_, without the stop settings, so that the database can come up
    // again after the kill and the stream can be read.
    ChildEnd check = InSession(config_, [&](Lines& out, Session& session) {
      NxStorage* stream = LoadStream(out, session.base(), ref);
      if (stream == nullptr) return;
      const std::string bytes = ReadAll(out, stream);
      out.Result("old", bytes == before ? 1 : 0);
      out.Result("new", bytes == after ? 1 : 0);
      (void)stream->Forget();
    });
    // Exactly one of the two must hold. A stream with some clusters old and some new would report
    // 0 for both.
    EXPECT_EQ(check.Result("old") + check.Result("new"), 1) << check.text;
    if (outlived) {
      EXPECT_EQ(check.Result("new"), 1) << "a commit that returned is kept";
    }
  }
  // Fails when all 12 rounds were killed, since the loop then never saw the end of the run. The
  // check after it makes sure that at least one kill took place.
  EXPECT_TRUE(outlived) << "every storage commit of the run was killed";
  EXPECT_GE(kills, 1);
  RecordProperty("kills", kills);
}


// The bytes of internal record `slot` as the data file holds them.
std::string InternalRecord(NxBase* base, u16 slot) {
  MemFile record(0, 256);
  if (base->GetAdmin()->LoadInternalRecord(&record, slot) < 0) return "<error>";
  // The length is passed explicitly because the record is binary and may contain zero bytes, at
  // which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(record.GetPtr(0)),
                     static_cast<size_t>(record.SizeGet()));
}

constexpr u16 kDirectoryRecord = 1;
constexpr char kOtherDatabase[] = "other_db";

TEST_F(LocalStreams, AnInternalRecordWrittenInsideATransactionReachesTheFileAtItsCommit) {
  // The aborted round must come first. It creates the other database, which the second round only
  // opens, and it has to leave the directory without the name so that the committed round starts
  // from the same state.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "aborted");
    ChildEnd first = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      if (!commit) {
        out.Ok("CreateDatabase",
               session.dict()->CreateDatabase(NxString(kOtherDatabase), NxLOCAL, nullptr));
      }
      NxBase* other = nullptr;
      if (!out.Ok("NxRoot::GetBase",
                  (*NxBase::NIXO())->GetBase(NxString("LOCAL"), NxString(kOtherDatabase), other,
                                             NxOPEN_RW, session.dict()))) {
        return;
      }
      const std::string before = InternalRecord(base, kDirectoryRecord);
      if (out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) {
        short id = 0;
        // Asking for the id inside the transaction is what enters the other database into this
        // one's directory: the record stays as it was until the commit, and an abort drops the
        // entry.
        out.Ok("GetDatabaseId", base->GetDatabaseId(other, id, 1));
        out.Result("id", id);
        out.Result("unchanged inside", InternalRecord(base, kDirectoryRecord) == before ? 1 : 0);
        if (commit) {
          out.Ok("CommitTransaction", base->CommitTransaction());
        } else {
          out.Ok("AbortTransaction", base->AbortTransaction());
        }
        // Read again through the same open database, so this shows the effect of the commit or
        // abort itself, before any reopen.
        out.Result("unchanged after", InternalRecord(base, kDirectoryRecord) == before ? 1 : 0);
      }
      out.Ok("NxRoot::UngetBase", (*NxBase::NIXO())->UngetBase(other));
    });
    EXPECT_GT(first.Result("id"), 0) << first.text;
    EXPECT_EQ(first.Result("unchanged inside"), 1) << "the record was written before the commit";
    EXPECT_EQ(first.Result("unchanged after"), commit ? 0 : 1);

    // After a reopen the directory knows the other database only when the
    // transaction committed.
    ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
      const std::string stored = InternalRecord(session.base(), kDirectoryRecord);
      // The name is searched for in the raw bytes of the record, without relying on how the record
      // is laid out.
      out.Result("names other", stored.find(kOtherDatabase) != std::string::npos ? 1 : 0);
    });
    EXPECT_EQ(reopened.Result("names other"), commit ? 1 : 0) << reopened.text;
  }
}

}  // namespace
}  // namespace local_crash
