// A job adapter that records the fields an operation streams, by type
// code: "W" for a write, "R" for a read, then four hex digits.
#ifndef NX_NXCORE_TEST_SHELL_FIELD_ADAPTER_H_
#define NX_NXCORE_TEST_SHELL_FIELD_ADAPTER_H_

#include <cstdio>
#include <string>
#include <vector>

#include "nxcore/inc/nxshellop.h"

namespace nxtest {

class FieldAdapter : public NxJobAdapter {
 public:
  int StreamW(u16 type, void*, NxShellOperation*) override { return Note('W', type); }
  int StreamR(u16 type, void*, NxShellOperation*) override { return Note('R', type); }
  std::vector<std::string> fields;

 private:
  int Note(char way, u16 type) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%04x", way, type);
    fields.emplace_back(text);
    return 0;
  }
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SHELL_FIELD_ADAPTER_H_
