/*
 * Holds a list of names and values as integer offsets into one growing text buffer, so the buffer
 * can move without touching the entries. Names absent from the text, such as "host" or "Method",
 * live in a second buffer under negative offsets. The URI, HTTP and XML parsers first collect
 * Spans while the separators are still intact. AppendEntries then writes zero bytes over those
 * separators and stores the entries. scanHTTP works on text an earlier call has left in the
 * buffer, while scanURI and scanXML append their own copy first.
 */
#include "msglib/key_values.h"

#include <cstring>
#include <vector>

namespace {

// length counts the bytes of text without its terminating zero, so it serves directly as a memcpy
// and memcmp size.
struct XmlEscape {
  char ch;
  const char* text;
  int length;
};

// The five characters XML escapes, and how.
constexpr XmlEscape kEscapes[] = {
    {'"', "&quot;", 6}, {'&', "&amp;", 5}, {'\'', "&apos;", 6}, {'<', "&lt;", 4}, {'>', "&gt;", 4},
};

// Answers null for a character that needs no escaping; otherwise the pointer goes into the static
// table and stays valid.
const XmlEscape* EscapeOf(char ch) {
  for (const XmlEscape& e : kEscapes) {
    if (e.ch == ch) return &e;
  }
  return nullptr;
}

// Replaces the entity references in s[0, length) in place; answers the new
// length. Only bytes inside the range are read.
int DecodeEntities(char* s, int length) {
  // out never passes in, because a reference shrinks to one byte, so writing in place cannot
  // overwrite unread input.
  int out = 0;
  for (int in = 0; in < length;) {
    const XmlEscape* hit = nullptr;
    if (s[in] == '&') {
      for (const XmlEscape& e : kEscapes) {
        // The length test comes first so that a reference cut off by the end of the range, such as
        // "&am", is not compared past it.
        if (e.length <= length - in && std::memcmp(s + in, e.text, static_cast<size_t>(e.length)) == 0) {
          hit = &e;
          break;
        }
      }
    }
    if (hit) {
      s[out++] = hit->ch;
      in += hit->length;
    } else {
      // An ampersand that starts no known reference is copied as it is. Decoded bytes are not
      // looked at again: "&amp;lt;" becomes "&lt;", not "<".
      s[out++] = s[in++];
    }
  }
  return out;
}

// Escaped length of text.
int EscapedLength(const char* text) {
  int n = 0;
  for (const char* p = text; *p; ++p) {
    const XmlEscape* e = EscapeOf(*p);
    n += e ? e->length : 1;
  }
  return n;
}

// Answers the position behind the last byte written and adds no terminating zero, so calls can be
// chained. The caller must have sized the buffer, with EscapedLength or an upper bound.
char* WriteEscaped(char* to, const char* text) {
  for (const char* p = text; *p; ++p) {
    const XmlEscape* e = EscapeOf(*p);
    if (e) {
      std::memcpy(to, e->text, static_cast<size_t>(e->length));
      to += e->length;
    } else {
      *to++ = *p;
    }
  }
  return to;
}

// First index in [from, length) of one of the stop characters, else length.
int FindAny(const char* s, int from, int length, const char* stops) {
  while (from < length && (s[from] == 0 || std::strchr(stops, s[from]) == nullptr)) ++from;
  // Zero bytes are stepped over explicitly above, since strchr would find the terminator of stops
  // for them and end the search too early.
  return from;
}

constexpr const char* kMethods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

KeyValues::~KeyValues() {
  delete[] text_;
  delete[] names_;
  delete[] entries_;
}

// Undoes the encoding of addAdditional: key -1 is offset 0 in names_, key -8 is offset 7.
const char* KeyValues::KeyText(const Entry& e) const {
  return e.key >= 0 ? text_ + e.key : names_ + (-e.key - 1);
}

const char* KeyValues::GetKey(int i) const {
  if (i < 0 || i >= count_) return nullptr;
  return KeyText(entries_[i]);
}

const char* KeyValues::GetValue(int i) const {
  // A negative value offset marks an entry without value, which differs from an empty value: "?a"
  // gives null, "?a=" gives "".
  if (i < 0 || i >= count_ || entries_[i].value < 0) return nullptr;
  return text_ + entries_[i].value;
}

int KeyValues::Get(int i, const char*& key, const char*& value) const {
  key = GetKey(i);
  value = GetValue(i);
  return key ? 0 : -1;
}

const char* KeyValues::Find(const char* key) const {
  int i = -1;
  return FindNext(i, key);
}

// Start with i = -1 and pass the same i again to walk through duplicates. A null answer with i
// below the count means the key was found but has no value. A null key matches nothing and runs i
// to the end.
const char* KeyValues::FindNext(int& i, const char* key) const {
  if (i < -1) i = -1;
  for (++i; i < count_; ++i) {
    if (key && std::strcmp(KeyText(entries_[i]), key) == 0) return GetValue(i);
  }
  return nullptr;
}

// Doubles from 8 until the request fits, so 20 entries get room for 32. Only capacity_ changes;
// count_ is left to the caller.
void KeyValues::Reserve(int entries) {
  if (entries <= capacity_) return;
  int capacity = capacity_ ? capacity_ : 8;
  while (capacity < entries) capacity *= 2;
  Entry* fresh = new Entry[static_cast<size_t>(capacity)];
  if (count_) std::memcpy(fresh, entries_, sizeof(Entry) * static_cast<size_t>(count_));
  delete[] entries_;
  entries_ = fresh;
  capacity_ = capacity;
}

// Copies length bytes and adds a zero, which textLength_ counts too: "abc" in an empty list
// answers 0 and leaves textLength_ at 4. Growing moves text_, so pointers into it taken earlier
// are void while offsets stay good.
int KeyValues::AppendText(const char* text, int length) {
  int need = textLength_ + length + 1;
  if (need > textCapacity_) {
    int capacity = textCapacity_ ? textCapacity_ : 256;
    while (capacity < need) capacity *= 2;
    char* fresh = new char[static_cast<size_t>(capacity)];
    if (textLength_) std::memcpy(fresh, text_, static_cast<size_t>(textLength_));
    delete[] text_;
    text_ = fresh;
    textCapacity_ = capacity;
  }
  int at = textLength_;
  if (length) std::memcpy(text_ + at, text, static_cast<size_t>(length));
  text_[at + length] = 0;
  textLength_ = need;
  return at;
}

// The second pass of every parse: the entries array is made large enough
// for exactly the pieces the first pass found, and each key and value is
// ended with a zero byte in place.
void KeyValues::AppendEntries(const Span* spans, int n, bool decodeEntities) {
  Reserve(count_ + n);
  for (int i = 0; i < n; ++i) {
    // A copy, because the lengths shrink in decoding and the value may be moved to a new offset.
    Span s = spans[i];
    // An empty value under an extra name would end on the zero byte of the
    // token before it (an empty url behind the host, a missing word of a
    // request line); it gets a zero byte of its own, so that deleting
    // either entry leaves the other one ended.
    if (s.keyLen < 0 && s.value >= 0 && s.valueLen == 0) s.value = AppendText("", 0);
    if (s.keyLen >= 0) {
      // Decoding must precede the zero byte, which belongs behind the shortened text. Key and
      // value each shrink within their own range, so neither offset moves.
      if (decodeEntities) s.keyLen = DecodeEntities(text_ + s.key, s.keyLen);
      // This overwrites the separator behind the key, such as "=", ":" or ">", which is why a
      // parser has to finish searching before it calls here.
      text_[s.key + s.keyLen] = 0;
    }
    if (s.value >= 0) {
      if (decodeEntities) s.valueLen = DecodeEntities(text_ + s.value, s.valueLen);
      text_[s.value + s.valueLen] = 0;
    }
    entries_[count_++] = Entry{s.key, s.value};
  }
}

int KeyValues::Add(const char* key, const char* value) {
  if (key == nullptr) key = "";
  if (value == nullptr) value = "";
  int klen = static_cast<int>(std::strlen(key));
  int vlen = static_cast<int>(std::strlen(value));
  // Two appends: key and value each with their zero byte.
  int k = AppendText(key, klen);
  int v = AppendText(value, vlen);
  // Neither append touches entries_, so room for the new entry can be made last.
  Reserve(count_ + 1);
  entries_[count_++] = Entry{k, v};
  return 0;
}

int KeyValues::Delete(const char* key) {
  if (key == nullptr) return -1;
  int i = count_ - 1;
  while (i >= 0 && std::strcmp(KeyText(entries_[i]), key) != 0) --i;
  if (i < 0) return -1;
  // A copy is needed because the memmove below overwrites this slot.
  const Entry gone = entries_[i];
  std::memmove(entries_ + i, entries_ + i + 1, sizeof(Entry) * static_cast<size_t>(count_ - i - 1));
  --count_;
  // The bytes from the key (or the value, for an extra name) up to and
  // including the value's zero byte.
  int start = gone.key >= 0 ? gone.key : gone.value;
  // Nothing to cut from text_. An extra name itself stays in names_, where other entries may share
  // it.
  if (start < 0) return i;
  int last = gone.value >= 0 ? gone.value : gone.key;
  // With ("a","1") and ("b","22") held, deleting "a" gives start 0, last 2 and end 4. Five bytes
  // move down, and the offsets of "b" go from 4 and 6 to 0 and 2.
  int end = last + static_cast<int>(std::strlen(text_ + last)) + 1;
  int cut = end - start;
  std::memmove(text_ + start, text_ + end, static_cast<size_t>(textLength_ - end));
  textLength_ -= cut;
  for (int j = 0; j < count_; ++j) {
    // Offsets behind the cut move with their text. end is at least 1, so negative keys and the
    // value -1 are never shifted.
    if (entries_[j].key >= end) entries_[j].key -= cut;
    if (entries_[j].value >= end) entries_[j].value -= cut;
  }
  return i;
}

// Names lie one behind the other, each with its zero. The answer is -1 - offset rather than
// -offset, so that offset 0 is also negative and cannot be taken for a text_ offset.
int KeyValues::addAdditional(const char* name, int length) {
  if (name == nullptr || length <= 0) return -1;
  // A name already held is used again.
  for (int at = 0; at < namesLength_;) {
    int len = static_cast<int>(std::strlen(names_ + at));
    if (len == length && std::memcmp(names_ + at, name, static_cast<size_t>(length)) == 0) return -1 - at;
    at += len + 1;
  }
  char* fresh = new char[static_cast<size_t>(namesLength_ + length + 1)];
  if (namesLength_) std::memcpy(fresh, names_, static_cast<size_t>(namesLength_));
  std::memcpy(fresh + namesLength_, name, static_cast<size_t>(length));
  fresh[namesLength_ + length] = 0;
  delete[] names_;
  names_ = fresh;
  int at = namesLength_;
  namesLength_ += length + 1;
  return -1 - at;
}

int KeyValues::scanURI(const char* text) {
  if (text == nullptr) return 0;
  const int len = static_cast<int>(std::strlen(text));
  auto extra = [this](const char* name) { return addAdditional(name, static_cast<int>(std::strlen(name))); };
  std::vector<Span> spans;
  auto named = [&](const char* name, int from, int to) { spans.push_back(Span{extra(name), -1, from, to - from}); };
  const int failed = -2;
  // First pass over the caller's text: find the pieces. pathSlash is where
  // the path's "/" ends the host or port token: the copy gets a zero byte in
  // front of it, so the url keeps its "/".
  int pathSlash = -1;
  int pos = [&]() -> int {
    if (len > 0 && text[0] == '/') return 0;
    int end = FindAny(text, 0, len, ":/?");
    int hostFrom = 0;
    if (end < len && text[end] == ':') {
      if (end == 0) return failed;
      // Only a slash right behind the colon makes the first token a protocol; in "h:80/p" it is
      // the host and the colon starts the port.
      if (end + 1 < len && text[end + 1] == '/') {
        named("protocol", 0, end);
        hostFrom = end + 1;
        for (int skip = 0; skip < 2 && hostFrom < len && text[hostFrom] == '/'; ++skip) ++hostFrom;
        end = FindAny(text, hostFrom, len, ":/?");
      }
    }
    if (end == hostFrom && (end == len || text[end] == ':')) return failed;
    if (end > hostFrom) named("host", hostFrom, end);
    if (end < len && text[end] == ':') {
      int portFrom = end + 1;
      end = FindAny(text, portFrom, len, ":/?");
      // Rejects an empty port and a second colon, as in "h:/x" and "h:80:1".
      if (end == portFrom || (end < len && text[end] == ':')) return failed;
      named("port", portFrom, end);
    }
    if (end < len && text[end] == '/') pathSlash = end;
    return end;
  }();
  if (pos == failed) {
    // The text is kept even though no entries come of it, which lets scanHTTP parse a request head
    // handed in here first, provided the buffer was empty before.
    AppendText(text, len);
    return -1;
  }
  int query = FindAny(text, pos, len, "?");
  named("url", pos, query);
  // Without "?" query equals len and the loop does not run. Empty pieces, as in "a=1&&b=2", are
  // skipped, and only the first "=" splits: "a=b=c" has the value "b=c".
  for (int from = query + 1; from <= len && query < len;) {
    int end = FindAny(text, from, len, "&?");
    if (end > from) {
      int eq = FindAny(text, from, end, "=");
      if (eq < end) {
        spans.push_back(Span{from, eq - from, eq + 1, end - eq - 1});
      } else {
        spans.push_back(Span{from, end - from, -1, 0});
      }
    }
    from = end + 1;
  }
  // The copy, with the zero byte in front of the path's "/".
  int base;
  if (pathSlash < 0) {
    base = AppendText(text, len);
  } else {
    // The zero that ends this first append is the extra byte in front of the slash; the second
    // append follows directly behind it.
    base = AppendText(text, pathSlash);
    AppendText(text + pathSlash, len - pathSlash);
  }
  for (Span& s : spans) {
    auto shift = [&](int at) { return at >= 0 ? base + at + (pathSlash >= 0 && at >= pathSlash ? 1 : 0) : at; };
    if (s.keyLen >= 0) s.key = shift(s.key);
    s.value = shift(s.value);
  }
  AppendEntries(spans.data(), static_cast<int>(spans.size()), false);
  return count_;
}

int KeyValues::scanHTTP() {
  // A length of 1 is just the zero byte of an empty text.
  if (textLength_ <= 1) return 0;
  bool known = false;
  for (const char* m : kMethods) {
    if (std::strncmp(text_, m, std::strlen(m)) == 0) {
      known = true;
      break;
    }
  }
  if (!known) return 0;
  // Drops the old entries only; the text is about to be parsed and names_ is reused.
  count_ = 0;
  const int len = textLength_ - 1;  // the last byte is the buffer's zero
  for (int i = 0; i < len; ++i) {
    // Each line now ends in a zero, so strlen finds its end. "\r\n" leaves an empty line in
    // between, which has no colon and is skipped below.
    if (text_[i] == '\r' || text_[i] == '\n') text_[i] = 0;
  }
  std::vector<Span> spans;
  auto word = [&](const char* name, int& at, int lineEnd) {
    while (at < lineEnd && IsBlank(text_[at])) ++at;
    int end = at;
    while (end < lineEnd && !IsBlank(text_[end])) ++end;
    // A missing word still gives an entry, with length 0, so the first three entries are present
    // for any accepted request.
    spans.push_back(Span{addAdditional(name, static_cast<int>(std::strlen(name))), -1, at, end - at});
    at = end;
  };
  int lineEnd = static_cast<int>(std::strlen(text_));
  int at = 0;
  word("Method", at, lineEnd);
  word("URI", at, lineEnd);
  word("HTTP-Version", at, lineEnd);
  for (int line = lineEnd + 1; line < len; line = lineEnd + 1) {
    lineEnd = line + static_cast<int>(std::strlen(text_ + line));
    // The first colon splits the line, so "Host: h:80" gives the value "h:80".
    int colon = FindAny(text_, line, lineEnd, ":");
    if (colon == lineEnd) continue;
    int value = colon + 1;
    while (value < lineEnd && IsBlank(text_[value])) ++value;
    spans.push_back(Span{line, colon - line, value, lineEnd - value});
  }
  AppendEntries(spans.data(), static_cast<int>(spans.size()), false);
  return count_;
}

int KeyValues::scanXML(const char* text, int length) {
  if (text == nullptr || length <= 0) return 0;
  const int base = AppendText(text, length);
  // s stays valid through the loop because nothing is appended to text_ before AppendEntries.
  const char* s = text_ + base;
  // The copied text stays held, as after a malformed URI, so scanHTTP can still try it.
  if (s[0] != '<') return 0;
  std::vector<Span> spans;
  auto find = [&](int from, const char* what) -> int {
    int n = static_cast<int>(std::strlen(what));
    for (int i = from; i + n <= length; ++i) {
      if (std::memcmp(s + i, what, static_cast<size_t>(n)) == 0) return i;
    }
    return -1;
  };
  for (int pos = 0; pos < length;) {
    if (s[pos] != '<') {
      ++pos;
      continue;
    }
    if (pos + 1 < length && s[pos + 1] == '/') {  // end tag
      int gt = find(pos + 2, ">");
      if (gt < 0) break;
      pos = gt + 1;
      continue;
    }
    int gt = find(pos + 1, ">");
    if (gt < 0 || gt + 1 >= length) break;
    int content = gt + 1;
    // An element closed right after its start tag holds the empty text.
    int nameLength = 0;
    while (pos + 1 + nameLength < gt && !IsBlank(s[pos + 1 + nameLength])) ++nameLength;
    // Without this test the "<" behind the start tag of "<a></a>" would look like a nested element
    // and the empty entry would be lost.
    bool empty = nameLength > 0 && content + 3 + nameLength <= length && s[content] == '<' &&
                 s[content + 1] == '/' &&
                 std::memcmp(s + content + 2, s + pos + 1, static_cast<size_t>(nameLength)) == 0 &&
                 s[content + 2 + nameLength] == '>';
    if (s[content] == '<' && !empty) {  // an element that holds elements
      pos = content;
      continue;
    }
    int close = empty ? content : find(content, "</");
    if (close < 0) break;
    // In "<r><a>x</a></r>" only "a" gets here, with key offset 4 and value offset 6 from base. The
    // key is everything between "<" and ">", attributes included.
    spans.push_back(Span{base + pos + 1, gt - pos - 1, base + content, close - content});
    pos = close;
  }
  AppendEntries(spans.data(), static_cast<int>(spans.size()), true);
  return count_;
}

int KeyValues::writeXML(char*& out, int& length) const {
  // One byte for the final zero, then five markup bytes per entry: "a" with value "<" needs 2 + 4
  // + 5, so size is 12. The () below zero-fills the buffer and thereby supplies that last zero.
  int size = 1;
  for (int i = 0; i < count_; ++i) {
    const char* value = GetValue(i);
    size += 2 * EscapedLength(GetKey(i)) + EscapedLength(value ? value : "") + 5;
  }
  out = new char[static_cast<size_t>(size)]();
  length = size;
  char* to = out;
  for (int i = 0; i < count_; ++i) {
    const char* value = GetValue(i);
    *to++ = '<';
    to = WriteEscaped(to, GetKey(i));
    *to++ = '>';
    to = WriteEscaped(to, value ? value : "");
    *to++ = '<';
    *to++ = '/';
    to = WriteEscaped(to, GetKey(i));
    *to++ = '>';
  }
  return 0;
}

const char* KeyValues::encodeXML(const char* text, char** out) {
  if (out) *out = nullptr;
  if (text == nullptr) return nullptr;
  int count = 0;
  for (const char* p = text; *p; ++p) {
    if (EscapeOf(*p)) ++count;
  }
  if (count == 0) return text;
  size_t length = std::strlen(text);
  // An upper bound, as no escape is longer than 6 bytes: "a<b" gets 10 bytes and uses 7. The zero
  // fill ends the text, since WriteEscaped does not.
  char* buffer = new char[length + 6 * static_cast<size_t>(count) + 1]();
  WriteEscaped(buffer, text);
  if (out) *out = buffer;
  return buffer;
}

const char* KeyValues::GetURI(int& length, const char*& out) const {
  if (textLength_ == 0) {
    length = 0;
    out = nullptr;
    return nullptr;
  }
  char* copy = new char[static_cast<size_t>(textLength_)];
  std::memcpy(copy, text_, static_cast<size_t>(textLength_));
  int separators = 0;
  for (int i = 0; i < textLength_ - 1; ++i) {
    // separators is already raised when % is evaluated, so the second zero gives "=" and the third
    // "&". Adding ("/x","a") and ("1","b") reads back as "/x?a=1&b".
    if (copy[i] == 0) copy[i] = separators++ == 0 ? '?' : (separators % 2 == 0 ? '=' : '&');
  }
  length = textLength_ - 1;
  out = copy;
  return copy;
}
