// The processing options applied when track transforms are read: rescaling of the tracked motion
// and Gaussian smoothing over time of the four corners of the unit square with a homography refit
// per sample. Pure functions over one contiguous tracked range (keys: sample numbers, whole for
// frames, halves for fields); the track-data store applies them per range and caches the result.
//
// Smoothing weighs neighbours by their distance in samples, exp(−d² ÷ r²) for d up to 4 · ceil(r),
// so a field track (keys half a sample apart) is smoothed over the same time as a frame track.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "foundation/value.h"
#include "osc/HGTransform.h"

using TrackTransformMap = std::map<float, HGTransformPtr>;

struct ComQuenlarFxTrackTransformProcessing {
  // Start/end pairs (ends inclusive) of the store's contiguous runs of keys, a step of 0.5 apart
  // for field tracks ("fieldOrder" 1 or 2 in the run's properties), else 1; none without properties.
  static std::optional<std::vector<float>> getTrackRangesFromTransforms(const TrackTransformMap& transforms,
                                                                        const fnd::Dictionary* trackingProperties);
  // The copy of the transform at the sample; before the first range the first start's, after the
  // last range the last end's, in a gap the blend of the neighbouring end and start (*interpolated
  // set); none without ranges.
  static HGTransformPtr interpolatedTransformAtFrame(const TrackTransformMap& transforms,
                                                     const std::vector<float>& ranges, float frame,
                                                     bool* interpolated = nullptr);
  // Each contiguous range smoothed on its own; never across a gap. Empty without ranges.
  static TrackTransformMap smoothTrackingTransforms(const TrackTransformMap& transforms, double smoothRange,
                                                    const fnd::Dictionary* trackingProperties);
  // r ≤ 0 gives the input; a sample whose refit fails is left out.
  static TrackTransformMap smoothTrackingTransforms(const TrackTransformMap& range, double smoothRange);
  // k > 0: each transform's rotation kept, its shear, scale, translation and perspective measured
  // in a frame scaled by k, then `append` appended; k = 0: every key maps to a copy of `append` (the
  // identity without one); k < 0 or not a number: empty.
  static TrackTransformMap rescaleTrackingTransforms(const TrackTransformMap& transforms, double k,
                                                    const ComQuenlarFxHGTransform* append);
};
