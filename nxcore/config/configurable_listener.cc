// Listeners registered with the event dispatcher from the configuration.
#include "inc/nxconfiglistener.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxconsole.h"

namespace {

const char kListenerSection[] = "eventListener";

// The category names of the configuration (exact, case counts).
struct CategoryName {
  const char* name;
  u32 mask;
};
constexpr CategoryName kCategories[] = {
    {"all", 0xFFFFFFFFu},
    {"error", NxEVENT_ERROR},
    {"warning", NxEVENT_WARNING},
    {"info", NxEVENT_INFORMATION},
    {"debug", NxEVENT_DEBUG},
};

// Calls `each` with every name of a comma-separated list, blanks around
// the names removed.
template <class Each>
void ForEachListItem(const std::string& text, Each each) {
  NxString list(text.c_str());
  NxString separator(",");
  NxString item;
  u16 position = 0;
  // The position carries the progress from one call to the next, and the first nonzero return ends
  // the loop. Empty items are dropped, so a doubled comma does no harm.
  while (NxSplitList(list, item, separator, position) == 0) {
    if (!item.IsEmpty()) each(std::string(item.StrGet()));
  }
}

// The union of the masks of the known names; unknown names are ignored.
u32 CategoryMask(const std::string& names) {
  // "error, warning" gives NxEVENT_ERROR | NxEVENT_WARNING, while "Error" adds nothing. A mask of
  // 0 tells the caller that there is nothing to register.
  u32 mask = 0;
  ForEachListItem(names, [&mask](const std::string& name) {
    for (const CategoryName& c : kCategories) {
      if (name == c.name) mask |= c.mask;
    }
  });
  return mask;
}

// Both codes mean that the setting gives nothing to work with, which is no failure of the
// evaluation.
bool IsAbsent(int rc) { return rc == ERR_NX_CFG_NOT_FOUND || rc == ERR_NX_CFG_WRONG_TYPE; }

// Keeps the first error: a code replaces the result only while that is
// not negative.
void Keep(int& result, int rc) {
  // The codes 0, -5, 3 leave -5, whereas 0, 2, 0 leave the last 0.
  if (result >= 0) result = rc;
}

}  // namespace

// The copy comes from strdup and is therefore released with free. It is null when memory runs out,
// which EvalConfigAndRegister checks.
NxConfigurableListener::NxConfigurableListener(const char* listenerName)
    : name(strdup(listenerName != nullptr ? listenerName : "")) {}

NxConfigurableListener::~NxConfigurableListener() { std::free(name); }

// Registers in two steps: first for all event types with the listener's own categories, then once
// per family listed under "events" with the categories looked up for that family. Returns the
// first error; failing that, the code of the last registration, or WRN_NX_NOT_RESPONSIBLE if there
// was none.
int NxConfigurableListener::EvalConfigAndRegister(NxConfig* config,
                                                  NxEventMessageDispatcher* dispatcher) {
  if (dispatcher == nullptr) dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (config == nullptr || dispatcher == nullptr || name == nullptr) {
    return WRN_NX_NOT_RESPONSIBLE;
  }
  int result = 0;
  // Counted apart from the result, because a result of 0 doesn't tell whether any registration
  // took place.
  int registrations = 0;
  auto registerFor = [&](u32 mask, u32 type) {
    const int rc = dispatcher->RegisterListener(mask, type, this);
    Keep(result, rc);
    if (rc >= 0) ++registrations;
  };

  // The empty string closes the path.
  const std::string section[] = {kListenerSection, name, ""};
  std::string categories;
  int rc = config->Get(std::string("categories"), categories, section);
  if (rc < 0 && !IsAbsent(rc)) {
    Keep(result, rc);
  } else if (rc == 0) {
    const u32 mask = CategoryMask(categories);
    if (mask != 0) registerFor(mask, 0);  // 0: every event type
  }

  std::string events;
  rc = config->Get(std::string("events"), events, section);
  if (rc < 0 && !IsAbsent(rc)) {
    Keep(result, rc);
  } else if (rc == 0) {
    ForEachListItem(events, [&](const std::string& family) {
      const u32 id = dispatcher->GetEventFamilyId(family.c_str());
      // A family the dispatcher doesn't know must be skipped: passed on as a type, its 0 would
      // register the listener for every event type.
      if (id == 0) return;
      const std::string familySection[] = {kListenerSection, name, "events", family, ""};
      std::string familyCategories;
      const int frc = config->Get(std::string("categories"), familyCategories, familySection);
      if (frc == 0) {
        const u32 mask = CategoryMask(familyCategories);
        if (mask != 0) registerFor(mask, id);
      } else if (!IsAbsent(frc)) {
        Keep(result, frc);
      }
    });
  }

  // An error outranks the warning, so it is returned even when nothing was registered.
  if (registrations == 0 && result >= 0) return WRN_NX_NOT_RESPONSIBLE;
  return result;
}

NxConfigurableConsoleListener::NxConfigurableConsoleListener()
    : NxConfigurableListener("console") {}

void NxConfigurableConsoleListener::Notify(const NxEvent* event) {
  smp_io* console = GetConsole();
  if (console == nullptr || event == nullptr) return;
  const int code = event->GetCode();
  // The sign of the code picks the prefix: -5 is written as "Error: -5 ", 5 as "Warning: 5 ", and
  // 0 leaves the message text alone.
  if (code != 0) *console << (code < 0 ? "Error: " : "Warning: ") << code << " ";
  const char* text = event->GetMessageText();
  *console << (text != nullptr ? text : "") << endl;
}

int NxInitDefaultListener(NxConfig* config, const NxParameterSet* /*parameters*/) {
  NxConfigurableConsoleListener* listener = new (std::nothrow) NxConfigurableConsoleListener;
  if (listener == nullptr) return ERR_NX_MEMORY;
  // The null dispatcher makes the call fall back on the one from GetDispatcher.
  const int rc = listener->EvalConfigAndRegister(config, nullptr);
  // A listener that no registration holds belongs to nobody else.
  if (listener->GetReferenceCount() == 0) delete listener;
  // A configuration that asks for no console listener is a normal case, so the warning becomes 0.
  return rc == WRN_NX_NOT_RESPONSIBLE ? 0 : rc;
}
