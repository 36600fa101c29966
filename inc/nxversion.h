// The version of the system. Every module reports it in its description
// and checks it against the base library that is actually loaded.
#ifndef NX_INC_NXVERSION_H_
#define NX_INC_NXVERSION_H_

#define NX_VERSION_MAJOR 12
#define NX_VERSION_MINOR 0
#define NX_VERSION_IFC 2
#define NX_VERSION_BUILD 229
#define NX_VERSION_HOTFIX 0
#define NX_VERSION_TEXT "12.0.2.229.0"

// Compiler number of the module description: major times 100 plus minor
// times 10, fixed for every module.
#define NX_COMPILER_NUMBER 440

#endif  // NX_INC_NXVERSION_H_
