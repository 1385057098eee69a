// The host-frame reader (reader type intn), over the effect (ComQuenlarFxBaseEffect, through the
// context it offers its parts): the effect's source frame at each frame time of the
// read range, asked of the host on the main thread (the reading thread waits), at least 1 ms apart.
//
// Forwards it delivers the frames S … E−1 of an actual read range [S, E); backwards E, E−1 … S
// (E is the tracking start frame) and stops there rather than reading the frame before the range.
// A host read that fails ends the read with an error; a frame duration that is not a positive
// time leaves the reader without frames.
#pragma once

#include "fxplug/FxImage.h"
#include "videoanalysis/VideoReader.h"

#include <chrono>
#include <memory>
#include <optional>

class ComQuenlarFxEffectContext;

class ComQuenlarFxFxAnalysisImage : public ComQuenlarFxAnalysisImage {
 public:
  // Null with "bitmap = nil", or "imageBuffer not FxBitmap" for another kind of host image.
  static std::shared_ptr<ComQuenlarFxFxAnalysisImage> initWithBitmap(std::shared_ptr<FxBitmap> bitmap);
  std::string className() const override { return "ComQuenlarFxFxAnalysisImage"; }
  std::int64_t bytesPerRow() const override { return std::int64_t(bitmap_->rowBytes()); }
  // RGBA for host format 0, 32 for 2 (alpha, red, green, blue), r408 for 4, '????' otherwise.
  std::uint32_t pixelFormat() const override;
  fnd::Size size() const override { return fnd::makeSize(bitmap_->width(), bitmap_->height()); }
  bool flippedVertically() const override { return true; }
  void lock() override {}
  void unlock() override {}
  void* getBaseAddress() override { return bitmap_->data(); }
  CMTimeRange sampleTimeRange() const override { return range_; }
  void setSampleTimeRange(CMTimeRange range) override { range_ = range; }
  // (pixel aspect, 1.0).
  fnd::Size pixelAspectRatio() const { return fnd::makeSize(bitmap_->pixelAspect(), 1.0); }
  const std::shared_ptr<FxBitmap>& bitmap() const { return bitmap_; }
  // Debugging export of 8-bit bitmaps in host formats 0 (as stored), 2 (to red, green, blue,
  // alpha) and 4 (blank: not converted); nothing for other depths and formats.
  fnd::Data tiffData() const;
  bool writeToFileWithNo(double number) const { return writeAnalysisImageTIFF(tiffData(), number); }

 private:
  std::shared_ptr<FxBitmap> bitmap_;
  CMTimeRange range_ = kCMTimeRangeInvalid;
  fnd::Dictionary properties_;
};

class ComQuenlarFxFxVideoReader : public ComQuenlarFxVideoReader {
 public:
  // The effect's start and duration from the host; invalid without an effect or timing service.
  static CMTimeRange timeRangeForEffect(ComQuenlarFxEffectContext* effect);
  // Null without an effect ("effect = nil"). The effect outlives its readers.
  static std::shared_ptr<ComQuenlarFxFxVideoReader> initWithEffect(ComQuenlarFxEffectContext* effect, CMTimeRange readRange,
                                                                  bool readBackward);
  // The reader a track from the tracking start time needs: forwards over [start, end of the
  // effect), backwards over [start of the effect, start).
  static std::shared_ptr<ComQuenlarFxFxVideoReader> readerForTrackingFromTime(ComQuenlarFxEffectContext* effect,
                                                                             CMTime trackingStart, bool readBackward);
  std::string className() const override { return "ComQuenlarFxFxVideoReader"; }

  CMTime frameDuration() const { return frameDuration_; }
  // One host read; nothing for a negative time.
  std::shared_ptr<ComQuenlarFxFxAnalysisImage> readImageAtTime(CMTime time);
  CMTime nextFrameTimeAfter(CMTime time, bool backward) const;

  std::uint64_t type() const override { return kVideoReaderTypeInternal; }
  fnd::Rect naturalBounds() const override { return fnd::makeRect(0, 0, size_.width, size_.height); }
  std::int32_t naturalTimeScale() const override { return naturalTimeScale_; }
  CMTimeRange timeRange() const override { return timeRange_; }
  CMTimeRange actualReadRange() const override { return actualReadRange_; }
  AnalysisImageRef nextImage() override;
  std::int64_t readerStatus() const override { return status_; }
  fnd::Error error() const override { return error_; }
  fnd::Dictionary& properties() override { return properties_; }
  SampleTimeMapperRef sampleTimeMapper() override;

 private:
  ComQuenlarFxEffectContext* effect_ = nullptr;
  std::int64_t status_ = kVideoReaderStatusCreated;
  CMTime frameDuration_ = kCMTimeInvalid;
  fnd::Size size_;
  std::int32_t naturalTimeScale_ = 0;
  CMTimeRange timeRange_ = kCMTimeRangeInvalid;
  CMTimeRange actualReadRange_ = CMTimeRange{};
  CMTimeRange lastSampleTimeRange_ = kCMTimeRangeInvalid;
  bool backward_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRead_;
  fnd::Dictionary properties_;
  CMTime currentTime_ = kCMTimeInvalid;
  std::shared_ptr<ComQuenlarFxEqualDurSampleTimeMapper> mapper_;
  fnd::Error error_;
};
