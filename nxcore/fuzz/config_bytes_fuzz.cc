// Fuzz target: the byte form in which a client and the server exchange a
// configuration, received from arbitrary bytes. The input fills a typed
// byte queue; the configuration is read from it, every key is read back,
// and the configuration is sent again.
#include "inc/internal/nxfuzz.h"
#include "inc/nxconfig.h"
#include "inc/nxtypmgr.h"
#include "inc/smartmemqueue.h"
#include "nxcore/fuzz/read_every_key.h"

namespace {

NxTypeMgr& Types() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SmartMemQueue received(&Types());
  if (size > 0 && received.Put(const_cast<uint8_t*>(data), static_cast<u32>(size)) < 0) return 0;
  NxConfig config;
  if (config.FromMemQueue(&received) >= 0) {
    NxFuzzReadEveryKey(&config);
    SmartMemQueue sent(&Types());
    (void)config.ToMemQueue(&sent);
  }
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  NxConfig config;
  const std::string server[] = {"server", ""};
  const std::string variables[] = {"variables", ""};
  config.Set("k", std::string("v"), nullptr);
  config.Set("port", 4711, server);
  config.Set("root", std::string("/srv"), variables);
  config.Set("data", std::string("$(root)/data"), server);
  SmartMemQueue queue(&Types());
  if (config.ToMemQueue(&queue) < 0) return -1;
  nx_fuzz::Bytes bytes(static_cast<size_t>(queue.SizeGet()));
  (void)queue.MemFile::Get(bytes.data(), 0, queue.SizeGet());
  int rc = nx_fuzz::WriteSeed(folder, "three-sections", bytes);
  NxConfig empty;
  SmartMemQueue nothing(&Types());
  if (empty.ToMemQueue(&nothing) < 0) return -1;
  nx_fuzz::Bytes none(static_cast<size_t>(nothing.SizeGet()));
  (void)nothing.MemFile::Get(none.data(), 0, nothing.SizeGet());
  rc |= nx_fuzz::WriteSeed(folder, "empty", none);
  return rc;
}
