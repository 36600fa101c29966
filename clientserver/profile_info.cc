/*
 * Copies the four profiling values of a job into this object; a null job leaves the present values
 * as they are.
 */
#include "inc/nxprofileinfo.h"

#include "clientserver/comm_job.h"
#include "nxcore/inc/nxshellop.h"

NxProfileInfo::~NxProfileInfo() = default;

NxProfileInfo& NxProfileInfo::operator=(const NxCommJob* job) {
  if (job == nullptr) return *this;
  for (int i = 0; i < 4; ++i) values_[i] = job->ProfilingValue(i);
  return *this;
}

const char* NxProfileInfo::GetService() const { return NxGetServiceName(serviceCode_); }
