// The server-wide shell of a client and the per-database shell of the
// server, and the procedure that reads one shell operation from a request
// and writes its reply.
#include "clientserver/server_shells.h"

#include <cstdio>
#include <new>
#include <string>

#include "clientserver/client_transactions.h"
#include "clientserver/db_mgr.h"
#include "clientserver/events.h"
#include "clientserver/internal_clients.h"
#include "clientserver/main_server.h"
#include "clientserver/serv_bucket_frame.h"
#include "clientserver/server_client.h"
#include "clientserver/server_client_support.h"
#include "inc/internal/nxserver.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxrefcoll.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxdllmgr.h"
#include "inc/nxencdesc.h"
#include "inc/nxparamset.h"
#include "inc/nxplugins.h"
#include "nxcore/inc/nxadmin.h"
#include "inc/nxerror.h"
#include "inc/nxnote.h"
#include "inc/nxprocinfo.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxversioning.h"
#include "nxcore/inc/nxcheckers.h"
#include "inc/nxworkqueue.h"
#include "inc/tools/nxservcons.h"

// Runs shell operations for a client. ExecuteOperationStream reads an op code and argument length,
// finds the factory, lets it run the operation, then fills in the result and reply length at
// places reserved earlier. Operations call back into two shells: the admin shell, which demands
// the superuser for shutdown, kills, module loads and the like, and the database shell, which puts
// a reader or writer lock around its local calls, ConcurrentDelete apart. An operation kept for
// after the reply goes to the caller, who must send the reply, call ExecuteAfterReply and then
// destroy it.
const char kNxAllowedModulesKey[] = "allowedModules";

namespace {

const std::string kServerSection[] = {"servers", "nxserver", ""};

// The part of an op code that finds its factory: bit 28 (all or nothing)
// does not.
constexpr u32 kLookupMask = ~NxSHELLOP_ALL_OR_NOTHING;
// Operations kept to run after the reply, besides those of bit 25.
constexpr u32 kDeferredOpCode = 0xC400003Fu;
// Bit 24 without bit 27: the operation wants a further worker.
constexpr u32 kWorkerMask = NxSHELLOP_NEW_WORKER | NxSHELLOP_ASYNCHRONOUS;
// Bit 30 of a verbose value: the console's low mode bits.
constexpr int kConsoleModeBit = 0x40000000;
// Mask of the three console mode bits that SetVerboseMode replaces and reports; the other mode
// bits are kept.
constexpr u16 kConsoleLowBits = 7;
constexpr int kLongShutdownStep = 10;
// Equals -1 seen as an unsigned 16-bit number, so a database id of -1 asks ListProcesses for
// everything.
constexpr u32 kListAll = 65535;
constexpr u16 kBroadcastFlags = NxBROADCAST_APPLY | NxBROADCAST_TO_BASE;  // 5
constexpr short kNoDatabase = -1;
// A user versioning's transaction: an internal transaction of the server,
// outside authorization, without shadow indexes or implicit nesting.
constexpr unsigned kVersioningModel = NX_TXN_PROPS_SERVER_INTERNAL | NX_TXN_PROPS_LOGIN |
                                      NX_TXN_PROPS_NO_SHADOW | NX_TXN_PROPS_NO_IMPLICIT_NESTING;
const char kNoImplicitLoading[] = "noImplicitLoading";

// A null text becomes an empty string, because std::string must not be built from a null pointer.
std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? std::string(text) : std::string();
}

// Gives -1 for a process without a current database, a value that no filter below 65535 can match.
short DatabaseIdOf(NxProcess* process) {
  NxClientDBEntry* entry = process->GetClientDBEntry();
  return entry != nullptr ? entry->id : kNoDatabase;
}

// Copies what the list shows of one process. ListProcesses calls it under the server lock, so the
// process and its entry stay in the list while they are read. A missing database, information text
// or host name becomes an empty string.
void FillItem(NxProcess* process, NxProcessInfoItem& item) {
  item.pid = process->SlotId();
  item.threadCount = process->ThreadCount();
  item.requestedThreadCount = process->RequestedThreadCount();
  item.messagesIn = process->GetMessagesR();
  item.messagesOut = process->GetMessagesS();
  const bdate& date = process->StartDate();
  const btime& time = process->StartTime();
  item.started = NxDateTime(static_cast<i16>(date.year), static_cast<i8>(date.month),
                            static_cast<i8>(date.day), static_cast<i8>(time.hour),
                            static_cast<i8>(time.minute), static_cast<i8>(time.second));
  NxClientDBEntry* entry = process->GetClientDBEntry();
  item.databaseName = entry != nullptr && entry->base != nullptr
                          ? entry->base->GetLogicalName()
                          : NxString("");
  const char* info = process->GetProcessInfo(nullptr);
  item.information = info != nullptr ? info : "";
  const char* host = process->NamePartnersHost();
  item.hostName = host != nullptr ? host : "";
}

// Runs `call` between the shell's begin and end of `mask` on the base.
template <typename Call>
int Locked(NxDatabaseShell& shell, u32 mask, const char* name,
           const NxTransactionResource* resource, Call call) {
  (void)shell.Synchronize(mask, NxBEGIN, name, resource);
  // The result of the call is kept across the closing Synchronize, whose own answer is ignored, as
  // is that of the opening one. Begin and end must get the same mask and resource.
  const int rc = call();
  (void)shell.Synchronize(mask, NxEND, name, resource);
  return rc;
}

// Null is a valid answer: it stands for a call that has no transaction resource to name to
// Synchronize.
const NxTransactionResource* ResourceOf(_NxReferenceCollection* collection) {
  return collection != nullptr ? collection->GetTransactionResource() : nullptr;
}

// Whether full-text member indexes are computed on threads of their own:
// read once per process.
bool IndexConcurrently() {
  // A static initialised by a lambda runs once, even with several threads arriving together. The
  // value starts at 1, so without a configuration the indexing is concurrent, and a later
  // configuration change has no effect until the process restarts.
  static const bool concurrently = [] {
    int value = 1;
    NxConfig* config = DefaultConfig();
    const std::string path[] = {"services", "3rdParty", "indexes", "verity", ""};
    if (config != nullptr) (void)config->Get(std::string("concurrentIndexing"), value, path);
    return value != 0;
  }();
  return concurrently;
}

// Turns the general "not executed" into the error that names the missing full-text collection;
// other results pass unchanged.
int MemberIndexResult(int rc) { return rc == ERR_NX_NOT_EXECUTED ? ERR_NX_VDK_COLL_NOT_AVAIL : rc; }

}  // namespace

// Decides whether a module may be loaded by name. Without a configuration, or without a list in
// it, the answer is no, so loading has to be switched on explicitly. Names with a path separator
// are refused even if the list contains them.
bool NxIsAllowedModule(const std::string& module) {
  if (module.empty() || module.find('/') != std::string::npos ||
      module.find('\\') != std::string::npos) {
    return false;
  }
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return false;
  std::string list;
  // The server's own section is asked first and the top level of the configuration only when that
  // fails; the two lists are not merged.
  if (config->Get(std::string(kNxAllowedModulesKey), list, kServerSection) != 0 &&
      config->Get(std::string(kNxAllowedModulesKey), list, static_cast<const std::string*>(nullptr)) != 0) {
    return false;
  }
  size_t start = 0;
  // Walks the comma-separated names. For "modA, modB", of length 10, the first pass takes 0 to 4,
  // the second takes 5 to 10 and trims the blank, and start becomes 11, which ends the loop. The
  // comparison is exact, including upper and lower case.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    const size_t first = name.find_first_not_of(" \t");
    const size_t last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    // Two commas in a row or a trailing comma give an empty name, which is skipped.
    if (!name.empty() && name == module) return true;
    start = end + 1;
  }
  return false;
}

// ---------------------------------------------------------------------------
// NxRealServerAdminShell.

NxRealServerAdminShell::NxRealServerAdminShell(NxClient* client, NxMainServer* server)
    : client_(client), server_(server), ovClient_(nullptr) {}

// A shell for online versioning has no ordinary client, so RequireSuperuser refuses it and the
// calls guarded by that check are closed to it.
NxRealServerAdminShell::NxRealServerAdminShell(NxOVClient* client, NxMainServer* server)
    : client_(nullptr), server_(server), ovClient_(client) {}

NxRealServerAdminShell::~NxRealServerAdminShell() {
  replica_ = nullptr;
  ovClient_ = nullptr;
}

NxServCons* NxRealServerAdminShell::GetConsole() { return NxMainServer::console; }

// The gate for calls that change the server or load code. A null client counts as not permitted,
// so code behind this check may rely on client_ being set.
int NxRealServerAdminShell::RequireSuperuser() {
  return client_ != nullptr && client_->Type() == NxPROCESS_SUPERUSER ? 0 : ERR_NX_NO_PERMISSION;
}

// Warns the clients, waits in the calling thread and then stops the server. The synchronous
// operation therefore reaches this call only after its reply, or the client would wait for the
// whole countdown.
int NxRealServerAdminShell::Shutdown(int seconds) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  // Zero or a negative wait means at once: no broadcast is sent and no countdown is printed.
  if (seconds < 1) {
    server_->ShutDown();
    return 0;
  }
  NxDBBroadcast broadcast(kBroadcastFlags, 0);
  const std::string count = std::to_string(seconds);
  broadcast.message = ("Server going down in " + count + " seconds").c_str();
  broadcast.argument = count.c_str();
  broadcast.code = WRN_NXC_SERVER_SHUTDOWN;
  broadcast.origin = "system";
  (void)BroadcastAllClients(broadcast);
  // From 10 seconds up the countdown goes in steps of 10; a shorter wait is one single step of its
  // full length.
  const int step = seconds > kLongShutdownStep - 1 ? kLongShutdownStep : seconds;
  NxMainServer::Line("%s", "");
  // With 25 seconds the step is 10 and the lines say 25, 15 and 5. Each is followed by a full
  // step, so the wait comes to 30 seconds. With 5 seconds there is one line and one wait of 5.
  for (int remaining = seconds, elapsed = 0; elapsed < seconds;
       remaining -= step, elapsed += step) {
    NxMainServer::Line("Server going down in %d seconds ...", remaining);
    // The delay is in milliseconds. No server lock is held here, since BroadcastAllClients has
    // given its lock back by now.
    NxThreadSwitchWithDelay(step * 1000);
  }
  server_->ShutDown();
  return 0;
}

// Serves two settings through one number. With bit 30 set it is about the console mode, otherwise
// about the verbose level; a negative value reads the setting without changing it. Since -1 has
// bit 30 set, it reads the console mode and not the level.
int NxRealServerAdminShell::SetVerboseMode(int value) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  if ((value & kConsoleModeBit) != 0) {
    NxServCons* console = NxMainServer::console;
    if (console == nullptr) return 0;
    if (value < 0) return console->GetMode() & kConsoleLowBits;  // asks only
    // Keeps the console's higher bits and puts in the low 16 bits of the value. With mode 0x12 and
    // value 0x40000003, 0x10 is kept and 3 is added, which gives 0x13.
    const u16 mode = static_cast<u16>((console->GetMode() & ~kConsoleLowBits) |
                                      static_cast<u16>(value & 0xFFFF));
    return console->SetMode(mode) & kConsoleLowBits;
  }
  if (value >= 0) (void)server_->SetVerbose(static_cast<short>(value), 1);
  // The level is read back after the change, so the caller learns what is in force and not what
  // was asked for.
  return NxMainServer::Verbose();
}

int NxRealServerAdminShell::GetVerboseMode() { return NxMainServer::Verbose(); }

int NxRealServerAdminShell::GetClientName(NxString& name) {
  const char* text = client_ != nullptr ? client_->GetProcessInfo(nullptr) : nullptr;
  // Tells apart a client without information, which gives an empty name, and a shell without a
  // client, which gives the fixed text.
  name = client_ != nullptr ? (text != nullptr ? text : "") : "unknown client name";
  return 0;
}

int NxRealServerAdminShell::ListProcesses(short dbId, NxProcessInfoList& list) {
  // The lock covers the whole walk, because GetFirstProcess and GetNextProcess keep their position
  // in the server and the list must not change between them.
  NxServerLock hold(server_, "ListProcesses");
  const u32 wanted = static_cast<u16>(dbId);
  for (NxProcess* p = server_->GetFirstProcess(); p != nullptr; p = server_->GetNextProcess()) {
    // Both ids are compared as unsigned 16-bit numbers. With dbId 3 only processes on database 3
    // pass; with -1 wanted is 65535, the test is off, and processes without a database are listed
    // too.
    if (wanted < kListAll && static_cast<u16>(DatabaseIdOf(p)) != wanted) continue;
    auto* item = new (std::nothrow) NxProcessInfoItem();
    if (item == nullptr) return ERR_NX_MEMORY;
    FillItem(p, *item);
    // After a successful append the item is left to the list.
    const int rc = list.Append(item);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxRealServerAdminShell::KillProcess(u32 pid) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  const int rc = server_->ReallyKillProcess(pid);
  // Whatever the reason for a failure, the caller sees that the client was not found.
  return rc < 0 ? ERR_NX_CLIENT_NOT_FOUND : rc;
}

int NxRealServerAdminShell::ChangeThreadCount(u32 pid, int& count) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  NxServerLock hold(server_, "ChangeThreadCount");
  NxProcess* process = server_->GetProcess(pid);
  if (process == nullptr) return ERR_NX_CLIENT_NOT_FOUND;
  // The low 16 bits are read as a signed number: a count of -1 is masked to 65535 and becomes -1
  // again, so threads can be taken away as well as added.
  const short delta = static_cast<short>(count & 0xFFFF);
  // count now holds the new requested number, from 0 to 65535, which the operation sends back as
  // its result field.
  count = static_cast<u16>(process->AdjustThreadCount(delta));
  return 0;
}

int NxRealServerAdminShell::Debug(const NxString& command) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  const std::string text = Text(command);
  // The slot id tells the server which client gave the command.
  return server_->Command(text.c_str(), client_ != nullptr ? client_->SlotId() : 0);
}

int NxRealServerAdminShell::GetSystemTime(NxDateTime& time) {
  time.Now();
  return 0;
}

int NxRealServerAdminShell::GetSystemTime(NxDateTimeN& time) {
  time.Now();
  return 0;
}

int NxRealServerAdminShell::RegisterOperation(u32 opCode, NxShellOperationFactory factory) {
  return server_->RegisterOperation(opCode, factory);
}

// The all-or-nothing bit says how to run an operation, not which one it is. With bit 28 set,
// 0x90000030 is looked up as 0x80000030.
NxShellOperationFactory NxRealServerAdminShell::GetOperation(u32 opCode) {
  return server_->GetOperation(opCode & kLookupMask);
}

// The request holds the op code, the argument length and the arguments. The reply holds the op
// code for an asynchronous operation only, then the result, the length of the reply fields and the
// fields. A failing operation normally returns 0 here, with its error inside the reply; a negative
// return means the streams themselves failed.
int NxRealServerAdminShell::ExecuteOperationStream(NxDatabaseShell* dbShell, NxJobAdapter& in,
                                                   NxJobAdapter& out,
                                                   NxShellOperation*& deferred) {
  // Cleared before the first possible return, because the caller tests it whatever this call
  // answers.
  deferred = nullptr;
  u32 opCode = 0;
  u32 length = 0;
  int rc = in.GetData(&opCode, NxU4B_T, 1);
  if (rc == 0) rc = in.GetData(&length, NxU4B_T, 1);
  if (rc != 0) return rc;
  const bool async = (opCode & NxSHELLOP_ASYNCHRONOUS) != 0;
  // An asynchronous answer arrives as an event and not as the reply to a waiting call, so the
  // client needs the op code to tell what it belongs to.
  if (async) rc = out.PutData(&opCode, NxU4B_T, 1);
  const u32 resultAt = out.GetPos();
  // Result and length come before the fields but are known only after the run, so both places are
  // reserved now and overwritten at the end.
  i32 placeholder = ERR_NX_INTERNAL_ERROR;
  if (rc == 0) rc = out.PutData(&placeholder, NxINT_T, 1);
  const u32 lengthAt = out.GetPos();
  u32 none = 0;
  if (rc == 0) rc = out.PutData(&none, NxU4B_T, 1);
  if (rc != 0) return rc;
  // Taken after both reserved values, so the length counts the reply fields alone and is 0 when
  // there are none.
  const u32 repliesAt = out.GetPos();

  NxShellOperationFactory factory = GetOperation(opCode);
  const u32 argumentsAt = in.GetPos();
  int result = 0;
  bool newWorker = false;
  if (factory == nullptr) {
    if (NxMainServer::console != nullptr && NxMainServer::Verbose() > 0) {
      NxMainServer::Line("Operation 0x%x not found", opCode);
    }
    // An unknown operation is not a stream error: the client gets this code as the result in an
    // otherwise normal reply.
    result = ERR_NX_NOT_IMPL;
    const u32 read = in.GetPos() - argumentsAt;
    if (read < length) {
      // Steps over arguments that nothing has read, so that the next read does not start in the
      // middle of them.
      rc = in.Skip(length - read);
      if (rc != 0) return rc;
    }
  } else if (opCode == kDeferredOpCode || (opCode & NxSHELLOP_AFTER_REPLY) != 0) {
    (void)factory(opCode, this, dbShell, in, out, &deferred);
    // The first run reads the arguments and fills the operation's fields. The object is kept,
    // since ExecuteAfterReply has only those fields to work with when the request is no longer
    // read.
    result = deferred != nullptr ? deferred->ExecuteOnServer(this, dbShell, in, out)
                                 : ERR_NX_INTERNAL_ERROR;
    if (result < 0 && deferred != nullptr) {
      // Refused on its first run: nothing is left to do after the reply.
      (void)factory(opCode, this, dbShell, in, out, &deferred);
      deferred = nullptr;
    }
  } else {
    // Wants a new worker but is not asynchronous. The worker is made before the operation starts,
    // so the client can still be served while this thread is busy; a shell without a client skips
    // this.
    if ((opCode & kWorkerMask) == NxSHELLOP_NEW_WORKER && client_ != nullptr) {
      newWorker = server_->CreateClientWorkerThread(client_) == 0;
    }
    // A null last argument makes the factory build, run and drop the operation in this one call.
    result = factory(opCode, this, dbShell, in, out, nullptr);
  }
  // The length has to be taken here, after the operation has written its fields. Write at a given
  // position fills the reserved places without adding to the reply.
  rc = out.Write(lengthAt, out.GetPos() - repliesAt);
  if (rc == 0) rc = out.Write(resultAt, result);
  // Comes ahead of the other answers: the new worker has taken this thread's place, so this thread
  // must be told to stop, whatever the operation's result, which is already in the reply.
  if (newWorker) return WRN_NXC_STOP_WORK_THREAD;
  if (rc != 0) return rc;
  // An asynchronous operation sends something back only when it failed; this warning makes the
  // caller send the event, while 0 makes it drop the prepared one.
  if (result < 0 && async) return WRN_NXC_ASYNC_OP_ERROR;
  return 0;
}

// Calls Execute directly and without streams, because the fields were filled on the first run and
// the reply has already gone. Null counts as nothing to do.
int NxRealServerAdminShell::ExecuteAfterReply(NxDatabaseShell* dbShell, NxShellOperation* op) {
  return op != nullptr ? op->Execute(this, dbShell) : 0;
}

// Reaches ordinary clients that have a database open, since the message goes through the exception
// handler of that database. Others are passed over, and a failed delivery does not stop the walk
// or change the answer.
int NxRealServerAdminShell::BroadcastAllClients(const NxDBBroadcast& broadcast) {
  NxServerLock hold(server_, "BroadcastAllClients");
  for (NxProcess* p = server_->GetFirstProcess(); p != nullptr; p = server_->GetNextProcess()) {
    if (p->Type() != NxPROCESS_CLIENT) continue;
    NxClientDBEntry* entry = p->GetClientDBEntry();
    NxBase* base = entry != nullptr ? entry->base : nullptr;
    // The cast gives null for a handler of another kind, which then gets no message.
    auto* except = base != nullptr ? dynamic_cast<NxServerExcept*>(base->GetExcept()) : nullptr;
    if (except != nullptr) (void)except->Broadcast2Client(p, &broadcast);
  }
  return 0;
}

namespace {

constexpr u16 kInformationMode = 1;  // read
constexpr u16 kAdministrationMode = 4;

// A description with neither names nor key describes no encryption.
NxEncryptionDesc* UsableEncryption(NxEncryptionDesc* desc) {
  // Null and an empty description mean the same to the open calls, so both become null. One filled
  // part out of module, type and key is enough to keep the description.
  if (desc == nullptr) return nullptr;
  const bool empty = desc->module.IsEmpty() && desc->type.IsEmpty() && desc->key.GetLen() == 0;
  return empty ? nullptr : desc;
}

// Opens the database through the table for one look: the open's answer,
// the id and the open base (null when nothing opened).
int OpenForInformation(const NxString& name, u16 mode, const NxParameterSet* params,
                       NxEncryptionDesc* encryption, short& id, NxBaseOpenResult& result) {
  NxDBMgr* table = NxMainServer::pdbmgr;
  // The table is used without a null test, so the caller has to check it first. The section is
  // held from here until the open gives it back.
  TableSection section(table);
  const int rc = table->Open(name, id, &result, 0, mode, 0, nullptr, params, encryption, nullptr,
                             0, 0, 1);
  section.Forget();  // the open leaves the section itself
  return rc;
}

}  // namespace

// Opens the database briefly, copies its names and stamps, and closes it again. The outputs can be
// filled although the return value is an error, so callers should test the outputs they need, as
// FindVersioningModule does with the schema.
int NxRealServerAdminShell::GetDatabaseInformation(const NxString& name,
                                                   NxEncryptionDesc* encryption, NxString& path,
                                                   NxDateTime& created, u32& tid, u32& sid,
                                                   NxDateTime& modified,
                                                   NxDictVersInfo& versionInfo, NxString& schema,
                                                   u32& openCount) {
  (void)NxServerAdminShell::GetDatabaseInformation(name, encryption, path, created, tid, sid,
                                                   modified, versionInfo, schema, openCount);
  if (NxMainServer::pdbmgr == nullptr) return ERR_NX_ILLEGAL_USE;
  encryption = UsableEncryption(encryption);
  NxBaseOpenResult result;
  short id = -1;
  // Remembered in a variable because the close at the end must name the mode of the open that
  // succeeded.
  u16 mode = kInformationMode;
  const int first = OpenForInformation(name, mode, nullptr, encryption, id, result);
  int rc = first;
  // A database that does not exist is not tried again; other errors get a second attempt in
  // administration mode.
  if (first < 0 && first != ERR_NX_NO_DATABASE) {
    // A database that needs attention opens for administration, without
    // its replication and scheduler; the answer stays the first open's.
    NxParameterSet params;
    (void)params.Append("PreventReplication", "true", 0);
    (void)params.Append("PreventScheduler", "true", 0);
    // The failed first attempt may have left data in the result, which must not be taken for the
    // second one's.
    result.Clear();
    mode = kAdministrationMode;
    if (OpenForInformation(name, mode, &params, encryption, id, result) < 0) return first;
  } else if (first < 0) {
    return first;
  }
  NxBase* base = result.Base();
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (base != nullptr) {
    // The names are copied while the base is still open; after the close below the pointer must no
    // longer be used.
    path = base->GetPhysicalName();
    schema = base->GetLogicalDictName();
  }
  // The stamps are read only when the administration data is there; otherwise the values set by
  // the base class call stay.
  if (admin != nullptr && admin->GetAdminStampDataPtr() != nullptr) {
    NxAdminStampData stamps;
    admin->GetAdminStampData(stamps);
    created = stamps.creationStamp;
    modified = stamps.openModifyStamp;
    versionInfo = stamps.dictVersInfo;
    tid = stamps.currentTid;
  }
  (void)NxMainServer::pdbmgr->Close(id, mode);
  return rc;
}

int NxRealServerAdminShell::GetClient(NxClient*& client) {
  client = client_;
  return 0;
}

int NxRealServerAdminShell::GetOVClient(NxOVClient*& client) {
  client = ovClient_;
  return 0;
}

// The entry is nulled before the client is tested, so a caller may judge success by the entry
// alone.
int NxRealServerAdminShell::OpenReplicaDB(const NxString& name, NxEncryptionDesc* encryption,
                                          NxClientDBEntry*& entry, u16 withoutReplication,
                                          u16 mode, NxString& dictionary) {
  entry = nullptr;
  if (client_ == nullptr) return ERR_NX_ILLEGAL_USE;
  return client_->OpenReplicaDB(name, encryption, entry, withoutReplication, mode, dictionary);
}

int NxRealServerAdminShell::CloseReplicaDB(NxClientDBEntry*& entry) {
  if (client_ == nullptr) return ERR_NX_ILLEGAL_USE;
  return client_->CloseReplicaDB(entry);
}

int NxRealServerAdminShell::RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry* entry,
                                               NxODMG_ModellSpec& model) {
  // An ordinary client goes before an online versioning one. The constructors set one of the two
  // at most.
  if (client_ != nullptr) return client_->RegisterReplicaTxn(txn, entry, model);
  if (ovClient_ != nullptr) return ovClient_->RegisterReplicaTxn(txn, entry, model);
  return ERR_NX_ILLEGAL_USE;
}

int NxRealServerAdminShell::GetDictionary(const NxString& name, NxClassDict*& dictionary) {
  dictionary = nullptr;
  if (NxMainServer::pdbmgr == nullptr) return ERR_NX_ILLEGAL_USE;
  // The table's section is held for the lookup and not for the use of the dictionary. The caller
  // hands the dictionary back through UngetDictionary.
  TableSection section(NxMainServer::pdbmgr);
  return NxMainServer::pdbmgr->GetDictionary(name, dictionary);
}

int NxRealServerAdminShell::UngetDictionary(NxClassDict*& dictionary) {
  if (NxMainServer::pdbmgr == nullptr) return ERR_NX_ILLEGAL_USE;
  TableSection section(NxMainServer::pdbmgr);
  const int rc = NxMainServer::pdbmgr->UngetDictionary(dictionary);
  // The pointer is cleared once the table has taken the dictionary back, so it cannot be handed
  // back twice. On failure it is kept.
  if (rc >= 0) dictionary = nullptr;
  return rc;
}

int NxRealServerAdminShell::BeginOnlineVersioning(NxReplicaInterface* replica,
                                                  NxOVClient*& client) {
  return server_->BeginOnlineVersioning(replica, client);
}

int NxRealServerAdminShell::EndOnlineVersioning(const NxString& name) {
  return server_->EndOnlineVersioning(name);
}

// One entry point for the stages of a user versioning, chosen by step: 0 finds the module's name,
// 1 loads it, 3 runs it and 5 unloads it. Steps 2 and 4 do nothing and succeed; above 5 the answer
// is "not implemented".
int NxRealServerAdminShell::UserVersioning(const NxString& dbName, NxEncryptionDesc* encryption,
                                           NxString& module, u32 step, u16& convertDatabase) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  constexpr u32 kFind = 0, kLoad = 1, kRun = 3, kUnload = 5;
  if (step > kUnload) return ERR_NX_NOT_IMPL;
  // Handled before the name checks, because this step is the one that fills in the name; it loads
  // no code.
  if (step == kFind) return FindVersioningModule(dbName, encryption, module, convertDatabase);
  const std::string name = Text(module);
  // An empty name or "-" means that there is no module, and the remaining steps then succeed
  // without doing anything.
  const bool named = !name.empty() && name != "-";
  // Checked at each step that handles a named module and not just at the load, since running and
  // unloading also ask for the module by name.
  if (named && !NxIsAllowedModule(name)) return ERR_NX_NO_PERMISSION;
  if (!named) return 0;
  int error = 0;
  NxLoadableModule* handle = nullptr;
  switch (step) {
    case kLoad:
      (void)GetOnlineVersioningInterface(name, error, handle, 1);
      return error;
    case kRun:
      return RunVersioningModule(dbName, encryption, name);
    case kUnload:
      (void)GetOnlineVersioningInterface(name, error, handle, 0);
      // The lookup just above supplies the handle that is given back here, even if it reported an
      // error as well.
      if (handle != nullptr) (void)UngetModule(handle);
      return error < 0 ? error : 0;
    default:
      return 0;
  }
}

// Gets the module's interface, lets it set its parameters, borrows a worker from it and runs that.
// What was obtained is given back in the opposite order on success and on failure: the worker
// first, then the interface.
int NxRealServerAdminShell::RunVersioningModule(const NxString& dbName,
                                                NxEncryptionDesc* encryption,
                                                const std::string& module) {
  int error = 0;
  NxLoadableModule* handle = nullptr;
  auto* versioning = static_cast<NxOnlineVersioningInterface*>(
      GetOnlineVersioningInterface(module, error, handle, 0));
  if (error < 0) return error;
  // A factory that makes nothing and names no error must not pass for a run.
  if (versioning == nullptr) return ERR_NX_ONLINE_VERSIONING_CALLBACK_MODULE;
  NxParameterSet parameters;
  int rc = versioning->Init(parameters, dbName);
  u16 noImplicitLoading = 0;
  // Init has filled the set, and noImplicitLoading is the one key accepted; another key stops the
  // run before the database is opened. Counting down to 1 and using i - 1 keeps the unsigned index
  // from passing below zero.
  for (u32 i = parameters.GetNum(); rc >= 0 && i > 0; --i) {
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    if (parameters.Element(i - 1, key, value) < 0 || key == nullptr ||
        *key != kNoImplicitLoading) {
      rc = ERR_NX_ILLEGAL_PARAMETER;
    }
  }
  if (rc >= 0) (void)parameters.Find(kNoImplicitLoading, noImplicitLoading);
  NxVersionDatabaseInterface* worker = nullptr;
  if (rc >= 0) {
    int made = 0;
    worker = versioning->GetVersionDatabaseInterface(made);
    // The module's own error goes before the general one, which is used when it gives neither a
    // worker nor an error.
    if (made < 0) {
      rc = made;
    } else if (worker == nullptr) {
      rc = ERR_NX_ONLINE_VERSIONING_CALLBACK_MODULE;
    }
  }
  if (rc >= 0) rc = RunVersioningWorker(dbName, encryption, *worker, noImplicitLoading);
  if (worker != nullptr) {
    const int released = versioning->UngetVersionDatabaseInterface(worker);
    // A failure to give the worker back is reported only if the run itself went well, so it does
    // not hide the first error.
    if (rc >= 0 && released < 0) rc = released;
  }
  versioning->Release();
  return rc;
}

// Runs the worker on an exclusively opened database in an internal transaction. Opening, locking,
// running mode and transaction are undone in reverse order, and the first error among them is the
// one returned.
int NxRealServerAdminShell::RunVersioningWorker(const NxString& dbName,
                                                NxEncryptionDesc* encryption,
                                                NxVersionDatabaseInterface& worker,
                                                u16 noImplicitLoading) {
  NxODMG_ModellSpec model(kVersioningModel, nullptr, nullptr);
  if (noImplicitLoading != 0) model.SetNoImplicitLoading();
  NxClientDBEntry* entry = nullptr;
  NxString dictionary;
  int rc = OpenReplicaDB(dbName, UsableEncryption(encryption), entry, 1, NxOPEN_EXCLUSIVE,
                         dictionary);
  // Without an entry there is nothing to close, so this return is complete. An open that gave no
  // entry but no error either is turned into one.
  if (entry == nullptr) return rc < 0 ? rc : ERR_NX_NOT_OPENED;
  NxBase* base = entry->base;
  if (base == nullptr) {
    rc = ERR_NX_NOT_OPENED;
  } else {
    // The exclusive lock lasts to the end of this branch, so it is released before CloseReplicaDB
    // is called. Moving the close inside would close the database under its own lock.
    MTXChecker writer("PerformUserVersioning", NxMTX_EXCLUSIVE, base);
    // Remembered so that a versioning mode set by someone else before this run is not switched off
    // afterwards.
    const bool wasVersioning = (base->GetRunningMode() & NxRM_VERSIONING) != 0;
    base->SetRunningMode(NxRM_VERSIONING);
    NxTransaction* txn = nullptr;
    rc = RegisterReplicaTxn(txn, entry, model);
    if (rc >= 0 && txn != nullptr) {
      {
        nxservbucket::CurrentTransaction current(txn);  // the previous one back after the run
        rc = worker.VersionDatabase(base, txn);
      }
      // Whatever the worker left open is aborted; its commits stay.
      u32 freed = 0;
      // Comes after the inner block, so the thread's current transaction is already the earlier
      // one when this transaction ends.
      const int ended = NxEndClientTransaction(txn, base, freed);
      if (rc >= 0 && ended < 0) rc = ended;
    }
    if (!wasVersioning) base->ResetRunningMode(NxRM_VERSIONING);
  }
  const int closed = CloseReplicaDB(entry);
  // An error of the run goes before an error of the close; without either, the run's own answer is
  // returned, which may be positive.
  return rc < 0 ? rc : (closed < 0 ? closed : rc);
}

// Looks up the module configured for a database, first under the database's name and then under
// its schema's. A name the caller already supplied is kept, but convertDatabase still comes from
// the configuration.
int NxRealServerAdminShell::FindVersioningModule(const NxString& dbName,
                                                 NxEncryptionDesc* encryption, NxString& module,
                                                 u16& convertDatabase) {
  NxString path;
  NxString schema;
  NxDateTime created;
  NxDateTime modified;
  NxDictVersInfo versionInfo;
  u32 tid = 0, sid = 0, openCount = 0;
  const int info = GetDatabaseInformation(dbName, encryption, path, created, tid, sid, modified,
                                          versionInfo, schema, openCount);
  // The schema and not the answer decides: a database that opened only for administration returns
  // an error but has a schema, and versioning may be just what it needs.
  if (schema.IsEmpty()) return info;
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return info;
  std::string found;
  u16 convert = 0;
  const std::string byDatabase[] = {"databases", Text(dbName), "onlineVersioning", ""};
  int rc = config->Get(std::string("module"), found, byDatabase);
  // The schema's section is used only when the database's has no module entry. convertDatabase is
  // read from the section chosen here, so the two settings are not mixed from both places.
  if (rc == ERR_NX_CFG_NOT_FOUND) {
    const std::string bySchema[] = {"schemata", Text(schema), "onlineVersioning", ""};
    (void)config->Get(std::string("module"), found, bySchema);
    (void)config->Get(std::string("convertDatabase"), convert, bySchema);
  } else {
    (void)config->Get(std::string("convertDatabase"), convert, byDatabase);
  }
  convertDatabase = convert;
  if (module.IsEmpty()) module = found.c_str();
  return info;
}

// Needs both the superuser and a listed module, in that order, so other callers learn nothing
// about the list.
int NxRealServerAdminShell::ControlFactoryModule(const NxString& module, const NxString& schema,
                                                 int action) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  if (!NxIsAllowedModule(Text(module))) return ERR_NX_NO_PERMISSION;
  return _ControlFactoryModule(Text(module), Text(schema), action);
}

// The new shell shares the server but has no ordinary client, so it is refused what needs a
// superuser. It belongs to the caller and is null when memory runs out.
NxServerAdminShell* NxRealServerAdminShell::CreateServerAdminShellWith(NxOVClient* client) {
  return new (std::nothrow) NxRealServerAdminShell(client, server_);
}

// Only bit 0 of the mode matters here: it enters or leaves the open-database table's section. A
// begin must be matched by an end with the same bit, or the section stays held.
int NxRealServerAdminShell::Synchronize(u32 mode, NxBeginEnd beginEnd, const char*) {
  if ((mode & 1u) == 0 || NxMainServer::pdbmgr == nullptr) return 0;
  if (beginEnd == NxBEGIN) {
    NxMainServer::pdbmgr->BeginCriticalSection();
  } else {
    NxMainServer::pdbmgr->EndCriticalSection();
  }
  return 0;
}

int NxRealServerAdminShell::ControlTraceFile(NxString& name, u16 append, int action) {
  const int allowed = RequireSuperuser();
  if (allowed < 0) return allowed;
  return server_->ControlTraceFile(name, append, action);
}

int NxRealServerAdminShell::GetServerView(NxString& view) {
  return NxServerAdminShell::GetServerView(view);
}

// ---------------------------------------------------------------------------
// NxServerDatabaseShell.

NxServerDatabaseShell::~NxServerDatabaseShell() = default;

int NxServerDatabaseShell::ManageCallback(_NxExecutableCollection*, NxErrorBehavior,
                                          const NxWatchSpec*, int) {
  // Callbacks live with the client that set them.
  return ERR_NX_ILLEGAL_USE;
}

// Typical of the methods below: the local shell does the work, and this class adds the lock around
// it. The base class is named explicitly, because a plain call would come back to this override
// and recurse.
int NxServerDatabaseShell::LockWatch(_NxExecutableCollection* collection,
                                     NxErrorBehavior behaviour, const NxLockSpec* lock,
                                     const NxWatchSpec* watch) {
  return Locked(*this, NxSHELL_READER_LOCK, "LockWatch", ResourceOf(collection), [&] {
    return NxLocalDatabaseShell::LockWatch(collection, behaviour, lock, watch);
  });
}

int NxServerDatabaseShell::UnlockWatch(_NxExecutableCollection* collection,
                                       NxErrorBehavior behaviour, const NxLockSpec* lock,
                                       const NxWatchSpec* watch) {
  return Locked(*this, NxSHELL_READER_LOCK, "UnlockWatch", ResourceOf(collection), [&] {
    return NxLocalDatabaseShell::UnlockWatch(collection, behaviour, lock, watch);
  });
}

int NxServerDatabaseShell::Delete(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                                  NxDepthMode depth, const NxLockSpec* lock,
                                  const NxWatchSpec* watch) {
  // Deleting changes the database, so it takes the writer lock for the entire call, where locking
  // and watching manage with the reader lock.
  return Locked(*this, NxSHELL_WRITER_LOCK, "Delete", ResourceOf(collection), [&] {
    return NxLocalDatabaseShell::Delete(collection, behaviour, depth, lock, watch);
  });
}

// Passed on without the lock that Delete holds around its call; a long delete is not put under one
// writer lock here.
int NxServerDatabaseShell::ConcurrentDelete(_NxExecutableCollection* collection,
                                            NxDepthMode depth, const NxLockSpec* lock,
                                            const NxWatchSpec* watch,
                                            const NxParameterSet* params) {
  return NxLocalDatabaseShell::ConcurrentDelete(collection, depth, lock, watch, params);
}

namespace {

// On a dictionary: the thread manager's sections 11 and then 1 for a
// scope, left in the opposite order.
class DictionarySections {
 public:
  // The base's thread manager is kept for a dictionary only. For an ordinary database it stays
  // null, and constructor and destructor then do nothing.
  DictionarySections(NxBase* base, const char* name)
      : manager_(base != nullptr && base->cast2NxClassDict() != nullptr ? base->GetThreadMgr()
                                                                        : nullptr),
        name_(name) {
    if (manager_ == nullptr) return;
    (void)manager_->BeginCriticalSection(11, name_);
    (void)manager_->BeginCriticalSection(1, name_);
  }
  ~DictionarySections() {
    if (manager_ == nullptr) return;
    (void)manager_->EndCriticalSection(1, name_);
    (void)manager_->EndCriticalSection(11, name_);
  }
  // A copy would leave the two sections a second time, so copying is ruled out.
  DictionarySections(const DictionarySections&) = delete;
  DictionarySections& operator=(const DictionarySections&) = delete;

 private:
  NxThreadMgr* manager_;
  // The pointer is stored and not the text, so the name must live as long as the scope; the
  // callers pass string literals.
  const char* name_;
};

}  // namespace

int NxServerDatabaseShell::GetObjectBuffer(_NxIndexedExecutableCollection* collection,
                                           const NxLockSpec* lock, const NxWatchSpec* watch,
                                           NxErrorBehavior behaviour, NxPCBufCollection* buffers,
                                           NxGetObjectBufferMode mode) {
  const char* name = "NxServerDatabaseShell::GetObjectBuffer";
  return Locked(*this, NxSHELL_READER_LOCK, name, ResourceOf(collection), [&] {
    // Taken inside the reader lock and left before it is released, so the order is the shell's
    // lock, section 11, section 1. Both methods that use the sections keep this order, which
    // matters against deadlock.
    DictionarySections sections(base, name);
    return NxLocalDatabaseShell::GetObjectBuffer(collection, lock, watch, behaviour, buffers,
                                                 mode);
  });
}

int NxServerDatabaseShell::PreLoad(_NxIndexedExecutableCollection* collection,
                                   const NxLockSpec* lock, const NxWatchSpec* watch,
                                   NxErrorBehavior behaviour, NxPCBufCollection* buffers,
                                   const NxString* pattern, u16 force) {
  const char* name = "NxServerDatabaseShell::PreLoad";
  return Locked(*this, NxSHELL_READER_LOCK, name, ResourceOf(collection), [&] {
    // Held over the whole preload and not per object, in the same order as in GetObjectBuffer.
    DictionarySections sections(base, name);
    return NxLocalDatabaseShell::PreLoad(collection, lock, watch, behaviour, buffers, pattern,
                                         force);
  });
}

int NxServerDatabaseShell::IndexMember(_NxIndexedExecutableCollection* collection,
                                       NxErrorBehavior behaviour, const NxString& memberName) {
  const bool concurrently = IndexConcurrently();
  // Announced before the indexing starts, because the local call inside the lock is what produces
  // the work.
  if (concurrently) NxConcurrencyHelper::CalculateConcurrently();
  int rc = Locked(*this, NxSHELL_WRITER_LOCK, "IndexMember", ResourceOf(collection), [&] {
    return NxLocalDatabaseShell::IndexMember(collection, behaviour, memberName);
  });
  // Comes after the writer lock has been given back, and combines the result of the locked call
  // with that of the concurrent part. It has to precede the translation below, which looks at the
  // final result.
  if (concurrently) rc = NxConcurrencyHelper::CalculateResult(rc);
  return MemberIndexResult(rc);
}

int NxServerDatabaseShell::UnIndexMember(_NxIndexedExecutableCollection* collection,
                                         NxErrorBehavior behaviour, const NxString& memberName) {
  const bool concurrently = IndexConcurrently();
  // The pair of helper calls must stay balanced, so both depend on the same flag, read once at the
  // top.
  if (concurrently) NxConcurrencyHelper::CalculateConcurrently();
  int rc = Locked(*this, NxSHELL_WRITER_LOCK, "UnIndexMember", ResourceOf(collection), [&] {
    return NxLocalDatabaseShell::UnIndexMember(collection, behaviour, memberName);
  });
  if (concurrently) rc = NxConcurrencyHelper::CalculateResult(rc);
  return MemberIndexResult(rc);
}

int NxServerDatabaseShell::GetCorruptedRecordIdentifiers(NxRecordIdentifierList& list) {
  // The calls on damaged records work on the database and not on a collection, so they name no
  // transaction resource. Those that look take the reader lock; those that store or delete take
  // the writer lock.
  return Locked(*this, NxSHELL_READER_LOCK, "GetCorruptedRecordIdentifiers", nullptr,
                [&] { return NxLocalDatabaseShell::GetCorruptedRecordIdentifiers(list); });
}

int NxServerDatabaseShell::GetCorruptedRecord(u32 stamp, MemFile& out) {
  return Locked(*this, NxSHELL_READER_LOCK, "GetCorruptedRecord", nullptr,
                [&] { return NxLocalDatabaseShell::GetCorruptedRecord(stamp, out); });
}

int NxServerDatabaseShell::GetCorruptedRecordFromLog(u32 stamp, MemFile& out) {
  return Locked(*this, NxSHELL_READER_LOCK, "GetCorruptedRecordFromLog", nullptr,
                [&] { return NxLocalDatabaseShell::GetCorruptedRecordFromLog(stamp, out); });
}

int NxServerDatabaseShell::StoreRepairedRecord(u32 stamp, MemFile& data) {
  // Puts a record back into the database, so readers are kept out until it is stored.
  return Locked(*this, NxSHELL_WRITER_LOCK, "StoreRepairedRecord", nullptr,
                [&] { return NxLocalDatabaseShell::StoreRepairedRecord(stamp, data); });
}

int NxServerDatabaseShell::DeleteCorruptedRecord(u32 stamp) {
  return Locked(*this, NxSHELL_WRITER_LOCK, "DeleteCorruptedRecord", nullptr,
                [&] { return NxLocalDatabaseShell::DeleteCorruptedRecord(stamp); });
}

int NxServerDatabaseShell::ControlRecovery(int enable) {
  return Locked(*this, NxSHELL_WRITER_LOCK, "ControlRecovery", nullptr,
                [&] { return NxLocalDatabaseShell::ControlRecovery(enable); });
}

int NxServerDatabaseShell::ConfigureRecovery(int set, NxParameterSet* params) {
  // One call both sets and reads the configuration: a set of 0 only reads and leaves other readers
  // running, while another value takes the writer lock.
  const u32 mask = set != 0 ? NxSHELL_WRITER_LOCK : NxSHELL_READER_LOCK;
  return Locked(*this, mask, "ConfigureRecovery", nullptr,
                [&] { return NxLocalDatabaseShell::ConfigureRecovery(set, params); });
}

int NxServerDatabaseShell::ScanEventLog(u32 startStamp, const NxDateTime& startFilter,
                                        const NxDateTime& stopFilter, u32 includeFilter,
                                        u32 excludeFilter, NxEventLogFormat format,
                                        u32& highestStamp, NxDatabaseEventList* list) {
  // Held for the whole scan, so a long log keeps writers waiting until the list is complete.
  return Locked(*this, NxSHELL_READER_LOCK, "ScanEventLog", nullptr, [&] {
    return NxLocalDatabaseShell::ScanEventLog(startStamp, startFilter, stopFilter, includeFilter,
                                              excludeFilter, format, highestStamp, list);
  });
}

int NxServerDatabaseShell::SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) {
  return Locked(*this, NxSHELL_WRITER_LOCK, "SetModificationStamps", nullptr,
                [&] { return NxLocalDatabaseShell::SetModificationStamps(stamp, tid, sid); });
}

int NxServerDatabaseShell::DatabaseTruncate(const NxParameterSet* params) {
  // Truncation runs with the writer lock for its full length, so clients that need a lock on this
  // database wait until it ends.
  return Locked(*this, NxSHELL_WRITER_LOCK, "DatabaseTruncate", nullptr,
                [&] { return NxLocalDatabaseShell::DatabaseTruncate(params); });
}
