// A schema registry module for the tests, loaded by its module name: an
// in-memory registry that hands out registry ids, one class numbering for
// all dictionaries registered with it, and revisions. Every call is
// reported to the test program's recorder (looked up at run time), and a
// call answers what the test set for its entry there, when that is not 0.
//
// The kernel's classes come from the test program, which exports them.
#include <dlfcn.h>

#include <map>
#include <string>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxidserver.h"
#include "inc/nxmodule.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"

namespace {

constexpr const char* kModule = "KV120Fis44x64";

using Recorder = int (*)(const char* module, const char* entry, long a, long b);

int Report(const std::string& entry, long a = 0, long b = 0) {
  void* recorder = dlsym(RTLD_DEFAULT, "NxKernelTestRecord");
  if (recorder == nullptr) return 0;
  return reinterpret_cast<Recorder>(recorder)(kModule, entry.c_str(), a, b);
}

std::string Text(const NxString& s) {
  const char* p = s.StrGet();
  return p != nullptr ? p : "";
}

struct Revision {
  unsigned int revision;
  unsigned short changes;
  unsigned int predecessor;
};

struct Dictionary {
  std::string name;
  unsigned int revision = 0;
  unsigned int second = 0;
  unsigned int first = 0;
  std::map<std::string, NxClassId> classes;
  std::vector<Revision> revisions;
};

// The registry: dictionaries by registry id, and the class numbering.
struct Registry {
  std::map<std::string, Dictionary> dictionaries;
  unsigned int nextId = 1;
  u16 nextClassNumber = 100;
  // The registry's clock: each modification begins one second after the
  // one before, so that the times of a test's revisions differ.
  NxDateTime clock = NxDateTime().Now();
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

class Admin : public NxIdServerAdminInterface {
 public:
  ~Admin() override { Report("~Admin"); }
  void CallDestructor(void* place) override {
    if (place == nullptr) delete this;
  }
  int RegisterDictionary(const NxString& logicalName, const NxDateTime&, unsigned int revision,
                         unsigned int second, unsigned int first, NxString& registryId) override {
    const std::string id = Text(registryId);
    if (int rc = Report("RegisterDictionary " + Text(logicalName) + " " + id, revision);
        rc != 0) {
      return rc;
    }
    Registry& registry = TheRegistry();
    if (id.empty()) {
      id_ = "reg-" + std::to_string(registry.nextId++);
      registryId = NxString(id_.c_str());
    } else {
      if (registry.dictionaries.count(id) == 0) return ERR_NXSR_DICT_NOT_REGISTERED;
      id_ = id;
    }
    pending_.name = Text(logicalName);
    pending_.revision = revision;
    pending_.second = second;
    pending_.first = first;
    return 0;
  }
  int RegisterClass(const NxString& typeName, const NxClassId& id) override {
    if (int rc = Report("RegisterClass " + Text(typeName), id.classNumber, id.version); rc != 0) {
      return rc;
    }
    pending_.classes[Text(typeName)] = id;
    return 0;
  }
  int RegisterRevision(const NxDateTime&, unsigned int revision, unsigned int, unsigned int,
                       unsigned short changes, unsigned int predecessor) override {
    if (int rc = Report("RegisterRevision", revision, changes); rc != 0) return rc;
    pending_.revisions.push_back({revision, changes, predecessor});
    return 0;
  }
  int EndRegistration() override {
    if (int rc = Report("EndRegistration"); rc != 0) return rc;
    Registry& registry = TheRegistry();
    for (const auto& [name, id] : pending_.classes) {
      if (id.classNumber >= registry.nextClassNumber) {
        registry.nextClassNumber = static_cast<u16>(id.classNumber + 1);
      }
    }
    registry.dictionaries[id_] = pending_;
    return 0;
  }
  int CancelRegistration() override { return Report("CancelRegistration"); }

 private:
  std::string id_;
  Dictionary pending_;
};

// A session of the registry: class numbers from the registry's numbering,
// names it knows keep their ids.
class Session : public NxIdServerSessionInterface {
 public:
  ~Session() override { Report("~Session"); }
  void CallDestructor(void* place) override {
    if (place == nullptr) delete this;
  }
  int IsRemoteImpl() const override { return 1; }
  int BeginModify(const NxString& registryId, unsigned int revision, unsigned int second,
                  unsigned int first) override {
    if (int rc = Report("BeginModify " + Text(registryId), revision); rc != 0) return rc;
    auto it = TheRegistry().dictionaries.find(Text(registryId));
    if (it == TheRegistry().dictionaries.end()) return ERR_NXSR_DICT_NOT_REGISTERED;
    dict_ = &it->second;
    // Revisions are numbered registry-wide, across every branch of the
    // dictionary, and stamped with the time the modification began.
    revision_ = revision > dict_->revision ? revision : dict_->revision;
    began_ = TheRegistry().clock.AddSeconds(1);
    second_ = second;
    first_ = first;
    return 0;
  }
  int AddDesc(const NxString& name, NxClassId& id) override {
    if (dict_ == nullptr) return ERR_NXSR_NO_SESSION;
    auto known = dict_->classes.find(Text(name));
    if (known != dict_->classes.end()) {
      id = known->second;
    } else {
      id = NxClassId(TheRegistry().nextClassNumber++, 0);
      dict_->classes[Text(name)] = id;
    }
    return Report("AddDesc " + Text(name), id.classNumber, id.version);
  }
  int ModifyDesc(const NxString& name, const NxClassId& old, NxClassId& id) override {
    id = NxClassId(old.classNumber, static_cast<u16>(old.version + 1));
    return Report("ModifyDesc " + Text(name), id.classNumber, id.version);
  }
  int GetModificationTime(NxDateTime& time) override {
    time = began_;
    return Report("GetModificationTime");
  }
  int GetRevisions(unsigned short changeFlags, unsigned int& revision, unsigned int& second,
                   unsigned int& first) override {
    if (changeFlags != 0 && !raised_) {
      ++revision_;
      raised_ = true;
      if (dict_ != nullptr && revision_ > dict_->revision) dict_->revision = revision_;
    }
    revision = revision_;
    second = second_;
    first = first_;
    return Report("GetRevisions", changeFlags, revision);
  }
  int CreateRevision(unsigned short changeFlags, unsigned int predecessor) override {
    return Report("CreateRevision", changeFlags, predecessor);
  }
  int EndModify() override { return Report("EndModify"); }
  int AbortModify() override { return Report("AbortModify"); }

 private:
  Dictionary* dict_ = nullptr;
  unsigned int revision_ = 0;
  bool raised_ = false;
  NxDateTime began_;
  unsigned int second_ = 0;
  unsigned int first_ = 0;
};

}  // namespace

NX_DEFINE_MODULE_ENTRIES(kModule, "Karvelo Test Schema Registry")

extern "C" NX_EXPORT NxIdServerSessionInterface* IdServerSessionFactory(const NxString& address,
                                                                        const NxParameterSet*,
                                                                        int& rc) {
  rc = Report("IdServerSessionFactory " + Text(address));
  if (rc != 0) return nullptr;
  return new Session;
}

// Takes "nxsr://host[:port]" or "host[:port]" and answers the address with
// its scheme; an empty host is refused.
extern "C" NX_EXPORT NxIdServerAdminInterface* IdServerAdminFactory(const NxString& address,
                                                                    const NxParameterSet*,
                                                                    NxString& addressOut,
                                                                    int& rc) {
  std::string text = Text(address);
  rc = Report("IdServerAdminFactory " + text);
  if (rc != 0) return nullptr;
  const std::string scheme = "nxsr://";
  if (text.compare(0, scheme.size(), scheme) == 0) text.erase(0, scheme.size());
  if (text.empty() || text[0] == ':') {
    rc = ERR_NX_ILLEGAL_PARAMETER;
    return nullptr;
  }
  addressOut = NxString((scheme + text).c_str());
  return new Admin;
}
