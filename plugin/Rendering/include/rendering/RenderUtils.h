// Turning host textures into Core Image images and Core Image images into bitmaps, for parameters
// that compute on the processor (grading cubes, paint, masks).
#pragma once

#include "coreimage/CoreImage.h"
#include "fxplug/FxImage.h"
#include "gl/CGL.h"

#include <optional>

class ComQuenlarFxQCRenderer;

class ComQuenlarFxRenderUtils {
 public:
  // The texture's contents (read in `context`, which shares the texture) scaled by scale * aspect
  // horizontally and scale vertically, in the texture's colour space; null when it cannot be read.
  static CIImageRef imageFromTexture(const FxTexture* texture, double scale, double aspectRatio, CGLContextObj context);
};

// A rendered bitmap: rows bottom first, `rowBytes` apart, in the requested Core Image format.
struct DorvixBitmap {
  int width = 0, height = 0;
  size_t rowBytes = 0;
  CIFormat format = kCIFormatRGBAf;
  std::vector<std::uint8_t> data;
};

// bitmapFromImage:format: — renders the image over its extent rounded down, in the renderer's own GL
// context and under its lock; nullopt after logging "ciContext = nil" or "bitmap = nil".
std::optional<DorvixBitmap> dorvixBitmapFromImage(ComQuenlarFxQCRenderer& renderer, const CIImageRef& image,
                                                  CIFormat format);
