// The image-processing library's buffer record and its 8-bit four-channel affine warp.
#pragma once

#include "media_export.h"

#include <cstddef>
#include <cstdint>

using vImagePixelCount = std::size_t;
using vImage_Error = std::ptrdiff_t;
using vImage_Flags = std::uint32_t;
using Pixel_8888 = std::uint8_t[4];

struct vImage_Buffer {
  void* data = nullptr;
  vImagePixelCount height = 0;
  vImagePixelCount width = 0;
  std::size_t rowBytes = 0;
};

struct vImage_AffineTransform {
  float a, b, c, d, tx, ty;
};

enum : vImage_Flags {
  kvImageNoFlags = 0,
  kvImageBackgroundColorFill = 4,
  kvImageEdgeExtend = 8,
};

enum : vImage_Error {
  kvImageNoError = 0,
  kvImageInvalidParameter = -21773,
  kvImageNullPointerArgument = -21772,
  kvImageBufferSizeMismatch = -21774,
};

// Warps src into dest: the transform maps source pixel coordinates (origin at the top-left corner
// of the first pixel) to destination coordinates. Each destination pixel centre is carried back by
// the inverse and sampled bilinearly from the four channels; taps outside the source take backColor
// (kvImageBackgroundColorFill, the default) or the nearest edge pixel (kvImageEdgeExtend). A centre
// that maps exactly onto a source pixel centre copies that pixel unchanged. tempBuffer is unused.
MEDIA_EXPORT vImage_Error vImageAffineWarp_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest,
                                                    void* tempBuffer, const vImage_AffineTransform* transform,
                                                    const Pixel_8888 backColor, vImage_Flags flags);
