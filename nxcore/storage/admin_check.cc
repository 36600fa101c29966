// The consistency check of an open database and the small operations the
// maintenance runs share: the hex dump of record bytes and the root block's
// property word.
#include <cstdio>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

constexpr unsigned kBytesPerLine = 16;

}  // namespace

int NxLocalAdmin::DatabaseCheck(const NxParameterSet* params) {
  const std::string* value = nullptr;
  if (params != nullptr && params->GetNum() != 0 && params->Find("convert2DupTree", value, nullptr) >= 0 &&
      value != nullptr) {
    return Convert2DupTree();
  }
  return ERR_NX_NOT_IMPL;
}

u16 NxLocalAdmin::GetRootBlockDBProperties() const {
  return switch_ != nullptr ? switch_->GetDBProperties() : 0;
}

bool NxLocalAdmin::IsRootBlockDBPropertySet(u16 mask) const { return (GetRootBlockDBProperties() & mask) != 0; }

int NxLocalAdmin::SetDBPropertyRecoverySuppressed() {
  return switch_ != nullptr ? switch_->nrp_SetDBPropertyRecoverySuppressed() : ERR_NX_NOT_OPENED;
}

int NxLocalAdmin::ClrDBPropertyRecoverySuppressed() {
  return switch_ != nullptr ? switch_->nrp_ClrDBPropertyRecoverySuppressed() : ERR_NX_NOT_OPENED;
}

int _NxFHexDump(std::FILE* stream, char* data, unsigned length) {
  if (stream == nullptr || (data == nullptr && length != 0)) return 1;
  for (unsigned line = 0; line < length; line += kBytesPerLine) {
    const unsigned count = length - line < kBytesPerLine ? length - line : kBytesPerLine;
    char text[kBytesPerLine * 4 + 8];
    unsigned at = 0;
    for (unsigned i = 0; i < kBytesPerLine; ++i) {
      if (i < count) {
        at += static_cast<unsigned>(std::snprintf(text + at, sizeof text - at, "%02x ",
                                                  static_cast<unsigned char>(data[line + i])));
      } else {
        at += static_cast<unsigned>(std::snprintf(text + at, sizeof text - at, "   "));
      }
    }
    text[at++] = ' ';
    text[at++] = ' ';
    for (unsigned i = 0; i < kBytesPerLine; ++i) {
      const unsigned char c = i < count ? static_cast<unsigned char>(data[line + i]) : 0;
      text[at++] = c >= 32 && c <= 127 ? static_cast<char>(c) : '.';
    }
    text[at++] = ' ';
    text[at++] = '\n';
    (void)std::fwrite(text, 1, at, stream);  // a dump that cannot be written loses lines only
  }
  return 1;
}
