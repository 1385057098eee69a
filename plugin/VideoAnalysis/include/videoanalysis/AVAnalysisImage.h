// The analysis image over a pixel buffer: what the media-file reader hands out for each decoded
// frame. It makes images of its own (memory it owns, row stride 4 × width rounded up to 16 bytes
// whatever the format), copies itself, extracts either field line-doubled, and warps itself by an
// affine transform. Pixel access needs lock()/unlock(); the lock count is a plain counter, so one
// image is locked from one thread at a time.
#pragma once

#include "media/CoreGraphics.h"
#include "media/CoreVideo.h"
#include "media/vImage.h"
#include "videoanalysis/VideoReader.h"

#include <memory>
#include <mutex>

class ComQuenlarFxAVAnalysisImage : public ComQuenlarFxAnalysisImage {
 public:
  // Null without a buffer.
  static std::shared_ptr<ComQuenlarFxAVAnalysisImage> initWithCVPixelBuffer(CVPixelBufferRef buffer);
  // Null when the memory or the buffer cannot be made (a size below one pixel included).
  static std::shared_ptr<ComQuenlarFxAVAnalysisImage> initWithSize(fnd::Size size, OSType pixelFormat);
  ~ComQuenlarFxAVAnalysisImage() override;

  std::string className() const override { return "ComQuenlarFxAVAnalysisImage"; }
  std::string description() const override;
  // Same size, format, pixels, range and properties; null when either image has no pixels.
  std::shared_ptr<ComQuenlarFxAVAnalysisImage> copyImage();
  std::shared_ptr<fnd::Object> copy() const override;

  void setProperty(const fnd::Value& value, const std::string& key) { properties_.setProperty(value, key); }
  fnd::Value propertyForKey(const std::string& key) const { return properties_.propertyForKey(key); }
  const CVPixelBufferRef& pixelBufferRef() const { return buffer_; }

  std::int64_t bytesPerRow() const override { return std::int64_t(buffer_->bytesPerRow()); }
  std::uint32_t pixelFormat() const override { return buffer_->pixelFormatType(); }
  fnd::Size size() const override { return fnd::makeSize(double(buffer_->width()), double(buffer_->height())); }
  bool flippedVertically() const override { return false; }
  void lock() override;
  void unlock() override;
  void* getBaseAddress() override;
  CMTimeRange sampleTimeRange() const override { return range_; }
  void setSampleTimeRange(CMTimeRange range) override { range_ = range; }
  int lockCount() const { return lockCount_; }

  // Debugging export: formats 32 (bytes as stored) and 2vuy (luma as grey); nothing otherwise.
  fnd::Data tiffData();
  bool writeToFileWithNo(double number) { return writeAnalysisImageTIFF(tiffData(), number); }

  // One field, line-doubled into a full-height image (range invalid; the caller sets it).
  std::shared_ptr<ComQuenlarFxAVAnalysisImage> getUpperField();
  std::shared_ptr<ComQuenlarFxAVAnalysisImage> getLowerField();

  // Describes the buffer for the affine warp: formats 32, ABGR, BGRA and RGBA.
  static bool getVImage(vImage_Buffer* image, const CVPixelBufferRef& buffer);
  // A warped copy (background zero), or null.
  std::shared_ptr<ComQuenlarFxAVAnalysisImage> getTransformedPixelBuffer(const CGAffineTransform& transform);

 private:
  std::shared_ptr<ComQuenlarFxAVAnalysisImage> field(bool upper);
  CVPixelBufferRef buffer_;
  std::int32_t lockCount_ = 0;
  std::unique_ptr<std::uint8_t[]> pixelData_;
  CMTimeRange range_ = kCMTimeRangeInvalid;
  ComQuenlarFxImageProperties properties_;
  std::recursive_mutex imageMutex_;
};
