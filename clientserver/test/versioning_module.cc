// An application's online-versioning module for the server's tests. It
// reads what to do from the file "<database>.versioning" beside the
// database and writes what it saw to "<database>.versioning-report", one
// line per call:
//   param NAME VALUE   a parameter Init answers
//   init RC            Init's result
//   worker RC          GetVersionDatabaseInterface's error (no worker
//                      below 0)
//   delete HEX         an object the worker deletes (its reference's bytes)
//   commit 0|1         whether the worker commits (default 1)
//   result RC          the worker's result after its work
// With NX_TEST_FACTORY_FAILS its factory makes nothing and names an error.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxobjid.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxversioning.h"

// Lets a test script an online-versioning run and read back how the server drove it. The factory
// hands out one static object that is both the module and its worker. Init has to come first,
// since it sets the path and the script that the other calls work from.
// GetVersionDatabaseInterface then offers the same object as worker, and VersionDatabase does the
// scripted deletes and the commit in the transaction it is given. Release compares the current
// transaction with the one Init noted.
NX_DEFINE_MODULE_ENTRIES(NX_TEST_MODULE, "Karvelo test versioning module")

namespace {

struct Script {
  std::vector<std::pair<std::string, std::string>> params;
  int init = 0;
  int workerError = 0;
  std::vector<NxRef> deletes;
  bool commit = true;
  int result = 0;
};

// Fills the reference in memory order, two digits a byte: "0a1f" sets byte 0 to 0x0a and byte 1 to
// 0x1f. Shorter text leaves the remaining bytes as constructed, an odd last digit is dropped, and
// digits beyond the size are ignored.
NxRef RefFromHex(const std::string& text) {
  NxRef ref;
  auto* bytes = reinterpret_cast<unsigned char*>(&ref);
  for (size_t i = 0; i < sizeof ref && 2 * i + 1 < text.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return ref;
}

// A file that can't be opened yields no lines, so the defaults stand: no error, no deletes,
// commit. Repeated param and delete lines add up in file order; for the other keys the last line
// wins.
Script ReadScript(const std::string& file) {
  Script script;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, a, b;
    words >> key >> a >> b;
    if (key == "param") script.params.emplace_back(a, b);
    if (key == "init") script.init = std::stoi(a);
    if (key == "worker") script.workerError = std::stoi(a);
    if (key == "delete") script.deletes.push_back(RefFromHex(a));
    if (key == "commit") script.commit = a != "0";
    if (key == "result") script.result = std::stoi(a);
  }
  return script;
}

NxTransaction* CurrentTransaction() {
  NxRoot** root = NxBase::NIXO();
  return root != nullptr && *root != nullptr ? (*root)->CurrentTransaction() : nullptr;
}

class Versioning : public NxOnlineVersioningInterface, public NxVersionDatabaseInterface {
 public:
  int Init(NxParameterSet& parameters, const NxString& databaseName) override {
    const char* name = databaseName.StrGet();
    base_ = name != nullptr ? name : "";
    // Empties the report of an earlier run before the first Report appends to it; the temporary
    // stream closes at once.
    std::ofstream(base_ + ".versioning-report", std::ios::trunc);
    script_ = ReadScript(base_ + ".versioning");
    // Kept for Release, which reports whether this transaction is current again.
    before_ = CurrentTransaction();
    for (const auto& [key, value] : script_.params) (void)parameters.Append(key, value, 1);
    Report("init " + std::to_string(script_.init));
    return script_.init;
  }
  NxVersionDatabaseInterface* GetVersionDatabaseInterface(int& error) override {
    error = script_.workerError;
    Report("worker " + std::to_string(error));
    // Zero and positive codes still hand out the worker; only a negative one withholds it.
    return error < 0 ? nullptr : this;
  }
  int UngetVersionDatabaseInterface(NxVersionDatabaseInterface* worker) override {
    Report(std::string("unget ") + (worker == this ? "mine" : "other"));
    return 0;
  }
  NxVersionTransactionInterface* GetVersionTransactionInterface(int& error) override {
    error = ERR_NX_NOT_IMPL;
    return nullptr;
  }
  int UngetVersionTransactionInterface(NxVersionTransactionInterface*) override { return 0; }
  // Frees nothing, as the object is static and can be initialised again.
  void Release() override {
    Report(std::string("release current ") + (CurrentTransaction() == before_ ? "restored" : "other"));
  }

  int VersionDatabase(NxBase* base, NxTransaction* transaction) override {
    NxThreadMgr* manager = base->GetThreadMgr();
    const NxTransactionModelSpec* model = transaction->GetTransactionModel();
    const unsigned flags = model != nullptr ? model->GetFlags() : 0;
    // Written before Begin, so it records the state the caller prepared.
    Report(std::string("run") +
           " versioning " + ((base->GetRunningMode() & NxRM_VERSIONING) != 0 ? "on" : "off") +
           " current " + (CurrentTransaction() == transaction ? "mine" : "other") +
           " writer " + (manager != nullptr && manager->IsWriter() ? "held" : "free") +
           " noImplicitLoading " +
           ((flags & NX_TXN_PROPS_NO_IMPLICIT_POINTERS) != 0 ? "1" : "0"));
    int rc = transaction->Begin();
    // The first failure sticks: if the second of three deletes returns -5, the third isn't tried
    // but also reports -5, no commit follows and -5 is returned. A failed Begin is passed through
    // all deletes the same way.
    for (const NxRef& ref : script_.deletes) {
      NxOnDemand handle(ref, base);
      const int deleted = rc >= 0 ? handle.Delete() : rc;
      Report("delete " + std::to_string(deleted));
      if (deleted < 0) rc = deleted;
    }
    // With "commit 0" the transaction is left begun, neither committed nor aborted here.
    if (rc >= 0 && script_.commit) {
      rc = transaction->Commit();
      Report("commit " + std::to_string(rc));
    }
    return rc < 0 ? rc : script_.result;
  }

 private:
  // Opens and closes the file for each line, so every line is written out before the call goes on.
  void Report(const std::string& line) const {
    std::ofstream(base_ + ".versioning-report", std::ios::app) << line << "\n";
  }

  std::string base_;
  Script script_;
  NxTransaction* before_ = nullptr;
};

Versioning versioning;

}  // namespace

extern "C" NX_EXPORT void* OnlineVersioningFactory(int& error) {
#ifdef NX_TEST_FACTORY_FAILS
  error = ERR_NX_ONLINE_VERSIONING_WRONG_CALLBACK_OBJECT;
  return nullptr;
#else
  error = 0;
  // The cast picks the interface before the type is lost in void*; with two base classes their
  // addresses can differ, so a caller must cast back to this same interface.
  return static_cast<NxOnlineVersioningInterface*>(&versioning);
#endif
}
