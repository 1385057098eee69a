/*
 * Works on maps from frame to transform: finds unbroken runs of frames, fills a missing frame from
 * its neighbours, smooths motion over time and rescales it. The runs are a flat list of start and
 * end pairs, which the interpolation takes as input and the smoothing uses to keep runs apart. The
 * input maps are not changed.
 */
#include "videoanalysis/TrackTransformProcessing.h"

#include <array>
#include <cmath>
#include <vector>

#include "misc/Log.h"

std::optional<std::vector<float>> ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(
    const TrackTransformMap& transforms, const fnd::Dictionary* properties) {
  if (properties == nullptr) return std::nullopt;
  const std::int32_t fieldOrder = fnd::Value(*properties)["fieldOrder"].intValue();
  // With field order 1 or 2, entries more than half a frame apart are a gap; otherwise the limit
  // is one frame.
  const double step = fieldOrder == 1 || fieldOrder == 2 ? 0.5 : 1.0;
  std::vector<float> ranges;
  ranges.reserve(100);
  // Far enough below zero for a first key of 0 to open a range. Keys 0, 1, 2, 5, 6 with a step of
  // 1 give 0, 2, 5, 6; a lone key appears twice.
  double prev = -2.0;
  bool seen = false;
  for (const auto& entry : transforms) {
    const double v = entry.first;
    if (v - prev > step) {
      if (seen) ranges.push_back(float(prev));
      ranges.push_back(float(v));
    }
    prev = v;
    seen = true;
  }
  if (seen) ranges.push_back(float(prev));
  return ranges;
}

HGTransformPtr ComQuenlarFxTrackTransformProcessing::interpolatedTransformAtFrame(const TrackTransformMap& transforms,
                                                                                 const std::vector<float>& ranges,
                                                                                 float f, bool* interpolated) {
  auto at = [&](float key) -> HGTransformPtr {
    auto it = transforms.find(key);
    return it != transforms.end() && it->second ? it->second->copyTransform() : nullptr;
  };
  if (HGTransformPtr t = at(f)) return t;
  // Here -1 means none found, which relies on frames being zero or above.
  float prev = -1, next = -1;
  for (std::size_t k = ranges.size() / 2; k-- > 0;)
    if (ranges[2 * k + 1] < f) {
      prev = ranges[2 * k + 1];
      break;
    }
  for (std::size_t k = 0; 2 * k < ranges.size(); ++k)
    if (ranges[2 * k] > f) {
      next = ranges[2 * k];
      break;
    }
  if (prev < 0 && next < 0) return nullptr;
  // Before the first range or after the last, the nearest end is held, not extrapolated.
  if (prev < 0 || next < 0) {
    if (interpolated) *interpolated = false;
    return at(prev < 0 ? next : prev);
  }
  HGTransformPtr a = at(prev), b = at(next);
  if (!a || !b) return nullptr;
  if (interpolated) *interpolated = true;
  // With ranges 0, 2, 5, 6 and f = 3, prev is 2 and next is 5, so the fraction is 1/3.
  return ComQuenlarFxHGTransform::interpolatedTransformFrom(a.get(), b.get(), double((f - prev) / (next - prev)));
}

TrackTransformMap ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(const TrackTransformMap& transforms,
                                                                                double r,
                                                                                const fnd::Dictionary* properties) {
  TrackTransformMap out;
  if (transforms.empty()) {
    DXLOG("empty trackingTransforms");
    return out;
  }
  const std::optional<std::vector<float>> ranges = getTrackRangesFromTransforms(transforms, properties);
  if (!ranges) return out;
  for (std::size_t k = 0; 2 * k + 1 < ranges->size(); ++k) {
    // The two bounds take in both ends of the run. Smoothing one run at a time keeps frames on
    // either side of a gap from being blended.
    TrackTransformMap range(transforms.lower_bound((*ranges)[2 * k]), transforms.upper_bound((*ranges)[2 * k + 1]));
    for (auto& entry : smoothTrackingTransforms(range, r)) out[entry.first] = entry.second;
  }
  return out;
}

TrackTransformMap ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(const TrackTransformMap& range,
                                                                                double r) {
  if (!(r > 0)) return range;
  // Beyond this distance a weight is at most exp(-16), about 1e-7, and is left out. For r = 2 the
  // reach is 8, and a frame 2 away weighs exp(-1), about 0.37.
  const double reach = 4 * std::ceil(r);
  // The average is taken over where these corners land, because homography matrices are defined
  // only up to a factor and their entries do not average well.
  const fnd::Point unit[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  std::vector<float> keys;
  std::vector<std::array<fnd::Point, 4>> corners;
  keys.reserve(range.size());
  corners.reserve(range.size());
  for (const auto& [key, t] : range) {
    if (!t) continue;
    std::array<fnd::Point, 4> c;
    for (int k = 0; k < 4; ++k) c[std::size_t(k)] = t->transformPoint(unit[k]);
    keys.push_back(key);
    corners.push_back(c);
  }
  TrackTransformMap out;
  const std::size_t N = keys.size();
  for (std::size_t j = 0; j < N; ++j) {
    std::array<fnd::Point, 4> sum{};
    double W = 0;
    auto add = [&](std::size_t m) {
      const double d = double(keys[m]) - double(keys[j]);
      const double w = std::exp(-(d * d) / (r * r));
      for (std::size_t c = 0; c < 4; ++c) {
        sum[c].x += w * corners[m][c].x;
        sum[c].y += w * corners[m][c].y;
      }
      W += w;
    };
    // The frame itself weighs 1, so W cannot be zero. The loops start beside it and stop at the
    // first key out of reach, which relies on ascending keys.
    add(j);
    for (std::size_t m = j + 1; m < N && double(keys[m]) - double(keys[j]) <= reach; ++m) add(m);
    for (std::size_t m = j; m-- > 0 && double(keys[j]) - double(keys[m]) <= reach;) add(m);
    fnd::Point q[4];
    for (std::size_t c = 0; c < 4; ++c) q[c] = {sum[c].x / W, sum[c].y / W};
    if (HGTransformPtr t = ComQuenlarFxHGTransform::homographyWithSrcPoints(unit, q)) out[keys[j]] = t;
  }
  return out;
}

TrackTransformMap ComQuenlarFxTrackTransformProcessing::rescaleTrackingTransforms(const TrackTransformMap& transforms,
                                                                                 double k,
                                                                                 const ComQuenlarFxHGTransform* append) {
  TrackTransformMap out;
  if (!(k >= 0)) return out;  // negative or not a number
  // A scale of zero has no inverse, so each key gets just a copy of append, or the identity.
  if (k == 0) {
    for (const auto& entry : transforms)
      out[entry.first] = append ? append->copyTransform() : ComQuenlarFxHGTransform::transform();
    return out;
  }
  auto S = ComQuenlarFxHGTransform::transform();
  S->scaleBy(k);
  auto Si = S->copyTransform();
  Si->invert();
  for (const auto& [key, T] : transforms) {
    if (!T) continue;
    const ComQuenlarFxHGTransform::Decomposition d = T->decomposeTransformAtPosition({0, 0});
    HGTransformPtr R = d.rotTransform ? d.rotTransform->copyTransform() : ComQuenlarFxHGTransform::transform();
    R->appendTransform(d.shearTransform.get());
    R->appendTransform(d.scaleTransform.get());
    R->appendTransform(d.translateTransform.get());
    // Scaling down before and up after leaves rotation, shear and scale as they are and multiplies
    // the translation by k: with k = 2, a shift of 3 becomes 6. The homographic part is appended
    // afterwards and so is not rescaled.
    R->prependTransform(Si.get());
    R->appendTransform(S.get());
    R->appendTransform(d.homographicTransform.get());
    R->appendTransform(append);
    out[key] = R;
  }
  return out;
}
