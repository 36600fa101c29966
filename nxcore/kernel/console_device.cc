// The kernel's console output device.
#include "nxcore/kernel/console_device.h"

#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"

_better_smp_io::_better_smp_io()
    : consoleCodeSet(NxLanguageContext::GetConsoleCodeSet()),
      nativeCodeSet(NxLanguageContext::GetNativeCodeSet()) {}

_better_smp_io::~_better_smp_io() = default;

void _better_smp_io::writeOutput(const NxString& text) {
  u8 codeSet = text.GetCodeSet();
  if (codeSet == 0) codeSet = nativeCodeSet;
  if (codeSet == consoleCodeSet) {
    writeOutput(text.StrGet(), -1);
    return;
  }
  NxString mapped(text);
  mapped.SetCodeSet(codeSet);
  // A console code set of none leaves the text as it stands.
  (void)mapped.MapToCodeSet(consoleCodeSet);
  writeOutput(mapped.StrGet(), -1);
}
