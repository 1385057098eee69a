/*
 * Holds images in two forms: a bitmap that owns its pixel bytes, and a texture record that keeps a
 * GL name and target. Both fill an image-information record when built, and later calls work from
 * it. Pixel reads and writes take the same path: bounds check, row by origin, byte offset by
 * depth, component position by format. Callers count y from the bottom whichever way the rows are
 * stored.
 */
#include "fxplug/FxImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Where R, G, B and A sit among the four components of a pixel format.
void componentOrder(std::uint32_t format, int order[4]) {
  // Entry c is the stored position of component c: for BGRA, order[0] is 2 because red lies third.
  switch (format) {
    case kFxPixelFormat_ARGB: order[0] = 1; order[1] = 2; order[2] = 3; order[3] = 0; break;
    case kFxPixelFormat_BGRA: order[0] = 2; order[1] = 1; order[2] = 0; order[3] = 3; break;
    default: order[0] = 0; order[1] = 1; order[2] = 2; order[3] = 3; break;
  }
}

}  // namespace

FxBitmap::FxBitmap(std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t pixelFormat,
                   std::uint32_t origin) {
  // An unlisted depth falls back to 8, since the accessors handle just these three sizes.
  if (depth != 8 && depth != 16 && depth != 32) depth = 8;
  info_.width = width;
  info_.height = height;
  info_.depth = depth;
  info_.field = kFxField_NONE;
  info_.imageType = kFxImageType_BITMAP;
  info_.origin = origin;
  info_.pixelFormat = pixelFormat;
  info_.isPremultiplied = true;
  // Rows are packed without padding: width 2 at depth 16 gives 2 * 4 * 2 = 16 bytes.
  rowBytes_ = static_cast<std::size_t>(width) * 4 * (depth / 8);
  data_.assign(rowBytes_ * height, 0);
}

void FxBitmap::pixelAt(std::uint32_t x, std::uint32_t y, float rgba[4]) const {
  std::fill(rgba, rgba + 4, 0.0f);
  if (x >= info_.width || y >= info_.height) return;
  // Top-left images store the top row first, so with height 2, y = 1 lands in row 0.
  const std::uint32_t row = info_.origin == kFxImageOrigin_TOP_LEFT ? info_.height - 1 - y : y;
  const std::uint8_t* p = data_.data() + row * rowBytes_ + static_cast<std::size_t>(x) * 4 * (info_.depth / 8);
  int order[4];
  componentOrder(info_.pixelFormat, order);
  for (int c = 0; c < 4; ++c) {
    const int i = order[c];
    if (info_.depth == 8) {
      rgba[c] = p[i] / 255.0f;
    } else if (info_.depth == 16) {
      std::uint16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      rgba[c] = v / 65535.0f;
    } else {
      std::memcpy(&rgba[c], p + 4 * i, 4);
    }
  }
}

void FxBitmap::setPixelAt(std::uint32_t x, std::uint32_t y, const float rgba[4]) {
  if (x >= info_.width || y >= info_.height) return;
  const std::uint32_t row = info_.origin == kFxImageOrigin_TOP_LEFT ? info_.height - 1 - y : y;
  std::uint8_t* p = data_.data() + row * rowBytes_ + static_cast<std::size_t>(x) * 4 * (info_.depth / 8);
  int order[4];
  componentOrder(info_.pixelFormat, order);
  for (int c = 0; c < 4; ++c) {
    const int i = order[c];
    const float v = rgba[c];
    if (info_.depth == 8) {
      // Clamping first keeps the result within a byte; 0.25 scales to 63.75 and is stored as 64.
      p[i] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    } else if (info_.depth == 16) {
      const auto s = static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
      std::memcpy(p + 2 * i, &s, 2);
    } else {
      // Floats are stored unclamped, so values outside 0..1 survive a round trip.
      std::memcpy(p + 4 * i, &v, 4);
    }
  }
}

FxTexture::FxTexture(GLuint name, GLenum target, std::uint32_t width, std::uint32_t height, std::uint32_t depth)
    : texture_(name), target_(target) {
  info_.width = width;
  info_.height = height;
  info_.depth = depth;
  info_.field = kFxField_NONE;
  info_.imageType = kFxImageType_TEXTURE;
  info_.origin = kFxImageOrigin_BOTTOM_LEFT;
  info_.pixelFormat = kFxPixelFormat_RGBA;
  info_.isPremultiplied = true;
}

// Rectangle targets are addressed in texels, others from 0 to 1; null outputs are skipped.
void FxTexture::getTextureCoords(double* left, double* right, double* bottom, double* top) const {
  const bool rect = target_ == GL_TEXTURE_RECTANGLE_ARB;
  if (left) *left = 0;
  if (bottom) *bottom = 0;
  if (right) *right = rect ? info_.width : 1.0;
  if (top) *top = rect ? info_.height : 1.0;
}
