// The operator's console of the database server: the command table, the
// verbose level and the thread status report.
#include <cstdlib>
#include <cstring>
#include <string>

#include "clientserver/client_server_comm.h"
#include "clientserver/db_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/internal_clients.h"
#include "clientserver/server_client.h"
#include "inc/internal/nxprocess.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxerrortext.h"
#include "inc/tools/nxsyslog.h"

namespace {

// A level above this one produces the thread status report.
constexpr short kStatusReportLevel = 42;

// The text after the first "=" of the line.
const char* ValueOf(const char* line) {
  // The result points into the caller's line and is valid only as long as that text. Only the
  // first sign splits it: "log=a=b" gives "a=b".
  const char* equals = std::strchr(line, '=');
  return equals != nullptr ? equals + 1 : "";
}

// Decimal, "0x" hexadecimal or leading-0 octal, as the configuration reads.
long NumberOf(const char* line) { return std::strtol(ValueOf(line), nullptr, 0); }

std::string ErrorText(int code) {
  char text[512] = {0};
  // The text is copied into the returned string, because the local buffer ends with this call. A
  // null result becomes empty text.
  const char* got = NxError(text, "", code, 1);
  return got != nullptr ? got : "";
}

// What kind of base a report section lists.
enum class ReportKind { kDatabase, kDictionary, kMasterDict, kWorkspace };

ReportKind KindOf(NxBase* base) {
  // The order decides when a base answers yes to several questions: one that is both a workspace
  // and a dictionary counts as a workspace. Every base thus gets exactly one kind and appears in
  // one section of the report.
  if (base->IsMasterDict() != 0) return ReportKind::kMasterDict;
  if (base->IsWorkspace() != 0) return ReportKind::kWorkspace;
  if (base->IsDictionary() != 0) return ReportKind::kDictionary;
  return ReportKind::kDatabase;
}

void ReportBases(smp_io& out, ReportKind kind, const char* label) {
  // Walks the shared list of open bases, so the caller has to hold the root section, as
  // NxShowSemaphores does.
  for (NxBaseListItem* i = pNIXO->openBases.GetFirst(); i != nullptr;
       i = NxBaseList::GetNext(i)) {
    if (i->base == nullptr || KindOf(i->base) != kind) continue;
    out << "NxThread Status Report for " << label << "(" << i->base->GetLogicalName() << ")\n";
    if (i->base->GetThreadMgr() != nullptr) i->base->GetThreadMgr()->PrintStatus();
  }
}

const char* const kHelp[] = {
    "valid commands :",
    "    verbose",
    "    verbose=xxx",
    "    debug",
    "    debug=0x7fffffff",
    "    dontKeepAlive",
    "    keepAlive",
    "    log=<message>",
    "    BeginExternalBackup=<database>",
    "    EndExternalBackup=<database>",
    "    IsExternalBackupRunning=<database>",
    "    semaphores | listsem - list semaphores",
    "    bases - list open bases",
};

}  // namespace

void NxShowSemaphores() {
  smp_io* out = GetConsole();
  // pNIXO is tested before the section below is entered, since the report needs a started kernel.
  if (out == nullptr || pNIXO == nullptr) return;
  // Held until the function returns, so the four passes over the open bases see the same list.
  NxRootSection section("NxShowSemaphores");
  *out << "NxThread Status Report :\n";
  ReportBases(*out, ReportKind::kDatabase, "Database");
  ReportBases(*out, ReportKind::kDictionary, "Dictionary");
  ReportBases(*out, ReportKind::kMasterDict, "MasterDict");
  ReportBases(*out, ReportKind::kWorkspace, "Workspace");
  *out << "NxThread Status Report for GLOBAL\n";
  if (NxRoot::ThreadMgr() != nullptr) NxRoot::ThreadMgr()->PrintStatus();
  out->flush();
}

int NxMainServer::SetVerbose(short level, short announce) {
  const short previous = Verbose();
  // The report is written before the new level is stored. Level 50 writes it and then becomes the
  // level; -1 only returns the current level, so it serves as a query.
  if (level > kStatusReportLevel) NxShowSemaphores();
  if (level < 0) return previous;
  verbose.store(level, std::memory_order_relaxed);
  if (announce != 0) Line("Verbose mode set to %d.", level);
  return previous;
}

int NxMainServer::Test(const NxString& text, unsigned /*slotId*/) {
  // Base 0 accepts "12", "0x0c" or "014" for the same slot; text that is no number selects slot 0.
  const unsigned slot =
      static_cast<unsigned>(std::strtoul(text.StrGet() != nullptr ? text.StrGet() : "", nullptr, 0));
  // Held to the end, so the process and its entry cannot be removed by another holder of the lock
  // between the lookup and the reopening.
  NxServerLock hold(this, "Test");
  NxProcess* process = GetProcess(slot);
  NxClientDBEntry* entry = process != nullptr ? process->GetClientDBEntry() : nullptr;
  if (entry == nullptr) return 0;
  // The entry's base is used if it is itself a dictionary; otherwise the dictionary that belongs
  // to the entry is taken.
  NxBase* dictionary = entry->base != nullptr && entry->base->IsDictionary() != 0
                           ? entry->base
                           : static_cast<NxBase*>(entry->dict);
  if (dictionary == nullptr) {
    Line("No dictionary specified.\n");
    return 0;
  }
  // The name is saved before Close because Open needs it afterwards.
  NxString name = dictionary->GetLogicalName();
  Line("dict=%s", name.StrGet() != nullptr ? name.StrGet() : "");
  // Reopened only after a successful close. Neither result reaches the caller, which gets 0 in
  // both cases.
  if (dictionary->Close() >= 0) (void)dictionary->Open(name, 1, nullptr, 0);
  return 0;
}

int NxMainServer::Command(const char* command, unsigned slotId) {
  if (command == nullptr) return 1;
  const std::string line(command);
  const char* value = ValueOf(command);
  // The search is case-sensitive and finds the word anywhere in the line. The first matching entry
  // wins, so the order of the chain matters when a word is added: "message=verbose" is taken by
  // the verbose entry. "dontKeepAlive" does not contain "keepAlive", because of the capital K, so
  // both are tested.
  auto contains = [&line](const char* word) { return line.find(word) != std::string::npos; };
  if (line == "semaphores" || line == "listsem") {
    NxShowSemaphores();
  } else if (line == "bases") {
    if (pdbmgr != nullptr) pdbmgr->Show();
  } else if (contains("profile=")) {
    // Only the low 16 bits are kept: "profile=65537" sets mode 1.
    profileMode.store(static_cast<u16>(NumberOf(command)), std::memory_order_relaxed);
    Line("Profile mode is now %hu.\n", ProfileMode());
  } else if (contains("verbose=")) {
    // This entry has to stand before plain "verbose", which the same line also contains. It stores
    // the number directly and not through SetVerbose, so "verbose=50" writes no thread status
    // report.
    verbose.store(static_cast<short>(NumberOf(command)), std::memory_order_relaxed);
    Line("Verbose mode is now %d.\n", Verbose());
  } else if (contains("verbose")) {
    Line("Verbose mode is %d.\n", Verbose());
  } else if (contains("debug=")) {
    // Without a debugger the command still succeeds and prints the mask as 0.
    smp_debug* debugger = GetDebugger();
    if (debugger != nullptr) debugger->SetMask(static_cast<u32>(NumberOf(command)));
    Line("Debug mode is now 0x%x.\n", debugger != nullptr ? debugger->GetMask() : 0u);
  } else if (contains("debug")) {
    smp_debug* debugger = GetDebugger();
    Line("Debug mode is 0x%x.\n", debugger != nullptr ? debugger->GetMask() : 0u);
  } else if (contains("dontKeepAlive") || contains("keepAlive")) {
    (void)NxServer::Command(command, slotId);
  } else if (contains("log=")) {
    // An empty message is not logged. The operator's text is passed as an argument for "%s", so a
    // percent sign in it is not read as a format.
    if (*value != '\0') NxSystemLog()->LogPermanent(NX_SYSLOG_NOTICE, "MANUALLY ENTERED: %s", value);
  } else if (contains("BeginExternalBackup=")) {
    NxString dataFile, indexFile;
    // With a null base the database is chosen by name alone. Results of 0 or more count as success
    // here and in the two backup commands that follow.
    const int rc = BeginExternalBackup(nullptr, NxString(value), dataFile, indexFile);
    if (rc >= 0) {
      Line("External backup is enabled on database %s\n", value);
    } else {
      Line("External backup could not be enabled on database %s : (%d:%s)\n", value, rc,
           ErrorText(rc).c_str());
    }
  } else if (contains("EndExternalBackup=")) {
    const int rc = EndExternalBackup(nullptr, NxString(value));
    if (rc >= 0) {
      Line("External backup is disabled on database %s\n", value);
    } else {
      Line("External backup could not be disabled on database %s : (%d:%s)\n", value, rc,
           ErrorText(rc).c_str());
    }
  } else if (contains("IsExternalBackupRunning=")) {
    const int rc = IsExternalBackupRunning(nullptr, NxString(value));
    if (rc >= 0) {
      Line("External backup is %s on database %s\n", rc != 0 ? "enabled" : "disabled", value);
    } else {
      Line("External backup could not be determined for database %s : (%d:%s)\n", value, rc,
           ErrorText(rc).c_str());
    }
  } else if (contains("close=")) {
    // atoi turns text that is no number into 0. A successful close prints nothing; a missing table
    // is reported like any other failure.
    const int rc = pdbmgr != nullptr ? pdbmgr->Close(static_cast<short>(std::atoi(value)), 1)
                                     : ERR_NX_NO_DATABASE;
    if (rc < 0) Line("close failed with %d (%s)", rc, ErrorText(rc).c_str());
  } else if (contains("message=")) {
    Line("\n%s\n", value);
  } else if (contains("test=")) {
    const int rc = Test(NxString(value), slotId);
    if (rc == 0) {
      Line("test=%s succeeded\n", value);
    } else {
      Line("test=%s failed with %d (%s)\n", value, rc, ErrorText(rc).c_str());
    }
  } else if (contains("release")) {
    // No quality-assurance semaphore is installed in a server build.
  } else if (line == "help") {
    for (const char* text : kHelp) Line("%s", text);
  } else {
    Line("Command '%s' is not supported, use 'help'.", command);
    return 1;
  }
  return 0;
}

int NxMainServer::FindMatchingBackupProcess(NxBase* base, const NxString& name,
                                            NxExternalBackupClient*& client) {
  client = nullptr;
  // GetNextProcess takes no position, so the walk's state is not held here; the required lock
  // keeps other threads from disturbing it.
  for (NxProcess* p = GetFirstProcess(); p != nullptr; p = GetNextProcess()) {
    // The type test makes the cast below valid, so it must come first.
    if (p->Type() != NxPROCESS_EXTERNAL_BACKUP) continue;
    auto* candidate = static_cast<NxExternalBackupClient*>(p);
    // A given base is compared by identity and the name is then ignored; the name counts only when
    // base is null.
    const bool held = base != nullptr && candidate->HeldBase() == base;
    if (held || (base == nullptr && candidate->Match(name) != 0)) {
      client = candidate;
      return 0;
    }
  }
  return ERR_NX_NO_BACKUP_RUNNING;
}

int NxMainServer::IsExternalBackupRunning(NxBase* base, const NxString& name) {
  NxServerLock hold(this, "IsExternalBackupRunning");
  NxExternalBackupClient* client = nullptr;
  const int rc = FindMatchingBackupProcess(base, name, client);
  // Finding no backup is a normal answer here, so that one error becomes 0; other negative codes
  // are passed on.
  if (rc == ERR_NX_NO_BACKUP_RUNNING) return 0;
  return rc < 0 ? rc : 1;
}

int NxMainServer::BeginExternalBackup(NxBase* base, const NxString& name, NxString& dataFile,
                                      NxString& indexFile) {
  NxServerLock hold(this, "BeginExternalBackup");
  NxExternalBackupClient* client = nullptr;
  // The search and the new slot share one hold of the lock, so two callers cannot both find no
  // backup and each start one for the same database.
  if (FindMatchingBackupProcess(base, name, client) == 0) return ERR_NX_BACKUP_RUNNING;
  NxProcess* made = FindNewSlot(nullptr, NxPROCESS_EXTERNAL_BACKUP);
  if (made == nullptr) return ERR_NX_NO_BACKUP_RUNNING;
  client = static_cast<NxExternalBackupClient*>(made);
  const int rc = client->BeginExternalBackup(base, name, dataFile, indexFile);
  // A client whose start failed is removed again, so that it does not keep its slot or turn up in
  // later searches.
  if (rc < 0) (void)KillProcess(client->SlotId());
  return rc;
}

int NxMainServer::EndExternalBackup(NxBase* base, const NxString& name) {
  NxServerLock hold(this, "EndExternalBackup");
  NxExternalBackupClient* client = nullptr;
  int rc = FindMatchingBackupProcess(base, name, client);
  if (rc < 0) return rc;
  // The backup ends on behalf of no client process.
  NxProcess* previous = NxCommServer::SetCurrentProcess(nullptr);
  // The current process is null only for this call and is put back right after it, whatever the
  // result, so the calling thread goes on under its own process.
  rc = client->EndExternalBackup();
  (void)NxCommServer::SetCurrentProcess(previous);
  // The client is kept only if the end failed and the backup still runs, which lets a later call
  // find it and try again. A failed end with no backup running removes it too. The client must not
  // be used after KillProcess.
  if (rc >= 0 || client->IsExternalBackupRunning() != 1) (void)KillProcess(client->SlotId());
  return rc;
}

int NxMainServer::FindMatchingOVProcess(const NxString& name, NxOVClient*& client) {
  client = nullptr;
  for (NxProcess* p = GetFirstProcess(); p != nullptr; p = GetNextProcess()) {
    // As in the backup search, the type is checked before the cast; here only the name decides,
    // and the first match is returned.
    if (p->Type() != NxPROCESS_ONLINE_VERSIONING) continue;
    auto* candidate = static_cast<NxOVClient*>(p);
    if (candidate->Match(name) != 0) {
      client = candidate;
      return 0;
    }
  }
  return ERR_NX_ILLEGAL_PARAMETER;
}

int NxMainServer::BeginOnlineVersioning(NxReplicaInterface* replica, NxOVClient*& client) {
  // The caller's pointer is set only after BeginOV succeeds, so every error return leaves it null
  // and never names a killed process.
  client = nullptr;
  NxServerLock hold(this, "BeginOnlineVersioning");
  NxProcess* made = FindNewSlot(nullptr, NxPROCESS_ONLINE_VERSIONING);
  // No process slot is a failure, not a versioning that runs.
  if (made == nullptr) return ERR_NX_MEMORY;
  auto* versioning = static_cast<NxOVClient*>(made);
  // Set before BeginOV so that the size is already in place when the versioning starts.
  versioning->SetStackSize(GetStackSize());
  const int rc = versioning->BeginOV(replica);
  if (rc < 0) {
    (void)KillProcess(versioning->SlotId());
    return rc;
  }
  client = versioning;
  return rc;
}

int NxMainServer::EndOnlineVersioning(const NxString& name) {
  NxServerLock hold(this, "EndOnlineVersioning");
  NxOVClient* client = nullptr;
  int rc = FindMatchingOVProcess(name, client);
  if (rc < 0) return rc;
  rc = client->EndOV();
  // After a failed end the process stays, so the same name still finds it on a later call. The
  // result is held in rc because the client may not be touched once its process is killed.
  if (rc >= 0) (void)KillProcess(client->SlotId());
  return rc;
}
