#include "videoanalysis/TrackTransformProcessing.h"

#include <array>
#include <cmath>
#include <vector>

TrackTransformMap ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(const TrackTransformMap& range,
                                                                                double r) {
  if (!(r > 0)) return range;
  const double reach = 4 * std::ceil(r);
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
    R->prependTransform(Si.get());
    R->appendTransform(S.get());
    R->appendTransform(d.homographicTransform.get());
    R->appendTransform(append);
    out[key] = R;
  }
  return out;
}
