// The factory table: how a class description finds the compiled code of
// its class. An array of 13-word entries ended by an entry whose first word
// is null. Hand-written tables may be const; the kernel never writes one.
#ifndef NX_INC_NXFACTORYTAB_H_
#define NX_INC_NXFACTORYTAB_H_

#include <cstdint>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxmetatype.h"

class NxClassDict;
class NxClassIdentifier;

class NxFactoryTab {
 public:
  const NxClassIdentifier* classIdentifier;  // word 0: class number, version, schema
  NxMakeFunc make;                            // 1: a new instance by its loading constructor
  NxOffsetsFunc offsets;                      // 2: byte offset of a stored member
  NxCastFunc cast;                            // 3: null for single inheritance
  NxDestroyFunc destroy;                      // 4
  std::uintptr_t unused5[5];                  // 5 to 9: zero
  std::uint64_t size;                         // 10: sizeof the class (low 32 bits)
  std::uintptr_t unused11;                    // 11: zero
  const NxFactoryTab* next;                   // 12: a further table searched after this entry
};
static_assert(sizeof(NxFactoryTab) == 13 * 8, "a factory-table entry is 13 words");

// The kernel's table: the system classes, then the dictionary's own
// description classes.
NX_EXPORT const NxFactoryTab* DefaultFactoryTab();
// One entry each, without class identifier, for the descriptions named
// "NxStringCSet" and "NxStringLSet".
NX_EXPORT const NxFactoryTab* NxStringCSetFactoryTab();
NX_EXPORT const NxFactoryTab* NxStringLSetFactoryTab();

// The entry of the table whose class identifier has the class number and
// version, trying entries in order and following chain links; null when
// none does. A scan that meets an entry a second time ends there.
NX_EXPORT const NxFactoryTab* NxFindFactoryEntry(const NxFactoryTab* table, const NxClassId& id);

// Binds a loaded description to compiled code: the dictionary's table for
// user and ODMG class numbers, the kernel's table otherwise; the built-in
// string-set entry for "NxStringCSet" and "NxStringLSet" that no table
// binds. A description of version 65535 is never bound. Unbound
// descriptions stay generic.
NX_EXPORT void NxBindFactoryEntry(NxMetaType* desc, NxClassDict* dict);

// The first entry of the table for the class number, whatever its version;
// null when none. The scan is that of NxFindFactoryEntry.
NX_EXPORT const NxFactoryTab* NxFindFactoryEntryByNumber(const NxFactoryTab* table,
                                                         u16 classNumber);
// Every entry of the table in scan order, chain links followed, each once.
NX_EXPORT std::vector<const NxFactoryTab*> NxFactoryEntries(const NxFactoryTab* table);
// Binds the description to that entry's code: make, offsets, cast,
// destroy and memory size.
NX_EXPORT void NxBindToFactoryEntry(NxMetaType* desc, const NxFactoryTab* entry);

#endif  // NX_INC_NXFACTORYTAB_H_
