// Named string parameters.
#include "inc/nxparamset.h"

#include <cstdlib>

#include "inc/nxerror.h"
#include "nxcore/inc/config_text.h"

// Pairs lie flat in one vector: pair i has its name at 2 * i and its value at 2 * i + 1. Room for
// n pairs is therefore 2 * n strings.
NxParameterSet::NxParameterSet(unsigned int n) { strings_.reserve(2 * static_cast<size_t>(n)); }

NxParameterSet::NxParameterSet(const NxParameterSet& other) = default;

NxParameterSet& NxParameterSet::operator=(const NxParameterSet& other) {
  // Without this test, assigning a set to itself would clear the very strings to be copied.
  if (this != &other) {
    strings_.clear();
    strings_.reserve(other.strings_.size());
    strings_ = other.strings_;
  }
  return *this;
}

NxParameterSet::~NxParameterSet() = default;

unsigned int NxParameterSet::GetNum() const { return static_cast<unsigned int>(strings_.size() / 2); }

// Looks for the name from *index on, that pair included, or from the first pair when index is
// null. A start at or past the number of pairs is ERR_NX_RANGE, so an empty set given an index
// reports that and not a missing key.
int NxParameterSet::Search(const std::string& name, const unsigned int* index,
                           unsigned int& found) const {
  unsigned int start = 0;
  if (index != nullptr) {
    if (*index >= GetNum()) return ERR_NX_RANGE;
    start = *index;
  }
  for (unsigned int i = start; i < GetNum(); ++i) {
    if (strings_[2 * i] == name) {
      found = i;
      return 0;
    }
  }
  return ERR_NX_KEY_NOT_FOUND;
}

int NxParameterSet::Append(const std::string& name, const std::string& value,
                           unsigned short allowDuplicates) {
  if (allowDuplicates == 0) {
    const std::string* present = nullptr;
    if (Find(name, present, nullptr) == 0) return ERR_NX_DUPLICATE_KEY;
  }
  strings_.push_back(name);
  strings_.push_back(value);
  return 0;
}

int NxParameterSet::Set(const std::string& name, const std::string& value, unsigned int* index) {
  unsigned int pos = 0;
  int rc = Search(name, index, pos);
  // Duplicates are allowed here because the search may have begun at a later index: an earlier
  // pair of the same name can exist and must not block the new one. The index isn't moved in this
  // case.
  if (rc == ERR_NX_KEY_NOT_FOUND) return Append(name, value, 1);
  if (rc < 0) return rc;
  strings_[2 * pos + 1] = value;
  if (index != nullptr) *index = pos + 1;
  return 0;
}

int NxParameterSet::Delete(const std::string& name, unsigned int* index) {
  unsigned int pos = 0;
  int rc = Search(name, index, pos);
  if (rc < 0) return rc;
  strings_.erase(strings_.begin() + 2 * static_cast<std::ptrdiff_t>(pos),
                 strings_.begin() + 2 * static_cast<std::ptrdiff_t>(pos) + 2);
  // The next pair has moved into the freed place, so the index stays at pos and not pos + 1 as in
  // Set and Find.
  if (index != nullptr) *index = pos;
  return 0;
}

// Moves the index past the hit, so repeated calls walk through duplicates. For the names a, b, a
// and index 0, the calls find pairs 0 and 2 and leave 1 and 3; the third call returns
// ERR_NX_RANGE. The pointer leads into the set and is good only until the set changes.
int NxParameterSet::Find(const std::string& name, const std::string*& value,
                         unsigned int* index) const {
  unsigned int pos = 0;
  int rc = Search(name, index, pos);
  if (rc < 0) return rc;
  value = &strings_[2 * pos + 1];
  if (index != nullptr) *index = pos + 1;
  return 0;
}

int NxParameterSet::Find(const std::string& name, int& value, unsigned int* index) const {
  unsigned int pos = 0;
  int rc = Search(name, index, pos);
  if (rc < 0) return rc;
  const std::string& text = strings_[2 * pos + 1];
  int number = nxcfg::StrtolLike(text);
  // StrtolLike gives 0 for a real zero and for text that is no number; the first character tells
  // them apart. Empty text counts as 0, while "abc" is a type mismatch.
  if (number == 0 && !text.empty() && !nxcfg::IsDigit(text[0])) {
    // A text that is no number may still be a truth value.
    if (text == "true") {
      number = 1;
    } else if (text != "false") {
      return ERR_NX_TYPE_MISMATCH;
    }
  }
  value = number;
  if (index != nullptr) *index = pos + 1;
  return 0;
}

int NxParameterSet::Find(const std::string& name, unsigned short& value) const {
  unsigned int pos = 0;
  int rc = Search(name, nullptr, pos);
  if (rc < 0) return rc;
  const std::string& text = strings_[2 * pos + 1];
  // Text not recognised is 0 and no error: "0x1" gives 1, but "2" and "yes" give 0.
  value = (text == "true" || text == "TRUE" || text == "on" || text == "ON" ||
           text == "enabled" || text == "ENABLED" || nxcfg::StrtolLike(text) == 1)
              ? 1
              : 0;
  return 0;
}

int NxParameterSet::Element(unsigned int i, const std::string*& name,
                            const std::string*& value) const {
  if (i >= GetNum()) return ERR_NX_RANGE;
  name = &strings_[2 * i];
  value = &strings_[2 * i + 1];
  return 0;
}

// The counterpart of Element with writable strings. A name changed through it isn't checked for
// duplicates.
int NxParameterSet::_Element(unsigned int i, std::string*& name, std::string*& value) {
  if (i >= GetNum()) return ERR_NX_RANGE;
  name = &strings_[2 * i];
  value = &strings_[2 * i + 1];
  return 0;
}

// Name and value must both match, and how often a pair occurs doesn't count: a=1, a=1 is a subset
// of a=1. An empty set is a subset of every set.
unsigned short NxParameterSet::IsSubsetOf(const NxParameterSet& other) const {
  for (unsigned int i = 0; i < GetNum(); ++i) {
    bool matched = false;
    for (unsigned int j = 0; j < other.GetNum() && !matched; ++j) {
      matched = strings_[2 * i] == other.strings_[2 * j] &&
                strings_[2 * i + 1] == other.strings_[2 * j + 1];
    }
    if (!matched) return 0;
  }
  return 1;
}

unsigned short NxParameterSet::operator==(const NxParameterSet& other) const {
  if (this == &other) return 1;
  // The order of the pairs doesn't matter: a=1, b=2 equals b=2, a=1.
  return (GetNum() == other.GetNum() && IsSubsetOf(other)) ? 1 : 0;
}

// Compares names only, so two pairs of one name count as duplicates even with different values.
unsigned short NxParameterSet::HasDuplicates() const {
  for (unsigned int i = 0; i < GetNum(); ++i) {
    for (unsigned int j = i + 1; j < GetNum(); ++j) {
      if (strings_[2 * i] == strings_[2 * j]) return 1;
    }
  }
  return 0;
}
