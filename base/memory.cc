// Out-of-memory handling: the installed handler, the default report and the
// resize functions every allocating operation goes through.
#include "inc/tools/nxmemory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/allocator.h"
#include "inc/nxassert.h"
#include "inc/tools/nxmsgbox.h"
#include "inc/tools/nxsyslog.h"

namespace {

const char kOutOfMemory[] = "Karvelo runs out of memory.";

std::atomic<NxMemoryHandler> g_handler{&mmNxMemExcHdl};

void* LibraryRealloc(void* block, size_t size) { return std::realloc(block, size); }
std::atomic<NxReallocFunction> g_realloc{&LibraryRealloc};

// The system log level of the report (written at the notice priority).
constexpr int kOutOfMemoryLogLevel = 10;

// Writes the report to every channel and ends the process.
[[noreturn]] void ReportAndEnd(const char* text, const char* expression, int line) {
  std::fputs(text, stderr);
  std::fflush(stderr);
  NxSystemLog()->LogPermanent(kOutOfMemoryLogLevel, "%s", text);
  (void)NxMessage()->Box(kOutOfMemory, 0, "%s", text);  // the process ends: no answer
  NIXO_assert(expression, "resize", line);
}

int Resize(void** block, unsigned long size) {
  if (size == 0) {
    std::free(*block);
    *block = nullptr;
    return 0;
  }
  void* moved = NxBaseRealloc(*block, size);
  if (moved == nullptr) {
    NxCallMemoryHandler(size);
    return NX_MM_RESIZE_FAILED;  // *block is still the old block (or null)
  }
  *block = moved;
  return 0;
}

}  // namespace

void* NxBaseRealloc(void* block, size_t size) { return g_realloc.load()(block, size); }

NxReallocFunction NxSetBaseRealloc(NxReallocFunction function) {
  return g_realloc.exchange(function != nullptr ? function : &LibraryRealloc);
}

NxMemoryHandler mmNxSetHandler(NxMemoryHandler handler) { return g_handler.exchange(handler); }

int NxCallMemoryHandler(unsigned long size) { return g_handler.load()(size); }

int mmNxMemExcHdl(unsigned long size) {
  char text[256];
  std::snprintf(text, sizeof(text), "\n%s\n%s %lu %s\n", kOutOfMemory, "Tried to allocate", size,
                "bytes of memory.");
  ReportAndEnd(text, "Out of memory. Aborting!", 190);
}

int mmResize(void** block, unsigned long size) { return Resize(block, size); }

int mmFarResize(void** block, unsigned long size) { return Resize(block, size); }

std::new_handler NxSetOurNewHandler(std::new_handler handler) {
  return std::set_new_handler(handler != nullptr ? handler : &NxNewHandler);
}

void NxNewHandler() { NxCallMemoryHandlerWithErrno(errno); }

void NxCallMemoryHandlerWithErrno(int error) {
  char text[512];
  std::snprintf(text, sizeof(text), "\n%s\n%s %u %s\n", kOutOfMemory, "Error",
                static_cast<unsigned>(error), std::strerror(error));
  ReportAndEnd(text, "\"Out of memory. Aborting!\" && 0", 124);
}

int NixoCheckMemory() { return NX_MM_NO_MEMORY_CHECK; }
