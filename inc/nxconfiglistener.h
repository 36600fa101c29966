// Listeners that register themselves with the event dispatcher as the
// configuration asks: the section eventListener\<name> lists in its key
// "categories" the categories wanted for every event type, and in its key
// "events" event families whose sections eventListener\<name>\events\<family>
// give the categories wanted for that family only.
//
// Listeners are made with new; once registered, the dispatcher owns them
// (it counts their registrations). Registration runs once at start-up;
// Notify runs on whatever thread dispatches an event.
#ifndef NX_INC_NXCONFIGLISTENER_H_
#define NX_INC_NXCONFIGLISTENER_H_

#include "inc/nxevent.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxConfig;
class NxParameterSet;

class NX_EXPORT NxConfigurableListener : public NxEventListener {
 public:
  // The name is copied.
  explicit NxConfigurableListener(const char* name);
  ~NxConfigurableListener() override;
  void Notify(const NxEvent* event) override = 0;

  // Registers the listener as the configuration asks; a null dispatcher is
  // the process's. 0 (or positive) when at least one registration was
  // made, WRN_NX_NOT_RESPONSIBLE when nothing was configured or
  // registered, else the first negative code of reading the configuration
  // or of registering; registrations made before an error stay.
  int EvalConfigAndRegister(NxConfig* config, NxEventMessageDispatcher* dispatcher);

  const char* GetName() const { return name; }

 private:
  char* name;  // owned
};

// The listener named "console": writes each event it receives as one line
// on the console stream, "Error: <code> " or "Warning: <code> " first for
// a non-zero code. Takes no lock of its own.
class NX_EXPORT NxConfigurableConsoleListener : public NxConfigurableListener {
 public:
  NxConfigurableConsoleListener();
  void Notify(const NxEvent* event) override;
};

// Installs the console listener as the configuration asks: 0 when nothing
// is configured for it (the listener is then deleted), else the result of
// its registration. The parameter set is not used.
NX_EXPORT int NxInitDefaultListener(NxConfig* config, const NxParameterSet* parameters);

#endif  // NX_INC_NXCONFIGLISTENER_H_
