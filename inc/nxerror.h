// Result codes of the system. 0 is success, negative codes are errors,
// positive codes warnings or counts.
#ifndef NX_INC_NXERROR_H_
#define NX_INC_NXERROR_H_

// Module loading and version checks.
#define ERR_NX_MODULE_HANDLE_INVALID (-5001)
#define ERR_NX_COULD_NOT_LOAD_MODULE (-5002)
#define ERR_NX_COULD_NOT_GET_ENTRY (-5003)
#define ERR_NX_INCOMPATIBLE_MODULE (-5004)

#endif  // NX_INC_NXERROR_H_
