// The value classes of symbols.
#include "oql/oqlvalue.h"

#include <cstring>
#include <new>

// Holds the bytes of a symbol's value: both constructors of the direct value copy through Take,
// which allocates the buffer that the destructor frees.
NxOqlValue::~NxOqlValue() = default;

NxOqlDirectValue::NxOqlDirectValue(const void* src, int size) { Take(src, size); }

NxOqlDirectValue::NxOqlDirectValue(const NxOqlDirectValue& other) : NxOqlValue() {
  Take(other.bytes_, other.size_);
}

NxOqlDirectValue::~NxOqlDirectValue() { delete[] bytes_; }

void NxOqlDirectValue::Take(const void* src, int size) {
  // A size of zero or less leaves the value empty: null bytes and size 0.
  if (size <= 0) return;
  bytes_ = new (std::nothrow) char[static_cast<size_t>(size)];
  if (bytes_ == nullptr) return;  // an empty value
  size_ = size;
  if (src != nullptr) {
    std::memcpy(bytes_, src, static_cast<size_t>(size));
  } else {
    std::memset(bytes_, 0, static_cast<size_t>(size));
  }
}

NxOqlStringValue::~NxOqlStringValue() = default;
