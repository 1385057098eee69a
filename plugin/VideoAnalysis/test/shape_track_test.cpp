// The planar shape tracker on clips with known motion: accuracy per frame and over the run, both
// directions, fields, drift compensation, and failures that must never pass for success.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "misc/Log.h"
#include "track_fixture.h"

using namespace tracktest;

namespace {

struct TrackRun {
  std::vector<std::uint64_t> states;
  TrackTransforms transforms;
  fnd::Error error;
  int progressPosts = 0;
  double seconds = 0;
};

// A reader that hands out another reader's frames, with one frame changed: replaced by a uniform
// picture, by a picture in a format the tracker cannot read, or the end (with or without an error).
class FaultyReader : public ComQuenlarFxVideoReader {
 public:
  enum class Fault { None, Blank, Unsupported, EndEarly, Error };
  FaultyReader(VideoReaderRef inner, Fault fault, int at) : inner_(std::move(inner)), fault_(fault), at_(at) {}
  std::uint64_t type() const override { return inner_->type(); }
  fnd::Rect naturalBounds() const override { return inner_->naturalBounds(); }
  std::int32_t naturalTimeScale() const override { return inner_->naturalTimeScale(); }
  CMTimeRange timeRange() const override { return inner_->timeRange(); }
  CMTimeRange actualReadRange() const override { return inner_->actualReadRange(); }
  std::int64_t readerStatus() const override { return inner_->readerStatus(); }
  fnd::Error error() const override { return error_ ? error_ : inner_->error(); }
  fnd::Dictionary& properties() override { return inner_->properties(); }
  SampleTimeMapperRef sampleTimeMapper() override { return inner_->sampleTimeMapper(); }
  AnalysisImageRef nextImage() override {
    AnalysisImageRef image = inner_->nextImage();
    if (!image || n_++ != at_) return image;
    switch (fault_) {
      case Fault::Blank:
      case Fault::Unsupported: {
        auto other = ComQuenlarFxAVAnalysisImage::initWithSize(
            image->size(), fault_ == Fault::Blank ? kAnalysisPixelFormatARGB : kAnalysisPixelFormatR408);
        other->setSampleTimeRange(image->sampleTimeRange());
        other->lock();
        std::memset(other->getBaseAddress(), 0x80, std::size_t(other->bytesPerRow() * std::int64_t(image->size().height)));
        other->unlock();
        return other;
      }
      case Fault::EndEarly: return nullptr;
      case Fault::Error:
        error_ = videoReaderError("ComQuenlarFxAVVideoReader", 7, "The frame could not be decoded.");
        return nullptr;
      case Fault::None: break;
    }
    return image;
  }

 private:
  VideoReaderRef inner_;
  Fault fault_;
  int at_, n_ = 0;
  fnd::Error error_;
};

VideoReaderRef openClip(const ClipRecipe& c, bool backward, int fieldOrder, const std::string& path = {}) {
  fnd::Error e;
  auto reader = ComQuenlarFxAVVideoReader::initWithFileURL(path.empty() ? makeClip(c) : path,
                                                          readerProperties(c, backward, fieldOrder), &e);
  EXPECT_TRUE(reader) << e.description();
  return reader;
}

std::shared_ptr<ComQuenlarFxHGFennickTracker> makeTracker(const VideoReaderRef& reader, const ClipRecipe& c,
                                                          bool backward, int model, int drift, int fieldOrder) {
  const fnd::Dictionary props =
      trackerProperties(NSBezierPath::bezierPathWithRect(region(c)), backward, fieldOrder, model, drift);
  return ComQuenlarFxHGFennickTracker::initWithVideoReader(reader, &props);
}

TrackRun finish(const std::shared_ptr<ComQuenlarFxHGFennickTracker>& tracker) {
  TrackRun out;
  if (!tracker) return out;
  const auto t0 = std::chrono::steady_clock::now();
  out.states = runToEnd(tracker, &out.progressPosts);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.transforms = tracker->completeTransforms();
  out.error = tracker->error();
  return out;
}

TrackRun track(const ClipRecipe& c, bool backward, int model, int drift = 0, int fieldOrder = 0,
               FaultyReader::Fault fault = FaultyReader::Fault::None, int at = 0) {
  VideoReaderRef reader = openClip(c, backward, fieldOrder);
  if (!reader) return {};
  if (fault != FaultyReader::Fault::None) reader = std::make_shared<FaultyReader>(reader, fault, at);
  auto tracker = makeTracker(reader, c, backward, model, drift, fieldOrder);
  EXPECT_TRUE(tracker);
  return finish(tracker);
}

const std::vector<std::uint64_t> kFinished{kVideoAnalyzerStateStarted, kVideoAnalyzerStateFinished};
const std::vector<std::uint64_t> kFailed{kVideoAnalyzerStateStarted, kVideoAnalyzerStateFailed};

// Tracked transforms against the truth: the worst error of any frame relative to the one before it
// (the tracked step applied to the true corners) and the worst error from the reference frame.
struct Accuracy {
  double step = 0, total = 0;
};
Accuracy accuracy(const TrackTransforms& transforms, const ClipRecipe& c, double reference, double unit) {
  Accuracy a;
  const TrackTransforms::const_iterator refIt = transforms.find(float(reference));
  if (refIt == transforms.end()) return {1e9, 1e9};
  for (auto it = transforms.begin(); it != transforms.end(); ++it) {
    const double n = (it->first - reference) / unit + reference;  // fields count at the field rate
    a.total = std::max(a.total, cornerError(*it->second, c, n, reference));
    if (it == transforms.begin()) continue;
    auto before = std::prev(it);
    const double m = (before->first - reference) / unit + reference;
    // Step: frame m → n tracked, against the truth of the same step.
    HGTransformPtr inverse = before->second->copyTransform();
    EXPECT_TRUE(inverse->invert());
    inverse->appendTransform(it->second.get());
    double worst = 0;
    for (const fnd::Point& p : corners(region(c))) {
      const fnd::Point at = truePosition(c, p, m, reference);
      const fnd::Point tracked = inverse->transformPoint(at), truth = truePosition(c, at, n, m);
      worst = std::max(worst, std::hypot(tracked.x - truth.x, tracked.y - truth.y));
    }
    a.step = std::max(a.step, worst);
  }
  return a;
}

struct MotionCase {
  const char* name;
  Motion motion;
  int model;  // the library's model that fits the motion
  bool interlaced;
  int frames;
};

class KnownMotion : public ::testing::TestWithParam<MotionCase> {};

}  // namespace

// Forwards and backwards through the same clip: within half a pixel per frame and two pixels over
// the run, one transform per frame, and the backward track ends where the forward track began.
TEST_P(KnownMotion, TracksBothWaysWithinTolerance) {
  const MotionCase& m = GetParam();
  const ClipRecipe c = recipe(m.name, m.motion, m.frames, m.interlaced);
  const int fieldOrder = m.interlaced ? 1 : 0;
  const double unit = m.interlaced ? 0.5 : 1.0;
  const std::size_t samples = std::size_t(m.interlaced ? 2 * c.frames : c.frames);

  const TrackRun fwd = track(c, false, m.model, 0, fieldOrder);
  ASSERT_EQ(fwd.states, kFinished) << fwd.error.description();
  ASSERT_EQ(fwd.transforms.size(), samples);
  EXPECT_EQ(fwd.transforms.begin()->first, 0.0f);
  EXPECT_EQ(std::prev(fwd.transforms.end())->first, float((samples - 1) * unit));
  const Accuracy af = accuracy(fwd.transforms, c, 0, unit);
  EXPECT_LT(af.step, 0.5);
  EXPECT_LT(af.total, 2.0);
  // Progress reaches the interface at most once a second.
  EXPECT_LE(fwd.progressPosts, int(fwd.seconds) + 1);

  const TrackRun bwd = track(c, true, m.model, 0, fieldOrder);
  ASSERT_EQ(bwd.states, kFinished) << bwd.error.description();
  ASSERT_EQ(bwd.transforms.size(), samples);
  const double last = double(samples - 1) * unit;
  ASSERT_EQ(std::prev(bwd.transforms.end())->first, float(last));  // the reference of the backward run
  const Accuracy ab = accuracy(bwd.transforms, c, last, unit);
  std::printf("%s: forwards step %.3f total %.3f, backwards step %.3f total %.3f px\n", m.name, af.step, af.total,
              ab.step, ab.total);
  EXPECT_LT(ab.step, 0.5);
  EXPECT_LT(ab.total, 2.0);
  // Forwards to the end and back again returns the region to where it started.
  HGTransformPtr roundTrip = fwd.transforms.rbegin()->second->copyTransform();
  roundTrip->appendTransform(bwd.transforms.begin()->second.get());
  for (const fnd::Point& p : corners(region(c))) {
    const fnd::Point q = roundTrip->transformPoint(p);
    EXPECT_LT(std::hypot(q.x - p.x, q.y - p.y), 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, KnownMotion,
                         ::testing::Values(MotionCase{"translation", Motion{1.3, -0.8}, 2, false, 30},
                                           MotionCase{"similarity", Motion{0.6, 0.4, 0.006, 0.004}, 3, false, 30},
                                           MotionCase{"perspective", Motion{0.5, -0.3, 0.003, 0.002, 2e-5, -1.5e-5}, 1, false, 30},
                                           // 40 fields of half the picture's lines each
                                           MotionCase{"interlaced", Motion{0.6, 0.35, 0.002}, 3, true, 20}),
                         [](const ::testing::TestParamInfo<MotionCase>& info) { return std::string(info.param.name); });

// Drift compensation retracks every block against its key frame: the frames that end a block land
// on where the key frame says they are, no worse than the chained track, and the frames after the
// last full block still get their transforms.
TEST(ShapeTrackDrift, PullsBlockEndsOntoTheirKeyFrame) {
  const ClipRecipe c = recipe("noisy", Motion{0.9, 0.5, 0.003, 0.002}, 23, false, ",noise=alls=24:allf=t");
  const TrackRun chained = track(c, false, 3, 0);
  const TrackRun drift = track(c, false, 3, 5);
  ASSERT_EQ(drift.states, kFinished) << drift.error.description();
  ASSERT_EQ(drift.transforms.size(), std::size_t(c.frames));
  ASSERT_EQ(chained.transforms.size(), std::size_t(c.frames));
  for (int end = 5; end < c.frames; end += 5) {
    const double compensated = cornerError(*drift.transforms.at(float(end)), c, end);
    const double plain = cornerError(*chained.transforms.at(float(end)), c, end);
    std::printf("block end %d: chained %.3f compensated %.3f\n", end, plain, compensated);
    EXPECT_LT(compensated, 0.5) << end;
    EXPECT_LE(compensated, plain + 0.1) << end;
  }
  EXPECT_LT(accuracy(drift.transforms, c, 0, 1).total, 2.0);
}

// A tracker failure, a frame that cannot be decoded or converted and a clip that ends early all
// finish as failures with the frames before the fault, never as a success with frames missing.
TEST(ShapeTrackFailure, FaultsMidRunFailWithTheFramesBeforeThem) {
  const ClipRecipe c = recipe("translation16", Motion{1.3, -0.8}, 16);
  struct Case {
    FaultyReader::Fault fault;
    int drift;
    std::int64_t code;  // 0: the reader's own error
  } cases[] = {
      {FaultyReader::Fault::Blank, 0, kTrackErrorStepFailed},
      {FaultyReader::Fault::Blank, 4, kTrackErrorStepFailed},
      {FaultyReader::Fault::Unsupported, 0, kTrackErrorStepFailed},
      {FaultyReader::Fault::EndEarly, 4, kTrackErrorClipEndedEarly},
      {FaultyReader::Fault::Error, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "fault " << int(k.fault) << " drift " << k.drift);
    const TrackRun r = track(c, false, 2, k.drift, 0, k.fault, 8);
    EXPECT_EQ(r.states, kFailed);
    ASSERT_TRUE(r.error);
    if (k.code != 0) {
      EXPECT_EQ(r.error.domain(), "ComQuenlarFxHGFennickTracker");
      EXPECT_EQ(r.error.code(), k.code);
      EXPECT_EQ(r.error.userInfo().at("errorTitle"), fnd::Value("Tracking stopped"));
    } else {
      EXPECT_EQ(r.error.localizedDescription(), "The frame could not be decoded.");
    }
    // Frames 0 … 7 were good; nothing at or after the fault, and every good frame kept (in drift
    // mode through the final partial block).
    ASSERT_EQ(r.transforms.size(), std::size_t(8));
    EXPECT_EQ(r.transforms.rbegin()->first, 7.0f);
    EXPECT_LT(accuracy(r.transforms, c, 0, 1).total, 2.0);
  }
}

// A real file cut short: the reader runs out before the read range ends.
TEST(ShapeTrackFailure, TruncatedFileFails) {
  ClipRecipe c = recipe("faststart", Motion{1.3, -0.8}, 30);
  c.faststart = true;
  const std::string full = makeClip(c);
  const std::string cut = clips::folder() + "/cut-track.mp4";
  auto bytes = clips::readBytes(full);
  bytes.resize(bytes.size() / 2);
  clips::writeBytes(cut, bytes);
  VideoReaderRef reader = openClip(c, false, 0, cut);
  ASSERT_TRUE(reader);
  const TrackRun r = finish(makeTracker(reader, c, false, 2, 0, 0));
  EXPECT_EQ(r.states, kFailed);
  EXPECT_TRUE(r.error) << r.transforms.size() << " " << CMTimeRangeCopyDescription(reader->actualReadRange());
  EXPECT_LT(r.transforms.size(), std::size_t(c.frames));
}

// Cancelling keeps what was tracked; two runs started together share the library one at a time
// and both finish, each once.
TEST(ShapeTrackRuns, CancelKeepsTrackedFramesAndRunsQueueForTheLibrary) {
  const ClipRecipe c = recipe("translation", Motion{1.3, -0.8}, 30);
  {
    auto tracker = makeTracker(openClip(c, false, 0), c, false, 2, 0, 0);
    ASSERT_TRUE(tracker);
    const auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
        ComQuenlarFxDorvixFxVideoAnalyze_Notification, static_cast<const void*>(tracker.get()),
        [&](const fnd::Notification& n) {
          if (!n["progress"].isNull()) tracker->cancel();
        });
    const TrackRun r = finish(tracker);
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    EXPECT_EQ(r.states, (std::vector<std::uint64_t>{kVideoAnalyzerStateStarted, kVideoAnalyzerStateCancelled}));
    EXPECT_GT(r.transforms.size(), std::size_t(1));
    EXPECT_LT(r.transforms.size(), std::size_t(c.frames));
  }
  const ClipRecipe shortClip = recipe("translation10", Motion{1.3, -0.8}, 10);
  auto a = makeTracker(openClip(shortClip, false, 0), shortClip, false, 2, 0, 0);
  auto b = makeTracker(openClip(shortClip, true, 0), shortClip, true, 2, 0, 0);
  ASSERT_TRUE(a && b);
  std::vector<std::uint64_t> sa, sb;
  const auto ta = fnd::NotificationCenter::defaultCenter().addObserverForName(
      ComQuenlarFxDorvixFxVideoAnalyze_Notification, static_cast<const void*>(a.get()),
      [&](const fnd::Notification& n) { if (!n["state"].isNull()) sa.push_back(n["state"].unsignedIntegerValue()); });
  const auto tb = fnd::NotificationCenter::defaultCenter().addObserverForName(
      ComQuenlarFxDorvixFxVideoAnalyze_Notification, static_cast<const void*>(b.get()),
      [&](const fnd::Notification& n) { if (!n["state"].isNull()) sb.push_back(n["state"].unsignedIntegerValue()); });
  a->start();
  b->start();
  fnd::RunLoop& loop = fnd::RunLoop::main();
  const double deadline = loop.now() + 120;
  while (loop.now() < deadline && (sa.size() < 2 || sb.size() < 2)) loop.runUntil(loop.now() + 0.01);
  loop.runUntil(loop.now() + 0.1);
  fnd::NotificationCenter::defaultCenter().removeObserverToken(ta);
  fnd::NotificationCenter::defaultCenter().removeObserverToken(tb);
  EXPECT_EQ(sa, kFinished);
  EXPECT_EQ(sb, kFinished);
  EXPECT_EQ(a->completeTransforms().size(), std::size_t(10));
  EXPECT_EQ(b->completeTransforms().size(), std::size_t(10));
  EXPECT_EQ(ComQuenlarFxVideoAnalyzer::runningAnalysisCount(), std::size_t(0));
}

// Creation needs a reader, the direction, the field mode, the reference time and a mask.
TEST(ShapeTrackCreation, RefusesIncompleteProperties) {
  const ClipRecipe c = recipe("translation10", Motion{1.3, -0.8}, 10);
  VideoReaderRef reader = openClip(c, false, 0);
  ASSERT_TRUE(reader);
  const fnd::Dictionary full = trackerProperties(NSBezierPath::bezierPathWithRect(region(c)), false, 0, 2);
  struct Case {
    const char* drop;
    const char* log;
  } cases[] = {{"trackBackward", "Missing track direction"},
               {"fieldOrder", "Missing field mode"},
               {"trackRefFrame", "No track ref specified"},
               {"maskShape2", "No mask shape"}};
  for (const Case& k : cases) {
    fnd::Dictionary p = full;
    p.erase(k.drop);
    dorvix::clearRecentLogLines();
    EXPECT_FALSE(ComQuenlarFxHGFennickTracker::initWithVideoReader(reader, &p)) << k.drop;
    EXPECT_TRUE(dorvix::recentLogContains(k.log)) << k.log;
  }
  EXPECT_FALSE(ComQuenlarFxHGFennickTracker::initWithVideoReader(nullptr, &full));
  auto t = ComQuenlarFxHGFennickTracker::initWithVideoReader(reader, &full);
  ASSERT_TRUE(t);
  // The parameters every call starts from, and the properties handed out without the mask.
  EXPECT_EQ(t->parameters().maxMotion.x, 50u);
  EXPECT_DOUBLE_EQ(t->parameters().maxRotationAngle, 0.15);
  EXPECT_EQ(t->parameters().trackingModel, 2);
  EXPECT_EQ(t->properties().count("maskShape2"), 0u);
  EXPECT_EQ(t->properties().at("videoReaderType").unsignedIntegerValue(), kVideoReaderTypeExternalAV);
  // No device is listed, so none is enabled.
  EXPECT_EQ(t->deviceIndex(), std::numeric_limits<std::int64_t>::max());
}

// Transforms added during a run reach the progressive data once.
TEST(ShapeTrackData, ProgressiveDataHandsEachTransformOutOnce) {
  const ClipRecipe c = recipe("translation10", Motion{1.3, -0.8}, 10);
  const fnd::Dictionary p = trackerProperties(NSBezierPath::bezierPathWithRect(region(c)), false, 0, 2);
  auto t = ComQuenlarFxHGFennickTracker::initWithVideoReader(openClip(c, false, 0), &p);
  ASSERT_TRUE(t);
  t->addTransform(ComQuenlarFxHGTransform::transform(), 1.5f);
  t->addTransform(nullptr, 2.0f);
  const fnd::Value first = t->getProgressiveAnalysisData();
  ASSERT_TRUE(first.isDictionary());
  EXPECT_EQ(first.dictionary()->size(), 1u);
  EXPECT_TRUE(first.dictionary()->begin()->second.objectAs<ComQuenlarFxHGTransform>());
  EXPECT_EQ(first.dictionary()->begin()->first.number(), 1.5);
  EXPECT_TRUE(t->getProgressiveAnalysisData().dictionary()->empty());
  EXPECT_EQ(t->getCompleteAnalysisData().dictionary()->size(), 1u);
}
