/*
 * Times a request and reports its start and end to the served database's exception manager, and
 * formats references for the trace. A profile takes the record found in thread-local storage,
 * notes the start when built, and writes the elapsed time back at the end. The job has to be set
 * before EndProfiling, which does nothing without one.
 */
#include "clientserver/serv_profile.h"

#include <chrono>
#include <cstdio>

#include "clientserver/client_worker_thread.h"
#include "clientserver/comm_job.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/main_server.h"
#include "clientserver/server_client.h"
#include "inc/nxbase.h"
#include "inc/nxexcmgr.h"
#include "inc/nxprofileinfo.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxservcons.h"

NxServProfileRecord*& NxThreadProfileRecord() {
  thread_local NxServProfileRecord* record = nullptr;
  return record;
}

u32 NxJobTimerValue() {
  return static_cast<u32>(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

namespace {

// The exception manager of the database the calling thread serves, where
// the application's profiling callback is installed; null without one.
NxExcMgr* ServedManager() {
  // Null as well when the thread's current process is not a client, as the cast then fails.
  auto* client = dynamic_cast<NxClient*>(NxGetCurrentProcess());
  NxBase* base = client != nullptr ? client->CurrentBase() : nullptr;
  return base != nullptr ? base->GetExcMgr(1) : nullptr;
}

}  // namespace

NxServProfile::NxServProfile() : record(NxThreadProfileRecord()) {
  // Mode 0 counts as no record, but only for this profile: the thread's own pointer is not
  // changed.
  if (record != nullptr && record->profileMode == 0) record = nullptr;
  BeginProfiling();
}

void NxServProfile::BeginProfiling() {
  if (record == nullptr) return;
  start = NxJobTimerValue();
  // A repeated call restarts the time but does not report a second start.
  if (started) return;
  started = true;
  if (NxExcMgr* manager = ServedManager()) {
    NxProfileInfo info(record->serviceCode, record->profileMode);
    (void)manager->StartProfiling(info);  // the callback only watches
  }
}

void NxServProfile::EndProfiling() {
  if (job == nullptr) return;
  if (record == nullptr) {
    // The high half is kept: 0x0000000500000012 becomes 0x00000005FFFFFFFF.
    job->SetProfilingValue(0, job->ProfilingValue(0) | 0xFFFFFFFFull);
    return;
  }
  // Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 gives 32.
  record->lastMicroseconds = NxJobTimerValue() - start;  // wraps with the timer
  if (NxExcMgr* manager = ServedManager()) {
    NxProfileInfo info(record->serviceCode, record->profileMode);
    // The job's measurements must be in the info before the callback gets it.
    info = job;
    (void)manager->EndProfiling(info);  // the callback only watches
  }
}

std::string NxRefTraceText(const NxRef& ref, NxDepthMode depth) {
  const char* suffix = depth == NxSHALLOW       ? ";SHALLOW"
                       : depth == NxNO_ONDEMAND ? ";NO_ONDEMAND"
                       : depth == NxDEEP        ? ";DEEP"
                                                : "";
  char text[96];
  if (ref.clid.classNumber != 0) {
    std::snprintf(text, sizeof text, "[%d-%ld#%ld,%d%s] ", static_cast<int>(ref.oid.H),
                  static_cast<long>(ref.oid.L), static_cast<long>(ref.oid.B),
                  static_cast<int>(ref.clid.classNumber), suffix);
  } else {
    std::snprintf(text, sizeof text, "[%d-%ld#%ld%s] ", static_cast<int>(ref.oid.H),
                  static_cast<long>(ref.oid.L), static_cast<long>(ref.oid.B), suffix);
  }
  return text;
}

void ShowRef(const NxRef& ref, NxDepthMode depth) {
  const std::string text = NxRefTraceText(ref, depth);
  NxMainServer::Console([&] { NxMainServer::console->printf("%s", text.c_str()); });
}

void ShowResources(NxCommJob*) {}

int NxSetVerboseMode(int level) {
  const int before = NxMainServer::verbose.load(std::memory_order_relaxed);
  // With -1 the call only asks for the level.
  if (level != -1) NxMainServer::verbose.store(static_cast<short>(level), std::memory_order_relaxed);
  return before;
}
