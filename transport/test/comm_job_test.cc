// Transport jobs and the receive list: states, byte moves, matching, order,
// clean-up and recycling of memory files.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "inc/internal/nxcommjob.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxcontainer_codes.h"
#include "inc/tools/nxstatistics.h"

namespace {

// An incoming job as the receiver completes it: ids and `bytes` received.
CommJob* Incoming(u32 first, u32 second, const std::string& bytes = "") {
  // The file is sized to the text, and the job belongs to the caller until it is inserted into a
  // list.
  auto* job = new CommJob(static_cast<u32>(bytes.size()));
  job->SetIDs(first, second);
  if (!bytes.empty()) {
    job->Data()->Put(reinterpret_cast<const u8*>(bytes.data()), 0, static_cast<int>(bytes.size()));
  }
  // The position says how many bytes of the file are valid; Bytes reads exactly that many.
  job->SetPosition(static_cast<u32>(bytes.size()));
  return job;
}

// Reads from offset 0 up to the job's position. A job whose file was handed on gives an empty
// string.
std::string Bytes(CommJob* job) {
  if (job->Data() == nullptr) return "";
  std::string text(job->Position(), '\0');
  job->Data()->Get(reinterpret_cast<u8*>(text.data()), 0, static_cast<int>(text.size()));
  return text;
}

int Count(const NxLinkedList& list) {
  int n = 0;
  for (NxLinkedListItem* item = list.GetHead(); item != nullptr; item = item->GetNext()) ++n;
  return n;
}

// A receive list guarded by its own section, with a free list.
class JobListTest : public ::testing::Test {
 protected:
  // section_ is declared before list_, so it is built first and destroyed last; the list keeps
  // using the raw pointer it gets here.
  JobListTest() : section_(NxCritSect::Make("readCS")), list_(section_.get()) {}

  // A caller's job registered as waiting.
  CommJob* Waiting(u32 first, u32 second) {
    auto* job = new CommJob(nullptr, nullptr);
    job->SetIDs(first, second);
    // Started before it is registered, so a waiter that nothing matched can be recognised by its
    // state, NX_JOB_RUNNING.
    job->Start();
    list_.AddWaiting(job);
    return job;
  }
  CommJob* Peek(u32 first, u32 second) {
    // The local job only carries the pair of ids to look for. PeekJob is called with the section
    // held.
    CommJob wanted(nullptr, nullptr);
    wanted.SetIDs(first, second);
    NxCritSectGuard guard(section_.get());
    return list_.PeekJob(&wanted);
  }

  std::unique_ptr<NxCritSect> section_;
  CommJobList list_;
  NxLinkedList free_;
};

// Walks one job through its states. Finish after Abort also clears the earlier error, so Result
// goes from ERR_NXC_TIMEOUT back to 0.
TEST(Jobs, StatesAndTheirTexts) {
  Job job;
  EXPECT_STREQ(job.StrStatus(), "initialized");
  job.Start();
  EXPECT_STREQ(job.StrStatus(), "running");
  job.Abort(ERR_NXC_TIMEOUT);
  EXPECT_STREQ(job.StrStatus(), "aborted");
  EXPECT_EQ(job.Result(), ERR_NXC_TIMEOUT);
  job.Finish();
  EXPECT_STREQ(job.StrStatus(), "finished");
  EXPECT_EQ(job.Result(), 0);
  job.SetState(NX_JOB_TIMED_OUT);
  EXPECT_STREQ(job.StrStatus(), "timed out");
  // 7 is none of the known states and must give the fallback text.
  job.SetState(7);
  EXPECT_STREQ(job.StrStatus(), "unknown!");
  EXPECT_EQ(job.WaitForCompletion(), ERR_NXC_INVALID_PARAM);  // no condition to wait on
}

// The first Start moves the position from 9 to 0. The second finds the job running and must leave
// 5 alone, or bytes already counted would be lost.
TEST(Jobs, StartKeepsARunningJobAndRewindsOthers) {
  CommJob job(16);
  EXPECT_EQ(job.Size(), 16u);
  job.SetPosition(9);
  job.Start();
  EXPECT_EQ(job.Position(), 0u);
  job.SetPosition(5);
  job.Start();  // already running
  EXPECT_EQ(job.Position(), 5u);
  job.SetData(nullptr);
  EXPECT_EQ(job.Size(), 0u);
}

TEST(Jobs, AFinishedJobWakesItsWaiter) {
  std::unique_ptr<Condition> condition(Condition::MakeCondition("job done"));
  CommJob job(condition.get(), nullptr);
  job.Start();
  // Finish may run before or after the wait begins. The test passes in both orders only if the
  // completion stays noted until ResetCompletion sets the condition's state back to 0.
  std::thread finisher([&] { job.Finish(); });
  EXPECT_EQ(job.WaitForCompletion(), 0);
  finisher.join();
  EXPECT_EQ(job.State(), NX_JOB_FINISHED);
  job.ResetCompletion();
  EXPECT_EQ(*condition->State(), 0);
}

// Covers three cases: the target has its own file, has none, or shares the source's. In each of
// them the source ends without a file, so two jobs never both hold it.
TEST(Jobs, CopyFromAppendsAdoptsOrSharesTheBytes) {
  // The target holds 10 bytes at position 10: the received bytes follow.
  CommJob target(0);
  target.Data()->Put(reinterpret_cast<const u8*>("0123456789"), 0, 10);
  // The file's own position is moved along with the job's, so the 6 received bytes land at offset
  // 10 and the job ends at 16. The later piece of 2 bytes brings the text to 18.
  target.Data()->Seek(10, NxMF_START, nullptr);
  target.SetPosition(10);
  target.SetIDs(0, 7);
  std::unique_ptr<CommJob> source(Incoming(3, 9, "abcdef"));
  source->Finish();
  target.CopyFrom(source.get());
  EXPECT_EQ(target.Position(), 16u);
  EXPECT_EQ(Bytes(&target), "0123456789abcdef");
  EXPECT_EQ(source->Data(), nullptr);
  EXPECT_EQ(target.FirstID(), 3u);
  EXPECT_EQ(target.SecondID(), 7u);  // keeps its own second id
  EXPECT_EQ(target.State(), NX_JOB_FINISHED);
  // A second piece goes behind the first.
  std::unique_ptr<CommJob> more(Incoming(3, 9, "XY"));
  target.CopyFrom(more.get());
  EXPECT_EQ(Bytes(&target), "0123456789abcdefXY");

  // Without a file the target takes the source's.
  CommJob empty(nullptr, nullptr);
  std::unique_ptr<CommJob> whole(Incoming(4, 0, "hello"));
  // Remembered to show that the very same file changes hands and no bytes are copied. The state
  // travels as well: the error of the aborted source becomes the target's result.
  MemFile* file = whole->Data();
  whole->Abort(ERR_NXC_DISCONNECT);
  empty.CopyFrom(whole.get());
  EXPECT_EQ(empty.Data(), file);
  EXPECT_EQ(empty.Position(), 5u);
  EXPECT_EQ(empty.Result(), ERR_NXC_DISCONNECT);
  EXPECT_EQ(whole->Data(), nullptr);

  // Sharing one file, only the position moves.
  CommJob sharer(nullptr, nullptr);
  CommJob owner(nullptr, new MemFile(0, 64));
  sharer.SetData(owner.Data());
  owner.SetPosition(42);
  sharer.CopyFrom(&owner);
  EXPECT_EQ(sharer.Position(), 42u);
  EXPECT_EQ(owner.Data(), nullptr);
}

// The table pins down the matching. A waiter's first id 0 accepts any first id, while a second id
// 0 is no wildcard: (0, 0) refuses (3, 7). An incoming second id 0 suits a waiter with first id 0,
// so (0, 7) takes (3, 0), but (5, 7) refuses (5, 0).
TEST_F(JobListTest, MatchingOfWaitingCallers) {
  struct Case {
    u32 waitFirst, waitSecond;
    u32 inFirst, inSecond;
    bool completes;
  } cases[] = {
      {0, 7, 3, 7, true},  {0, 7, 3, 0, true},  {0, 7, 3, 8, false},
      {5, 7, 5, 7, true},  {5, 7, 5, 0, false}, {5, 7, 6, 7, false},
      {0, 0, 3, 0, true},  {0, 0, 3, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "waiting (" << c.waitFirst << "," << c.waitSecond
                                    << ") incoming (" << c.inFirst << "," << c.inSecond << ")");
    // A fresh list for each row, so nothing left from one case can match in the next. It works
    // without a section because a single thread uses it.
    CommJobList list(nullptr);
    NxLinkedList freeList;
    auto* waiting = new CommJob(nullptr, nullptr);
    waiting->SetIDs(c.waitFirst, c.waitSecond);
    waiting->Start();
    list.AddWaiting(waiting);
    CommJob* incoming = Incoming(c.inFirst, c.inSecond, "data");
    // The insert returns 0 whether or not a waiter matched; the states and lists checked below
    // tell the two outcomes apart.
    ASSERT_EQ(list.InsertFromWorker(incoming, &freeList), 0);
    if (c.completes) {
      EXPECT_EQ(waiting->State(), NX_JOB_FINISHED);
      EXPECT_EQ(Bytes(waiting), "data");
      EXPECT_EQ(waiting->FirstID(), c.inFirst);
      EXPECT_EQ(list.FirstWaiting(), nullptr);
      EXPECT_EQ(freeList.GetHead(), incoming);  // the emptied shell is recycled
      EXPECT_EQ(incoming->Data(), nullptr);
      EXPECT_EQ(list.FirstReady(), nullptr);
      // Completing the waiter took it off the list, so it can be deleted directly. In the other
      // branch it is still registered and must be removed first, or the list would keep a dangling
      // pointer.
      delete waiting;
    } else {
      EXPECT_EQ(waiting->State(), NX_JOB_RUNNING);
      EXPECT_EQ(list.FirstReady(), incoming);
      EXPECT_EQ(incoming->State(), NX_JOB_FINISHED);
      EXPECT_TRUE(freeList.IsEmpty());
      list.RemoveWaiting(waiting);
      delete waiting;
    }
  }
}

// Both waiters accept (5, 7), and the wildcard one registered first. The exact pair must still
// win, so registration order does not decide here.
TEST_F(JobListTest, AnExactPairGoesBeforeAnEarlierWildcardWaiter) {
  CommJob* wildcard = Waiting(0, 7);
  CommJob* exact = Waiting(5, 7);
  ASSERT_EQ(list_.InsertFromWorker(Incoming(5, 7, "mine"), &free_), 0);
  EXPECT_EQ(exact->State(), NX_JOB_FINISHED);
  EXPECT_EQ(wildcard->State(), NX_JOB_RUNNING);
  delete exact;
  list_.RemoveWaiting(wildcard);
  delete wildcard;
}

TEST_F(JobListTest, ReadyJobsWithoutSecondIdComeFirst) {
  // The counter is shared by the whole process and may hold a value from elsewhere, so the test
  // compares against its starting value.
  const i32 before = Statistics()->Value(NX_STAT_WAITING_JOBS);
  CommJob* keyedOld = Incoming(5, 7, "keyed old");
  CommJob* keyedNew = Incoming(5, 7, "keyed new");
  CommJob* plain = Incoming(5, 0, "plain");
  list_.InsertFromWorker(keyedOld, &free_);
  list_.InsertFromWorker(keyedNew, &free_);
  list_.InsertFromWorker(plain, &free_);
  EXPECT_EQ(Statistics()->Value(NX_STAT_WAITING_JOBS), before + 3);
  // Asked with (5, 7): the later job without second id comes first.
  EXPECT_EQ(Peek(5, 7), plain);
  EXPECT_EQ(Peek(5, 7), keyedOld);
  EXPECT_EQ(Peek(5, 7), keyedNew);
  EXPECT_EQ(Peek(5, 7), nullptr);
  delete plain;
  delete keyedOld;
  delete keyedNew;
}

// HasFinishedJob leaves the job in the list, so b can answer repeatedly. The list stands as b (6,
// 0), a (5, 7), c (6, 9). An asked first id 0 fits any job, and a job's second id 0 fits any asked
// second id: (6, 9) stops at b before reaching c. Asking (5, 0) fails because a carries 7.
TEST_F(JobListTest, TheReadyListAnswersByThePair) {
  CommJob* a = Incoming(5, 7);
  CommJob* b = Incoming(6, 0);
  CommJob* c = Incoming(6, 9);
  list_.InsertFromWorker(a, &free_);
  list_.InsertFromWorker(b, &free_);
  list_.InsertFromWorker(c, &free_);
  NxCritSectGuard guard(section_.get());
  EXPECT_EQ(list_.HasFinishedJob(5, 7), a);
  EXPECT_EQ(list_.HasFinishedJob(6, 9), b);  // (6, 0) stands first
  EXPECT_EQ(list_.HasFinishedJob(0, 9), b);
  EXPECT_EQ(list_.HasFinishedJob(0, 7), b);
  EXPECT_EQ(list_.HasFinishedJob(5, 0), nullptr);
  EXPECT_EQ(list_.HasFinishedJob(0, 0), b);
  EXPECT_EQ(list_.HasFinishedJob(7, 7), nullptr);
}

// With an error code, CleanUp aborts the ready jobs but keeps them in the list, and takes the
// waiters off. With 0 it empties the ready list too.
TEST_F(JobListTest, CleanUpDeletesOrAbortsInPlace) {
  list_.InsertFromWorker(Incoming(1, 1, "a"), &free_);
  list_.InsertFromWorker(Incoming(1, 0, "b"), &free_);
  CommJob* waiter = Waiting(2, 2);
  auto* selfDeleting = new CommJob(4);
  selfDeleting->SetIDs(3, 3);
  // With this flag the list disposes of the job in CleanUp, so the test must not touch or delete
  // it afterwards. The plain waiter stays the caller's and is deleted below.
  selfDeleting->SetFlags(NX_JOB_SELF_DELETING);
  list_.AddWaiting(selfDeleting);

  list_.CleanUp(ERR_NXC_DISCONNECT);
  EXPECT_EQ(waiter->State(), NX_JOB_ABORTED);
  EXPECT_EQ(waiter->Result(), ERR_NXC_DISCONNECT);
  EXPECT_EQ(list_.FirstWaiting(), nullptr);
  ASSERT_NE(list_.FirstReady(), nullptr);
  for (CommJob* job = list_.FirstReady(); job != nullptr;
       job = static_cast<CommJob*>(job->GetNext())) {
    EXPECT_EQ(job->State(), NX_JOB_ABORTED);
  }
  EXPECT_EQ(Peek(1, 1), nullptr);  // aborted jobs are not handed out
  EXPECT_FALSE(list_.HasWaitingJobs(0));
  delete waiter;

  list_.CleanUp(0);
  EXPECT_EQ(list_.FirstReady(), nullptr);
  // The keyed part starts afresh.
  CommJob* plain = Incoming(1, 0);
  list_.InsertFromWorker(Incoming(1, 5), &free_);
  list_.InsertFromWorker(plain, &free_);
  EXPECT_EQ(list_.FirstReady(), plain);
}

// A waiter with first id 0 does not count, nor does one whose first id equals the argument: 65535
// is missed when asking with 65535 but found with 0xFFFFFFFF. The waiter with 12 is then found
// with 65535.
TEST_F(JobListTest, WaitingJobsByFirstId) {
  CommJob* anyId = Waiting(0, 3);
  EXPECT_FALSE(list_.HasWaitingJobs(0xFFFFFFFFu));
  CommJob* async = Waiting(65535, 0);
  EXPECT_FALSE(list_.HasWaitingJobs(65535));
  EXPECT_TRUE(list_.HasWaitingJobs(0xFFFFFFFFu));
  CommJob* request = Waiting(12, 0);
  EXPECT_TRUE(list_.HasWaitingJobs(65535));
  for (CommJob* job : {anyId, async, request}) {
    list_.RemoveWaiting(job);
    delete job;
  }
}

// The file of the asked pair is preferred if it is large enough; otherwise another aborted job's
// file will do. Asking (1, 1) for 50 bytes passes over the 5-byte file and gets the 100-byte one.
TEST_F(JobListTest, StealMemfileByPairThenBySize) {
  CommJob* small = Incoming(1, 1, "12345");
  CommJob* large = Incoming(2, 2, std::string(100, 'x'));
  list_.InsertFromWorker(small, &free_);
  list_.InsertFromWorker(large, &free_);
  EXPECT_EQ(list_.StealMemfile(1, 1, 0), nullptr);  // only aborted jobs give files up
  list_.CleanUp(ERR_NXC_DISCONNECT);

  MemFile* smallFile = small->Data();
  MemFile* largeFile = large->Data();
  EXPECT_EQ(list_.StealMemfile(1, 1, 50), largeFile);  // the pair's file is too small
  EXPECT_EQ(large->Data(), nullptr);
  // The stolen file comes back rewound and belongs to the caller, who deletes it here; its former
  // job no longer refers to it.
  EXPECT_EQ(largeFile->Position(), 0u);
  delete largeFile;
  // The large file is gone and the small one holds only 5 bytes, so nothing can serve 50.
  EXPECT_EQ(list_.StealMemfile(2, 2, 50), nullptr);
  EXPECT_EQ(list_.StealMemfile(1, 1, 0), smallFile);
  EXPECT_EQ(small->Data(), nullptr);
  delete smallFile;
}

// A job inserted by the user goes in front of the worker's, although both have second id 0. Remove
// unlinks without deleting, so the second call can still pass the pointer and gets
// ERR_NXC_BAD_INDEX.
TEST_F(JobListTest, UserInsertsAndRemoves) {
  CommJob* worker = Incoming(1, 0);
  list_.InsertFromWorker(worker, &free_);
  auto* user = new CommJob(0);
  user->SetIDs(9, 0);
  user->Finish();
  EXPECT_EQ(list_.InsertFromUser(user), 0);
  EXPECT_EQ(list_.FirstReady(), user);
  EXPECT_EQ(list_.Remove(user), 0);
  EXPECT_EQ(list_.Remove(user), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(list_.FirstReady(), worker);
  delete user;
}

TEST_F(JobListTest, TheListDeletesWhatItHolds) {
  // Jobs still in the lists when the list goes are deleted with their files
  // (a leak would show under the address sanitizer).
  auto* list = new CommJobList(section_.get());
  list->InsertFromWorker(Incoming(1, 1, "left over"), &free_);
  auto* waiting = new CommJob(8);
  // Without the flag a waiting job stays its caller's; this one has to go with the list.
  waiting->SetFlags(NX_JOB_SELF_DELETING);
  list->AddWaiting(waiting);
  delete list;
  // The left-over jobs are deleted, not recycled: the free list stays empty.
  EXPECT_EQ(Count(free_), 0);
}

}  // namespace
