// The processor road of a planar track request: from the checked request to the homography and the
// motion heuristic, through the track record, pixel selection, region preparation and the track run.
#pragma once

#include "Tracker/TrackRequest.h"

namespace Vexa {

// The road installed at the tracker's seam; throws Vexa::TrackerError on every failure.
bool processorTrackRoad(const TrackRequest& request);

}  // namespace Vexa
