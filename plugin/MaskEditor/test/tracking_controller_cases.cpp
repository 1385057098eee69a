// The document's track: the store's ranges, merges and deletions, its record through the host
// parameter, reading across gaps with rescaling, and track runs on known-motion clips (the size
// guard, cancelling, a tracker failure mid-run, a fresh track).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "appkit/AppKitScript.h"
#include "foundation/run_loop.h"
#include "maskeditor/ShapeManager.h"
#include "maskeditor/ShapeTrackingController.h"
#include "ArchivingHost.h"
#include "tracking_clips.h"

namespace {

using Controller = ComQuenlarFxShapeTrackingController;
using trackclips::Clip;
using trackclips::cornerError;

HGTransformPtr shift(double dx, double dy = 0) {
  auto t = ComQuenlarFxHGTransform::transform();
  t->translateXBy(dx, dy);
  return t;
}

TrackTransformMap shifts(std::initializer_list<float> keys) {
  TrackTransformMap m;
  for (float k : keys) m[k] = shift(k);
  return m;
}

// Every alert the controller shows, answered at once.
struct Alerts : appkit::script::Responder {
  std::vector<std::pair<std::string, std::string>> seen;
  std::optional<NSModalResponse> answerAlert(NSAlert& a) override {
    seen.emplace_back(a.messageText(), a.informativeText());
    return NSAlertFirstButtonReturn;
  }
};

class Track : public ::testing::Test {
 protected:
  void SetUp() override {
    ComQuenlarFxShape::registerArchiveClasses();
    // A first record without shapes: the document loads the product's default shapes.
    host_.put(maskeditor::kRecordParam, fnd::Value(fnd::dict({{"shapes", fnd::Value(fnd::Array{})}})));
    host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(1)));
    doc_ = makeDocument();
    track_ = attach(doc_);
    alerts_ = std::make_shared<Alerts>();
    appkit::script::setResponder(alerts_);
  }
  void TearDown() override {
    appkit::script::setResponder(nullptr);
    track_.reset();
    doc_.reset();
    fnd::RunLoop::main().runUntil(fnd::RunLoop::main().now() + 0.01);
  }
  static ComQuenlarFxProductTraits traits() {
    ComQuenlarFxProductTraits t;
    t.product = "HJOZ";
    return t;
  }
  std::shared_ptr<ComQuenlarFxShapeManager> makeDocument() {
    auto d = std::make_shared<ComQuenlarFxShapeManager>(&host_, nullptr);
    d->setProductTraits(traits());
    return d;
  }
  // Frames of 25 per second; host frame n shows media sample n.
  std::shared_ptr<Controller> attach(const std::shared_ptr<ComQuenlarFxShapeManager>& d) {
    auto c = std::make_shared<Controller>(d.get());
    c->setMediaTimeForHostFrame([](double f) { return f < 0 ? CMTimeMake(-1, 25) : CMTimeMake(std::int64_t(f), 25); });
    d->setShapeTrackingController(c);
    return c;
  }
  // Loads a store and a 25 fps mapper through the record form.
  void load(const TrackTransformMap& m, int fieldOrder = 0) {
    fnd::Dictionary store;
    for (const auto& [k, t] : m) store[fnd::Key(k)] = fnd::Value(t);
    track_->readTrackingData(fnd::Value(fnd::dict(
        {{"trackTransformations", fnd::Value(store)},
         {"trackProperties", fnd::dict({{"fieldOrder", fieldOrder}, {"displayBounds", "{{0, 0}, {160, 120}}"}})},
         {"sampleTimeMapper", fnd::Value(std::static_pointer_cast<fnd::Object>(
                                  ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(1, 25)))}})));
  }
  std::vector<float> keys() {
    std::vector<float> k;
    for (const auto& [key, t] : track_->trackTransforms()) k.push_back(key);
    return k;
  }

  ArchivingHost host_;
  std::shared_ptr<ComQuenlarFxShapeManager> doc_;
  std::shared_ptr<Controller> track_;
  std::shared_ptr<Alerts> alerts_;
};

TEST_F(Track, RangesFollowTheStoreAndFieldSteps) {
  struct Case {
    std::initializer_list<float> keys;
    int fieldOrder;
    std::vector<float> ranges;
  } cases[] = {
      {{0}, 0, {0, 0}},
      {{0, 5, 6}, 0, {0, 0, 5, 6}},
      {{10, 10.5f, 11}, 1, {10, 11}},
      {{10, 11.5f}, 0, {10, 10, 11.5f, 11.5f}},
  };
  for (const Case& c : cases) {
    load(shifts(c.keys), c.fieldOrder);
    ASSERT_TRUE(track_->trackRanges());
    EXPECT_EQ(*track_->trackRanges(), c.ranges);
  }
  // A merge replaces overlapping entries and keeps the rest; an absent dictionary changes nothing.
  load(shifts({0, 1, 2}));
  TrackTransformMap late{{2.0f, shift(100)}, {3.0f, shift(3)}};
  track_->setTrackTransforms(&late, false);
  track_->setTrackTransforms(nullptr, true);
  EXPECT_EQ(keys(), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(track_->trackTransforms().at(2.0f)->transformPoint({0, 0}).x, 100);
  EXPECT_EQ(*track_->trackRanges(), (std::vector<float>{0, 3}));
}

TEST_F(Track, QueriesAndDeletionsCoverTheHostFramesSamples) {
  load(shifts({0, 1, 2, 5, 6}));
  bool interpolated = true;
  EXPECT_TRUE(track_->hasAnyTrackTransformationAtTime(1, &interpolated));
  EXPECT_FALSE(interpolated);
  EXPECT_FALSE(track_->hasAnyTrackTransformationAtTime(3, &interpolated));
  EXPECT_TRUE(interpolated);  // between two tracked ranges
  EXPECT_FALSE(track_->hasAnyTrackTransformationAtTime(9, &interpolated));
  EXPECT_FALSE(interpolated);
  EXPECT_TRUE(track_->hasAnyTrackTransformationForwardAtTime(5));
  EXPECT_FALSE(track_->hasAnyTrackTransformationForwardAtTime(6));
  EXPECT_TRUE(track_->hasAnyTrackTransformationBackwardAtTime(1));
  EXPECT_FALSE(track_->hasAnyTrackTransformationBackwardAtTime(0));
  // Before the media every query answers no and nothing is deleted.
  EXPECT_FALSE(track_->hasAnyTrackTransformationAtTime(-3));
  EXPECT_FALSE(track_->removeTrackTransformationsAtHostFrame(-3));
  EXPECT_EQ(keys().size(), 5u);

  EXPECT_TRUE(track_->removeTrackTransformationsAtHostFrame(1));
  EXPECT_FALSE(track_->removeTrackTransformationsAtHostFrame(1));
  EXPECT_EQ(*track_->trackRanges(), (std::vector<float>{0, 0, 2, 2, 5, 6}));
  EXPECT_TRUE(doc_->isDirty());

  // Forward and backward both include the current frame; a field key of it goes backward too.
  load(shifts({18, 19, 20, 20.5f, 21, 22}), 1);
  doc_->setDirty();
  track_->setMediaTimeForHostFrame([](double) { return CMTimeMake(20, 25); });
  track_->deleteTrackDataBackwardFromCurrentTime();
  EXPECT_EQ(keys(), (std::vector<float>{21, 22}));
  load(shifts({18, 19, 20, 20.5f, 21}), 1);
  track_->deleteTrackDataForwardFromCurrentTime();
  EXPECT_EQ(keys(), (std::vector<float>{18, 19}));
  track_->deleteAllTrackData();
  EXPECT_FALSE(track_->hasTrackingData());
  EXPECT_FALSE(track_->sampleTimeMapper());
}

// The record goes through the host's keyed archive and back without a bit changed; a reload is
// not an edit; a record saved after "delete all" empties an instance that still holds a track.
TEST_F(Track, RecordSurvivesTheHostParameterBitForBit) {
  TrackTransformMap m;
  for (int i = 0; i < 12; ++i) {
    auto t = ComQuenlarFxHGTransform::transform();
    t->setMatrix(std::array<double, 9>{1.0 + i / 3.0, 0.1 / 7, 1e-5 * i, -0.3, 0.9, 2e-6, i * 1.1, -i / 9.0, 1.0}.data());
    m[float(i)] = t;
  }
  m[12.5f] = shift(1.0 / 3.0);
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  load(m, 2);
  track_->setTrackModel(2);
  track_->setDriftCompensation(5);
  track_->setProcessingOption("trackTransformSmooth", fnd::Value(0.25));
  doc_->setDirty();
  ASSERT_TRUE(doc_->saveToParameter());
  const fnd::Data first = host_.stored.at(maskeditor::kRecordParam);

  auto doc2 = makeDocument();
  auto track2 = attach(doc2);
  ASSERT_TRUE(doc2->checkAndLoadFromParameter());
  EXPECT_FALSE(doc2->isDirty());  // no save follows a reload
  const TrackTransformMap back = track2->trackTransforms();
  ASSERT_EQ(back.size(), m.size());
  for (const auto& [k, t] : m)
    EXPECT_EQ(std::memcmp(back.at(k)->matrix().data(), t->matrix().data(), sizeof(double) * 9), 0) << k;
  EXPECT_EQ(track2->driftCompensation(), 5);
  EXPECT_EQ(track2->processingOptions().at("trackTransformSmooth").doubleValue(), 0.25);
  EXPECT_EQ(track2->trackingProperties().at("fieldOrder").intValue(), 2);
  ASSERT_TRUE(track2->sampleTimeMapper());
  EXPECT_TRUE(track2->sampleTimeMapper()->isEqual(*track_->sampleTimeMapper()));
  doc2->setDirty();
  ASSERT_TRUE(doc2->saveToParameter());
  EXPECT_EQ(host_.stored.at(maskeditor::kRecordParam), first);

  // Delete all in the second instance and save; the first, still holding its track, reloads.
  track2->deleteAllTrackData();
  ASSERT_TRUE(doc2->saveToParameter());
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  EXPECT_FALSE(track_->hasTrackingData());
  EXPECT_TRUE(track_->trackingProperties().empty());
}

TEST_F(Track, ReadingAcrossGapsRescalesAndCaches) {
  load(shifts({2, 3, 7, 8}));
  struct Case {
    float frame;
    double x;
    bool interpolated;
  } cases[] = {{0, 2, false}, {3, 3, false}, {5, 5, true}, {12, 8, false}};
  for (const Case& c : cases) {
    bool in = false;
    auto t = track_->interpolatedTransformAtFrame(c.frame, &in);
    ASSERT_TRUE(t) << c.frame;
    EXPECT_NEAR(t->transformPoint({0, 0}).x, c.x, 1e-9) << c.frame;
    EXPECT_EQ(in, c.interpolated) << c.frame;
  }
  // Normalised by the display height: a shift of 3 px over a height of 120.
  auto n = track_->trackTransformAtMediaTime(CMTimeMake(3, 25), true);
  ASSERT_TRUE(n);
  EXPECT_NEAR(n->transformPoint({0, 0}).x, 3.0 / 120, 1e-12);
  // Scale 0 freezes the track at its reference placement; a negative scale leaves nothing to read.
  track_->setProcessingOption("trackTransformScale", fnd::Value(0.0));
  track_->setProcessingOption("trackTransformScaleRefFrame", fnd::Value(7.0));
  EXPECT_NEAR(track_->trackTransformAtFrame(2)->transformPoint({0, 0}).x, 7, 1e-9);
  EXPECT_NEAR(track_->trackTransformAtFrame(8)->transformPoint({0, 0}).x, 7, 1e-9);
  track_->setProcessingOption("trackTransformScale", fnd::Value(-1.0));
  EXPECT_FALSE(track_->trackTransformAtFrame(3));
  track_->setProcessingOption("trackTransformScale", fnd::Value(1.0));
  EXPECT_TRUE(track_->trackTransformAtFrame(3));
  track_->setApplyTransformation(false);
  EXPECT_FALSE(track_->trackTransformAtMediaTime(CMTimeMake(3, 25), false));
}

// ---- track runs on known-motion clips ----

class TrackRun : public Track {
 protected:
  void SetUp() override {
    Track::SetUp();
    auto shape = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.3, 0.3}, {0.4, 0.4}});
    shape->setFeatures(fnd::dict({{"featureTrackFennick", true}}));
    std::string refusal;
    ASSERT_TRUE(doc_->addShape(shape, doc_->currentShapeMode(), &refusal)) << refusal;
    track_->setReferenceTime([] { return kCMTimeZero; });
    track_->setTrackModel(2);
  }
  void useClip(const Clip& c, int faultAt = -1, bool slow = false) {
    track_->setReaderFactory([c, faultAt, slow](CMTime, bool backward, std::string* error) {
      return trackclips::open(c, backward, faultAt, slow, error);
    });
  }
  // Runs the main loop until the run has ended and its delayed alerts are shown.
  void runToEnd(std::function<void()> duringRun = {}) {
    fnd::RunLoop& loop = fnd::RunLoop::main();
    const double deadline = loop.now() + 120;
    while (track_->isTracking() && loop.now() < deadline) {
      loop.runUntil(loop.now() + 0.01);
      if (duringRun) duringRun();
    }
    loop.runUntil(loop.now() + 0.6);
    EXPECT_FALSE(track_->isTracking());
  }
};

TEST_F(TrackRun, FinishedRunFillsTheStoreAndFollowsWithThePlayhead) {
  const Clip c{"translation10", 1.3, -0.8, 10};
  useClip(c);
  std::vector<CMTime> playhead;
  track_->setPlayheadMover([&](CMTime t) {
    playhead.push_back(t);
    return false;
  });
  track_->trackShapeMotion(false);
  ASSERT_TRUE(track_->isTracking());
  runToEnd();
  EXPECT_TRUE(alerts_->seen.empty());
  EXPECT_EQ(track_->trackTransforms().size(), std::size_t(c.frames));
  EXPECT_EQ(*track_->trackRanges(), (std::vector<float>{0, 9}));
  ASSERT_FALSE(playhead.empty());
  EXPECT_EQ(*track_->lastPlayheadSample(), 9.0f);
  // The pixel transform carries the region as the clip moves it.
  EXPECT_LT(cornerError(*track_->trackTransforms().at(9.0f), c, 9), 0.5);
  EXPECT_TRUE(track_->trackingProperties().count("videoReaderType"));
}

TEST_F(TrackRun, SizeGuardStopsTheRunAndKeepsTheTrack) {
  EXPECT_EQ(Controller::estimateArchiveDataSizeForTrackingTransforms(45112, 0), 5999896);
  EXPECT_GT(Controller::estimateArchiveDataSizeForTrackingTransforms(45113, 0), maskeditor::kMaxTrackArchiveBytes);
  // A store just below the limit, far from the clip's samples: the run's first samples cross it.
  TrackTransformMap big;
  for (int i = 0; i < 45110; ++i) big[float(100000 + i)] = shift(0);
  load(big);
  // The document's saves of so large a record would hold up the main loop's polls; they are not
  // what is tested here.
  doc_->setShapeTrackingController(nullptr);
  const Clip c{"translation", 1.3, -0.8, 30};
  useClip(c, 2, true);
  track_->trackShapeMotion(false);
  runToEnd();
  ASSERT_EQ(alerts_->seen.size(), 1u);
  EXPECT_EQ(alerts_->seen[0].first, "Track gets too long");
  EXPECT_EQ(alerts_->seen[0].second,
            "The track is getting too long, please cut the clip at this time and continue on the next segment with "
            "a new Quibra instance.");
  const std::size_t kept = track_->trackTransforms().size();
  EXPECT_GT(kept, 45112u);  // what was tracked up to the stop stays
  EXPECT_LT(kept, 45110u + c.frames);
  EXPECT_EQ(track_->trackTransforms().count(100000.0f), 1u);
}

TEST_F(TrackRun, CancelledRunKeepsWhatWasTracked) {
  const Clip c{"translation", 1.3, -0.8, 30};
  useClip(c, 2, true);
  track_->trackShapeMotion(false);
  // A second track command during the run cancels it and starts none.
  runToEnd([&] {
    if (track_->trackTransforms().size() >= 2 && track_->isTracking()) track_->trackShapeMotion(true);
  });
  EXPECT_TRUE(alerts_->seen.empty());
  const TrackTransformMap kept = track_->trackTransforms();
  EXPECT_GE(kept.size(), 2u);
  EXPECT_LT(kept.size(), std::size_t(c.frames));
  EXPECT_EQ(kept.begin()->first, 0.0f);
  for (const auto& [k, t] : kept) EXPECT_LT(cornerError(*t, c, k), 2.0) << k;
}

// Backward, the playhead goes to the earliest new sample + 1; a playing host stops the run there.
TEST_F(TrackRun, PlaybackStopsABackwardRun) {
  const Clip c{"translation", 1.3, -0.8, 30};
  useClip(c, 2, true);
  std::vector<CMTime> playhead;
  track_->setPlayheadMover([&](CMTime t) {
    playhead.push_back(t);
    return true;
  });
  track_->trackShapeMotion(true);
  runToEnd();
  EXPECT_TRUE(alerts_->seen.empty());
  const TrackTransformMap kept = track_->trackTransforms();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), std::size_t(c.frames));
  EXPECT_EQ(kept.rbegin()->first, float(c.frames - 1));
  ASSERT_FALSE(playhead.empty());
  EXPECT_EQ(*track_->lastPlayheadSample(), kept.begin()->first + 1);
}

TEST_F(TrackRun, FailureMidRunAlertsAndKeepsTheFramesBeforeIt) {
  const Clip c{"translation16", 1.3, -0.8, 16};
  useClip(c, 8);
  track_->trackShapeMotion(false);
  runToEnd();
  ASSERT_EQ(alerts_->seen.size(), 1u);
  EXPECT_EQ(alerts_->seen[0].first, "Tracking stopped");
  EXPECT_NE(alerts_->seen[0].second.find("(Error: " + std::to_string(kTrackErrorStepFailed) + ")"), std::string::npos);
  EXPECT_EQ(track_->trackTransforms().size(), 8u);
  EXPECT_EQ(track_->trackTransforms().rbegin()->first, 7.0f);
}

// A fresh track starts from the shape's untracked position, not displaced by the old track.
TEST_F(TrackRun, FreshTrackIgnoresTheOldTrack) {
  const Clip c{"translation10", 1.3, -0.8, 10};
  load({{0.0f, shift(40, 30)}, {1.0f, shift(41, 30)}});
  useClip(c);
  track_->trackShapeMotion(false, true);
  runToEnd();
  const TrackTransformMap t = track_->trackTransforms();
  ASSERT_EQ(t.size(), std::size_t(c.frames));
  EXPECT_NEAR(t.at(0.0f)->transformPoint({50, 50}).x, 50, 1e-6);
  EXPECT_LT(cornerError(*t.at(9.0f), c, 9), 0.5);
  // A run that continues an existing track measures from the shape's untracked position too.
  TrackTransformMap start{{0.0f, shift(40, 30)}};
  load(start);
  track_->trackShapeMotion(false);
  runToEnd();
  EXPECT_NEAR(track_->trackTransforms().at(0.0f)->transformPoint({50, 50}).x, 90, 1e-3);
}

TEST_F(TrackRun, RunsThatCannotStartSayWhy) {
  track_->setReaderFactory([](CMTime, bool, std::string* e) -> VideoReaderRef {
    *e = "No Clip#The clip could not be read.";
    return nullptr;
  });
  track_->trackShapeMotion(false);
  const Clip c{"translation10", 1.3, -0.8, 10};
  useClip(c);
  doc_->removeShapesInArray(doc_->shapes());
  track_->trackShapeMotion(false);
  fnd::RunLoop::main().runUntil(fnd::RunLoop::main().now() + 0.05);
  EXPECT_FALSE(track_->isTracking());
  ASSERT_EQ(alerts_->seen.size(), 2u);
  EXPECT_EQ(alerts_->seen[0], (std::pair<std::string, std::string>{"No Clip", "The clip could not be read."}));
  EXPECT_EQ(alerts_->seen[1].first, "Quibra Fennick Tracker");
  EXPECT_EQ(alerts_->seen[1].second, "No mask shape specified at this time. Please create a shape and try again.");
}

}  // namespace
