// OQL classes built from the test schema's dictionary: members by kind,
// member ids across the superclasses, inheritance, and one class per
// description within a query.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxbase.h"
#include "inc/nxobjid.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/test/oql_schema.h"
#include "oql/test/parse_test_util.h"

namespace {

class OqlClasses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(schema.result(), 0) << schema.failed(); }

  // The class of that name, made through the tree as a query names it.
  NxOqlClass* Class(const char* name) {
    // Starts as null so that a class that could not be made is returned as null; the tests check
    // for that before using it.
    NxOqlType* t = nullptr;
    p->tree.MakeClass(name, &t, nullptr);
    return t != nullptr ? t->cast2NxOqlClass() : nullptr;
  }
  std::string MemberTypeName(NxOqlType* cls, const char* member) {
    NxOqlType* t = cls->FindMemberType(NxString(member));
    if (t == nullptr) return "(null)";
    return t->isClass() ? t->kindName.StrGet() : t->name.StrGet();
  }

  // Has to stay above p, whose initializer already asks the schema for its dictionary. The parse
  // is thus made before SetUp checks the schema's result.
  oqltest::OqlSchema schema;
  std::unique_ptr<oqltest::Parse> p = std::make_unique<oqltest::Parse>(schema.dict());
};

TEST_F(OqlClasses, PersonMembersByKind) {
  NxOqlClass* person = Class("Person");
  ASSERT_NE(person, nullptr);
  // The two names differ for a class: name carries the parentheses, kindName is the bare name.
  EXPECT_STREQ(person->name.StrGet(), "Person()");
  EXPECT_STREQ(person->kindName.StrGet(), "Person");
  EXPECT_TRUE(person->isReadyToUse());
  EXPECT_EQ(person->TypeOk(), 1);
  struct Row {
    const char* member;
    int index;
    const char* type;
  };
  // The seal (position 3) has no OQL type: it is left out and birthday
  // keeps its own position.
  const Row rows[] = {{"name", 0, "name : string"},      {"age", 1, "age : long"},
                      {"rank", 2, "rank : short"},       {"birthday", 4, "birthday : NxDate"},
                      {"spouse", 5, "spouse : Person"},  {"children", 6, "children : set<Person>"},
                      {"address", 7, "address : Address"}, {"scores", 8, "scores : set<long>"}};
  // Fatal, because the loop indexes both the rows and the members up to 8.
  ASSERT_EQ(person->GetBaseTypeCount(), 8);
  for (int i = 0; i < 8; ++i) {
    const NxOqlMember* m = person->GetBaseType(i)->cast2NxOqlMember();
    ASSERT_NE(m, nullptr) << i;
    EXPECT_STREQ(m->memberName.StrGet(), rows[i].member);
    // The index is the position in the class description, not the place in this list: birthday is
    // entry 3 here but has index 4.
    EXPECT_EQ(m->GetMemberIndex(), rows[i].index) << rows[i].member;
    EXPECT_STREQ(m->name.StrGet(), rows[i].type);
    ASSERT_NE(m->GetMemberDesc(), nullptr);
  }
  EXPECT_EQ(person->FindMember(NxString("seal")), nullptr);
  // A reference is typed by the class under construction itself.
  EXPECT_EQ(person->FindMemberType(NxString("spouse")), person);
  EXPECT_EQ(person->FindMemberType(NxString("children"))->GetBaseType(0), person);
  NxOqlType* address = person->FindMemberType(NxString("address"));
  ASSERT_TRUE(address != nullptr && address->isClass());
  EXPECT_EQ(MemberTypeName(address, "city"), "string");
}

TEST_F(OqlClasses, EachClassIsBuiltOncePerQuery) {
  NxOqlClass* person = Class("Person");
  NxOqlClass* employee = Class("Employee");
  NxOqlClass* company = Class("Company");
  ASSERT_TRUE(person != nullptr && employee != nullptr && company != nullptr);
  EXPECT_EQ(Class("Person"), person);
  EXPECT_EQ(employee->GetSuperClass(0), person);
  // Compares pointers: a class reached through a member must be the very object that was made by
  // name. For employer the order is reversed, as Employee is built before Company is asked for by
  // name.
  EXPECT_EQ(company->FindMemberType(NxString("boss")), person);
  EXPECT_EQ(employee->FindMemberType(NxString("employer")), company);
  // Pointer checks would miss a duplicate that nobody refers to, so the registry is counted as
  // well.
  int persons = 0;
  for (NxOqlTypeListElem* e = p->types.registry.head; e != nullptr; e = e->next) {
    persons += e->type->isClass() && std::string(e->type->kindName.StrGet()) == "Person";
  }
  EXPECT_EQ(persons, 1);
  // A new query builds its own.
  p = std::make_unique<oqltest::Parse>(schema.dict());
  EXPECT_NE(Class("Person"), nullptr);
}

// A symbol named like a class that holds no class (a variable, a literal's
// text) is neither taken as the class nor retyped by it.
TEST_F(OqlClasses, OnlyClassSymbolsFindAClass) {
  // Installed before any class is built, so the name is already taken when Employee needs its
  // superclass Person.
  NxSymbol* plain =
      p->tree.symbolTable->InstallSymbol("Person", p->types.Builtin(OQL_T_STRING), 0, 1);
  ASSERT_NE(plain, nullptr);
  NxOqlClass* employee = Class("Employee");
  ASSERT_NE(employee, nullptr);
  NxOqlClass* person = employee->GetSuperClass(0);
  ASSERT_NE(person, nullptr);
  EXPECT_STREQ(person->kindName.StrGet(), "Person");
  EXPECT_EQ(plain->type, p->types.Builtin(OQL_T_STRING));
  // Asking by name must also pass over the string symbol and arrive at the class that Employee
  // brought in.
  EXPECT_EQ(Class("Person"), person);
  EXPECT_EQ(plain->type, p->types.Builtin(OQL_T_STRING));
}

// Extents remove their class's symbol again; the class is still the one
// of the query.
TEST_F(OqlClasses, ExtentsReuseTheQuerysClasses) {
  p = std::make_unique<oqltest::Parse>(schema.dict());
  // Person is needed here in several ways: as the element of PersonExtent, as superclass of
  // Employee and as the type of spouse. Still only one may be registered.
  ASSERT_EQ(p->Run("select x from x in PersonExtent where x in EmployeeExtent and x.spouse in "
                   "PersonExtent"),
            0);
  EXPECT_EQ(p->errors.count, 0);
  int persons = 0;
  for (NxOqlTypeListElem* e = p->types.registry.head; e != nullptr; e = e->next) {
    persons += e->type->isClass() && std::string(e->type->kindName.StrGet()) == "Person";
  }
  EXPECT_EQ(persons, 1);
  NxOqlClass* person = Class("Person");
  ASSERT_NE(person, nullptr);
  // The null pointer only selects the overload of Make by the type it is to build; the same goes
  // for the tuple and struct calls.
  NxOqlSet* people = p->types.Make(static_cast<NxOqlSet*>(nullptr), person);
  EXPECT_STREQ(people->name.StrGet(), "set<Person>");
  NxOqlTuple* spouse = p->types.Make(static_cast<NxOqlTuple*>(nullptr), person, NxString("who"));
  EXPECT_STREQ(spouse->name.StrGet(), "who : Person");
}

TEST_F(OqlClasses, MembersThroughTheSuperclasses) {
  NxOqlClass* employee = Class("Employee");
  NxOqlClass* person = Class("Person");
  ASSERT_TRUE(employee != nullptr && person != nullptr);
  EXPECT_EQ(MemberTypeName(employee, "salary"), "double");
  EXPECT_EQ(MemberTypeName(employee, "age"), "long");
  EXPECT_EQ(MemberTypeName(employee, "nothing"), "(null)");

  // Person's members come first: 9 positions, the seal included.
  struct Row {
    const char* member;
    int rc;
    int id;
  };
  // Inherited positions count first: Person fills 0 to 8, so salary is 9 + 0 and employer 9 + 1.
  // For an unknown name the call returns 1 and leaves 11 in id, the number of positions passed
  // over.
  const Row rows[] = {{"salary", 0, 9}, {"employer", 0, 10}, {"age", 0, 1}, {"nothing", 1, 11}};
  for (const Row& r : rows) {
    int id = 0;
    EXPECT_EQ(employee->GetAbsoluteMemberId(NxString(r.member), id), r.rc) << r.member;
    EXPECT_EQ(id, r.id) << r.member;
  }

  NxClassId queried;
  NxClassId declaring;
  // Starts with a value that neither call is expected to give, so 1 and later -1 must have been
  // written by GetMemberData.
  int index = 7;
  ASSERT_EQ(employee->GetMemberData(NxString("age"), queried, declaring, index), 0);
  // The ids are compared through their != operator, so 0 means equal.
  EXPECT_EQ(queried != *employee->GetClassId(), 0);
  EXPECT_EQ(declaring != *person->GetClassId(), 0);
  // Shows that the two ids differ; otherwise the checks above could pass with queried and
  // declaring class mixed up.
  EXPECT_NE(*person->GetClassId() != *employee->GetClassId(), 0);
  EXPECT_EQ(index, 1);
  // Failure is -1 here, unlike GetAbsoluteMemberId, which returns 1 for an unknown member.
  EXPECT_EQ(employee->GetMemberData(NxString("nothing"), queried, declaring, index), -1);
  EXPECT_EQ(index, -1);
}

TEST_F(OqlClasses, PrintedTypes) {
  NxOqlClass* person = Class("Person");
  ASSERT_NE(person, nullptr);
  NxOqlType* name = person->GetBaseType(0);
  NxOqlType* children = person->FindMemberType(NxString("children"));
  NxOqlType* pair = p->types.Make(static_cast<NxOqlTuple*>(nullptr), children, NxString("kids"));
  NxOqlStruct* both = p->types.Make(static_cast<NxOqlStruct*>(nullptr));
  both->AddBaseType(pair, VLIST_BACK);
  // The text is gathered in a local console and returned by value, so it outlives both console
  // objects.
  auto printed = [](const NxOqlType* t) {
    oqltest::LineConsole lines;
    NxOqlConsole console(&lines);
    t->PrintOn(console);
    return lines.out;
  };
  // The ids of types made during the query are read from the objects, so the expected text does
  // not depend on the order of creation. The builtin long is expected with the fixed id 14.
  auto id = [](const NxOqlType* t) { return std::to_string(t->typeId); };
  EXPECT_EQ(printed(person), "class type  Person() with id " + id(person) + "\n   classDesc: \n");
  EXPECT_EQ(printed(name),
            "identity member name : string with id " + id(name) + "\n   memberIndex: 0\n");
  EXPECT_EQ(printed(children), "collection type set<Person> with id " + id(children) + "\n");
  EXPECT_EQ(printed(pair), "tuple type kids : set<Person> with id " + id(pair) + "\n");
  EXPECT_EQ(printed(both), "struct type struct(kids : set<Person>) with id " + id(both) + "\n");
  EXPECT_EQ(printed(p->types.Builtin(OQL_T_LONG)), "basic type long with id 14\n");
}

TEST_F(OqlClasses, Inheritance) {
  NxOqlClass* person = Class("Person");
  NxOqlClass* employee = Class("Employee");
  NxOqlClass* company = Class("Company");
  ASSERT_TRUE(person != nullptr && employee != nullptr && company != nullptr);
  EXPECT_EQ(person->isSuperClassOf(employee), 1);
  EXPECT_EQ(employee->isSuperClassOf(person), 0);
  // The relation is reflexive: a class counts as its own superclass, so callers needing a strict
  // one must compare the pointers too.
  EXPECT_EQ(person->isSuperClassOf(person), 1);
  EXPECT_EQ(employee->isSubClassOf(person), 1);
  EXPECT_EQ(person->isSubClassOf(employee), 0);
  EXPECT_EQ(person->isSuperClassOf(company), 0);
  // A type that is no class gives 0 and needs no check beforehand.
  EXPECT_EQ(person->isSuperClassOf(p->types.Builtin(OQL_T_LONG)), 0);
  EXPECT_EQ(employee->GetNumberOfSuperClasses(), 1);
  ASSERT_EQ(person->GetNumberOfDerivedClasses(), 1);
  EXPECT_EQ(person->GetDerivedClass(0), employee);
  // An index past the last derived class gives null.
  EXPECT_EQ(person->GetDerivedClass(1), nullptr);
}

}  // namespace
