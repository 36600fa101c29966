// Fuzz target: a database lock file read from arbitrary bytes. The input is
// read as the lock file; what was read is written back by the lock file's
// writer and read again, and the second reading must list the same
// entries: the same applications with the same names, modes and protocols.
// The only field the writer may change is a name that a line begins with
// and that begins with "#" (the reader would take that line for a
// comment): it is written, and read back, as nothing.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxfuzz.h"
#include "nxcore/inc/nxrootblock.h"

namespace {

// Every field of a lock file in reading order; line-start fields marked.
struct Field {
  std::string text;
  bool lineStart;
};
struct Listing {
  std::vector<Field> fields;
  std::vector<long> numbers;  // modes and protocol counts
};

Listing ListOf(const NxLockFileInfo& info) {
  Listing out;
  for (NxLF_Apps* app = info.First(); app != nullptr; app = app->Next()) {
    out.fields.push_back({app->logicalName.StrGet(), true});
    out.fields.push_back({app->physicalName.StrGet(), false});
    out.numbers.push_back(app->openMode);
    out.numbers.push_back(static_cast<long>(app->NumProtocols()));
    for (NxLF_Protocol* p = app->FirstProtocol(); p != nullptr; p = p->Next()) {
      out.fields.push_back({p->protocolName.StrGet(), true});
      out.fields.push_back({p->hostName.StrGet(), false});
      out.fields.push_back({p->third.StrGet(), false});
      out.fields.push_back({p->serviceName.StrGet(), false});
      out.fields.push_back({p->fifth.StrGet(), false});
    }
  }
  return out;
}

// Reads the lock file at path; null when the reader refused it.
std::unique_ptr<NxLockFileInfo> Read(const std::string& path) {
  int error = 0;
  const NxFileHandle handle = bksopen(path.c_str(), MODE_READ | mode_denyno, error);
  if (handle == NX_NO_FILE_HANDLE) return nullptr;
  NxLockFileInfo* info = nullptr;
  const int rc = NxRootBlock::ReadLockFileEntries(handle, info);
  (void)bksclose(handle);  // read only: nothing to lose
  std::unique_ptr<NxLockFileInfo> owned(info);
  return rc < 0 ? nullptr : std::move(owned);
}

// Writes info as the lock file at path; 0 or the writer's code.
int Write(const std::string& path, NxLockFileInfo* info) {
  (void)bksdelet(path.c_str());  // a stale file of an earlier input may be longer
  int error = 0;
  const NxFileHandle handle = bksopen(path.c_str(), MODE_RW | mode_denywr | MODE_CREATE, error);
  if (handle == NX_NO_FILE_HANDLE) return -1;
  const int rc = NxRootBlock::WriteLockFileEntries(handle, info);
  return bksclose(handle) < 0 ? -1 : rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = nx_fuzz::ScratchPath("objects._at");
  const std::string again = nx_fuzz::ScratchPath("again._at");
  if (!nx_fuzz::WriteFile(input, data, size)) return 0;
  std::unique_ptr<NxLockFileInfo> first = Read(input);
  if (first == nullptr) return 0;
  if (Write(again, first.get()) != 0) return 0;  // a full disk is no finding
  std::unique_ptr<NxLockFileInfo> second = Read(again);
  // What the writer wrote, its reader must take.
  if (second == nullptr) std::abort();
  const Listing a = ListOf(*first);
  const Listing b = ListOf(*second);
  if (a.numbers != b.numbers || a.fields.size() != b.fields.size()) std::abort();
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const Field& was = a.fields[i];
    const bool cut = was.lineStart && !was.text.empty() && was.text[0] == '#';
    if (b.fields[i].text != (cut ? std::string() : was.text)) std::abort();
  }
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  struct App {
    const char* logical;
    const char* physical;
    i16 mode;
    std::vector<std::vector<const char*>> protocols;
  };
  struct Seed {
    const char* name;
    std::vector<App> apps;
  };
  const Seed seeds[] = {
      {"nobody", {}},
      {"one-reader", {{"sales", "/db/sales/objects.dat", 17, {{"none", "host1", "", "", ""}}}}},
      {"three-openers",
       {{"first", "/db/a/objects.dat", 17, {{"none", "h", "", "", ""}}},
        {"second", "/db/a/objects.dat", 20, {}},
        {"#third", "/db/a/objects.dat", 17, {{"tcp", "h2", "x", "6001", "y"}, {"none", "h3", "", "", ""}}}}},
  };
  const std::string path = nx_fuzz::ScratchPath("seed._at");
  for (const Seed& s : seeds) {
    NxLockFileInfo info;
    for (const App& a : s.apps) {
      auto* app = new NxLF_Apps();
      info.Append(app);
      app->logicalName = NxString(a.logical);
      app->physicalName = NxString(a.physical);
      app->openMode = a.mode;
      for (const auto& fields : a.protocols) {
        auto* p = new NxLF_Protocol();
        app->AppendProtocol(p);
        p->protocolName = NxString(fields[0]);
        p->hostName = NxString(fields[1]);
        p->third = NxString(fields[2]);
        p->serviceName = NxString(fields[3]);
        p->fifth = NxString(fields[4]);
      }
    }
    if (Write(path, &info) != 0) return -1;
    if (nx_fuzz::WriteSeed(folder, s.name, nx_fuzz::ReadFile(path)) < 0) return -1;
  }
  return 0;
}
