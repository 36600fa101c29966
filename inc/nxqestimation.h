// The estimate of a query-tree element (its optimizer value) and of an
// index evaluation: the estimated number of objects and, when an index
// service filled them, the index's counts.
//
// Plain record; not thread-safe: each estimate belongs to one element or
// one evaluation.
#ifndef NX_INC_NXQESTIMATION_H_
#define NX_INC_NXQESTIMATION_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;

class NxQEstimation {
 public:
  // Flag bits.
  static constexpr u32 kExtendedIndexInfo = 0x0001;
  static constexpr u32 kTotalNumberPresent = 0x0002;
  static constexpr u32 kNotGiven = 0xFFFFFFFF;

  NxQEstimation() = default;
  explicit NxQEstimation(double value) : estimate(value) {}

  float GetFloatVal() const { return static_cast<float>(estimate); }
  double GetValue() const { return estimate; }
  void SetValue(double value) { estimate = value; }

  bool HasTotalNumberInIndex() const { return (flags & kTotalNumberPresent) != 0; }
  bool HasExtendedIndexInfo() const { return (flags & kExtendedIndexInfo) != 0; }
  u32 GetTotalNumberInIndex() const { return totalNumberInIndex; }
  u32 GetNumberOfDupEntries() const { return numberOfDupEntries; }
  u32 GetNumberOfDupLists() const { return numberOfDupLists; }
  // Total - duplicate entries + duplicate lists (unsigned arithmetic) with
  // extended information, else kNotGiven.
  u32 GetNumberOfDifferentKeys() const {
    return HasExtendedIndexInfo() ? totalNumberInIndex - numberOfDupEntries + numberOfDupLists
                                  : kNotGiven;
  }
  void SetTotalNumberInIndex(u32 total) {
    totalNumberInIndex = total;
    flags |= kTotalNumberPresent;
  }
  void SetHasExtendedIndexInfo() { flags |= kExtendedIndexInfo; }
  void SetNumberOfDupEntries(u32 n) { numberOfDupEntries = n; }
  void SetNumberOfDupLists(u32 n) { numberOfDupLists = n; }
  // Grades the estimate against the number of objects found: the grade
  // ("excellent", "good", "sufficient", "not ideal", "poor", "really bad")
  // is returned and `text` becomes the figures, ending in one blank.
  NX_EXPORT const char* CalcQuality(u32 found, NxString& text) const;

 private:
  u32 totalNumberInIndex = 0;
  u32 numberOfDupEntries = kNotGiven;
  u32 numberOfDupLists = kNotGiven;
  u32 flags = kExtendedIndexInfo;
  double estimate = 0.0;
};

#endif  // NX_INC_NXQESTIMATION_H_
