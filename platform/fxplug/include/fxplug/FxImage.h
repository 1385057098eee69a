// Host images handed to plug-ins: bitmaps in memory and OpenGL textures in the host's share group.
// Held by shared_ptr; dropping the last reference releases the host's image.
#pragma once

#include "fxplug_export.h"
#include "fxplug/FxTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FXPLUG_EXPORT FxImage {
 public:
  virtual ~FxImage() = default;
  const FxImageInfo& imageInfo() const { return info_; }
  std::uint32_t width() const { return info_.width; }
  std::uint32_t height() const { return info_.height; }
  std::uint32_t depth() const { return info_.depth; }
  std::uint32_t pixelFormat() const { return info_.pixelFormat; }
  std::uint32_t origin() const { return info_.origin; }
  std::int32_t field() const { return static_cast<std::int32_t>(info_.field); }
  double pixelAspect() const { return pixelAspect_; }
  // The colour space's name ("sRGB", "Rec709", "linear", "genericRGB").
  const std::string& colorSpace() const { return colorSpace_; }
  void setColorSpace(std::string s) { colorSpace_ = std::move(s); }
  void setPixelAspect(double a) { pixelAspect_ = a; }
  void setField(std::int32_t f) { info_.field = static_cast<std::uint32_t>(f); }

 protected:
  FxImageInfo info_{};
  double pixelAspect_ = 1.0;
  std::string colorSpace_ = "sRGB";
};

// Pixels in memory; rows follow the info's origin, `rowBytes` apart.
class FXPLUG_EXPORT FxBitmap : public FxImage {
 public:
  // A zero-filled bitmap; depth 8, 16 or 32 bits per component, four components.
  FxBitmap(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
           std::uint32_t pixelFormat = kFxPixelFormat_RGBA, std::uint32_t origin = kFxImageOrigin_BOTTOM_LEFT);
  void* data() { return data_.data(); }
  const void* data() const { return data_.data(); }
  std::size_t rowBytes() const { return rowBytes_; }
  std::size_t dataSize() const { return data_.size(); }
  // The pixel at column x and row y counted from the bottom, as floats (0..1 for integer depths),
  // in RGBA order whatever the pixel format; zeros outside.
  void pixelAt(std::uint32_t x, std::uint32_t y, float rgba[4]) const;
  void setPixelAt(std::uint32_t x, std::uint32_t y, const float rgba[4]);

 private:
  std::vector<std::uint8_t> data_;
  std::size_t rowBytes_ = 0;
};

// A texture in the host's share group (rows bottom to top).
class FXPLUG_EXPORT FxTexture : public FxImage {
 public:
  FxTexture(GLuint name, GLenum target, std::uint32_t width, std::uint32_t height, std::uint32_t depth);
  GLuint textureId() const { return texture_; }
  GLenum target() const { return target_; }
  // Texture coordinates of the image's corners: pixels for rectangle textures, 0..1 for 2-D textures.
  void getTextureCoords(double* left, double* right, double* bottom, double* top) const;

 private:
  GLuint texture_;
  GLenum target_;
};
