// The run-length block compression.
#include "inc/tools/nxcompress.h"

#include <climits>
#include <cstring>

#include "inc/nxerror.h"

namespace {

constexpr int kLiteral = 0;     // the first byte of a literal record
constexpr int kMaxRecord = 255; // the largest count of either record

// Writes records into a bounded output; the compressed size must stay
// strictly below the capacity.
class RecordWriter {
 public:
  RecordWriter(u8* out, int capacity) : out_(out), capacity_(capacity) {}

  bool Run(int count, u8 value) {
    if (!Fits(2)) return false;
    out_[used_++] = static_cast<u8>(count);
    out_[used_++] = value;
    return true;
  }

  bool Literal(const u8* bytes, int n) {
    if (!Fits(2 + n)) return false;
    out_[used_++] = kLiteral;
    out_[used_++] = static_cast<u8>(n);
    std::memcpy(out_ + used_, bytes, static_cast<size_t>(n));
    used_ += n;
    return true;
  }

  int used() const { return used_; }

 private:
  bool Fits(int size) const { return used_ + size < capacity_; }

  u8* out_;
  int capacity_;
  int used_ = 0;
};

}  // namespace

int DSlen(const u8* block, int length) {
  // A run-only block of some 17 MB already expands beyond an int.
  long long total = 0;
  int i = 0;
  while (i < length) {
    if (block[i] != kLiteral) {
      total += block[i];
      i += 2;
    } else {
      if (i + 1 >= length) break;  // the literal's length lies outside the block
      total += block[i + 1];
      i += 2 + block[i + 1];
    }
  }
  return total > INT_MAX ? ERR_NX_OVERFLOW : static_cast<int>(total);
}

int DSdecomp(const u8* block, int length, u8* out, int* outLength) {
  const int capacity = *outLength;
  *outLength = 0;
  if (length < 1) return 0;
  if (capacity < 1) return NX_DS_OUTPUT_FULL;
  int written = 0;
  int i = 0;
  while (i < length) {
    // A record whose bytes run past the block is stored data we cannot
    // trust: stop as if the output were full, without reading past it.
    if (i + 1 >= length) break;
    int count;
    if (block[i] != kLiteral) {
      count = block[i];
      if (written + count > capacity) break;
      std::memset(out + written, block[i + 1], static_cast<size_t>(count));
      i += 2;
    } else {
      count = block[i + 1];
      if (i + 2 + count > length || written + count > capacity) break;
      std::memcpy(out + written, block + i + 2, static_cast<size_t>(count));
      i += 2 + count;
    }
    written += count;
  }
  *outLength = written;
  return i < length || written == 0 ? NX_DS_OUTPUT_FULL : 0;
}

int DScomp(const u8* data, int length, u8* out, int* outLength) {
  RecordWriter writer(out, *outLength);
  // The pending segment: literal bytes [segment, run) and a tail run of
  // equal bytes [run, i).
  int segment = 0;
  int run = 0;
  for (int i = 1; i <= length; ++i) {
    const bool repeats = i < length && data[i] == data[run];
    if (repeats) {
      if (i + 1 - run == kMaxRecord + 1) {  // a run of 256: write 255
        if (!writer.Run(kMaxRecord, data[run])) return NX_DS_NO_ROOM;
        segment = run = i;
      } else if (i + 1 - run == 3 && run > segment) {  // a run starts: flush the literal
        if (!writer.Literal(data + segment, run - segment)) return NX_DS_NO_ROOM;
        segment = run;
      }
      continue;
    }
    if (i == length) break;
    // A different byte ends the tail run.
    if (i - run >= 3) {
      if (!writer.Run(i - run, data[run])) return NX_DS_NO_ROOM;
      segment = i;
    } else if (run - segment + (i - run) >= kMaxRecord) {
      // The literal bytes would exceed one record: write 255 of them.
      if (!writer.Literal(data + segment, kMaxRecord)) return NX_DS_NO_ROOM;
      segment += kMaxRecord;
    }
    run = i;
  }
  if (length > 0) {
    const int tail = length - run;
    if (run == segment) {
      if (!writer.Run(tail, data[run])) return NX_DS_NO_ROOM;
    } else if (length - segment <= kMaxRecord) {
      if (!writer.Literal(data + segment, length - segment)) return NX_DS_NO_ROOM;
    } else {
      if (!writer.Literal(data + segment, run - segment)) return NX_DS_NO_ROOM;
      if (!writer.Run(tail, data[run])) return NX_DS_NO_ROOM;
    }
  }
  *outLength = writer.used();
  return 0;
}
