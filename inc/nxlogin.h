// The application's login callback: asked for a user name and password
// when a database or server wants a login. Registered with
// NxRoot::RegisterLoginCallback; the root does not own it.
#ifndef NX_INC_NXLOGIN_H_
#define NX_INC_NXLOGIN_H_

#include <string>

#include "inc/nxexport.h"

class NxBaseDesc;

class NX_EXPORT NxLogin {
 public:
  virtual ~NxLogin();
  // `error` is the result of the previous attempt (0 at the first). 1 when
  // user and password were given, 2 when the login was cancelled.
  virtual int Callback(std::string& user, std::string& password, int error,
                       const NxBaseDesc* desc) = 0;
};

#endif  // NX_INC_NXLOGIN_H_
