// Generic queries: conditions named by member, checked against a class
// with a member of each kind (a plain int, an array of 4, a set of ints, a
// reference, a set of references, an embedded class and a member inherited
// from a base class), the records they write, and the classes and members
// that cannot be found.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/query/query_test_util.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::Bytes;
using nxtest::LinkDict;
using nxtest::QueueBytes;

// The order in which SetUp adds Owner's members fixes the positions the tests check: age 0, scores
// 1, numbers 2, ref 3, refs 4, point 5. Inserting a member in between shifts the expected indexes
// below. The class numbers (Point 100, Owner 110, Base 120) are checked too.
class GenericQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    point = dict.Add(new NxMetaNonPersClass(), "Point", 100);
    dict.Basic(point, "x", NxINT_T);
    NxMetaPersClass* target = dict.PersClass("Target", 101);
    dict.Basic(target, "id", NxINT_T);
    auto* ref = dict.Add(new NxMetaOnDemand(), "TargetRef", 102);
    NxString targetName("Target");
    // The reference type names its target class by link name, and refs below names TargetRef in
    // the same way, so the set reaches Target in two steps.
    ref->SetLinkName(targetName);
    auto* numbers = dict.Add(new NxMetaTypeSet(), "Numbers", 103);
    numbers->SetTypeId(static_cast<u8>(NxINT_T));
    auto* refs = dict.Add(new NxMetaOnDemandSet(), "TargetRefs", 106);
    NxString refName("TargetRef");
    refs->SetLinkName(refName);

    base = dict.PersClass("Base", 120);
    dict.Basic(base, "inherited", NxINT_T);
    owner = dict.PersClass("Owner", 110);
    // Base is attached by name. Its member can then be named in a query on Owner, but keeps class
    // 120 and its own position 0 there.
    dict.Base(owner, "Base");
    dict.Basic(owner, "age", NxINT_T);
    // The four items matter to the table below: a write of 4 values fits this member and no other,
    // and one of 3 values fits none.
    dict.Basic(owner, "scores", NxINT_T, NxARRAYMODIFIER)->SetNumArrItems(4);
    dict.Member<NxContainerMember>(owner, "numbers", "Numbers");
    dict.Member<NxOnDemandMember>(owner, "ref", "TargetRef");
    dict.Member<NxContainerMember>(owner, "refs", "TargetRefs");
    dict.Member<NxNonPersClassMember>(owner, "point", "Point");
    // Prepare runs after the base and all the members have been added; the tests use Owner only in
    // this prepared state.
    ASSERT_EQ(owner->Prepare(), 0);
  }

  LinkDict dict;
  NxMetaNonPersClass* point = nullptr;
  NxMetaPersClass* base = nullptr;
  NxMetaPersClass* owner = nullptr;
};

TEST_F(GenericQuery, EachConditionSuitsOnlyTheMembersItCanCompare) {
  using Write = std::function<int(NxGenericQuery&, const NxString&)>;
  // The pointer is typed so that the call picks the overload for an object reference. The
  // sub-query row casts its null to NxQuery* for the same reason. With null arguments, the result
  // depends on the kind of member and not on a target.
  const NxObject* none = nullptr;
  const int values[4] = {1, 2, 3, 4};
  const struct {
    const char* what;
    Write write;
  } writes[] = {
      {"Set(5)", [](NxGenericQuery& q, const NxString& m) { return q.Set(m, 5); }},
      {"both compare operators 0",
       [](NxGenericQuery& q, const NxString& m) { return q.Set(m, 5, 0, 1, 0); }},
      {"with a count operator",
       [](NxGenericQuery& q, const NxString& m) { return q.Set(m, 5, NxCMP_EQ, 2, NxCMP_GTE); }},
      {"4 values",
       [&](NxGenericQuery& q, const NxString& m) {
         // SetValue works on the member that SetMember selected, so a failed selection is returned
         // at once instead of being hidden by the result of SetValue.
         const int rc = q.SetMember(m);
         return rc < 0 ? rc : q.SetValue(NxINT_T, 4, values, NxCMP_EQ, 1, 0);
       }},
      {"3 values",
       [&](NxGenericQuery& q, const NxString& m) {
         const int rc = q.SetMember(m);
         return rc < 0 ? rc : q.SetValue(NxINT_T, 3, values, NxCMP_EQ, 1, 0);
       }},
      {"a sub-query",
       [](NxGenericQuery& q, const NxString& m) {
         return q.Set(m, static_cast<NxQuery*>(nullptr), 1, 0);
       }},
      {"a reference", [&](NxGenericQuery& q, const NxString& m) { return q.Set(m, none, 1, 0); }},
      {"a reference counted",
       [&](NxGenericQuery& q, const NxString& m) { return q.Set(m, none, 1, NxCMP_GTE); }},
      {"Count", [](NxGenericQuery& q, const NxString& m) { return q.Count(m, 2, NxCMP_GTE); }},
      {"SortBy",
       [](NxGenericQuery& q, const NxString& m) {
         return q.SortBy(m, NxSORT_FORWARD, -1, -1, 0);
       }},
  };
  const char* members[] = {"age", "scores", "numbers", "ref", "refs", "point", "inherited"};
  // Short names keep the table readable. For example, the row "a reference counted" gives U for
  // ref, which holds a single reference, 0 for refs, which can be counted, and T for the members
  // that hold no references.
  constexpr int T = ERR_NX_GENQRY_TYPE_MISMATCH;
  constexpr int U = ERR_NX_GENQRY_WRONG_USAGE;
  // Rows: the writes above; columns: the members in that order.
  const int expected[][7] = {
      {0, 0, U, T, T, T, 0},  // Set(5)
      {U, U, U, T, T, T, U},  // both compare operators 0
      {U, 0, 0, T, T, T, U},  // with a count operator
      {T, 0, T, T, T, T, T},  // 4 values
      {T, T, T, T, T, T, T},  // 3 values
      {T, T, T, 0, 0, 0, T},  // a sub-query
      {T, T, T, 0, U, T, T},  // a reference
      {T, T, T, U, 0, T, T},  // a reference counted
      {U, U, 0, U, 0, U, U},  // Count
      {0, 0, U, U, U, U, 0},  // SortBy
  };
  for (size_t w = 0; w < std::size(writes); ++w) {
    for (size_t m = 0; m < std::size(members); ++m) {
      // Each pair gets a new query, so the result and the emptiness check depend on this one write
      // alone.
      NxGenericQuery q(&dict, NxString("Owner"));
      const int rc = writes[w].write(q, NxString(members[m]));
      EXPECT_EQ(rc, expected[w][m]) << writes[w].what << " on " << members[m];
      if (rc < 0) {
        // A refused condition must leave no partial record in the queue.
        EXPECT_TRUE(q.IsEmpty()) << writes[w].what << " on " << members[m];
      }
    }
  }
}

// Three conditions are read back as five records, since a boolean record stands between
// neighbours: age, boolean, inherited, boolean, numbers. Each read takes the operation with
// NextOperation first and then calls the getter that suits the record.
TEST_F(GenericQuery, ARecordCarriesTheDeclaringClassAndTheMembersPosition) {
  NxGenericQuery q(&dict, NxString("Owner"), NxINFIX, 1);
  ASSERT_EQ(q.Set(NxString("age"), 5), 0);
  ASSERT_EQ(q.Set(NxString("inherited"), 6), 0);
  ASSERT_EQ(q.Count(NxString("numbers"), 2, NxCMP_GT), 0);
  NxOpId op = 0;
  NxClassId cid;
  // countCmp starts at 9, so the later check for 0 shows that GetMember wrote it.
  u16 index = 0, elements = 0, cmp = 0, countCmp = 9;
  char type = 0;
  u32 count = 0;
  void* value = nullptr;
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp), 0);
  // GetMember hands out the value as a byte array that the caller must release. This happens
  // before the next GetMember overwrites the pointer.
  delete[] static_cast<u8*>(value);
  EXPECT_EQ(cid.classNumber, 110);
  EXPECT_EQ(index, 0);  // age: Owner's first member
  EXPECT_EQ(type, NxINT_T);
  EXPECT_EQ(elements, 1);
  EXPECT_EQ(cmp, NxCMP_EQ);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(countCmp, 0);

  u8 andByte = 0;
  ASSERT_EQ(q.NextOperation(op), 0);
  // The boolean byte is read only to move on to the next condition; its value is not checked.
  ASSERT_EQ(q.GetBoolOp(andByte), 0);
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp), 0);
  delete[] static_cast<u8*>(value);
  EXPECT_EQ(cid.classNumber, 120) << "the base class declares it";
  EXPECT_EQ(index, 0);

  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetBoolOp(andByte), 0);
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp), 0);
  // Until this call the pointer still held the address of the array released above, so null here
  // means that GetMember set it.
  EXPECT_EQ(value, nullptr) << "a count condition on a set of values has no value";
  EXPECT_EQ(index, 2);
  EXPECT_EQ(type, NxINT_T);
  // No value is compared in a count condition, so the operator is NxCMP_ANY, and the 2 and
  // NxCMP_GT passed to Count come back as count and countCmp.
  EXPECT_EQ(cmp, NxCMP_ANY);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(countCmp, NxCMP_GT);
}

TEST_F(GenericQuery, ASubQueryConditionChainsItsQuery) {
  NxGenericQuery q(&dict, NxString("Owner"), NxINFIX, 1);
  // The outer query has number 1 and this one number 2, which is the number Find looks up once the
  // condition has chained it.
  NxGenericQuery* sub = new NxGenericQuery(&dict, NxString("Point"), NxINFIX, 2);
  ASSERT_EQ(sub->Set(NxString("x"), 3), 0);
  ASSERT_EQ(q.Set(NxString("point"), sub, 1, 0), 0);
  EXPECT_EQ(q.Find(2), sub);
  NxOpId op = 0;
  NxClassId subClass, cid;
  u16 index = 0, countCmp = 0;
  u32 count = 0;
  NxQuery* found = nullptr;
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetSubQuery(subClass, cid, index, found, count, countCmp), 0);
  EXPECT_EQ(found, sub);
  EXPECT_EQ(subClass.classNumber, 100) << "the sub-query's class";
  // point follows age, scores, numbers, ref and refs, which makes its position 5.
  EXPECT_EQ(index, 5);
  // sub was made with new and the test has no delete for it. The call comes last because the
  // checks above still use the pointer.
  q.FreeSubQueries();
}

// A constructor returns no code, so a missing class shows up at the first call that needs it. A
// failed look-up by name or id gives ERR_NX_NO_CLASSDESC; a null handle or a type that is no class
// gives ERR_NX_GENQRY_NO_CLASSDESC.
TEST_F(GenericQuery, UnknownClassesAndMembersAreReportedByTheFirstCondition) {
  NxGenericQuery unknown(&dict, NxString("Nobody"));
  EXPECT_EQ(unknown.Set(NxString("age"), 5), ERR_NX_NO_CLASSDESC);
  NxGenericQuery unknownId(&dict, NxClassId(999, 0));
  EXPECT_EQ(unknownId.Set(NxString("age"), 5), ERR_NX_NO_CLASSDESC);
  NxGenericQuery noClass(static_cast<NxMetaTypeHandle*>(nullptr));
  EXPECT_EQ(noClass.SetMember(NxString("age")), ERR_NX_GENQRY_NO_CLASSDESC);
  NxMetaType* notAClass = nullptr;
  // TargetRef is found in the dictionary, but it is a reference type, so the query built on it has
  // no class whose members it could select.
  ASSERT_EQ(dict.Get(&notAClass, NxString("TargetRef")), 0);
  NxGenericQuery onReference(notAClass);
  EXPECT_EQ(onReference.SetMember(NxString("x")), ERR_NX_GENQRY_NO_CLASSDESC);
  NxGenericQuery q(&dict, NxString("Owner"));
  EXPECT_EQ(q.Set(NxString("missing"), 5), ERR_NX_GENQRY_NO_MEMBER);
  EXPECT_EQ(q.GetSelectedMember(), nullptr);
  EXPECT_TRUE(q.IsEmpty());
  // A class set later replaces the failed look-up.
  ASSERT_EQ(unknown.SetClassDesc(&dict, NxString("Owner")), 0);
  // The same call on the same object failed at the top of the test.
  EXPECT_EQ(unknown.Set(NxString("age"), 5), 0);
}

TEST_F(GenericQuery, GetQueryDeliversItselfAndBindsAnUnboundQuery) {
  // The query is built from the class alone; GetQuery is given the dictionary, which GetBase then
  // returns.
  NxGenericQuery q(owner);
  NxQuery* got = nullptr;
  ASSERT_EQ(q.GetQuery(got, &dict, owner->GetDescId()), 0);
  EXPECT_EQ(got, &q);
  EXPECT_EQ(q.GetBase(), &dict);
  EXPECT_EQ(q.cast2NxGenericQuery(), &q);
  EXPECT_EQ(q.cast2NxQuery(), &q);
  EXPECT_EQ(q.cast2NxEmbeddedOql(), nullptr);
  LinkDict other;
  // Once bound, a query refuses another base, while setting the same base again succeeds.
  EXPECT_EQ(q.SetBase(&other), ERR_NX_ALREADY_ASSIGNED);
  EXPECT_EQ(q.SetBase(&dict), 0);
  EXPECT_EQ(q.GetClassId().classNumber, 110);
}

// A database that knows every other one under the same number.
class NumberingDict : public LinkDict {
 public:
  // The call returns 0 whatever number it hands out, so with number at -1 the caller can learn of
  // the missing database only from id.
  int GetDatabaseId(NxBase* other, short& id, u16 /*create*/) override {
    id = other == this ? 0 : number;
    return 0;
  }
  short number = 3;
};

TEST(GenericQueryReferences, AReferenceIntoAnotherDatabaseTakesTheNumberTheQuerysBaseKnowsItBy) {
  NumberingDict mine;
  LinkDict other;
  NxRef r;
  r.oid.L = 5;
  r.clid = NxClassId(110, 0);
  // The reference takes its database from the resource of other, while the query below is based on
  // mine. The test sets no database part in r itself.
  NxOnDemand ref(other.CurrentTransactionResource(), r);
  ASSERT_EQ(ref.GetTargetBase(), &other);
  NxQuery q(&mine, NxINFIX, 1);
  ASSERT_EQ(q.PutObjId(NxClassId(110, 0), 1, 1, ref, 1, 0), 0);
  NxOpId op = 0;
  NxClassId cid;
  u16 index = 0, elements = 0, cmp = 0, countCmp = 0;
  char type = 0;
  u32 count = 0;
  void* value = nullptr;
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp), 0);
  EXPECT_EQ(type, NxREF_T);
  EXPECT_EQ(cmp, NxCMP_EQ);
  ASSERT_NE(value, nullptr);
  // The value is in record format, so it must be loaded into an NxRef before its fields can be
  // compared.
  NxRef stored;
  (void)nxtest::EnsureDefaultTypeMgr()->Load(NxREF_T, &stored, value, NX_FORMAT_RECORD, 1);
  delete[] static_cast<u8*>(value);
  EXPECT_EQ(stored.oid.L, 5u);
  // This is the number mine gives for other; the object number 5 is stored unchanged.
  EXPECT_EQ(stored.D, 3);

  // A database the query's base has no number for.
  mine.number = -1;
  // The queue's bytes are kept to show that the refused PutObjId adds nothing to the condition
  // already written.
  const Bytes before = QueueBytes(q);
  EXPECT_EQ(q.PutObjId(NxClassId(110, 0), 1, 1, ref, 1, 0), ERR_NX_BASE_DIRECTORY_NO_DATABASE);
  EXPECT_EQ(QueueBytes(q), before);
}

}  // namespace
