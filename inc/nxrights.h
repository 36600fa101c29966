// Access rights of a client on a class, optionally narrowed per attribute:
// NxRights (readable, writable, deletable), the client's class right
// NxClientClassRight with its list of attribute rights NxClientAttrRight,
// each carrying a query condition that is built once from the stored
// attribute right and shared by the copies of that right (NxQTLink).
//
// A right without a condition grants nothing beyond its class right.
//
// Not thread-safe: the class storage keeps these per client under its own
// lock.
#ifndef NX_INC_NXRIGHTS_H_
#define NX_INC_NXRIGHTS_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class NxAttributeRight;
class NxClient;
class NxQTree;
class NxTransactionResource;

#define NxRIGHTREADABLE 0x0001u
#define NxRIGHTWRITABLE 0x0002u
#define NxRIGHTDELETABLE 0x0004u
#define NxRIGHTS_ALL 0x0007u
// Set by a client record once its rights are determined.
#define NxRIGHTS_DETERMINED 0x4000u

class NX_EXPORT NxRights {
 public:
  NxRights() = default;
  // Any non-zero flag sets its bit.
  NxRights(u16 readable, u16 writable, u16 deletable)
      : value(static_cast<u16>((readable ? NxRIGHTREADABLE : 0) | (writable ? NxRIGHTWRITABLE : 0) |
                               (deletable ? NxRIGHTDELETABLE : 0))) {}
  NxRights(const NxRights&) = default;
  NxRights& operator=(const NxRights&) = default;

  // ERR_NX_NO_PERMISSION when delete is asked without the deletable bit,
  // write without the writable bit, or read (or nothing) without the
  // readable bit; else 0.
  int TestAccess(u16 access) const;
  // ORs in the readable, writable and deletable bits of other; answers
  // those bits of the result.
  u16 AddRights(const NxRights& other) {
    value = static_cast<u16>(value | (other.value & NxRIGHTS_ALL));
    return static_cast<u16>(value & NxRIGHTS_ALL);
  }
  bool IsAllAllowed() const { return (value & NxRIGHTS_ALL) == NxRIGHTS_ALL; }

  u16 value = 0;
};

// A query tree shared by the copies of one attribute right.
class NX_EXPORT NxQTLink {
 public:
  // Takes the tree, with one reference.
  explicit NxQTLink(NxQTree* t) : tree(t), count(1) {}
  NxQTLink(const NxQTLink&) = delete;
  NxQTLink& operator=(const NxQTLink&) = delete;

  void Remember() { ++count; }
  // One reference less; at 0 the tree and the link are destroyed. The new
  // count (0, destroying nothing, when it was 0 already).
  u16 Forget();

  NxQTree* tree;
  u16 count;

 private:
  ~NxQTLink();
};

class NX_EXPORT NxClientRight : public NxLinkedListItem {
 public:
  NxClientRight() = default;
  NxClientRight(u16 readable, u16 writable, u16 deletable)
      : rights(readable, writable, deletable) {}
  NxClientRight(const NxClientRight& other) : NxLinkedListItem(), rights(other.rights) {}
  explicit NxClientRight(const NxClientRight* other)
      : rights(other != nullptr ? other->rights : NxRights()) {}
  ~NxClientRight() override;

  NxRights rights;
};

// Compares an object with a right's condition in the resource's base: 1
// when the object meets it, 0 when not, negative on error. The object
// manager installs its comparison; until then none is installed and
// evaluation answers ERR_NX_NOT_IMPL.
using NxRightConditionCompare = int (*)(NxTransactionResource* resource, NxQTree* condition,
                                        const NxRef& object);
// Installs the comparison (null: none) and answers the previous one.
// Install at start-up: an evaluation running meanwhile may still use the
// previous one.
NX_EXPORT NxRightConditionCompare NxSetRightConditionCompare(NxRightConditionCompare compare);
// Installs the object manager's comparison, which reads the object in
// the resource's transaction and evaluates the condition on its record,
// unless another comparison (a test's) is installed. Each first start of
// the kernel calls it.
NX_EXPORT void NxInstallObjectConditionCompare();

class NX_EXPORT NxClientAttrRight : public NxClientRight {
 public:
  NxClientAttrRight() = default;
  NxClientAttrRight(u16 readable, u16 writable, u16 deletable)
      : NxClientRight(readable, writable, deletable) {}
  // Shares the other's condition.
  NxClientAttrRight(const NxClientAttrRight& other);
  NxClientAttrRight& operator=(const NxClientAttrRight&) = delete;
  // Releases the condition.
  ~NxClientAttrRight() override;

  NxQTree* GetCondition() const { return condition != nullptr ? condition->tree : nullptr; }
  // Takes the tree as the condition (count 1) when none is set; an
  // existing condition stays and the tree is not taken. 0, or
  // ERR_NX_ILLEGAL_USE when a condition was set already.
  int SetCondition(NxQTree* tree);
  // Builds the condition from the stored attribute right: its member
  // between the bounds (outside them when the right is negated), as a
  // query tree on the right's class in the right's base. 0 without a
  // condition when the member has no base type; ERR_NX_ILLEGAL_PARAMETER
  // for bounds that do not convert or a query that does not build.
  int GenCondition(NxAttributeRight* stored);
  // Adds to `granted` the bits of this and of each following attribute
  // right whose condition the object meets, until everything is allowed.
  // A right without a condition grants nothing. The first comparison
  // error is returned.
  int EvaluateRight(NxTransactionResource* resource, const NxRef& object, NxRights& granted);

  NxQTLink* condition = nullptr;  // one reference held
};

class NX_EXPORT NxClientClassRight : public NxClientRight {
 public:
  NxClientClassRight() = default;
  NxClientClassRight(u16 readable, u16 writable, u16 deletable, NxClient* c, NxClassId id)
      : NxClientRight(readable, writable, deletable), client(c), classId(id) {}
  // Copies every attribute right, sharing their conditions; a copy that
  // cannot be made leaves the list shorter and `valid` false.
  NxClientClassRight(const NxClientClassRight& other);
  NxClientClassRight& operator=(const NxClientClassRight&) = delete;
  // Destroys the attribute rights.
  ~NxClientClassRight() override;

  int TestAccess(u16 access) const { return rights.TestAccess(access); }
  // Makes an attribute right, generates its condition and appends it; a
  // generation error is returned and nothing is appended.
  int AddAttrRight(u16 readable, u16 writable, u16 deletable, NxAttributeRight* stored);
  // Appends a made attribute right (the list owns it).
  void AppendAttrRight(NxClientAttrRight* right) { attrRights.Append(right); }
  NxClientAttrRight* FirstAttrRight() const {
    return static_cast<NxClientAttrRight*>(attrRights.GetHead());
  }

  NxLinkedList attrRights;
  NxClient* client = nullptr;
  NxClassId classId;
  bool valid = true;
};

#endif  // NX_INC_NXRIGHTS_H_
