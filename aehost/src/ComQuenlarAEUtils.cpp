/*
 * Collects helpers for bundles and version numbers, for points and rectangles as text, and for
 * moving pixels between host frames and images. createCIImage copies a region of a frame into a
 * bottom-up bitmap at the frame's depth and wraps it as an image; compositionImage renders such an
 * image to float pixels. CreateCVImage is a separate path with a C interface: it reduces a region
 * to 8-bit ARGB in a pixel buffer and keeps the row order. The text forms are written and read in
 * pairs, so both sides must agree on the separator and the order of numbers.
 */
#include "aehost/ComQuenlarAEUtils.h"

#include "aehost/DorvixFx.h"
#include "aehost/Log.h"
#include "foundation/files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Empty parts are kept: "1..2" gives "1", "" and "2". An empty text gives one empty part, so the
// result has at least one entry.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string format(const char* fmt, double a, double b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

std::shared_ptr<fnd::Bundle> ComQuenlarAEUtils::frameworkBundle() {
  // The address of this very function finds the bundle the code was loaded from; the lookup by
  // class name is used only when that fails.
  if (auto own = fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&ComQuenlarAEUtils::frameworkBundle)))
    return own;
  return fnd::Bundle::bundleForClass("ComQuenlarAEEffect");
}

long ComQuenlarAEUtils::bundleVersion(const std::shared_ptr<fnd::Bundle>& bundle) {
  if (!bundle) return 0;
  return versionStringToNumber(bundle->objectForInfoDictionaryKey("CFBundleVersion").stringValue());
}

// Packs up to three parts into one comparable number: "1.2.3" gives 10203 and "2.5" gives 20500.
// The second and third parts must stay below 100 for the order to hold, since "1.100" gives 20000,
// the same as "2". More than three parts give 0, and a part without leading digits counts as 0.
long ComQuenlarAEUtils::versionStringToNumber(const std::string& text) {
  const auto parts = split(text, '.');
  if (parts.empty() || parts.size() > 3) return 0;
  static const long weights[] = {10000, 100, 1};
  long n = 0;
  for (size_t i = 0; i < parts.size(); ++i) n += std::atol(parts[i].c_str()) * weights[i];
  return n;
}

std::string ComQuenlarAEUtils::hostVersionString() {
  auto main = fnd::Bundle::mainBundle();
  return main ? main->objectForInfoDictionaryKey("CFBundleVersion").stringValue() : std::string();
}

std::string ComQuenlarAEUtils::appSupportFolderInDomain(unsigned domainMask) {
  const auto paths = fnd::searchPathForDirectoriesInDomains(fnd::SearchPathDirectory::ApplicationSupport, domainMask);
  return paths.empty() ? std::string() : paths.front();
}

// (1.5, 2) becomes "1.500000#2.000000"; digits beyond the sixth decimal are lost on the way back.
std::string ComQuenlarAEUtils::stringFromPoint(const fnd::Point& p) { return format("%f#%f", p.x, p.y); }

fnd::Point ComQuenlarAEUtils::pointFromString(const std::string& text) {
  const auto parts = split(text, '#');
  // A text without exactly two parts gives a default point instead of a partly filled one.
  if (parts.size() != 2) return {};
  return {std::atof(parts[0].c_str()), std::atof(parts[1].c_str())};
}

std::string ComQuenlarAEUtils::stringFromRect(const fnd::Rect& r) {
  // The order is x, y, width, height, which rectFromString relies on.
  return format("%f#%f", r.origin.x, r.origin.y) + "#" + format("%f#%f", r.size.width, r.size.height);
}

fnd::Rect ComQuenlarAEUtils::rectFromString(const std::string& text) {
  const auto parts = split(text, '#');
  if (parts.size() != 4) return {};
  return {{std::atof(parts[0].c_str()), std::atof(parts[1].c_str())},
          {std::atof(parts[2].c_str()), std::atof(parts[3].c_str())}};
}

CIImageRef ComQuenlarAEUtils::createCIImage(const PF_LayerDef* frame, int bitDepth, const fnd::Rect& bounds,
                                            const fnd::Size& scale) {
  // The region starts at the bounds' origin (the layer's place in a larger input frame) and must
  // lie inside the frame.
  const long w = long(bounds.size.width), h = long(bounds.size.height);
  const long x0 = long(bounds.origin.x), y0 = long(bounds.origin.y);
  // Comparing the room right of x0 with w avoids a sum that could overflow. With a width of 1920,
  // x0 = 1900 and w = 30, only 20 columns remain and the region is refused.
  if (!frame || !frame->data || w <= 0 || h <= 0 || x0 < 0 || y0 < 0 || frame->width - x0 < w ||
      frame->height - y0 < h) {
    AELOG("Bad bounding in 'CreateCIImage'");
    return nullptr;
  }
  const long bytesPerPixel = bitDepth == 32 ? 16 : bitDepth == 16 ? 8 : 4;
  // The copy keeps the frame's full row length even for a narrow region, so one stride serves both
  // source and destination.
  const size_t rowBytes = size_t(frame->rowbytes);
  const size_t size = rowBytes * size_t(h);
  // For 8-bit pixels with 400 bytes per row, x0 = 10 and y0 = 2 give 2 * 400 + 10 * 4 = 840.
  const size_t offset = size_t(y0) * rowBytes + size_t(x0 * bytesPerPixel);
  std::vector<uint8_t> pixels;
  try {
    pixels.resize(size);
  } catch (const std::bad_alloc&) {
    AELOGF("Couldn't alloc mem for image: %ld", long(size));
    return nullptr;
  }
  const auto* src = static_cast<const uint8_t*>(frame->data) + offset;
  // Host frames store the top row first; bitmap data here starts with the bottom row.
  auto flipped = [&](long y) { return size_t(h - 1 - y) * rowBytes; };
  CIFormat ciFormat;
  switch (bitDepth) {
    case 8:
      // Only the region's w pixels are copied per row; the rest of each destination row stays
      // zero. The bytes are already in ARGB order, whereas the deeper formats below move alpha to
      // the end.
      for (long y = 0; y < h; ++y) std::memcpy(pixels.data() + flipped(y), src + size_t(y) * rowBytes, size_t(w) * 4);
      ciFormat = kCIFormatARGB8;
      break;
    case 16:
      // 0..32768 onto the whole 0..65535, rounded: host white stays white.
      for (long y = 0; y < h; ++y) {
        const auto* in = reinterpret_cast<const PF_Pixel16*>(src + size_t(y) * rowBytes);
        auto* out = reinterpret_cast<uint16_t*>(pixels.data() + flipped(y));
        // 16384 becomes 32768 and 32768 becomes 65535; inputs above 32768 are capped. Even an
        // input of 65535 keeps the product within 32 unsigned bits.
        auto conv = [](uint16_t v) { return uint16_t(std::min((unsigned(v) * 65535u + 16384u) / 32768u, 65535u)); };
        for (long x = 0; x < w; ++x) {
          out[4 * x] = conv(in[x].red);
          out[4 * x + 1] = conv(in[x].green);
          out[4 * x + 2] = conv(in[x].blue);
          out[4 * x + 3] = conv(in[x].alpha);
        }
      }
      ciFormat = kCIFormatRGBA16;
      break;
    case 32:
      for (long y = 0; y < h; ++y) {
        const auto* in = reinterpret_cast<const PF_PixelFloat*>(src + size_t(y) * rowBytes);
        auto* out = reinterpret_cast<float*>(pixels.data() + flipped(y));
        for (long x = 0; x < w; ++x) {
          // Floats pass unchanged, so values outside 0..1 survive.
          out[4 * x] = in[x].red;
          out[4 * x + 1] = in[x].green;
          out[4 * x + 2] = in[x].blue;
          out[4 * x + 3] = in[x].alpha;
        }
      }
      ciFormat = kCIFormatRGBAf;
      break;
    default:
      AELOGF("Bitdepth not supported: %ld", long(bitDepth));
      return nullptr;
  }
  auto image = CIImage::imageWithBitmapData(pixels.data(), pixels.size(), rowBytes, CGSize{double(w), double(h)},
                                            ciFormat, CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB));
  // An unscaled image skips the transform.
  if (image && (scale.width != 1 || scale.height != 1))
    image = image->imageByApplyingTransform(CGAffineTransformMakeScale(scale.width, scale.height));
  return image;
}

// ---------------------------------------------------------------------------------------------
// Pixel buffers and the exported helpers.

struct __CVPixelBuffer {
  size_t width = 0, height = 0, bytesPerRow = 0;
  std::vector<uint8_t> pixels;
  int locks = 0;
};

extern "C" {

size_t CVPixelBufferGetWidth(CVPixelBufferRef b) { return b ? b->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef b) { return b ? b->height : 0; }
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef b) { return b ? b->bytesPerRow : 0; }
// Locks nest, so each successful call needs an unlock of its own. The flags are ignored.
int32_t CVPixelBufferLockBaseAddress(CVPixelBufferRef b, uint64_t) {
  if (!b) return -6661;  // the platform's invalid-argument code
  ++b->locks;
  return 0;
}
int32_t CVPixelBufferUnlockBaseAddress(CVPixelBufferRef b, uint64_t) {
  // An unlock without a matching lock is an error and leaves the count at zero.
  if (!b || b->locks == 0) return -6661;
  --b->locks;
  return 0;
}
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef b) { return b && b->locks > 0 ? b->pixels.data() : nullptr; }
// There is no reference count: this frees the buffer at once, so it must be called once per
// buffer. Null is allowed.
void CVPixelBufferRelease(CVPixelBufferRef b) { delete b; }

// Takes over reuse whatever happens: it is returned, replaced or, on failure, released. The caller
// must therefore drop the old pointer and keep only the result, which may be null. The returned
// buffer is already unlocked.
CVPixelBufferRef CreateCVImage(PF_LayerDef* frame, CVPixelBufferRef reuse, CGRectD region) {
  if (!frame || !frame->data || frame->width <= 0) {
    AELOG("Bad bounding in 'CreateCVImage'");
    CVPixelBufferRelease(reuse);
    return nullptr;
  }
  // The pixel size is derived, not passed in. Integer division absorbs row padding smaller than
  // width bytes: 416 bytes for 100 pixels still give 4.
  const long bpp = frame->rowbytes / frame->width;
  if (region.x < 0 || region.y < 0) {
    AELOG("Bad origin in 'CreateCVImage'");
    CVPixelBufferRelease(reuse);
    return nullptr;
  }
  const long x0 = long(region.x), y0 = long(region.y), w = long(region.width), h = long(region.height);
  if (w <= 0 || h <= 0 || region.x + region.width > frame->width || region.y + region.height > frame->height ||
      (bpp != 4 && bpp != 8 && bpp != 16)) {
    AELOG("Bad bounding in 'CreateCVImage'");
    CVPixelBufferRelease(reuse);
    return nullptr;
  }
  CVPixelBufferRef buffer = reuse;
  if (!buffer || buffer->width != size_t(w) || buffer->height != size_t(h) ||
      buffer->bytesPerRow != size_t(frame->rowbytes)) {
    CVPixelBufferRelease(reuse);
    buffer = new (std::nothrow) __CVPixelBuffer;
    if (!buffer) return nullptr;
    buffer->width = size_t(w);
    buffer->height = size_t(h);
    buffer->bytesPerRow = size_t(w) * 4;
    try {
      buffer->pixels.resize(buffer->bytesPerRow * size_t(h));
    } catch (const std::bad_alloc&) {
      delete buffer;
      return nullptr;
    }
  }
  // The base address is null for an unlocked buffer, so the lock has to come before the pointer is
  // fetched.
  if (CVPixelBufferLockBaseAddress(buffer, 0) != 0) {
    CVPixelBufferRelease(buffer);
    return nullptr;
  }
  auto* dstBase = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const auto* srcBase = static_cast<const uint8_t*>(frame->data);
  for (long y = 0; y < h; ++y) {
    const uint8_t* row = srcBase + size_t(y0 + y) * size_t(frame->rowbytes) + size_t(x0 * bpp);
    uint8_t* out = dstBase + size_t(y) * buffer->bytesPerRow;
    for (long x = 0; x < w; ++x, out += 4) {
      if (bpp == 4) {
        // 8-bit pixels keep their alpha; the two deeper formats below are written as opaque.
        std::memcpy(out, row + 4 * x, 4);
      } else if (bpp == 8) {
        const auto* p = reinterpret_cast<const PF_Pixel16*>(row) + x;
        // The shift divides by 32768, the host's white, and rounds down: 32768 gives 255 and 16384
        // gives 127. Larger inputs are capped at 255.
        auto to8 = [](uint16_t v) { return uint8_t(std::min((unsigned(v) * 255u) >> 15, 255u)); };
        out[0] = 255, out[1] = to8(p->red), out[2] = to8(p->green), out[3] = to8(p->blue);
      } else {
        // Values outside 0..1 are clamped: an unclamped truncation would wrap around.
        const auto* p = reinterpret_cast<const PF_PixelFloat*>(row) + x;
        // NaN is turned into 0 first, because clamp would let it through and its conversion to an
        // integer is undefined. 0.5 gives 127.
        auto to8 = [](float v) { return uint8_t(std::trunc(std::clamp(std::isnan(v) ? 0.f : v, 0.f, 1.f) * 255.f)); };
        out[0] = 255, out[1] = to8(p->red), out[2] = to8(p->green), out[3] = to8(p->blue);
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return buffer;
}

// Null and inverted rectangles count as empty too.
bool IsEmptyRect(const PF_LRect* r) { return !r || r->left >= r->right || r->top >= r->bottom; }

void UnionLRect(const PF_LRect* src, PF_LRect* dst) {
  if (!src || !dst) return;
  // An empty dst is replaced, not merged, or its corner would stretch the result: 0,0,0,0 with
  // 10,10,20,20 gives 10,10,20,20 and not 0,0,20,20. An empty src leaves a filled dst alone.
  if (IsEmptyRect(dst)) {
    *dst = *src;
  } else if (!IsEmptyRect(src)) {
    dst->left = std::min(dst->left, src->left);
    dst->top = std::min(dst->top, src->top);
    dst->right = std::max(dst->right, src->right);
    dst->bottom = std::max(dst->bottom, src->bottom);
  }
}

}  // extern "C"

// A Core Image image as float pixels for a composition input, in the generic RGB encoding the frame had.
std::shared_ptr<qc::QCImage> ComQuenlarAEUtils::compositionImage(const CIImageRef& image) {
  if (!image) return nullptr;
  const CGRect e = image->extent();
  const int w = int(std::lround(e.size.width)), h = int(std::lround(e.size.height));
  // An extent that rounds to zero in either direction gives no image.
  if (w <= 0 || h <= 0) return nullptr;
  auto encoded = image->imageByColorMatchingWorkingSpaceToColorSpace(CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB));
  // Four floats per pixel without row padding: 100 by 50 pixels need 20000 floats.
  std::vector<float> px(size_t(w) * size_t(h) * 4);
  // Rendering starts at the extent's own origin, since an image's extent need not begin at 0,0.
  encoded->render(CIIntRect{int(std::lround(e.origin.x)), int(std::lround(e.origin.y)), w, h}, px.data(), ptrdiff_t(w) * 4);
  return qc::QCImage::withPixels(w, h, std::move(px));
}

