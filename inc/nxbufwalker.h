// The record walker: visits a stored record member by member in the order
// the class description lays them out, without building the object. The
// class description drives the walk (NxMetaPersClass::ApplyPersClassBuffer,
// NxMetaClass::ApplyBuffer and each member's ApplyBuffer) and calls one
// handler per member kind; the base handlers read past each value, and
// derived walkers (checks, repairs, flat images) override them.
//
// Not thread-safe: one walk at a time; the buffer belongs to the caller.
#ifndef NX_INC_NXBUFWALKER_H_
#define NX_INC_NXBUFWALKER_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBuffer;
class NxMember;
class NxMetaClass;
class NxMetaContainerSet;
class NxMetaNonPersClassSet;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClass;
class NxMetaPersClassSet;
class NxMetaPersContainer;
class NxMetaTypeSet;
class NxPersClassBuffer;
class NxTypeMgr;

class NX_EXPORT NxBufferWalker {
 public:
  // types makes the temporary values that reading past a value needs; it
  // is borrowed.
  explicit NxBufferWalker(NxTypeMgr* types = nullptr) : typeMgr(types) {}
  NxBufferWalker(const NxBufferWalker&) = delete;
  NxBufferWalker& operator=(const NxBufferWalker&) = delete;

  // Virtual operations in this order. "count" is the number of
  // consecutive values of a member; a null buffer or description gives
  // ERR_NX_ILLEGAL_PARAMETER; each handler stops at the first error.
  virtual ~NxBufferWalker();
  // Visits the member parameters first to end-1 at every class level.
  virtual void SetRange(unsigned short first, unsigned short end);
  // The whole record: cls->ApplyPersClassBuffer.
  virtual int operator()(NxMetaPersClass* cls, NxPersClassBuffer* buffer);
  // A negative `index` (the positioning result) is returned; otherwise the
  // member walks its value.
  virtual int HandleMember(NxBuffer* buffer, NxMember* member, int index);
  virtual int HandleArrayElement(NxBuffer* buffer, NxMember* member, unsigned int index);
  // Reads count values of the type; ERR_NX_BUFFER_CORRUPTED when they
  // cannot be read.
  virtual int HandleBaseType(NxBuffer* buffer, char type, unsigned int count);
  // Reads count references.
  virtual int HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls, unsigned int count);
  // count class parts, each walked through its own view.
  virtual int HandleEmbeddedObject(NxBuffer* buffer, NxMetaClass* cls, unsigned int count);
  virtual int HandleOnDemand(NxBuffer* buffer, NxMetaOnDemand* desc, unsigned int count);
  virtual int HandleTypeSet(NxBuffer* buffer, NxMetaTypeSet* desc, unsigned int count);
  virtual int HandleNonPersClassSet(NxBuffer* buffer, NxMetaNonPersClassSet* desc,
                                    unsigned int count);
  virtual int HandlePersClassSet(NxBuffer* buffer, NxMetaPersClassSet* desc, unsigned int count);
  virtual int HandleOnDemandSet(NxBuffer* buffer, NxMetaOnDemandSet* desc, unsigned int count);
  // Reads nothing.
  virtual int HandleContainerSet(NxBuffer* buffer, NxMetaContainerSet* desc, unsigned int count);
  virtual int HandlePersContainer(NxBuffer* buffer, NxMetaPersContainer* desc,
                                  unsigned int count);
  virtual int HandleBasicContainer(NxBuffer* buffer, NxMetaPersContainer* desc);
  // Reads one element count into n.
  virtual int HandleSetNum(NxBuffer* buffer, unsigned int& n);

  unsigned short GetFirst() const { return first; }
  unsigned short GetEnd() const { return end; }
  NxTypeMgr* GetTypeMgr() const { return typeMgr; }

 protected:
  NxTypeMgr* typeMgr;
  u16 flags1 = 0;
  u16 flags2 = 0;
  u16 flags3 = 0;
  unsigned short first = 0;
  unsigned short end = 0xFFFF;
};

// Copies a stored record into a flat byte image for bindings that read
// records without the class's code: fixed values as they are stored,
// strings as a code-set byte (1, or 253 for 16-bit texts), a u16 byte
// length and the characters with their terminating zero, references as
// their stored bytes, set counts as a u32 before the elements, other
// values in the stored form of records, sets of containers as their count
// and elements. The image goes into the caller's
// area of fixed capacity; a record that does not fit ends the walk with
// ERR_NX_MEMORY and nothing is written past the capacity. After any error
// the area holds an incomplete image that the caller discards.
//
// Not thread-safe; the area is borrowed for the walker's life.
class NX_EXPORT NxJavaBufferWalker : public NxBufferWalker {
 public:
  // The base's dictionary finds the record's class; its type manager
  // reads and writes the values.
  NxJavaBufferWalker(NxBase* base, u8* area, u32 capacity);

  using NxBufferWalker::operator();
  int HandleBaseType(NxBuffer* buffer, char type, unsigned int count) override;
  int HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls, unsigned int count) override;
  // Reads the count as the base does and writes it as a u32.
  int HandleSetNum(NxBuffer* buffer, unsigned int& n) override;
  // A set of containers, which only a binding's access interface stores:
  // its count, then each element as its container type lays it out, so
  // that the image holds the set as the record does.
  int HandleContainerSet(NxBuffer* buffer, NxMetaContainerSet* desc, unsigned int count) override;
  // The whole record, its class found from the header in the base's
  // dictionary: ERR_NX_ILLEGAL_PARAMETER when that is no persistent class.
  virtual int operator()(NxPersClassBuffer* buffer);

  // The bytes of the image written so far.
  u32 GetWritePos() const { return writePos_; }

 private:
  // Appends n bytes; ERR_NX_MEMORY when they do not fit.
  int Write(const void* bytes, u32 n);
  // Count string values as code set, length and characters.
  int WriteStrings(NxBuffer* buffer, unsigned int count);

  NxBase* base_;
  u8* area_;
  u32 capacity_;
  u32 writePos_ = 0;
};

#endif  // NX_INC_NXBUFWALKER_H_
