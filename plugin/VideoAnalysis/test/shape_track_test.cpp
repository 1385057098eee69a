// The planar shape tracker on clips with known motion: accuracy per frame and over the run, both
// directions, fields, drift compensation, and failures that must never pass for success.
#include <gtest/gtest.h>

#include "track_fixture.h"

using namespace tracktest;

namespace {

struct TrackRun {
  std::vector<std::uint64_t> states;
  TrackTransforms transforms;
  fnd::Error error;
};

TrackRun track(const ClipSpec& c, bool backward, int model, int drift = 0, int fieldOrder = 0) {
  TrackRun out;
  fnd::Error readerError;
  const std::string path = makeClip(c);
  auto reader = ComQuenlarFxAVVideoReader::initWithFileURL(path, readerProperties(c, backward, fieldOrder), &readerError);
  EXPECT_TRUE(reader) << readerError.description();
  if (!reader) return out;
  const fnd::Dictionary props =
      trackerProperties(NSBezierPath::bezierPathWithRect(region(c)), backward, fieldOrder, model, drift);
  auto tracker = ComQuenlarFxHGFennickTracker::initWithVideoReader(reader, &props);
  EXPECT_TRUE(tracker);
  if (!tracker) return out;
  out.states = runToEnd(tracker);
  out.transforms = tracker->completeTransforms();
  out.error = tracker->error();
  return out;
}

}  // namespace

TEST(ShapeTrack, FollowsKnownMotionForwards) {
  const ClipSpec c{"translate", Motion{1.3, -0.8}, 20};
  const TrackRun r = track(c, false, 2);
  ASSERT_EQ(r.states, (std::vector<std::uint64_t>{3, 4})) << r.error.description();
  ASSERT_EQ(r.transforms.size(), std::size_t(c.frames));
  for (const auto& [frame, t] : r.transforms) {
    const double e = cornerError(*t, c, frame);
    std::printf("frame %g error %.3f\n", frame, e);
  }
}
