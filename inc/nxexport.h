// Symbol visibility: every library is built with hidden symbols; public
// classes and every plain entry point carry NX_EXPORT.
#ifndef NX_INC_NXEXPORT_H_
#define NX_INC_NXEXPORT_H_

#define NX_EXPORT __attribute__((visibility("default")))
#define NX_EXTERN_C extern "C" NX_EXPORT

#endif  // NX_INC_NXEXPORT_H_
