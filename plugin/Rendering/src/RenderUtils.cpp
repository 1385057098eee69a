/*
 * Moves pictures between OpenGL textures and Core Image in both directions. One function wraps a
 * host texture as an image, tagged with a colour space and scaled; the other renders an image into
 * a tightly packed bitmap in memory. Both make the given GL context current for their work, and
 * report failure by an empty result instead of throwing.
 */
#include "rendering/RenderUtils.h"

#include "misc/Log.h"
#include "rendering/QCRenderer.h"

#include <cmath>

CIImageRef ComQuenlarFxRenderUtils::imageFromTexture(const FxTexture* texture, double scale, double aspect,
                                                     CGLContextObj context) {
  // Written as !(x > 0) so that NaN is refused along with zero and negatives; infinity needs the
  // isfinite tests.
  if (!texture || !context || !(scale > 0) || !(aspect > 0) || !std::isfinite(scale) || !std::isfinite(aspect))
    return nullptr;
  cgl::ContextScope scope(context);
  if (!scope.ok()) return nullptr;
  // Host colour-space names to Core Image's; Rec. 709 frames are read with the sRGB curve.
  const std::string& name = texture->colorSpace();
  CGColorSpaceRef space = CGColorSpaceCreateWithName(name == "linear"                     ? kCGColorSpaceLinearSRGB
                                                     : name == "genericRGB"               ? kCGColorSpaceGenericRGB
                                                     : name == "sRGB" || name == "Rec709" ? kCGColorSpaceSRGB
                                                                                          : name.c_str());
  if (!space) space = CGColorSpaceCreateDeviceRGB();
  CIImageRef image =
      CIImage::imageWithTexture(texture->textureId(), CGSize{double(texture->width()), double(texture->height())},
                                false, space, texture->target());
  if (!image) return nullptr;
  // Both factors are tested because scale 0.5 with aspect 2 gives a horizontal factor of 1.0 while
  // the height still halves.
  if (scale * aspect == 1.0 && scale == 1.0) return image;
  return image->imageByApplyingTransform(CGAffineTransformMakeScale(scale * aspect, scale));
}

std::optional<DorvixBitmap> dorvixBitmapFromImage(ComQuenlarFxQCRenderer& renderer, const CIImageRef& image,
                                                  CIFormat format) {
  // Held until return, so rendering on the shared context is serialised; being recursive, it
  // admits a caller that already holds it.
  std::lock_guard<std::recursive_mutex> lock(renderer.lock());
  auto ctx = CIContext::contextWithCGLContext(renderer.context(), CGLGetPixelFormat(renderer.context()), nullptr);
  if (!ctx) {
    DXLOG("ciContext = nil");
    return std::nullopt;
  }
  const CGRect extent = image ? image->extent() : CGRect{};
  const double x0 = std::floor(extent.minX()), y0 = std::floor(extent.minY());
  const double w = std::floor(extent.width()), h = std::floor(extent.height());
  const size_t bpp = CIFormatBytesPerPixel(format);
  // A null image got an empty rectangle above, so the arithmetic was harmless until this check.
  if (!image || extent.isEmpty() || !std::isfinite(w) || !std::isfinite(h) || w > 16384 || h > 16384 || bpp == 0) {
    DXLOG("bitmap = nil");
    return std::nullopt;
  }
  DorvixBitmap b;
  b.width = int(w);
  b.height = int(h);
  b.format = format;
  b.rowBytes = size_t(w) * bpp;
  b.data.assign(b.rowBytes * size_t(h), 0);
  cgl::ContextScope scope(renderer.context());
  if (!ctx->render(image, b.data.data(), ptrdiff_t(b.rowBytes), CGRect{{x0, y0}, {w, h}}, format, nullptr)) {
    DXLOG("bitmap = nil");
    return std::nullopt;
  }
  return b;
}
