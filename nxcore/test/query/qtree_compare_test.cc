// Evaluation of query trees against index keys and as full-text
// expressions: the typed key comparison with truncated keys, candidates
// kept under negation and the exclusive operators, compounds that leave
// the key where it was, sort values taken from keys, the count conditions
// and the boolean elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxrecordheader.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/kernel/default_types.h"
#include "nxcore/test/objlayout/fake_buffers.h"
#include "nxcore/test/query/qtree_world.h"

namespace {

using nxtest::Int;
using nxtest::Op;
using nxtest::Text;

// The index-key form of one value, made the way a tree makes its own.
std::vector<u8> KeyOf(NxTypeMgr* types, char type, const void* value) {
  const u32 stored = types->DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
  std::vector<u8> record(stored);
  types->Store(type, record.data(), value, NX_FORMAT_RECORD, 1);
  const u32 length = types->DiskLenGet(type, record.data(), 0x81, 1, NX_FORMAT_RECORD);
  std::vector<u8> key(length);
  types->Translate(type, key.data(), 0x81, length, record.data(), NX_FORMAT_RECORD, stored, 1);
  return key;
}

class QTreeKeys : public nxtest::QTreeTest {
 protected:
  // The type manager of the tree's first member condition.
  NxTypeMgr* Types(NxQTElem* e) {
    while (e->cast2NxBoolOpElem() != nullptr) e = e->cast2NxBoolOpElem()->GetLeft();
    return e->cast2NxMemberElem()->GetTypeMgr();
  }
  std::vector<u8> IntKey(NxQTElem* e, int v) { return KeyOf(Types(e), NxINT_T, &v); }
  std::vector<u8> TextKey(NxQTElem* e, const char* s) {
    NxString text(s);
    return KeyOf(Types(e), NxSTRING_T, &text);
  }
  // Evaluates on the key; answers the truth value, the code in `code`.
  int OnKey(NxQTElem* e, const std::vector<u8>& key, int& code) {
    NxQTXCmpArgs arg(key.data(), static_cast<u32>(key.size()));
    code = 0;
    return e->Compare(&arg, code);
  }
  static void Indexed(NxQTElem* e) {
    e->SetAttr(1, NxQTA_INDEXED);
    if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
      Indexed(op->GetLeft());
      Indexed(op->GetRight());
    }
  }
};

TEST_F(QTreeKeys, AnIntKeyDecidesEachRelation) {
  struct Case {
    u16 op;
    int key;
    int truth;
  };
  const Case cases[] = {
      {NxCMP_EQ, 10, 1}, {NxCMP_EQ, 9, 0},  {NxCMP_LT, 9, 1},  {NxCMP_LT, 10, 0},
      {NxCMP_GT, 11, 1}, {NxCMP_GT, 10, 0}, {NxCMP_GTE, 10, 1}, {NxCMP_NEQ, 10, 0},
      {NxCMP_NEQ, -3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " key " + std::to_string(c.key));
    auto b = BuildOf([&](NxQuery& q) { Int(q, nxtest::kAge, 10, c.op); });
    ASSERT_EQ(b.rc, 0);
    Indexed(b.tree.get());
    int code = 0;
    EXPECT_EQ(OnKey(b.tree.get(), IntKey(b.tree.get(), c.key), code), c.truth);
    EXPECT_EQ(code, 0);
  }
}

TEST_F(QTreeKeys, AnElementTheKeyCannotDecideIsACandidate) {
  auto b = BuildOf([](NxQuery& q) { Int(q, nxtest::kAge, 10); });
  ASSERT_EQ(b.rc, 0);
  int code = 0;
  // Not indexed and no component position.
  EXPECT_EQ(OnKey(b.tree.get(), IntKey(b.tree.get(), 3), code), 1);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  // No key: the shadow attribute answers.
  NxQTXCmpArgs none;
  code = 0;
  EXPECT_EQ(b.tree->Compare(&none, code), 0);
  b.tree->Shadow(1);
  EXPECT_EQ(b.tree->Compare(&none, code), 1);
  // Hidden: true for any argument.
  b.tree->Shadow(0);
  b.tree->Hide(1);
  EXPECT_EQ(b.tree->Compare(&none, code), 1);
  EXPECT_EQ(code, 0);
}

TEST_F(QTreeKeys, ACandidateStaysACandidateUnderNotXorAndNxor) {
  // An index answer that is only a candidate (attribute 0x800) is true
  // with 2101; negations and the exclusive operators must keep the object.
  auto cond = [](NxQuery& q) { Int(q, nxtest::kAge, 10, NxCMP_EQ); };
  auto other = [](NxQuery& q) { Int(q, nxtest::kAge, 3, NxCMP_EQ); };
  struct Case {
    const char* what;
    std::function<void(NxQuery&)> write;
  };
  const Case cases[] = {
      {"a", [&](NxQuery& q) { cond(q); }},
      {"a XOR b", [&](NxQuery& q) { Op(q, NxXOR); cond(q); other(q); }},
      {"NOT (a XOR b)", [&](NxQuery& q) { Op(q, NxNXOR); cond(q); other(q); }},
  };
  for (const Case& c : cases) {
    for (u16 negate : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (negate != 0 ? " negated" : ""));
      auto b = BuildOf(c.write);
      ASSERT_EQ(b.rc, 0);
      Indexed(b.tree.get());
      NxQTElem* candidate = b.tree.get();
      if (NxBoolOpElem* op = candidate->cast2NxBoolOpElem()) {
        NxTypeElem* l = op->GetLeft()->cast2NxTypeElem();
        candidate = l != nullptr && l->GetStoredValue() != nullptr &&
                            *reinterpret_cast<const int*>(l->GetMemoryValue()) == 10
                        ? op->GetLeft()
                        : op->GetRight();
      }
      candidate->SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
      candidate->cast2NxMemberElem()->SetNegation(negate);
      int code = 0;
      // Key 10: the candidate is true, the other side false.
      EXPECT_EQ(OnKey(b.tree.get(), IntKey(b.tree.get(), 10), code), 1);
      EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
    }
  }
}

TEST_F(QTreeKeys, CertainKeyAnswersCombineAsBooleans) {
  auto a = [](NxQuery& q) { Int(q, nxtest::kAge, 10, NxCMP_GTE); };
  auto b = [](NxQuery& q) { Int(q, nxtest::kAge, 20, NxCMP_LT); };
  struct Case {
    const char* what;
    u8 op;
    int key;
    int truth;
  };
  const Case cases[] = {
      {"AND inside", NxAND, 15, 1}, {"AND outside", NxAND, 25, 0}, {"OR outside", NxOR, 25, 1},
      {"XOR inside", NxXOR, 15, 0}, {"XOR one", NxXOR, 5, 1},      {"NXOR inside", NxNXOR, 15, 1},
      {"NXOR one", NxNXOR, 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = BuildOf([&](NxQuery& q) { Op(q, c.op); a(q); b(q); });
    ASSERT_EQ(built.rc, 0);
    Indexed(built.tree.get());
    // Each side reads the whole key.
    int code = 0;
    EXPECT_EQ(OnKey(built.tree.get(), IntKey(built.tree.get(), c.key), code), c.truth);
    EXPECT_EQ(code, 0);
  }
  // XOR and NXOR without a key are false.
  auto x = BuildOf([&](NxQuery& q) { Op(q, NxXOR); a(q); b(q); });
  x.tree->Shadow(1);
  NxQTXCmpArgs none;
  int code = 0;
  EXPECT_EQ(x.tree->Compare(&none, code), 0);
}

TEST_F(QTreeKeys, AShorterStringKeyWithAnEqualPrefixIsACandidateUnderLessThan) {
  // The index keeps three bytes of the name: a key "abc" cannot tell
  // whether the stored name is below "abcdef".
  auto b = BuildOf([](NxQuery& q) { Text(q, nxtest::kName, "abcdef", NxCMP_LT); });
  ASSERT_EQ(b.rc, 0);
  Indexed(b.tree.get());
  NxTypeElem* t = b.tree->cast2NxTypeElem();
  ASSERT_NE(t, nullptr);
  std::vector<u8> full = TextKey(t, "abcdef");
  std::vector<u8> shorter = TextKey(t, "abc");
  int code = 0;
  EXPECT_EQ(OnKey(t, full, code), 0);
  EXPECT_EQ(OnKey(t, shorter, code), 1);
  t->SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
  EXPECT_EQ(OnKey(t, shorter, code), 1);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  t->SetNegation(1);
  EXPECT_EQ(OnKey(t, shorter, code), 1);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
}

TEST_F(QTreeKeys, SortValuesAreTakenFromTheKey) {
  auto b = BuildOf([](NxQuery& q) { nxtest::Sort(q, nxtest::kAge); });
  ASSERT_EQ(b.rc, 0);
  NxSortElem* s = b.tree->cast2NxSortElem();
  ASSERT_NE(s, nullptr);
  std::vector<u8> key = IntKey(s, 77);
  NxQSortValue* values = NxQSortValue::AllocArray(1);
  NxQSortValueDesc descs[1];
  descs[0].compare = nullptr;
  NxQTXCmpArgs arg(key.data(), static_cast<u32>(key.size()));
  arg.sortValues = values;
  arg.sortDescs = descs;
  int code = 0;
  // Not indexed: 2101, nothing written.
  EXPECT_EQ(s->Compare(&arg, code), 1);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  EXPECT_EQ(values[0].data, nullptr);
  s->SetAttr(1, NxQTA_INDEXED);
  code = 0;
  EXPECT_EQ(s->Compare(&arg, code), 1);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(values[0].length, key.size());
  EXPECT_EQ(std::vector<u8>(values[0].data, values[0].data + values[0].length), key);
  EXPECT_NE(values[0].flags & NxQSortValue::kFixed, 0);
  EXPECT_NE(descs[0].compare, nullptr);
  NxQSortValue::FreeArray(values);
}

TEST_F(QTreeKeys, ASortValueOfATruncatedKeyStaysIncomplete) {
  auto b = BuildOf([](NxQuery& q) {
    nxtest::Sort(q, nxtest::kName, -1, -1, 0, NxSTRING_T);
  });
  ASSERT_EQ(b.rc, 0);
  NxSortElem* s = b.tree->cast2NxSortElem();
  ASSERT_NE(s, nullptr);
  s->SetAttr(1, NxQTA_INDEXED);
  std::vector<u8> key = TextKey(s, "abcdefgh");
  NxQSortValue* values = NxQSortValue::AllocArray(1);
  // Only part of the key is left for the component.
  NxQTXCmpArgs arg(key.data(), static_cast<u32>(key.size() - 3));
  arg.sortValues = values;
  int code = 0;
  EXPECT_EQ(s->Compare(&arg, code), 1);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE);
  EXPECT_EQ(values[0].flags & NxQSortValue::kFixed, 0);
  NxQSortValue::FreeArray(values);
}

TEST_F(QTreeKeys, ASortMemberWithoutSortValuesAddsNoCode) {
  // An in-memory comparison whose references are answered without sort
  // values must not be failed by the sort member.
  auto b = BuildOf([](NxQuery& q) { nxtest::Sort(q, nxtest::kAge); });
  ASSERT_EQ(b.rc, 0);
  NxQTMemoryCmpArgs memory;
  NxQTBufCmpArgs buffer;
  int code = 0;
  EXPECT_EQ(b.tree->Compare(&memory, code), 1);
  EXPECT_EQ(b.tree->Compare(&buffer, code), 1);
  EXPECT_EQ(code, 0);
}

TEST_F(QTreeKeys, ALeakStepsOverItsComponentAndACompoundLeavesTheKey) {
  auto b = BuildOf([](NxQuery& q) { Int(q, nxtest::kAge, 10); });
  ASSERT_EQ(b.rc, 0);
  NxTypeElem* t = b.tree->cast2NxTypeElem();
  NxIndexMemberMP path(static_cast<NxMember*>(w.owner->GetMemberSet().nts_Element(nxtest::kAge)));
  path.fixedKeyLength = 4;
  ASSERT_EQ(path.KeyLength(), 4u);
  int code = 0;
  NxLeakElem* leak = new NxLeakElem();
  leak->SetIdxMP(&path);
  leak->SetIncrementPtr(1);
  t->SetIdxMP(&path);
  t->SetAttr(1, NxQTA_INDEXED);
  t->SetCompPos(1);
  NxCompoundElem compound;
  ASSERT_EQ(compound.Insert(leak), 0);
  NxQTElem* cond = b.tree.release();
  cond->SetIncrementPtr(1);
  cond->SetCompPos(1);
  ASSERT_EQ(compound.Insert(cond), 0);
  // Two components of four bytes: 3 then 10.
  std::vector<u8> key = IntKey(t, 3);
  std::vector<u8> second = IntKey(t, 10);
  ASSERT_EQ(key.size(), 4u);
  key.insert(key.end(), second.begin(), second.end());
  NxQTXCmpArgs arg(key.data(), static_cast<u32>(key.size()));
  EXPECT_EQ(compound.Compare(&arg, code), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(arg.key, key.data());
  EXPECT_EQ(arg.keyLength, key.size());
  // The leak alone moves the key.
  EXPECT_EQ(leak->Compare(&arg, code), 1);
  EXPECT_EQ(arg.keyLength, 4u);
  t->SetIdxMP(nullptr);
  leak->SetIdxMP(nullptr);
}

TEST_F(QTreeKeys, ASubQueryOnAKeyNeedsTheFullCompareWhereTheKeyCannotDecide) {
  // EXIST over the embedded points with x = 7 AND x < 9: a boolean
  // sub-tree under a count condition cannot be decided from a key.
  auto b = BuildOf([](NxQuery& q) {
    NxQuery* sub = new NxQuery(NxPREFIX);
    Op(*sub, NxAND);
    Int(*sub, 0, 7, NxCMP_EQ, nxtest::kPoint);
    Int(*sub, 0, 9, NxCMP_LT, nxtest::kPoint);
    ASSERT_EQ(q.PutSubQuery(nxtest::kOwner, nxtest::kPoints, sub, 1, NxCMP_GTE, &nxtest::kPoint), 0);
  });
  ASSERT_EQ(b.rc, 0);
  NxSubClassElem* e = b.tree->cast2NxSubClassElem();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->HasAttr(NxQTA_EMBEDDED));
  ASSERT_NE(e->GetSubTree()->cast2NxBoolOpElem(), nullptr);
  Indexed(e->GetSubTree());
  e->GetSubTree()->SetAttr(0, NxQTA_INDEXED);
  std::vector<u8> key = IntKey(e->GetSubTree()->cast2NxBoolOpElem()->GetLeft(), 7);
  int code = 0;
  // The sub-tree matches, but its root is not answerable through the index.
  EXPECT_EQ(OnKey(e, key, code), 0);
  EXPECT_EQ(code, WRN_NX_FULL_COMPARE_NEEDED);
  e->GetSubTree()->SetAttr(1, NxQTA_INDEXED);
  EXPECT_EQ(OnKey(e, key, code), 1);
  EXPECT_EQ(code, WRN_NX_FULL_COMPARE_NEEDED);
  // A scope test cannot be answered without a key: the class of the
  // object still has to be tested.
  e->SetValence(1, 0);
  e->SetAttr(1, NxQTA_NARROWER_SCOPE);
  e->GetSubTree()->cast2NxBoolOpElem()->GetLeft()->Shadow(1);
  e->GetSubTree()->cast2NxBoolOpElem()->GetRight()->Shadow(1);
  NxQTXCmpArgs none;
  code = 0;
  EXPECT_EQ(e->Compare(&none, code), 0);
  EXPECT_EQ(code, WRN_NX_ADD_SCOPING);
}

TEST(QTreeValence, CountConditionsAndRelations) {
  NxMemberElem* none = nullptr;
  (void)none;
  NxTypeElem e;
  e.SetValence(1, NxCMP_GTE);  // EXIST
  EXPECT_EQ(e.ValEval(0), 0);
  EXPECT_EQ(e.ValEval(1), 1);
  EXPECT_EQ(e.ValEval(5), 1);
  e.SetValence(0xFFFFFFFF, NxCMP_EQ);  // FORALL, hits made 0xFFFFFFFF
  EXPECT_EQ(e.ValEval(0xFFFFFFFF), 1);
  EXPECT_EQ(e.ValEval(3), 0);
  e.SetValence(2, NxCMP_LT);
  EXPECT_EQ(e.ValEval(1), 1);
  EXPECT_EQ(e.ValEval(2), 0);
  e.SetRelation(NxCMP_LTE);
  EXPECT_EQ(e.Eval(-1), 1);
  EXPECT_EQ(e.Eval(0), 1);
  EXPECT_EQ(e.Eval(1), 0);
  e.SetRelation(NxCMP_NEQ);
  EXPECT_EQ(e.Eval(0), 0);
  EXPECT_EQ(e.Eval(7), 1);
}

// ---- Typed comparison of a member's values ------------------------------------

class QTreeValues : public nxtest::QTreeTest {
 protected:
  // The condition `scores op v` under a count condition.
  nxtest::Built Cond(int v, u16 op, u32 count, u16 countOp) {
    auto b = BuildOf([&](NxQuery& q) { Int(q, nxtest::kScores, v, op); });
    EXPECT_EQ(b.rc, 0);
    if (b.tree != nullptr) b.tree->cast2NxMemberElem()->SetValence(count, countOp);
    return b;
  }
  // The typed comparison over `values` in memory; `read` the values it
  // looked at.
  int InMemory(NxQTElem* e, std::vector<int> values, int& code, u32& read) {
    NxQTMemoryCmpArgs arg;
    arg.currentPosition = reinterpret_cast<u8*>(values.data());
    code = 0;
    const int truth = e->cast2NxTypeElem()->Compare(&arg, 0, static_cast<u32>(values.size()), code);
    read = static_cast<u32>((arg.currentPosition - reinterpret_cast<u8*>(values.data())) / 4);
    return truth;
  }
};

TEST_F(QTreeValues, CountConditionsOverValuesInMemory) {
  struct Case {
    const char* what;
    u32 count;
    u16 countOp;
    std::vector<int> values;
    int truth;
    u32 read;
  };
  const Case cases[] = {
      {"EXIST stops at the first hit", 1, NxCMP_GTE, {5, 5, 5, 5}, 1, 1},
      {"EXIST without a hit", 1, NxCMP_GTE, {1, 2, 3, 4}, 0, 4},
      {"FORALL over all", 0xFFFFFFFF, NxCMP_EQ, {5, 5, 5}, 1, 3},
      {"FORALL stops at the first miss", 0xFFFFFFFF, NxCMP_EQ, {5, 1, 5, 5}, 0, 2},
      {"FORALL over no value", 0xFFFFFFFF, NxCMP_EQ, {}, 1, 0},
      {"exactly two", 2, NxCMP_EQ, {5, 1, 5, 2}, 1, 4},
      {"fewer than two", 2, NxCMP_LT, {5, 1, 5, 2}, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = Cond(5, NxCMP_EQ, c.count, c.countOp);
    int code = 0;
    u32 read = 0;
    EXPECT_EQ(InMemory(b.tree.get(), c.values, code, read), c.truth);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read, c.read);
  }
  // Without a count condition the one pass decides.
  auto plain = BuildOf([](NxQuery& q) { Int(q, nxtest::kAge, 5, NxCMP_LT); });
  int code = 0;
  u32 read = 0;
  EXPECT_EQ(InMemory(plain.tree.get(), {4}, code, read), 1);
  EXPECT_EQ(InMemory(plain.tree.get(), {5}, code, read), 0);
}

TEST_F(QTreeValues, ACountConditionAloneDecidesAConditionWithoutValue) {
  NxTypeElem noValue;  // a condition whose value was folded away
  int code = 0;
  NxQTMemoryCmpArgs arg;
  int values[3] = {1, 2, 3};
  arg.currentPosition = reinterpret_cast<u8*>(values);
  EXPECT_EQ(noValue.Compare(&arg, 0, 3, code), 0);  // no count condition: false
  noValue.SetValence(3, NxCMP_EQ);
  EXPECT_EQ(noValue.Compare(&arg, 0, 3, code), 1);
  noValue.SetValence(4, NxCMP_EQ);
  EXPECT_EQ(noValue.Compare(&arg, 0, 3, code), 0);
  EXPECT_EQ(code, 0);
  // A key argument never reaches the typed comparison.
  NxQTXCmpArgs key;
  EXPECT_EQ(noValue.Compare(&key, 0, 1, code), 0);
  EXPECT_LT(code, 0);
}

class QTreeRecordValues : public QTreeValues {
 protected:
  // A record whose class part holds `values` as fixed members from 4.
  void Write(NxPersClassBuffer& rec, const std::vector<int>& values) {
    NxRecordHeader header;
    header.lval = id_.L;
    header.classNumber = 110;
    ASSERT_EQ(rec.WriteHeader(header), 12);
    NxClassBuffer part(&rec, 0, static_cast<unsigned>(4 * values.size()), 0);
    ASSERT_EQ(part.WriteMemberStart(4), 0);
    for (int v : values) {
      int copy = v;
      ASSERT_EQ(part.Put(&copy, NxINT_T, 1), 4);
    }
    ASSERT_EQ(part.SaveEnd(), 0);
  }
  // The typed comparison over n values of the record's part.
  int OnRecord(NxQTElem* e, const std::vector<int>& values, u32 n, int& code) {
    u16 found = 0;
    NxPersClassBuffer rec(&resource_, id_, 0, static_cast<unsigned>(4 * values.size()), found,
                          NxDEEP);
    Write(rec, values);
    rec.ResetPosition();
    NxClassBuffer part(&rec, 0, static_cast<unsigned>(4 * values.size()), 1);
    EXPECT_EQ(part.ReadMemberStart(4), 0);
    NxQTBufCmpArgs arg;
    arg.classBuffer = &part;
    code = 0;
    return e->cast2NxTypeElem()->Compare(&arg, 1, n, code);
  }

  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  nxtest::BufferResource resource_{&tm_};
  NxObjId id_ = nxtest::MakeId(42);
};

TEST_F(QTreeRecordValues, StoredValuesAreComparedInPlace) {
  auto exist = Cond(7, NxCMP_EQ, 1, NxCMP_GTE);
  int code = 0;
  EXPECT_EQ(OnRecord(exist.tree.get(), {1, 7, 3}, 3, code), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(OnRecord(exist.tree.get(), {1, 2, 3}, 3, code), 0);
  EXPECT_EQ(code, 0);
  auto all = Cond(0, NxCMP_GT, 0xFFFFFFFF, NxCMP_EQ);
  EXPECT_EQ(OnRecord(all.tree.get(), {1, 7, 3}, 3, code), 1);
  EXPECT_EQ(OnRecord(all.tree.get(), {1, -7, 3}, 3, code), 0);
}

TEST_F(QTreeRecordValues, AValueCountPastTheRecordIsAnOverflow) {
  // A damaged count claims more values than the record holds: the walk
  // stops at the record's end instead of reading past it.
  auto all = Cond(0, NxCMP_GT, 0xFFFFFFFF, NxCMP_EQ);
  int code = 0;
  EXPECT_EQ(OnRecord(all.tree.get(), {1, 2, 3}, 1000, code), 0);
  EXPECT_EQ(code, ERR_NX_OVERFLOW);
}

class QTreeFullText : public nxtest::QTreeTest {};

TEST_F(QTreeFullText, OperatorsBuildTheExpressionOfTheirFullTextSides) {
  auto ft = [](NxQuery& q, const char* word) {
    ASSERT_EQ(q.PutArgument(nxtest::kOwner, nxtest::kName, NxString(word), nullptr), 0);
  };
  struct Case {
    const char* what;
    std::function<void(NxQuery&)> write;
    int truth;
    NxQTFTCmpArgs::FtVal value;
    const char* text;
  };
  const Case cases[] = {
      {"one", [&](NxQuery& q) { ft(q, "w"); }, 0, NxQTFTCmpArgs::kExpression, "w"},
      {"negated", [&](NxQuery& q) { Op(q, NxNOT); ft(q, "w"); }, 1, NxQTFTCmpArgs::kExpression,
       "NOT(w)"},
      {"AND", [&](NxQuery& q) { Op(q, NxAND); ft(q, "u"); ft(q, "v"); }, 1,
       NxQTFTCmpArgs::kExpression, "AND(u, v)"},
      {"OR", [&](NxQuery& q) { Op(q, NxOR); ft(q, "u"); ft(q, "v"); }, 1,
       NxQTFTCmpArgs::kExpression, "OR(u, v)"},
      // A condition the service cannot search restricts nothing there.
      {"AND with a condition", [&](NxQuery& q) { Op(q, NxAND); ft(q, "u"); Int(q, nxtest::kAge, 3); },
       1, NxQTFTCmpArgs::kExpression, "u"},
      {"OR with a condition", [&](NxQuery& q) { Op(q, NxOR); ft(q, "u"); Int(q, nxtest::kAge, 3); },
       1, NxQTFTCmpArgs::kTrue, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = BuildOf(c.write);
    ASSERT_EQ(b.rc, 0);
    NxQTFTCmpArgs arg;
    int code = 0;
    EXPECT_EQ(b.tree->Compare(&arg, code), c.truth);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(arg.value, c.value);
    EXPECT_STREQ(arg.text.StrGet(), c.text);
  }
}

TEST_F(QTreeFullText, OutsideFullTextModeAConditionIsNeutralForItsOperator) {
  auto ft = [](NxQuery& q) {
    ASSERT_EQ(q.PutArgument(nxtest::kOwner, nxtest::kName, NxString("w"), nullptr), 0);
  };
  auto under = [&](u8 op) {
    return BuildOf([&](NxQuery& q) { Op(q, op); ft(q); Int(q, nxtest::kAge, 3); });
  };
  NxQTMemoryCmpArgs memory;
  for (u8 op : {NxAND, NxOR}) {
    auto b = under(op);
    ASSERT_EQ(b.rc, 0);
    NxBoolOpElem* top = b.tree->cast2NxBoolOpElem();
    ASSERT_NE(top, nullptr);
    NxQTElem* f = top->GetLeft()->cast2NxFullTextElem() != nullptr ? top->GetLeft() : top->GetRight();
    int code = 0;
    EXPECT_EQ(f->Compare(&memory, code), op == NxAND ? 1 : 0);
    f->cast2NxMemberElem()->SetNegation(1);
    EXPECT_EQ(f->Compare(&memory, code), op == NxAND ? 0 : 1);
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
