// The symbol table: the hash over signed bytes, tags with scopes, the
// newest of equal symbols first, removal, class symbols and printing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqlvalue.h"
#include "oql/test/oql_test_util.h"

namespace {

// A class type as the dictionary work will make them.
struct FakeClass : NxOqlType {
  explicit FakeClass(const char* n) : NxOqlType(NxString(n), NxString("class")) {}
  // This override is what sets the type apart from the builtin ones when the table looks for class
  // symbols.
  int isClass() const override { return 1; }
};

// A handle that holds nothing and counts the live ones.
struct CountedHandle : NxOqlBaseTypeHandle {
  // The counter belongs to the caller and must outlive the handle, since the destructor writes to
  // it again.
  explicit CountedHandle(int* alive)
      : NxOqlBaseTypeHandle(nullptr, Nx4B_T, nullptr, nullptr, 0), alive_(alive) {
    ++*alive_;
  }
  ~CountedHandle() override { --*alive_; }
  int* alive_;
};

// Each test gets its own fixture, so counts and errors start fresh. The table is declared last
// because it takes the addresses of the other two members; it is built after them and destroyed
// before them.
class SymTabTest : public ::testing::Test {
 protected:
  NxOqlTypeSys types;
  NxOqlErrorMgr errors;
  NxSymTab table{&types, &errors};
  NxOqlType* Long() { return types.Builtin(OQL_T_LONG); }
};

TEST(SymTabHash, HashesSignedBytes) {
  EXPECT_EQ(NxSymTab::Hash(""), 0);
  EXPECT_EQ(NxSymTab::Hash("a"), 97);
  // The value fits doubling the hash before mixing in the next byte: 97 * 2 = 194, and 194 ^ 98 =
  // 160.
  EXPECT_EQ(NxSymTab::Hash("ab"), 160);
  // 0x80 is -128 as a signed byte: (0 ^ -128) & 0x3FFF = 16256, modulo 1009.
  EXPECT_EQ(NxSymTab::Hash("\x80"), 16256 % 1009);
  // As a signed byte 0xFF is -1, so the mask leaves all 14 bits set: 16383 modulo 1009 is 239.
  // Read as unsigned it would give 255.
  EXPECT_EQ(NxSymTab::Hash("\xFF"), 0x3FFF % 1009);
}

TEST_F(SymTabTest, TagsWithScopesStayApart) {
  NxSymbol* plain = table.InstallSymbol("name", Long(), 0, 0);
  // A symbol may be installed without a type; the null pointer is accepted here.
  NxSymbol* scoped = table.InstallSymbol("name", nullptr, 3, 0);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(scoped, nullptr);
  EXPECT_NE(plain, scoped);
  EXPECT_EQ(table.FindSymbol("name", 0), plain);
  EXPECT_EQ(table.FindSymbol("name", 3), scoped);
  // The scope must match exactly. A lookup in scope 1 does not fall back to the symbol in scope 0.
  EXPECT_EQ(table.FindSymbol("name", 1), nullptr);
  EXPECT_EQ(scoped->scope, 3);
  // Installing again without alwaysNew gives the symbol that is there.
  EXPECT_EQ(table.InstallSymbol("name", nullptr, 3, 0), scoped);
  EXPECT_EQ(table.symbolCount, 2);
  EXPECT_EQ(plain->table, &table);
}

// With alwaysNew set, an equal tag and scope still makes a second symbol. Lookup gives the newest
// one, while first and last keep the order of installation.
TEST_F(SymTabTest, AlwaysNewIsFoundFirst) {
  NxSymbol* one = table.InstallSymbol("s", Long(), 0, 1);
  NxSymbol* two = table.InstallSymbol("s", Long(), 0, 1);
  EXPECT_NE(one, two);
  EXPECT_EQ(table.FindSymbol("s", 0), two);
  EXPECT_EQ(table.symbolCount, 2);
  EXPECT_EQ(table.first, one);
  EXPECT_EQ(table.last, two);
  // Removing takes the newest; the older one is found again.
  EXPECT_EQ(table.RemoveSymbol("s", 0), 0);
  EXPECT_EQ(table.FindSymbol("s", 0), one);
  // Removal has to repair both the lookup and the order list: last moves back to the older symbol,
  // whose orderNext becomes null again.
  EXPECT_EQ(table.last, one);
  EXPECT_EQ(table.first->orderNext, nullptr);
}

TEST_F(SymTabTest, RemovingAnAbsentSymbolRecordsIt) {
  table.InstallSymbol("y", Long(), 0, 0);
  EXPECT_EQ(table.RemoveSymbol("x", 0), ERR_OQL_SYMBOLTABLE);
  // The tag y exists, but only in scope 0, so removing it from scope 4 fails like an unknown tag.
  // Each failure adds one error and leaves the table as it was.
  EXPECT_EQ(table.RemoveSymbol("y", 4), ERR_OQL_SYMBOLTABLE);
  ASSERT_EQ(errors.count, 2);
  EXPECT_EQ(errors[0]->code, ERR_OQL_SYMBOLTABLE);
  EXPECT_STREQ(errors[0]->text.StrGet(), "removing symbol x from symboltable");
  EXPECT_EQ(table.symbolCount, 1);
}

// Removes the middle, then the head, then the only remaining symbol, so each way of relinking the
// order list is covered, including both ends becoming null.
TEST_F(SymTabTest, RemovesFromTheMiddleOfTheOrder) {
  NxSymbol* a = table.InstallSymbol("a", Long(), 0, 0);
  table.InstallSymbol("b", Long(), 0, 0);
  NxSymbol* c = table.InstallSymbol("c", Long(), 0, 0);
  EXPECT_EQ(table.RemoveSymbol("b", 0), 0);
  EXPECT_EQ(a->orderNext, c);
  EXPECT_EQ(table.RemoveSymbol("a", 0), 0);
  EXPECT_EQ(table.first, c);
  EXPECT_EQ(table.RemoveSymbol("c", 0), 0);
  EXPECT_EQ(table.first, nullptr);
  EXPECT_EQ(table.last, nullptr);
  EXPECT_EQ(table.symbolCount, 0);
}

TEST_F(SymTabTest, ClassSymbolsInInstallationOrder) {
  // A null argument starts the search at the front, and passing the last result continues behind
  // it. The same call on an empty table gives null.
  EXPECT_EQ(table.GetSymbolIsClass(nullptr), nullptr);
  EXPECT_EQ(table.CountSymbolIsClass(nullptr), 0);
  FakeClass person("Person"), address("Address");
  table.InstallSymbol("x", Long(), 0, 0);
  NxSymbol* p = table.InstallSymbol("Person", &person, 0, 0);
  // A symbol with a null type lies between the two classes, so the search must check for null
  // before it asks the type whether it is a class.
  table.InstallSymbol("y", nullptr, 0, 0);
  NxSymbol* a = table.InstallSymbol("Address", &address, 0, 0);
  EXPECT_EQ(table.CountSymbolIsClass(nullptr), 2);
  EXPECT_EQ(table.GetSymbolIsClass(nullptr), p);
  EXPECT_EQ(table.GetSymbolIsClass(p), a);
  EXPECT_EQ(table.GetSymbolIsClass(a), nullptr);
  // The class types are locals while the table belongs to the fixture, so the symbols naming them
  // are dropped before the types go out of scope.
  table.Clear();
  EXPECT_EQ(table.CountSymbolIsClass(nullptr), 0);
  EXPECT_EQ(table.FindSymbol("Person", 0), nullptr);
}

TEST_F(SymTabTest, PrintsEverySymbolInOrder) {
  table.InstallSymbol("x", Long(), 0, 0);
  table.InstallSymbol("x.name", types.Builtin(OQL_T_STRING), 2, 0);
  oqltest::Printer p;
  table.PrintOn(p.console);
  // The comparison is byte for byte: the inner header lines end in \n alone, while the header's
  // last rule and each symbol line end in \r\n.
  EXPECT_EQ(p.capture.out,
            "\nsymboltable\n-----------\nscope tag\ttype\n--------------------\r\n"
            "0: \"x\"\t\"long\r\n"
            "2: \"x.name\"\t\"string\r\n");
}

TEST_F(SymTabTest, SymbolsOwnTheirValuesAndHandles) {
  int handles = 0;
  NxSymbol* s = table.InstallSymbol("v", Long(), 0, 0);
  long long eight = 8;
  s->SetValue(new NxOqlDirectValue(&eight, sizeof eight));
  // Setting the value already held must not delete it first, or the read on the next line would
  // use freed memory.
  s->SetValue(s->value);  // the same value stays
  EXPECT_EQ(*static_cast<long long*>(s->value->GetValue()), 8);
  s->SetValue(new NxOqlStringValue(NxString("text")));
  EXPECT_STREQ(static_cast<NxString*>(s->value->GetValue())->StrGet(), "text");
  EXPECT_EQ(s->value->GetValueSize(), static_cast<int>(sizeof(NxString)));
  s->SetQuery(new CountedHandle(&handles));
  s->SetQuery(new CountedHandle(&handles));
  // Two handles were made and one is left: the second SetQuery deleted the first handle, and the
  // symbol owns the new one.
  EXPECT_EQ(handles, 1);
  NxSymbol* cast = table.InstallSymbol("(Person)v", Long(), 0, 0);
  cast->sourceSymbol = s;
  // The cast symbol is now reachable both from the table and from the derived list of s, and it
  // points back to s. Clear has to cope with these cross links.
  s->derived.Insert(new SymObj(cast), VLIST_BACK);
  s->SetTag("w");
  EXPECT_STREQ(s->tag, "w");
  s->SetOriType(types.Builtin(OQL_T_INT));
  EXPECT_EQ(s->savedType, types.Builtin(OQL_T_INT));
  table.Clear();
  // Clearing the table destroys the symbols along with what they own, so the last handle is gone
  // too.
  EXPECT_EQ(handles, 0);
}

TEST_F(SymTabTest, DirectValuesCopyTheirBytes) {
  const char bytes[3] = {1, 2, 3};
  NxOqlDirectValue v(bytes, 3);
  NxOqlDirectValue copy(v);
  // The write goes to the original after the copy was made. The copy still reads 1, which shows
  // that the two do not share a buffer.
  static_cast<char*>(v.GetValue())[0] = 9;
  EXPECT_EQ(static_cast<char*>(copy.GetValue())[0], 1);
  EXPECT_EQ(copy.GetValueSize(), 3);
}

TEST(SymbolDeathTest, NullTypeEndsTheProcess) {
  // In this style gtest starts the test program again for the death check, so the child runs this
  // test from its beginning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct rlimit noCore = {0, 0};
  // The process is expected to abort, and a core size limit of 0 keeps it from leaving a core
  // file.
  setrlimit(RLIMIT_CORE, &noCore);
  // The constructor takes a null type without complaint; the check sits in SetType. EXPECT_DEATH
  // then looks for the pattern in what the dying process wrote to stderr.
  NxSymbol s("t", nullptr, nullptr, 0);
  EXPECT_DEATH(s.SetType(nullptr), "type != 0");
}

}  // namespace
