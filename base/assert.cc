// NIXO_assert: the system's answer to a broken invariant.
#include "inc/nxassert.h"

// The platform assertion failure is wanted in every build.
#undef NDEBUG
#include <assert.h>

#include <atomic>
#include <cstdio>

#include "inc/tools/bkspath.h"
#include "inc/tools/nxsyslog.h"

namespace {
std::atomic<NxFatalErrorCallback> g_fatal_callback{nullptr};
}  // namespace

NxFatalErrorCallback SetFatalErrorCallback(NxFatalErrorCallback callback) {
  return g_fatal_callback.exchange(callback, std::memory_order_acq_rel);
}

NxFatalErrorCallback GetFatalErrorCallback() {
  return g_fatal_callback.load(std::memory_order_acquire);
}

void NIXO_assert(const char* expression, const char* file, int line) {
  NxFatalErrorCallback callback = GetFatalErrorCallback();
  if (callback != nullptr) callback(expression, file, line);

  // Fixed buffers only: this path also reports running out of memory.
  char cwd[4096];
  const char* where = bksgetcwd(cwd, sizeof cwd);
  char text[NX_SYSLOG_MAX_TEXT + 1];
  std::snprintf(text, sizeof text,
                "Assertion '%s' failed.\nFile '%s' \nLine %d \ndumping core at %s\n",
                expression != nullptr ? expression : "(null)", file != nullptr ? file : "(null)",
                line, where != nullptr ? where : "(null)");
  // The expression may hold '%': the text is an argument, never the format.
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "%s", text);

  __assert_fail(expression != nullptr ? expression : "(null)",
                file != nullptr ? file : "(null)", static_cast<unsigned>(line), "NIXO_assert");
}
