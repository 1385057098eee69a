// Pixel buffers in the platform's shapes.
//  - A buffer made by CVPixelBufferCreate owns its memory: rows start 64-byte aligned, the row
//    stride is the packed row rounded up to 64 bytes. CVPixelBufferCreateWithBytes wraps the
//    caller's memory, which must outlive the buffer; the release callback (optional) runs when the
//    buffer goes.
//  - The base address is answered only while the buffer is locked (lock counts nest); unlocking
//    a buffer that is not locked answers kCVReturnError.
//  - Formats: 32 ('ARGB' byte order), 'BGRA', 'ABGR', 'RGBA', '2vuy' (Cb Y0 Cr Y1), 'r408'
//    (Y Cb Cr A, 4 bytes).
#pragma once

#include "foundation/value.h"
#include "media_export.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

using OSType = std::uint32_t;
using FourCharCode = std::uint32_t;
using OSStatus = std::int32_t;
using CVReturn = std::int32_t;
using CVOptionFlags = std::uint64_t;

constexpr FourCharCode fourCharCode(const char (&c)[5]) {
  return (FourCharCode(std::uint8_t(c[0])) << 24) | (FourCharCode(std::uint8_t(c[1])) << 16) |
         (FourCharCode(std::uint8_t(c[2])) << 8) | FourCharCode(std::uint8_t(c[3]));
}

enum : OSType {
  kCVPixelFormatType_32ARGB = 0x00000020,
  kCVPixelFormatType_32BGRA = fourCharCode("BGRA"),
  kCVPixelFormatType_32ABGR = fourCharCode("ABGR"),
  kCVPixelFormatType_32RGBA = fourCharCode("RGBA"),
  kCVPixelFormatType_422YpCbCr8 = fourCharCode("2vuy"),
  kCVPixelFormatType_4444YpCbCrA8R = fourCharCode("r408"),
};

enum : CVReturn {
  kCVReturnSuccess = 0,
  kCVReturnError = -6660,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnInvalidPixelFormat = -6680,
  kCVReturnInvalidSize = -6681,
};

enum : CVOptionFlags { kCVPixelBufferLock_ReadOnly = 1 };

// Attribute keys of pixel buffers (and of a decompression session's destination buffers).
inline constexpr const char* kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr const char* kCVPixelBufferWidthKey = "Width";
inline constexpr const char* kCVPixelBufferHeightKey = "Height";
inline constexpr const char* kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";

// Bytes per pixel of a format (2 for '2vuy'); 0 for a format this layer does not know.
MEDIA_EXPORT std::size_t CVPixelFormatBytesPerPixel(OSType format);

// What a decoder hands out; pixel buffers are the one kind made here.
class MEDIA_EXPORT CVImageBuffer : public fnd::Object {
 public:
  ~CVImageBuffer() override;
};
using CVImageBufferRef = std::shared_ptr<CVImageBuffer>;

class MEDIA_EXPORT CVPixelBuffer : public CVImageBuffer {
 public:
  using ReleaseCallback = std::function<void(void* baseAddress)>;
  CVPixelBuffer(std::size_t width, std::size_t height, OSType format, std::size_t bytesPerRow, std::uint8_t* base,
                std::unique_ptr<std::uint8_t[]> owned, ReleaseCallback release);
  ~CVPixelBuffer() override;
  std::string className() const override { return "CVPixelBuffer"; }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  OSType pixelFormatType() const { return format_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::size_t dataSize() const { return bytesPerRow_ * height_; }
  CVReturn lock(CVOptionFlags flags);
  CVReturn unlock(CVOptionFlags flags);
  void* baseAddress() const { return locks_.load() > 0 ? base_ : nullptr; }
  int lockCount() const { return locks_.load(); }

 private:
  std::size_t width_, height_;
  OSType format_;
  std::size_t bytesPerRow_;
  std::uint8_t* base_;
  std::unique_ptr<std::uint8_t[]> owned_;
  ReleaseCallback release_;
  std::atomic<int> locks_{0};
};
using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;

// attributes may be null; they are accepted and not otherwise used (memory is always our own).
MEDIA_EXPORT CVReturn CVPixelBufferCreate(std::size_t width, std::size_t height, OSType format,
                                          const fnd::Dictionary* attributes, CVPixelBufferRef* out);
MEDIA_EXPORT CVReturn CVPixelBufferCreateWithBytes(std::size_t width, std::size_t height, OSType format,
                                                   void* baseAddress, std::size_t bytesPerRow,
                                                   CVPixelBuffer::ReleaseCallback release,
                                                   const fnd::Dictionary* attributes, CVPixelBufferRef* out);
// The image buffer as a pixel buffer; null when it is another kind (the "is a pixel buffer" check).
inline CVPixelBufferRef CVPixelBufferFromImageBuffer(const CVImageBufferRef& image) {
  return std::dynamic_pointer_cast<CVPixelBuffer>(image);
}
inline std::size_t CVPixelBufferGetWidth(const CVPixelBufferRef& b) { return b ? b->width() : 0; }
inline std::size_t CVPixelBufferGetHeight(const CVPixelBufferRef& b) { return b ? b->height() : 0; }
inline std::size_t CVPixelBufferGetBytesPerRow(const CVPixelBufferRef& b) { return b ? b->bytesPerRow() : 0; }
inline OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& b) { return b ? b->pixelFormatType() : 0; }
inline CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& b, CVOptionFlags f) {
  return b ? b->lock(f) : kCVReturnInvalidArgument;
}
inline CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& b, CVOptionFlags f) {
  return b ? b->unlock(f) : kCVReturnInvalidArgument;
}
inline void* CVPixelBufferGetBaseAddress(const CVPixelBufferRef& b) { return b ? b->baseAddress() : nullptr; }
