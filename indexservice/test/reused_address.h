// Test support: a freed block given back at once to the next allocation
// of its size, as the system's allocator often does (and a sanitizer's
// never does: it keeps freed blocks out of use for a while). Code that
// tells an object from its successor by the address alone is shown wrong
// this way.
//
// The program's new (std::nothrow) and delete are replaced for that; they
// pass every other block to the allocator that would have served it (the
// sanitizer's, or the C++ library's), so its checks stay.
#ifndef NX_INDEXSERVICE_TEST_REUSED_ADDRESS_H_
#define NX_INDEXSERVICE_TEST_REUSED_ADDRESS_H_

namespace nxtest {

// Keeps the block at `address` whenever it is deleted, and hands it to
// the next new (std::nothrow) of the size it was deleted with, until
// AddressWasReused. One address at a time; a later call replaces an
// earlier one.
void ReuseAddress(const void* address);

// Whether the block was handed out again since ReuseAddress; ends the
// arrangement (a block still kept goes back to the allocator).
bool AddressWasReused();

}  // namespace nxtest

#endif  // NX_INDEXSERVICE_TEST_REUSED_ADDRESS_H_
