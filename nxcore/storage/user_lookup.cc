// The installed user lookup and client recorder.
#include "nxcore/inc/nxuserlookup.h"

#include <mutex>
#include <utility>

#include "inc/nxerror.h"

namespace {

// Each static lives inside a function, so it is built on first use and a static initialiser in
// another unit can already install a callback.
std::mutex& Guard() {
  static std::mutex guard;
  return guard;
}
NxUserLookup& Lookup() {
  static NxUserLookup lookup;
  return lookup;
}
NxClientUserRecorder& Recorder() {
  static NxClientUserRecorder recorder;
  return recorder;
}

}  // namespace

NxUserEntry::NxUserEntry() = default;
NxUserEntry::NxUserEntry(NxUserEntry&&) noexcept = default;
NxUserEntry& NxUserEntry::operator=(NxUserEntry&&) noexcept = default;
NxUserEntry::~NxUserEntry() = default;

NxUserLookup NxSetUserLookup(NxUserLookup lookup) {
  std::lock_guard<std::mutex> hold(Guard());
  // After the swap the parameter holds the previous lookup, which the caller can put back later.
  std::swap(Lookup(), lookup);
  return lookup;
}

NxClientUserRecorder NxSetClientUserRecorder(NxClientUserRecorder recorder) {
  std::lock_guard<std::mutex> hold(Guard());
  std::swap(Recorder(), recorder);
  return recorder;
}

int NxFindUsers(NxBase* base, NxUserKind kind, const NxString& loginName,
                std::vector<NxUserEntry>& found) {
  NxUserLookup lookup;
  {
    // A copy, so that the search runs without the guard.
    std::lock_guard<std::mutex> hold(Guard());
    lookup = Lookup();
  }
  // With nothing installed, `found` stays as it was.
  if (!lookup) return ERR_NX_NOT_IMPL;
  return lookup(base, kind, loginName, found);
}

// The answer can be stale as soon as the guard is released, so NxRecordClientUser tests its own
// copy.
bool NxHasClientUserRecorder() {
  std::lock_guard<std::mutex> hold(Guard());
  return static_cast<bool>(Recorder());
}

int NxRecordClientUser(NxClient* client, const NxString& name, u16 number) {
  NxClientUserRecorder recorder;
  {
    std::lock_guard<std::mutex> hold(Guard());
    // The recorder runs after the guard is released, so it may install another one without locking
    // the same mutex twice.
    recorder = Recorder();
  }
  if (!recorder) return ERR_NX_NOT_IMPL;
  return recorder(client, name, number);
}
