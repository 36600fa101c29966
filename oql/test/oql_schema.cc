/*
 * Builds the class dictionary the OQL tests run against, in a kernel started for it. The
 * constructor starts the kernel, then creates the dictionary, adds each description inside one
 * modify phase and registers an alias at the end. Each call's code goes through Step, which keeps
 * the first failure and its name, and the constructor returns early on it. The destructor
 * therefore has to cope with a dictionary that was never made or never opened.
 */
#include "oql/test/oql_schema.h"

#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxtypmgr.h"

namespace oqltest {

namespace {

using example::detail::AddBasic;
using example::detail::AddMember;
using example::detail::NewClass;

// A type manager id that the query language reads as typeerror.
constexpr int kTypeWithoutOqlType = 46;

NxMetaOnDemand* NewReference(const char* name, const char* target) {
  auto* ref = new NxMetaOnDemand();
  ref->SetTypeName(NxString(name));
  NxString linked(target);
  ref->SetLinkName(linked);
  return ref;
}

// The descriptions in the order the dictionary numbers them; AddDesc
// takes each over.
std::vector<NxMetaType*> SchemaDescriptions() {
  auto* address = new NxMetaNonPersClass();
  address->SetTypeName(NxString("Address"));
  AddBasic(address, "city", NxSTRING_T);

  // Person and PersonRef need each other: the reference links to the class, and the class has a
  // spouse member of the reference's type. Both sides give only names, so either can be built
  // before the other exists.
  NxMetaOnDemand* personRef = NewReference("PersonRef", "Person");
  NxMetaOnDemand* companyRef = NewReference("CompanyRef", "Company");
  auto* personRefs = new NxMetaOnDemandSet();
  personRefs->SetTypeName(NxString("PersonRefs"));
  NxString refName("PersonRef");
  personRefs->SetLinkName(refName);
  auto* longs = new NxMetaTypeSet();
  longs->SetTypeName(NxString("LongSet"));
  // The element type of this set is given by a type id, whereas PersonRefs above names a described
  // type through its link.
  longs->SetTypeId(static_cast<u8>(Nx4B_T));

  NxMetaPersClass* person = NewClass("Person");
  AddBasic(person, "name", NxSTRING_T);
  AddBasic(person, "age", Nx4B_T);
  AddBasic(person, "rank", Nx2B_T);
  // No OQL type: left out, while the members after it keep their places.
  AddBasic(person, "seal", NxSEAL_T);
  AddBasic(person, "birthday", NxDATE_T);
  AddMember<NxOnDemandMember>(person, "spouse", "PersonRef");
  AddMember<NxContainerMember>(person, "children", "PersonRefs");
  AddMember<NxNonPersClassMember>(person, "address", "Address");
  AddMember<NxContainerMember>(person, "scores", "LongSet");

  NxMetaPersClass* company = NewClass("Company");
  AddBasic(company, "name", NxSTRING_T);
  AddMember<NxOnDemandMember>(company, "boss", "PersonRef");

  auto* employee = new NxMetaPersClass();
  employee->SetTypeName(NxString("Employee"));
  employee->SetClassAttr(NxCREATEABLE);
  auto* base = new NxInherit();
  // Person's members come through this inheritance entry, so only salary and employer are added to
  // Employee itself.
  base->SetClassName(NxString("Person"));
  (void)employee->AppendInherit(base);
  AddBasic(employee, "salary", NxDOUBLE_T);
  AddMember<NxOnDemandMember>(employee, "employer", "CompanyRef");

  // A class with a member of a type the query language cannot read.
  NxMetaPersClass* odd = NewClass("Odd");
  AddBasic(odd, "opaque", static_cast<char>(kTypeWithoutOqlType));

  return {address, personRef, companyRef, personRefs, longs, person, company, employee, odd};
}

}  // namespace

int OqlSchema::Step(const char* call, int rc) {
  // Only the first failure is stored, and the return value is the stored result, not rc. After a
  // -5, a later 0 or -7 still returns -5 and failed_ still names the earlier call.
  if (result_ >= 0 && rc < 0) {
    result_ = rc;
    failed_ = call;
  }
  return result_;
}

OqlSchema::OqlSchema(NxClassDict* (*make)())
    : kernel_("", KernelStart{NxTransactionByThread, 0, true}) {
  // InitNIXO reports success as 1, while Step takes negative codes as failures, so the result is
  // mapped to 0 or -1 first.
  if (Step("InitNIXO", kernel_.result() == 1 ? 0 : -1) < 0) return;
  dict_ = make != nullptr ? make() : new NxClassDict();
  if (Step("NxClassDict::Connect", dict_->Connect(NxString("LOCAL"))) < 0) return;
  if (Step("NxClassDict::Create",
           dict_->Create(NxString("oql_schema"), NxOPEN_EXCLUSIVE, 0, nullptr)) < 0 ||
      Step("NxClassDict::BeginModify", dict_->BeginModify()) < 0) {
    return;
  }
  for (NxMetaType* desc : SchemaDescriptions()) {
    u16 changes = 0;
    // A refused description ends the modify phase with an abort. Step has already stored the code,
    // so the abort's own result is not looked at.
    if (Step("NxClassDict::AddDesc", dict_->AddDesc(desc, changes, 0, nullptr)) < 0) {
      (void)dict_->AbortModify();
      return;
    }
  }
  if (Step("NxClassDict::EndModify", dict_->EndModify()) < 0) return;
  (void)Step("NxClassDict::RegisterAliasClassName",
             dict_->RegisterAliasClassName(NxString("Employee"), NxString("NxExtentKey"),
                                           NxString("Staff")));
}

OqlSchema::~OqlSchema() {
  if (dict_ != nullptr) {
    // The constructor can return before Create has opened the dictionary; it is then deleted
    // without a Close.
    if (dict_->GetState() == NxOPENED) (void)dict_->Close();
    delete dict_;
  }
}

}  // namespace oqltest
