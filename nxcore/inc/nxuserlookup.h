// The users and groups of a database as the login and the repair check
// read them. Users and groups are stored objects of the system classes;
// the kernel's start installs the look-up over the stored users, and a
// test may install its own. Without a lookup every search answers
// ERR_NX_NOT_IMPL.
//
// A login for a client of the server hands the user to the client's record
// through the recorder that the server installs; without one such a login
// answers ERR_NX_NOT_IMPL before it changes anything.
//
// Installing is not meant to race with searches: install at start-up (or
// in a test's set-up). The calls themselves are thread-safe.
#ifndef NX_NXCORE_INC_NXUSERLOOKUP_H_
#define NX_NXCORE_INC_NXUSERLOOKUP_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxrights.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClient;

// What a search looks for: users, or groups (whose login name names the
// group).
enum NxUserKind : u16 { NxUSER_KIND_USER = 0, NxUSER_KIND_GROUP = 1 };

// A user of a group: its number and name.
struct NxUserMember {
  u16 number = 0;
  NxString name;
};

// One stored user or group.
struct NX_EXPORT NxUserEntry {
  NxUserEntry();
  NxUserEntry(NxUserEntry&&) noexcept;
  NxUserEntry& operator=(NxUserEntry&&) noexcept;
  ~NxUserEntry();

  NxString loginName;
  NxString name;
  u16 number = 0;
  // The password verifier in its stored form (nxpassword.h).
  std::string verifier;
  // The user's class rights, from the user and its groups; each names its
  // class. Owned until a login hands them to the buckets.
  std::vector<std::unique_ptr<NxClientClassRight>> rights;
  // The users of a group.
  std::vector<NxUserMember> members;
};

// Appends to found every user (or group) of base whose login name equals
// loginName exactly (no wildcards): 0, or the search's error.
using NxUserLookup = std::function<int(NxBase* base, NxUserKind kind, const NxString& loginName,
                                       std::vector<NxUserEntry>& found)>;
// Gives the client's record the user it is logged in as: 0 or an error.
using NxClientUserRecorder =
    std::function<int(NxClient* client, const NxString& name, u16 number)>;

// Install (an empty function: none) and answer the previous one.
NX_EXPORT NxUserLookup NxSetUserLookup(NxUserLookup lookup);
NX_EXPORT NxClientUserRecorder NxSetClientUserRecorder(NxClientUserRecorder recorder);

// The installed lookup's answer; ERR_NX_NOT_IMPL without one.
NX_EXPORT int NxFindUsers(NxBase* base, NxUserKind kind, const NxString& loginName,
                          std::vector<NxUserEntry>& found);
NX_EXPORT bool NxHasClientUserRecorder();
// Installs the look-up over the users the databases store, once per
// process, unless a look-up was installed before. The kernel's first
// start calls it.
NX_EXPORT void NxInstallStoredUserLookup();
// The installed recorder's answer; ERR_NX_NOT_IMPL without one.
NX_EXPORT int NxRecordClientUser(NxClient* client, const NxString& name, u16 number);

#endif  // NX_NXCORE_INC_NXUSERLOOKUP_H_
