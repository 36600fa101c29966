// What a profiled server operation reports to the application's profiling
// callback: the service it served and the four measurements its job
// carried.
#ifndef NX_INC_NXPROFILEINFO_H_
#define NX_INC_NXPROFILEINFO_H_

#include "inc/nxexport.h"
#include "inc/nxparamobj.h"
#include "sys/nxplatform.h"

class NxCommJob;

class NX_EXPORT NxProfileInfo : public NxParamObject {
 public:
  NxProfileInfo(u16 serviceCode, unsigned int revision)
      : NxParamObject(revision), serviceCode_(serviceCode) {}
  ~NxProfileInfo() override;
  unsigned int GetType() const override { return NxPARAM_PROFILE_INFO; }

  // The job's four measurements; a null job leaves them.
  NxProfileInfo& operator=(const NxCommJob* job);
  // The name of the service code.
  const char* GetService() const;
  u16 GetServiceCode() const { return serviceCode_; }
  u64 GetValue(int i) const { return i >= 0 && i < 4 ? values_[i] : 0; }

 private:
  u16 serviceCode_;
  u64 values_[4] = {0, 0, 0, 0};
};

#endif  // NX_INC_NXPROFILEINFO_H_
