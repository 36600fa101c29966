// Workspaces as far as the database handle needs them.
#include "inc/nxbase.h"

NxWorkspace::NxWorkspace(NxBase* parent) : parent_(parent) {}
NxWorkspace::~NxWorkspace() = default;
unsigned short NxWorkspace::IsWorkspace() const { return 1; }
NxWorkspace* NxWorkspace::cast2NxWorkspace() { return this; }
unsigned short NxWorkspace::ParentIsValid(NxBase* parent) const { return parent == parent_; }
