// The message box: a question put to the user. This platform shows nothing
// and answers every box with NX_MSGBOX_CANCEL, which callers treat as
// cancel. One process-wide instance, reached through NxMessage().
#ifndef NX_INC_TOOLS_NXMSGBOX_H_
#define NX_INC_TOOLS_NXMSGBOX_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Flag of Box: show the box even when message boxes are not allowed.
#define NX_MSGBOX_FORCE 0x20000000u
// Answers of Box.
#define NX_MSGBOX_NOT_SHOWN 0x40000000u  // boxes not allowed, nothing shown
#define NX_MSGBOX_CANCEL 0x80000000u     // cancel (the answer of this platform)

// The longest text of one box; longer texts are cut.
#define NX_MSGBOX_MAX_TEXT 4095

class NX_EXPORT NxMsg {
 public:
  // Sets the process-wide switch (to 0 or 1; boxes are not allowed at
  // start) and answers the previous value.
  virtual int AllowMessageBoxes(int allow);
  // Answers NX_MSGBOX_NOT_SHOWN when boxes are not allowed and `flags`
  // lacks NX_MSGBOX_FORCE; otherwise formats the text and answers _Box.
  virtual u32 Box(const char* title, u32 flags, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  virtual ~NxMsg();

 protected:
  // The platform step: shows `text` and answers the user's choice.
  virtual u32 _Box(const char* title, u32 flags, const char* text) = 0;
};

// The message box of this platform: shows nothing.
class NX_EXPORT NxMsgDummyImpl : public NxMsg {
 public:
  // Changes nothing; answers -1.
  int AllowMessageBoxes(int allow) override;
  // Shows nothing; answers NX_MSGBOX_CANCEL whatever the flags.
  u32 Box(const char* title, u32 flags, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));

 protected:
  u32 _Box(const char* title, u32 flags, const char* text) override;
};

// The process-wide message box.
NX_EXPORT NxMsg* NxMessage();

#endif  // NX_INC_TOOLS_NXMSGBOX_H_
