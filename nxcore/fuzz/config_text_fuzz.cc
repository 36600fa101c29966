// Fuzz target: a configuration file read from arbitrary text. The input is
// written as the file, read into a configuration, and every key of every
// section is read back as a string (with its variables substituted), as a
// flag and as an integer.
#include <string>

#include "inc/internal/nxfuzz.h"
#include "inc/nxconfig.h"
#include "nxcore/fuzz/read_every_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = nx_fuzz::ScratchPath("nixo.cfg");
  if (!nx_fuzz::WriteFile(path, data, size)) return 0;
  NxConfig config(path);
  NxFuzzReadEveryKey(&config);
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  // Texts in the form of the configuration files users write.
  struct Seed {
    const char* name;
    const char* text;
  };
  const Seed seeds[] = {
      {"plain", "k = v\n"},
      {"sections",
       "databaseDirectory = /var/db\n[server]\nport = 0\n[server\\cache]\nsize = 4096\n"
       "trace = true\n; a comment\n"},
      {"variables",
       "[variables]\nroot = /srv\ndata = $(root)/data\n[]\npath = $(data)/objects.dat;$(undefined)x$(a\n"},
  };
  int rc = 0;
  for (const Seed& s : seeds) {
    const std::string text = s.text;
    rc |= nx_fuzz::WriteSeed(folder, s.name, nx_fuzz::Bytes(text.begin(), text.end()));
  }
  return rc;
}
