// A list of named text values, filled by parsing a URI, an HTTP request
// head or a flat XML document, or entry by entry.
#pragma once

#include "msglib/qa_codes.h"

// Keys compare exactly; the list keeps the order in which entries were made
// and may hold a key more than once. Every parse appends its text behind the
// text already held and its entries behind the existing ones (scanHTTP
// starts a new list). Texts handed out live until the next change of the
// list. Not thread-safe.
class QA_EXPORT KeyValues {
 public:
  KeyValues() = default;
  ~KeyValues();
  KeyValues(const KeyValues&) = delete;
  KeyValues& operator=(const KeyValues&) = delete;

  int Count() const { return count_; }

  // Null for i outside the list; an entry without value has a null value.
  const char* GetKey(int i) const;
  const char* GetValue(int i) const;
  // 0 with both texts, or -1 with both null.
  int Get(int i, const char*& key, const char*& value) const;
  // The value of the first entry with that key, or null.
  const char* Find(const char* key) const;
  // Moves i to the next entry with that key behind it and answers its
  // value; null (and i at least the count) when there is none.
  const char* FindNext(int& i, const char* key) const;

  // Appends the entry (key, value); a null value is the empty text. 0.
  int Add(const char* key, const char* value);
  // Removes the last entry with that key and cuts its bytes out of the text;
  // answers its index, or -1 when there is none.
  int Delete(const char* key);

  // Adds a key name that the parsed text does not hold; answers its
  // position (-1 - offset in the names), -1 for an empty name.
  int addAdditional(const char* name, int length);

  // protocol "://" host ":" port "/" path "?" key "=" value "&" ...; the
  // number of entries, or -1 (no entries added) for a malformed text.
  int scanURI(const char* text);
  // Parses the text held from its beginning as an HTTP request head into a
  // new list; the number of entries, 0 when it starts with no known method.
  int scanHTTP();
  // Every element with text content becomes an entry (tag, content), at any
  // depth; answers the number of entries, 0 when the text does not begin
  // with "<". Never reads more than length bytes.
  int scanXML(const char* text, int length);

  // A new buffer (the caller's, delete[]) with "<key>value</key>" for every
  // entry, keys and values escaped; length is its size in bytes.
  int writeXML(char*& out, int& length) const;
  // text with the five XML characters escaped: text itself (out null) when
  // it has none, else a new buffer (the caller's, delete[]) also put in out.
  static const char* encodeXML(const char* text, char** out);
  // A new buffer (the caller's, delete[]) with the text held, its inner zero
  // bytes turned into "?", then "=" and "&" by turns; length is its text
  // length. Null and 0 when nothing is held.
  const char* GetURI(int& length, const char*& out) const;

 private:
  struct Entry {
    int key;    // >= 0: offset in text_; < 0: -1 - offset in names_
    int value;  // offset in text_, -1 for none
  };
  // A piece of a parsed text before it becomes an entry.
  struct Span {
    int key;       // offset, or an extra name's position when keyLen < 0
    int keyLen;
    int value;     // offset, -1 for none
    int valueLen;
  };

  const char* KeyText(const Entry& e) const;
  int AppendText(const char* text, int length);  // offset of the copy
  void AppendEntries(const Span* spans, int n, bool decodeEntities);
  void Reserve(int entries);

  char* text_ = nullptr;
  int textLength_ = 0;
  int textCapacity_ = 0;
  char* names_ = nullptr;
  int namesLength_ = 0;
  Entry* entries_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};
