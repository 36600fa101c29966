// The index service's estimate for the optimizer: how many entries of an
// index a condition selects, interpolated over the index's key range or
// worked out from where the condition's two bounds lie in the tree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxevalindex.h"
#include "inc/nxidxbounds.h"
#include "inc/nxqestimation.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "indexservice/index_codes.h"
#include "indexservice/service.h"
#include "indexservice/tm.h"
#include "indexservice/transaction_doz.h"

namespace {

// From this format version on an index keeps duplicate key and entry counts.
constexpr u32 kExtendedStatisticsVersion = 0x5FF;
constexpr u8 kKeyFormat = 129;
// This is the largest u32 value, 2^32 - 1. As an upper position it outweighs ordinary totals, so
// an estimate computed with it is cut back to the entry count.
constexpr double kUnknownPosition = 4294967295.0;
// Totals beyond this are not trusted: the walk's figures went astray.
constexpr double kImplausibleTotal = 268431360.0;  // 0xFFFF000
// Per-entry overhead of a leaf slot besides its key.
constexpr u32 kLeafSlotOverhead = 14;

// Keys the type manager allocated into a bounds record of our own.
struct OwnedBounds {
  // The destructor releases both keys with std::free, so they must come from the malloc family. A
  // record that borrows its keys, such as the range in EvaluateIndex, must stay a plain
  // NxIdxBounds.
  NxIdxBounds bounds;
  ~OwnedBounds() {
    std::free(bounds.lowerKey);
    std::free(bounds.upperKey);
  }
};

// A bound flag word left at 0 takes the operator without the other side's
// direction.
void DefaultBoundOperators(NxIdxBounds& bounds, u16 op) {
  // With the LT and EQ bits set in op, an unset lower word becomes EQ alone, while an unset upper
  // word keeps both bits. Words that were already set stay untouched.
  if (bounds.lowerOperator == 0) bounds.lowerOperator = static_cast<NxCmpOp>(op & ~NxCMP_LT);
  if (bounds.upperOperator == 0) bounds.upperOperator = static_cast<NxCmpOp>(op & ~NxCMP_GT);
}

// Returns the node where a search ended, or 0 when the path is empty or longer than the array that
// records it. The length check also keeps the index within pathNodes.
u32 LastNode(const IndexTraversalInfo& r) {
  return r.pathLength > 0 && r.pathLength <= r.pathCapacity ? r.pathNodes[r.pathLength - 1] : 0;
}

// std::to_string prints six decimals, so 2.5 becomes "2.500000" while 12.0 is shortened to "12".
std::string Figure(double v) {
  std::string text = std::to_string(v);
  // Whole figures print without a fraction.
  if (v == static_cast<double>(static_cast<long long>(v))) text = std::to_string(static_cast<long long>(v));
  return text;
}

// The figures of one walking estimate.
struct Walk {
  IndexTraversalInfo lower;
  IndexTraversalInfo upper;
  bool lowerSearched = false;
  bool upperSearched = false;
  double lowerPosition = 0;
  // Stays in place only if neither the lower search nor the upper one supplies a position.
  double upperPosition = kUnknownPosition;
  double lowLeft = 0, lowDups = 0, lowRight = 0;
  double upLeft = 0, upDups = 0, upRight = 0;
  double missing = 0;
  const IndexTraversalInfo& Last() const { return upperSearched ? upper : lower; }
};

void AppendStatistics(NxString& text, i16 index, const Walk& w) {
  const IndexTraversalInfo& last = w.Last();
  // For example, a node of 4096 bytes with 18-byte keys gives 4096 / (18 + 14) = 128 slots, and
  // 129 if the index has duplicate entries.
  u32 fanOut = last.keyLength + kLeafSlotOverhead != 0 ? last.nodeSize / (last.keyLength + kLeafSlotOverhead) : 0;
  if (last.dupEntryCount != 0) ++fanOut;
  std::string line = ", IndexId=" + std::to_string(index) + ", LowPos=" + Figure(w.lowerPosition) +
                     ", LowDups=" + Figure(w.lowDups) + ", LowLeftSideDupKeys=" + Figure(w.lowLeft) +
                     ", LowRightSideDupKeys=" + Figure(w.lowRight) + ", UpPos=" + Figure(w.upperPosition) +
                     ", UpDups=" + Figure(w.upDups) + ", UpLeftSideDupKeys=" + Figure(w.upLeft) +
                     ", Values=" + std::to_string(last.entryCount) + ", DupKeys=" + std::to_string(last.dupKeyCount) +
                     ", DupValues=" + std::to_string(last.dupEntryCount) + ", LeafFanOut=" + std::to_string(fanOut) +
                     ", Height=" + std::to_string(last.pathLength);
  text += NxString(line.c_str());
}

}  // namespace

// Takes one of three routes: no value selects all n entries, any flag but kWalk scales n by the
// type manager's factor, and kWalk searches the tree for both bounds. The routes share one cursor
// and one rc, so the outputs are filled and the cursor is deleted in one place at the end.
int NxBPlusTreeIndexService::EvaluateIndex(const NxIndexSpec* spec, NxEvalIndexSpec* eval, float& estimateOut) {
  // 1.
  if (eval == nullptr) return ERR_NX_INDEX_INVALID_EVAL_SPEC;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  // 2. and 3.
  const i16 index = static_cast<i16>(static_cast<const NxDOZIndexSpec*>(spec)->GetIM_Id());
  NxTransactionContext* ctx = CallContext();
  NxTransactionResource* resource = database->CurrentTransactionResource();
  const bool extended = doz->GetIdxDbVersion() > kExtendedStatisticsVersion;
  u32 fileEntries = 0, dupLists = 0, dupEntries = 0, inserted = 0, deleted = 0;
  const int counted = doz->NumberOfEntries(ctx, index, fileEntries, dupLists, dupEntries, inserted, deleted);
  // A negative return is an error code, not a count, and is taken as zero entries.
  const double n = counted > 0 ? counted : 0;
  NxTypeMgr* types = TypeMgr();
  const char type = eval->typeId;
  const u16 op = eval->cmpOp;
  NxDOZCursor* cursor = nullptr;
  double estimate = 0;
  if (eval->value == nullptr) {
    // 4.
    estimate = n;
  } else {
    u16 descCount = 0;
    membdsc_t* descs = nullptr;
    rc = GetMemberDescs(spec, descCount, descs);
    std::unique_ptr<membdsc_t[]> ownedDescs(descs);
    const bool compound = descCount > 1;
    // With several descriptors the length comes from the second one, with a single descriptor from
    // the first. Without descriptors it is 0.
    const u8 keyLength = descs != nullptr && descCount > 0 ? descs[compound ? 1 : 0].length : 0;
    OwnedBounds local;
    // With a record from the caller, the keys are left there and nothing here frees them.
    // Otherwise they land in local and are freed when this block ends.
    NxIdxBounds& bounds = eval->bounds != nullptr ? *eval->bounds : local.bounds;
    NxCmpOp cmp = op;
    if (rc < 0) {
      // Without the descriptors neither estimate has a key length.
    } else if (eval->flag != NxEvalIndexSpec::kWalk) {
      // 5.
      if (n > 0) {
        u8 first[kIdxFieldBytes] = {};
        u8 last[kIdxFieldBytes] = {};
        u8 datum[kIdxFieldBytes] = {};
        u8 firstLength = 0, lastLength = 0, dataLength = 0;
        rc = doz->CruCreate(resource, &cursor, index);
        if (rc >= 0) rc = doz->Last(ctx, index, cursor, &lastLength, last, &dataLength, datum);
        if (rc == 0) rc = doz->First(ctx, index, cursor, &firstLength, first, &dataLength, datum);
        if (rc == 0) {
          NxIdxBounds range;  // borrows the two buffers
          range.lowerKey = first;
          range.upperKey = last;
          // A compound key is compared over keyLength bytes only, not over the full length that
          // First and Last report.
          range.lowerKeyLength = compound ? keyLength : firstLength;
          range.upperKeyLength = compound ? keyLength : lastLength;
          // The returned factor scales the entry count: 0.25 over 2000 entries gives 500. The same
          // call also fills bounds.
          estimate = n * types->EvalAndBound(type, &range, cmp, eval->value, eval->format, eval->elements, &bounds,
                                             nullptr);
          DefaultBoundOperators(bounds, op);
        }
      }
    } else {
      // 6.1. and 6.2.
      bounds.keyLengthHint = keyLength;
      (void)types->EvalAndBound(type, nullptr, cmp, eval->value, eval->format, eval->elements, &bounds, nullptr);
      DefaultBoundOperators(bounds, op);
      for (u8* length : {&bounds.lowerKeyLength, &bounds.upperKeyLength}) {
        // With a keyLength of 8, a simple key's bound of 12 bytes is cut to 8 and one of 5 stays
        // 5. A compound key's bound is set to 8 in either case.
        if (compound || *length > keyLength) *length = keyLength;
      }
      // 6.3.
      const bool equality = bounds.lowerKey != nullptr && bounds.upperKey != nullptr &&
                            bounds.lowerKeyLength == bounds.upperKeyLength &&
                            types->Cmp(type, bounds.lowerKey, bounds.upperKey, 1, eval->elements, kKeyFormat) == 0;
      const bool upperEq = (bounds.upperOperator & NxCMP_EQ) != 0;
      Walk w;
      // The searches need entries in the index file. If fileEntries is 0 but n is not, the
      // positions keep their defaults, the total exceeds k and the estimate before any NEQ
      // complement is n.
      if (fileEntries != 0 && bounds.lowerKey != nullptr) {
        // 6.5.
        rc = doz->CruCreate(resource, &cursor, index);
        if (rc >= 0) {
          // The search records its path and counts in w.lower through this pointer. It must be
          // cleared before w goes out of scope, because the cursor lives on until the end of the
          // method.
          cursor->fileCursor->stats = &w.lower;
          rc = doz->_SearchData(ctx, index, cursor, bounds.lowerKeyLength, bounds.lowerKey, nullptr, nullptr, 0, 0, 0);
          if (rc >= 0 || rc == ERR_IDX_NOT_FOUND) {
            const bool absent = rc == ERR_IDX_NOT_FOUND;
            w.lowerSearched = true;
            // A missed search still leaves a usable position. Overwriting rc here also drops
            // ERR_IDX_NOT_FOUND, which would otherwise block the upper search and be returned as
            // an error.
            rc = doz->CalcPosition(ctx, cursor, w.lowerPosition, 1, eval->estimateText);
            w.lower.CalculateDupKeys(w.lowLeft, w.lowDups, w.lowRight);
            w.missing = absent ? 1 : 0;
            if (absent || !upperEq) w.lowDups = 0;
          }
          cursor->fileCursor->stats = nullptr;
          // Provisional upper end, one past the number of distinct keys. With 100 entries, of
          // which 25 share 5 keys, it is 100 + 5 + 1 - 25 = 81. An upper search replaces it.
          w.upperPosition = static_cast<u32>(w.lower.entryCount + w.lower.dupKeyCount + 1 - w.lower.dupEntryCount);
        }
      }
      if (rc >= 0 && fileEntries != 0 && bounds.upperKey != nullptr) {
        // 6.6.
        if (equality && !compound && extended) {
          // One search is enough for an equality here: r becomes 0 and missing is turned into a
          // count of the key itself. A hit with lowDups of 3 totals 1 + 3 = 4, a miss totals 0,
          // provided the path was fully recorded.
          w.upperPosition = w.lowerPosition;
          w.missing = w.missing != 0 ? 0 : 1;
        } else {
          u8 successor[kIdxFieldBytes] = {};
          const u8* searched = bounds.upperKey;
          // Without the extended counts, an equality is measured as the distance from the key to
          // its next larger value, so the successor is searched instead of the bound.
          const bool ownKey = !(equality && !extended);
          int next = 0;
          if (!ownKey) {
            // GetValue changes the bytes in place, so it works on a copy and the bound key stays
            // as it was.
            std::memcpy(successor, bounds.upperKey, bounds.upperKeyLength);
            next = types->GetValue(type, successor, bounds.upperKeyLength, kKeyFormat,
                                   (op & NxCMP_WLD) != 0 ? VALUE_NEXT : VALUE_NEXT_NO_WILDCARD);
            searched = successor;
          }
          // If no larger value exists, the upper search is skipped and the provisional end of the
          // index stands.
          if (next != WRN_NX_NO_SUCH_VALUE) {
            // The cursor from the lower search is reused. It is still null if that search did not
            // run.
            if (cursor == nullptr) rc = doz->CruCreate(resource, &cursor, index);
            if (rc >= 0) {
              w.upper.markedAfter = -1;
              cursor->fileCursor->stats = &w.upper;
              rc = doz->_SearchData(ctx, index, cursor, bounds.upperKeyLength, searched, nullptr, nullptr, 0, 1, 0);
              if (rc >= 0 || rc == ERR_IDX_NOT_FOUND) {
                const bool absent = rc == ERR_IDX_NOT_FOUND;
                w.upperSearched = true;
                rc = doz->CalcPosition(ctx, cursor, w.upperPosition, 1, eval->estimateText);
                w.upper.CalculateDupKeys(w.upLeft, w.upDups, w.upRight);
                if (absent) w.missing = 0;
                // Duplicates count only if the search hit the bound's own key and the bound
                // includes it. Those of a successor lie outside the condition.
                if (!ownKey || absent || !upperEq) w.upDups = 0;
              }
              cursor->fileCursor->stats = nullptr;
            }
          }
        }
      }
      const bool searched = w.lowerSearched || w.upperSearched;
      // 6.7.
      if (eval->estimateText != nullptr && searched) AppendStatistics(*eval->estimateText, index, w);
      if (rc < 0) {
        estimate = 0;
      } else if (bounds.lowerKey == nullptr && bounds.upperKey == nullptr) {
        // 6.8.
        estimate = (op & NxCMP_NEQ) == NxCMP_NEQ ? std::max(n - 1, 1.0) : n;
        if (eval->estimateText != nullptr) {
          const std::string line = ", IndexId=" + std::to_string(index) + ", Values=" + Figure(n);
          *eval->estimateText += NxString(line.c_str());
        }
      } else {
        // 6.9.
        const IndexTraversalInfo& last = w.Last();
        // This is the ceiling for the estimate and the base for the NEQ complement.
        const double k = searched ? std::max<double>(n, last.entryCount) : n;
        if (k == 0) {
          estimate = 0;
        } else {
          double r = w.upperPosition - w.lowerPosition;
          const bool followed = last.pathLength <= last.pathCapacity;
          if (searched && r == 0 && !followed) {
            // The path was too deep to be recorded, so equal positions prove nothing and a third
            // of the entries is assumed, 300 of 900.
            r = k / 3;
          } else if (searched && r != 0 && followed) {
            const bool both = w.lowerSearched && w.upperSearched;
            if (both && LastNode(w.lower) == LastNode(w.upper)) {
              // Positions count distinct keys, so duplicates between the bounds must be added.
              // Within one leaf they are the difference of the two left-side figures; for
              // neighbouring leaves, the lower one's right side plus the upper one's left side.
              r += w.upLeft - w.lowLeft;
            } else if (both && w.upper.leftNeighbour == LastNode(w.lower)) {
              r += w.lowRight + w.upLeft;
            } else if (!w.lowerSearched && (w.upper.endFlags & 1) != 0) {
              r += w.upLeft;
            } else if (!w.upperSearched && (w.lower.endFlags & 2) != 0) {
              r += w.lowRight;
            } else {
              const double e = last.entryCount;
              const double distinct = static_cast<u32>(last.entryCount + last.dupKeyCount - last.dupEntryCount);
              // Too far apart for exact figures, so the average number of entries per key is
              // applied: with 100 entries on 80 distinct keys, r = 20 becomes 20 + 20 * 0.25 = 25.
              if (distinct != 0) r += r * (e / distinct - 1);
            }
          }
          const double t = w.missing + w.lowDups + r + w.upDups;
          if (t > k) {
            estimate = k;
          } else if (t == 0) {
            // A zero total is raised to 1 where the index lacks extended counts for an equality,
            // or where inserted entries might match.
            estimate = (equality && !extended) || inserted != 0 ? 1.0 : 0;
          } else {
            // Since t is at most k here, the limit matters only when k itself lies above it.
            estimate = t > kImplausibleTotal ? 1.0 : t;
          }
          // The complement for "not equal": 30 of 100 becomes 70, and a full 100 becomes 1 rather
          // than 0.
          if ((op & NxCMP_NEQ) == NxCMP_NEQ) estimate = estimate < k ? k - estimate : 1.0;
          if (estimate > 0 && estimate < 1) estimate = 1.0;
        }
      }
    }
  }
  // 7.
  estimateOut = static_cast<float>(estimate);
  if (eval->estimation != nullptr) {
    eval->estimation->SetValue(estimate);
    eval->estimation->SetTotalNumberInIndex(static_cast<u32>(n));
    // The duplicate figures are passed on only for indexes that keep them.
    if (extended) {
      eval->estimation->SetHasExtendedIndexInfo();
      eval->estimation->SetNumberOfDupLists(dupLists);
      eval->estimation->SetNumberOfDupEntries(dupEntries);
    }
  }
  // 8.
  if (cursor != nullptr) (void)doz->CruDelete(&cursor);
  // The outputs are already written by now, even when an error is returned. A positive rc is
  // mapped as well, not just a negative one.
  return rc != 0 ? MapErrorCodes(rc) : 0;
}
