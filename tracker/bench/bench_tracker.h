// The processor road, initialised once for the whole bench process: the library refuses a second
// initialisation, so every benchmark that tracks asks here.
#pragma once

#include <vexacore/vexacore.h>

#include "testing/posix_callbacks.h"
#include "track/track_road.h"

namespace vexabench {

inline bool processorTrackerReady()
{
    static const bool ready = [] {
        Vexa::setTrackRoad(Vexa::processorTrackRoad);
        return vexaInitTracker(vexatest::posixCallbacks()) == VEXA_SUCCESS;
    }();
    return ready;
}

}  // namespace vexabench
