// Names of the POSIX signals of Linux x86-64, without the prefix "SIG".
#include <cstring>

#include "inc/nxabort.h"

namespace {

constexpr const char kUnknownSignal[] = "<unknown>";

// Index: signal number. Signal 16 has no name of its own (its name is only
// read), and 29 shows as "POLL" but reads as "IO".
constexpr const char* kSignalNames[NxABORT_SIGNAL_LIMIT] = {
    nullptr, "HUP",  "INT",  "QUIT", "ILL",    "TRAP", "ABRT",  "BUS",
    "FPE",   "KILL", "USR1", "SEGV", "USR2",   "PIPE", "ALRM",  "TERM",
    nullptr, "CHLD", "CONT", "STOP", "TSTP",   "TTIN", "TTOU",  "URG",
    "XCPU",  "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR", "SYS",
};

struct ExtraName {
  const char* name;
  int signal;
};
// Names that are read but not shown.
constexpr ExtraName kExtraNames[] = {{"IOT", 6}, {"STKFLT", 16}, {"IO", 29}};

}  // namespace

int sig2str(int signal, char* buffer) {
  const char* name = signal > 0 && signal < NxABORT_SIGNAL_LIMIT ? kSignalNames[signal] : nullptr;
  if (name == nullptr) {
    std::memcpy(buffer, kUnknownSignal, sizeof kUnknownSignal);
    return -1;
  }
  std::strcpy(buffer, name);  // every name fits the caller's 10 bytes
  return 0;
}

int str2sig(const char* name, int* signal) {
  if (name == nullptr) return -1;
  for (int s = 1; s < NxABORT_SIGNAL_LIMIT; ++s) {
    // "POLL" is shown for 29 but not read back: "IO" is its name.
    if (kSignalNames[s] != nullptr && s != SIGIO && std::strcmp(kSignalNames[s], name) == 0) {
      *signal = s;
      return 0;
    }
  }
  for (const ExtraName& extra : kExtraNames) {
    if (std::strcmp(extra.name, name) == 0) {
      *signal = extra.signal;
      return 0;
    }
  }
  return -1;
}
