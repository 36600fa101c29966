// NxBaseLocation turns the names of a database into the names of its
// files: whether the database is a directory or one file, its data file
// (and the reorganisation copy), its index file, the physical name of a
// name the application gave, dictionary names relative to a database, the
// block-file open mode of a database open mode, and the directory chain
// of a new database. A plain value of one flag word, passed by value.
//
// Thread-safe as a value; the file-system operations touch only their
// arguments' paths.
#ifndef NX_NXCORE_INC_NXBASELOCATION_H_
#define NX_NXCORE_INC_NXBASELOCATION_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;

// Default file names. Database files carry these names: changing them
// loses every existing database.
inline constexpr const char NxDEFAULT_BASE_FILENAME[] = "objects";
inline constexpr const char NxDEFAULT_BASE_NAME[] = "objects.dat";
inline constexpr const char NxDEFAULT_DICTIONARY_FILENAME[] = "_objects";
inline constexpr const char NxDEFAULT_DICTIONARY_NAME[] = "_objects.dat";
inline constexpr const char NxDEFAULT_DATA_EXTENSION[] = "dat";
inline constexpr const char NxDEFAULT_BASE_INDEX_NAME[] = "objects.idx";
inline constexpr const char NxDEFAULT_DICTIONARY_INDEX_NAME[] = "_objects.idx";
inline constexpr const char NxDEFAULT_INDEX_EXTENSION[] = "idx";
inline constexpr const char NxDEFAULT_REORG_EXTENSION[] = "reo";

class NX_EXPORT NxBaseLocation {
 public:
  // The database is one file named by its physical name.
  static constexpr u16 NxFILE = 1;
  // The location is that of a class dictionary.
  static constexpr u16 NxDICTIONARY = 2;
  // The database is being created: the file system is not probed.
  static constexpr u16 NxCREATEBASE = 4;
  // The names are those of the reorganisation copy of the data file.
  static constexpr u16 NxREORG = 8;

  // The flags every location starts with; 0 from start-up.
  static std::atomic<u16> DefaultLocation;

  NxBaseLocation();
  // Adds NxDICTIONARY when the base is a dictionary.
  explicit NxBaseLocation(NxBase* base);

  NxBaseLocation& ExpBaseIsADictionary();
  NxBaseLocation& ExpBaseIsAFile();

  // 1 for '/', '\\' and ':'.
  static u16 IsDirDelimiter(char c);

  // The block-file open mode of a database open mode; 0.
  int ComputePhysicalOpenMode(u16 openMode, u32& physicalMode, u16 forceRead);
  // The data file of the database; 0 or ERR_NX_NO_DATABASE. Probing an
  // existing name sets or clears NxFILE. The logical name takes no part.
  int ConstructDataFileName(NxString& out, const NxString& logicalName,
                            const NxString& physicalName);
  // The index file of the base ("indexFilePath" honoured); 0, or -1 for
  // a one-file database, which has none.
  int ConstructIndexFileName(NxBase* base, NxString& out) const;
  // The directory and the file name of the base's index file, by the same
  // rules; the name part of "indexFilePath" names the file only with
  // kIndexFileNameConfigured in nameFlags. 0, or ERR_NX_ILLEGAL_PARAMETER
  // without a base.
  static constexpr u16 kIndexFileNameConfigured = 0x0001;
  static int SplitIndexFileName(NxBase* base, u16 nameFlags, NxString& directory,
                                NxString& fileName);
  // The physical name of a database from a name that may end in its data
  // file; 0, ERR_NX_INVALID_PATH or ERR_NX_IS_DICTIONARY. The first
  // argument takes no part.
  int ConstructPhysicalName(const NxString& unused, const NxString& name, NxString& out);
  // Resolves a dictionary name "." (or "." and one delimiter) to the
  // base's logical name; 0.
  static int ConstructDictionaryName(NxBase* base, NxString& name);
  // The directory against which the base's relative dictionary names are
  // resolved, in `directory` (empty when that is no directory); 0. The
  // process's working directory is never changed: callers join the
  // directory and the name themselves.
  static int ChangeDirForDictionary(NxBase* base, NxString& directory);
  // Splits a path at its last delimiter; 0 or ERR_NX_INVALID_PATH.
  static int CutLastPathComponent(const NxString& path, NxString& head, NxString& tail,
                                  u16 skipTrailingDelimiter);
  // Creates the missing directories of the path (of its directory part
  // for NxFILE); on failure removes what it made. 0 or ERR_NX_INVALID_PATH;
  // the deepest directory that existed goes to `existing` when given.
  int MakePath(const NxString& path, NxString* existing) const;
  static int _MakePath(const NxString& path, NxString& existing, NxString& lastCreated);
  // Removes the directories of the path up to the stop directory (kept).
  int DeletePath(const NxString& stopDirectory, const NxString& path) const;

  u16 flags;
};

#endif  // NX_NXCORE_INC_NXBASELOCATION_H_
