/*
 * Writes a report to a log file and to the sink beneath it, independently of each other: where the
 * file or the previous sink is null, that half is skipped and the other still gets the text.
 */
#include "threads/deadlock_io.h"

#include <cstring>
#include <ctime>

deadlock_io::deadlock_io(_smp_io* previous) : previous_(previous) {
  file_ = std::fopen(NX_DEADLOCK_FILE, "a+");
  if (file_ == nullptr) {
    if (previous_ != nullptr) {
      previous_->writeOutput("unable to open " NX_DEADLOCK_FILE " for writing", -1);
      previous_->flush();
    }
    return;
  }
  std::fputs("******** NIXO deadlock log ********\n", file_);
  const std::time_t now = std::time(nullptr);
  char when[64];
  if (ctime_r(&now, when) != nullptr) std::fputs(when, file_);
  std::fputs("\n******** traces ********\n", file_);
}

deadlock_io::~deadlock_io() {
  if (file_ != nullptr) std::fclose(file_);
}

void deadlock_io::writeOutput(const char* text, int length) {
  if (text == nullptr) return;
  // A negative length means that the text runs to its null byte. The previous sink is handed the
  // length as given and works it out for itself.
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (file_ != nullptr) std::fwrite(text, 1, n, file_);
  if (previous_ != nullptr) previous_->writeOutput(text, length);
}

void deadlock_io::writeOutput(const NxString& text) {
  (void)text;
  writeOutput("ERROR: writeOutput(NxString) not implemented", -1);
}

void deadlock_io::flush() {
  if (file_ != nullptr) std::fflush(file_);
  if (previous_ != nullptr) previous_->flush();
}
