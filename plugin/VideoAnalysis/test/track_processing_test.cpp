// Rescaling and smoothing of track transforms.
#include <gtest/gtest.h>

#include <cmath>

#include "videoanalysis/TrackTransformProcessing.h"

namespace {

HGTransformPtr shifted(double dx, double dy) {
  auto t = ComQuenlarFxHGTransform::transform();
  t->translateXBy(dx, dy);
  return t;
}

fnd::Point origin(const TrackTransformMap& m, float key) { return m.at(key)->transformPoint({0, 0}); }

}  // namespace

// A linear motion is its own smoothing away from the ends; a jitter is pulled to its neighbours
// with the weights exp(−d² ÷ r²); frames and fields give the same smoothing for the same motion.
TEST(TrackSmoothing, GaussianOverSampleDistance) {
  TrackTransformMap frames, fields;
  for (int n = 0; n < 40; ++n) frames[float(n)] = shifted(2.0 * n, 0);
  for (int n = 0; n < 80; ++n) fields[float(n) / 2] = shifted(1.0 * n, 0);
  frames[20.0f] = shifted(40 + 3, 0);
  fields[20.0f] = shifted(40 + 3, 0);
  const double r = 1.5;
  const TrackTransformMap sf = ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(frames, r);
  const TrackTransformMap sd = ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(fields, r);
  ASSERT_EQ(sf.size(), frames.size());
  EXPECT_NEAR(origin(sf, 10).x, 20, 1e-9);
  // At the jitter: 40 + 3 · w0 / Σw over offsets −8 … 8 (frames, d = m).
  double W = 0;
  for (int m = -8; m <= 8; ++m) W += std::exp(-(m * m) / (r * r));
  EXPECT_NEAR(origin(sf, 20).x, 40 + 3 / W, 1e-9);
  // Fields: the jitter has twice as many neighbours within the same time.
  double Wd = 0;
  for (int m = -16; m <= 16; ++m) Wd += std::exp(-(m * m / 4.0) / (r * r));
  EXPECT_NEAR(origin(sd, 20).x, 40 + 3 / Wd, 1e-9);
  // One-sided near the ends, renormalised: a linear motion bends towards the inside.
  EXPECT_GT(origin(sf, 0).x, 0);
  // A single sample is refitted from its own corners.
  TrackTransformMap one{{5.0f, shifted(1, 2)}};
  EXPECT_NEAR(origin(ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(one, 12.5), 5).y, 2, 1e-9);
  EXPECT_EQ(ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(frames, 0).at(20.0f), frames.at(20.0f));
}

TEST(TrackRescaling, ScalesMotionAndHandlesZeroAndNegative) {
  TrackTransformMap m{{0.0f, shifted(0, 0)}, {1.0f, shifted(10, -4)}};
  const auto doubled = ComQuenlarFxTrackTransformProcessing::rescaleTrackingTransforms(m, 2, nullptr);
  ASSERT_EQ(doubled.size(), 2u);
  const fnd::Point p = doubled.at(1.0f)->transformPoint({0, 0});
  EXPECT_NEAR(p.x, 20, 1e-9);
  EXPECT_NEAR(p.y, -8, 1e-9);
  auto E = shifted(5, 5);
  const auto frozen = ComQuenlarFxTrackTransformProcessing::rescaleTrackingTransforms(m, 0, E.get());
  EXPECT_NEAR(frozen.at(1.0f)->transformPoint({0, 0}).x, 5, 1e-12);
  EXPECT_TRUE(ComQuenlarFxTrackTransformProcessing::rescaleTrackingTransforms(m, -1, nullptr).empty());
  EXPECT_TRUE(ComQuenlarFxTrackTransformProcessing::rescaleTrackingTransforms(m, std::nan(""), nullptr).empty());
}

// The range list, reads across gaps and smoothing that never crosses a gap.
TEST(TrackRanges, ListsRunsAndInterpolatesAcrossGaps) {
  const fnd::Dictionary frames{{"fieldOrder", 0}}, fields{{"fieldOrder", 1}};
  auto keys = [](std::initializer_list<float> ks) {
    TrackTransformMap m;
    for (float k : ks) m[k] = shifted(k, 0);
    return m;
  };
  using R = std::vector<float>;
  EXPECT_EQ(*ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(keys({0}), &frames), (R{0, 0}));
  EXPECT_EQ(*ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(keys({0, 5, 6}), &frames), (R{0, 0, 5, 6}));
  EXPECT_EQ(*ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(keys({10, 10.5, 11}), &fields), (R{10, 11}));
  EXPECT_EQ(*ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(keys({10, 11.5}), &frames), (R{10, 10, 11.5, 11.5}));
  EXPECT_FALSE(ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(keys({1}), nullptr));

  const TrackTransformMap m = keys({2, 3, 4, 8, 9});
  const R ranges = *ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(m, &frames);
  // The flag starts as the opposite of what a read outside the store must write; a tracked sample
  // leaves it alone.
  struct Case {
    float frame;
    double x;
    bool start, interpolated;
  } cases[] = {{0, 2, true, false}, {3, 3, true, true}, {6, 6, false, true}, {12, 9, true, false}};
  for (const Case& c : cases) {
    bool interpolated = c.start;
    auto t = ComQuenlarFxTrackTransformProcessing::interpolatedTransformAtFrame(m, ranges, c.frame, &interpolated);
    ASSERT_TRUE(t) << c.frame;
    EXPECT_NEAR(t->transformPoint({0, 0}).x, c.x, 1e-9) << c.frame;
    EXPECT_EQ(interpolated, c.interpolated) << c.frame;
  }
  EXPECT_FALSE(ComQuenlarFxTrackTransformProcessing::interpolatedTransformAtFrame(m, {}, 6));

  // A jump between two ranges stays a jump after smoothing.
  TrackTransformMap jump;
  for (int n = 0; n < 10; ++n) jump[float(n)] = shifted(0, 0);
  for (int n = 12; n < 20; ++n) jump[float(n)] = shifted(100, 0);
  const auto smoothed = ComQuenlarFxTrackTransformProcessing::smoothTrackingTransforms(jump, 3, &frames);
  EXPECT_EQ(smoothed.size(), jump.size());
  EXPECT_NEAR(origin(smoothed, 9).x, 0, 1e-9);
  EXPECT_NEAR(origin(smoothed, 12).x, 100, 1e-9);
}
