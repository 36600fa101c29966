// The index part of a query plan node: the key intervals of the index are
// walked, the query tree evaluated on every entry's key, and the matching
// objects added to the node's result list, with the traces the query's
// trace level asks for.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxqestimation.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxqtree.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxcontainer_codes.h"
#include "inc/tools/nxhooks.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/service.h"
#include "indexservice/transaction_doz.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {

// Stored keys are compared in the record format as index keys.
constexpr u8 kKeyFormat = 129;
// The key bytes a step delivers, and the buffer a short lower key is
// widened into.
constexpr u32 kKeyBytes = 254;
// Used when the configuration gives no value or reading it fails. With 512, the entries met at
// counter values 0, 512, 1024 and so on are followed by a yield.
constexpr int kDefaultConcurrency = 512;
constexpr const char* kYieldName = "NxBPlusTreeIndexService::Query";

// The concurrency interval, cached for the process and read again when the
// configuration changes; -1 until first read. Read and written without a
// lock: a stale value only moves a yield.
std::atomic<int> indexedQueryConcurrencyMask{-1};
// The configuration version under which the interval was cached; a difference from the current
// version makes ConcurrencyInterval read the setting again.
std::atomic<u32> indexedQueryConcurrencyMaskVersion{0};

// Stands in for the real release of control in Query while it is set. It is a plain process-wide
// pointer without synchronisation, so it has to be changed while no query is running.
NxBPlusTreeIndexService::QueryYield gQueryYield = nullptr;

// Returns at least 1, because Query uses the result as a divisor.
int ConcurrencyInterval() {
  // The version is taken before the setting is read. If the configuration changes in between, the
  // older version is stored with the value and the next call reads again.
  const u32 version = GetConfigVersion();
  int interval = indexedQueryConcurrencyMask.load(std::memory_order_relaxed);
  if (interval < 0 || indexedQueryConcurrencyMaskVersion.load(std::memory_order_relaxed) != version) {
    interval = kDefaultConcurrency;
    // The default is assigned again on failure, so the result does not depend on what a failed
    // read left in the variable.
    if (NxConfigGetInt("indexedQueryConcurrency", interval, nullptr) < 0) interval = kDefaultConcurrency;
    // Zero would divide by zero in Query, and a negative value would look like a cache that was
    // never filled. 1 means a yield after every entry.
    if (interval <= 0) interval = 1;
    indexedQueryConcurrencyMask.store(interval, std::memory_order_relaxed);
    indexedQueryConcurrencyMaskVersion.store(version, std::memory_order_relaxed);
  }
  return interval;
}

// The console takes texts as characters.
const char* Chars(const NxString& text) { return text.StrGet() != nullptr ? text.StrGet() : ""; }

// Both codes say that the cursor has run off an end of the index. Query takes them as the end of
// an interval, not as a failure.
bool IsOffIndex(int rc) { return rc == IDX_CURSOR_BEFORE_FIRST || rc == IDX_CURSOR_BEHIND_LAST; }

// The bound's flags as "<", ">", "=" and its printed key.
void PrintBound(smp_io& out, NxTypeMgr* types, u16 count, const membdsc_t* descs, const u8* key,
                u8 length, u16 flags) {
  // The flags are tested independently, so a bound with NxCMP_LT and NxCMP_EQ prints as "<=".
  if ((flags & NxCMP_LT) != 0) out << "<";
  if ((flags & NxCMP_GT) != 0) out << ">";
  if ((flags & NxCMP_EQ) != 0) out << "=";
  out << " ";
  if (key == nullptr) {
    out << "<nil>";
    return;
  }
  NxString text;
  (void)PrintXKey(types, count, descs, key, length, kKeyFormat, text);  // "<nil>" parts on damage
  out << Chars(text);
}

// What one query run counts, per interval and in total.
struct Counts {
  // Entries within the upper bound, including those the source list or the class test then skips.
  u32 read = 0;
  u32 hits = 0;
  // Only entries that passed the source and class tests and were evaluated, so this can be lower
  // than read.
  u32 compares = 0;
  u32 duplicates = 0;
  // Counted for new hits only; one warning in any interval makes the final state
  // kDoneSomeUnverified.
  u32 warnings = 0;
};

}  // namespace

// Hands back the previous hook so that a caller can restore it; nullptr brings back the real
// release of control.
NxBPlusTreeIndexService::QueryYield NxBPlusTreeIndexService::SetQueryYield(QueryYield yield) {
  QueryYield previous = gQueryYield;
  gQueryYield = yield;
  return previous;
}

// Forces a new read even if the configuration version has not moved. A query already running keeps
// the interval it fetched at its start.
void NxBPlusTreeIndexService::ForgetQueryConcurrency() {
  indexedQueryConcurrencyMask.store(-1, std::memory_order_relaxed);
}

// Returns 0 or a negative code and, except for a null query, leaves the outcome in query->state as
// well. Matches added before a failure stay in the lists.
int NxBPlusTreeIndexService::Query(const NxIndexSpec* spec, NxQSpec* query) {
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  query->state = NxQSpec::kSearching;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) {
    query->state = NxQSpec::kFailed;
    return rc;
  }
  // 1.
  NxIdxTreeArgs* bounds = query->treeArgs;
  const u32 boundCount = bounds != nullptr ? bounds->GetNumRanges() : 0;
  smp_io* console = GetConsole();
  // Without a console the level is 0, and each use of *console below is guarded by a level above
  // that. A new trace must keep such a guard.
  const i16 trace = console != nullptr ? query->traceLevel : 0;
  NxQTree* tree = query->queryTree;
  // 2. and 3.
  if (trace > 3) {
    NxString text;
    if (tree != nullptr) tree->Print(text, 0);
    *console << "QTree :\n" << Chars(text) << "\n";
  }
  if (trace > 4) *console << "BoundsNum : " << boundCount << "  ";
  // 4. and 5.
  u16 firstLength = 0, wholeLength = 0, itemCount = 0, memberCount = 0;
  char typeId = 0;
  u16* memberLengths = nullptr;
  rc = GetIndexInformation(spec, firstLength, wholeLength, typeId, itemCount, memberLengths, memberCount);
  // Freed before rc is tested, so an array handed out by a failing call is released too.
  delete[] memberLengths;
  if (rc < 0) {
    query->state = NxQSpec::kFailed;
    return rc;
  }
  u16 descCount = 0;
  membdsc_t* descs = nullptr;
  rc = GetMemberDescs(spec, descCount, descs);
  // Takes ownership ahead of the rc test, which covers the early returns below; descs remains the
  // plain pointer for the calls.
  std::unique_ptr<membdsc_t[]> ownedDescs(descs);
  if (rc < 0) {
    query->state = NxQSpec::kFailed;
    return rc;
  }
  if (trace >= 3) *console << "Query uses Index :" << Chars(GetIndexName(spec)) << "\n";
  // 6.
  const i16 index = static_cast<i16>(static_cast<const NxDOZIndexSpec*>(spec)->GetIM_Id());
  NxTransactionContext* ctx = CallContext();
  NxTransactionResource* resource = database->CurrentTransactionResource();
  const int entries = doz->NumberOfEntries(ctx, index);
  if (entries < 0) {
    query->state = NxQSpec::kFailed;
    return MapErrorCodes(entries);
  }
  const u32 n = static_cast<u32>(entries);
  (void)query->SetTotalOfSection(n);  // a refusal shows at the first entry's progress
  // 7. An estimate is a guess and never ends a walk: only an index or a
  // source list without entries does.
  NxQList* source = query->restrictionList;
  // With a full list, an empty source does not end the query: matches outside the source still
  // belong in the full list.
  const bool fullMode = query->fullList != nullptr;
  const char* early = nullptr;
  if (n == 0) {
    early = "empty index\n";
  } else if (source != nullptr && !fullMode && source->GetNum() == 0) {
    early = "intersection with empty source\n";
  }
  if (early != nullptr) {
    if (trace > 2) *console << early;
    query->state = NxQSpec::kDoneAllVerified;
    if (trace >= 3) *console << "DOZService::Query found 0 results\n";
    return 0;
  }
  // 8.
  NxDOZCursor* cursor = nullptr;
  // From here on failures set result and break instead of returning, so that the cursor and the
  // spare sort array are released at the end.
  rc = doz->CruCreate(resource, &cursor, index);
  if (rc < 0) {
    query->state = NxQSpec::kFailed;
    return MapErrorCodes(rc);
  }
  NxTypeMgr* types = TypeMgr();
  const u16 compareFlags = types->Factory() < 5 ? 256 : 16;
  const u32 interval = static_cast<u32>(ConcurrencyInterval());
  NxThreadMgr* baseManager = database->GetThreadMgr();
  NxThreadMgr* sections = baseManager != nullptr && baseManager->HasOneCS() ? baseManager : nullptr;
  // Counts entries over all intervals, plus one for each interval after the first. It decides when
  // to yield and is captured by reference, so the hook sees the current value.
  u32 counter = 0;
  auto yield = [&]() {
    if (gQueryYield != nullptr) {
      gQueryYield(counter);
    } else {
      (void)_ReleaseControlTemporary(baseManager, sections, resource, kYieldName);
    }
  };
  const u16 sortCount = query->sortCount;
  // A spare array reused from entry to entry until a match takes it; then it is null and the next
  // evaluated entry allocates another.
  NxQSortValue* sorts = nullptr;
  u8 key[kIdxFieldBytes] = {};
  u8 datum[kIdxFieldBytes] = {};
  u8 lowerKey[kKeyBytes] = {};
  Counts total;
  int result = 0;
  for (u32 b = 0; b < boundCount && result >= 0; ++b) {
    if (b > 0) ++counter;
    NxTreeBounds range;
    if (bounds->Get(static_cast<int>(b), range) != 0) continue;
    Counts here;
    // 8.2. Starting the interval.
    u8 keyLength = static_cast<u8>(kKeyBytes);
    u8 dataLength = static_cast<u8>(kIdxFieldBytes);
    i16 firstStep = 0;  // 0: the cursor's entry, 1: the next key
    if (range.lowerKey == nullptr) {
      rc = doz->First(ctx, index, cursor, &keyLength, key, &dataLength, datum);
      // Nothing to walk here, but later intervals may still have entries. Skipping is possible at
      // this point because the tree has not been shadowed yet.
      if (IsOffIndex(rc) || rc == ERR_NX_RANGE) continue;
      if (rc < 0) {
        result = MapErrorCodes(rc);
        break;
      }
    } else {
      // Capped by the index's whole key length and by 254, so the narrowing to u8 loses nothing:
      // with a whole length of 300 and a lower key of 20 bytes the result is 20.
      u8 length = std::min<u8>(range.lowerKeyLength, static_cast<u8>(std::min<u16>(wholeLength, kKeyBytes)));
      const u8* searched = range.lowerKey;
      // The range's own key is only known to hold length bytes, so a shorter key is copied in
      // front of zeros. With length 2 and firstLength 4, bytes 2 and 3 are zero, while the length
      // passed on stays 2.
      if (length < firstLength) {
        std::memset(lowerKey, 0, sizeof lowerKey);
        std::memcpy(lowerKey, range.lowerKey, length);
        searched = lowerKey;
      }
      rc = doz->_SearchData(ctx, index, cursor, length, searched, &dataLength, datum, 0, 0, 0);
      if (IsOffIndex(rc) || rc == ERR_NX_RANGE) continue;
      // With keys 10, 20 and 30, a bound of >= 20 starts at 20 with step 0, and > 20 starts at 30
      // with step 1. A search that finds no equal key also goes on with step 1.
      if (rc == 0 && (range.lowerOperator & NxCMP_EQ) != 0) {
        firstStep = 0;
      } else if (rc == 0 || rc == ERR_IDX_NOT_FOUND) {
        firstStep = 1;
      } else {
        result = MapErrorCodes(rc);
        break;
      }
      keyLength = static_cast<u8>(kKeyBytes);
      dataLength = static_cast<u8>(kIdxFieldBytes);
      i16 steps = firstStep;
      // The search delivers a datum but no key, so even an exact hit needs this step, of 0, to
      // fill key for the upper bound test and the evaluation.
      rc = doz->Step(ctx, cursor, static_cast<u8>(firstStep), steps, &keyLength, key, &dataLength, datum);
      if (IsOffIndex(rc) || rc == ERR_NX_RANGE) continue;
      if (rc < 0) {
        result = MapErrorCodes(rc);
        break;
      }
    }
    // 8.3. The trees of the interval.
    NxQTree* pre = tree;
    NxQTree* second = tree;
    NxQTree* hidden = nullptr;
    if (boundCount >= 2 && range.element != nullptr) {
      if (bounds->CalcPreQTrees(static_cast<int>(b)) >= 0) {
        NxQTree *lower = nullptr, *upper = nullptr, *filter = nullptr;
        bounds->GetPreQTrees(lower, upper, filter);
        if (lower != nullptr) pre = lower;
        if (upper != nullptr) second = upper;
        hidden = filter;
      }
    }
    // Paired with Shadow(0) after the walk. Everything in between leaves by a break out of the
    // walk, so the pair stays balanced; a return or a continue of the outer loop would break it.
    if (second != nullptr) second->Shadow(1);
    // 8.4.
    if (trace > 3 || (trace > 1 && second != tree)) {
      if (b == 0 && second != pre) {
        NxString text;
        if (second != nullptr) second->Print(text, 0);
        *console << "Index-Precondition :\n" << Chars(text);
      }
      NxString text;
      if (pre != nullptr) pre->Print(text, 0);
      *console << "\n" << "Precondition of boundary " << b << " :\n"
               << (pre != nullptr ? Chars(text) : "<nil>") << "\n";
    }
    // 8.5. The walk.
    u32 numberInInterval = 0;
    for (;;) {
      // The test comes before counting, so the entry that ends the interval is not in read. With
      // an upper bound of < 30 the key 30 ends the walk; with <= 30 it is still evaluated. No
      // upper key means walking to the end of the index.
      if (range.upperKey != nullptr) {
        const int c = _Compare(types, descCount, descs, keyLength, key, range.upperKeyLength,
                               range.upperKey, kKeyFormat, compareFlags);
        if (c > 0 || (c == 0 && (range.upperOperator & NxCMP_EQ) == 0)) break;
      }
      NxRef ref;
      (void)types->Load(NxREF_T, &ref, datum, 1, 1);  // a datum is a reference's stored form
      // Reports the entries finished so far, 0 at the first one. A refusal or a stopping service
      // ends the whole query with ERR_NX_BREAK.
      if (query->SetProgressOfSection(total.read + here.read) != 0 || NIXO_Service_hasStopped() != 0) {
        result = ERR_NX_BREAK;
        break;
      }
      const u32 before = counter;
      ++counter;
      ++here.read;
      ++numberInInterval;
      NxQListEntry* fromSource = nullptr;
      bool skip = false;
      if (source != nullptr) {
        int err = 0;
        fromSource = source->Find(ref, err);
        // In full mode an entry missing from the source is still evaluated, since it can go to the
        // full list.
        if (fromSource == nullptr && !fullMode) skip = true;
      }
      // An entry of exactly the queried class passes without asking the derived list.
      if (!skip && query->derivedList != nullptr && (ref.clid != query->classId) != 0 &&
          query->derivedList->IsDerivedFrom(ref.clid, 1) == 0) {
        skip = true;
      }
      if (!skip) {
        // 8.5.7. A matched entry takes its array along.
        if (sortCount > 0) {
          if (sorts == nullptr) {
            sorts = NxQSortValue::AllocArray(sortCount);
            if (sorts == nullptr) {
              result = ERR_NX_MEMORY;
              break;
            }
          } else {
            // The array was left by an entry that did not match; clearing the lowest flag bit
            // prepares it for this one and keeps the other bits.
            for (u16 s = 0; s < sortCount; ++s) sorts[s].flags = static_cast<u16>(sorts[s].flags & ~1u);
          }
        }
        // 8.5.8.
        NxQTXCmpArgs arg(key, keyLength);
        arg.base = database;
        arg.sortValues = sorts;
        arg.sortDescs = query->sortDescs;
        int err = 0;
        // Without a tree every entry in the interval matches.
        int matched = pre != nullptr ? pre->Compare(&arg, err) : 1;
        if (matched != 0 && second != pre && second != nullptr) {
          // The filter part is hidden just for the second evaluation and shown again at once, so
          // the next entry's first evaluation finds the tree unchanged.
          if (hidden != nullptr) hidden->Hide(1);
          NxQTXCmpArgs again(key, keyLength);
          again.base = database;
          again.sortValues = sorts;
          again.sortDescs = query->sortDescs;
          matched = second->Compare(&again, err);
          if (hidden != nullptr) hidden->Hide(0);
        }
        // A comparison error turns the entry into a non-match and the walk goes on; it does not
        // fail the query.
        if (err < 0) matched = 0;
        // 8.5.9.
        if (trace > 49) {
          NxString printed;
          (void)PrintXKey(types, descCount, descs, key, keyLength, kKeyFormat, printed);
          *console << numberInInterval << ". compare :'" << Chars(printed) << "' (" << ref.oid.H << "-"
                   << ref.oid.L << "#" << ref.oid.B << ") -> "
                   << (matched != 0 ? "*** MATCHED ***" : "no match");
          if (err != 0) *console << ", cmp-error=" << err;
          *console << "\n";
        }
        // 8.5.10.
        if (matched != 0) {
          NxQListEntry entry;
          // The array now belongs to the entry. Clearing sorts below keeps the next entry from
          // overwriting it and the end of the query from freeing it.
          entry.sortValues = sorts;
          entry.ref = ref;
          entry.flags = static_cast<u16>(sortCount | NxQListEntry::kVerified);
          sorts = nullptr;
          int warning = err == WRN_NX_UNCOMPARABLE ? 1 : 0;
          const bool toMain = source == nullptr || fromSource != nullptr;
          int added = 0;
          if (fullMode) {
            if (toMain) {
              // When the match also goes to the main list, the full list gets a bare copy without
              // sort values, so that the array has a single owner. Otherwise the full list
              // receives the entry itself.
              NxQListEntry only;
              only.ref = ref;
              only.flags = NxQListEntry::kVerified;
              added = query->Add2Full(only, warning);
            } else {
              added = query->Add2Full(entry, warning);
            }
          }
          if (fromSource != nullptr) {
            (void)entry.Assign(*fromSource, sortCount);  // the source's sort values join
            // A match is no more certain than its source: an unverified source entry makes it a
            // warning even though its own comparison was clean.
            if (!fromSource->IsVerified() && err == 0) {
              err = WRN_NX_UNCOMPARABLE;
              warning = 1;
            }
          }
          // A full list that cannot take the match ends the query below,
          // even though the main list still could.
          const bool fullRefused = added < 0 && added != ERR_NXC_DUPLICATE && added != ERR_NXC_EQUAL_KEY;
          // The main list's answer replaces the full list's, so a duplicate in the full list that
          // is new to the main list counts as a hit. A match outside the source keeps the full
          // list's answer.
          if (toMain && !fullRefused) added = query->Add(entry, warning);
          if (added == 0) {
            ++here.hits;
            if (warning != 0) ++here.warnings;
          } else if (added == ERR_NXC_DUPLICATE || added == ERR_NXC_EQUAL_KEY) {
            ++here.duplicates;
            // The list already has this object and did not take the entry, so its array is
            // released here.
            entry.FreeSortValues();
          } else {
            // A list that cannot take the entry loses the hit: the query
            // fails rather than report success without it.
            entry.FreeSortValues();
            // A positive code would not stop the loop over the intervals, which tests for negative
            // values, so it is replaced by an error.
            result = added < 0 ? added : ERR_NX_INTERNAL_ERROR;
            break;
          }
        }
        ++here.compares;
      }
      // 8.5.12.
      if (before % interval == 0) yield();
      // The lengths are set to the full sizes before each step, because the previous one left the
      // length of its own key and datum there.
      keyLength = static_cast<u8>(kKeyBytes);
      dataLength = static_cast<u8>(kIdxFieldBytes);
      i16 one = 1;
      rc = doz->Step(ctx, cursor, 0, one, &keyLength, key, &dataLength, datum);
      // Reaching the end of the index finishes this interval normally and leaves result untouched.
      if (IsOffIndex(rc) || rc == ERR_NX_RANGE) break;
      if (rc < 0) {
        result = MapErrorCodes(rc);
        break;
      }
    }
    // 8.6. The statistics block.
    if (trace > 3) {
      *console << "DOZService::Query statistic : err = " << result << "\n    checked     : " << here.read
               << " of " << n << "\n    num of hits : " << here.hits << " of " << here.compares
               << " compares";
      if (here.duplicates != 0) *console << " (" << here.duplicates << " duplicates)";
      *console << "\n    .. of warns : " << here.warnings << "\n    lower bound : ";
      PrintBound(*console, types, descCount, descs, range.lowerKey, range.lowerKeyLength,
                 range.lowerKey != nullptr ? static_cast<u16>(range.lowerOperator) : 0);
      *console << "\n    upper bound : ";
      PrintBound(*console, types, descCount, descs, range.upperKey, range.upperKeyLength,
                 range.upperKey != nullptr ? static_cast<u16>(range.upperOperator) : 0);
      *console << "\n    source list : " << (source != nullptr ? "YES" : "NO") << " with "
               << (source != nullptr ? source->GetNum() : 0u) << " entries\n";
      NxString quality;
      NxQEstimation* estimate = tree != nullptr ? tree->GetQEstimation() : nullptr;
      // Called in a statement of its own because it also fills quality, which is printed ahead of
      // the grade.
      const char* grade = estimate != nullptr ? estimate->CalcQuality(here.read, quality) : "not given";
      *console << "    Estimation quality " << Chars(quality) << "was " << grade << ".\n";
    }
    // 8.7.
    if (second != nullptr) second->Shadow(0);
    // The running read total is what makes the progress continue across intervals instead of
    // starting again at 0.
    total.read += here.read;
    total.hits += here.hits;
    total.warnings += here.warnings;
    // Catches a multiple the walk would miss. If the first interval has 512 entries, they are met
    // at 0 to 511; the next interval raises the counter to 513, so 512 is seen only here.
    if (counter % interval == 0) yield();
  }
  // 10.
  if (result < 0) {
    // A failure takes precedence over any warnings collected so far.
    query->state = NxQSpec::kFailed;
  } else {
    query->state = total.warnings != 0 ? NxQSpec::kDoneSomeUnverified : NxQSpec::kDoneAllVerified;
  }
  (void)doz->CruDelete(&cursor);  // always 0
  // Releases the spare array left when the last evaluated entry did not match; arrays taken by
  // matches are no longer reachable through sorts.
  NxQSortValue::FreeArray(sorts);
  if (trace >= 3) {
    *console << "DOZService::Query found "
             << (query->resultList != nullptr ? query->resultList->GetNum() : 0u) << " results\n";
  }
  return result;
}
