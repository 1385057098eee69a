// Camera and homography services of the tracker: pixel-usage suggestion, the tracking camera,
// motion-heuristic conversion, decomposition, drift compensation and the offset homography.
// The tracker object's methods and the exported vexa* functions forward to these.
#pragma once

#include <cstdint>

#include <gandalf/gandalf.h>
#include <vexacore/vexacore.h>

#include "stabilise/smooth_homographies.h"  // HomographyComponents

namespace Vexa {

// Share of the mask's pixels to use for an image of pixelCount pixels; -1 for pixelCount <= 0.
double suggestPixelUsageForCount(int32_t pixelCount);

// Linear camera with zh = 0.5 width, fx = fy = 25, principal point at the image centre.
// False when the camera cannot be built (also for a null camera or a size <= 0).
bool buildTrackingCamera(int32_t width, int32_t height, Gan_Camera* camera);

// floor(2|v| + 0.5) + 15 per axis, saturated to the 32-bit range; a non-finite value gives 15.
void motionHeuristicToMaxMotion(double heuristicX, double heuristicY, uint32_t* maxX, uint32_t* maxY);

// bDecomposeHomography of H relative to the reference angle.
bool decomposeHomographyComponents(const Gan_Matrix33* homography, HomographyComponents* components,
                                   double angle);

// Spreads D * H[from] * H[to]^-1 over the frames between the two indices (both must lie inside the
// caller's array). Throws Vexa::TrackerError "Motion adjustment failed" (file "ConcreteTracker").
bool compensateDrift(Gan_Matrix33* homographies, unsigned fromIndex, unsigned toIndex,
                     const Gan_Matrix33* driftHomography);

// Homography from the image of a tracked planar layer (corners p0..p3 of an aspect x 1 rectangle)
// to the image of the parallel layer displaced by offset along the plane's normal.
// Throws Vexa::TrackerError (file "Offset3D") on failure.
bool computeOffsetHomography(const Gan_Camera* camera, const Gan_Vector2* p0, const Gan_Vector2* p1,
                             const Gan_Vector2* p2, const Gan_Vector2* p3, Gan_Matrix33* homography,
                             double offset, double aspect);

}  // namespace Vexa
