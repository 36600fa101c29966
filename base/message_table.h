// The message table: one constant English text per result code.
#ifndef NX_BASE_MESSAGE_TABLE_H_
#define NX_BASE_MESSAGE_TABLE_H_

#include <cstddef>

struct NxMessageEntry {
  int code;
  const char* text;
};

// Sorted by code, every code once (base/message_table.cc, generated).
extern const NxMessageEntry kNxMessageTable[];
extern const std::size_t kNxMessageTableSize;

// The table's text for `code`, null when the table has none.
const char* NxFindMessageText(int code);

#endif  // NX_BASE_MESSAGE_TABLE_H_
