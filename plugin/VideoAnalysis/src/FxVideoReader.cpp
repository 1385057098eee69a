/*
 * Reads frames one at a time from the host application for video analysis and wraps each bitmap in
 * an image object that carries its sample time range. Creating a reader clips the requested range
 * to the effect's own range, snaps it to whole frames and reads one frame to learn the size. After
 * that, nextImage reads at a stored current time through readImageAtTime and moves that time one
 * frame forward or back. A status field records completion and failed reads, and a failure is
 * final for nextImage.
 */
#include "videoanalysis/FxVideoReader.h"

#include "effectinterface/EffectContext.h"
#include "misc/Log.h"
#include "foundation/run_loop.h"
#include "fxplug/FxHostAPI.h"

#include <cstring>
#include <thread>

namespace {
constexpr const char* kClass = "ComQuenlarFxFxVideoReader";
enum : std::int64_t { kErrorHostRead = 1 };
}  // namespace

std::shared_ptr<ComQuenlarFxFxAnalysisImage> ComQuenlarFxFxAnalysisImage::initWithBitmap(std::shared_ptr<FxBitmap> bitmap) {
  if (!bitmap) {
    DXLOG("bitmap = nil");
    return nullptr;
  }
  if (bitmap->imageInfo().imageType != kFxImageType_BITMAP) {
    DXLOG("imageBuffer not FxBitmap");
    return nullptr;
  }
  auto image = std::make_shared<ComQuenlarFxFxAnalysisImage>();
  image->bitmap_ = std::move(bitmap);
  return image;
}

std::uint32_t ComQuenlarFxFxAnalysisImage::pixelFormat() const {
  switch (bitmap_->pixelFormat()) {
    case kFxPixelFormat_RGBA: return kAnalysisPixelFormatRGBA;
    case kFxPixelFormat_ARGB: return kAnalysisPixelFormatARGB;
    case kFxPixelFormat_R408: return kAnalysisPixelFormatR408;
    default: return kAnalysisPixelFormatUnknown;
  }
}

// Encodes a tightly packed RGBA copy of the bitmap. A depth other than 8 bits or an unlisted pixel
// format gives empty data.
fnd::Data ComQuenlarFxFxAnalysisImage::tiffData() const {
  if (bitmap_->depth() != 8) {
    DXLOG("8 bit supported only: " + std::to_string(bitmap_->depth()));
    return {};
  }
  const std::uint32_t f = bitmap_->pixelFormat();
  if (f != kFxPixelFormat_RGBA && f != kFxPixelFormat_ARGB && f != kFxPixelFormat_R408) {
    DXLOG("Unsupported pixel format: " + std::to_string(f));
    return {};
  }
  const std::size_t w = bitmap_->width(), h = bitmap_->height();
  std::vector<std::uint8_t> rgba(w * h * 4);
  if (f == kFxPixelFormat_R408) DXLOG("pixel format not supported");
  for (std::size_t y = 0; f != kFxPixelFormat_R408 && y < h; ++y) {
    // Source rows are stepped by rowBytes because they may be padded, while the output is not.
    // With a width of 100 and rowBytes of 416, row 2 starts at byte 832 in the source and byte 800
    // in the output.
    const auto* row = static_cast<const std::uint8_t*>(bitmap_->data()) + y * bitmap_->rowBytes();
    std::uint8_t* out = &rgba[y * w * 4];
    for (std::size_t x = 0; x < w; ++x) {
      // An ARGB pixel stored as 255, 10, 20, 30 is written as 10, 20, 30, 255, moving alpha to the
      // end.
      const std::uint8_t* p = row + x * 4;
      if (f == kFxPixelFormat_RGBA) std::memcpy(out + x * 4, p, 4);
      else out[x * 4] = p[1], out[x * 4 + 1] = p[2], out[x * 4 + 2] = p[3], out[x * 4 + 3] = p[0];
    }
  }
  return analysisImageTIFF(int(w), int(h), rgba.data());
}

CMTimeRange ComQuenlarFxFxVideoReader::timeRangeForEffect(ComQuenlarFxEffectContext* effect) {
  if (!effect || !effect->apiManager()) return kCMTimeRangeInvalid;
  auto* timing = effect->apiManager()->apiFor<FxTimingAPI_v3>();
  if (!timing) return kCMTimeRangeInvalid;
  CMTime start = kCMTimeInvalid, duration = kCMTimeInvalid;
  // The FxTime values wrap the addresses of start and duration, so the host's answers land in
  // those two variables.
  FxTime s = FxTimeWithCMTime(&start), d = FxTimeWithCMTime(&duration);
  timing->startFxTimeForEffect(&s, effect->plugIn());
  timing->durationFxTimeForEffect(&d, effect->plugIn());
  return CMTimeRangeMake(start, duration);
}

std::shared_ptr<ComQuenlarFxFxVideoReader> ComQuenlarFxFxVideoReader::initWithEffect(ComQuenlarFxEffectContext* effect,
                                                                                   CMTimeRange readRange, bool readBackward) {
  if (!effect) {
    DXLOG("effect = nil");
    return nullptr;
  }
  auto r = std::make_shared<ComQuenlarFxFxVideoReader>();
  r->effect_ = effect;
  CMTime duration = kCMTimeInvalid;
  if (auto* timing = effect->apiManager() ? effect->apiManager()->apiFor<FxTimingAPI_v3>() : nullptr) {
    FxTime d = FxTimeWithCMTime(&duration);
    timing->frameDuration(&d);
  }
  r->frameDuration_ = duration;
  r->timeRange_ = timeRangeForEffect(effect);
  r->naturalTimeScale_ = duration.timescale;
  // The sample mapper is built from this value and timescale, so a non-numeric, zero or negative
  // duration must not reach it. In that case the read range is not computed at all.
  const bool usableDuration = CMTIME_IS_NUMERIC(duration) && duration.value > 0 && duration.timescale > 0;
  if (!usableDuration) DXLOG("frame duration not usable: " + CMTimeCopyDescription(duration));
  if (usableDuration && CMTIMERANGE_IS_VALID(readRange) && !CMTIMERANGE_IS_EMPTY(readRange)) {
    const CMTimeRange meet = CMTimeRangeGetIntersection(r->timeRange_, readRange);
    auto mapper = r->sampleTimeMapper();
    // Going to a sample number and back puts both ends on the frame grid, so stepping by whole
    // frame durations from either end stays on it.
    const CMTime start = mapper->timeAtSampleNumber(mapper->sampleNumberAtTime(meet.start));
    const CMTime end = mapper->timeAtSampleNumber(mapper->sampleNumberAtTime(CMTimeRangeGetEnd(meet)));
    if (CMTIMERANGE_IS_VALID(meet)) r->actualReadRange_ = CMTimeRangeFromTimeToTime(start, end);
  }
  r->backward_ = readBackward;
  // A backward reader begins at the range's end, one frame past the last forward one. For a range
  // from frame 0 to 10, forward reading delivers 0 to 9 and backward reading 10 down to 0.
  r->currentTime_ = readBackward ? CMTimeRangeGetEnd(r->actualReadRange_) : r->actualReadRange_.start;
  if (CMTIMERANGE_IS_VALID(r->actualReadRange_)) {
    if (auto first = r->readImageAtTime(r->actualReadRange_.start)) r->size_ = first->size();
  }
  // These resets must come after the probe read above, which sets status_ and, on failure, error_.
  // A failed probe therefore does not stop the first nextImage call from trying.
  r->status_ = kVideoReaderStatusCreated;
  r->error_ = fnd::Error();
  r->lastSampleTimeRange_ = kCMTimeRangeInvalid;
  return r;
}

std::shared_ptr<ComQuenlarFxFxVideoReader> ComQuenlarFxFxVideoReader::readerForTrackingFromTime(
    ComQuenlarFxEffectContext* effect, CMTime trackingStart, bool readBackward) {
  // With an effect from 2 s to 10 s and tracking from 5 s, forward reading covers 5 s to 10 s and
  // backward reading 2 s to 5 s.
  const CMTimeRange effectRange = timeRangeForEffect(effect);
  const CMTimeRange range = readBackward ? CMTimeRangeFromTimeToTime(effectRange.start, trackingStart)
                                         : CMTimeRangeFromTimeToTime(trackingStart, CMTimeRangeGetEnd(effectRange));
  return initWithEffect(effect, range, readBackward);
}

SampleTimeMapperRef ComQuenlarFxFxVideoReader::sampleTimeMapper() {
  // Built on first use and then kept, so frameDuration_ must be set before the first call.
  if (!mapper_) mapper_ = ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(frameDuration_.value, frameDuration_.timescale);
  return mapper_;
}

CMTime ComQuenlarFxFxVideoReader::nextFrameTimeAfter(CMTime time, bool backward) const {
  return backward ? CMTimeSubtract(time, frameDuration_) : CMTimeAdd(time, frameDuration_);
}

std::shared_ptr<ComQuenlarFxFxAnalysisImage> ComQuenlarFxFxVideoReader::readImageAtTime(CMTime time) {
  // Such times are turned away before the host is asked, leaving status_ and error_ as they were.
  if (!CMTIME_IS_NUMERIC(time) || time.value < 0) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  // Spaces out host requests: the first read, and one that begins less than 1 ms after the
  // previous read ended, waits 1 ms.
  if (!lastRead_ || now - *lastRead_ < std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::shared_ptr<ComQuenlarFxFxAnalysisImage> image;
  // The block writes to the local image by reference and the result is used straight afterwards,
  // so the call has to wait for the main thread to finish.
  fnd::performOnMainThread([&] {
    auto* temporal = effect_->apiManager() ? effect_->apiManager()->apiFor<FxTemporalImageAPI_v2>() : nullptr;
    std::shared_ptr<FxBitmap> bitmap;
    CMTime t = time;
    FxRenderInfo info{};
    info.time = FxTimeWithCMTime(&t);
    info.qualityLevel = kFxQuality_HIGH;
    info.field = kFxField_NONE;
    info.scaleX = info.scaleY = 1.0;
    if (temporal && temporal->getSourceBitmap(&bitmap, info, FxTimeWithCMTime(&t)) && bitmap)
      image = ComQuenlarFxFxAnalysisImage::initWithBitmap(std::move(bitmap));
  }, true);
  if (image) {
    status_ = kVideoReaderStatusReading;
    // The start is expressed in the frame duration's timescale: 0.4 s at timescale 25 becomes
    // 10/25.
    const CMTime start = CMTimeConvertScale(time, naturalTimeScale_, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
    image->setSampleTimeRange(CMTimeRangeMake(start, frameDuration_));
  } else {
    status_ = kVideoReaderStatusFailed;
    char text[96];
    std::snprintf(text, sizeof text, "The host did not deliver the frame at %.3f s", CMTimeGetSeconds(time));
    DXLOG(text);
    error_ = videoReaderError(kClass, kErrorHostRead, text);
  }
  lastRead_ = std::chrono::steady_clock::now();
  return image;
}

AnalysisImageRef ComQuenlarFxFxVideoReader::nextImage() {
  const CMTimeRange& R = actualReadRange_;
  if (status_ == kVideoReaderStatusFailed || !CMTIMERANGE_IS_VALID(R)) {
    if (status_ != kVideoReaderStatusFailed) status_ = kVideoReaderStatusCompleted;
    return nullptr;
  }
  const CMTime t = currentTime_;
  if (!backward_) {
    // The end of the range is exclusive. At 1/25 s per frame and a range ending at 10/25, the
    // frame starting at 9/25 still overlaps it, while the one at 10/25 has an empty intersection
    // and completes the read.
    const CMTimeRange meet = CMTimeRangeGetIntersection(CMTimeRangeMake(t, frameDuration_), R);
    if (CMTIMERANGE_IS_VALID(meet) && CMTIMERANGE_IS_EMPTY(meet)) {
      status_ = kVideoReaderStatusCompleted;
      return nullptr;
    }
  } else if (CMTimeCompare(t, R.start) < 0) {  // the frame before the range is not the effect's
    status_ = kVideoReaderStatusCompleted;
    return nullptr;
  }
  auto image = readImageAtTime(t);
  // The position moves on even when the read gave no image.
  currentTime_ = nextFrameTimeAfter(t, backward_);
  lastSampleTimeRange_ = image ? image->sampleTimeRange() : CMTimeRange{};
  return image;
}
