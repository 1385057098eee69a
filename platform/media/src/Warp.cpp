// The 8-bit four-channel affine warp: each destination pixel centre carried back into the source
// and sampled bilinearly.
#include "media/CoreGraphics.h"
#include "media/vImage.h"

#include <cmath>
#include <cstring>

// Each destination pixel is pulled from the source through the inverse of the caller's forward
// transform, so the output has no holes. The arguments are checked before the first write, and a
// null backColor means all-zero background.
vImage_Error vImageAffineWarp_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void*,
                                       const vImage_AffineTransform* transform, const Pixel_8888 backColor,
                                       vImage_Flags flags) {
  if (!src || !dest || !transform || !src->data || !dest->data) return kvImageNullPointerArgument;
  if (src->rowBytes < src->width * 4 || dest->rowBytes < dest->width * 4) return kvImageInvalidParameter;
  const bool extend = flags & kvImageEdgeExtend;
  static const Pixel_8888 kZero = {0, 0, 0, 0};
  const std::uint8_t* back = backColor ? backColor : kZero;
  const CGAffineTransform inv = CGAffineTransformInvert(
      CGAffineTransformMake(transform->a, transform->b, transform->c, transform->d, transform->tx, transform->ty));
  // A zero determinant has no inverse: a=2, b=4, c=1, d=2 gives 4 - 4 and is refused before inv is
  // used.
  if (double(transform->a) * transform->d - double(transform->b) * transform->c == 0) return kvImageInvalidParameter;
  const auto* s = static_cast<const std::uint8_t*>(src->data);
  const long sw = long(src->width), sh = long(src->height);
  auto tap = [&](long x, long y) -> const std::uint8_t* {
    if (x < 0 || y < 0 || x >= sw || y >= sh) {
      // An empty source has no edge to extend; clamping there would give index -1.
      if (!extend || sw == 0 || sh == 0) return back;
      x = x < 0 ? 0 : (x >= sw ? sw - 1 : x);
      y = y < 0 ? 0 : (y >= sh ? sh - 1 : y);
    }
    return s + std::size_t(y) * src->rowBytes + std::size_t(x) * 4;
  };
  for (std::size_t y = 0; y < dest->height; ++y) {
    auto* row = static_cast<std::uint8_t*>(dest->data) + y * dest->rowBytes;
    for (std::size_t x = 0; x < dest->width; ++x) {
      // Under the identity, x=3 gives dx=3.5 and sx=3.0, so the pixel maps to itself.
      const double dx = double(x) + 0.5, dy = double(y) + 0.5;
      // Source position of the centre, in pixel-index units (centres at whole numbers).
      const double sx = inv.a * dx + inv.c * dy + inv.tx - 0.5;
      const double sy = inv.b * dx + inv.d * dy + inv.ty - 0.5;
      double fx0 = std::floor(sx), fy0 = std::floor(sy);
      double fx = sx - fx0, fy = sy - fy0;
      // Positions within rounding of a pixel centre copy it exactly.
      if (fx < 1e-6) fx = 0;
      // At sx=4.9999999 the floor is 4, so the index must step up to 5 as the fraction drops to 0.
      if (fx > 1 - 1e-6) fx = 0, fx0 += 1;
      if (fy < 1e-6) fy = 0;
      if (fy > 1 - 1e-6) fy = 0, fy0 += 1;
      const long x0 = long(fx0), y0 = long(fy0);
      std::uint8_t* out = row + x * 4;
      if (fx == 0 && fy == 0) {
        std::memcpy(out, tap(x0, y0), 4);
        continue;
      }
      // At the last column x0 + 1 lies outside, so the edge blends into the background unless
      // edges are extended.
      const std::uint8_t *p00 = tap(x0, y0), *p10 = tap(x0 + 1, y0), *p01 = tap(x0, y0 + 1), *p11 = tap(x0 + 1, y0 + 1);
      for (int c = 0; c < 4; ++c) {
        const double top = p00[c] + (p10[c] - p00[c]) * fx;
        const double bottom = p01[c] + (p11[c] - p01[c]) * fx;
        // Both weights lie in 0 to 1, so the blend stays within a byte and needs no clamp.
        out[c] = std::uint8_t(std::lround(top + (bottom - top) * fy));
      }
    }
  }
  return kvImageNoError;
}
