// Ordering entries, ordering tables and their lists.
#include "inc/nxordering.h"

#include <cstdarg>

namespace {

// Appends `first` and the further arguments up to the first zero value.
// The capacity is set to the count first, as the lists never grow later.
// Results are dropped on purpose: an allocation failure has already gone to
// the out-of-memory handler, and a list too short only loses a variant.
template <typename List, typename T, typename Arg>
void AppendUpToZero(List& list, T first, va_list args) {
  if (first == T{}) return;
  va_list counting;
  va_copy(counting, args);
  u32 count = 1;
  while (static_cast<T>(va_arg(counting, Arg)) != T{}) ++count;
  va_end(counting);
  list.SizeSet(count);
  list.Append(first);
  for (u32 i = 1; i < count; ++i) list.Append(static_cast<T>(va_arg(args, Arg)));
}

template <typename T>
void CopyList(NxFixedElementList<T>& to, const NxFixedElementList<T>& from) {
  to.SizeSet(from.GetCount());
  for (u32 i = 0; i < from.GetCount(); ++i) to.Append(from.At(i));
}

}  // namespace

NxWCharList::NxWCharList(u16 first, ...) {
  va_list args;
  va_start(args, first);
  // u16 arguments arrive promoted to int.
  AppendUpToZero<NxWCharList, u16, int>(*this, first, args);
  va_end(args);
}

NxOrderingList::NxOrderingList(NxOrdering* first, ...) {
  va_list args;
  va_start(args, first);
  AppendUpToZero<NxOrderingList, NxOrdering*, NxOrdering*>(*this, first, args);
  va_end(args);
}

NxLanguageList::NxLanguageList(NxLanguage* first, ...) {
  va_list args;
  va_start(args, first);
  AppendUpToZero<NxLanguageList, NxLanguage*, NxLanguage*>(*this, first, args);
  va_end(args);
}

NxUnicodePropsList::NxUnicodePropsList(NxUnicodeProps* first, ...) {
  va_list args;
  va_start(args, first);
  AppendUpToZero<NxUnicodePropsList, NxUnicodeProps*, NxUnicodeProps*>(*this, first, args);
  va_end(args);
}

NxOrdering::NxOrdering(u16 orderValue, NxWCharList* contractionCharList,
                       NxOrderingList* contractionEntryList, NxWCharList* expansionList,
                       NxLanguageList* languageList, NxOrderingList* languageEntryList,
                       NxScript* entryScript)
    : script(entryScript), value(orderValue) {
  if (contractionCharList) {
    CopyList(contractionChars, *contractionCharList);
    if (contractionEntryList) CopyList(contractionEntries, *contractionEntryList);
    hasContractions = 1;
  }
  if (expansionList) {
    CopyList(expansion, *expansionList);
    hasExpansion = 1;
  }
  if (languageList) {
    CopyList(languages, *languageList);
    if (languageEntryList) CopyList(languageEntries, *languageEntryList);
    hasLanguages = 1;
  }
}

NxOrdering::NxOrdering(NxSimpleOrderingTable* table) : pageTable(table) {}

NxOrderingTable::NxOrderingTable(NxOrdering* const* entries) {
  for (int i = 0; i < 256; ++i) _entries[i] = entries ? entries[i] : nullptr;
}

NxOrderingTable::~NxOrderingTable() = default;
