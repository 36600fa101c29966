// Section 19 of the root's thread manager.
#include "oql/oqlsection.h"

#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"

NxOqlSection::NxOqlSection(const char* name) : name_(name), entered_(false) {
  if (NxThreadMgr* mgr = NxRoot::ThreadMgr()) {
    mgr->BeginCriticalSection(NxCS_OQL, name_);
    entered_ = true;
  }
}

NxOqlSection::~NxOqlSection() {
  // The manager the section was entered through is still the root's: it
  // lives from start-up to shut-down, and no OQL work spans a shut-down.
  if (entered_) {
    if (NxThreadMgr* mgr = NxRoot::ThreadMgr()) mgr->EndCriticalSection(NxCS_OQL, name_);
  }
}
