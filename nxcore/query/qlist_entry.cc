// Sort values, result-list entries and the two orderings of result lists.
#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxqlist.h"
#include "inc/tools/nxmemory.h"

namespace {

// The count of an array lives in a header ahead of the values, as wide as
// one value so that the values stay aligned.
struct ArrayHeader {
  // Set by AllocArray and trusted by ArrayCount and FreeArray, so it must match the number of
  // values that follow.
  u64 count;
  // Fills the header up to the 16 bytes of one value.
  u64 reserved;
};
static_assert(sizeof(ArrayHeader) == sizeof(NxQSortValue), "the header keeps values aligned");

// Steps back one header from the first value. This holds only for a pointer that AllocArray
// returned, not for a single value or one inside an array.
ArrayHeader* HeaderOf(const NxQSortValue* array) {
  return reinterpret_cast<ArrayHeader*>(const_cast<NxQSortValue*>(array)) - 1;
}

// The compare formats of sort values.
constexpr u8 kSortFormat = 0x81;
constexpr u8 kSortFormatC1 = 0xC1;

}  // namespace

// Makes a deep copy, so both values own their bytes. A failed allocation is told to the memory
// handler only; the target is then left without data.
NxQSortValue& NxQSortValue::operator=(const NxQSortValue& other) {
  if (this == &other) return *this;
  if (data != nullptr) {
    // A fixed value that holds data stays wholly as it is, flags included. Without data the flag
    // does not stop the assignment.
    if ((flags & kFixed) != 0) return *this;
    std::free(data);
    data = nullptr;
    length = 0;
  }
  if (other.length != 0 && other.data != nullptr) {
    data = static_cast<u8*>(std::malloc(other.length));
    if (data == nullptr) {
      NxCallMemoryHandler(other.length);
    } else {
      std::memcpy(data, other.data, other.length);
      length = other.length;
    }
  }
  // This copies kFixed as well, so a target that received fixed data refuses the next assignment
  // until Clear.
  flags = other.flags;
  return *this;
}

// Clears a fixed value too; kFixed guards against assignment only.
void NxQSortValue::Clear() {
  std::free(data);
  data = nullptr;
  length = 0;
  flags = 0;
}

// Returns the address behind the header: for 3 values the block has 16 + 3 * 16 = 64 bytes and the
// result points 16 bytes in. A count of 0 still gives a non-null array, which FreeArray has to
// release.
NxQSortValue* NxQSortValue::AllocArray(u32 count) {
  void* block = std::calloc(1, sizeof(ArrayHeader) + static_cast<size_t>(count) * sizeof(NxQSortValue));
  if (block == nullptr) {
    NxCallMemoryHandler(sizeof(ArrayHeader) + static_cast<unsigned long>(count) * sizeof(NxQSortValue));
    return nullptr;
  }
  auto* header = static_cast<ArrayHeader*>(block);
  header->count = count;
  auto* values = reinterpret_cast<NxQSortValue*>(header + 1);
  for (u32 i = 0; i < count; ++i) new (&values[i]) NxQSortValue();
  return values;
}

u32 NxQSortValue::ArrayCount(const NxQSortValue* array) {
  return array != nullptr ? static_cast<u32>(HeaderOf(array)->count) : 0;
}

// Goes by the header's count and frees the header's address, since that is what calloc returned.
void NxQSortValue::FreeArray(NxQSortValue* array) {
  if (array == nullptr) return;
  ArrayHeader* header = HeaderOf(array);
  for (u64 i = 0; i < header->count; ++i) array[i].Clear();
  std::free(header);
}

// ---- NxQListEntry -----------------------------------------------------------

int NxQListEntry::Assign(const NxQListEntry& other, u16 count) {
  // Tells whether the ref was taken over from the other entry. Only then may kEvaluated and
  // kVerified be taken over, as they were set for that ref.
  bool fresh = false;
  if (ref.IsInvalid()) {
    ref = other.ref;
    fresh = true;
  } else if (ref.oid.B <= 1 && (ref.oid.L != 0 || ref.oid.H != 0)) {
    // An entry that already has a ref keeps it, except that oid.B is taken over while its own is 0
    // or 1 and oid.L or oid.H is set.
    ref.oid.B = other.ref.oid.B;
  }
  int rc = 0;
  if (other.sortValues != nullptr) {
    if (sortValues == nullptr) {
      sortValues = NxQSortValue::AllocArray(count);
      // Without memory the ref stays assigned and the sort values are missing; the caller learns
      // it from the code alone.
      if (sortValues == nullptr) rc = ERR_NX_MEMORY;
      else flags = static_cast<u16>((flags & ~kCountMask) | (count & kCountMask));
    }
    if (sortValues != nullptr) {
      // Never past either array.
      u32 n = count;
      // With count 5, 3 values here and 4 in the other entry, n drops from 5 to 3 and stays 3.
      if (n > NxQSortValue::ArrayCount(sortValues)) n = NxQSortValue::ArrayCount(sortValues);
      if (n > NxQSortValue::ArrayCount(other.sortValues)) n = NxQSortValue::ArrayCount(other.sortValues);
      for (u32 i = 0; i < n; ++i) sortValues[i] = other.sortValues[i];
      if ((other.flags & kEvaluated) != 0 && fresh) flags |= kEvaluated;
    }
  }
  if ((other.flags & kVerified) != 0 && fresh) flags |= kVerified;
  return rc;
}

void NxQListEntry::FreeSortValues() {
  if (sortValues != nullptr) {
    // The counted values first, then the whole array as its header counts.
    const u32 counted = SortValueCount();
    const u32 held = NxQSortValue::ArrayCount(sortValues);
    for (u32 i = 0; i < counted && i < held; ++i) sortValues[i].Clear();
    NxQSortValue::FreeArray(sortValues);
    sortValues = nullptr;
  }
  // The count must not outlive the array. The other flag bits stay.
  flags = static_cast<u16>(flags & ~kCountMask);
}

// ---- The orderings ------------------------------------------------------------

NxQListResultContainer::~NxQListResultContainer() = default;

int NxQListResultContainer::CompareRef(const NxQListEntry* a, const NxQListEntry* b) {
  const int r = a->ref != b->ref;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The first position that differs decides, and entries equal in all positions are ordered by their
// refs.
int NxQListResultContainer::CompareSort(const NxQListEntry* a, const NxQListEntry* b) const {
  if (a == b || sortCount == 0 || sortDescs == nullptr) return CompareRef(a, b);
  static const NxQSortValue kEmpty;
  for (u16 i = 0; i < sortCount; ++i) {
    const NxQSortValueDesc& d = sortDescs[i];
    // NxQPlan::GetSortDescs creates positions with 0 elements, so one that was never described
    // takes no part.
    if (d.numberOfValueElements == 0) continue;
    // An entry that holds fewer values than the position has an empty one.
    const NxQSortValue& va = (a->sortValues != nullptr && i < a->SortValueCount()) ? a->sortValues[i] : kEmpty;
    const NxQSortValue& vb = (b->sortValues != nullptr && i < b->SortValueCount()) ? b->sortValues[i] : kEmpty;
    u32 la = va.data != nullptr ? va.length : 0;
    u32 lb = vb.data != nullptr ? vb.length : 0;
    // With a maximum of 8, lengths 12 and 10 both become 8 and only those bytes are compared. A
    // maximum of 0 or less sets no limit.
    if (d.maximumLength > 0) {
      const u32 limit = static_cast<u32>(d.maximumLength);
      if (la > limit) la = limit;
      if (lb > limit) lb = limit;
    }
    int r = 0;
    if (la > 0 && lb > 0) {
      if (d.compare == nullptr) continue;
      int warning = 0;
      const u8 format = (d.flags & NxQSortValueDesc::kFormatC1) != 0 ? kSortFormatC1 : kSortFormat;
      r = d.compare(format, la, va.data, lb, vb.data, NxCMP_IGNOREWILDCARDS, d.numberOfValueElements,
                    warning);
    } else if (la > lb) {
      // At least one length is 0 here, so the empty value is the smaller one: first in ascending
      // order, last in descending.
      r = 1;
    } else if (la < lb) {
      r = -1;
    }
    if (r != 0) {
      // Reduced to -1 or 1 before the sign is turned, because negating the smallest int would
      // overflow.
      r = r < 0 ? -1 : 1;
      return d.order == NxQSortValueDesc::kDescending ? -r : r;
    }
  }
  return CompareRef(a, b);
}

// Releases what the entry points to, not the entry itself, whose storage belongs to the tree.
void NxQListEntryDestructorElement(NxVContainer* /*container*/, void* entry, void* /*ctx*/) {
  if (entry != nullptr) static_cast<NxQListEntry*>(entry)->FreeSortValues();
}
