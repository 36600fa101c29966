// The encryption description file and its manager. The file is a
// sequence of entries, each a 4-byte little-endian length and that many
// bytes, with no header: the module name, the cipher type, the key bytes,
// then name and value of each parameter until the end of the file.
//
// Stored format: changing it breaks every existing description file.
//
// The file holds a key: the writer makes it readable by its owner only,
// and every buffer that held key bytes is overwritten before it is freed.
#ifndef NX_ENCRYPTION_DESC_FILE_H_
#define NX_ENCRYPTION_DESC_FILE_H_

#include "inc/internal/nxbks.h"
#include "inc/nxexport.h"
#include "inc/nxsecurity.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxParameterSet;

// Reads the description from the file its parameter "encryptionDescFile"
// names, anew on every call. Keeps no other state; thread-compatible.
class NX_EXPORT NxFileEncryptionDescManager : public NxEncryptionDescManager {
 public:
  // The path is the text of "encryptionDescFile", empty without it.
  explicit NxFileEncryptionDescManager(const NxParameterSet* params);
  ~NxFileEncryptionDescManager() override;

  void CallDestructor(void* place) override;
  int GetEncryptionDesc(NxString& module, NxString& type, void*& key, u32& keyLength,
                        NxParameterSet*& params) const override;
  // Overwrites and frees a key that GetEncryptionDesc handed out; 0.
  int UngetEncryptionKey(void* key, u32 keyLength) const override;

  const NxString& GetPath() const { return path; }

 private:
  NxString path;
};

// Reads one entry at the file's position: the length word, then its bytes
// into a new buffer of length + 1 bytes with a zero after them (null for
// an empty entry). The byte count of the last read, 0 at the end of the
// file, ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT when the file ends
// inside the entry or its length word passes the bytes left (nothing is
// allocated then), or the storage code of a failed read. Free the buffer
// with NxFreeDescEntry.
NX_EXPORT int GetEntry(NxFileHandle file, void*& data, u32& length);
// Writes one entry: the byte count of the last write, or a storage code.
NX_EXPORT int PutEntry(NxFileHandle file, const void* data, u32 length);
// Overwrites and frees an entry buffer of GetEntry.
NX_EXPORT void NxFreeDescEntry(void* data, u32 length);

// The reader: 0, ERR_NX_ENCRYPTION_DESC_FILE_NOT_FOUND for a missing file
// or a path through a non-directory, ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT
// when the file ends inside the module, type, key or a value entry, or a
// mapped storage code. The key (free with NxFreeDescEntry or the manager's
// UngetEncryptionKey) and the parameter set (delete) go to the caller,
// also after a failure.
NX_EXPORT int GetEncryptionDescFromFile(const char* path, NxString& module, NxString& type,
                                        void*& key, u32& keyLength, NxParameterSet*& params);
// The writer: the file appears whole or not at all. It is written under a
// temporary name beside it (owner-only), synced, linked to its name and
// the directory synced; the temporary goes in every case.
// ERR_NX_ENCRYPTION_DESC_FILE_EXISTS when the name exists (it stays
// untouched), else 0 or the mapped code of the first failure.
NX_EXPORT int CreateEncryptionDescFile(const char* path, const NxString& module,
                                       const NxString& type, const void* key, u32 keyLength,
                                       const NxParameterSet* params);

#endif  // NX_ENCRYPTION_DESC_FILE_H_
