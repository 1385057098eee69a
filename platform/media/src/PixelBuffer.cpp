// Pixel buffers over memory of their own or the caller's.
#include "media/CoreVideo.h"

#include <new>

// Makes pixel buffers in packed layouts, either over zeroed, aligned memory of their own or over
// the caller's. Both create functions check the layout and size, then build the same class, which
// holds a base address plus either the owned block or a release callback. Locking only counts; it
// gives no exclusive access.
CVImageBuffer::~CVImageBuffer() = default;

// Zero stands for a layout that is not supported, which both create functions turn into an error.
std::size_t CVPixelFormatBytesPerPixel(OSType format) {
  switch (format) {
    case kCVPixelFormatType_32ARGB:
    case kCVPixelFormatType_32BGRA:
    case kCVPixelFormatType_32ABGR:
    case kCVPixelFormatType_32RGBA:
    case kCVPixelFormatType_4444YpCbCrA8R: return 4;
    case kCVPixelFormatType_422YpCbCr8: return 2;
    default: return 0;
  }
}

CVPixelBuffer::CVPixelBuffer(std::size_t width, std::size_t height, OSType format, std::size_t bytesPerRow,
                             std::uint8_t* base, std::unique_ptr<std::uint8_t[]> owned, ReleaseCallback release)
    : width_(width), height_(height), format_(format), bytesPerRow_(bytesPerRow), base_(base), owned_(std::move(owned)),
      release_(std::move(release)) {}

CVPixelBuffer::~CVPixelBuffer() {
  if (release_) release_(base_);
}

CVReturn CVPixelBuffer::lock(CVOptionFlags) {
  locks_.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::unlock(CVOptionFlags) {
  // A failed exchange reloads n, so parallel unlocks cannot take the count below zero; an unlock
  // without a lock gets an error.
  int n = locks_.load();
  while (n > 0 && !locks_.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0 ? kCVReturnSuccess : kCVReturnError;
}

CVReturn CVPixelBufferCreate(std::size_t width, std::size_t height, OSType format, const fnd::Dictionary*,
                             CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  const std::size_t bpp = CVPixelFormatBytesPerPixel(format);
  if (!bpp) return kCVReturnInvalidPixelFormat;
  if (width == 0 || height == 0 || width > (1u << 16) || height > (1u << 16)) return kCVReturnInvalidSize;
  // Rows are rounded up to 64 bytes: 100 pixels of 4 bytes give 400, then (400 + 63) / 64 * 64 =
  // 448.
  const std::size_t stride = (width * bpp + 63) / 64 * 64;
  // 64 bytes of slack let the first row start aligned.
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[stride * height + 64]());
  if (!memory) return kCVReturnAllocationFailed;
  // Moves up to the next multiple of 64, at most 63 bytes, so the slack covers it.
  auto* base = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(memory.get()) + 63) & ~std::uintptr_t(63));
  *out = std::make_shared<CVPixelBuffer>(width, height, format, stride, base, std::move(memory), nullptr);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithBytes(std::size_t width, std::size_t height, OSType format, void* baseAddress,
                                      std::size_t bytesPerRow, CVPixelBuffer::ReleaseCallback release,
                                      const fnd::Dictionary*, CVPixelBufferRef* out) {
  // release runs when the buffer is destroyed; if an argument is refused, no buffer exists and the
  // memory stays with the caller.
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  const std::size_t bpp = CVPixelFormatBytesPerPixel(format);
  if (!bpp) return kCVReturnInvalidPixelFormat;
  if (!baseAddress) return kCVReturnInvalidArgument;
  if (width == 0 || height == 0 || bytesPerRow < width * bpp) return kCVReturnInvalidSize;
  *out = std::make_shared<CVPixelBuffer>(width, height, format, bytesPerRow, static_cast<std::uint8_t*>(baseAddress),
                                         nullptr, std::move(release));
  return kCVReturnSuccess;
}
