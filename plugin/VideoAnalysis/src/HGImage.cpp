/*
 * Produces Gan_Image pixels from shapes, video frames and pictures, and converts matrices between
 * Gan_Matrix33 and the transform class. A wrapper owns the image in image_, takes a new one
 * through adopt and frees it in its destructor. Frame wrappers get their pixels at creation. Mask
 * and test images keep a path or picture and draw it on the first ganImage call, through an AppKit
 * context laid over the grey pixels; a mask is then packed to one bit per pixel.
 */
#include "videoanalysis/HGImage.h"

#include <cmath>
#include <cstring>

#include "appkit/NSColor.h"
#include "appkit/NSGraphicsContext.h"
#include "misc/Log.h"

namespace {

// A negative size would turn into a huge unsigned value in the casts below, so it gives null; zero
// is let through. The caller owns the result.
Gan_Image* newGreyImage(int width, int height) {
  if (width < 0 || height < 0) return nullptr;
  const std::size_t stride = gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, unsigned(width), 0);
  return gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, unsigned(height), unsigned(width), stride,
                            GAN_TRUE);
}

void freeImage(Gan_Image* image) {
  if (image == nullptr) return;
  if (image->image_free != nullptr)
    image->image_free(image);
  else
    gan_image_free(image);
}

// Draws into the grey image's own pixels, with the current context restored afterwards.
template <class Draw>
bool drawIntoGrey(Gan_Image* grey, Draw draw) {
  // The bitmap is given the image's own plane and stride, so drawing lands in grey with no copy
  // back. It does not own that memory, and its layout must match a GAN_UCHAR grey image: 8 bits,
  // one sample, no alpha.
  unsigned char* planes[1] = {static_cast<unsigned char*>(grey->pix_data_ptr)};
  auto bitmap = NSBitmapImageRep::initWithBitmapDataPlanes(planes, grey->width, grey->height, 8, 1, false, false,
                                                           NSCalibratedWhiteColorSpace, NSBitmapFormat(0),
                                                           NSInteger(grey->stride), 8);
  if (!bitmap) {
    DXLOG("bitmap1 = nil");
    return false;
  }
  auto context = NSGraphicsContext::graphicsContextWithBitmapImageRep(bitmap);
  if (!context) {
    DXLOG("context = nil");
    return false;
  }
  context->setImageInterpolation(NSImageInterpolationNone);
  // Both failure returns come before this save, so save and restore stay paired. On false the
  // caller still has to free grey.
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(context);
  draw(*context);
  // Pending drawing has to reach the pixels before the caller reads them.
  context->flushGraphics();
  NSGraphicsContext::restoreGraphicsState();
  return true;
}

}  // namespace

// ---- the wrapper base -------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxHGImage> ComQuenlarFxHGImage::initWithGanImage(Gan_Image* image) {
  if (image == nullptr) {
    DXLOG("ganimage = nil");
    return nullptr;
  }
  auto wrapper = std::make_shared<ComQuenlarFxHGImage>();
  wrapper->adopt(image);
  return wrapper;
}

ComQuenlarFxHGImage::~ComQuenlarFxHGImage() { freeImage(image_); }

void ComQuenlarFxHGImage::adopt(Gan_Image* image) {
  // Adopting the pointer already held must not free it, or image_ would dangle.
  if (image_ != image) freeImage(image_);
  image_ = image;
}

void ComQuenlarFxHGImage::setProperty(const fnd::Dictionary* properties) {
  if (properties == nullptr)
    properties_.reset();
  else
    properties_ = *properties;
}

// A null value removes the key, and removing the last key drops the whole dictionary. An empty key
// is ignored.
void ComQuenlarFxHGImage::setProperty(const fnd::Value& value, const std::string& key) {
  if (key.empty()) return;
  if (value.isNull()) {
    if (properties_) {
      properties_->erase(key);
      if (properties_->empty()) properties_.reset();
    }
    return;
  }
  if (!properties_) properties_.emplace();
  (*properties_)[key] = value;
}

fnd::Value ComQuenlarFxHGImage::propertyForKey(const std::string& key) const {
  if (!properties_) return {};
  auto it = properties_->find(key);
  return it == properties_->end() ? fnd::Value() : it->second;
}

// ---- masks ------------------------------------------------------------------------------------

Gan_Image* rasterizeBezierPathToGrey(const NSBezierPath& path, int width, int height) {
  Gan_Image* grey = newGreyImage(width, height);
  if (grey == nullptr) return nullptr;
  if (width == 0 || height == 0) return grey;
  const bool drawn = drawIntoGrey(grey, [&](NSGraphicsContext&) {
    // Black goes down first so that pixels outside the path are 0; edge pixels may end up between
    // black and white.
    NSColor::blackColor()->setFill();
    NSBezierPath::fillRect(NSRect{{0, 0}, {double(width), double(height)}});
    NSColor::whiteColor()->setFill();
    path.fill();
  });
  if (!drawn) {
    freeImage(grey);
    return nullptr;
  }
  return grey;
}

std::shared_ptr<ComQuenlarFxHGMaskImage> ComQuenlarFxHGMaskImage::initWithImageSize(fnd::Size size) {
  return initWithBezierPath(NSBezierPath::bezierPathWithRect(NSRect{{0, 0}, {size.width, size.height}}), size);
}

std::shared_ptr<ComQuenlarFxHGMaskImage> ComQuenlarFxHGMaskImage::initWithBezierPath(NSBezierPath::Ref path,
                                                                                     fnd::Size size) {
  auto mask = std::make_shared<ComQuenlarFxHGMaskImage>();
  mask->path_ = std::move(path);
  // Sizes are floored, so 99.7 becomes 99. Zero, negative, infinite and NaN sizes become 0.
  mask->width_ = std::isfinite(size.width) && size.width > 0 ? int(std::floor(size.width)) : 0;
  mask->height_ = std::isfinite(size.height) && size.height > 0 ? int(std::floor(size.height)) : 0;
  return mask;
}

const Gan_Image* ComQuenlarFxHGMaskImage::ganImage() {
  if (image_ == nullptr && !tried_) {
    // Set before the attempt, so a failure is remembered and later calls return null without
    // drawing again.
    tried_ = true;
    adopt(_createMask());
  }
  return image_;
}

Gan_Image* ComQuenlarFxHGMaskImage::_createMask() {
  if (!path_) return nullptr;
  Gan_Image* grey = rasterizeBezierPathToGrey(*path_, width_, height_);
  if (grey == nullptr) return nullptr;
  Gan_Image* mask = gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(height_), unsigned(width_),
                                       gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(width_), 0),
                                       GAN_TRUE);
  if (mask == nullptr) {
    DXLOG("Couldn't create binary image");
    freeImage(grey);
    return nullptr;
  }
  for (int r = 0; r < height_; ++r) {
    const unsigned char* src = grey->row.uc[r];
    Gan_BitWord* dst = mask->row.b[r];
    // Bits are ORed in below, so the words must start at zero. The word count rounds up: width 33
    // gives 64 / 32 = 2, width 32 gives 1.
    std::memset(dst, 0, (std::size_t(width_) + 31) / 32 * sizeof(Gan_BitWord));
    // Grey values from 128 up set the bit. Pixel 37 goes to word 37 / 32 = 1, bit 37 % 32 = 5,
    // counted from the lowest bit.
    for (int x = 0; x < width_; ++x)
      if (src[x] & 0x80) dst[x / 32] |= Gan_BitWord(1) << (x % 32);
  }
  freeImage(grey);
  return mask;
}

// ---- frames -----------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxHGPixelBufferImage> ComQuenlarFxHGPixelBufferImage::initWithImage(
    const AnalysisImageRef& image) {
  if (!image) {
    DXLOG("pixelBuffer = nil");
    return nullptr;
  }
  Gan_Image* grey = _createGanImageFromImage(*image);
  if (grey == nullptr) {
    DXLOG("init failed");
    return nullptr;
  }
  auto wrapper = std::make_shared<ComQuenlarFxHGPixelBufferImage>();
  wrapper->adopt(grey);
  wrapper->setTimeRange(image->sampleTimeRange());
  return wrapper;
}

Gan_Image* ComQuenlarFxHGPixelBufferImage::_createGanImageFromImage(ComQuenlarFxAnalysisImage& image) {
  const fnd::Size size = image.size();
  // The test is negated so that NaN, for which these comparisons are false, is rejected too.
  if (!(size.width >= 1 && size.height >= 1 && size.width <= 65536 && size.height <= 65536)) return nullptr;
  const int width = int(size.width), height = int(size.height);
  const std::uint32_t format = image.pixelFormat();
  const std::int64_t bytesPerPixel = format == kAnalysisPixelFormatARGB ? 4 : format == kAnalysisPixelFormat2vuy ? 2 : 0;
  if (bytesPerPixel == 0) {
    DXLOG_CODE("unsupported format", format);
    return nullptr;
  }
  const std::int64_t rowBytes = image.bytesPerRow();
  // Rows may be padded, but a row shorter than its pixels would let the loops read past the end of
  // the buffer.
  if (rowBytes < bytesPerPixel * width) {
    DXLOG_CODE("bytesPerRow too small", rowBytes);
    return nullptr;
  }
  Gan_Image* grey = newGreyImage(width, height);
  if (grey == nullptr) return nullptr;
  if (grey->pix_data_size < std::size_t(width) * std::size_t(height)) {
    freeImage(grey);
    return nullptr;
  }
  // From here on each return must unlock first. The grey image is allocated earlier, so those
  // failures return with no lock held.
  image.lock();
  const auto* base = static_cast<const std::uint8_t*>(image.getBaseAddress());
  if (base == nullptr) {
    DXLOG("getBaseAddress = nil");
    image.unlock();
    freeImage(grey);
    return nullptr;
  }
  const bool flipped = image.flippedVertically();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = base + std::size_t(y) * std::size_t(rowBytes);
    // A flipped frame is turned over during the copy: with height 480, source row 0 lands in row
    // 479.
    std::uint8_t* dst = grey->row.uc[flipped ? height - 1 - y : y];
    if (bytesPerPixel == 4) {
      // Bytes are A, R, G, B. The weights are about 0.299, 0.587 and 0.114 times 65536 and add up
      // to 65535, so the result fits a byte: pure red gives 19595 * 255 >> 16 = 76.
      for (int x = 0; x < width; ++x, src += 4)
        dst[x] = std::uint8_t((19595u * src[1] + 38469u * src[2] + 7471u * src[3]) >> 16);
    } else {
      // In 2vuy each chroma byte is followed by a luma byte, so the odd bytes already are the grey
      // values.
      for (int x = 0; x < width; ++x) dst[x] = src[2 * x + 1];
    }
  }
  image.unlock();
  return grey;
}

// ---- test images ------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxHGTestImage> ComQuenlarFxHGTestImage::initWithBezierPath(NSBezierPath::Ref path,
                                                                                     fnd::Size size) {
  auto image = std::make_shared<ComQuenlarFxHGTestImage>();
  image->path_ = std::move(path);
  image->width_ = size.width > 0 ? int(std::floor(size.width)) : 0;
  image->height_ = size.height > 0 ? int(std::floor(size.height)) : 0;
  return image;
}

std::shared_ptr<ComQuenlarFxHGTestImage> ComQuenlarFxHGTestImage::initWithImage(NSImage::Ref source) {
  auto image = std::make_shared<ComQuenlarFxHGTestImage>();
  if (source) {
    image->width_ = int(std::floor(source->size().width));
    image->height_ = int(std::floor(source->size().height));
  }
  image->srcImage_ = std::move(source);
  return image;
}

const Gan_Image* ComQuenlarFxHGTestImage::ganImage() {
  if (image_ != nullptr || tried_) return image_;
  tried_ = true;
  if (path_) {
    adopt(rasterizeBezierPathToGrey(*path_, width_, height_));
  } else if (srcImage_) {
    Gan_Image* grey = newGreyImage(width_, height_);
    if (grey == nullptr) return nullptr;
    const bool drawn = drawIntoGrey(grey, [&](NSGraphicsContext& context) {
      // Copy mode overwrites the destination, so no black fill is needed here as it is for paths.
      context.setCompositingOperation(NSCompositingOperationCopy);
      srcImage_->drawInRect(NSRect{{0, 0}, {double(width_), double(height_)}});
    });
    if (!drawn) {
      DXLOG("bitmap = nil");
      freeImage(grey);
      return nullptr;
    }
    adopt(grey);
  }
  return image_;
}

// ---- matrices ---------------------------------------------------------------------------------

HGTransformPtr HGTrackerExtension::transformWithGanMatrix(const Gan_Matrix33& m) {
  auto t = ComQuenlarFxHGTransform::transform();
  setGanMatrix(*t, m);
  return t;
}

void HGTrackerExtension::setGanMatrix(ComQuenlarFxHGTransform& t, const Gan_Matrix33& m) {
  // The array is filled column by column, so m.xz goes to index 6. getGanMatrix has to keep the
  // same layout for a round trip to give back the same matrix.
  const double in[9] = {m.xx, m.yx, m.zx, m.xy, m.yy, m.zy, m.xz, m.yz, m.zz};
  t.setMatrix(in);
}

void HGTrackerExtension::getGanMatrix(const ComQuenlarFxHGTransform& t, Gan_Matrix33* m) {
  if (m == nullptr) return;
  double a[9];
  t.getMatrix(a);
  *m = Gan_Matrix33{a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}
