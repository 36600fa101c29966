// The collection and test shell operations as the server and the client
// see them: op codes with and without all-or-nothing, the fields each
// side streams, copies, the factories' three forms and the registry rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxcollops.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/test/shell/field_adapter.h"
#include "nxcore/inc/nxsealverify.h"

namespace {

using nxtest::FieldAdapter;

// Records the collection calls and the behaviour they came with.
class CallShell : public NxLocalDatabaseShell {
 public:
  // The overrides below never touch what the base was constructed with, so two null arguments are
  // enough to run operations against this shell.
  CallShell() : NxLocalDatabaseShell(nullptr, nullptr) {}
  int LockWatch(_NxExecutableCollection*, NxErrorBehavior b, const NxLockSpec*,
                const NxWatchSpec*) override {
    return Note("LockWatch", b);
  }
  int UnlockWatch(_NxExecutableCollection*, NxErrorBehavior b, const NxLockSpec*,
                  const NxWatchSpec*) override {
    return Note("UnlockWatch", b);
  }
  int Delete(_NxExecutableCollection*, NxErrorBehavior b, NxDepthMode d, const NxLockSpec*,
             const NxWatchSpec*) override {
    depth = d;
    return Note("Delete", b);
  }
  // This call has no behaviour argument, so a fixed NxGO_ON is recorded in its place. That is why
  // the factory table expects NxGO_ON for 0x51000049 even though its 0x10000000 bit is set.
  int ConcurrentDelete(_NxExecutableCollection*, NxDepthMode d, const NxLockSpec*,
                       const NxWatchSpec*, const NxParameterSet* p) override {
    depth = d;
    params = p;
    return Note("ConcurrentDelete", NxGO_ON);
  }
  int VerifySeal(NxSealVerifyDataList* list, const NxLockSpec* write, const NxLockSpec* read,
                 NxIntList* results) override {
    // Folds the four pointers into one flag. It becomes true only when none of them is null, and
    // the objects behind them are not looked at.
    sealArgsGiven = list != nullptr && write != nullptr && read != nullptr && results != nullptr;
    return Note("VerifySeal", NxGO_ON);
  }
  bool sealArgsGiven = false;
  // Appends to both vectors at once, so calls[i] and behaviours[i] describe the same call.
  // Returning answer lets a test make a shell call fail by setting that field first.
  int Note(const char* call, NxErrorBehavior b) {
    calls.push_back(call);
    behaviours.push_back(b);
    return answer;
  }
  std::vector<std::string> calls;
  std::vector<NxErrorBehavior> behaviours;
  // Starts at a value other than NxDEEP, so a later check for NxDEEP passes only if a delete call
  // really stored its depth here.
  NxDepthMode depth = NxFLAT;
  const NxParameterSet* params = nullptr;
  int answer = 0;
};

// The all-or-nothing behaviour shows up as bit 0x10000000 of the op code: LockWatch is 0x40000004
// with NxGO_ON and 0x50000004 with NxALL_OR_NOTHING. The null collections do no harm here, as the
// operations are asked for their codes and names and are not executed.
TEST(CollectionShellOperations, OpCodesNamesAndTheBehaviourBit) {
  NxLockSpec lock;
  NxWatchSpec watch;
  NxShellLockWatchOperation lockGoOn(NxGO_ON, nullptr, &lock, &watch);
  NxShellLockWatchOperation lockAll(NxALL_OR_NOTHING, nullptr, &lock, &watch);
  NxShellUnLockWatchOperation unlockAll(NxALL_OR_NOTHING, nullptr, &lock, &watch);
  NxShellDeleteOperation deleteAll(NxALL_OR_NOTHING, nullptr, NxDEEP, &lock, &watch);
  NxShellConcurrentDeleteOperation concurrent(nullptr, NxDEEP, &lock, &watch, nullptr, 1);
  NxString text;
  NxShellTestOperation test(&text);
  NxShellTestAsyncOperation async(&text);
  const struct {
    NxShellOperation* op;
    u32 code;
    const char* name;
  } cases[] = {
      {&lockGoOn, 0x40000004u, "LockWatch"},   {&lockAll, 0x50000004u, "LockWatch"},
      {&unlockAll, 0x50000005u, "UnLockWatch"}, {&deleteAll, 0x50000006u, "Delete"},
      {&concurrent, 0x41000049u, "ConcurrentDelete"}, {&test, 0xe0000001u, "Test"},
      {&async, 0xe8000014u, "Asynchronous Test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op->OpCode(), c.code) << c.name;
    EXPECT_STREQ(c.op->OpName(), c.name);
  }
  EXPECT_EQ(async.IsAsynchronous(), 1);
  EXPECT_EQ(test.IsAsynchronous(), 0);
}

// The second argument of StreamW and StreamR names the side: 0 is the client, 1 the server. The
// client writes the request and reads the reply, and the server mirrors it. For LockWatch the
// client's record is W4111, W2102, W210e, R4112 and the server's is R4111, R2102, R210e, W4112.
TEST(CollectionShellOperations, EachSideStreamsItsFieldsInOrder) {
  NxLockSpec lock;
  NxWatchSpec watch;
  NxString text;
  NxShellLockWatchOperation lockOp(NxGO_ON, nullptr, &lock, &watch);
  NxShellDeleteOperation deleteOp(NxGO_ON, nullptr, NxDEEP, &lock, &watch);
  NxShellConcurrentDeleteOperation concurrent(nullptr, NxDEEP, &lock, &watch, nullptr, 1);
  NxShellTestOperation test(&text);
  NxShellTestAsyncOperation async(&text);
  const struct {
    NxShellOperation* op;
    std::vector<std::string> request;  // the client writes, the server reads
    std::vector<std::string> reply;    // the server writes, the client reads
  } cases[] = {
      {&lockOp, {"4111", "2102", "210e"}, {"4112"}},
      {&deleteOp, {"4111", "2102", "210e", "0103"}, {"4112"}},
      {&concurrent, {"4111", "2102", "210e", "0103", "2104", "0006"}, {"4112"}},
      {&test, {"200b"}, {"200b"}},
      {&async, {"200b"}, {}},
  };
  // Puts the direction letter before each field code, so 'W' and "4111" become "W4111", the form
  // in which FieldAdapter records a field.
  auto With = [](char way, const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    for (const std::string& c : codes) out.push_back(way + c);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op->OpName());
    FieldAdapter client;
    EXPECT_EQ(c.op->StreamW(client, 0), 0);
    // The asynchronous test has an empty reply list, so for it this call must succeed and add
    // nothing to the record.
    EXPECT_EQ(c.op->StreamR(client, 0), 0);
    std::vector<std::string> expected = With('W', c.request);
    for (const std::string& f : With('R', c.reply)) expected.push_back(f);
    EXPECT_EQ(client.fields, expected);
    // A fresh adapter is needed because fields accumulate over calls, and the comparison covers
    // the whole record.
    FieldAdapter server;
    EXPECT_EQ(c.op->StreamR(server, 1), 0);
    EXPECT_EQ(c.op->StreamW(server, 1), 0);
    expected = With('R', c.request);
    for (const std::string& f : With('W', c.reply)) expected.push_back(f);
    EXPECT_EQ(server.fields, expected);
  }
}

TEST(CollectionShellOperations, CollectionOperationsCopyOnlyShallowlyTestOperationsAlways) {
  NxLockSpec lock;
  NxWatchSpec watch;
  NxParameterSet params;
  NxShellConcurrentDeleteOperation concurrent(nullptr, NxSHALLOW, &lock, &watch, &params, 1);
  NxShellDeleteOperation deleteOp(NxALL_OR_NOTHING, nullptr, NxDEEP, &lock, &watch);
  NxShellLockWatchOperation lockOp(NxALL_OR_NOTHING, nullptr, &lock, &watch);
  NxShellUnLockWatchOperation unlockOp(NxGO_ON, nullptr, &lock, &watch);
  for (NxShellOperation* op :
       std::vector<NxShellOperation*>{&concurrent, &deleteOp, &lockOp, &unlockOp}) {
    // A nonzero argument asks for a deep copy, which collection operations refuse by returning
    // null.
    EXPECT_EQ(op->Clone(1), nullptr) << op->OpName();
    NxShellOperation* copy = op->Clone(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->OpCode(), op->OpCode());
    auto* collectionCopy = static_cast<NxShellCollectionOperation*>(copy);
    // The copy holds the same pointers as the original. The specs are stack objects here, so
    // deleting a copy must not free them.
    EXPECT_EQ(collectionCopy->lockSpec, &lock);
    EXPECT_EQ(collectionCopy->watchSpec, &watch);
    delete copy;
  }
  // Cloned once more through its own type to reach the fields that the loop's base class pointer
  // does not offer.
  auto* copy = static_cast<NxShellConcurrentDeleteOperation*>(concurrent.Clone(0));
  EXPECT_EQ(copy->params, &params);
  EXPECT_EQ(copy->PendingRate, 1u);
  EXPECT_EQ(copy->depthMode, NxSHALLOW);
  delete copy;
  NxString text("x");
  NxShellTestOperation test(&text);
  auto* deep = static_cast<NxShellTestOperation*>(test.Clone(1));
  ASSERT_NE(deep, nullptr);
  // Even the copy made with 1 points at the original string, so the string has to outlive both
  // operations.
  EXPECT_EQ(deep->str, &text);
  delete deep;
}

// The last argument picks the factory's form: the address of a null pointer makes an operation,
// the address of a non-null one destroys it and resets the pointer, and a null argument runs the
// request directly. The order below matters, since the second call relies on op still holding what
// the first one made.
TEST(CollectionShellOperations, TheFactoriesMakeRunAndDestroyWithTheBehaviourOfTheOpCode) {
  const struct {
    u32 opCode;
    const char* call;
    NxErrorBehavior behaviour;
  } cases[] = {
      {0x40000004u, "LockWatch", NxGO_ON},
      {0x50000004u, "LockWatch", NxALL_OR_NOTHING},
      {0x40000005u, "UnlockWatch", NxGO_ON},
      {0x50000005u, "UnlockWatch", NxALL_OR_NOTHING},
      {0x40000006u, "Delete", NxGO_ON},
      {0x50000006u, "Delete", NxALL_OR_NOTHING},
      {0x40000049u, "ConcurrentDelete", NxGO_ON},
      {0x41000049u, "ConcurrentDelete", NxGO_ON},
      {0x51000049u, "ConcurrentDelete", NxGO_ON},  // carries no behaviour
  };
  NxLocalServerAdminShell server;
  for (const auto& c : cases) {
    // The trace prints the code in decimal, so a failure for 0x40000004 is labelled 1073741828.
    SCOPED_TRACE(std::to_string(c.opCode));
    NxShellOperationFactory factory = NxFindShellOperationFactory(c.opCode);
    ASSERT_NE(factory, nullptr);
    CallShell shell;
    FieldAdapter in;
    FieldAdapter out;
    NxShellOperation* op = nullptr;
    ASSERT_EQ(factory(c.opCode, &server, &shell, in, out, &op), 0);
    ASSERT_NE(op, nullptr);
    // The cast is unchecked, so each op code added to the table must belong to a collection
    // operation.
    auto* made = static_cast<NxShellCollectionOperation*>(op);
    EXPECT_EQ(made->errorBehaviour, c.behaviour);
    ASSERT_NE(made->collection, nullptr);
    EXPECT_EQ(made->collection->GetNum(), 0u);
    EXPECT_NE(made->lockSpec, nullptr);
    EXPECT_NE(made->watchSpec, nullptr);
    EXPECT_EQ(shell.Execute(op), 0);
    // Comparing the whole vector also proves that the shell was called exactly once.
    EXPECT_EQ(shell.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(shell.behaviours, std::vector<NxErrorBehavior>{c.behaviour});
    // The suffix matches both "Delete" and "ConcurrentDelete". Nothing was streamed into the
    // operation by this test, so NxDEEP is the depth the factory gave it.
    if (std::string(c.call).ends_with("Delete")) {
      EXPECT_EQ(shell.depth, NxDEEP);
    }
    if (std::string(c.call) == "ConcurrentDelete") {
      EXPECT_NE(shell.params, nullptr) << "an empty parameter set of its own";
    }
    // The same call now destroys the operation because op is not null; made dangles from here on.
    ASSERT_EQ(factory(c.opCode, &server, &shell, in, out, &op), 0);
    EXPECT_EQ(op, nullptr);
    // The direct run reads the request, runs and writes the reply.
    CallShell direct;
    // A failing answer shows that the direct run hands the shell's result back to its caller. The
    // reply field is expected all the same.
    direct.answer = ERR_NX_DISK_FULL;
    FieldAdapter request;
    FieldAdapter reply;
    EXPECT_EQ(factory(c.opCode, &server, &direct, request, reply, nullptr), ERR_NX_DISK_FULL);
    EXPECT_EQ(direct.calls, std::vector<std::string>{c.call});
    EXPECT_FALSE(request.fields.empty());
    EXPECT_EQ(reply.fields, std::vector<std::string>{"W4112"});
  }
}

// The server reads a seal verification's request into objects of its
// own: neither the made operation nor the direct run reaches a null list.
TEST(CollectionShellOperations, TheSealVerificationFactoryGivesTheServerSomewhereToReadInto) {
  NxShellOperationFactory factory = NxFindShellOperationFactory(0x40000047u);
  ASSERT_NE(factory, nullptr);
  NxLocalServerAdminShell server;
  CallShell shell;
  FieldAdapter in;
  FieldAdapter out;
  NxShellOperation* op = nullptr;
  ASSERT_EQ(factory(0x40000047u, &server, &shell, in, out, &op), 0);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->OpCode(), 0x40000047u);
  EXPECT_STREQ(op->OpName(), "VerifySeal");
  EXPECT_EQ(op->StreamR(in, 1), 0);
  // The whole record is compared, so making the operation must not have read from the adapter
  // already. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(in.fields, (std::vector<std::string>{"R311f", "R2102", "R2102"}));
  EXPECT_EQ(op->StreamW(out, 1), 0);
  EXPECT_EQ(out.fields, std::vector<std::string>{"W3007"});
  EXPECT_EQ(op->Clone(1), nullptr);
  EXPECT_EQ(shell.Execute(op), 0);
  EXPECT_TRUE(shell.sealArgsGiven);
  ASSERT_EQ(factory(0x40000047u, &server, &shell, in, out, &op), 0);
  EXPECT_EQ(op, nullptr);
  CallShell direct;
  direct.answer = ERR_NX_DISK_FULL;
  EXPECT_EQ(factory(0x40000047u, &server, &direct, in, out, nullptr), ERR_NX_DISK_FULL);
  EXPECT_TRUE(direct.sealArgsGiven);
}

// Uses the real local shell instead of the recording one, because the result to check is the
// changed string.
TEST(CollectionShellOperations, TheTestOperationsCarryTheirStringThroughTheShell) {
  NxLocalServerAdminShell server;
  for (u32 opCode : {0xe0000001u, 0xe8000014u}) {
    NxShellOperationFactory factory = NxFindShellOperationFactory(opCode);
    ASSERT_NE(factory, nullptr);
    NxLocalDatabaseShell shell(nullptr, nullptr);
    FieldAdapter in;
    FieldAdapter out;
    NxShellOperation* op = nullptr;
    ASSERT_EQ(factory(opCode, &server, &shell, in, out, &op), 0);
    ASSERT_NE(op, nullptr);
    // The cast has to follow the op code, as each of the two classes is reached through its own
    // type to get at str.
    NxString* text = opCode == 0xe0000001u ? static_cast<NxShellTestOperation*>(op)->str
                                           : static_cast<NxShellTestAsyncOperation*>(op)->str;
    ASSERT_NE(text, nullptr);
    *text = "ping";
    EXPECT_EQ(shell.Execute(op), 0);
    // Execute changes the operation's string in place, turning "ping" into "ping local". It is
    // read here, before the next call destroys the operation.
    EXPECT_STREQ(text->StrGet(), "ping local");
    ASSERT_EQ(factory(opCode, &server, &shell, in, out, &op), 0);
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(factory(opCode, &server, &shell, in, out, nullptr), 0);
  }
  // A null string is accepted at construction and is refused only when the shell executes the
  // operation.
  NxShellTestOperation none(nullptr);
  NxLocalDatabaseShell shell(nullptr, nullptr);
  EXPECT_EQ(shell.Execute(&none), ERR_NX_ILLEGAL_USE);
}

}  // namespace
