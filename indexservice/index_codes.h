// Result codes and cursor states of the index layers below the service
// (index file, dictionary, keys, trees, duplicates). They are not system
// codes: only the service maps them to the codes of the error header.
#ifndef NX_INDEXSERVICE_INDEX_CODES_H_
#define NX_INDEXSERVICE_INDEX_CODES_H_

#define ERR_IDX_NO_MEMORY (-1001)          // out of memory
#define ERR_IDX_BUFFER_TOO_SMALL (-1004)   // the caller's buffer or member capacity is too small
#define ERR_IDX_NOT_FOUND (-1501)          // key or datum not found
#define ERR_IDX_KEY_EXISTS (-1502)         // key exists in an index without duplicates
#define ERR_IDX_NO_DICT_ENTRY (-1511)      // no such dictionary entry or position
#define ERR_IDX_CHECKSUM (-1513)           // record checksum wrong
#define ERR_IDX_DAMAGED (-1514)            // record damaged
#define ERR_IDX_KEY_TOO_LONG (-1601)       // key longer than the index allows
#define ERR_IDX_DATUM_TOO_LONG (-1602)     // datum longer than the index allows
#define ERR_IDX_CHECK_SHARED (-1701)       // index marked for checking in a file others may change
#define ERR_IDX_NO_SUCH_INDEX (-1702)      // no such index or index position
#define ERR_IDX_NAME_EXISTS (-1703)        // an index of that name exists
#define ERR_IDX_FILE_NOT_FOUND (-1704)     // file not found
#define ERR_IDX_FILE_EXISTS (-1705)        // file exists
#define ERR_IDX_DISK_FULL (-1706)          // disk full
#define ERR_IDX_FILE_STATE (-1707)         // no file open, or a file already open
#define ERR_IDX_NO_ACCESS (-1708)          // no access to the file
#define ERR_IDX_DICT_UNUSABLE (-1709)      // dictionary record missing or unusable
#define ERR_IDX_FILE_IN_USE (-1711)        // file in use elsewhere
#define ERR_IDX_FILE_UNUSABLE (-1712)      // file cannot be used
#define ERR_IDX_TXN_TOO_LARGE (-1715)      // storage transaction holds too much memory
#define ERR_IDX_COUNTS_DIFFER (-1814)      // tree counts differ from the stored counts

#define WRN_IDX_STATUS_INCOMPLETE 1002     // member capacity too small for the status
#define WRN_IDX_ALREADY_OPEN 1003          // index already open
#define WRN_IDX_DISK_NEARLY_FULL 1701      // disk nearly full

// Cursor states shared by the index layers.
#define IDX_CURSOR_OFF_DATA_BEFORE 1401    // ran off the data of a key, before the first
#define IDX_CURSOR_OFF_DATA_BEHIND 1402    // ran off the data of a key, behind the last
#define IDX_CURSOR_BEFORE_FIRST 1501       // before the first entry of the index
#define IDX_CURSOR_BEHIND_LAST 1502        // behind the last entry of the index
#define IDX_CURSOR_BEHIND_MISSING ERR_IDX_NOT_FOUND  // on the entry behind a missing key

#endif  // NX_INDEXSERVICE_INDEX_CODES_H_
