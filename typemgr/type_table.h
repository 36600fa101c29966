// The type descriptors and the two tables of the type manager. Static data
// of the library, from load to unload; the tables do not own the
// descriptors, and both tables share every descriptor but id 11's.
#ifndef NX_TYPEMGR_TYPE_TABLE_H_
#define NX_TYPEMGR_TYPE_TABLE_H_

#include "inc/nxtypmgr.h"

extern NxTypeDescriptor NxCharTab, NxShortTab, NxLongTab, NxDoubleTab, NxFloatTab, NxWordTab,
    NxDWordTab, NxIntTab, NxUnsignedTab, NxEnumTab, NxByteTab, NxStringTab, NxOldStringTab,
    NxDateTab, NxTimeTab, NxBlockIdTab, NxObjIdTab, NxClassIdTab, NxRefTab, NxBlobTab,
    NxDateTimeTab, NxIStringTab, NxCaseIStringTab, Nxd_DateTab, Nxd_TimeTab, Nxd_TimestampTab,
    Nxd_IntervalTab, NxInt64Tab, NxBooleanTab, NxNull_charTab, NxNull_ucharTab, NxNull_shortTab,
    NxNull_ushortTab, NxNull_intTab, NxNull_unsignedTab, NxNull_longTab, NxNull_ulongTab,
    NxNull_floatTab, NxNull_doubleTab, NxNull_NxInt64Tab, NxSealTab, NxDateTimeNTab,
    NxTimeSpanTab, Nx8BTab, NxU8BTab, NxNull_8bTab, NxNull_u8bTab, NxIllegalTab;

// Ids 0 to 46.
extern NxTypeDescriptor* const NxNewtypetab[NX_TYPE_COUNT];
// Ids 0 to 27; id 11 reads and writes the old stored form of strings.
extern NxTypeDescriptor* const NxOldtypetab[NX_OLD_TYPE_COUNT];

#endif  // NX_TYPEMGR_TYPE_TABLE_H_
