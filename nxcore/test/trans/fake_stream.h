// A typed stream that keeps the values it is given in order with their
// type ids, for tests of stream layouts: what a writer put, and a reader
// fed with chosen values. A read of another type than the next value, or
// past the end, fails.
#ifndef NX_NXCORE_TEST_TRANS_FAKE_STREAM_H_
#define NX_NXCORE_TEST_TRANS_FAKE_STREAM_H_

#include <cstring>
#include <string>
#include <vector>

#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxtypedstream.h"

namespace nxtest {

class FakeStream : public NxTypedStream {
 public:
  // A failed read of the fake.
  static constexpr int kNoSuchValue = -9999;

  struct Value {
    char type;
    std::string bytes;  // the memory image, or a string's text
  };

  explicit FakeStream(u16 peer, NxBase* base = nullptr) : peer_(peer), base_(base) {}

  int Put(char type, const void* value) override {
    values.push_back(Value{type, Image(type, value)});
    return 0;
  }
  int Get(char type, void* value) override {
    if (next_ >= values.size() || values[next_].type != type) return kNoSuchValue;
    const std::string& b = values[next_++].bytes;
    if (type == NxST_STRING) {
      *static_cast<NxString*>(value) = b.c_str();
    } else if (type == NxST_REF) {
      NxRef r;
      std::memcpy(&r.oid.L, b.data(), 4);
      std::memcpy(&r.oid.H, b.data() + 4, 2);
      std::memcpy(&r.oid.B, b.data() + 6, 4);
      std::memcpy(&r.D, b.data() + 10, 2);
      std::memcpy(&r.clid, b.data() + 12, 4);
      *static_cast<NxRef*>(value) = r;
    } else {
      std::memcpy(value, b.data(), b.size());
    }
    return 0;
  }
  u32 Remaining() const override {
    u32 n = 0;
    for (size_t i = next_; i < values.size(); ++i) n += static_cast<u32>(values[i].bytes.size()) + 1;
    return n;
  }
  u16 PeerVersion() const override { return peer_; }
  NxBase* GetBase() const override { return base_; }

  // Feeding a reader.
  template <class T>
  FakeStream& Add(char type, T v) {
    (void)Put(type, &v);
    return *this;
  }
  FakeStream& AddText(const char* text) {
    values.push_back(Value{NxST_STRING, text});
    return *this;
  }
  std::vector<char> Types() const {
    std::vector<char> t;
    for (const Value& v : values) t.push_back(v.type);
    return t;
  }
  size_t Consumed() const { return next_; }

  std::vector<Value> values;

 private:
  static std::string Image(char type, const void* value) {
    switch (type) {
      case NxST_CHAR:
        return std::string(static_cast<const char*>(value), 1);
      case NxST_SHORT:
      case NxST_U16:
        return std::string(static_cast<const char*>(value), 2);
      case NxST_U64:
        return std::string(static_cast<const char*>(value), 8);
      case NxST_STRING:
        return static_cast<const NxString*>(value)->StrGet();
      case NxST_REF: {
        const NxRef& r = *static_cast<const NxRef*>(value);
        std::string b(16, '\0');
        std::memcpy(&b[0], &r.oid.L, 4);
        std::memcpy(&b[4], &r.oid.H, 2);
        std::memcpy(&b[6], &r.oid.B, 4);
        std::memcpy(&b[10], &r.D, 2);
        std::memcpy(&b[12], &r.clid, 4);
        return b;
      }
      default:  // the 4-byte types
        return std::string(static_cast<const char*>(value), 4);
    }
  }

  u16 peer_;
  NxBase* base_;
  size_t next_ = 0;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_FAKE_STREAM_H_
