// Link errors: what a deep link or a consistency check of a dictionary
// found, collected in order by the dictionary's link error manager, and
// the checks that record their finding in a description's or member's
// link error word.
#ifndef NX_INC_NXLINKERROR_H_
#define NX_INC_NXLINKERROR_H_

#include <memory>
#include <string>
#include <vector>

#include "inc/nxstring.h"
#include "inc/nxexport.h"

class NxClassIdentifier;
class NxClassId;
class NxIndexDesc;
class NxInherit;
class NxMember;
class NxMetaClassSet;
class NxMetaType;
class NxMetaTypeSet;

// One link error: its code and a copy of the description whose link failed
// (owned), so the text stays right after the description is deleted.
// Texts are built when asked, from the process-wide format texts of that
// moment. Not thread-safe; the owning manager's users serialise.
class NX_EXPORT NxLinkError {
 public:
  NxLinkError(int code, NxMetaType* failed);
  virtual ~NxLinkError();
  NxLinkError(const NxLinkError&) = delete;
  NxLinkError& operator=(const NxLinkError&) = delete;

  virtual NxString GetErrorString() = 0;
  virtual NxMember* GetFailedMemberDesc();
  virtual NxInherit* GetFailedInheritDesc();
  virtual NxIndexDesc* GetFailedIndexDesc();
  // "Class: <type name>", with "@<logical name>" for a description of a
  // dictionary under a master dictionary.
  virtual NxString GetBaseErrorString();

  NxMetaType* GetFailedTypeDesc() const { return failed_.get(); }
  int GetErrorCode() const { return code_; }

  // Replaces the base format text (one %s: the type name).
  static void SetBaseErrorString(const char* format);

 private:
  int code_;
  std::unique_ptr<NxMetaType> failed_;
  std::string typeName_;
  std::string atName_;  // "@<logical name>" or empty
};

class NX_EXPORT NxLinkErrorInherit : public NxLinkError {
 public:
  NxLinkErrorInherit(NxMetaType* failed, NxInherit* inherit);
  ~NxLinkErrorInherit() override;
  NxString GetErrorString() override;
  NxInherit* GetFailedInheritDesc() override { return inherit_.get(); }
  static void SetErrorString(const char* format);

 private:
  std::unique_ptr<NxInherit> inherit_;
};

class NX_EXPORT NxLinkErrorReferent : public NxLinkError {
 public:
  // The member may be null.
  NxLinkErrorReferent(NxMetaType* failed, NxMember* member);
  ~NxLinkErrorReferent() override;
  NxString GetErrorString() override;
  NxMember* GetFailedMemberDesc() override { return member_.get(); }
  // ", undefined type: %s" and ", member: %s".
  static void SetErrorString(const char* format);
  static void SetErrorMemberString(const char* format);

 private:
  std::unique_ptr<NxMember> member_;
  std::string linkName_;  // the type the link could not find
};

class NX_EXPORT NxLinkErrorIndex : public NxLinkError {
 public:
  NxLinkErrorIndex(NxMetaType* failed, NxIndexDesc* index);
  ~NxLinkErrorIndex() override;
  NxString GetErrorString() override;
  NxIndexDesc* GetFailedIndexDesc() override { return index_.get(); }
  static void SetErrorString(const char* format);

 private:
  std::unique_ptr<NxIndexDesc> index_;
};

class NX_EXPORT NxLinkErrorRefToDelDesc : public NxLinkError {
 public:
  NxLinkErrorRefToDelDesc(int code, const NxString& referring, const NxString& deleted);
  NxString GetErrorString() override;
  // Two %s: the referring and the deleted class name.
  static void SetErrorString(const char* format);

 private:
  std::string referring_;
  std::string deleted_;
};

class NX_EXPORT NxGeneralError : public NxLinkError {
 public:
  NxGeneralError(int code, const NxString& message);
  NxString GetErrorString() override;

 private:
  std::string message_;
};

// The ordered list of a dictionary's link errors (owned), and the checks of
// a deep link. Lives as long as its dictionary. Not thread-safe: links run
// under the dictionary's locks.
class NX_EXPORT NxLinkErrorMgr {
 public:
  NxLinkErrorMgr() = default;
  ~NxLinkErrorMgr();
  NxLinkErrorMgr(const NxLinkErrorMgr&) = delete;
  NxLinkErrorMgr& operator=(const NxLinkErrorMgr&) = delete;

  // Takes ownership (null: nothing appended).
  void Append(NxLinkError* error);
  // ERR_NX_LINK_INHERIT, ERR_NX_LINK_REFERENT or ERR_NX_LINK_INDEX from the
  // objects the error needs (nothing appended when they are missing); any
  // other code is ERR_NX_ILLEGAL_PARAMETER.
  int Append(int code, NxMetaType* type, NxMember* member, NxInherit* inherit,
             NxIndexDesc* index);
  void Append(int code, const NxString& referring, const NxString& deleted);
  void AppendGeneral(int code, const NxString& message);
  // ERR_NX_RANGE outside the list.
  int Get(NxLinkError*& error, int position) const;
  int GetNumErrors() const { return static_cast<int>(errors_.size()); }
  // Deletes every error, last first.
  void Clear();
  // Forgets the errors without deleting them (their owner is elsewhere).
  void ClearWithoutDelete();

  // Checks of a deep link: each records its code in the link error word of
  // the description (or member) unless that word is already set.
  void Double(NxMetaType* type, NxMetaType* found);
  void DescAlreadySet(NxMetaType* type, NxMetaType* current, NxMetaType* found);
  void DescAlreadySet(NxMember* member, NxMetaType* current, NxMetaType* found);
  void Linkname(NxMetaType* type, NxMetaType* found, const NxString& name);
  void Linkname(NxMember* member, NxMetaType* found, const NxString& name);
  void Classtype(NxMetaType* type, NxMetaType* found, const NxClassIdentifier& expected);
  void Classtype(NxMember* member, NxMetaType* found, const NxClassIdentifier& expected);
  void NewerFound(NxMetaType* type, NxMetaType* found, const NxClassId& storedId);
  void AlreadyDeleted(NxMetaTypeSet* set);
  void AlreadyDeleted(NxMetaClassSet* set);

 private:
  std::vector<NxLinkError*> errors_;
};

#endif  // NX_INC_NXLINKERROR_H_
