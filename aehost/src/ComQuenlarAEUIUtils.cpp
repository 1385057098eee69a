/*
 * Tells whether the host's interface is bright, and fills, inverts and recolours bitmaps. The fill
 * and invert helpers change the bitmap in place and ignore null. invertedImage chains them: fill,
 * draw, invert, wrap as an image.
 */
#include "aehost/ComQuenlarAEUIUtils.h"

#include "aehost/ComQuenlarAEAEInfo.h"
#include "appkit/NSGraphicsContext.h"

#include <cmath>
#include <cstring>

namespace {

// Bytes of the bitmap's data, every plane included; 0 for no data.
size_t bitmapBytes(const NSBitmapImageRep& rep) {
  const size_t planes = rep.isPlanar() ? size_t(rep.samplesPerPixel()) : 1;
  return rep.bitmapData() ? size_t(rep.bytesPerRow()) * size_t(rep.pixelsHigh()) * planes : 0;
}

void setAllBytes(const NSBitmapImageRep::Ref& rep, unsigned char value) {
  if (!rep) return;
  if (!rep->isPlanar()) {
    if (unsigned char* p = rep->bitmapData()) std::memset(p, value, bitmapBytes(*rep));
    return;
  }
  // Planes can lie apart in memory, so each is filled through its own pointer; entries left null
  // are skipped.
  std::vector<unsigned char*> planes(size_t(rep->samplesPerPixel()), nullptr);
  rep->getBitmapDataPlanes(planes.data());
  for (unsigned char* p : planes)
    if (p) std::memset(p, value, size_t(rep->bytesPerRow()) * size_t(rep->pixelsHigh()));
}

}  // namespace

float ComQuenlarAEUIUtils::uiBrightnessLevel() { return ComQuenlarAEAEInfo::getAppBgLevel(); }

bool ComQuenlarAEUIUtils::isBright() { return uiBrightnessLevel() > 0.47f; }

void ComQuenlarAEUIUtils::clearBitmapImageRep(const NSBitmapImageRep::Ref& rep) { setAllBytes(rep, 0); }

void ComQuenlarAEUIUtils::fillBitmapImageRep(const NSBitmapImageRep::Ref& rep) { setAllBytes(rep, 255); }

void ComQuenlarAEUIUtils::invertBitmapImageRep(const NSBitmapImageRep::Ref& rep) {
  if (!rep || rep->samplesPerPixel() != 4 || rep->isPlanar()) return;
  unsigned char* p = rep->bitmapData();
  const size_t n = bitmapBytes(*rep);
  // Alpha is flipped along with the colours: 255 becomes 0 and 200 becomes 55.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(~p[i]);
}

// Gives a white shape with the source's alpha, not a colour negative. XOR over opaque white leaves
// 0 where the image is opaque and 255 where it is clear; inverting turns these into opaque white
// and fully clear.
NSImage::Ref ComQuenlarAEUIUtils::invertedImage(const NSImage::Ref& image) {
  if (!image) return nullptr;
  const NSSize size = image->size();
  const auto w = NSInteger(std::lround(size.width)), h = NSInteger(std::lround(size.height));
  if (w <= 0 || h <= 0) return nullptr;
  NSBitmapImageRep::Ref rep =
      NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, "NSDeviceRGBColorSpace",
                                                 NSBitmapFormat(0), 0, 32);
  if (!rep) return nullptr;
  fillBitmapImageRep(rep);
  {
    // The context writes its pixels back when it goes away: end it before inverting.
    NSGraphicsContext::Ref ctx = NSGraphicsContext::graphicsContextWithBitmapImageRep(rep);
    if (!ctx) return nullptr;
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(ctx);
    image->drawInRect(NSRect{{0, 0}, {double(w), double(h)}}, NSRect{}, NSCompositingOperationXOR, 1.0);
    NSGraphicsContext::restoreGraphicsState();
  }
  invertBitmapImageRep(rep);
  NSImage::Ref out = NSImage::imageWithBitmap(rep);
  // The bitmap has whole pixels, so a width of 10.4 is drawn at 10; this restores the 10.4.
  if (out) out->setSize(size);
  return out;
}
