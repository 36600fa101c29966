// Processes and the slot table: the thread counts a worker thread follows,
// the answers of a process without communication, and the table against a
// model.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/internal/nxprocess.h"
#include "inc/nxerror.h"

namespace {

// One call on a process and the answer it must give.
struct Step {
  // Only kAdjust passes `argument` on; the rows of the other operations carry 0 there.
  enum Op { kAdjust, kHowTo, kFailedStart, kInc, kDec } op;
  short argument;
  int answer;   // of the call (HandleFailedThreadStart: not checked)
  // Compared after each step together with `requested`, so a failed start, whose answer is not
  // checked, is still judged by its effect on both counts.
  int booked;   // afterwards
  int requested;
};

struct CountCase {
  const char* name;
  std::vector<Step> steps;
};

// Booked and requested both begin at 1, so +2 gives 3 requested with 1 booked. Each
// HowToAdjustThreadCount call then moves booked one step towards requested and answers the step
// taken: 1, 1, then 0. After an adjustment by -1 the counts are 3 and 2, and the next call answers
// -1. A failed start lowers both counts, from 2 and 2 to 1 and 1, which is why the following call
// asks for no retry.
TEST(ProcessTest, ThreadCountsTellWorkerThreadsWhatToDo) {
  const CountCase cases[] = {
      {"far below 1 gives 1", {{Step::kAdjust, -300, 1, 1, 1}}},
      {"far above 255 gives 255", {{Step::kAdjust, 300, 255, 1, 255}}},
      {"a signed 16-bit sum", {{Step::kAdjust, 100, 101, 1, 101}, {Step::kAdjust, -100, 1, 1, 1}}},
      {"two more threads are started one at a time",
       {{Step::kAdjust, 2, 3, 1, 3},
        {Step::kHowTo, 0, 1, 2, 3},
        {Step::kHowTo, 0, 1, 3, 3},
        {Step::kHowTo, 0, 0, 3, 3}}},
      {"one thread too many ends",
       {{Step::kAdjust, 2, 3, 1, 3},
        {Step::kHowTo, 0, 1, 2, 3},
        {Step::kHowTo, 0, 1, 3, 3},
        {Step::kAdjust, -1, 2, 3, 2},
        {Step::kHowTo, 0, -1, 2, 2},
        {Step::kHowTo, 0, 0, 2, 2}}},
      {"a failed start is not tried again",
       {{Step::kAdjust, 1, 2, 1, 2},
        {Step::kHowTo, 0, 1, 2, 2},
        {Step::kFailedStart, 0, 0, 1, 1},
        {Step::kHowTo, 0, 0, 1, 1}}},
      {"failed starts never wrap the counts",
       {{Step::kFailedStart, 0, 0, 0, 1}, {Step::kFailedStart, 0, 0, 0, 1}}},
      {"the running count never goes below 0",
       {{Step::kInc, 0, 1, 1, 1}, {Step::kDec, 0, 0, 1, 1}, {Step::kDec, 0, 0, 1, 1}}},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process for each row, because the expected counts are absolute and start from a fresh
    // object.
    NxProcess process(nullptr, nullptr, 7, NxPROCESS_EXTERNAL_BACKUP);
    // The running count starts at 0 although one thread is already booked; IncThreadCount and
    // DecThreadCount move only this count.
    EXPECT_EQ(process.ThreadCount(), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Step::kAdjust: EXPECT_EQ(process.AdjustThreadCount(step.argument), step.answer); break;
        case Step::kHowTo: EXPECT_EQ(process.HowToAdjustThreadCount(), step.answer); break;
        case Step::kFailedStart: process.HandleFailedThreadStart(); break;
        case Step::kInc: EXPECT_EQ(process.IncThreadCount(), step.answer); break;
        case Step::kDec: EXPECT_EQ(process.DecThreadCount(), step.answer); break;
      }
      EXPECT_EQ(process.BookedThreadCount(), step.booked);
      EXPECT_EQ(process.RequestedThreadCount(), step.requested);
    }
  }
}

TEST(ProcessTest, AProcessWithoutCommunicationAnswersForItself) {
  NxProcess process(nullptr, nullptr, 3, NxPROCESS_ONLINE_VERSIONING);
  EXPECT_EQ(process.SlotId(), 3u);
  EXPECT_EQ(process.Type(), NxPROCESS_ONLINE_VERSIONING);
  EXPECT_EQ(process.GetMessagesR(), 0u);
  EXPECT_EQ(process.GetMessagesS(), 0u);
  EXPECT_EQ(process.GetBytesR(), 0u);
  EXPECT_EQ(process.GetBytesS(), 0u);
  // Without a communication there is no partner to ask, so a fixed text comes back instead of a
  // null pointer.
  EXPECT_STREQ(process.NamePartnersHost(), "not connected");
  // A null name asks for the general description; the two named items below have no value here and
  // answer "<N/A>".
  EXPECT_STREQ(process.GetProcessInfo(nullptr), "Generic User");
  EXPECT_STREQ(process.GetProcessInfo("terminatable"), "<N/A>");
  EXPECT_STREQ(process.GetProcessInfo("baseName"), "<N/A>");
  EXPECT_EQ(process.GetClientDBEntry(), nullptr);
  EXPECT_EQ(process.ReallyKill(), 0);
  EXPECT_EQ(process.RunDoWork(), 1);
  EXPECT_EQ(process.HandleEvent(), 0);
  EXPECT_EQ(process.CheckAlive(), 1);
  // The start date comes from the running clock, so only lower bounds can be checked.
  EXPECT_GE(process.StartDate().year, 2000);
  EXPECT_GE(process.StartDate().month, 1);
}

TEST(ProcessTest, AProcessBecomesTheOwnerOfItsCommunicationUntilItGoes) {
  // Declared outside the block so that it outlives the process and its owner can still be read
  // afterwards.
  Communication communication;
  {
    NxProcess process(&communication, nullptr, 9, NxPROCESS_CLIENT);
    // No call sets the owner here: constructing the process with the communication is enough.
    EXPECT_EQ(communication.Owner(), &process);
    EXPECT_EQ(process.GetCommunication(), &communication);
    // Having a communication does not yet give a host name; this one was never connected.
    EXPECT_STREQ(process.NamePartnersHost(), "not connected");
  }
  // A destroyed process is never left as the owner.
  EXPECT_EQ(communication.Owner(), nullptr);
}

TEST(ProcessSlotTableTest, FollowsAModelThroughInsertsReplacementsAndDeletes) {
  NxProcessSlotTable table;
  std::map<unsigned, NxProcess*> model;
  std::vector<std::unique_ptr<NxProcess>> processes;
  // Far fewer processes than ids, so the same pointer often stands under several ids at once. The
  // table must tell entries apart by id, not by process.
  for (unsigned i = 0; i < 64; ++i) {
    processes.push_back(std::make_unique<NxProcess>(nullptr, nullptr, i, NxPROCESS_CLIENT));
  }
  // A fixed seed makes each run draw the same sequence, so a failing step can be reproduced.
  std::mt19937 random(65);
  // More ids than one entry block holds, drawn from a range with collisions.
  for (int step = 0; step < 20000; ++step) {
    // Ids run from 1 to 9000; 0 and 9001 are never inserted, which the checks after the loop rely
    // on.
    const unsigned id = 1 + random() % 9000;
    // Two draws in three insert, and an id already present is replaced, in the table as in the
    // model.
    if (random() % 3 != 0) {
      NxProcess* process = processes[random() % processes.size()].get();
      ASSERT_EQ(table.Insert(id, process), 0);
      model[id] = process;
    } else {
      // erase gives 1 only when the model held the id, so deleting an absent id must answer
      // ERR_NX_RANGE.
      EXPECT_EQ(table.Delete(id), model.erase(id) == 1 ? 0 : ERR_NX_RANGE);
    }
    // The full comparison costs a pass over the whole model, so it runs every 1000 steps and once
    // more after the last one.
    if (step % 1000 == 0 || step == 19999) {
      ASSERT_EQ(table.GetNum(), model.size());
      for (const auto& [key, process] : model) ASSERT_EQ(table.Get(key), process);
      size_t walked = 0;
      // First and Next take no position, so the table itself keeps the place of the walk. Only the
      // number of entries is compared, not their order.
      for (NxProcess* p = table.First(); p != nullptr; p = table.Next()) ++walked;
      ASSERT_EQ(walked, model.size());
    }
  }
  EXPECT_EQ(table.Get(0), nullptr);
  EXPECT_FALSE(table.Contains(9001));
}

TEST(ProcessSlotTableTest, AnIdThatIsBeingFilledIsPassedByAWalk) {
  NxProcessSlotTable table;
  NxProcess a(nullptr, nullptr, 1, NxPROCESS_CLIENT);
  NxProcess b(nullptr, nullptr, 2, NxPROCESS_CLIENT);
  ASSERT_EQ(table.Insert(1, &a), 0);
  // A null process still occupies its id: Contains finds it and GetNum counts it.
  ASSERT_EQ(table.Insert(2, nullptr), 0);
  ASSERT_EQ(table.Insert(3, &b), 0);
  std::vector<NxProcess*> walked;
  for (NxProcess* p = table.First(); p != nullptr; p = table.Next()) walked.push_back(p);
  // Null also ends the loop, so if the walk returned the entry of id 2 instead of passing it, `b`
  // would not be reached.
  EXPECT_EQ(walked.size(), 2u);
  EXPECT_TRUE(table.Contains(2));
  // A second process under an id in the table replaces the first.
  ASSERT_EQ(table.Insert(1, &b), 0);
  // Replacing keeps the count at 3: ids 1, 2 and 3, the empty one included.
  EXPECT_EQ(table.Get(1), &b);
  EXPECT_EQ(table.GetNum(), 3u);
}

}  // namespace
