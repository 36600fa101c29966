// Texts of lock modes, depth modes and watch modes, as traces print them.
#ifndef NX_INC_NXMODETEXTS_H_
#define NX_INC_NXMODETEXTS_H_

#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxString;

// The depth mode callers pass where none applies.
inline constexpr i32 NxDepthModeDummy = 128000;

// "NONE", "READvDELETE", ... for the lock modes; "???" for any other.
NX_EXPORT const char* GetLockModeString(u16 mode);
// "FLAT", "SHALLOW", "NO_ONDEMAND", "DEEP", "DUMMY"; "???" for any other.
NX_EXPORT const char* GetDepthModeString(NxDepthMode mode);
// Appends the words of the watch bits to out ("STORE", "UPDATE", "DELETE",
// "INSERT", "LOCK", "UNLOCK", with "|" between two of them; bit 0x2 alone
// adds nothing) and answers out's characters.
NX_EXPORT const char* GetWatchModeString(u16 bits, NxString& out);

#endif  // NX_INC_NXMODETEXTS_H_
