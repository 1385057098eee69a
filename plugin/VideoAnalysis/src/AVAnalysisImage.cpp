/*
 * Wraps a pixel buffer as an analysis image, either one handed in or a new one laid over memory
 * the image owns, and derives further images from it: a plain copy, a single field, an affine warp
 * and a TIFF export. Pixel memory is reached through getBaseAddress(), which answers null unless
 * lock() is in force, so each operation locks source and destination, works row by row or through
 * vImage, and unlocks both before returning. Derived images get memory of their own and leave the
 * source pixels as they were.
 */
#include "videoanalysis/AVAnalysisImage.h"

#include "misc/Log.h"

#include <algorithm>
#include <cstring>
#include <new>

std::shared_ptr<ComQuenlarFxAVAnalysisImage> ComQuenlarFxAVAnalysisImage::initWithCVPixelBuffer(CVPixelBufferRef buffer) {
  if (!buffer) return nullptr;
  auto image = std::make_shared<ComQuenlarFxAVAnalysisImage>();
  image->buffer_ = std::move(buffer);
  return image;
}

// Sides are cut to whole pixels and must lie in 1 to 65536; the negated test also turns away NaN.
// The trailing () on the array zeroes it, so a new image starts with all bytes 0.
std::shared_ptr<ComQuenlarFxAVAnalysisImage> ComQuenlarFxAVAnalysisImage::initWithSize(fnd::Size size, OSType pixelFormat) {
  const double w = size.width, h = size.height;
  if (!(w >= 1 && h >= 1 && w <= 65536 && h <= 65536)) return nullptr;
  const std::size_t width = std::size_t(w), height = std::size_t(h);
  // Four bytes per pixel whatever the format, rounded up to a multiple of 16: a width of 5 needs
  // 20 bytes and gets a stride of 32.
  const std::size_t stride = (width * 4 + 15) / 16 * 16;
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[stride * height]());
  if (!memory) return nullptr;
  CVPixelBufferRef buffer;
  if (CVPixelBufferCreateWithBytes(width, height, pixelFormat, memory.get(), stride, nullptr, nullptr, &buffer) !=
      kCVReturnSuccess)
    return nullptr;
  auto image = initWithCVPixelBuffer(buffer);
  // The buffer was created over these bytes without a release callback, so the image must own them
  // for as long as the buffer exists. Moving the unique_ptr leaves their address unchanged.
  image->pixelData_ = std::move(memory);
  return image;
}

ComQuenlarFxAVAnalysisImage::~ComQuenlarFxAVAnalysisImage() {
  if (lockCount_ != 0) DXLOG("Lock count: " + std::to_string(lockCount_));
  buffer_.reset();  // before the memory under it goes
}

std::string ComQuenlarFxAVAnalysisImage::description() const {
  char text[96];
  std::snprintf(text, sizeof text, ", %f, %f", CMTimeGetSeconds(range_.start), CMTimeGetSeconds(range_.duration));
  return fnd::Object::description() + text;
}

// Locks nest: the pixels stay reachable until as many unlock() calls have followed.
void ComQuenlarFxAVAnalysisImage::lock() {
  ++lockCount_;
  CVPixelBufferLockBaseAddress(buffer_, 0);
}

void ComQuenlarFxAVAnalysisImage::unlock() {
  if (lockCount_ <= 0) {  // an unmatched unlock would leave the pixels readable unlocked later
    DXLOG("Pixels not locked");
    return;
  }
  --lockCount_;
  CVPixelBufferUnlockBaseAddress(buffer_, 0);
}

void* ComQuenlarFxAVAnalysisImage::getBaseAddress() {
  if (lockCount_ <= 0) {
    DXLOG("Pixels not locked");
    return nullptr;
  }
  return CVPixelBufferGetBaseAddress(buffer_);
}

std::shared_ptr<ComQuenlarFxAVAnalysisImage> ComQuenlarFxAVAnalysisImage::copyImage() {
  auto copy = initWithSize(size(), pixelFormat());
  if (!copy) return nullptr;
  lock();
  copy->lock();
  auto* src = static_cast<const std::uint8_t*>(getBaseAddress());
  auto* dst = static_cast<std::uint8_t*>(copy->getBaseAddress());
  const bool ok = src && dst;
  if (ok) {
    // The strides can differ, as a buffer handed in may pad its rows otherwise; the smaller one
    // keeps the copy inside both rows.
    const std::size_t n = std::min<std::size_t>(std::size_t(bytesPerRow()), std::size_t(copy->bytesPerRow()));
    for (std::size_t y = 0; y < buffer_->height(); ++y)
      std::memcpy(dst + y * std::size_t(copy->bytesPerRow()), src + y * std::size_t(bytesPerRow()), n);
  }
  copy->unlock();
  unlock();
  if (!ok) return nullptr;
  copy->range_ = range_;
  copy->properties_.assign(properties_.copy());
  return copy;
}

std::shared_ptr<fnd::Object> ComQuenlarFxAVAnalysisImage::copy() const {
  return const_cast<ComQuenlarFxAVAnalysisImage*>(this)->copyImage();
}

// The result keeps the full height, with each line of the chosen field doubled. Unlike
// copyImage(), it carries over neither time range nor properties.
std::shared_ptr<ComQuenlarFxAVAnalysisImage> ComQuenlarFxAVAnalysisImage::field(bool upper) {
  std::lock_guard<std::recursive_mutex> g(imageMutex_);
  auto out = initWithSize(size(), pixelFormat());
  if (!out) return nullptr;
  lock();
  out->lock();
  auto* src = static_cast<const std::uint8_t*>(getBaseAddress());
  auto* dst = static_cast<std::uint8_t*>(out->getBaseAddress());
  const std::size_t w = buffer_->width(), h = buffer_->height();
  // Pixel bytes of a row without padding; for any other format it is 0 and no row is copied.
  const std::size_t n = pixelFormat() == kAnalysisPixelFormat2vuy ? w * 2 : pixelFormat() == kAnalysisPixelFormatARGB ? w * 4 : 0;
  if (src && dst && n) {
    const std::size_t ss = std::size_t(bytesPerRow()), ds = std::size_t(out->bytesPerRow());
    // With a height of 5, the upper field takes source rows 0 0 2 2 4 and the lower 1 1 3 3 4.
    for (std::size_t y = 0; y < h; ++y) {
      // Upper field: rows 2k and 2k+1 take row 2k. Lower: both take row 2k+1 (the last row of an
      // odd height keeps its own).
      const std::size_t from = upper ? (y & ~std::size_t(1)) : std::min(y | 1, h - 1);
      std::memcpy(dst + y * ds, src + from * ss, n);
    }
  }
  out->unlock();
  unlock();
  return out;
}

std::shared_ptr<ComQuenlarFxAVAnalysisImage> ComQuenlarFxAVAnalysisImage::getUpperField() { return field(true); }
std::shared_ptr<ComQuenlarFxAVAnalysisImage> ComQuenlarFxAVAnalysisImage::getLowerField() { return field(false); }

// The descriptor holds a raw pointer into the buffer, so the caller keeps the buffer locked while
// using it. On failure a non-null descriptor is left empty.
bool ComQuenlarFxAVAnalysisImage::getVImage(vImage_Buffer* image, const CVPixelBufferRef& buffer) {
  if (!image) {
    DXLOG("vImage = nil");
    return false;
  }
  *image = vImage_Buffer{};
  if (!buffer) {
    DXLOG("pixel buffer = nil");
    return false;
  }
  const OSType f = buffer->pixelFormatType();
  if (f != kCVPixelFormatType_32ARGB && f != kCVPixelFormatType_32ABGR && f != kCVPixelFormatType_32BGRA &&
      f != kCVPixelFormatType_32RGBA) {
    DXLOG("Unsupported pixel format: " + std::to_string(f));
    return false;
  }
  *image = vImage_Buffer{CVPixelBufferGetBaseAddress(buffer), buffer->height(), buffer->width(), buffer->bytesPerRow()};
  return true;
}

std::shared_ptr<ComQuenlarFxAVAnalysisImage> ComQuenlarFxAVAnalysisImage::getTransformedPixelBuffer(
    const CGAffineTransform& transform) {
  // The copy supplies a destination of the same size and format, along with the time range and
  // properties; the warp then overwrites its pixels.
  auto out = copyImage();
  if (!out) return nullptr;
  lock();
  out->lock();
  vImage_Buffer src, dst;
  std::shared_ptr<ComQuenlarFxAVAnalysisImage> result;
  if (getVImage(&src, buffer_) && getVImage(&dst, out->buffer_)) {
    const vImage_AffineTransform t{float(transform.a), float(transform.b), float(transform.c),
                                   float(transform.d), float(transform.tx), float(transform.ty)};
    // Destination pixels that the transform maps from outside the source become zero in all four
    // channels.
    const Pixel_8888 background = {0, 0, 0, 0};
    const vImage_Error err = vImageAffineWarp_ARGB8888(&src, &dst, nullptr, &t, background, kvImageBackgroundColorFill);
    if (err != kvImageNoError) DXLOG("vImage error: " + std::to_string(err));
    else result = out;
  }
  out->unlock();
  unlock();
  return result;
}

fnd::Data ComQuenlarFxAVAnalysisImage::tiffData() {
  const OSType f = pixelFormat();
  if (f != kAnalysisPixelFormatARGB && f != kAnalysisPixelFormat2vuy) {
    DXLOG("Unsupported pixel format: " + std::to_string(f));
    return {};
  }
  const std::size_t w = buffer_->width(), h = buffer_->height();
  std::vector<std::uint8_t> rgba(w * h * 4);
  lock();
  const auto* p = static_cast<const std::uint8_t*>(getBaseAddress());
  for (std::size_t y = 0; p && y < h; ++y) {
    const std::uint8_t* row = p + y * std::size_t(bytesPerRow());
    std::uint8_t* out = &rgba[y * w * 4];
    if (f == kAnalysisPixelFormatARGB) {
      std::memcpy(out, row, w * 4);
    } else {
      // Luma sits in every second byte from 1, so pixel 0 reads byte 1 and pixel 1 byte 3; it
      // fills all three colours, giving opaque grey.
      for (std::size_t x = 0; x < w; ++x) out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = row[x * 2 + 1], out[x * 4 + 3] = 255;
    }
  }
  unlock();
  return analysisImageTIFF(int(w), int(h), rgba.data());
}
