// Class and index attributes from the configuration: the key names of the
// sections "schemata" that a class's attributes are read from and written
// to, and the helpers that build one index description from its section.
// Used by attributes.cc only.
//
// Section paths are arrays of names ended by an empty name:
//   class         "schemata", dictionary, "classes", class
//   member        "schemata", dictionary, "classes", class, "members", member
//   dictionary    "schemata", dictionary
//   index         "schemata", dictionary, "indexes", index
//   index member  "schemata", dictionary, "indexes", index, "members", path text
//   extractor     "schemata", dictionary, "indexes", index, "extractors", extractor
//   service       "schemata", dictionary, "indexes", index, "services", service
//
// Not thread-safe: runs under the dictionary's modification.
#ifndef NX_NXCORE_SCHEMA_ATTRIBUTES_H_
#define NX_NXCORE_SCHEMA_ATTRIBUTES_H_

#include "inc/nxstring.h"

class NxClassDict;
class NxConfig;
class NxIdxFulltextEntry;
class NxIndexDesc;
class NxMetaPersClass;

// Section names.
inline constexpr char SCHEMATA[] = "schemata";
inline constexpr char CLASSES[] = "classes";
inline constexpr char INDEXES[] = "indexes";
inline constexpr char SERVICES[] = "services";
inline constexpr char EXTRACTORS[] = "extractors";
inline constexpr char MEMBERSECTION[] = "members";
// The debug section and its flag for the progress lines.
inline constexpr char DEBUGPATH[] = "debug";
inline constexpr char PRINTATTRIBUTES[] = "attributes";

// Keys of the class, member and dictionary sections.
inline constexpr char USEINDEX[] = "useIndexes";
inline constexpr char HASEXTENT[] = "hasExtent";
inline constexpr char INITIALIZEWITHNULLVALUES[] = "initializeWithNullValues";
inline constexpr char AUTOVALUE[] = "autoValue";

// Values of "autoValue".
inline constexpr char INCREMENTONCREATE[] = "incrementOnCreate";
inline constexpr char TIMESTAMPONCREATE[] = "timestampOnCreate";
inline constexpr char UTCTIMESTAMPONCREATE[] = "UTCTimestampOnCreate";
inline constexpr char LOCALTIMESTAMPONCREATE[] = "localTimestampOnCreate";

// Keys of the index, index member, extractor and service sections.
inline constexpr char INDEXCLASS[] = "class";
inline constexpr char FULLTEXT[] = "fulltext";
inline constexpr char SERVICE[] = "service";
inline constexpr char MEMBERS[] = "members";
inline constexpr char UNIQUE[] = "unique";
inline constexpr char SIGNIFICANCE[] = "significance";
inline constexpr char LEXICALORDER[] = "lexicalOrder";
inline constexpr char DESCENDING[] = "descending";
inline constexpr char EXPLICIT[] = "explicit";
inline constexpr char USEDEFAULTVALUE[] = "defaultValue";
inline constexpr char EXTRACTOR[] = "extractor";
inline constexpr char INCLTYPE[] = "includeType";
inline constexpr char INCLMEMBER[] = "includeMembers";
inline constexpr char EXCLMEMBER[] = "excludeMembers";
inline constexpr char PARAMETER[] = "parameters";

// The extractor of a full-text index without one, and the service of a
// full-text index without one.
inline constexpr char GENERIC[] = "generic";
inline constexpr char FULLTEXTSERVICE[] = "verity";

// Reads the key of the section; when present, splits its value at the
// separator and appends each piece, in order, to the entry's parameters
// under the key's name (duplicates allowed).
void _FillFTParams(NxIdxFulltextEntry* entry, NxConfig* config, const NxString* section,
                   const NxString& key, const NxString& separator);

// A string of n blanks (at most the length of a fixed string of blanks).
const char* _Spaces(int n);

// Defines the index whose section is indexPath for cls: 0 when the class
// has an index of that name already or the new one was appended, else the
// error; a description that failed is destroyed.
int _UseIndex(NxMetaPersClass* cls, NxClassDict* dict, NxConfig* config, const NxString* indexPath,
              int print);

// Builds the index description from the index section; null when none
// could be built. err is set on some failures, also when a description is
// returned; the caller owns what is returned.
NxIndexDesc* _MakeIndexDesc(NxMetaPersClass* cls, NxClassDict* dict, NxConfig* config,
                            const NxString* indexPath, int print, int& err);

#endif  // NX_NXCORE_SCHEMA_ATTRIBUTES_H_
