// The processor road, initialised once for the whole bench process: the library refuses a second
// initialisation, so every benchmark that tracks asks here.
#pragma once

#include <malloc.h>

#include <vexacore/vexacore.h>

#include "testing/posix_callbacks.h"
#include "track/track_road.h"

namespace vexabench {

// Large blocks from the heap for the whole process rather than fresh mappings. glibc raises its
// mapping threshold each time a mapped block is freed, so otherwise the speed of a peer that
// allocates megabytes per call (ECC) depended on which benchmarks ran before it: 3x on the
// 100x100 perturbation cells between a filtered run and the whole bench.
inline const bool kSteadyHeap = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
}();

inline bool processorTrackerReady()
{
    static const bool ready = [] {
        Vexa::setTrackRoad(Vexa::processorTrackRoad);
        return vexaInitTracker(vexatest::posixCallbacks()) == VEXA_SUCCESS;
    }();
    return ready;
}

}  // namespace vexabench
