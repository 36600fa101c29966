// The console's output device while the kernel runs: strings in another
// code set than the console's are converted before they are written.
// Installed by the first start on the console stream, which owns it.
#ifndef NX_NXCORE_KERNEL_CONSOLE_DEVICE_H_
#define NX_NXCORE_KERNEL_CONSOLE_DEVICE_H_

#include "inc/nxsmpio.h"
#include "sys/nxplatform.h"

class NX_EXPORT _better_smp_io : public _smp_io {
 public:
  // Takes the console and native code sets of this moment.
  _better_smp_io();
  ~_better_smp_io() override;
  using _smp_io::writeOutput;
  // A code set byte of 0 means the native code set.
  void writeOutput(const NxString& text) override;

  u8 GetConsoleCodeSet() const { return consoleCodeSet; }

 private:
  u8 consoleCodeSet;
  u8 nativeCodeSet;
};

#endif  // NX_NXCORE_KERNEL_CONSOLE_DEVICE_H_
