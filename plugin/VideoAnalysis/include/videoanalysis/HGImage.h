// The bridge between shape tracking and the tracker library's Gandalf types: wrappers that own one
// Gandalf image each (a mask drawn from a path, a frame read from a video reader, test images), and
// the conversion of the plug-in's 3×3 transform to and from Gandalf matrices.
//
// Masks are boolean Gandalf images in the layer's own bit layout (column x is bit x mod 32 of word
// x / 32), so the library reads exactly the pixels drawn. A pixel is inside when the anti-aliased
// coverage of the path gives it a grey value of 128 or more; the path's y = 0 edge is the last row.
#pragma once

#include <gandalf/gandalf.h>

#include <memory>
#include <optional>
#include <string>

#include "appkit/NSBezierPath.h"
#include "appkit/NSImage.h"
#include "coremedia/CMTime.h"
#include "foundation/value.h"
#include "osc/HGTransform.h"
#include "videoanalysis/VideoReader.h"

class ComQuenlarFxHGImage : public fnd::Object {
 public:
  // Takes ownership of the image; null ("ganimage = nil") without one.
  static std::shared_ptr<ComQuenlarFxHGImage> initWithGanImage(Gan_Image* image);
  ComQuenlarFxHGImage() = default;  // a wrapper without pixels
  ~ComQuenlarFxHGImage() override;
  ComQuenlarFxHGImage(const ComQuenlarFxHGImage&) = delete;
  ComQuenlarFxHGImage& operator=(const ComQuenlarFxHGImage&) = delete;
  std::string className() const override { return "ComQuenlarFxHGImage"; }

  virtual int width() const { return image_ ? int(image_->width) : 0; }
  virtual int height() const { return image_ ? int(image_->height) : 0; }
  // Owned by the wrapper; null when it has none (or could not make it).
  virtual const Gan_Image* ganImage() { return image_; }

  void setTimeRange(CMTimeRange range) { timeRange_ = range; }
  CMTimeRange timeRange() const { return timeRange_; }

  void setProperty(const fnd::Dictionary* properties);
  std::optional<fnd::Dictionary> properties() const { return properties_; }
  void setProperty(const fnd::Value& value, const std::string& key);
  fnd::Value propertyForKey(const std::string& key) const;

 protected:
  void adopt(Gan_Image* image);
  Gan_Image* image_ = nullptr;

 private:
  std::optional<fnd::Dictionary> properties_;
  CMTimeRange timeRange_ = kCMTimeRangeInvalid;
};
using HGImageRef = std::shared_ptr<ComQuenlarFxHGImage>;

class ComQuenlarFxHGMaskImage : public ComQuenlarFxHGImage {
 public:
  // A full-frame mask: the rectangle (0, 0, width, height).
  static std::shared_ptr<ComQuenlarFxHGMaskImage> initWithImageSize(fnd::Size size);
  static std::shared_ptr<ComQuenlarFxHGMaskImage> initWithBezierPath(NSBezierPath::Ref path, fnd::Size size);
  std::string className() const override { return "ComQuenlarFxHGMaskImage"; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Made on first use.
  const Gan_Image* ganImage() override;

 private:
  Gan_Image* _createMask();
  NSBezierPath::Ref path_;
  int width_ = 0, height_ = 0;
  bool tried_ = false;
};

class ComQuenlarFxHGPixelBufferImage : public ComQuenlarFxHGImage {
 public:
  static std::shared_ptr<ComQuenlarFxHGPixelBufferImage> ganImageWithImage(const AnalysisImageRef& image) {
    return initWithImage(image);
  }
  // Null ("pixelBuffer = nil", "init failed") without an image or when it cannot be converted.
  static std::shared_ptr<ComQuenlarFxHGPixelBufferImage> initWithImage(const AnalysisImageRef& image);
  std::string className() const override { return "ComQuenlarFxHGPixelBufferImage"; }

  // The grey image of an analysis image: 32-bit ARGB as (19595 R + 38469 G + 7471 B) >> 16, 2vuy as
  // its luma bytes. Null for any other format ("unsupported format"), for a row stride too small for
  // the width, and without pixels: a frame that cannot be read is never handed on as garbage.
  static Gan_Image* _createGanImageFromImage(ComQuenlarFxAnalysisImage& image);
};

class ComQuenlarFxHGTestImage : public ComQuenlarFxHGImage {
 public:
  static std::shared_ptr<ComQuenlarFxHGTestImage> initWithBezierPath(NSBezierPath::Ref path, fnd::Size size);
  static std::shared_ptr<ComQuenlarFxHGTestImage> initWithImage(NSImage::Ref image);
  std::string className() const override { return "ComQuenlarFxHGTestImage"; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  const Gan_Image* ganImage() override;

 private:
  NSBezierPath::Ref path_;
  NSImage::Ref srcImage_;
  int width_ = 0, height_ = 0;
  bool tried_ = false;
};

// The path drawn white on black into a new grey Gandalf image of the size (null on failure).
Gan_Image* rasterizeBezierPathToGrey(const NSBezierPath& path, int width, int height);

// The transform holds the transpose of Gandalf's row-ordered matrix.
struct HGTrackerExtension {
  static HGTransformPtr transformWithGanMatrix(const Gan_Matrix33& m);
  static void setGanMatrix(ComQuenlarFxHGTransform& t, const Gan_Matrix33& m);
  static void getGanMatrix(const ComQuenlarFxHGTransform& t, Gan_Matrix33* m);
};
