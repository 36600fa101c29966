// Printed results are tables. NxObjectForm holds the columns of a result
// (name, type, width, visibility) and prints the three-line headline;
// NxFormBuilder makes the columns from a class description; NxFlatPrt
// prints one object or value as one line of that table on a console.
//
// A form owns its builder; the walkers own only their texts. Not
// thread-safe: a form belongs to one printing.
#ifndef NX_OQL_OQLFORM_H_
#define NX_OQL_OQLFORM_H_

#include "inc/nxexport.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxObjectForm;
class NxOqlConsole;

class NX_EXPORT NxFormColumn {
 public:
  NxFormColumn() = default;
  NxFormColumn(const NxFormColumn& other) = default;
  NxFormColumn& operator=(const NxFormColumn& other) = default;

  NxString name;
  NxString type;
  i32 width = 0;
  i16 visible = 0;
};

// Walks a class description without an object and adds one column per
// member it reaches (arrays and embedded objects expanded on request).
class NX_EXPORT NxFormBuilder : public NxObjectWalker {
 public:
  explicit NxFormBuilder(NxBase* db);
  ~NxFormBuilder() override;

  // ERR_OQL_NO_FORM without form; else the columns of the class.
  int CreateForm(NxMetaClass* cls, NxObjectForm* target, u16 arrays, u16 embedded);

  int HandleMember(void* data, NxMember* member) override;
  int HandleArrayElement(void* data, NxMember* member, unsigned int index) override;
  int HandleBaseType(void* data, char typeCode, unsigned int inSet) override;
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override;
  int HandleEmbeddedObject(void* data, NxMetaClass* cls) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;
  int HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) override;
  // Starts the type text of a set by its set type.
  virtual int HandleSet(NxMetaSet* desc);

  NxString path;
  NxString typeText;
  NxObjectForm* form = nullptr;
  i16 suppress = 0;
  u16 expandEmbedded = 0;
  u16 expandArrays = 0;
  i16 inContainer = 0;

 private:
  // Visits the members of a class in member order, without data.
  int WalkClass(NxMetaClass* cls);
  // Reaches the handler of the member's kind.
  int WalkMember(NxMember* member);
  int AddColumn();
};

class NX_EXPORT NxObjectForm {
 public:
  // A form holds at most this many columns, of which one fewer are usable.
  static constexpr int kColumns = 100;

  // A builder is made when a base is given.
  explicit NxObjectForm(NxBase* db);
  virtual ~NxObjectForm();
  NxObjectForm(const NxObjectForm&) = delete;
  NxObjectForm& operator=(const NxObjectForm&) = delete;

  void Reset();
  // -1 when the form is full; else the next column, as wide as the longer
  // of the two texts plus 2, visible.
  int AddCol(const NxString& colName, const NxString& colType);
  // The columns of a class; ERR_OQL_FATAL without builder.
  int Create(NxMetaClass* cls, u16 arrays, u16 embedded);
  // One column: the name and the type manager's name of the type.
  int Create(const char& typeId, const NxString& colName);
  int GetColWidth(int i) const;
  int isColVisible(int i) const;
  void SetColWidth(int i, int width);
  void SetColVisible(int i);
  void SetColInvisible(int i);
  int DeleteCol(int i);
  // The text becomes exactly width - 1 characters of column i: filled
  // with blanks or cut.
  void FitToCol(int i, NxString& text) const;
  void BuildHeadline();
  void PrintHeadline(NxOqlConsole* console);
  void PrintLineNo(NxOqlConsole* console, int n);
  void PrintCol(NxOqlConsole* console, int i, const NxString& text);
  void PrintText(NxOqlConsole* console, const NxString& text);

  NxBase* base = nullptr;
  NxFormBuilder* builder = nullptr;  // owned
  NxFormColumn columns[kColumns];
  NxString headline;
  i32 count = 0;

 private:
  bool InRange(int i) const { return i >= 0 && i <= count && i < kColumns; }
};

// Prints one line of a form: the line number, then one column per member
// the walk reaches, and ends the line.
class NX_EXPORT NxFlatPrt : public NxObjectWalker {
 public:
  NxFlatPrt(NxBase* db, NxOqlConsole* out);
  ~NxFlatPrt() override;

  int Print(void* value, char typeId, NxObjectForm* target, int lineNo, u16 arrays, u16 embedded);
  int Print(void* object, NxMetaClass* cls, NxObjectForm* target, int lineNo, u16 arrays,
            u16 embedded);
  int Print(NxObjectForm* target, int lineNo, const NxString& text);

  int HandleMember(void* data, NxMember* member) override;
  int HandleArrayElement(void* data, NxMember* member, unsigned int index) override;
  int HandleBaseType(void* data, char typeCode, unsigned int inSet) override;
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override;
  int HandleEmbeddedObject(void* data, NxMetaClass* cls) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;
  int HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) override;

  NxBase* base = nullptr;
  NxObjectForm* form = nullptr;
  NxString path;
  i32 column = 0;
  u16 expandEmbedded = 0;
  u16 expandArrays = 0;
  NxOqlConsole* console = nullptr;

 private:
  int PrintColumn(const char* text);
  void EndLine();
};

#endif  // NX_OQL_OQLFORM_H_
