// Keyframes from tracks against the reference host: one keyframe per frame where the motion
// changes, the channels' checkboxes, the clip's range, clearing, the shared scale and rotation value,
// finite values only, and the debounce of time-range changes.
#include <gtest/gtest.h>

#include <cmath>

#include "effect/BaseEffect.h"
#include "foundation/run_loop.h"
#include "fxhost/Host.h"
#include "misc/Log.h"
#include "misc/Utilities.h"
#include "videoanalysis/ParameterAnimationController.h"

namespace {

fnd::Dictionary node(fnd::Dictionary data) { return fnd::Dictionary{{"NodeData", data}}; }

constexpr FxParameterID kPosition = 10, kScaleRotation = 11, kPositionOn = 12;

// A shape whose transform at frame n is given by a function of n (25 frames a second).
class Shapes : public ComQuenlarFxTrackedShapeSource {
 public:
  PROAPIAccessing* api = nullptr;
  double aspect = 1;
  CMTimeRange clip = CMTimeRangeMake(kCMTimeZero, CMTimeMake(10, 25));
  std::function<HGTransformPtr(double)> motion = [](double) { return ComQuenlarFxHGTransform::transform(); };
  PROAPIAccessing* apiManager() const override { return api; }
  double objectAspectRatio() const override { return aspect; }
  HGTransformPtr trackShapeTransformAtTime(CMTime t) override { return motion(CMTimeGetSeconds(t) * 25); }
  CMTimeRange clippedRange() const override { return clip; }
};

class TrackKeyframes : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().makeCurrentThreadMain();
    fnd::RunLoop::main().useManualClock(0);
    ComQuenlarFxUtilities::setHostFxPlugVersion(4, 0);
    auto cls = std::make_shared<ComQuenlarFxEffectClass>();
    cls->uuid = "U-KEYS";
    cls->name = "Keys";
    cls->kind = FxEffectKind::Filter;
    cls->configuration = fnd::dict(
        {{"Name", "Keys"},
         {"ControlsRoot",
          fnd::array({node(fnd::dict({{"ControlType", 6}, {"Name", "Position"}, {"paramID", int(kPosition)},
                                      {"Tags", "AnimatePositionByTrackData"}})),
                      node(fnd::dict({{"ControlType", 6}, {"Name", "Scale and turn"}, {"paramID", int(kScaleRotation)},
                                      {"Tags", fnd::array({"AnimateScaleByTrackData", "AnimateRotationByTrackData"})}})),
                      node(fnd::dict({{"ControlType", 2}, {"Name", "Follow position"}, {"paramID", int(kPositionOn)},
                                      {"Tags", "AnimatePositionByTrackData"}, {"Checkbox_Val", true}}))})}});
    info.description = FxEffectDescription{cls->uuid, cls->name, "Tests", FxEffectKind::Filter, {}};
    info.factory = [cls](PROAPIAccessing* api) { return makeEffectInstance(cls, api); };
    host = std::make_unique<fxhost::Host>();
    host->setClip(fxhost::Clip::generated(8, 4, CMTimeMake(1, 25), 50, [](std::int64_t, fxhost::Frame&) {}),
                  fxhost::Placement{0, 50, 0, false});
    instance = std::make_shared<fxhost::EffectInstance>(host.get(), &info);
    fnd::Error e;
    ASSERT_TRUE(instance->create(&e)) << e.description();
    effect = dynamic_cast<ComQuenlarFxBaseEffect*>(instance->plugIn());
    ASSERT_TRUE(effect);
    shapes = std::make_shared<Shapes>();
    shapes->api = instance.get();
    controller = ComQuenlarFxParameterAnimationController::initWithShapeManager(shapes, effect->parameters());
    ASSERT_TRUE(controller);
  }
  void TearDown() override { fnd::RunLoop::main().useRealClock(); }
  const std::vector<fxhost::Keyframe>& keys(FxParameterID id, int channel) {
    return instance->parameter(id)->channels[std::size_t(channel)].keys;
  }
  static CMTimeRange frames(int from, int count) { return CMTimeRangeMake(CMTimeMake(from, 25), CMTimeMake(count, 25)); }

  fxhost::EffectInfo info;
  std::unique_ptr<fxhost::Host> host;
  std::shared_ptr<fxhost::EffectInstance> instance;
  ComQuenlarFxBaseEffect* effect = nullptr;
  std::shared_ptr<Shapes> shapes;
  std::shared_ptr<ComQuenlarFxParameterAnimationController> controller;
};

// Scaled and turned about the origin, then moved.
HGTransformPtr moved(double dx, double dy, double turn = 0, double scale = 1) {
  auto t = ComQuenlarFxHGTransform::transform();
  t->scaleBy(scale);
  t->rotateByRadians(turn);
  auto move = ComQuenlarFxHGTransform::transform();
  move->translateXBy(dx, dy);
  t->appendTransform(move.get());
  return t;
}

}  // namespace

TEST_F(TrackKeyframes, TaggedParametersAreFound) {
  EXPECT_EQ(controller->positionAnimateParamID(), kPosition);
  EXPECT_EQ(controller->scaleAnimateParamID(), kScaleRotation);
  EXPECT_EQ(controller->rotateAnimateParamID(), kScaleRotation);
  dorvix::clearRecentLogLines();
  EXPECT_FALSE(ComQuenlarFxParameterAnimationController::initWithShapeManager(shapes, {}));
  EXPECT_TRUE(dorvix::recentLogContains("No parameters to animate"));
  ComQuenlarFxUtilities::setHostFxPlugVersion(3, 0);
  EXPECT_FALSE(ComQuenlarFxParameterAnimationController::initWithShapeManager(shapes, effect->parameters()));
  EXPECT_TRUE(dorvix::recentLogContains("Requires rational times"));
  ComQuenlarFxUtilities::setHostFxPlugVersion(4, 0);
}

// A still shape writes one keyframe per channel at the first frame; a rotation of 0 is -0.5 in the
// shared value.
TEST_F(TrackKeyframes, StillShapeWritesOneKeyframePerChannel) {
  ASSERT_FALSE(controller->synchronizeAnimationInTimeRange(frames(2, 5), true));
  ASSERT_EQ(keys(kPosition, 0).size(), 1u);
  ASSERT_EQ(keys(kPosition, 1).size(), 1u);
  EXPECT_EQ(keys(kPosition, 0)[0].frame, 2);
  EXPECT_EQ(keys(kScaleRotation, 0).size(), 1u);
  EXPECT_EQ(keys(kScaleRotation, 1).size(), 1u);
  EXPECT_DOUBLE_EQ(keys(kScaleRotation, 0)[0].value, 1.0);
  EXPECT_DOUBLE_EQ(keys(kScaleRotation, 1)[0].value, -0.5);
}

// A moving, turning shape writes every frame of the clip's part of the range, with position in
// units of the aspect ratio and rotation in turns offset by a half; clearing the range first drops
// what was there.
TEST_F(TrackKeyframes, MovingShapeFollowsEveryFrameInsideTheClip) {
  shapes->aspect = 2;
  shapes->motion = [](double n) { return moved(0.01 * n, -0.02 * n, n == 0 ? 0 : M_PI / 2); };
  ASSERT_FALSE(controller->synchronizeAnimationInTimeRange(frames(0, 40), true));
  ASSERT_EQ(keys(kPosition, 0).size(), 10u);  // the clip holds frames 0 … 9
  for (int n = 0; n < 10; ++n) {
    EXPECT_NEAR(keys(kPosition, 0)[std::size_t(n)].value, 0.01 * n / 2, 1e-9) << n;
    EXPECT_NEAR(keys(kPosition, 1)[std::size_t(n)].value, -0.02 * n, 1e-9) << n;
  }
  // No turn at the first frame, a quarter turn after it.
  ASSERT_GE(keys(kScaleRotation, 1).size(), 2u);
  EXPECT_NEAR(keys(kScaleRotation, 1)[0].value, -0.5, 1e-9);
  for (std::size_t k = 1; k < keys(kScaleRotation, 1).size(); ++k)
    EXPECT_NEAR(keys(kScaleRotation, 1)[k].value, -0.25, 1e-6) << k;

  shapes->motion = [](double) { return ComQuenlarFxHGTransform::transform(); };
  ASSERT_FALSE(controller->synchronizeAnimationInTimeRange(frames(0, 40), true));
  EXPECT_EQ(keys(kPosition, 0).size(), 1u);
}

// With its checkbox off at time zero the position is left alone, but its old keyframes are cleared.
TEST_F(TrackKeyframes, CheckboxOffClearsWithoutWriting) {
  ASSERT_FALSE(controller->synchronizeAnimationInTimeRange(frames(0, 5), true));
  ASSERT_EQ(keys(kPosition, 0).size(), 1u);
  ASSERT_TRUE(instance->userSetValue(kPositionOn, {0.0}, 0));
  ASSERT_FALSE(controller->synchronizeAnimationInTimeRange(frames(0, 5), true));
  EXPECT_TRUE(keys(kPosition, 0).empty());
  EXPECT_EQ(keys(kScaleRotation, 0).size(), 1u);
}

// An aspect ratio of zero (no on-screen bounds yet) never produces infinite keyframes.
TEST_F(TrackKeyframes, ZeroAspectRatioWritesFiniteValues) {
  shapes->aspect = 0;
  shapes->motion = [](double n) { return moved(0.01 * n, 0); };
  ASSERT_FALSE(controller->synchronizeAnimationInTimeRange(frames(0, 3), true));
  ASSERT_EQ(keys(kPosition, 0).size(), 3u);
  for (const auto& k : keys(kPosition, 0)) EXPECT_TRUE(std::isfinite(k.value));
  EXPECT_NEAR(keys(kPosition, 0)[2].value, 0.02, 1e-9);
}

// Three time-range changes within a second lead to one synchronisation, a second after the last.
TEST_F(TrackKeyframes, TimeRangeChangesAreDebounced) {
  shapes->motion = [](double n) { return moved(0.01 * n, 0); };
  for (int k = 0; k < 3; ++k) {
    fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxEffectTimeRangeChanged, effect);
    fnd::RunLoop::main().advance(0.3);
  }
  EXPECT_TRUE(keys(kPosition, 0).empty());
  fnd::RunLoop::main().advance(0.5);  // the first two delays have run out
  EXPECT_EQ(controller->pendingTimeRangeChanges(), 1);
  EXPECT_TRUE(keys(kPosition, 0).empty());
  fnd::RunLoop::main().advance(0.3);
  EXPECT_EQ(controller->pendingTimeRangeChanges(), 0);
  EXPECT_EQ(keys(kPosition, 0).size(), 10u);
}
