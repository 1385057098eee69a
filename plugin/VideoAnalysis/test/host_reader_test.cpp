// The host-frame reader against the reference host: frame times, directions, the main-thread hop,
// host bitmap formats and host failures.
#include "effect/BaseEffect.h"
#include "misc/Log.h"
#include "foundation/run_loop.h"
#include "fxhost/Host.h"
#include "videoanalysis/FxVideoReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Pixel (x, y) of clip frame i: blue = i / 100.
std::shared_ptr<fxhost::Clip> patternClip() {
  return fxhost::Clip::generated(8, 4, CMTimeMake(1, 25), 50, [](std::int64_t i, fxhost::Frame& f) {
    for (std::size_t p = 0; p < f.rgba.size(); p += 4) {
      f.rgba[p + 2] = float(i) / 100.0f;
      f.rgba[p + 3] = 1.0f;
    }
  });
}

class HostReader : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().makeCurrentThreadMain();
    auto cls = std::make_shared<ComQuenlarFxEffectClass>();
    cls->uuid = "U-READER";
    cls->name = "Reader";
    cls->kind = FxEffectKind::Filter;
    cls->configuration = fnd::dict({{"Name", "Reader"}, {"ControlsRoot", fnd::Array{}}});
    info.description = FxEffectDescription{cls->uuid, cls->name, "Tests", FxEffectKind::Filter, {}};
    info.factory = [cls](PROAPIAccessing* api) { return makeEffectInstance(cls, api); };
    host = std::make_unique<fxhost::Host>();
    place(0, 50);
  }
  void place(std::int64_t start, std::int64_t duration) {
    instance.reset();
    host->setClip(patternClip(), fxhost::Placement{start, duration, 0, false});
    instance = std::make_shared<fxhost::EffectInstance>(host.get(), &info);
    fnd::Error e;
    ASSERT_TRUE(instance->create(&e)) << e.description();
    effect = dynamic_cast<ComQuenlarFxBaseEffect*>(instance->plugIn());
    ASSERT_TRUE(effect);
  }
  static CMTimeRange frames(double from, double to) {
    return CMTimeRangeFromTimeToTime(CMTimeMakeWithSeconds(from / 25, 2500), CMTimeMakeWithSeconds(to / 25, 2500));
  }
  // Timeline frames of the images read to the end, and the blue byte of each.
  std::vector<std::int64_t> readFrames(const std::shared_ptr<ComQuenlarFxFxVideoReader>& r, std::vector<int>* blue = nullptr) {
    std::vector<std::int64_t> out;
    while (auto image = r->nextImage()) {
      const CMTimeRange range = image->sampleTimeRange();
      EXPECT_EQ(CMTimeCompare(range.duration, CMTimeMake(1, 25)), 0);
      out.push_back(range.start.value);
      image->lock();
      if (blue) blue->push_back(static_cast<const std::uint8_t*>(image->getBaseAddress())[2]);
      image->unlock();
      if (out.size() > 100) break;
    }
    return out;
  }

  fxhost::EffectInfo info;
  std::unique_ptr<fxhost::Host> host;
  std::shared_ptr<fxhost::EffectInstance> instance;
  ComQuenlarFxBaseEffect* effect = nullptr;
};

std::vector<std::int64_t> span(std::int64_t from, std::int64_t to) {  // inclusive, either way
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) v.push_back(i);
  return v;
}

TEST_F(HostReader, ReadsTheRangeForwardsAndBackwards) {
  auto r = ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(10, 20), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type(), kVideoReaderTypeInternal);
  EXPECT_EQ(r->readerStatus(), kVideoReaderStatusCreated);
  EXPECT_EQ(r->naturalBounds(), fnd::makeRect(0, 0, 8, 4));
  EXPECT_EQ(r->naturalTimeScale(), 25);
  EXPECT_EQ(CMTimeCompare(r->timeRange().start, kCMTimeZero), 0);
  EXPECT_EQ(CMTimeCompare(r->timeRange().duration, CMTimeMake(2, 1)), 0);
  std::vector<int> blue;
  EXPECT_EQ(readFrames(r, &blue), span(10, 19));
  EXPECT_EQ(blue.front(), 26);  // frame 10: 0.1 of 255
  EXPECT_EQ(r->readerStatus(), kVideoReaderStatusCompleted);
  EXPECT_FALSE(r->error());
  EXPECT_FALSE(r->nextImage());
  auto mapper = std::dynamic_pointer_cast<ComQuenlarFxEqualDurSampleTimeMapper>(r->sampleTimeMapper());
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->frameDuration(), 1);
  EXPECT_EQ(mapper->timeScale(), 25);

  // Backwards from the tracking start (frame 20) down to the effect's first frame (10), and no
  // further: the frame before the range is not the effect's.
  place(10, 40);
  EXPECT_EQ(readFrames(ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(10, 20), true)), span(20, 10));
  place(0, 50);
  EXPECT_EQ(readFrames(ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(0, 5), true)), span(5, 0));
  // A range ending inside a frame (before its middle, which rounds up) ends at that frame's start.
  EXPECT_EQ(readFrames(ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(10, 14.4), false)), span(10, 13));
  // From a tracking start: to the effect's end forwards, back to its start backwards.
  place(10, 20);
  const CMTime start = CMTimeMake(25, 25);
  EXPECT_EQ(readFrames(ComQuenlarFxFxVideoReader::readerForTrackingFromTime(effect, start, false)), span(25, 29));
  EXPECT_EQ(readFrames(ComQuenlarFxFxVideoReader::readerForTrackingFromTime(effect, start, true)), span(25, 10));
  place(0, 50);
  // An empty request (tracking backwards from the first frame) reads nothing.
  auto none = ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(0, 0), true);
  EXPECT_FALSE(CMTIMERANGE_IS_VALID(none->actualReadRange()));
  EXPECT_FALSE(none->nextImage());
  dorvix::clearRecentLogLines();
  EXPECT_FALSE(ComQuenlarFxFxVideoReader::initWithEffect(nullptr, frames(0, 5), false));
  EXPECT_TRUE(dorvix::recentLogContains("effect = nil"));
}

TEST_F(HostReader, ReadsHopToTheMainThreadAtLeastAMillisecondApart) {
  std::atomic<bool> done{false};
  std::vector<std::int64_t> got;
  std::chrono::steady_clock::duration took{};
  std::thread reading([&] {
    auto r = ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(0, 6), false);
    const auto t0 = std::chrono::steady_clock::now();
    got = readFrames(r);
    took = std::chrono::steady_clock::now() - t0;
    done = true;
  });
  while (!done) {
    fnd::RunLoop::main().runOnce();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reading.join();
  EXPECT_EQ(got, span(0, 5));
  EXPECT_GE(took, std::chrono::milliseconds(5)) << "six reads with a pause of at least 1 ms between them";
}

TEST_F(HostReader, HostBitmapFormatsAndFailures) {
  struct Case {
    std::uint32_t host, code;
  } cases[] = {{kFxPixelFormat_RGBA, kAnalysisPixelFormatRGBA}, {kFxPixelFormat_ARGB, kAnalysisPixelFormatARGB},
               {kFxPixelFormat_R408, kAnalysisPixelFormatR408}, {kFxPixelFormat_BGRA, kAnalysisPixelFormatUnknown}};
  for (const auto& c : cases) {
    host->bitmapPixelFormat = c.host;
    auto image = ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(3, 4), false)->nextImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelFormat(), c.code);
    EXPECT_TRUE(image->flippedVertically());
    EXPECT_EQ(image->bytesPerRow(), 32);
    // The debugging export writes red, green, blue, alpha after a 154-byte header; blue is frame 3.
    const fnd::Data tiff = std::static_pointer_cast<ComQuenlarFxFxAnalysisImage>(image)->tiffData();
    if (c.host == kFxPixelFormat_BGRA) {
      EXPECT_TRUE(tiff.empty());
    } else {
      ASSERT_EQ(tiff.size(), 154u + 8 * 4 * 4);
      const bool blank = c.host == kFxPixelFormat_R408;
      EXPECT_EQ(tiff[154 + 2], blank ? 0 : 8);
      EXPECT_EQ(tiff[154 + 3], blank ? 0 : 255);
    }
  }
  dorvix::clearRecentLogLines();
  EXPECT_FALSE(ComQuenlarFxFxAnalysisImage::initWithBitmap(nullptr));
  EXPECT_TRUE(dorvix::recentLogContains("bitmap = nil"));
  // The host stops answering: the read ends with a reason, not as complete.
  auto r = ComQuenlarFxFxVideoReader::initWithEffect(effect, frames(0, 10), false);
  ASSERT_TRUE(r->nextImage());
  host->setClip(nullptr);
  EXPECT_FALSE(r->nextImage());
  EXPECT_EQ(r->readerStatus(), kVideoReaderStatusFailed);
  EXPECT_NE(r->error().localizedDescription().find("did not deliver"), std::string::npos);
  EXPECT_EQ(r->error().domain(), "ComQuenlarFxFxVideoReader");
}

}  // namespace
