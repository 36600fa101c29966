// The generic key extractor over live objects: which values a member path
// selects (strings, collections of strings, embedded parts and the parts
// inside them, referenced objects once each, members the class lacks),
// how each value is written (its text and a blank item), the filters of
// the persistent parameters, and its refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxblob.h"
#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexstream.h"
#include "inc/nxmember.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

using nxtest::TypeMember;

using Items = std::vector<std::string>;

// The innermost embedded part.
struct Corner {
  NxString word;
};

// An embedded part holding a part of its own.
struct Part {
  NxString label;
  i32 size = 0;
  Corner corner;
};

// A persistent object with a member of each kind the extractor walks.
class Doc : public NxObject {
 public:
  NxString title;
  NxString body;
  i32 pages = 0;
  NxStringCSet tags;
  Part part;
  Doc* next = nullptr;
  NxBlob data;
  NxOnDemand ref;  // refers to nothing
};

// Measures the byte distance inside a live object, which works for Doc with its base class as well
// as for the plain structs. The member must belong to that same sample.
template <class C, class M>
u32 Offset(const C& sample, const M& member) {
  return static_cast<u32>(reinterpret_cast<const char*>(&member) -
                          reinterpret_cast<const char*>(&sample));
}

class GenericExtractor : public ::testing::Test {
 protected:
  // Builds the classes from the inside out, Corner, then Part, then Doc, since each outer class
  // has a member described by an inner one. Binding comes first because GetHandle is used on the
  // way, for the tag set and the reference type.
  GenericExtractor() {
    handles_.Bind(&doc_, 300);
    handles_.Bind(&corner_, 301);
    handles_.Bind(&part_, 302);
    handles_.Bind(&tagSet_, 303);
    handles_.Bind(&docRef_, 304);
    tagSet_.SetTypeId(static_cast<u8>(NxSTRING_T));
    docRef_.SetRefHandle(doc_.GetHandle());

    const Corner corner;
    word_ = Add(&corner_, TypeMember("word", NxSTRING_T, sizeof(NxString)));
    nxtest::SetParams(&corner_, {{word_, Offset(corner, corner.word)}});

    const Part part;
    label_ = TypeMember("label", NxSTRING_T, sizeof(NxString));
    size_ = TypeMember("size", NxLONG_T);
    innerPart_ = new NxNonPersClassMember();
    innerPart_->SetMemberName("corner");
    EXPECT_EQ(innerPart_->SetDesc(&corner_), 0);
    // The members are added and given their offsets in one order, label, size, corner, and the
    // items expected later follow it: "lid", "7", "edge".
    for (NxMember* m : {static_cast<NxMember*>(label_), static_cast<NxMember*>(size_),
                        static_cast<NxMember*>(innerPart_)}) {
      Add(&part_, m);
    }
    nxtest::SetParams(&part_, {{label_, Offset(part, part.label)},
                               {size_, Offset(part, part.size)},
                               {innerPart_, Offset(part, part.corner)}});

    const Doc doc;
    title_ = TypeMember("title", NxSTRING_T, sizeof(NxString));
    body_ = TypeMember("body", NxSTRING_T, sizeof(NxString));
    pages_ = TypeMember("pages", NxLONG_T);
    tags_ = new NxContainerMember();
    tags_->SetMemberName("tags");
    tags_->SetHandle(tagSet_.GetHandle());
    partMember_ = new NxNonPersClassMember();
    partMember_->SetMemberName("part");
    EXPECT_EQ(partMember_->SetDesc(&part_), 0);
    next_ = new NxPersClassMember();
    next_->SetMemberName("next");
    // The field holds a pointer and not an embedded Doc, so the extractor has to follow it to
    // another object.
    next_->SetAccMeth(NxINDIRECT);
    EXPECT_EQ(next_->SetDesc(&doc_), 0);
    data_ = TypeMember("data", NxBLOB_T, sizeof(NxBlob));
    ref_ = new NxOnDemandMember();
    ref_->SetMemberName("ref");
    ref_->SetHandle(docRef_.GetHandle());
    for (NxMember* m : {static_cast<NxMember*>(title_), static_cast<NxMember*>(body_),
                        static_cast<NxMember*>(pages_), static_cast<NxMember*>(tags_),
                        static_cast<NxMember*>(partMember_), static_cast<NxMember*>(next_),
                        static_cast<NxMember*>(data_), static_cast<NxMember*>(ref_)}) {
      Add(&doc_, m);
    }
    nxtest::SetParams(&doc_, {{title_, Offset(doc, doc.title)},
                              {body_, Offset(doc, doc.body)},
                              {pages_, Offset(doc, doc.pages)},
                              {tags_, Offset(doc, doc.tags)},
                              {partMember_, Offset(doc, doc.part)},
                              {next_, Offset(doc, doc.next)},
                              {data_, Offset(doc, doc.data)},
                              {ref_, Offset(doc, doc.ref)}});

    // Two documents pointing at each other.
    a_.title = "alpha";
    // The body stays empty in both documents, and b_ also leaves its tags and part unset. The
    // expected items show this as strings of length 0 and as no tags at all.
    a_.pages = 12;
    NxString red("red"), green("green");
    EXPECT_EQ(a_.tags.baseAppend(&red), 0);
    EXPECT_EQ(a_.tags.baseAppend(&green), 0);
    a_.part.label = "lid";
    a_.part.size = 7;
    a_.part.corner.word = "edge";
    // The escape ends at z, which is no hex digit, so the blob holds the two bytes 0x01 and 'z'.
    a_.data.SetTo("\x01z", 2);
    a_.next = &b_;
    b_.title = "beta";
    b_.next = &a_;
  }

  template <class T>
  static T* Add(NxMetaClass* cls, T* member) {
    cls->AppendMember(member);
    return member;
  }

  // The items the extractor writes for document a along the members.
  Items Fill(const std::vector<NxMember*>& members, const NxParameterSet* parameters = nullptr,
             int* result = nullptr) {
    // Each element is a step down from the root class, so {next_, title_} means the title of the
    // object that next points at. An empty list leaves a path with the root alone, and the whole
    // object is walked.
    NxMemberPath path;
    path.SetRootClass(&doc_);
    for (NxMember* m : members) EXPECT_EQ(path.AppendElement(m), 0);
    NxIndexDataStream* made = nullptr;
    EXPECT_EQ(extractor_->CreateKeyStream(made), 0);
    std::unique_ptr<NxIndexDataStream> stream(made);
    const int rc = extractor_->FillKeyStream(&a_, doc_.GetHandle(), &path, stream.get(),
                                             const_cast<NxParameterSet*>(parameters), nullptr);
    if (result != nullptr) *result = rc;
    EXPECT_EQ(rc, 0);
    Items items;
    for (u32 i = 0; i < stream->GetCount(); ++i) {
      void* bytes = nullptr;
      u32 length = 0;
      EXPECT_EQ(stream->Get(bytes, length, i), 0);
      // An item may have length 0; a null pointer is read as an empty string whatever length came
      // with it.
      items.emplace_back(static_cast<const char*>(bytes), bytes != nullptr ? length : 0);
    }
    return items;
  }

  // Members are initialised in this order, so the default type manager exists before the classes
  // below are constructed, and handles_ is destroyed after them.
  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  nxtest::Handles handles_;
  NxMetaPersClass doc_;
  NxMetaNonPersClass corner_;
  NxMetaNonPersClass part_;
  NxMetaTypeSet tagSet_;
  NxMetaOnDemand docRef_;
  // Plain pointers to the members the constructor appended; the tests use these very objects as
  // path elements.
  NxTypeMember* word_;
  NxTypeMember* label_;
  NxTypeMember* size_;
  NxNonPersClassMember* innerPart_;
  NxTypeMember* title_;
  NxTypeMember* body_;
  NxTypeMember* pages_;
  NxContainerMember* tags_;
  NxNonPersClassMember* partMember_;
  NxPersClassMember* next_;
  NxTypeMember* data_;
  NxOnDemandMember* ref_;
  Doc a_;
  Doc b_;
  std::unique_ptr<NxIndexKeyExtractor> extractor_{GenericIndexExtractor()};
};

TEST_F(GenericExtractor, TheMemberPathSelectsTheStringsWrittenEachFollowedByABlank) {
  // Bears the name of a real member without being that member, which shows that a matching name is
  // not enough to select a value.
  NxTypeMember stranger;  // a member of no class of the document
  stranger.SetMemberName("title");
  struct Case {
    const char* name;
    std::vector<NxMember*> path;
    Items items;
  };
  // Without parameters only strings count, so pages and size write nothing. The walk of the whole
  // object takes six strings from a_ (title, body, two tags, label, word) and four from b_ (title,
  // body, label, word), each with a blank: 20 items. Following b_.next leads back to a_, which has
  // been visited and adds nothing; for the same reason {next_, next_, title_} is empty.
  const Case cases[] = {
      {"a string", {title_}, {"alpha", " "}},
      {"an empty string is an item of length 0", {body_}, {"", " "}},
      {"a collection of strings", {tags_}, {"red", " ", "green", " "}},
      {"an embedded part and the part inside it", {partMember_}, {"lid", " ", "edge", " "}},
      {"a part inside a part", {partMember_, innerPart_}, {"edge", " "}},
      {"down to the string", {partMember_, innerPart_, word_}, {"edge", " "}},
      {"a member of the referenced object", {next_, title_}, {"beta", " "}},
      {"back to the start through the cycle", {next_, next_, title_}, {}},
      {"a member the class lacks", {&stranger}, {}},
      {"no string on the path", {pages_}, {}},
      {"the whole object, each referenced object once",
       {},
       {"alpha", " ", "", " ", "red", " ", "green", " ", "lid", " ", "edge", " ", "beta", " ", "",
        " ", "", " ", "", " "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fill(c.path), c.items);
  }
}

TEST_F(GenericExtractor, TheParametersIncludeTypesAndMembersAndExcludeMembers) {
  const char* integer = types_->NameGet(NxLONG_T);
  ASSERT_NE(integer, nullptr);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> parameters;
    std::vector<NxMember*> path;
    Items items;
  };
  // Naming a type replaces the choice of strings: integers alone give only 7, and strings return
  // when their type is named too. includeMembers adds to the strings instead, giving lid, 7, edge.
  // An unknown type name leaves the default in place. Items follow the order of the members, not
  // of the parameters, so lid precedes 7 although the integer type is named first.
  const Case cases[] = {
      {"an integer type: printed integers, and no strings",
       {{"includeType", integer}},
       {partMember_},
       {"7", " "}},
      {"every value counts", {{"includeType", integer}, {"includeType", types_->NameGet(NxSTRING_T)}},
       {partMember_}, {"lid", " ", "7", " ", "edge", " "}},
      {"an unknown type name is ignored", {{"includeType", "no such type"}}, {title_},
       {"alpha", " "}},
      {"an included member: its value whatever its type", {{"includeMembers", "size"}},
       {partMember_}, {"lid", " ", "7", " ", "edge", " "}},
      {"a blob as its bytes", {{"includeMembers", "data"}}, {data_}, {std::string("\x01z"), " "}},
      {"an excluded member is not entered", {{"excludeMembers", "corner"}}, {partMember_},
       {"lid", " "}},
      {"every excluded name counts",
       {{"excludeMembers", "corner"}, {"excludeMembers", "label"}},
       {partMember_},
       {}},
      {"an excluded member on the path", {{"excludeMembers", "next"}}, {next_, title_}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case so that no parameter carries over. A name may be appended twice, and
    // both values take effect.
    NxParameterSet parameters;
    for (const auto& [name, value] : c.parameters) {
      ASSERT_EQ(parameters.Append(name, value, 1), 0);
    }
    EXPECT_EQ(Fill(c.path, &parameters), c.items);
  }
}

TEST_F(GenericExtractor, AFillNeedsAnObjectItsClassAndAStream) {
  // One stream serves the whole test, so its count can show that the three refusals wrote nothing
  // to it.
  NxMultipleIndexDataStream stream(1);
  NxMetaTypeHandle empty;
  // The cast picks the overload for objects; a bare nullptr would fit the one for buffers as well.
  EXPECT_EQ(extractor_->FillKeyStream(static_cast<NxObject*>(nullptr), doc_.GetHandle(), nullptr,
                                      &stream, nullptr, nullptr),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(extractor_->FillKeyStream(&a_, doc_.GetHandle(), nullptr, nullptr, nullptr, nullptr),
            ERR_NX_ILLEGAL_PARAMETER);
  // The handle is present but bound to no class, and the error tells this apart from a null
  // argument.
  EXPECT_EQ(extractor_->FillKeyStream(&a_, &empty, nullptr, &stream, nullptr, nullptr),
            ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(stream.GetCount(), 0u);
  // Without a path every member is walked.
  EXPECT_EQ(extractor_->FillKeyStream(&a_, doc_.GetHandle(), nullptr, &stream, nullptr, nullptr),
            0);
  // Ten strings with a blank after each, the same 20 items the whole object gives through a path
  // without elements.
  EXPECT_EQ(stream.GetCount(), 20u);
  EXPECT_EQ(extractor_->GetName(), "generic");
  EXPECT_TRUE(extractor_->FillsFromObject());
  EXPECT_FALSE(extractor_->FillsFromBuffer());
  // The overload for record buffers refuses with ERR_NX_NOT_IMPL, in step with FillsFromBuffer
  // returning false.
  EXPECT_EQ(extractor_->FillKeyStream(static_cast<NxPersClassBuffer*>(nullptr), doc_.GetHandle(),
                                      nullptr, &stream, nullptr, nullptr),
            ERR_NX_NOT_IMPL);
}

}  // namespace
