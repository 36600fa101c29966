// The process's list of factory associations.
#include "inc/nxassoc.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex& ListLock() {
  static std::mutex* lock = new std::mutex;  // lives to the end of the process
  return *lock;
}
NxAssoc* firstAssoc = nullptr;  // guarded by ListLock

// The decimal number of the digits at text[from, from + n); -1 when one of
// them is not a digit.
int Digits(const char* text, int from, int n) {
  int value = 0;
  for (int i = from; i < from + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

NxAssoc::NxAssoc(const NxString* name, NxFactoryTab* table, const char* time1,
                 const char* time2)
    : name_(name), table_(table) {
  if (time1 != nullptr) (void)Init(time1, time1_);
  if (time2 != nullptr) (void)Init(time2, time2_);
  AddAssoc();
}

NxAssoc::~NxAssoc() { RemoveAssoc(); }

int NxAssoc::Init(const char* text, NxDateTime& stamp) {
  // Year, month, day, hour, minute and second: each field's start and
  // width in the 19-character text.
  static const int kStart[6] = {0, 5, 8, 11, 14, 17};
  static const int kWidth[6] = {4, 2, 2, 2, 2, 2};
  if (text == nullptr || std::strlen(text) < 19) return 0;
  int field[6];
  for (int i = 0; i < 6; ++i) {
    field[i] = Digits(text, kStart[i], kWidth[i]);
    if (field[i] < 0) return 0;
  }
  stamp = NxDateTime(static_cast<i16>(field[0]), static_cast<i8>(field[1]),
                     static_cast<i8>(field[2]), static_cast<i8>(field[3]),
                     static_cast<i8>(field[4]), static_cast<i8>(field[5]));
  return 1;
}

void NxAssoc::AddAssoc() {
  std::lock_guard<std::mutex> guard(ListLock());
  NxAssoc** link = &firstAssoc;
  while (*link != nullptr) {
    if (*link == this) return;
    link = &(*link)->next_;
  }
  next_ = nullptr;
  *link = this;
}

void NxAssoc::RemoveAssoc() {
  std::lock_guard<std::mutex> guard(ListLock());
  for (NxAssoc** link = &firstAssoc; *link != nullptr; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      next_ = nullptr;
      return;
    }
  }
}

NxAssoc* NxAssoc::GetFirstAssoc() {
  std::lock_guard<std::mutex> guard(ListLock());
  return firstAssoc;
}

NxAssoc* NxAssoc::GetNext() const {
  std::lock_guard<std::mutex> guard(ListLock());
  return next_;
}

NxAssoc NxRootAssocInstance(nullptr, nullptr, nullptr, nullptr);
