// Channel security of one client/server connection, and the sources of
// database encryption descriptions. The encryption plug-in derives the
// concrete securities and description managers; the kernel reaches them
// only through these classes. Objects a module makes are destroyed inside
// that module through CallDestructor: with a null place the object deletes
// itself, otherwise it only destroys the object at place.
//
// Not thread-safe: one security serves one connection, one manager one
// open of a database.
#ifndef NX_INC_NXSECURITY_H_
#define NX_INC_NXSECURITY_H_

#include "inc/nxencryption.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxEncryptionKeyInterface;
class NxParameterSet;
class NxString;

// Flag bits of a security.
constexpr u32 NxSECURITY_ACTIVE = 0x1;  // the channel is encrypted from now on
constexpr u32 NxSECURITY_SERVER = 0x2;  // a server-side security

// Operations in slot order. Owns its channel encryption.
class NX_EXPORT NxSecurity {
 public:
  NxSecurity() = default;
  NxSecurity(const NxSecurity&) = delete;
  NxSecurity& operator=(const NxSecurity&) = delete;
  // Destroys the channel encryption inside the module that made it.
  virtual ~NxSecurity();
  virtual void CallDestructor(void* place) = 0;
  // Forward to the channel encryption; ERR_NX_ENCRYPTION_DESC_IS_NOT_SET
  // without one.
  virtual int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                      NxEncryptionProperties props);
  virtual int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                      NxEncryptionProperties props);

  // Keys the channel encryption with a copy of the bytes;
  // ERR_NX_ENCRYPTION_DESC_IS_NOT_SET without an encryption.
  int SetKey(void* bytes, u32 length);
  // Makes the channel encryption through the encryption factory and keeps
  // what it gives (possibly null); the factory's code.
  int CreateEncryption(const NxString& module, const NxString& type,
                       const NxParameterSet* params);

  u32 flags = 0;
  NxEncryption* encryption = nullptr;  // owned
};

class NX_EXPORT NxClientSecurity : public NxSecurity {
 public:
  // Obtains the session key for the connection to the named server, keys
  // the channel with it and returns it in `key`.
  virtual int GetSessionInfo(const NxString& serverName, NxEncryptionKeyInterface* key) = 0;
};

class NX_EXPORT NxServerSecurity : public NxSecurity {
 public:
  // Takes the session key that the client announced.
  virtual int SetSessionInfo(const NxEncryptionKeyInterface* key) = 0;
};

// A source of encryption descriptions. Operations in slot order.
class NX_EXPORT NxEncryptionDescManager {
 public:
  virtual ~NxEncryptionDescManager();
  virtual void CallDestructor(void* place) = 0;
  // The description of one database: module and type of its encryption,
  // the key bytes (owned by the manager: hand them back with
  // UngetEncryptionKey) and a parameter set the caller destroys.
  virtual int GetEncryptionDesc(NxString& module, NxString& type, void*& key, u32& keyLength,
                                NxParameterSet*& params) const = 0;
  virtual int UngetEncryptionKey(void* key, u32 keyLength) const = 0;
};

#endif  // NX_INC_NXSECURITY_H_
