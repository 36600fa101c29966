// A test module for the kernel's module manager. The build makes several
// modules from this file; the definitions choose which entries each one
// exports:
//   NX_TEST_MODULE   the module's name
//   NX_TEST_CHECK    exports NxCheckDll, judged for build NX_TEST_BUILD
//   NX_TEST_INIT     exports NxInitDll
//   NX_TEST_BACKUP, NX_TEST_REPLICATOR, NX_TEST_REPLICA_MANAGER,
//   NX_TEST_GENERIC  the entries of those plug-ins
//   NX_TEST_CLIENT_FACTORY  "GetClientCommFactory" with a recording connection
// Every call is reported to the test program's recorder, looked up in the
// program at run time.
#include <dlfcn.h>

#include "inc/nxmodule.h"

#ifndef NX_TEST_BUILD
// Used when the build names no number; NxCheckDll is what passes it on.
#define NX_TEST_BUILD 229
#endif

namespace {

using Recorder = int (*)(const char* module, const char* entry, long a, long b);

// Finds the recorder by name at each call, so the module links without the test program. The
// result is the answer scripted for this module and entry, or 0 when the program exports no
// recorder, the same as for an entry without a script.
int Report(const char* entry, long a, long b) {
  void* recorder = dlsym(RTLD_DEFAULT, "NxKernelTestRecord");
  if (recorder == nullptr) return 0;
  // The compiler cannot check this cast, so Recorder must keep the exact signature of
  // NxKernelTestRecord.
  return reinterpret_cast<Recorder>(recorder)(NX_TEST_MODULE, entry, a, b);
}

}  // namespace

// Keeps the base library among the module's dependencies, so that a
// search of the module's scope also reaches the base library's entries.
extern "C" NX_EXPORT int NxKernelTestEntry() {
  Report("NxKernelTestEntry", 0, 0);
  // The version constants come from the headers the module was built with. The recorder's answer
  // is dropped, so scripting one does not change this result.
  return CheckNxVersionNumber(NX_VERSION_MAJOR, NX_VERSION_MINOR, NX_VERSION_IFC,
                              NX_VERSION_BUILD, NX_VERSION_HOTFIX, 1);
}

#ifdef NX_TEST_CHECK
extern "C" NX_EXPORT int NxCheckDll(int flags) {
  Report("NxCheckDll", flags, 0);
  // The two lowest bits are forced on: flags 4 is passed as 7, while the record above keeps the
  // original 4. The result comes from the version check, not from a scripted answer.
  return CheckNxVersionNumber(12, 0, 2, NX_TEST_BUILD, 0, flags | 3);
}
#endif

#ifdef NX_TEST_INIT
extern "C" NX_EXPORT int NxInitDll(int init, void* argument) {
  // Pointers are reported as long, so a test can compare them with the addresses it passed in.
  // This needs a long that can hold a pointer.
  return Report("NxInitDll", init, reinterpret_cast<long>(argument));
}
#endif

#ifdef NX_TEST_REPLICATOR
extern "C" NX_EXPORT int CreatePersistentOperationQueue(void*& queue, void* encryption) {
  // The encryption pointer comes back as the queue, which lets a test see that both arguments
  // travel through the caller unchanged. It is set before the report, so it is filled in even when
  // the scripted answer is an error. No object is created here.
  queue = encryption;
  return Report("CreatePersistentOperationQueue", reinterpret_cast<long>(encryption), 0);
}
#endif

#ifdef NX_TEST_BACKUP
extern "C" NX_EXPORT int CreateLogDumpRestorerInIncrBackupDll(void* destination, void*& iterator,
                                                              void* encryption) {
  // Stands in for a real iterator: the caller gets its own destination pointer back, whatever
  // answer is scripted.
  iterator = destination;
  return Report("CreateLogDumpRestorerInIncrBackupDll", reinterpret_cast<long>(destination),
                reinterpret_cast<long>(encryption));
}
extern "C" NX_EXPORT int RestoreLogDumpInIncrBackupDll(void* destination, void* inlet,
                                                       void* description) {
  (void)description;
  return Report("RestoreLogDumpInIncrBackupDll", reinterpret_cast<long>(destination),
                reinterpret_cast<long>(inlet));
}
extern "C" NX_EXPORT void* CreateLogDumpInIncrBackupDll(void* destination, void* encryption) {
  Report("CreateLogDumpInIncrBackupDll", reinterpret_cast<long>(destination),
         reinterpret_cast<long>(encryption));
  // The return type is a pointer, so a scripted int answer has no way out; the caller gets the
  // encryption pointer back, null if it passed null.
  return encryption;
}
#endif

#ifdef NX_TEST_REPLICA_MANAGER
#include "inc/nxreplicamgr.h"

namespace {
// Allocated by MakeReplicaManager and freed through CallDestructor, which deletes the object
// itself. An instance must therefore come from new and must not be used after that call.
class TestReplicaManager : public NxReplicaManager {
 public:
  void CallDestructor(void*) override {
    Report("CallDestructor", 0, 0);
    delete this;
  }
};
// Only its address is used, as a non-null result for OnlineVersioningFactory.
int versioningObject;
}  // namespace

extern "C" NX_EXPORT NxReplicaManager* MakeReplicaManager() {
  Report("MakeReplicaManager", 0, 0);
  return new TestReplicaManager;
}
extern "C" NX_EXPORT void* OnlineVersioningFactory(int& error) {
  // The scripted answer goes out through error, while the returned pointer stays non-null even
  // when error is not 0. A test can thus check which of the two the caller obeys.
  error = Report("OnlineVersioningFactory", 0, 0);
  return &versioningObject;
}
#endif

#if defined(NX_TEST_REPLICA_MANAGER) || defined(NX_TEST_GENERIC)
// Shared by two kinds of module, hence the condition on either definition.
extern "C" NX_EXPORT int RegisterOperations(unsigned int value, void* shell) {
  return Report("RegisterOperations", static_cast<long>(value), reinterpret_cast<long>(shell));
}
#endif

#ifdef NX_TEST_CLIENT_FACTORY
// A client factory whose connection records every call and answers what
// the test scripted. "GetClientCommFactory" answering non-zero makes no
// factory; "Connect" gives the connection's answer; "SecureAtConnect"
// non-zero asks the base to start secure communication once connected.
#include <string>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxcomfac.h"
#include "inc/nxexcept.h"
#include "inc/nxparamset.h"
#include "inc/nxtransres.h"

namespace {

// Contains the return, so it forms the whole body of a method that only reports its name and
// passes the scripted answer back.
#define NX_RECORDED(call) return Report(call, 0, 0)

// Methods built on NX_RECORDED ignore their arguments and leave output parameters untouched, so a
// caller sees only the scripted answer. Methods that report more do so where a test needs to see
// what was passed.
class RecordingConnection : public NxBaseConnection {
 public:
  // The base is borrowed: the connection keeps the pointer for Connect and does not delete it.
  explicit RecordingConnection(NxBase* base) : base_(base) {}
  ~RecordingConnection() override { Report("~Connection", 0, 0); }

  int Connect(NxString& clientName, char* host, char* service, char* protocol, int timeOut,
              u16 useCheckSums) override {
    // A record has room for just two numbers, so the texts travel in the entry name: client "c",
    // host "h", service "s" and protocol "p" give "ConnectTo c|h|s|p". The three char pointers
    // must not be null, as they are appended to a std::string.
    const std::string texts = std::string("ConnectTo ") + clientName.StrGet() + "|" + host + "|" +
                              service + "|" + protocol;
    Report(texts.c_str(), timeOut, useCheckSums);
    // The flag is set before the connection's answer is fetched, so it is on even when "Connect"
    // is scripted to fail. One connect leaves three records in this order: the texts,
    // "SecureAtConnect", "Connect".
    if (Report("SecureAtConnect", 0, 0) != 0) base_->GetBaseImpl()->flags |= 0x1;
    return Report("Connect", timeOut, useCheckSums);
  }
  int Disconnect() override { NX_RECORDED("Disconnect"); }
  int OpenDatabase(NxString&, short&, u16, NxString&, u8, u16, NxString*,
                   const NxParameterSet*) override {
    NX_RECORDED("OpenDatabase");
  }
  int CloseDatabase(short&) override { NX_RECORDED("CloseDatabase"); }
  int DeleteDatabase(NxString&, u8) override { NX_RECORDED("DeleteDatabase"); }
  int ConvertDatabase(NxString&, NxString& dict, const NxParameterSet*, u8 flags) override {
    // The second number tells whether a dictionary name was given: 1 if so, 0 if it was empty.
    return Report("ConvertDatabase", flags, dict.IsEmpty() ? 0 : 1);
  }
  int RecoverDatabase(NxString&, u8) override { NX_RECORDED("RecoverDatabase"); }
  int DefragmentDatabase(NxString& name, const NxParameterSet* params, u32 options) override {
    // This extra record only carries the name, and its answer is dropped. The answer that counts
    // is the one for "DefragmentDatabase" below.
    Report((std::string("DefragmentOf ") + name.StrGet()).c_str(), 0, 0);
    return Report("DefragmentDatabase", static_cast<long>(options), params != nullptr ? 1 : 0);
  }
  int ReorgDatabase(NxString&, u8, const NxParameterSet*) override { NX_RECORDED("Reorg"); }
  int UpdateDatabase(NxString&, const NxParameterSet*) override { NX_RECORDED("Update"); }
  int ReIndexDatabase(NxString&, u8, const NxParameterSet*) override { NX_RECORDED("ReIndex"); }
  // Answered by the user the parameters name: "VersAll" without one,
  // "VersAll as <user>/<password>" with one.
  int VersAllDatabase(NxString&, const NxParameterSet* params) override {
    const std::string* user = nullptr;
    const std::string* password = nullptr;
    // The null test must come first, since Find is called through params. A negative result or a
    // user left null both count as no user named.
    if (params == nullptr || params->Find("userName", user, nullptr) < 0 || user == nullptr) {
      return Report("VersAll", 0, 0);
    }
    (void)params->Find("passWord", password, nullptr);  // may be absent
    // With user "u" and no password the entry reads "VersAll as u/". An answer scripted for plain
    // "VersAll" does not apply here, because the key holds the whole text.
    return Report(("VersAll as " + *user + "/" + (password != nullptr ? *password : "")).c_str(), 0, 0);
  }
  int CopyDatabase(NxString&, NxString&, const NxParameterSet*) override { NX_RECORDED("Copy"); }
  int MapDatabaseName(NxString&, NxString&) override { NX_RECORDED("MapDatabaseName"); }
  int ExternalBackup(const NxString&, NxString&, NxString&, int) override {
    NX_RECORDED("ExternalBackup");
  }
  int IsNIXOFile(NxString&) override { NX_RECORDED("IsNIXOFile"); }
  int GetLFInfo(const NxString&, u8, NxLockFileInfo*&) override { NX_RECORDED("GetLFInfo"); }
  int RemoveLF(const NxString&, u8) override { NX_RECORDED("RemoveLF"); }
  int GetNumClients(short&) override { NX_RECORDED("GetNumClients"); }
  int GetClientName(NxString&, NxClientId&, short) override { NX_RECORDED("GetClientName"); }
  int SetClientName(const NxString&) override { NX_RECORDED("SetClientName"); }
  int AdjustServerThreads(short) override { NX_RECORDED("AdjustServerThreads"); }
  int GetServerConfiguration(NxConfig*) override { NX_RECORDED("GetServerConfiguration"); }
  int SetServerConfiguration(const NxConfig*) override { NX_RECORDED("SetServerConfiguration"); }
  // Returns nothing, so a scripted answer is dropped, though a handler still runs.
  void CheckForEvent() override { Report("CheckForEvent", 0, 0); }
  int GetHostname(char*, int) override { NX_RECORDED("GetHostname"); }
  int RegisterTransactionResource(NxTransaction*, NxTransactionResource*) override {
    NX_RECORDED("RegisterTransactionResource");
  }
  int DeregisterTransactionResource(NxTransactionResource*) override {
    NX_RECORDED("DeregisterTransactionResource");
  }
  // The level the resource has is reported; a server's answer that is
  // not negative is the level it opened or left.
  int BeginTransaction(NxTransactionResource* res, int& level) override {
    // A missing resource is reported as level -1.
    const int rc = Report("BeginTransaction", res != nullptr ? res->GetLevel() : -1, 0);
    // An answer of 2 sets level to 2, and the default 0 sets it to 0. A negative answer is
    // returned as an error and leaves the caller's level as it was.
    if (rc >= 0) level = rc;
    return rc;
  }
  int CommitTransaction(NxTransactionResource* res) override {
    // Reports the level at the time of the call; unlike BeginTransaction, nothing is written back.
    return Report("CommitTransaction", res != nullptr ? res->GetLevel() : -1, 0);
  }
  int AbortTransaction(NxTransactionResource* res) override {
    return Report("AbortTransaction", res != nullptr ? res->GetLevel() : -1, 0);
  }
  // Not recorded: callers get no transaction manager, and the matching Unget does nothing.
  TransactionManager* GetTransactionManager() override { return nullptr; }
  void UngetTransactionManager(TransactionManager*) override {}
  NxAdmin* MakeAdmin(NxBase*, u16) override { return nullptr; }
  int DatabaseProperties(u32, char, NxSet*, NxSet*&) override { NX_RECORDED("Properties"); }
  // The operation goes to the recorder, whose handler may run it.
  int Execute(NxDatabaseShell*, NxShellOperation* operation) override {
    // The operation's address is the second number, so a handler can cast it back and run it.
    // Without a handler the operation is not run, and the caller just gets the fixed answer or 0.
    return Report("Execute", 0, reinterpret_cast<long>(operation));
  }
  int ForceNoRecovery(const NxString&) override { NX_RECORDED("ForceNoRecovery"); }
  int RestoreBackup(const NxString&, NxRestoreDesc&) override { NX_RECORDED("RestoreBackup"); }
  int ForceDisableReplication(const NxString&) override { NX_RECORDED("ForceDisable"); }
  int SetTxnPropertiesList(NxTransactionResource*, NxParameterSet*) override {
    NX_RECORDED("SetTxnPropertiesList");
  }
  int CreateReplica(NxBase*, NxReplicatorDesc*, const NxParameterSet*, NxActionCallback*,
                    NxExceptionCallback*, NxSlaveClientStateSaverInterface*,
                    NxReplicatorTargetInterface*) override {
    NX_RECORDED("CreateReplica");
  }
  // Constant and unrecorded, so it stays 0 even after StartSecureCommunication has answered
  // success.
  u16 IsSecureCommunicationStarted() const override { return 0; }
  int StartSecureCommunication(const NxString&, const NxString&, const NxParameterSet*) override {
    NX_RECORDED("StartSecureCommunication");
  }
  int EndSecureCommunication() override { NX_RECORDED("EndSecureCommunication"); }
  int GetServiceId(u16, NxString&, u64&) override { NX_RECORDED("GetServiceId"); }
  int MakeAvailable(u32, const NxString&) override { NX_RECORDED("MakeAvailable"); }
  int ChangeOpenMode(short, u16 mode) override { return Report("ChangeOpenMode", mode, 0); }

 private:
  // Not owned; must stay valid until Connect has run.
  NxBase* base_;
};

#undef NX_RECORDED

// Its products are plain new objects that it keeps no pointer to, so they are the caller's to
// release. Its own destruction is recorded as "~Factory", which lets a test see when it is let go.
class RecordingFactory : public NxConnectionFactory {
 public:
  ~RecordingFactory() override { Report("~Factory", 0, 0); }
  NxBaseConnection* MakeBaseConnection(NxBase* base) const override {
    Report("MakeBaseConnection", 0, 0);
    return new RecordingConnection(base);
  }
  NxExcept* MakeExcept(NxBase* base) const override {
    Report("MakeExcept", 0, 0);
    return new NxLocalExcept(base);
  }
  // Fills in the type without a record, so asking for it does not show up among the calls a test
  // compares.
  void GetStorageType(NxString& type) const override { type = "NIXO"; }
};

}  // namespace

extern "C" NX_EXPORT NxConnectionFactory* GetClientCommFactory(const NxString& storageType) {
  const std::string text = std::string("GetClientCommFactory ") + storageType.StrGet();
  // Records the storage type as part of the entry name; its answer is dropped.
  Report(text.c_str(), 0, 0);
  // This second record, under the bare name, is the one whose answer decides. Left unscripted it
  // is 0, and a new factory goes to the caller.
  if (Report("GetClientCommFactory", 0, 0) != 0) return nullptr;
  return new RecordingFactory;
}
#endif
