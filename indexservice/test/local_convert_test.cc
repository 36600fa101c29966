// The conversion of a local database's indexes to duplicate trees over the
// real index plug-in: a database made with duplicates kept in lists, items
// whose numbers repeat, then the conversion through the check's parameter
// "convert2DupTree". A shared open is refused and changes nothing; an
// exclusive one converts every index, marks the root block, and key
// searches find what they found before, also after a reopen; the service
// checks each converted index by the number it reported; a cancel through
// the progress callback ends the run after its end message and leaves the
// mark unset. With no service that keeps positions the run converts
// nothing and still sends its start and end messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxindexservice.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxparamset.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxindexservicelist.h"
#include "nxcore/inc/nxindexservicemodule.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrootblock.h"

namespace local_crash {
namespace {

using example::Item;

constexpr i32 kNumbers = 3;       // the distinct numbers of the items
constexpr u32 kItemsEach = 25;    // items of each number: duplicates in lists

std::vector<NxMetaType*> NumberIndexed() { return DescriptionsIndexedBy({"number"}); }

NxLocalAdmin* AdminOf(Session& session) { return dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin()); }

// What the conversion told as text messages, in order.
class ConvertMessages : public NxEventListener {
 public:
  explicit ConvertMessages(Lines* out) : out_(out) {}
  void Notify(const NxEvent* event) override {
    auto* message = dynamic_cast<const NxTextMessageEvent*>(event);
    if (message == nullptr) return;
    const std::string text = event->GetMessageText() != nullptr ? event->GetMessageText() : "";
    const int code = message->GetLoggable()->GetErrorCode();
    ++seen_;
    if (text.rfind("Convert2DupTree started at ", 0) == 0) {
      out_->Result("started at", seen_);
      out_->Result("started code", code);
    } else if (text.rfind("Convert2DupTree finished at ", 0) == 0) {
      out_->Result("finished at", seen_);
      out_->Result("finished code", code);
      out_->Result("finished ends with a blank", text.back() == ' ');
    } else if (text.rfind("error in index ", 0) == 0) {
      out_->Fail("index error: " + text + " " + std::to_string(code));
    }
  }

 private:
  Lines* out_;
  int seen_ = 0;
};

// The base's event receiver during a run: counts the progress calls and
// the indexes traced, and stops the run at progress call stopAt (0: never).
class Progress : public NxExcept {
 public:
  explicit Progress(int stopAt) : NxExcept(nullptr), stopAt_(stopAt) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short percent) override {
    ++calls;
    last = percent;
    return calls == stopAt_ ? 1 : 0;
  }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation& info) override {
    const char* text = info.message.StrGet();
    if (text != nullptr && std::string(text).rfind("index ", 0) == 0) ++indexes;
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  int calls = 0;
  int last = -1;
  int indexes = 0;

 private:
  int stopAt_;
};

void ReportKeys(Lines& out, Session& session, const std::string& prefix) {
  for (i32 number = 1; number <= kNumbers; ++number) {
    out.Result(prefix + std::to_string(number), KeyHits(session.base(), number));
  }
}

// Every index of the positional services checked by the number the
// service information gives it; the indexes checked, failures reported.
void CheckIndexes(Lines& out, Session& session) {
  NxIndexServiceList& list = AdminOf(session)->GetIndexServiceList();
  int checked = 0;
  for (u32 at = 0; at < list.GetCount(); ++at) {
    NxIndexService* service = nullptr;
    if (list.GetIndexService(at, service) < 0 || service == nullptr ||
        service->cast2NxPositionalIndexService() == nullptr) {
      continue;
    }
    NxIndexStatus* answer = nullptr;
    if (!out.Ok("GetStatus(service)", service->GetStatus(nullptr, NxIndexStatus::NxIS_SERVICE, answer, nullptr))) {
      return;
    }
    const u32 count = static_cast<NxIndexServiceInformation*>(answer)->indexCount;
    delete answer;
    for (u32 position = 0; position < count; ++position) {
      NxIndexStatusRequest request;
      request.indexNumber = static_cast<i32>(position);
      answer = nullptr;
      if (!out.Ok("GetStatus(index)", service->GetStatus(nullptr, NxIndexStatus::NxIS_SERVICE, answer, &request))) {
        return;
      }
      auto* information = static_cast<NxIndexServiceInformation*>(answer);
      request.indexNumber = information->indexId;
      const std::string name = information->name.StrGet() != nullptr ? information->name.StrGet() : "";
      delete answer;
      answer = nullptr;
      if (!out.Ok("GetStatus(check)", service->GetStatus(nullptr, NxIndexStatus::NxIS_CHECK, answer, &request))) {
        return;
      }
      const int result = static_cast<NxIndexCheckResult*>(answer)->result;
      delete answer;
      if (result != ERR_NX_INDEX_NOT_OPEN) {
        out.Check(result == 0, "check of " + name + " gave " + std::to_string(result));
        ++checked;
      }
    }
  }
  out.Result("checked", checked);
}

class LocalConvert2DupTree : public LocalSessionTest {
 protected:
  // Duplicates go to lists in the database made here.
  LocalConvert2DupTree()
      : LocalSessionTest(Schema{&example::SchemaName(), &NumberIndexed}, &RegisterFactoryTab,
                         "indexConvert2DupTree=0\n") {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
      if (!out.Ok("BeginTransaction", session.Begin())) return;
      for (u32 seed = 1; seed <= kItemsEach * kNumbers; ++seed) {
        auto* item = new Item();
        item->Fill(seed);
        item->number = static_cast<i32>(seed % kNumbers) + 1;
        const bool ok = out.Ok("Item::Assign", item->Assign(session.base())) && out.Ok("Item::Store", item->Store());
        (void)item->Forget();
        if (!ok) {
          (void)session.Abort();  // the store's error is reported
          return;
        }
      }
      out.Ok("CommitTransaction", session.Commit());
      out.Result("mark", AdminOf(session)->GetRootBlock()->convert2DupTree);
    });
    ASSERT_EQ(stored.exitCode, 0) << stored.text;
    ASSERT_EQ(stored.Result("mark"), 0) << "the database keeps duplicates in lists";
    ChildEnd searched = InSession(config_, [&](Lines& out, Session& session) { ReportKeys(out, session, "before"); });
    ASSERT_EQ(searched.exitCode, 0) << searched.text;
    for (i32 number = 1; number <= kNumbers; ++number) {
      before_[number] = searched.Result("before" + std::to_string(number));
    }
  }

  // The items each number found before the conversion.
  long before_[kNumbers + 1] = {};

  // The conversion in an exclusive session with a receiver that stops it at
  // progress call stopAt (0: never): its result, messages, the keys found
  // before and after, the mark and the checks of every index.
  ChildEnd Convert(int stopAt) {
    openMode_ = NxOPEN_EXCLUSIVE;
    return InSession(config_, [&](Lines& out, Session& session) {
      // The session has opened no bucket yet: the run opens them itself.
      auto* listener = new ConvertMessages(&out);  // the dispatcher's from now on
      (void)NxEventMessageDispatcher::GetDispatcher()->RegisterListener(NxEVENT_ALL, NX_EVENT_TYPE_TEXT_MESSAGE,
                                                                        listener);
      // The base's receiver from now on, for the rest of the child.
      auto* progress = new Progress(stopAt);
      session.base()->SetExcept(progress);
      NxParameterSet params;
      (void)params.Append("convert2DupTree", "1", 0);
      out.Result("rc", AdminOf(session)->DatabaseCheck(&params));
      out.Result("progress calls", progress->calls);
      out.Result("last progress", progress->last);
      out.Result("indexes", progress->indexes);
      out.Result("mark", AdminOf(session)->GetRootBlock()->convert2DupTree);
      ReportKeys(out, session, "after");
      if (stopAt == 0) CheckIndexes(out, session);
    });
  }
};

TEST_F(LocalConvert2DupTree, ASharedOpenIsRefusedAndChangesNothing) {
  ChildEnd refused = InSession(config_, [&](Lines& out, Session& session) {
    NxParameterSet params;
    (void)params.Append("convert2DupTree", "yes", 0);
    out.Result("rc", AdminOf(session)->DatabaseCheck(&params));
    out.Result("direct", AdminOf(session)->Convert2DupTree());
    out.Result("mark", AdminOf(session)->GetRootBlock()->convert2DupTree);
  });
  ASSERT_EQ(refused.exitCode, 0) << refused.text;
  EXPECT_EQ(refused.Result("rc"), ERR_NX_NO_EXCLUSIVE_ACCESS);
  EXPECT_EQ(refused.Result("direct"), ERR_NX_NO_EXCLUSIVE_ACCESS);
  EXPECT_EQ(refused.Result("mark"), 0);
}

TEST_F(LocalConvert2DupTree, EveryIndexIsConvertedAndSearchesFindWhatTheyFoundBefore) {
  ChildEnd converted = Convert(0);
  ASSERT_EQ(converted.exitCode, 0) << converted.text;
  EXPECT_EQ(converted.Result("rc"), 0);
  EXPECT_EQ(converted.Result("started code"), 0);
  EXPECT_EQ(converted.Result("finished code"), 0);
  EXPECT_GT(converted.Result("finished at"), converted.Result("started at"));
  EXPECT_EQ(converted.Result("finished ends with a blank"), 1);
  EXPECT_GE(converted.Result("indexes"), 2) << converted.text;
  EXPECT_EQ(converted.Result("last progress"), 100);
  EXPECT_EQ(converted.Result("mark"), 1);
  EXPECT_EQ(converted.Result("checked"), converted.Result("indexes")) << converted.text;
  for (i32 number = 1; number <= kNumbers; ++number) {
    const std::string n = std::to_string(number);
    EXPECT_EQ(before_[number], static_cast<long>(kItemsEach)) << n;
    EXPECT_EQ(converted.Result("after" + n), before_[number]) << n;
  }
  // A new session keeps duplicates in trees and finds the same items.
  openMode_ = NxOPEN_RW;
  ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
    out.Result("mark", AdminOf(session)->GetRootBlock()->convert2DupTree);
    ReportKeys(out, session, "keys");
    CheckIndexes(out, session);
  });
  ASSERT_EQ(reopened.exitCode, 0) << reopened.text;
  EXPECT_EQ(reopened.Result("mark"), 1);
  for (i32 number = 1; number <= kNumbers; ++number) {
    EXPECT_EQ(reopened.Result("keys" + std::to_string(number)), static_cast<long>(kItemsEach));
  }
}

TEST_F(LocalConvert2DupTree, ACancelAtTheSecondIndexEndsAfterTheEndMessageWithoutTheMark) {
  ChildEnd cancelled = Convert(2);
  ASSERT_EQ(cancelled.exitCode, 0) << cancelled.text;
  EXPECT_EQ(cancelled.Result("rc"), ERR_NX_BREAK);
  EXPECT_EQ(cancelled.Result("indexes"), 1) << "the second index is not reached";
  EXPECT_EQ(cancelled.Result("finished code"), ERR_NX_BREAK);
  EXPECT_GT(cancelled.Result("finished at"), cancelled.Result("started at"));
  EXPECT_EQ(cancelled.Result("last progress"), 100);
  EXPECT_EQ(cancelled.Result("mark"), 0);
  for (i32 number = 1; number <= kNumbers; ++number) {
    const std::string n = std::to_string(number);
    EXPECT_EQ(cancelled.Result("after" + n), before_[number]) << n;
  }
}


// A database of classes without indexes. Its conversion runs with the
// built-in stub, which keeps no positions, as the only index service: the
// plug-in the open listed is taken out of the list for the run and put
// back for the close.
class LocalConvertWithoutPositions : public LocalSessionTest {
 protected:
  LocalConvertWithoutPositions()
      : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab,
                         "[services\\3rdParty\\indexes\\stub]\nloadModule=Fnone\n") {}
};

TEST_F(LocalConvertWithoutPositions, NothingIsConvertedAndBothMessagesAreStillSent) {
  openMode_ = NxOPEN_EXCLUSIVE;
  ChildEnd converted = InSession(config_, [&](Lines& out, Session& session) {
    NxLocalAdmin* admin = AdminOf(session);
    // The buckets are opened with the plug-in still listed.
    NxClassDict* dict = session.base()->GetDictionary();
    if (!out.Ok("OpenApplicationBuckets", dict->OpenApplicationBuckets(session.base(), 2))) return;
    NxIndexServiceList& list = admin->GetIndexServiceList();
    NxString listedName;
    NxIndexService* listed = nullptr;
    if (list.GetCount() != 0) {
      if (!out.Ok("GetIndexServiceName", list.GetIndexServiceName(0, listedName)) ||
          !out.Ok("GetIndexService", list.GetIndexService(0, listed)) ||
          !out.Ok("DeleteIndexService", list.DeleteIndexService(0u))) {
        return;
      }
    }
    out.Result("others", list.GetCount());
    const NxString stubName(NxSTUB_INDEX_SERVICE);
    NxIndexService* stub = nullptr;
    if (!out.Ok("GetIndexService(stub)", admin->GetIndexService(stubName, stub))) return;
    out.Result("services", list.GetCount());
    out.Result("positional", stub != nullptr && stub->cast2NxPositionalIndexService() != nullptr);
    auto* listener = new ConvertMessages(&out);  // the dispatcher's from now on
    (void)NxEventMessageDispatcher::GetDispatcher()->RegisterListener(NxEVENT_ALL, NX_EVENT_TYPE_TEXT_MESSAGE,
                                                                      listener);
    auto* progress = new Progress(0);  // the base's from now on
    session.base()->SetExcept(progress);
    NxParameterSet params;
    (void)params.Append("convert2DupTree", "1", 0);
    out.Result("rc", admin->DatabaseCheck(&params));
    out.Result("indexes", progress->indexes);
    out.Result("progress calls", progress->calls);
    out.Result("last progress", progress->last);
    // The list as the open left it.
    out.Ok("DeleteIndexService(stub)", list.DeleteIndexService(stubName));
    out.Ok("UnloadIndexService", admin->UnloadIndexService(stubName, stub));
    if (listed != nullptr) out.Ok("AppendIndexService", list.AppendIndexService(listedName, listed));
  });
  ASSERT_EQ(converted.exitCode, 0) << converted.text;
  EXPECT_EQ(converted.Result("others"), 0) << converted.text;
  EXPECT_EQ(converted.Result("services"), 1) << converted.text;
  EXPECT_EQ(converted.Result("positional"), 0);
  EXPECT_EQ(converted.Result("rc"), 0) << converted.text;
  EXPECT_EQ(converted.Result("indexes"), 0) << converted.text;
  EXPECT_EQ(converted.Result("progress calls"), 1) << "only the end of the run";
  EXPECT_EQ(converted.Result("last progress"), 100);
  EXPECT_EQ(converted.Result("started code"), 0) << converted.text;
  EXPECT_EQ(converted.Result("finished code"), 0) << converted.text;
  EXPECT_GT(converted.Result("finished at"), converted.Result("started at"));
}

}  // namespace
}  // namespace local_crash
