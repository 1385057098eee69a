// The media-file reader over an image generator (reader type exag, for transport streams): exact
// frames asked for in batches of up to 21 times, answered asynchronously, queued and handed out in
// reading order; interlaced frames become two line-doubled fields of half the frame's range.
//
// Pictures are queued in reading order whatever order they arrive in; a time the generator
// answers without a picture, or cancels, still counts as answered; a picture that fails ends the
// read with the generator's error; a batch that is not answered within the wait ends the read
// with an error rather than as complete.
#pragma once

#include "foundation/dispatch.h"
#include "media/AVFoundation.h"
#include "videoanalysis/VideoReader.h"

#include <deque>
#include <map>
#include <mutex>

// An 8-bit bitmap made from a picture: 4 samples, 32 bits per pixel.
struct ComQuenlarFxBitmap {
  std::size_t width = 0, height = 0, bytesPerRow = 0;
  std::size_t samplesPerPixel = 4, bitsPerPixel = 32;
  bool alphaFirst = true;
  std::vector<std::uint8_t> data;
};

class ComQuenlarFxAVIGAnalysisImage : public ComQuenlarFxAnalysisImage {
 public:
  static std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> initWithCGImage(CGImageRef image);
  std::string className() const override { return "ComQuenlarFxAVIGAnalysisImage"; }
  std::string description() const override;
  const CGImageRef& image() const { return image_; }
  // Made from the picture on first use.
  ComQuenlarFxBitmap* bitmap();

  std::int64_t bytesPerRow() const override;
  std::uint32_t pixelFormat() const override;
  fnd::Size size() const override;
  bool flippedVertically() const override { return false; }
  void lock() override {}
  void unlock() override {}
  void* getBaseAddress() override;
  CMTimeRange sampleTimeRange() const override { return range_; }
  void setSampleTimeRange(CMTimeRange range) override { range_ = range; }

  std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> copyImage() const;
  std::shared_ptr<fnd::Object> copy() const override { return copyImage(); }
  // A copy whose bitmap has one field line-doubled; null without a bitmap.
  std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> upperField();
  std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> lowerField();

  void setProperty(const fnd::Value& value, const std::string& key) { properties_.setProperty(value, key); }
  fnd::Value propertyForKey(const std::string& key) const { return properties_.propertyForKey(key); }
  // Debugging export of the bitmap (alpha-first pixels written red, green, blue, alpha).
  bool writeToFileWithNo(double number);

 private:
  std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> field(bool upper);
  CGImageRef image_;
  mutable std::mutex bitmapMutex_;
  std::unique_ptr<ComQuenlarFxBitmap> bitmap_;
  CMTimeRange range_ = kCMTimeRangeInvalid;
  ComQuenlarFxImageProperties properties_;
};

class ComQuenlarFxAVIGVideoReader : public ComQuenlarFxVideoReader {
 public:
  // Null with the error: "Could not open movie: %@", "Movie contains no video track",
  // "Could not create image generator: %@".
  static std::shared_ptr<ComQuenlarFxAVIGVideoReader> initWithFileURL(const std::string& fileURL,
                                                                     const fnd::Dictionary& properties,
                                                                     fnd::Error* error);
  ~ComQuenlarFxAVIGVideoReader() override;  // cancels what is outstanding
  std::string className() const override { return "ComQuenlarFxAVIGVideoReader"; }

  std::uint64_t type() const override { return kVideoReaderTypeExternalAVIG; }
  fnd::Rect naturalBounds() const override;
  std::int32_t naturalTimeScale() const override { return timeScale_; }
  CMTimeRange timeRange() const override { return timeRange_; }
  CMTimeRange actualReadRange() const override { return actualReadRange_; }
  AnalysisImageRef nextImage() override;
  std::int64_t readerStatus() const override;
  fnd::Error error() const override { return readerError(); }
  fnd::Dictionary& properties() override { return properties_; }
  SampleTimeMapperRef sampleTimeMapper() override { return mapper_; }

  std::int64_t _requestNextImages(std::int64_t n);
  fnd::Error readerError() const;
  void setReaderError(const fnd::Error& error);
  // The start values of the samples to request, in presentation order.
  const std::vector<std::int64_t>& requestSampleTable() const { return requestTable_; }
  // How many of them have been asked for so far.
  std::int64_t requestedCount() const {
    return backward_ ? std::int64_t(requestTable_.size()) - 1 - currentRequestIndex_ : currentRequestIndex_;
  }
  // Seconds nextImage waits for a picture (1.0); tests shorten it.
  double imageWait = 1.0;

  // What the generator's completions touch; it outlives the reader while answers are outstanding.
  struct Queue;

 private:
  std::string url_;
  AVURLAssetRef asset_;
  AVAssetTrackRef track_;
  fnd::Size imageSize_;
  std::int32_t fieldOrder_ = 0;
  std::int32_t timeScale_ = 0;
  CMTimeRange timeRange_ = CMTimeRange{};
  CMTimeRange actualReadRange_ = CMTimeRange{};
  bool backward_ = false;
  AVAssetImageGeneratorRef generator_;
  std::shared_ptr<Queue> queue_;
  fnd::Dictionary properties_;
  std::vector<std::int64_t> requestTable_;
  std::map<std::int64_t, std::int64_t> durations_;
  std::int64_t currentRequestIndex_ = 0;
  float currentField_ = 0;
  std::shared_ptr<ComQuenlarFxVariableDurSampleTimeMapper> mapper_;
};
