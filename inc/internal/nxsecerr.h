// Result codes of the storage library. The file layers, storage files,
// block files and binary log files report these; NxSecMapErrorCodes turns
// them into the kernel's codes before they leave the storage layer. Values
// are part of the interface to the kernel, the tools and the plug-ins:
// never renumber them.
#ifndef NX_INC_INTERNAL_NXSECERR_H_
#define NX_INC_INTERNAL_NXSECERR_H_

// Operating-system file layer.
#define SEC_ERR_FILE_EXISTS (-301)
#define SEC_ERR_NO_FILE (-302)
#define SEC_ERR_NOT_DIRECTORY (-303)
#define SEC_ERR_TOO_MANY_FILES (-304)
#define SEC_ERR_SHARING_VIOLATION (-305)  // opens of one process conflict
#define SEC_ERR_BAD_HANDLE (-306)
#define SEC_ERR_INVALID_ARGUMENT (-307)
#define SEC_ERR_NO_DEVICE (-308)
#define SEC_ERR_FILE_LOCKED (-309)
#define SEC_ERR_INVALID_MODE (-310)
#define SEC_ERR_NAME_TOO_LONG (-311)
#define SEC_ERR_NO_SHARE (-312)
#define SEC_ERR_DISK_FULL (-313)
#define SEC_ERR_ACCESS (-314)  // I/O error, permission, or a lock of another process
#define SEC_ERR_ACCESS_316 (-316)
#define SEC_ERR_NOT_STORAGE_FILE (-317)
#define SEC_ERR_ACCESS_318 (-318)
#define SEC_ERR_DIRECTORY_NOT_EMPTY (-319)
#define SEC_ERR_BUFFER_CORRUPTED (-320)
#define SEC_ERR_ACCESS_321 (-321)
#define SEC_ERR_NO_MEMORY (-322)
#define SEC_ERR_TRUNCATE_BEYOND_END (-323)
#define SEC_ERR_NO_RECORD (-324)
#define SEC_ERR_CLUSTER_ZERO (-325)
#define SEC_ERR_END_OF_FILE (-326)  // also an illegal seek
#define SEC_ERR_IS_FREE_STORE_NODE (-327)  // block files: the cluster is a free-store node
#define SEC_ERR_IS_FREE_AREA (-328)        // block files: the cluster starts a free area
#define SEC_ERR_OTHER_KIND (-329)          // block files: a record where another kind was asked for
#define SEC_ERR_CONTINUATION_ONLY (-330)   // block files: kind 0x08 alone
#define SEC_ERR_SIZE_CHANGED (-331)
#define SEC_ERR_ACCESS_332 (-332)
#define SEC_ERR_VERSION_TOO_OLD (-333)
#define SEC_ERR_TYPE_BITS (-334)          // block files: record type bits differ
#define SEC_ERR_IS_FREE_AREA_END (-335)   // block files: the cluster ends a free area
#define SEC_ERR_HEADER_CHECKSUM (-336)
#define SEC_ERR_FREE_STORE_337 (-337)
#define SEC_ERR_INCONSISTENT (-338)
#define SEC_ERR_NEWER_VERSION (-339)
#define SEC_ERR_FREE_STORE_NODE (-340)
#define SEC_ERR_FREE_STORE_CHECKSUM (-341)
#define SEC_ERR_FREE_STORE_SPARE (-342)
#define SEC_ERR_FILE_TOO_LARGE (-350)
#define SEC_ERR_NO_PIECE (-351)
#define SEC_ERR_INCONSISTENT_FILENAME (-352)
#define SEC_ERR_INCONSISTENT_FILEKIND (-353)
#define SEC_ERR_INCONSISTENT_BLOCKSIZE (-354)
#define SEC_ERR_INCONSISTENT_FIRST_CLUSTER (-355)
#define SEC_ERR_FILE_SPLITTED (-356)
#define SEC_ERR_ENCRYPTION_LENGTH (-392)
#define SEC_ERR_STORAGE_CLUSTER (-393)  // block files: storage cluster misuse
#define SEC_ERR_AT_END (-398)

// Binary log files.
#define SEC_ERR_LOG_KIND (-380)             // the kind word differs
#define SEC_ERR_LOG_CHECKSUM (-381)         // an entity's checksum differs
#define SEC_ERR_LOG_BAD_POSITION (-382)     // misplaced entity, file too long, unclean header
#define SEC_ERR_LOG_OTHER_TYPE (-383)       // an attached entity of another type
#define SEC_ERR_LOG_NO_ATTACHED (-384)      // the attached entity's header is unreadable
#define SEC_ERR_LOG_POSITION (-386)         // start or end of data, torn entity
#define SEC_ERR_LOG_FOREIGN_USER (-387)     // the cursor belongs to another file
#define SEC_ERR_LOG_STATE (-389)            // not open, already open, entity state
#define SEC_ERR_LOG_TRAILER (-391)          // an attached entity's trailer differs
#define SEC_WRN_LOG_CREATED 380             // Open created the file
#define SEC_WRN_LOG_RECOVERED 381           // Open cut the file back to its last whole entity

// Warning: the disk is nearly full.
#define SEC_WRN_DISK_NEARLY_FULL 313

// bksXchsize: the file already has at least the requested length.
#define SEC_ERR_ALREADY_LONG_ENOUGH (-2)

#endif  // NX_INC_INTERNAL_NXSECERR_H_
