// Record walks: the ApplyBuffer operations of descriptions and members,
// which dispatch to the record walker, and the walker's base handlers,
// which read past each value.
#include "inc/nxbufwalker.h"

#include <cstring>

#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::Outcome;

// ---------------------------------------------------------------------------
// Descriptions.

int NxMetaClass::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int) {
  // Members are found through the part's offset table, so a buffer that is not a class part is
  // refused.
  auto* part = dynamic_cast<NxClassBuffer*>(buffer);
  if (part == nullptr || walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  // The range belongs to the walker and not to the class, so the same limits hold for each
  // embedded class part that the walker enters.
  for (u32 k = walker->GetFirst(); k < walker->GetEnd() && k < paramCount && params[k] != nullptr;
       ++k) {
    const int rc = params[k]->ApplyBuffer(part, walker);
    // ERR_NX_RANGE ends the walk of this part without counting as a failure. Other codes go to
    // `out`, whose answer decides whether the next member is walked.
    if (rc == ERR_NX_RANGE) break;
    if (!out.Add(rc)) break;
  }
  return out.Result();
}

// A description only picks the handler for its kind and passes itself along with the number of
// values stored one after another. What happens to the bytes is up to the walker, so a walker that
// overrides one handler changes the treatment of that kind wherever it occurs.
int NxMetaPersContainer::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                     unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandlePersContainer(buffer, this, count);
}

int NxMetaBasicType::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleBaseType(buffer, static_cast<char>(typeId), count);
}

int NxMetaOnDemand::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleOnDemand(buffer, this, count);
}

int NxMetaTypeSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleTypeSet(buffer, this, count);
}

int NxMetaNonPersClassSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                       unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleNonPersClassSet(buffer, this, count);
}

int NxMetaPersClassSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                    unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandlePersClassSet(buffer, this, count);
}

int NxMetaOnDemandSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                   unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleOnDemandSet(buffer, this, count);
}

int NxMetaContainerSet::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker,
                                    unsigned int count) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleContainerSet(buffer, this, count);
}

// Walks a whole record: reads its header, then treats the rest as one class part that begins where
// the header read left the buffer.
int NxMetaPersClass::ApplyPersClassBuffer(NxPersClassBuffer* buffer, NxBufferWalker* walker) {
  if (buffer == nullptr || walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxRecordHeader header;
  if (buffer->ReadHeader(header) != static_cast<int>(NxRECORD_HEADER_SIZE)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  // The offsets and counts used in the walk come from this description, so the record must have
  // been written with the same class number and the same version. Another version may have other
  // members in the same slots.
  if (header.classNumber != descid.classNumber || header.classVersion != descid.version) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  return walker->HandleEmbeddedObject(buffer, this, 1);
}

// ---------------------------------------------------------------------------
// Members.

int NxMemberParam::ApplyBuffer(NxClassBuffer* buffer, NxBufferWalker* walker) {
  if (buffer == nullptr || walker == nullptr || member == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // A member that is not stored has no bytes to walk.
  if (!IsStored()) return 0;
  // The result is not tested here but passed on as the index. A negative one makes HandleMember
  // return it, so a walker that overrides HandleMember also learns of a member that could not be
  // reached.
  const int rc = buffer->ReadMemberStart(diskOffset);
  return walker->HandleMember(buffer, member, rc);
}

int NxMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  NxMetaType* desc = GetLinkedDesc();
  if (desc == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return desc->ApplyBuffer(buffer, walker, NumArrItems);
}

int NxTypeMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return walker->HandleBaseType(buffer, static_cast<char>(typeId), NumArrItems);
}

// An indirect member is stored as a reference to another object, any other as a class part in
// place. The two take different space in the record, so the access method must be tested before
// anything is read.
int NxPersClassMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* desc = GetLinkedDesc();
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  if (accmeth == NxINDIRECT) return walker->HandleNxObjectPtr(buffer, cls, NumArrItems);
  return walker->HandleEmbeddedObject(buffer, cls, NumArrItems);
}

int NxNonPersClassMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  if (walker == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  return walker->HandleEmbeddedObject(buffer, cls, NumArrItems);
}

// There is no handler for the member itself: the linked description chooses it, as for the two
// container members below.
int NxOnDemandMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  return NxMember::ApplyBuffer(buffer, walker);
}

int NxContainerMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  return NxMember::ApplyBuffer(buffer, walker);
}

int NxPersContainerMember::ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) {
  return NxMember::ApplyBuffer(buffer, walker);
}

// ---------------------------------------------------------------------------
// The walker's base handlers.

namespace {

// Walks count class parts, each through its own view.
int WalkParts(NxBufferWalker* walker, NxBuffer* buffer, NxMetaClass* cls, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    // The view lives for one turn of the loop only. It must be gone before the next is made, since
    // each sets the buffer's origin to the place where its part begins.
    NxClassBuffer part(buffer, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
    int rc = cls->ApplyBuffer(&part, walker, 1);
    if (rc < 0) return rc;
    // The walk may have stopped early or left members out, and a read-only view does not move to
    // its end when it goes. This step puts the buffer at the start of the next part.
    rc = part.Pos2End();
    if (rc < 0) return rc;
  }
  return 0;
}

// Reads a set's element count through the walker's HandleSetNum, after
// checking that the record's bytes left can hold that many elements of at
// least itemSize bytes and that the count is within `limit`: a walker that
// writes the count sees only a count it can trust.
int ReadSetCount(NxBufferWalker* walker, NxBuffer* buffer, unsigned int& n, u32 itemSize,
                 u32 limit = 0xFFFFFFFFu) {
  // Positions are set relative to the buffer's origin.
  const u32 at = buffer->GetPos() - buffer->GetOrigin();
  u32 announced = 0;
  // The first read only checks: with itemSize 8, a count of 5 needs 40 more bytes in the record.
  // The position is then set back, so that HandleSetNum reads the same count again and the buffer
  // moves past it once.
  int rc = nxrecord::GetCount(buffer, announced, itemSize);
  if (rc < 0) return rc;
  if (announced > limit) return ERR_NX_BUFFER_CORRUPTED;
  rc = buffer->SetPos(at);
  if (rc < 0) return rc;
  return walker->HandleSetNum(buffer, n);
}

}  // namespace

NxBufferWalker::~NxBufferWalker() = default;

// The range is half open: from 2 to 5 walks the members 2, 3 and 4.
void NxBufferWalker::SetRange(unsigned short from, unsigned short to) {
  first = from;
  end = to;
}

int NxBufferWalker::operator()(NxMetaPersClass* cls, NxPersClassBuffer* buffer) {
  if (cls == nullptr || buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return cls->ApplyPersClassBuffer(buffer, this);
}

// A negative index is the error from finding the member and ends its walk before any byte is read.
int NxBufferWalker::HandleMember(NxBuffer* buffer, NxMember* member, int index) {
  if (buffer == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (index < 0) return index;
  return member->ApplyBuffer(buffer, this);
}

int NxBufferWalker::HandleArrayElement(NxBuffer* buffer, NxMember* member, unsigned int) {
  if (buffer == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return member->ApplyBuffer(buffer, this);
}

// Reads the values into temporary storage and drops them, which moves the buffer past them and
// shows whether they can be read at all.
int NxBufferWalker::HandleBaseType(NxBuffer* buffer, char type, unsigned int count) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (count == 0) return 0;
  NxTypeMgr* types = typeMgr != nullptr ? typeMgr : buffer->GetTypeMgr();
  // Without a type manager, or for a type it does not know, the answer is 0 and the buffer stays
  // where it is.
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return 0;
  void* values = types->Create(type, count);
  if (values == nullptr) return ERR_NX_MEMORY;
  // The result is kept until the temporary values are deleted, so they are freed on failure too.
  const int got = buffer->Get(values, type, static_cast<int>(count));
  (void)types->Delete(type, values, count);
  return got > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
}

// Moves past the references only; the objects they name are not loaded. The class is not needed
// for that here, but it must still be given.
int NxBufferWalker::HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls,
                                      unsigned int count) {
  if (buffer == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  for (unsigned int i = 0; i < count; ++i) {
    NxRef ref;
    const int rc = nxrecord::GetRef(buffer, ref);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleEmbeddedObject(NxBuffer* buffer, NxMetaClass* cls, unsigned int count) {
  if (buffer == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return WalkParts(this, buffer, cls, count);
}

int NxBufferWalker::HandleOnDemand(NxBuffer* buffer, NxMetaOnDemand* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* target = desc->GetLinkedDesc();
  NxMetaPersClass* cls = target != nullptr ? target->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    // An on-demand value is stored as a reference, so it goes through the reference handler, and a
    // walker that overrides that one sees these values too.
    const int rc = HandleNxObjectPtr(buffer, cls, 1);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleTypeSet(NxBuffer* buffer, NxMetaTypeSet* desc, unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (typeMgr == nullptr) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    // A stored element takes at least 1 byte, which bounds the count by the bytes left. An NxCSET
    // set is further limited to 32767 elements, so a count of 32768 is reported as a corrupted
    // buffer.
    int rc = ReadSetCount(this, buffer, n, 1, desc->GetSetType() == NxCSET ? 32767u : 0xFFFFFFFFu);
    if (rc < 0) return rc;
    for (unsigned int e = 0; e < n; ++e) {
      // Elements are read singly, as a set of variable-length values has no common step from one
      // to the next.
      rc = HandleBaseType(buffer, static_cast<char>(desc->GetTypeId()), 1);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

int NxBufferWalker::HandleNonPersClassSet(NxBuffer* buffer, NxMetaNonPersClassSet* desc,
                                          unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(desc->GetLinkedDesc());
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    // Even a class without variable members has an offset table of one word, its end, so an
    // element takes at least 4 bytes.
    int rc = ReadSetCount(this, buffer, n, 4);
    if (rc < 0) return rc;
    rc = HandleEmbeddedObject(buffer, cls, n);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandlePersClassSet(NxBuffer* buffer, NxMetaPersClassSet* desc,
                                       unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaPersClass* cls = element != nullptr ? element->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    // The elements are bare references of one fixed size, so the count can be checked against the
    // bytes they really need.
    int rc = ReadSetCount(this, buffer, n, nxrecord::kRefSize);
    if (rc < 0) return rc;
    rc = HandleNxObjectPtr(buffer, cls, n);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleOnDemandSet(NxBuffer* buffer, NxMetaOnDemandSet* desc,
                                      unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  NxMetaOnDemand* od = element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
  if (od == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    int rc = ReadSetCount(this, buffer, n, nxrecord::kRefSize);
    if (rc < 0) return rc;
    rc = HandleOnDemand(buffer, od, n);
    if (rc < 0) return rc;
  }
  return 0;
}

// The base does not read the set and leaves the buffer in front of it. Within a class part this
// does no harm: the next member is found by its own slot and the part's end by its end word.
// NxJavaBufferWalker walks the containers.
int NxBufferWalker::HandleContainerSet(NxBuffer* buffer, NxMetaContainerSet* desc,
                                       unsigned int) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return 0;
}

// A stored container is its class part followed by its elements, which lie outside that part. Each
// of the `count` containers is walked as such a pair.
int NxBufferWalker::HandlePersContainer(NxBuffer* buffer, NxMetaPersContainer* desc,
                                        unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (desc->GetLinkedDesc() == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    int rc = 0;
    {
      // The inner block ends the view before the elements are walked. They are read from the
      // buffer itself, and the view's destructor would otherwise clear the origin only after they
      // had been handled.
      NxClassBuffer part(buffer, desc->GetNumVarParams(), desc->GetFixedParamSize(), 1);
      // The call names the base class on purpose: the container's own ApplyBuffer leads back to
      // this handler and would never end.
      rc = desc->NxMetaClass::ApplyBuffer(&part, this, 1);
      if (rc >= 0) rc = part.Pos2End();
    }
    if (rc < 0) return rc;
    rc = HandleBasicContainer(buffer, desc);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleBasicContainer(NxBuffer* buffer, NxMetaPersContainer* desc) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  if (element == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  unsigned int n = 0;
  // The count goes directly to HandleSetNum, which asks for at least 1 byte per element, the least
  // that can be said when the elements may be of any kind.
  int rc = HandleSetNum(buffer, n);
  if (rc < 0) return rc;
  for (unsigned int e = 0; e < n; ++e) {
    // Each element's description chooses its handler again, so containers of containers walk down
    // through this same method.
    rc = element->ApplyBuffer(buffer, this, 1);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxBufferWalker::HandleSetNum(NxBuffer* buffer, unsigned int& n) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A count the record's bytes cannot back is damage, not a loop bound.
  return nxrecord::GetCount(buffer, n, 1);
}

// ---------------------------------------------------------------------------
// The flat image.

namespace {

// The code set of 16-bit texts in the image; every other text is written
// in code set 1.
constexpr u8 kWideCodeSet = 253;
constexpr u8 kNarrowCodeSet = 1;

// The types whose stored bytes are the image's as they are.
bool CopiedAsStored(char type) {
  // The code is compared as unsigned: where char is signed, a negative code would otherwise lie
  // below 39 and count as a type to copy. Types not accepted here are read and stored again by
  // HandleBaseType.
  const auto id = static_cast<u8>(type);
  return id <= 39 && id != 11 && id != 18 && id != 20 && id != 21;
}

}  // namespace

// The area is used in place and must outlive the walker. A null area gets capacity 0, so the first
// byte written answers ERR_NX_MEMORY. A null base leaves the walker without a type manager, which
// the handlers that convert values refuse.
NxJavaBufferWalker::NxJavaBufferWalker(NxBase* base, u8* area, u32 capacity)
    : NxBufferWalker(base != nullptr ? base->GetTypeMgr() : nullptr),
      base_(base),
      area_(area),
      capacity_(area != nullptr ? capacity : 0) {}

int NxJavaBufferWalker::Write(const void* bytes, u32 n) {
  // writePos_ never passes capacity_, so the difference cannot wrap, while writePos_ + n could.
  // With capacity 100 and 96 bytes written, 4 more fit and 5 are refused.
  if (n > capacity_ - writePos_) return ERR_NX_MEMORY;
  // With nothing to copy, memcpy is skipped, because the area may be null.
  if (n > 0) std::memcpy(area_ + writePos_, bytes, n);
  writePos_ += n;
  return 0;
}

// Writes each text as one byte of code set, two bytes of length, the characters and a terminating
// zero. A narrow text of 3 characters has length 4 and takes 7 bytes; a 16-bit one has length 8
// and takes 11.
int NxJavaBufferWalker::WriteStrings(NxBuffer* buffer, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    NxString text;
    if (buffer->Get(&text, NxSTRING_T, 1) <= 0) return ERR_NX_BASE_TYPE_CORRUPTED;
    // A text without code set is in the native one; only a text in
    // another code set needs mapping.
    const u8 from = text.GetCodeSet() == NxCODESET_NONE ? NxLanguageContext::GetNativeCodeSet()
                                                         : text.GetCodeSet();
    if (from != kWideCodeSet && from != kNarrowCodeSet &&
        text.MapToCodeSet(kNarrowCodeSet) < 0) {
      return ERR_NX_BASE_TYPE_CORRUPTED;
    }
    const u8 codeSet = from == kWideCodeSet ? kWideCodeSet : kNarrowCodeSet;
    const u32 unit = codeSet == kWideCodeSet ? 2 : 1;
    // The length is taken after the mapping above, which may change it.
    const u32 bytes = static_cast<u32>(text.Len()) * unit;
    // The length counts the characters and their terminating zero.
    const u32 length = bytes + unit;
    // The length field has 16 bits and includes the zero, so a narrow text may have up to 65534
    // characters and a 16-bit one up to 32766.
    if (length > 0xFFFFu) return ERR_NX_OVERFLOW;
    // The whole value or nothing of it.
    if (1 + 2 + length > capacity_ - writePos_) return ERR_NX_MEMORY;
    // The last two bytes are filled by Store, which puts the length in the record's byte order and
    // not the machine's.
    u8 head[3] = {codeSet, 0, 0};
    const u16 stored = static_cast<u16>(length);
    if (typeMgr == nullptr ||
        typeMgr->Store(NxU2B_T, head + 1, &stored, NX_FORMAT_RECORD, 1) != 2) {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
    int rc = Write(head, sizeof head);
    if (rc == 0) rc = Write(text.StrGet(), bytes);
    const u8 zero[2] = {0, 0};
    if (rc == 0) rc = Write(zero, unit);
    if (rc < 0) return rc;
  }
  return 0;
}

// Values reach the image in one of three ways: texts in their own form, a single value of a plain
// type as a copy of its stored bytes, and the rest, arrays included, read into memory and stored
// anew.
int NxJavaBufferWalker::HandleBaseType(NxBuffer* buffer, char type, unsigned int count) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (count == 0) return 0;
  if (type == NxSTRING_T) return WriteStrings(buffer, count);
  if (count == 1 && CopiedAsStored(type)) {
    void* stored = nullptr;
    // GetPtr gives the place and length of the stored bytes and moves the buffer past them, so no
    // value has to be made.
    const int n = buffer->GetPtr(type, 1, stored);
    if (n <= 0 || stored == nullptr) return ERR_NX_BASE_TYPE_CORRUPTED;
    return Write(stored, static_cast<u32>(n));
  }
  if (typeMgr == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_ILLEGAL_PARAMETER;
  void* values = typeMgr->Create(type, count);
  if (values == nullptr) return ERR_NX_MEMORY;
  int rc = buffer->Get(values, type, static_cast<int>(count)) > 0 ? 0 : ERR_NX_BASE_TYPE_CORRUPTED;
  if (rc == 0) {
    const u32 length = typeMgr->DiskLenGet(type, values, NX_FORMAT_RECORD, count);
    // An error code arrives as a huge unsigned length. It is tested before the space is, or it
    // would be reported as an area that is too small.
    if (static_cast<i32>(length) < 0) {
      rc = static_cast<i32>(length);
    } else if (length > capacity_ - writePos_) {
      rc = ERR_NX_MEMORY;
    } else {
      // The space was checked just above, because Store writes straight into the area and knows
      // nothing of its end.
      writePos_ += typeMgr->Store(type, area_ + writePos_, values, NX_FORMAT_RECORD, count);
    }
  }
  (void)typeMgr->Delete(type, values, count);
  return rc;
}

int NxJavaBufferWalker::HandleNxObjectPtr(NxBuffer* buffer, NxMetaPersClass* cls,
                                          unsigned int count) {
  if (buffer == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // References are written like any other base value, so the image holds them without a mark of
  // their class.
  return HandleBaseType(buffer, NxREF_T, count);
}

int NxJavaBufferWalker::HandleSetNum(NxBuffer* buffer, unsigned int& n) {
  // The count is read and checked first, so a count that the record cannot back never reaches the
  // image.
  const int rc = NxBufferWalker::HandleSetNum(buffer, n);
  if (rc < 0) return rc;
  if (typeMgr == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u8 image[4];
  const u32 count = n;
  if (typeMgr->Store(NxU4B_T, image, &count, NX_FORMAT_RECORD, 1) != sizeof image) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // In the image a count takes 4 bytes in record format, directly in front of the elements it
  // announces.
  return Write(image, sizeof image);
}

// Unlike the base handler, this one walks the set: for each value it writes the count and then the
// containers one after another.
int NxJavaBufferWalker::HandleContainerSet(NxBuffer* buffer, NxMetaContainerSet* desc,
                                           unsigned int count) {
  if (buffer == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = desc->GetLinkedDesc();
  if (element == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  for (unsigned int i = 0; i < count; ++i) {
    // A container's class part takes at least its end offset.
    unsigned int n = 0;
    int rc = ReadSetCount(this, buffer, n, 4);
    if (rc < 0) return rc;
    // All n containers go in one call; a container's description leads to HandlePersContainer,
    // which loops over them.
    rc = element->ApplyBuffer(buffer, this, n);
    if (rc < 0) return rc;
  }
  return 0;
}

// Writes a whole record without the caller naming its class. The header only serves to find the
// description and is not copied to the image. writePos_ is not reset, so the image of a second
// record follows that of the first.
int NxJavaBufferWalker::operator()(NxPersClassBuffer* buffer) {
  if (buffer == nullptr || base_ == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxRecordHeader header;
  if (buffer->ReadHeader(header) != static_cast<int>(NxRECORD_HEADER_SIZE)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  NxClassDict* dict = base_->GetDictionary();
  if (dict == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* type = nullptr;
  // The version belongs to the lookup: the record has to be read with the description it was
  // stored under, which need not be the newest.
  const int rc = dict->GetWithVersion(&type, NxClassId(header.classNumber, header.classVersion));
  if (rc < 0) return rc;
  NxMetaPersClass* cls = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A container is a persistent class as well, so it is tested for first. Taken as an embedded
  // object, it would get a second view around its class part, and the buffer would end up at that
  // part's end, in front of the elements.
  if (NxMetaPersContainer* container = cls->cast2NxMetaPersContainer()) {
    return HandlePersContainer(buffer, container, 1);
  }
  return HandleEmbeddedObject(buffer, cls, 1);
}
