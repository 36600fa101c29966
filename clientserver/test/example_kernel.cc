/*
 * Opens a kernel with one dictionary and one database for tests, runs such kernels in forked
 * children, and carries item references between processes in files. ExampleKernel's constructor
 * initialises, opens the dictionary, binds the factories and opens the database, in that order; a
 * failure stops the chain and stays in rc, so callers check rc first. The destructor undoes the
 * steps in reverse. Items are filled from a seed when stored, and HoldsSeed later checks a
 * reference against that seed.
 */
#include "clientserver/test/example_kernel.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clientserver/test/item_records.h"
#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace nxtest {

int WriteLines(const std::string& file, const std::vector<std::string>& lines) {
  FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) return 1;
  for (const std::string& line : lines) std::fprintf(out, "%s\n", line.c_str());
  // Buffered text may reach the file only at fclose, so its result counts too.
  return std::fclose(out) == 0 ? 0 : 1;
}

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) return lines;
  // Text of more than 510 characters comes back as several entries, because fgets fills at most
  // 511.
  char line[512];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  std::fclose(in);
  return lines;
}

int BindFactories(NxClassDict* dict) {
  const char* failed = "";
  return example::BindFactories(dict, failed);
}

// Each step runs only if the one before it succeeded. On failure the item is given up through
// Forget, the result is null and rc keeps the failing step's code.
example::Item* StoreItem(NxBase* base, u32 seed, int& rc) {
  auto* item = new example::Item();
  item->Fill(seed);
  rc = item->Assign(base);
  if (rc >= 0) rc = item->Store();
  if (rc >= 0) return item;
  (void)item->Forget();
  return nullptr;
}

int WriteRefs(const std::string& file, const std::vector<NxRef>& refs) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 1;
  // An empty list skips fwrite and succeeds with an empty file, as 0 written equals size 0.
  const size_t written = refs.empty() ? 0 : std::fwrite(refs.data(), sizeof(NxRef), refs.size(), out);
  return std::fclose(out) == 0 && written == refs.size() ? 0 : 1;
}

std::vector<NxRef> ReadRefs(const std::string& file) {
  std::vector<NxRef> refs;
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return refs;
  NxRef ref;
  while (std::fread(&ref, sizeof ref, 1, in) == 1) refs.push_back(ref);
  std::fclose(in);
  return refs;
}

std::vector<NxRef> MakeItemsInChild(const std::string& configFile, const std::string& database,
                                    u32 count, const std::string& refsFile) {
  // The lambda's vectors stay in the child, so the references come back through refsFile.
  const int made = InChild([&] {
    std::vector<ItemRecord> items;
    if (MakeItemsDatabase(configFile, database, count, items) != 0) return 1;
    std::vector<NxRef> refs;
    for (const ItemRecord& item : items) refs.push_back(item.ref);
    return WriteRefs(refsFile, refs);
  });
  return made == 0 ? ReadRefs(refsFile) : std::vector<NxRef>();
}

// Returns 1 for a match, 0 for other contents and a negative code if the object can't be had. The
// reference must name an Item, as the cast is unchecked.
int HoldsSeed(NxBase* base, const NxRef& ref, u32 seed) {
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  const int rc = handle.Get(object);
  if (rc < 0) return rc;
  const bool same = static_cast<example::Item*>(object)->Matches(seed);
  (void)handle.Unget(object);
  return same ? 1 : 0;
}

ExampleKernel::ExampleKernel(const std::string& configFile, const std::string& server,
                             const std::string& dictionary, const std::string& database) {
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", configFile.c_str(), 1);
  if (InitNIXO(NxTransactionByBase, parameters, 1) != 1) {
    rc = ERR_NX_NOT_OPENED;
    return;
  }
  root_ = *NxBase::NIXO();
  stage = "the dictionary's open";
  rc = root_->GetDictionary(NxString(server.c_str()), NxString(dictionary.c_str()), 0, dict_);
  if (rc >= 0) {
    stage = "the factories' binding";
    rc = BindFactories(dict_);
  }
  if (rc >= 0) {
    stage = "the database's open";
    Open(server, database);
  }
}

ExampleKernel::~ExampleKernel() {
  // The database goes before the dictionary it was opened with.
  Close();
  if (dict_ != nullptr) (void)root_->UngetDictionary(dict_);
  while (pNIXO != nullptr) (void)DeinitNIXO();
}

void ExampleKernel::Open(const std::string& server, const std::string& database) {
  rc = root_->GetBase(NxString(server.c_str()), NxString(database.c_str()), 1, base_, NxOPEN_RW,
                      dict_);
}

void ExampleKernel::Close() {
  if (base_ != nullptr) (void)root_->UngetBase(base_);
  // Cleared so that a second Close, such as the destructor's, does nothing.
  base_ = nullptr;
}

pid_t StartClientKernel(const std::string& configFile, const std::string& server,
                        const std::string& dictionary, const std::string& database,
                        const std::function<int(ExampleKernel&)>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int rc = 200;
    {
      // The inner scope destroys the kernel before _exit, which runs no destructors. If the open
      // failed, the status stays 200.
      ExampleKernel kernel(configFile, server, dictionary, database);
      if (kernel.rc >= 0) {
        rc = body(kernel);
      } else {
        std::fprintf(stderr, "client: %s -> %d\n", kernel.stage, kernel.rc);
      }
    }
    std::fflush(nullptr);
    // Only the low byte survives: -1 arrives as 255, and 256 would look like 0.
    _exit(rc & 0xFF);
  }
  return child;
}

}  // namespace nxtest
