// Result codes the kernel's configuration and container code reports.
// The error header names every code of the system; the names below are
// defined here only where it does not (yet) name them, with the same values.
#ifndef NX_NXCORE_INC_NXCORE_CODES_H_
#define NX_NXCORE_INC_NXCORE_CODES_H_

#include "inc/nxerror.h"

#ifndef ERR_NX_BREAK
#define ERR_NX_BREAK (-2000)
#endif
#ifndef ERR_NX_RANGE
#define ERR_NX_RANGE (-2005)
#endif
#ifndef ERR_NX_NOT_ASSIGNED
#define ERR_NX_NOT_ASSIGNED (-2012)
#endif
#ifndef ERR_NX_KEY_NOT_FOUND
#define ERR_NX_KEY_NOT_FOUND (-2026)
#endif
#ifndef ERR_NX_DUPLICATE_KEY
#define ERR_NX_DUPLICATE_KEY (-2028)
#endif
#ifndef ERR_NX_MEMORY
#define ERR_NX_MEMORY (-2030)
#endif
#ifndef ERR_NX_TYPE_MISMATCH
#define ERR_NX_TYPE_MISMATCH (-2037)
#endif
#ifndef ERR_NX_NO_RESULT_COLLECTION
#define ERR_NX_NO_RESULT_COLLECTION (-2140)
#endif
#ifndef ERR_NX_CFG_NOT_FOUND
#define ERR_NX_CFG_NOT_FOUND (-2751)
#endif
#ifndef ERR_NX_CFG_WRONG_TYPE
#define ERR_NX_CFG_WRONG_TYPE (-2752)
#endif
#ifndef ERR_NX_CFG_CANT_OPEN
#define ERR_NX_CFG_CANT_OPEN (-2753)
#endif
#ifndef ERR_NX_CFG_SYNTAX
#define ERR_NX_CFG_SYNTAX (-2754)
#endif
#ifndef ERR_NX_NOT_IMPL
#define ERR_NX_NOT_IMPL (-2999)
#endif
#ifndef WRN_NX_NOT_RESPONSIBLE
#define WRN_NX_NOT_RESPONSIBLE 2770
#endif

#endif  // NX_NXCORE_INC_NXCORE_CODES_H_
