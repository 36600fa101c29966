// Named string parameters: an ordered list of name/value pairs handed to
// the start-up and to many calls, and the store of every configuration
// section's keys.
//
// Text parameters are std::string until the type manager's string class is
// available; the operations keep the signatures and slot order they will
// have with it.
//
// Not thread-safe: a set is used by one thread at a time or read only.
#ifndef NX_INC_NXPARAMSET_H_
#define NX_INC_NXPARAMSET_H_

#include <string>
#include <vector>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxParameterSet {
 public:
  // An empty set that expects `n` pairs.
  explicit NxParameterSet(unsigned int n = 0);
  NxParameterSet(const NxParameterSet& other);
  NxParameterSet& operator=(const NxParameterSet& other);
  virtual ~NxParameterSet();

  // Appends the pair; with allowDuplicates 0 a present name gives
  // ERR_NX_DUPLICATE_KEY.
  virtual int Append(const std::string& name, const std::string& value,
                     unsigned short allowDuplicates);
  // Replaces the value of the first pair of that name from *index (or 0) on
  // and sets *index behind it; appends the pair when none matches.
  virtual int Set(const std::string& name, const std::string& value, unsigned int* index);
  // Removes the first pair of that name from *index (or 0) on; *index
  // becomes the position where the following pair now stands.
  virtual int Delete(const std::string& name, unsigned int* index);
  // Finds the first pair of that name from *index (or 0) on; *index becomes
  // its position + 1, so that a repeated call finds the next one.
  virtual int Find(const std::string& name, const std::string*& value, unsigned int* index) const;
  // As above, the value read as an integer ("true" 1, "false" 0, "" 0).
  virtual int Find(const std::string& name, int& value, unsigned int* index) const;
  // The first pair of that name as a flag: 1 for "true", "TRUE", "on",
  // "ON", "enabled", "ENABLED" or a text that converts to 1, else 0.
  virtual int Find(const std::string& name, unsigned short& value) const;
  virtual int Element(unsigned int i, const std::string*& name, const std::string*& value) const;
  virtual unsigned int GetNum() const;

  // Element with modifiable strings.
  int _Element(unsigned int i, std::string*& name, std::string*& value);

  // 1 when every pair of this set has an equal pair in `other`.
  unsigned short IsSubsetOf(const NxParameterSet& other) const;
  // 1 for the same pairs in any order.
  unsigned short operator==(const NxParameterSet& other) const;
  // 1 when two pairs have equal names.
  unsigned short HasDuplicates() const;

 private:
  // Searches from *index (or 0): ERR_NX_RANGE for a start beyond the last
  // pair, ERR_NX_KEY_NOT_FOUND when no pair has the name, else 0 and the
  // pair's position in `found`.
  int Search(const std::string& name, const unsigned int* index, unsigned int& found) const;

  // The pairs flat: element 2i is the name and 2i+1 the value of pair i.
  std::vector<std::string> strings_;
};

// A plain name/value pair of strings.
class NX_EXPORT NxTuple {
 public:
  NxTuple(const std::string& name_, const std::string& value_) : name(name_), value(value_) {}
  NxTuple(const NxTuple& other) = default;
  NxTuple& operator=(const NxTuple& other) {
    if (this != &other) {
      name = other.name;
      value = other.value;
    }
    return *this;
  }
  virtual ~NxTuple() = default;

  std::string name;
  std::string value;
};

#endif  // NX_INC_NXPARAMSET_H_
