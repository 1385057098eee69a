// Affine transforms and immutable bitmap images in the platform's shapes.
// A transform maps (x, y) to (a·x + c·y + tx, b·x + d·y + ty).
#pragma once

#include "foundation/geometry.h"
#include "media_export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct CGAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const CGAffineTransform&) const = default;
};

inline constexpr CGAffineTransform CGAffineTransformIdentity{};
inline constexpr CGAffineTransform CGAffineTransformMake(double a, double b, double c, double d, double tx, double ty) {
  return {a, b, c, d, tx, ty};
}
inline bool CGAffineTransformIsIdentity(const CGAffineTransform& t) { return t == CGAffineTransformIdentity; }
MEDIA_EXPORT fnd::Point CGPointApplyAffineTransform(fnd::Point p, const CGAffineTransform& t);
// The bounding box of the transformed rectangle.
MEDIA_EXPORT fnd::Rect CGRectApplyAffineTransform(const fnd::Rect& r, const CGAffineTransform& t);
// The inverse; the transform itself when it is singular.
MEDIA_EXPORT CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t);

enum CGImageAlphaInfo : std::uint32_t {
  kCGImageAlphaNone = 0,
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGImageAlphaFirst = 4,
  kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6,
};

// An immutable 8-bit, four-component image (what the image generator makes). Pixels are stored
// top row first; with alpha first the bytes of a pixel are alpha, red, green, blue.
class MEDIA_EXPORT CGImage {
 public:
  CGImage(std::size_t width, std::size_t height, std::size_t bytesPerRow, CGImageAlphaInfo alphaInfo,
          std::vector<std::uint8_t> pixels);
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bitsPerComponent() const { return 8; }
  std::size_t bitsPerPixel() const { return 32; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  CGImageAlphaInfo alphaInfo() const { return alphaInfo_; }
  const std::uint8_t* data() const { return pixels_.data(); }
  std::size_t dataSize() const { return pixels_.size(); }

 private:
  std::size_t width_, height_, bytesPerRow_;
  CGImageAlphaInfo alphaInfo_;
  std::vector<std::uint8_t> pixels_;
};
using CGImageRef = std::shared_ptr<const CGImage>;
