// Read-only descriptions of a database for code outside the base, above
// all the application's login function: NxBaseDescImpl describes an open
// or opening base, NxBaseDescDummy answers neutral values, and
// NxBaseNameDesc names a database by server and logical name only.
//
// A description never owns its base or its strings; the opening code keeps
// one on its stack for one open or login sequence. Not thread-safe.
#ifndef NX_INC_NXBASEDESC_H_
#define NX_INC_NXBASEDESC_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;

// The date-time with every part 0, made at load: the time stamp of no
// dictionary.
NX_EXPORT extern const NxDateTime NxEmptyDateTime;

class NX_EXPORT NxBaseDesc {
 public:
  NxBaseDesc() = default;
  NxBaseDesc(const NxBaseDesc&) = delete;
  NxBaseDesc& operator=(const NxBaseDesc&) = delete;
  virtual ~NxBaseDesc();

  virtual int GetState() const = 0;
  virtual int GetLastBaseError() const = 0;
  virtual NxString GetServer() const = 0;
  virtual NxString GetPhysicalServer() const = 0;
  virtual NxString GetDbName() const = 0;
  virtual NxString GetLogicalName() const = 0;
  virtual NxString GetPhysicalName() const = 0;
  virtual NxString GetPhysicalDictName() const = 0;
  virtual NxString GetLogicalDictName() const = 0;
  virtual NxString GetDictName() const = 0;
  virtual NxDateTime GetDictTimestamp() const = 0;
  virtual NxString GetClientName() const = 0;
  virtual unsigned short GetOpenMode() const = 0;
  virtual unsigned short IsDictionary() const = 0;
  virtual int GetLinkCount() const = 0;
  virtual unsigned short GetRunningMode() const = 0;
  virtual u32 GetDBid() const = 0;
};

// Describes a base (not owned; may be null, then every answer is neutral).
class NX_EXPORT NxBaseDescImpl : public NxBaseDesc {
 public:
  explicit NxBaseDescImpl(NxBase* base) : base_(base) {}
  ~NxBaseDescImpl() override;

  int GetState() const override;
  int GetLastBaseError() const override;
  NxString GetServer() const override;
  NxString GetPhysicalServer() const override;
  NxString GetDbName() const override;
  NxString GetLogicalName() const override;
  NxString GetPhysicalName() const override;
  NxString GetPhysicalDictName() const override;
  NxString GetLogicalDictName() const override;
  NxString GetDictName() const override;
  NxDateTime GetDictTimestamp() const override;
  NxString GetClientName() const override;
  unsigned short GetOpenMode() const override;
  unsigned short IsDictionary() const override;
  int GetLinkCount() const override;
  unsigned short GetRunningMode() const override;
  u32 GetDBid() const override;

 private:
  NxBase* base_;
};

class NX_EXPORT NxBaseDescDummy : public NxBaseDesc {
 public:
  NxBaseDescDummy() = default;
  ~NxBaseDescDummy() override;

  int GetState() const override { return 0; }
  int GetLastBaseError() const override { return 0; }
  NxString GetServer() const override { return NxString::EmptyString(); }
  NxString GetPhysicalServer() const override { return NxString::EmptyString(); }
  NxString GetDbName() const override { return NxString::EmptyString(); }
  NxString GetLogicalName() const override { return NxString::EmptyString(); }
  NxString GetPhysicalName() const override { return NxString::EmptyString(); }
  NxString GetPhysicalDictName() const override { return NxString::EmptyString(); }
  NxString GetLogicalDictName() const override { return NxString::EmptyString(); }
  NxString GetDictName() const override { return NxString::EmptyString(); }
  NxDateTime GetDictTimestamp() const override { return NxEmptyDateTime; }
  NxString GetClientName() const override { return NxString::EmptyString(); }
  unsigned short GetOpenMode() const override { return 0; }
  unsigned short IsDictionary() const override { return 0; }
  int GetLinkCount() const override { return 0; }
  unsigned short GetRunningMode() const override { return 0; }
  u32 GetDBid() const override { return 0xFFFFFFFFu; }
};

// Names a database by server and logical name; the strings are not owned
// and must outlive the description.
class NX_EXPORT NxBaseNameDesc : public NxBaseDescDummy {
 public:
  NxBaseNameDesc(const NxString& server, const NxString& logicalName)
      : server_(server), logicalName_(logicalName) {}
  ~NxBaseNameDesc() override;

  NxString GetServer() const override { return server_; }
  NxString GetLogicalName() const override { return logicalName_; }

 private:
  const NxString& server_;
  const NxString& logicalName_;
};

#endif  // NX_INC_NXBASEDESC_H_
