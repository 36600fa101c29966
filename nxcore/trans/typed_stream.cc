// The typed stream's defaults.
#include "inc/nxtypedstream.h"

NxTypedStream::~NxTypedStream() = default;
NxBase* NxTypedStream::GetBase() const { return nullptr; }
