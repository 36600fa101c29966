// The client's database shell around an operation's run on the server:
// what its PreCall and PostCall answers make of the result, what is sent,
// and the direct database calls it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clientserver/remote_shells.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxstring.h"
#include "inc/tools/memfile.h"

namespace {

// Answers what the row says at each step and counts what it sent.
class ScriptedOperation : public NxShellOperation {
 public:
  // Matched by value in PostCall, so a row cannot script this number as a literal answer.
  static constexpr int kEcho = 0x7fffffff;  // PostCall answers the result
  ScriptedOperation(int pre, int remote, int post) : pre_(pre), remote_(remote), post_(post) {}
  NxShellOperation* Clone(u16) override { return nullptr; }
  u32 OpCode() override { return 0x80000F01u; }
  const char* OpName() override { return "Scripted"; }
  int PreCall(NxDatabaseShell*) override { return pre_; }
  int ExecuteRemote(NxBaseConnection*, NxDatabaseShell*) override {
    // Counted before the scripted answer is returned, so a failing send counts too: the
    // ERR_NX_NOT_OPENED row still expects 1.
    ++sent;
    return remote_;
  }
  // An echo reads the operation's result at the moment of the call and hands it back unchanged.
  // Any other scripted value is returned as it stands, whatever the result holds.
  int PostCall(NxDatabaseShell*) override { return post_ == kEcho ? result : post_; }
  int Execute(NxServerAdminShell*, NxDatabaseShell*) override { return 0; }
  int sent = 0;

 private:
  int pre_;
  int remote_;
  int post_;
};

// One run of Execute: pre, remote and post are the answers scripted for the three steps, the rest
// is what must come out. With 0, 0 and WRN_NX_APPLY the caller still gets 0, so the post-call's
// answer is not simply passed on.
struct ExecuteRow {
  const char* what;
  int pre, remote, post;
  int answer;  // also the operation's result afterwards
  int sent;
};

TEST(RemoteDatabaseShell, PreCallAndPostCallDecideWhatIsSentAndWhatTheResultIs) {
  constexpr int kEcho = ScriptedOperation::kEcho;
  // In the batch row both Execute's return and op.result must be 77. The remote answer there is
  // -1, which nothing expects, so an operation sent by mistake would show in the count.
  constexpr int kBefore = 77;  // the result an unsent operation keeps
  const ExecuteRow rows[] = {
      {"batch transaction: nothing sent", WRN_NX_BATCH_TRANSACTION_USED, -1, kEcho, kBefore, 0},
      {"pre-call warning survives a remote 0", 1234, 0, kEcho, 1234, 1},
      {"remote failure beats the warning", 1234, ERR_NX_NOT_OPENED, kEcho, ERR_NX_NOT_OPENED, 1},
      {"pre-call failure: nothing sent", ERR_NX_ILLEGAL_PARAMETER, 0, kEcho,
       ERR_NX_ILLEGAL_PARAMETER, 0},
      {"post-call may answer apply", 0, 0, WRN_NX_APPLY, 0, 1},
      {"post-call breaking its contract", 0, 0, 17, ERR_NX_INTERNAL_ERROR, 1},
  };
  for (const ExecuteRow& row : rows) {
    SCOPED_TRACE(row.what);
    NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
    ASSERT_NE(details, nullptr);
    // Emptied for each row, so that the counts checked below speak of this row's Execute alone.
    details->Clear();
    // The scripted ExecuteRemote ignores its connection, so a null one is enough and no server is
    // needed.
    NxRemoteDatabaseShell shell(static_cast<NxBaseConnection*>(nullptr));
    ScriptedOperation op(row.pre, row.remote, row.post);
    // Has to be set before Execute, or the row that sends nothing would have no known value to
    // find again.
    op.result = kBefore;
    EXPECT_EQ(row.answer, shell.Execute(&op));
    EXPECT_EQ(row.answer, op.result);
    EXPECT_EQ(row.sent, op.sent);
    // Here the pre-call's warning must not stay behind in the operation: PreCall answered it, yet
    // preCallResult reads 0.
    if (row.pre == WRN_NX_BATCH_TRANSACTION_USED) {
      EXPECT_EQ(0, op.preCallResult);
    }
    // Reached by the row whose PostCall answers 17 while pre-call and remote both gave 0. The
    // count is asserted first because GetFirst is dereferenced right after it.
    if (row.answer == ERR_NX_INTERNAL_ERROR) {
      // The fault is told, and the shell (and its client) go on.
      ASSERT_EQ(1u, details->GetCount());
      EXPECT_EQ(ERR_NX_INTERNAL_ERROR, details->GetFirst()->_errorcode);
      EXPECT_STREQ("Scripted", details->GetFirst()->_specific.StrGet());
      // A fresh operation on the same shell, 0 at each step, shows that the earlier fault does not
      // stick to the shell.
      ScriptedOperation next(0, 0, kEcho);
      EXPECT_EQ(0, shell.Execute(&next));
    } else {
      EXPECT_EQ(0u, details->GetCount());
    }
  }
}

TEST(RemoteDatabaseShell, NamesItselfAndRefusesEveryDirectDatabaseCall) {
  NxRemoteDatabaseShell shell(static_cast<NxBaseConnection*>(nullptr));
  NxString text("Test");
  // The argument is changed in place: "Test" goes in and "Test Remote" comes out.
  EXPECT_EQ(0, shell.Test(text));
  EXPECT_STREQ("Test Remote", text.StrGet());
  EXPECT_EQ(0, shell.GetVersion());
  // Kept out of the table below because it answers ERR_NX_NOT_IMPL, where the calls there answer
  // ERR_NX_ILLEGAL_USE.
  EXPECT_EQ(ERR_NX_NOT_IMPL, shell.ReallyForget(nullptr, NxGO_ON, nullptr, nullptr));

  MemFile file(0);
  NxDateTime when;
  u32 highest = 0;
  // Only a marker that is not null, never to be used as an inlet: it lets the last check see that
  // GetReplicationInlet set the pointer to null.
  NxInlet* inlet = reinterpret_cast<NxInlet*>(&file);
  // The lambdas capture the locals by reference and run only in the loop below, so shell, file,
  // when, highest and inlet must outlive it.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"LockWatch", [&] { return shell.LockWatch(nullptr, NxGO_ON, nullptr, nullptr); }},
      {"UnlockWatch", [&] { return shell.UnlockWatch(nullptr, NxGO_ON, nullptr, nullptr); }},
      {"Delete", [&] { return shell.Delete(nullptr, NxGO_ON, NxFLAT, nullptr, nullptr); }},
      {"ConcurrentDelete",
       [&] { return shell.ConcurrentDelete(nullptr, NxFLAT, nullptr, nullptr, nullptr); }},
      {"GetObjectBuffer",
       [&] { return shell.GetObjectBuffer(nullptr, nullptr, nullptr, NxGO_ON, nullptr, NxGOB_LOCK); }},
      {"PreLoad",
       [&] { return shell.PreLoad(nullptr, nullptr, nullptr, NxGO_ON, nullptr, nullptr, 0); }},
      {"IndexMember", [&] { return shell.IndexMember(nullptr, NxGO_ON, NxString("m")); }},
      {"UnIndexMember", [&] { return shell.UnIndexMember(nullptr, NxGO_ON, NxString("m")); }},
      {"GetCorruptedRecord", [&] { return shell.GetCorruptedRecord(1, file); }},
      {"GetCorruptedRecordFromLog", [&] { return shell.GetCorruptedRecordFromLog(1, file); }},
      {"StoreRepairedRecord", [&] { return shell.StoreRepairedRecord(1, file); }},
      {"DeleteCorruptedRecord", [&] { return shell.DeleteCorruptedRecord(1); }},
      {"SupressTruncateLogFile", [&] { return shell.SupressTruncateLogFile(); }},
      {"DatabaseCheck", [&] { return shell.DatabaseCheck(nullptr); }},
      {"ControlRecovery", [&] { return shell.ControlRecovery(1); }},
      {"ConfigureRecovery", [&] { return shell.ConfigureRecovery(1, nullptr); }},
      {"GetReplicationInlet", [&] { return shell.GetReplicationInlet(inlet); }},
      {"ScanEventLog",
       [&] {
         return shell.ScanEventLog(0, when, when, 0, 0, static_cast<NxEventLogFormat>(0), highest,
                                   nullptr);
       }},
      {"SetModificationStamps", [&] { return shell.SetModificationStamps(when, 0, 0); }},
      {"DatabaseRecoding", [&] { return shell.DatabaseRecoding(nullptr); }},
      {"DatabaseTruncate", [&] { return shell.DatabaseTruncate(nullptr); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(ERR_NX_ILLEGAL_USE, call()) << name;
  // Holds only after the loop, which makes the GetReplicationInlet call.
  EXPECT_EQ(nullptr, inlet);
}

TEST(RemoteServerAdminShell, NamesItselfAndRefusesTheServersCalls) {
  NxRemoteServerAdminShell shell;
  NxString name;
  EXPECT_EQ(42, shell.GetVersion());
  EXPECT_EQ(0, shell.GetClientName(name));
  EXPECT_STREQ("client", name.StrGet());
  EXPECT_EQ(ERR_NX_ILLEGAL_USE, shell.Shutdown(0));
  // The answer is a pointer, so the refusal shows as null instead of an error code.
  EXPECT_EQ(nullptr, shell.GetOperation(0x8000002Fu));
  int count = 1;
  // These three answer ERR_NX_NOT_IMPL, unlike Shutdown above with ERR_NX_ILLEGAL_USE; a caller
  // that tells the codes apart depends on the difference.
  EXPECT_EQ(ERR_NX_NOT_IMPL, shell.ChangeThreadCount(1, count));
  EXPECT_EQ(ERR_NX_NOT_IMPL, shell.KillProcess(1));
  EXPECT_EQ(ERR_NX_NOT_IMPL, shell.SetVerboseMode(1));
}

}  // namespace
