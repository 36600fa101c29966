// Class-number constants: how the 16-bit class-number space is divided
// between user classes, the master dictionary, the language bindings and the
// classes of the object model. Class numbers are stored in every object id
// reference and class description: changing them breaks every existing
// database.
#ifndef NX_INC_NXODCONS_H_
#define NX_INC_NXODCONS_H_

#include "sys/nxplatform.h"

constexpr u16 NxMINUSERCLASSID = 100;
constexpr u16 NxMASTERDICTMINCLASSID = 10000;
constexpr u16 NxMAX_USER_CLASSID = 65300;
constexpr u16 NxSMALLEST_ODBC_CLASSID = 65301;
constexpr u16 NxBIGGEST_ODBC_CLASSID = 65310;
constexpr u16 NxSMALLEST_JAVA_CLASSID = 65311;
constexpr u16 NxBIGGEST_JAVA_CLASSID = 65500;
constexpr u16 NxSMALLEST_ODMG_CLASSID = 65501;
constexpr u16 NxILLEGAL_CLASSID = 65535;                         // no class
constexpr u16 NxLAST_CLASSID = NxILLEGAL_CLASSID - 1;            // largest usable
constexpr u16 NxD_OBJECT_CLASSID = NxLAST_CLASSID;               // "d_Object"
constexpr u16 NxD_OBJECTNAME_CLASSID = NxLAST_CLASSID - 1;       // "d_Object_Name"
constexpr u16 NxD_REF_CLASSID = NxLAST_CLASSID - 2;              // "d_Ref < d_Object >"
constexpr u16 NxD_REL_REF_CLASSID = NxLAST_CLASSID - 3;          // "d_Rel_Ref < d_Object >"
constexpr u16 NxD_REL_SET_CLASSID = NxLAST_CLASSID - 4;          // "d_Rel_Set < d_Object >"
constexpr u16 NxD_REL_LIST_CLASSID = NxLAST_CLASSID - 5;         // "d_Rel_List < d_Object >"

static_assert(NxD_REL_LIST_CLASSID == 65529 && NxLAST_CLASSID == 65534,
              "class numbers of the object model");

#endif  // NX_INC_NXODCONS_H_
