/*
 * Checks that a configuration written as a flat run of shorts and strings reads back as the same
 * trees. Fill builds the sample, Form::Write puts it into a TestQueue, Form::Read takes it into a
 * second configuration, and TreeLines turns the trees of both into comparable text. The queue can
 * fail at a chosen call, which shows how errors travel out of both directions. The last test sends
 * the same sample through SmartMemQueue and then cuts the bytes short.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxconfigtree.h"
#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "inc/smartmemqueue.h"
#include "nxcore/inc/config_byte_form.h"
#include "nxcore/test/config/config_test_util.h"

namespace {

// A queue of typed values that can fail its n-th call.
class TestQueue {
 public:
  std::vector<std::variant<short, std::string>> values;
  size_t read = 0;
  int failAt = -1;  // the call number that fails, -1 none
  int calls = 0;

  int Put(short v) { return Add(v); }
  int Put(const std::string& v) { return Add(v); }
  int Get(short& v) { return Take(v); }
  int Get(std::string& v) { return Take(v); }

 private:
  static constexpr int kFailure = -12001;
  template <class T>
  int Add(const T& v) {
    // Calls count from 0 and the failing one stores nothing, so a queue with failAt 3 ends up
    // holding exactly three values.
    if (calls++ == failAt) return kFailure;
    values.emplace_back(v);
    return 0;
  }
  template <class T>
  int Take(T& v) {
    // Reading past the end fails with the same code as an injected failure.
    if (calls++ == failAt || read >= values.size()) return kFailure;
    // A value of the other type gives null here, so reading a short where a string was put fails
    // and leaves the position where it is.
    const T* stored = std::get_if<T>(&values[read]);
    if (stored == nullptr) return kFailure;
    v = *stored;
    ++read;
    return 0;
  }
};

using Form = NxConfigByteForm<TestQueue>;

// A configuration with a transient key, an older and a newer source tree.
void Fill(NxConfig& config) {
  // The empty string ends a section path.
  const std::string sales[] = {"databases", "sales", ""};
  const std::string empty[] = {"emptySection", ""};
  config.Set("run", std::string("1"), nullptr);
  NxConfigTree* older = config.AddConfigTree(new NxConfigMemoryTree(&config, new NxConfigSource("a.cfg", "/d")));
  NxConfigTree* newer = config.AddConfigTree(new NxConfigMemoryTree(&config, new NxConfigSource("b.cfg", "/e")));
  older->Set("databaseDirectory", "/data", nullptr);
  older->Set("createAllIndexes", "0", sales);
  newer->Set("k", "v", sales);
  // A section without keys, to show that it survives the trip although no key leads to it.
  static_cast<NxConfigMemoryTree*>(newer)->GetRoot().MakeChild(empty);
}

// Tree 0 is the transient one and the source trees count from 1. A missing tree gives a line of
// its own, so it cannot pass for an empty tree.
std::vector<std::string> TreeLines(NxConfig& config, int id) {
  auto* tree = static_cast<NxConfigMemoryTree*>(config.GetConfigTree(id));
  return tree ? nxtest::Flatten(tree->GetRoot()) : std::vector<std::string>{"no tree"};
}

TEST(ConfigByteForm, RoundTripIntoAnEmptyConfigurationRaisesTheVersionOnce) {
  NxConfig sender;
  Fill(sender);
  TestQueue queue;
  ASSERT_EQ(Form::Write(sender, queue), 0);
  // The layout: tree count, then the transient entry.
  ASSERT_GE(queue.values.size(), 4u);
  EXPECT_EQ(std::get<short>(queue.values[0]), 2);
  EXPECT_EQ(std::get<short>(queue.values[1]), 0);
  EXPECT_EQ(std::get<std::string>(queue.values[2]), "transient tree");
  EXPECT_EQ(std::get<std::string>(queue.values[3]), "transient tree");

  NxConfig receiver;
  u32 version = GetConfigVersion();
  ASSERT_EQ(Form::Read(receiver, queue), 0);
  EXPECT_EQ(queue.read, queue.values.size());
  // Three trees arrive, yet the version rises by one.
  EXPECT_EQ(GetConfigVersion(), version + 1);
  EXPECT_EQ(receiver.GetTreeNumber(), 2);
  for (int id = 0; id <= 2; ++id) EXPECT_EQ(TreeLines(receiver, id), TreeLines(sender, id)) << id;
  std::string value;
  const std::string sales[] = {"databases", "sales", ""};
  ASSERT_EQ(receiver.Get(std::string("createAllIndexes"), value, sales), 0);
  EXPECT_EQ(value, "0");
}

TEST(ConfigByteForm, ReceivedTreesReplaceTheContentsOfTreesWithTheSameId) {
  NxConfig sender;
  Fill(sender);
  TestQueue queue;
  ASSERT_EQ(Form::Write(sender, queue), 0);
  NxConfig receiver;
  Fill(receiver);
  // The sender lacks this key, so equal lines for tree 0 below mean that it was removed and not
  // merged.
  receiver.Set("onlyHere", std::string("x"), nullptr);
  ASSERT_EQ(Form::Read(receiver, queue), 0);
  EXPECT_EQ(receiver.GetTreeNumber(), 2);
  EXPECT_EQ(TreeLines(receiver, 0), TreeLines(sender, 0));
}

TEST(ConfigByteForm, FilteredKeysAreLeftOutOfEverySectionAndTheFormStillReads) {
  NxConfig sender;
  Fill(sender);
  const std::string sales[] = {"databases", "sales", ""};
  sender.Set("secret", std::string("s1"), nullptr);
  sender.GetConfigTree(1)->Set("secret", "s2", sales);
  TestQueue queue;
  // The predicate returns true for a key to leave out.
  ASSERT_EQ(Form::Write(sender, queue, [](const std::string& key) { return key == "secret"; }), 0);
  for (const auto& value : queue.values) {
    const std::string* text = std::get_if<std::string>(&value);
    if (text != nullptr) {
      EXPECT_NE(*text, "secret");
    }
  }
  NxConfig receiver;
  ASSERT_EQ(Form::Read(receiver, queue), 0);
  // Reading to the exact end shows that the key counts were lowered along with the keys.
  EXPECT_EQ(queue.read, queue.values.size());
  std::string value;
  // Asked from the section, the search could meet the copy in sales or the global one, so both
  // must be gone.
  EXPECT_EQ(receiver.Get(std::string("secret"), value, sales), ERR_NX_CFG_NOT_FOUND);
  ASSERT_EQ(receiver.Get(std::string("createAllIndexes"), value, sales), 0);
  EXPECT_EQ(value, "0");
  EXPECT_EQ(TreeLines(receiver, 2), TreeLines(sender, 2));
}

TEST(ConfigByteForm, QueueErrorsAreReturnedAndNegativeCountsChangeNothing) {
  NxConfig sender;
  Fill(sender);
  for (int failAt : {0, 3, 9}) {
    TestQueue queue;
    queue.failAt = failAt;
    EXPECT_EQ(Form::Write(sender, queue), -12001) << failAt;
    EXPECT_EQ(static_cast<int>(queue.values.size()), failAt);
  }
  TestQueue good;
  ASSERT_EQ(Form::Write(sender, good), 0);
  for (int failAt : {0, 5, 12}) {
    TestQueue queue = good;
    // The copy brings along the number of Put calls, and without the reset failAt would not count
    // the reads from 0.
    queue.calls = 0;
    queue.failAt = failAt;
    NxConfig receiver;
    u32 version = GetConfigVersion();
    EXPECT_EQ(Form::Read(receiver, queue), -12001) << failAt;
    EXPECT_EQ(GetConfigVersion(), version);
  }
  // The count is the one value in this queue, so a result of 0 means that nothing was read after
  // it.
  TestQueue negative;
  negative.Put(static_cast<short>(-1));
  NxConfig receiver;
  EXPECT_EQ(Form::Read(receiver, negative), 0);
  EXPECT_EQ(receiver.GetTreeNumber(), 0);

  TestQueue damaged;  // a negative key count inside the transient tree
  // A tree count of 0 still has the transient entry after it: id 0, two names, then the key count.
  damaged.Put(static_cast<short>(0));
  damaged.Put(static_cast<short>(0));
  damaged.Put(std::string("t"));
  damaged.Put(std::string("t"));
  damaged.Put(static_cast<short>(-3));
  EXPECT_EQ(Form::Read(receiver, damaged), ERR_NX_RANGE);
}

}  // namespace

namespace {

TEST(ConfigByteForm, TravelsThroughTheTypedByteQueue) {
  NxConfig sender;
  Fill(sender);
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  SmartMemQueue queue(&types);
  ASSERT_EQ(sender.ToMemQueue(&queue), 0);
  NxConfig receiver;
  ASSERT_EQ(receiver.FromMemQueue(&queue), 0);
  EXPECT_EQ(queue.ReadOffset(), static_cast<u32>(queue.SizeGet()));
  for (int id = 0; id <= 2; ++id) EXPECT_EQ(TreeLines(receiver, id), TreeLines(sender, id)) << id;

  // Cut anywhere, the form is refused.
  SmartMemQueue whole(&types);
  ASSERT_EQ(sender.ToMemQueue(&whole), 0);
  // Tries the lengths 1, 8, 15 and so on below the full size. Any negative code counts as a
  // refusal.
  for (int cut = 1; cut < whole.SizeGet(); cut += 7) {
    SmartMemQueue part(&types);
    std::vector<u8> bytes(static_cast<size_t>(cut));
    (void)whole.MemFile::Get(bytes.data(), 0, cut);
    ASSERT_EQ(part.MemQueue::Put(bytes.data(), static_cast<u32>(cut)), 0);
    NxConfig damaged;
    EXPECT_LT(damaged.FromMemQueue(&part), 0) << cut;
  }
}

}  // namespace
