// A track run of a mask-editor effect in the reference host: the finished run leaves keyframes on
// the parameters tagged to follow the track and moves the host's playhead; the host's project
// objects decide the parent-clip check, the intrinsic-effect query and the playhead's offsets; the
// failure alert's help button opens its link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "appkit/AppKitScript.h"
#include "appkit/NSWorkspace.h"
#include "effect/BaseEffect.h"
#include "foundation/run_loop.h"
#include "fxhost/Host.h"
#include "maskeditor/MaskEditorEffect.h"
#include "misc/Alert.h"
#include "maskeditor/ShapeTrackingController.h"
#include "misc/Utilities.h"
#include "videoanalysis/ParameterAnimationController.h"
#include "tracking_clips.h"

namespace {

using Controller = ComQuenlarFxShapeTrackingController;
using trackclips::Clip;

constexpr FxParameterID kPosition = 10, kScaleRotation = 11;

fnd::Dictionary node(fnd::Dictionary data) { return fnd::Dictionary{{"NodeData", data}}; }

// Soft blobs at scattered places, moved by (dx, dy) pixels a frame, in the host's own frames.
std::shared_ptr<fxhost::Clip> movingTexture(int frames, double dx, double dy) {
  struct Blob {
    double x, y, r, a;
  };
  std::vector<Blob> blobs;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return double((seed = seed * 1664525u + 1013904223u) >> 8) / double(1u << 24); };
  for (int i = 0; i < 90; ++i) blobs.push_back({next() * 200 - 20, next() * 160 - 20, 3 + next() * 6, next() - 0.5});
  return fxhost::Clip::generated(160, 120, CMTimeMake(1, 25), frames, [=](std::int64_t n, fxhost::Frame& f) {
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        double g = 0.5;
        for (const Blob& b : blobs) {
          const double u = x - dx * double(n) - b.x, v = y - dy * double(n) - b.y;
          g += b.a * std::exp(-(u * u + v * v) / (b.r * b.r));
        }
        float* p = &f.rgba[(std::size_t(y) * std::size_t(f.width) + std::size_t(x)) * 4];
        p[0] = p[1] = p[2] = float(std::clamp(g, 0.0, 1.0));
        p[3] = 1;
      }
  });
}

struct Alerts : appkit::script::Responder {
  std::vector<std::string> titles, texts;
  NSModalResponse answer = NSAlertFirstButtonReturn;
  std::optional<NSModalResponse> answerAlert(NSAlert& a) override {
    titles.push_back(a.messageText());
    texts.push_back(a.informativeText());
    return answer;
  }
};

class TrackHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().makeCurrentThreadMain();
    ComQuenlarFxUtilities::setHostFxPlugVersion(4, 0);
    ComQuenlarFxMaskEditorIntegration::install();
    alerts_ = std::make_shared<Alerts>();
    appkit::script::setResponder(alerts_);
  }
  void TearDown() override {
    // A run dropped with its clip still winds down on the analysis queue.
    fnd::RunLoop& loop = fnd::RunLoop::main();
    for (const double until = loop.now() + 60; ComQuenlarFxVideoAnalyzer::runningAnalysisCount() > 0 && loop.now() < until;)
      loop.runUntil(loop.now() + 0.01);
    appkit::script::setResponder(nullptr);
    instance_.reset();
    host_.reset();
    fnd::RunLoop::main().runUntil(fnd::RunLoop::main().now() + 0.01);
  }

  // A filter of the product QVRA with a mask, a point that follows the track's position and one
  // that carries its scale and rotation, on a clip of `frames` at 25 per second.
  void make(fnd::Array featureTags = {}, int frames = 10, bool reversed = false,
            std::shared_ptr<fxhost::Clip> clip = nullptr, const char* product = "QVRA") {
    auto cls = std::make_shared<ComQuenlarFxEffectClass>();
    cls->uuid = "U-TRACK-KEYS";
    cls->name = "Track Keys";
    cls->kind = FxEffectKind::Filter;
    cls->configuration = fnd::dict(
        {{"Name", "Track Keys"},
         {"Product", product},
         {"featureTags", featureTags},
         {"ControlsRoot",
          fnd::array({node(fnd::dict({{"ControlType", 2}, {"Name", "Use Mask"}, {"paramID", 1}, {"Checkbox_Val", true}})),
                      node(fnd::dict({{"ControlType", 6}, {"Name", "Follow"}, {"paramID", int(kPosition)},
                                      {"Tags", "AnimatePositionByTrackData"}})),
                      node(fnd::dict({{"ControlType", 6}, {"Name", "Scale and turn"}, {"paramID", int(kScaleRotation)},
                                      {"Tags", fnd::array({"AnimateScaleByTrackData", "AnimateRotationByTrackData"})}}))})}});
    info_.description = FxEffectDescription{cls->uuid, cls->name, "Tests", FxEffectKind::Filter, {}};
    info_.factory = [cls](PROAPIAccessing* api) { return makeEffectInstance(cls, api); };
    fxhost::HostIdentity id;
    id.bundleIdentifier = "com.apple.FinalCut";
    host_ = std::make_unique<fxhost::Host>(id);
    host_->bitmapPixelFormat = kFxPixelFormat_ARGB;  // what the tracker's images take
    if (!clip) clip = fxhost::Clip::generated(160, 120, CMTimeMake(1, 25), frames, [](std::int64_t, fxhost::Frame&) {});
    host_->setClip(clip, fxhost::Placement{0, frames, 0, reversed});
    instance_ = std::make_shared<fxhost::EffectInstance>(host_.get(), &info_);
    fnd::Error e;
    ASSERT_TRUE(instance_->create(&e)) << e.description();
    auto* filter = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(instance_->plugIn());
    ASSERT_TRUE(filter);
    doc_ = filter->shapeManager();
    doc_->checkAndLoadFromParameter();
    track_ = dynamic_cast<Controller*>(doc_->shapeTrackingController());
    ASSERT_TRUE(track_);  // a product with tracking
  }
  void addTrackShape() {
    shape_ = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.3, 0.3}, {0.4, 0.4}});
    shape_->setFeatures(fnd::dict({{"featureTrackFennick", true}}));
    std::string refusal;
    ASSERT_TRUE(doc_->addShape(shape_, doc_->currentShapeMode(), &refusal)) << refusal;
  }
  void useClip(const Clip& c) {
    track_->setReferenceTime([] { return kCMTimeZero; });
    track_->setTrackModel(2);
    track_->setReaderFactory(
        [c](CMTime, bool backward, std::string* error) { return trackclips::open(c, backward, -1, false, error); });
  }
  void runToEnd() {
    fnd::RunLoop& loop = fnd::RunLoop::main();
    const double deadline = loop.now() + 120;
    while (track_->isTracking() && loop.now() < deadline) loop.runUntil(loop.now() + 0.01);
    loop.runUntil(loop.now() + 0.6);
    ASSERT_FALSE(track_->isTracking());
  }
  const std::vector<fxhost::Keyframe>& keys(FxParameterID id, int channel) {
    return instance_->parameter(id)->channels[std::size_t(channel)].keys;
  }
  // A store and a mapper of `frameDuration` units at `timescale`, as a record would bring them.
  void load(std::int64_t frameDuration, std::int32_t timescale) {
    fnd::Dictionary store;
    for (int k = 0; k < 10; ++k) store[fnd::Key(float(k))] = fnd::Value(ComQuenlarFxHGTransform::transform());
    track_->readTrackingData(fnd::Value(fnd::dict(
        {{"trackTransformations", fnd::Value(store)},
         {"trackProperties", fnd::dict({{"fieldOrder", 0}, {"displayBounds", "{{0, 0}, {160, 120}}"}})},
         {"sampleTimeMapper", fnd::Value(std::static_pointer_cast<fnd::Object>(
                                  ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(frameDuration, timescale)))}})));
  }

  fxhost::EffectInfo info_;
  std::unique_ptr<fxhost::Host> host_;
  std::shared_ptr<fxhost::EffectInstance> instance_;
  std::shared_ptr<ComQuenlarFxShapeManager> doc_;
  Controller* track_ = nullptr;
  std::shared_ptr<ComQuenlarFxShape> shape_;
  std::shared_ptr<Alerts> alerts_;
};

// The run reads the host's own frames of the effect's input and writes, at the next parameter
// change, one position keyframe per tracked frame following the clip's motion (normalised by the
// frame height); the shape keyed its placement where the run started and the host's playhead
// stands on the last tracked frame.
TEST_F(TrackHost, FinishedRunLeavesKeyframesOnTheFollowingParameters) {
  const Clip c{"host frames", 1.3, -0.8, 10};
  make({}, c.frames, false, movingTexture(c.frames, c.tx, c.ty));
  addTrackShape();
  track_->setTrackModel(2);
  ASSERT_TRUE(track_->parameterAnimationController());
  track_->trackShapeMotion(false);
  ASSERT_TRUE(track_->isTracking());
  EXPECT_TRUE(shape_->hasKeyframes());  // keyed at the start frame
  EXPECT_EQ(shape_->previousKeyFrameTime(0.5), std::optional<double>(0.0));
  runToEnd();
  EXPECT_TRUE(alerts_->titles.empty());
  ASSERT_EQ(track_->trackTransforms().size(), std::size_t(c.frames));
  EXPECT_EQ(track_->trackingProperties().at("videoReaderType").unsignedIntegerValue(), kVideoReaderTypeInternal);
  EXPECT_EQ(std::floor(host_->playhead()), 9);  // the last sample has no next one to stand before
  for (const auto& [k, t] : track_->trackTransforms()) {
    const NSPoint centre = t->transformPoint({80, 60});
    EXPECT_NEAR(centre.x, 80 + c.tx * k, 0.5) << k;
    EXPECT_NEAR(centre.y, 60 + c.ty * k, 0.5) << k;
  }

  instance_->fireParameterChanged(1);  // the queued keyframe writes run here
  ASSERT_EQ(keys(kPosition, 0).size(), std::size_t(c.frames));
  ASSERT_EQ(keys(kPosition, 1).size(), std::size_t(c.frames));
  const double aspect = doc_->objectAspectRatio() > 0 ? doc_->objectAspectRatio() : 1;
  for (int n = 1; n < c.frames; ++n) {
    const double dx = (keys(kPosition, 0)[std::size_t(n)].value - keys(kPosition, 0)[0].value) * aspect;
    const double dy = keys(kPosition, 1)[std::size_t(n)].value - keys(kPosition, 1)[0].value;
    EXPECT_NEAR(dx, c.tx * n / 120, 0.5 / 120) << n;
    EXPECT_NEAR(dy, c.ty * n / 120, 0.5 / 120) << n;
  }
  // A translation neither scales nor turns: one keyframe each, scale 1 and rotation 0 (−0.5 turns).
  ASSERT_FALSE(keys(kScaleRotation, 0).empty());
  EXPECT_NEAR(keys(kScaleRotation, 0)[0].value, 1.0, 1e-3);
  ASSERT_FALSE(keys(kScaleRotation, 1).empty());
  EXPECT_NEAR(keys(kScaleRotation, 1)[0].value, -0.5, 1e-3);

  // Deleting the track takes the keyframes back to the untracked shape at once.
  track_->deleteAllTrackData();
  EXPECT_EQ(keys(kPosition, 0).size(), 1u);
}

// A generator-like effect that tracks the clip below it refuses to start unless it sits on one.
TEST_F(TrackHost, ParentClipIsRequiredWhereTheEffectAsksForIt) {
  for (bool onClip : {false, true}) {
    alerts_->titles.clear();
    make(fnd::array({"TrackParentClip"}));
    host_->clipIsInCompound = onClip;
    addTrackShape();
    useClip(Clip{"translation10", 1.3, -0.8, 10});
    track_->trackShapeMotion(false);
    fnd::RunLoop::main().runUntil(fnd::RunLoop::main().now() + 0.05);
    EXPECT_EQ(track_->isTracking(), onClip);
    EXPECT_EQ(alerts_->titles, onClip ? std::vector<std::string>{} : std::vector<std::string>{"No Parent Clip"});
    if (onClip) runToEnd();
  }
}

// A clip taken off the timeline during the run ends it without an alert.
TEST_F(TrackHost, RemovedClipEndsTheRunSilently) {
  make();
  addTrackShape();
  useClip(Clip{"translation10", 1.3, -0.8, 10});
  track_->trackShapeMotion(false);
  ASSERT_TRUE(track_->isTracking());
  host_->clipRemoved = true;
  runToEnd();
  EXPECT_TRUE(alerts_->titles.empty());
}

TEST_F(TrackHost, IntrinsicEffectsAnswerByNameWhenEnabled) {
  make();
  EXPECT_FALSE(track_->hasIntrinsicEffectApplied("FFStabilizationEffect"));
  host_->intrinsicEffects = {{"FFRollingShutterEffect", false, 0}, {"FFStabilizationEffect", true, 0}};
  EXPECT_TRUE(track_->hasIntrinsicEffectApplied("FFStabilizationEffect"));
  EXPECT_FALSE(track_->hasIntrinsicEffectApplied("FFRollingShutterEffect"));  // disabled
  EXPECT_FALSE(track_->hasIntrinsicEffectApplied(""));
}

// In a document whose first shape is not the track shape, keyframes still follow the track shape.
TEST_F(TrackHost, KeyframesFollowTheTrackShapeNotTheFirstShape) {
  make({}, 10, false, nullptr, "WBLE");
  // A mask shape first, then the track shape.
  const auto tracking = doc_->shapes();
  doc_->removeShapesInArray(tracking);
  auto mask = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.1}, {0.2, 0.2}});
  mask->setFeatures(fnd::dict({{"featureMask", true}}));
  std::string refusal;
  doc_->setMode(std::string(maskeditor::kModeProjectionMask));
  ASSERT_TRUE(doc_->addShape(mask, std::string(maskeditor::kModeProjectionMask), &refusal)) << refusal;
  doc_->setMode(std::string(maskeditor::kModeTrackShape));
  auto track = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.3, 0.3}, {0.4, 0.4}});
  track->setFeatures(fnd::dict({{"featureTrackFennick", true}}));
  ASSERT_TRUE(doc_->addShape(track, std::string(maskeditor::kModeTrackShape), &refusal)) << refusal;
  const auto shapes = doc_->shapes();
  ASSERT_GE(shapes.size(), 2u);
  std::shared_ptr<ComQuenlarFxShape> tracked, other;
  for (const auto& s : shapes) (s->hasFeature("featureTrackFennick") ? tracked : other) = s;
  ASSERT_TRUE(tracked && other);
  ASSERT_FALSE(shapes.front()->hasFeature("featureTrackFennick"));
  auto move = [](double dx) {
    auto t = ComQuenlarFxHGTransform::transform();
    t->translateXBy(dx, 0);
    return t;
  };
  tracked->setUserTransform(*move(0.25), 0);
  other->setUserTransform(*move(-0.5), 0);
  CMTime zero = CMTimeMake(0, 25);
  auto T = doc_->trackShapeTransformAtTime(zero);
  ASSERT_TRUE(T);
  EXPECT_NEAR(T->transformPoint({0, 0}).x, tracked->totalTransformAtTime(0)->transformPoint({0, 0}).x, 1e-12);
  EXPECT_NEAR(T->transformPoint({0, 0}).x, 0.25, 1e-12);
}

// Drawing a tracked shape over a stabilised clip warns once, later, on the main loop.
TEST_F(TrackHost, StabilisedClipWarnsOnceWhileDrawing) {
  make();
  addTrackShape();
  load(1, 25);
  host_->intrinsicEffects = {{"FFStabilizationEffect", true, 0}};
  ASSERT_TRUE(instance_->hasOnScreenControls());
  fnd::RunLoop& loop = fnd::RunLoop::main();
  for (int i = 0; i < 2; ++i) {
    instance_->drawOSC(0);
    for (const double until = loop.now() + 10; alerts_->titles.empty() && loop.now() < until;) loop.runUntil(loop.now() + 0.01);
  }
  loop.runUntil(loop.now() + 0.1);
  EXPECT_EQ(alerts_->titles, std::vector<std::string>{"Pathmo / Kerfon with Fennick Tracking"});
  ASSERT_EQ(alerts_->texts.size(), 1u);
  EXPECT_EQ(alerts_->texts[0].rfind("does not work with FCP X's built in stabilizer", 0), 0u);
}

// The playhead lands on the sample's last instant, on its first with a frame-sampling retime, and
// counts from the end of a reversed clip; a playing host is not moved.
TEST_F(TrackHost, PlayheadFollowsTheClipsTiming) {
  struct Case {
    std::int64_t frameSampleMode;
    bool reversed;
    double playhead;
  } cases[] = {{0, false, 3.99}, {1, false, 3.0}, {1, true, 2.0}, {0, true, 2.99}};
  for (const Case& c : cases) {
    make({}, 10, c.reversed);
    host_->intrinsicEffects = {{"FFRetimingEffect", true, c.frameSampleMode}};
    load(100, 2500);  // 25 per second, 100 units a frame
    bool playing = true;
    EXPECT_TRUE(track_->gotoSampleNumber(3, &playing));
    EXPECT_FALSE(playing);
    EXPECT_NEAR(host_->playhead(), c.playhead, 1e-6) << c.frameSampleMode << " " << c.reversed;
  }
  // Media-file readers count from the file's start: a clip whose media starts 2 frames into the
  // file is placed 2 frames earlier (the offset rounded up to the mapper's units).
  make({}, 10);
  load(100, 2500);
  host_->untimedOffset = CMTimeMake(2, 25);
  for (std::uint64_t type : {kVideoReaderTypeInternal, kVideoReaderTypeExternalAV, kVideoReaderTypeExternalAVIG}) {
    dynamic_cast<ComQuenlarFxBaseEffect*>(instance_->plugIn())->setVideoReaderType(type);
    EXPECT_TRUE(track_->gotoSampleNumber(3, nullptr));
    EXPECT_NEAR(host_->playhead(), type == kVideoReaderTypeInternal ? 3.99 : 5.99, 1e-6) << type;
  }
  host_->isPlaying = true;
  host_->setPlayhead(0);
  bool playing = false;
  EXPECT_FALSE(track_->gotoSampleNumber(5, &playing));
  EXPECT_TRUE(playing);
  EXPECT_EQ(host_->playhead(), 0);
}

// A track shape whose centre leaves the frame fails the run with the tracker's help page, which
// "Further Help..." opens; "Ok" opens nothing.
TEST_F(TrackHost, FailureAlertOffersTheErrorsHelpPage) {
  make();
  shape_ = ComQuenlarFxRoundedRectangleShape::initWithBounds({{1.1, 0.35}, {0.16, 0.3}});
  shape_->setFeatures(fnd::dict({{"featureTrackFennick", true}}));
  ASSERT_TRUE(doc_->addShape(shape_, doc_->currentShapeMode()));
  useClip(Clip{"leaving", 6, 0, 12});
  NSWorkspace::sharedWorkspace().clearRequests();
  alerts_->answer = NSAlertSecondButtonReturn;
  track_->trackShapeMotion(false);
  runToEnd();
  ASSERT_EQ(alerts_->titles, std::vector<std::string>{"Track Shape has gone outside Frame"});
  ASSERT_EQ(NSWorkspace::sharedWorkspace().requests().size(), 1u);
  EXPECT_EQ(NSWorkspace::sharedWorkspace().requests()[0], std::string("openURL ") + kTrackShapeOutsideFrameHelpLink);

  auto alert = ComQuenlarFxAlert::alertWithMessageText("Tracking Failed", "Ok", "Further Help...", "", "text");
  alert->alert()->setHelpAnchor("https://example.org/help");
  NSWorkspace::sharedWorkspace().clearRequests();
  alerts_->answer = NSAlertFirstButtonReturn;
  Controller::_runTrackFailedAlert(*alert);
  EXPECT_TRUE(NSWorkspace::sharedWorkspace().requests().empty());
}

}  // namespace
