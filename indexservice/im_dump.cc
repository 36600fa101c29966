// The dump of one index tree: the generic tree's output hooks, printing
// nodes, neighbours and entries through the dump's output function, five
// blanks of indentation per level.
#include <cstdio>
#include <cstring>

#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"

namespace {

constexpr int kIndentBlanks = 5;
// Stored references of the data are printed from this format byte.
constexpr u8 kDatumFormat = 1;
constexpr u8 kKeyFormat = 129;

// The cast gives null for a null p as well as for a parameter of another type, so each hook below
// treats both as a dump without a receiver and answers 0.
const IMOutParameter* Output(NxVParameter* p) { return dynamic_cast<const IMOutParameter*>(p); }

// Level 2 gives ten blanks; level 0 or below adds none.
void Indent(NxString& line, int level) {
  for (int i = 0; i < level * kIndentBlanks; ++i) line << " ";
}

void Number(NxString& line, u32 value) {
  // A u32 has at most ten digits, so the text and its terminator fit.
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  line << text;
}

}  // namespace

// Handle 7 at level 1 gives an empty line, then five blanks and "Block 7", or "DBlock 7" for a
// node of a duplicate list or tree.
int IM::OutHandleNode(u16 secondary, NxBPTreeHandleNode& handle, int level, NxVParameter* p) {
  const IMOutParameter* out = Output(p);
  if (out == nullptr || !out->HasOutput()) return 0;
  NxString line("\n");
  Indent(line, level);
  if (secondary != 0) line << "D";
  line << "Block ";
  Number(line, handle);
  line << "\n";
  out->Write(line.StrGet());
  return 0;
}

int IM::OutLeftHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p) {
  const IMOutParameter* out = Output(p);
  if (out == nullptr || !out->HasOutput()) return 0;
  NxString line;
  Indent(line, level);
  line << "Prev -> ";
  Number(line, handle);
  line << "\n";
  out->Write(line.StrGet());
  return 0;
}

int IM::OutRightHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p) {
  const IMOutParameter* out = Output(p);
  if (out == nullptr || !out->HasOutput()) return 0;
  NxString line;
  Indent(line, level);
  line << "Next -> ";
  Number(line, handle);
  line << "\n";
  out->Write(line.StrGet());
  return 0;
}

// Handle 12 as child prints "NILREF -> 12" for the first entry of an inner key node, "key -> 12"
// for its later ones and "key -> D12" in a key leaf, where the child leads to the key's
// duplicates. A leaf entry without a child prints "key : datum".
int IM::OutEntry(NxBPTreeTypeNode type, u16 secondary, u16 first, const void* key, NxBPTreeHandleNode& child,
                 const void* data, int level, NxVParameter* p) {
  const IMOutParameter* out = Output(p);
  // The type manager, the member descriptions and both lengths come from indexMgr, so an index
  // that is not open prints no entries.
  if (out == nullptr || !out->HasOutput() || indexMgr == nullptr) return 0;
  NxTypeMgr* types = indexMgr->fileMgr->typeMgr;
  const membdsc_t* members = indexMgr->Members();
  // A leading group header carries the number of descriptions in its flags; without one the key
  // has a single member.
  const u16 entries = members == nullptr ? 0 : members[0].IsGroupHeader() ? members[0].flags : 1;
  // Describes the datum as a one-member key, so that PrintXKey serves for both.
  membdsc_t reference;
  reference.typeId = NxREF_T;
  reference.length = indexMgr->dataLength;
  auto printKey = [&](NxString& line, const void* bytes) {
    // The result is dropped: a key that fails to print does not end the dump.
    if (bytes != nullptr) (void)PrintXKey(types, entries, members, bytes, indexMgr->KeyLength(), kKeyFormat, line);
  };
  auto printDatum = [&](NxString& line, const void* bytes) {
    if (bytes != nullptr) (void)PrintXKey(types, 1, &reference, bytes, indexMgr->dataLength, kDatumFormat, line);
  };
  NxString line;
  Indent(line, level);
  const bool inner = type == NxBPTreeTypeInner;
  if (child != 0) {
    if (inner && first != 0) {
      line << "NILREF";
    } else if (secondary != 0) {
      printDatum(line, key);
    } else {
      printKey(line, key);
    }
    line << (inner && secondary == 0 ? " -> " : " -> D");
    Number(line, child);
  } else if (secondary != 0) {
    // In duplicate nodes the datum arrives through the key parameter, and data is not looked at.
    printDatum(line, key);
  } else {
    printKey(line, key);
    if (data != nullptr) {
      line << " : ";
      printDatum(line, data);
    }
  }
  line << "\n";
  out->Write(line.StrGet());
  return 0;
}
