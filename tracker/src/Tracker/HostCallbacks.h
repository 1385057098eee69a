// The processor core's callback table built over the tracker's pools, and pools built over a caller's
// threading callbacks.
#pragma once

#include "common/QuillonCallbackStruct.h"

namespace Vexa {

// The table of one track call over the tracker's pools; any of the three may be null.
QuillonCallbackStruct buildQuillonCallbackStruct(StatusReporter* reporter, ThreadPool* threadPool,
                                                 SemaphorePool* semaphorePool);

// Pool adapters that forward to the caller's table, which must outlive them.
Pools makeCallbackPools(const VexaThreadingCallbacks* callbacks);

}  // namespace Vexa
