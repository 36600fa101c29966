// The values that symbols of an OQL tree carry: a copy of a value in the
// type manager's memory form, or one string. Owned by the symbol that
// holds them. Not thread-safe.
#ifndef NX_OQL_OQLVALUE_H_
#define NX_OQL_OQLVALUE_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NX_EXPORT NxOqlValue {
 public:
  virtual ~NxOqlValue();
  virtual void* GetValue() = 0;
  virtual int GetValueSize() = 0;

 protected:
  NxOqlValue() = default;
};

// An owned copy of `size` bytes of a value.
class NX_EXPORT NxOqlDirectValue : public NxOqlValue {
 public:
  NxOqlDirectValue(const void* src, int size);
  NxOqlDirectValue(const NxOqlDirectValue& other);
  NxOqlDirectValue& operator=(const NxOqlDirectValue&) = delete;
  ~NxOqlDirectValue() override;
  void* GetValue() override { return bytes_; }
  int GetValueSize() override { return size_; }

 private:
  void Take(const void* src, int size);

  char* bytes_ = nullptr;
  i32 size_ = 0;
};

// One string; GetValue answers the string object.
class NX_EXPORT NxOqlStringValue : public NxOqlValue {
 public:
  explicit NxOqlStringValue(const NxString& s) : value_(s) {}
  ~NxOqlStringValue() override;
  void* GetValue() override { return &value_; }
  int GetValueSize() override { return static_cast<int>(sizeof(value_)); }

 private:
  NxString value_;
};

#endif  // NX_OQL_OQLVALUE_H_
