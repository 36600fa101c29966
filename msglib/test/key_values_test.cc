/*
 * Checks the key/value list by its public calls: reading URIs, XML and HTTP heads, editing
 * entries, and writing them back as XML or query text. The parsing tests compare the returned
 * number and then the whole list, read in order through Entries. A successful parse answers the
 * number of entries the list then holds, earlier ones included. scanHTTP works on text that an
 * earlier scanXML call has kept, so those two run in that order.
 */
#include "msglib/key_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Stands for a null value, so that a flag without "=" can be told from a key with an empty value.
constexpr const char* kNoValue = "<none>";

// Copies the entries in list order, so comparisons also cover order and repeated keys.
Pairs Entries(const KeyValues& list) {
  Pairs out;
  for (int i = 0; i < list.Count(); ++i) {
    const char* key = nullptr;
    const char* value = nullptr;
    EXPECT_EQ(list.Get(i, key, value), 0);
    out.emplace_back(key, value ? value : kNoValue);
  }
  return out;
}

// rc is the entry count of a fresh list after the parse, or -1 for a refused text, which leaves no
// entries.
struct UriCase {
  const char* uri;
  int rc;
  Pairs entries;
};

// The first case gives four pieces and two pairs, so 6. A host without a path still gets an empty
// url, while a leading slash means there is no host. Only the first "=" splits a pair, a later "?"
// separates pairs like "&", and empty pairs are dropped. An empty host, an empty port or a second
// colon is refused.
TEST(KeyValuesUri, PiecesInTheOrderOfTheText) {
  const UriCase cases[] = {
      {"tcp://h:8080/some/path?a=1&b=2",
       6,
       {{"protocol", "tcp"}, {"host", "h"}, {"port", "8080"}, {"url", "/some/path"}, {"a", "1"}, {"b", "2"}}},
      {"/just/path?k=v", 2, {{"url", "/just/path"}, {"k", "v"}}},
      {"h", 2, {{"host", "h"}, {"url", ""}}},
      {"h:99", 3, {{"host", "h"}, {"port", "99"}, {"url", ""}}},
      {"tcp://h", 3, {{"protocol", "tcp"}, {"host", "h"}, {"url", ""}}},
      {"h/p?flag&x=&y=1?z=2", 6,
       {{"host", "h"}, {"url", "/p"}, {"flag", kNoValue}, {"x", ""}, {"y", "1"}, {"z", "2"}}},
      {"/p?a=b=c&&", 2, {{"url", "/p"}, {"a", "b=c"}}},
      {"/p?pct=%%41", 2, {{"url", "/p"}, {"pct", "%%41"}}},  // nothing decoded
      {"a:b:c", -1, {}},
      {"", -1, {}},
      {"tcp://", -1, {}},
      {":x", -1, {}},
      {"h:", -1, {}},
  };
  for (const UriCase& c : cases) {
    KeyValues list;
    EXPECT_EQ(list.scanURI(c.uri), c.rc) << c.uri;
    EXPECT_EQ(Entries(list), c.entries) << c.uri;
  }
}

TEST(KeyValuesUri, ParsesAddBehindExistingEntries) {
  KeyValues list;
  EXPECT_EQ(list.scanURI(nullptr), 0);
  list.Add("first", "1");
  // The entry added before counts too: first, url and a make 3.
  EXPECT_EQ(list.scanURI("/p?a=1"), 3);
  EXPECT_EQ(list.scanURI("a:b:c"), -1);  // a failed parse adds nothing, keeps what was there
  // Adds protocol, host and an empty url to the 3 held. The second url stands beside the first
  // instead of replacing it.
  EXPECT_EQ(list.scanURI("tcp://h2"), 6);
  EXPECT_EQ(Entries(list), (Pairs{{"first", "1"}, {"url", "/p"}, {"a", "1"}, {"protocol", "tcp"},
                                  {"host", "h2"}, {"url", ""}}));
}

TEST(KeyValuesHttp, RequestLineAndHeaderLines) {
  KeyValues list;
  const char head[] = "GET /index HTTP/1.0\r\nHost: example\r\nNoColon\r\nAccept:   */*\r\n\r\n";
  // The length leaves out the terminator that sizeof counts.
  EXPECT_EQ(list.scanXML(head, static_cast<int>(sizeof head - 1)), 0);  // not XML: the text is kept
  // Three words of the request line plus Host and Accept. The line without a colon gives no entry,
  // and the blanks before a value are skipped.
  EXPECT_EQ(list.scanHTTP(), 5);
  EXPECT_EQ(Entries(list), (Pairs{{"Method", "GET"}, {"URI", "/index"}, {"HTTP-Version", "HTTP/1.0"},
                                  {"Host", "example"}, {"Accept", "*/*"}}));
  EXPECT_STREQ(list.Find("Host"), "example");
}

TEST(KeyValuesHttp, UnknownMethodsAndAnEmptyBufferGiveNothing) {
  KeyValues empty;
  EXPECT_EQ(empty.scanHTTP(), 0);
  KeyValues other;
  // 18 is the full length of the text, so the 0 below comes from the unknown method and not from a
  // cut.
  other.scanXML("FETCH / HTTP/1.0\r\n", 18);
  EXPECT_EQ(other.scanHTTP(), 0);
  KeyValues bare;
  bare.scanXML("DELETE", 6);
  // A known method alone is enough: the missing words become empty entries, so there are still
  // three.
  EXPECT_EQ(bare.scanHTTP(), 3);
  EXPECT_EQ(Entries(bare), (Pairs{{"Method", "DELETE"}, {"URI", ""}, {"HTTP-Version", ""}}));
  // Deleting an entry keeps the empty words behind it readable.
  EXPECT_EQ(bare.Delete("Method"), 0);
  EXPECT_EQ(Entries(bare), (Pairs{{"URI", ""}, {"HTTP-Version", ""}}));
}

// Has no rc, because the expected answer is the number of entries.
struct XmlCase {
  const char* text;
  Pairs entries;
};

// A value runs from the opening tag to the first closing tag, so "<a>x<b>y</b></a>" gives a the
// text "x<b>y". Elements that only hold other elements give no entry, nor do self-closing ones.
// Entities are decoded once, turning "&amp;amp;" into "&amp;", and unknown ones stay as they are.
TEST(KeyValuesXml, ElementsWithTextBecomeEntries) {
  const XmlCase cases[] = {
      {"<r><a>1</a><b>2</b></r>", {{"a", "1"}, {"b", "2"}}},
      {"<r><s><a>deep</a></s><b>x</b></r>", {{"a", "deep"}, {"b", "x"}}},
      {"<q>&quot;x&quot;</q>", {{"q", "\"x\""}}},
      {"<e>&lt;&gt;&amp;&apos;&amp;amp;&bogus;</e>", {{"e", "<>&'&amp;&bogus;"}}},
      {"<k></k>", {{"k", ""}}},
      {"<r><s></s></r>", {{"s", ""}}},
      {"<a>x<b>y</b></a>", {{"a", "x<b>y"}}},
      {"<r><s><t/></s></r>", {}},
  };
  for (const XmlCase& c : cases) {
    KeyValues list;
    EXPECT_EQ(list.scanXML(c.text, static_cast<int>(std::strlen(c.text))), static_cast<int>(c.entries.size()))
        << c.text;
    EXPECT_EQ(Entries(list), c.entries) << c.text;
  }
}

TEST(KeyValuesXml, NonXmlAndElementlessTextsKeepTheEntriesHeld) {
  KeyValues list;
  list.Add("k", "v");
  EXPECT_EQ(list.scanXML("plain text", 10), 0);
  // The 1 is the entry added above; the document itself contributes none.
  EXPECT_EQ(list.scanXML("<r><s/></r>", 11), 1);
  EXPECT_EQ(list.scanXML(nullptr, 5), 0);
  EXPECT_EQ(Entries(list), (Pairs{{"k", "v"}}));
}

// A non-empty value is complete as soon as "</" is seen, so "<a>x</" gives an entry and "<a>x<"
// does not. An empty value needs the whole closing tag: "<a></a" gives nothing, "<a></a>" one
// entry.
TEST(KeyValuesXml, CutOffInputsAreReadOnlyWithinTheirLength) {
  // Each input sits at the very end of its own heap block, so a read past
  // the length is caught by the address sanitizer.
  const XmlCase cases[] = {
      {"<a>", {}},        {"<a>x", {}},     {"<a>x<", {}},         {"<a>x</", {{"a", "x"}}},
      {"&am", {}},        {"<", {}},        {"<a>&am", {}},        {"<a>&am</", {{"a", "&am"}}},
      {"<a>&amp", {}},    {"</a", {}},      {"<a", {}},            {"<a></", {}},
      {"<a></a", {}},     {"<a></a>", {{"a", ""}}},
  };
  for (const XmlCase& c : cases) {
    size_t n = std::strlen(c.text);
    // Exactly n bytes without a terminator, so a parser that looked for one would run off the
    // block.
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), c.text, n);
    KeyValues list;
    EXPECT_EQ(list.scanXML(exact.get(), static_cast<int>(n)), static_cast<int>(c.entries.size())) << c.text;
    EXPECT_EQ(Entries(list), c.entries) << c.text;
  }
  // A length shorter than the text: what lies behind it is not read.
  KeyValues list;
  // 8 bytes are just "<a>1</a>", so b must not appear.
  EXPECT_EQ(list.scanXML("<a>1</a><b>2</b>", 8), 1);
  EXPECT_EQ(Entries(list), (Pairs{{"a", "1"}}));
}

TEST(KeyValuesEntries, AddFindFindNextAndDelete) {
  KeyValues list;
  EXPECT_EQ(list.Add("k", "1"), 0);
  EXPECT_EQ(list.Add("other", nullptr), 0);
  EXPECT_EQ(list.Add("k", "2"), 0);
  EXPECT_STREQ(list.Find("k"), "1");
  EXPECT_EQ(list.Find("K"), nullptr);  // keys compare exactly
  int i = 0;
  // The search starts behind index i, skipping the match at 0, and leaves the index found in i.
  EXPECT_STREQ(list.FindNext(i, "k"), "2");
  EXPECT_EQ(i, 2);
  EXPECT_EQ(list.FindNext(i, "k"), nullptr);
  // After the last match i is no longer a valid index, so a loop over matches can stop on it.
  EXPECT_GE(i, list.Count());
  // The null value given to Add reads back as an empty text, not as null.
  EXPECT_STREQ(list.GetValue(1), "");
  EXPECT_EQ(list.GetKey(3), nullptr);
  EXPECT_EQ(list.GetKey(-1), nullptr);
  const char* key = "x";
  const char* value = "y";
  // A failed Get sets both outputs to null instead of leaving the old pointers.
  EXPECT_EQ(list.Get(3, key, value), -1);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(value, nullptr);

  // Delete takes the last match and answers the index it had, whereas Find answers the first
  // match.
  EXPECT_EQ(list.Delete("k"), 2);  // the last one
  EXPECT_EQ(Entries(list), (Pairs{{"k", "1"}, {"other", ""}}));
  EXPECT_EQ(list.Delete("missing"), -1);
  EXPECT_EQ(list.Delete("k"), 0);
  // The entry behind the cut moved down, and its texts with it.
  EXPECT_EQ(Entries(list), (Pairs{{"other", ""}}));
  EXPECT_EQ(list.Add("new", "n"), 0);
  EXPECT_EQ(Entries(list), (Pairs{{"other", ""}, {"new", "n"}}));
  int length = 0;
  const char* uri = nullptr;
  list.GetURI(length, uri);
  // The text comes from new[] and belongs to the caller.
  std::unique_ptr<const char[]> owned(uri);
  // The texts held are joined by "?", then "=" and "&" in turn, whichever are keys: "other", "",
  // "new" and "n" give this odd but exact result.
  EXPECT_STREQ(uri, "other?=new&n");  // exactly the bytes left after the cuts
  EXPECT_EQ(list.Delete("other"), 0);
  EXPECT_EQ(list.Delete("new"), 0);
  EXPECT_EQ(list.Delete("new"), -1);
  EXPECT_EQ(list.Count(), 0);
}

TEST(KeyValuesEntries, DeleteOfParsedEntriesShiftsTheRest) {
  KeyValues list;
  ASSERT_EQ(list.scanURI("tcp://h:1/p?a=1&b=2"), 6);
  EXPECT_EQ(list.Delete("host"), 1);
  // a was at index 4 and moved to 3 when host went.
  EXPECT_EQ(list.Delete("a"), 3);
  EXPECT_EQ(Entries(list), (Pairs{{"protocol", "tcp"}, {"port", "1"}, {"url", "/p"}, {"b", "2"}}));
}

TEST(KeyValuesEntries, ExtraNamesHaveNegativePositions) {
  KeyValues list;
  EXPECT_EQ(list.addAdditional("protocol", 8), -1);
  // "protocol" and its terminator take 9 bytes, so the next name starts at offset 9 and is
  // answered as -(9 + 1) = -10; offset 0 gives -1.
  EXPECT_EQ(list.addAdditional("host", 4), -10);
  EXPECT_EQ(list.addAdditional("protocol", 8), -1);  // a name held is used again
  EXPECT_EQ(list.addAdditional("x", 0), -1);
}

TEST(KeyValuesWrite, ElementsQueryTextAndEscapes) {
  KeyValues list;
  list.Add("k", "v");
  char* out = nullptr;
  int length = 0;
  EXPECT_EQ(list.writeXML(out, length), 0);
  std::unique_ptr<char[]> owned(out);
  // Eight characters plus the terminator, unlike the length from GetURI below, which leaves the
  // terminator out.
  EXPECT_EQ(length, 9);
  EXPECT_STREQ(out, "<k>v</k>");

  char* encoded = nullptr;
  const char* plain = "nothing";
  // Text without markup comes back as the same pointer and nothing is allocated. Otherwise the
  // result is a new array, also stored in encoded, which the caller frees.
  EXPECT_EQ(KeyValues::encodeXML(plain, &encoded), plain);
  EXPECT_EQ(encoded, nullptr);
  const char* result = KeyValues::encodeXML("a<b>&\"'", &encoded);
  std::unique_ptr<char[]> ownedEncoded(encoded);
  EXPECT_EQ(result, encoded);
  EXPECT_STREQ(result, "a&lt;b&gt;&amp;&quot;&apos;");

  KeyValues empty;
  const char* uri = "x";
  EXPECT_EQ(empty.GetURI(length, uri), nullptr);
  EXPECT_EQ(uri, nullptr);
  EXPECT_EQ(length, 0);
  KeyValues query;
  // Not XML, so the text is kept and becomes the part before the "?".
  query.scanXML("path", 4);
  query.Add("a", "1");
  query.Add("b", "2");
  query.GetURI(length, uri);
  std::unique_ptr<const char[]> ownedUri(uri);
  EXPECT_STREQ(uri, "path?a=1&b=2");
  EXPECT_EQ(length, 12);
}

// Keys are escaped as well as values, as "k<>" shows. A value that already reads "&amp;" has its
// ampersand escaped again, or it would come back as "&".
TEST(KeyValuesWrite, WrittenValuesComeBackExactly) {
  // Values that hold markup must not turn into other entries.
  const Pairs added = {{"a", "<b>x</b>"}, {"amp", "&"}, {"lit", "&amp;"}, {"q", "\"it's\""},
                       {"empty", ""},     {"k<>", "v"}};
  KeyValues list;
  for (const auto& [k, v] : added) list.Add(k.c_str(), v.c_str());
  char* out = nullptr;
  int length = 0;
  ASSERT_EQ(list.writeXML(out, length), 0);
  std::unique_ptr<char[]> owned(out);
  EXPECT_EQ(static_cast<int>(std::strlen(out)) + 1, length);
  // writeXML gives elements side by side, so a root is put around them; it holds no text of its
  // own and adds no entry.
  std::string doc = std::string("<r>") + out + "</r>";
  KeyValues back;
  EXPECT_EQ(back.scanXML(doc.c_str(), static_cast<int>(doc.size())), static_cast<int>(added.size()));
  EXPECT_EQ(Entries(back), added);
}

}  // namespace
