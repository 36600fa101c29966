// A seam over the test program's allocations: while a probe lives, the
// largest single allocation of the thread that made it is recorded, so a
// reader's test can show that a hostile count sized nothing.
#ifndef NX_CLIENTSERVER_TEST_ALLOCATION_PROBE_H_
#define NX_CLIENTSERVER_TEST_ALLOCATION_PROBE_H_

#include <cstddef>

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest allocation of this thread since the probe was made.
  std::size_t Largest() const;

  // What a reader may make whatever a count says: its own fixed objects
  // (a stream, the thread's error-detail list). A count that sized
  // anything would ask for far more.
  static constexpr std::size_t kFixedObjects = 256;
  // The bound of a hostile count's test: the body, or the fixed objects.
  static std::size_t Bound(std::size_t body) { return body > kFixedObjects ? body : kFixedObjects; }
};

#endif  // NX_CLIENTSERVER_TEST_ALLOCATION_PROBE_H_
