// Contexts: rendering into bitmap data and drawing into the frame buffer of a GL context.
#include "Internal.h"

#include "gl/CGL.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace ciimpl;

namespace {
// Splits the value into its sign bit and magnitude, then takes one of four paths: NaN, infinity,
// subnormal or normal. For 1.0f, frexp gives m = 0.5 and e = 1, so mant is 0, ex is 15 and the
// result is 0x3c00.
uint16_t toHalf(float f) {
  // Round to nearest half-precision value (IEEE 754 binary16).
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t s = (x >> 16) & 0x8000;
  float a = std::fabs(f);
  if (std::isnan(f)) return uint16_t(s | 0x7e00);
  // The largest finite half is 65504 and the next step would be 65536, so 65520 is the midpoint
  // from which values round to infinity. This also keeps ex at 30 or below further down.
  if (a >= 65520.0f) return uint16_t(s | 0x7c00);
  // Below 2^-14 the result is a plain count of 2^-24 units. If rounding reaches 1024, the bits
  // become 0x0400, which is already the smallest normal value, so no carry step is needed.
  if (a < 6.103515625e-05f) return uint16_t(s | uint32_t(std::lround(a * 16777216.0f)));
  int e;
  // frexp returns m in [0.5, 1), so m * 2 lies in [1, 2) and the true exponent is e - 1.
  float m = std::frexp(a, &e);
  uint32_t mant = uint32_t(std::lround((m * 2 - 1) * 1024));
  uint32_t ex = uint32_t(e - 1 + 15);
  // Rounding can fill the mantissa: 1.9999 gives 1024, which must become mantissa 0 with the next
  // exponent, or 2.0. Otherwise the extra bit would be OR-ed into the exponent field.
  if (mant == 1024) mant = 0, ++ex;
  return uint16_t(s | (ex << 10) | mant);
}
// Clamping comes before scaling so that values outside 0 to 1 saturate instead of wrapping in the
// narrow integer. Halves round away from zero, so 0.5 becomes 127.5 and then 128.
inline uint8_t to8(float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }
inline uint16_t to16(float v) { return uint16_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f)); }
}  // namespace

// A missing key, or a value that is not a colour space, leaves output_ null.
std::shared_ptr<CIContext> CIContext::contextWithOptions(const CIDictionary& options) {
  auto c = std::make_shared<CIContext>();
  c->output_ = options(kCIContextOutputColorSpace).colorSpace();
  return c;
}

// The GL context pointer is stored without a retain here, so it must stay valid for as long as
// drawing or texture uploads may use it.
std::shared_ptr<CIContext> CIContext::contextWithCGLContext(void* cglContext, void* pixelFormat, CGColorSpaceRef colorSpace,
                                                            const CIDictionary& options) {
  if (!cglContext) return nullptr;
  auto c = std::make_shared<CIContext>();
  c->cgl_ = cglContext;
  c->output_ = std::move(colorSpace);
  return c;
}

// Renders in horizontal strips handed to parallelFor. Each strip has its own tile and writes its
// own bitmap rows, so no locking is needed. The first bitmap row holds the lowest y of the
// rounded-out bounds, and the caller must supply rowBytes for each row.
bool CIContext::render(const CIImageRef& image, void* bitmap, ptrdiff_t rowBytes, const CGRect& bounds, CIFormat format,
                       const CGColorSpaceRef& colorSpace) const {
  size_t bpp = CIFormatBytesPerPixel(format);
  if (!image || !bitmap || bpp == 0 || bounds.isNull() || bounds.isInfinite()) return false;
  CIIntRect r = roundOut(bounds);
  // Negative row strides fail here too, since rowBytes must cover a full row of pixels. The area
  // is computed in double so that a huge rectangle cannot overflow int before it meets the limit.
  if (r.empty() || rowBytes < ptrdiff_t(size_t(r.w) * bpp) || double(r.w) * r.h > 4.0e8) return false;
  int strip = ciimpl::stripRows(r);
  // Rounds up so that a partial last strip is counted: 100 rows in strips of 64 give 2 strips, and
  // the min below cuts the second to 36 rows.
  int count = (r.h + strip - 1) / strip;
  parallelFor(count, [&](int k) {
    int y0 = r.y + k * strip, h = std::min(strip, r.y + r.h - y0);
    Tile t({r.x, y0, r.w, h});
    image->render(t.rect, t.data(), t.stride());
    // Conversion runs on floats before any packing, so integer formats are quantised in the
    // destination space.
    convertPixels(t.data(), size_t(r.w) * size_t(h), nullptr, colorSpace);
    for (int j = 0; j < h; ++j) {
      uint8_t* d = static_cast<uint8_t*>(bitmap) + ptrdiff_t(y0 - r.y + j) * rowBytes;
      const float* s = t.data() + ptrdiff_t(j) * t.stride();
      for (int i = 0; i < r.w; ++i, s += 4) {
        switch (format) {
          case kCIFormatRGBAf: std::memcpy(d + i * 16, s, 16); break;
          case kCIFormatRGBA8:
            for (int c = 0; c < 4; ++c) d[i * 4 + c] = to8(s[c]);
            break;
          case kCIFormatARGB8:
            d[i * 4] = to8(s[3]);
            for (int c = 0; c < 3; ++c) d[i * 4 + 1 + c] = to8(s[c]);
            break;
          case kCIFormatBGRA8:
            d[i * 4] = to8(s[2]), d[i * 4 + 1] = to8(s[1]), d[i * 4 + 2] = to8(s[0]), d[i * 4 + 3] = to8(s[3]);
            break;
          case kCIFormatRGBA16:
            for (int c = 0; c < 4; ++c) {
              uint16_t v = to16(s[c]);
              // memcpy is used because nothing requires the bitmap or its stride to be aligned for
              // 16-bit stores.
              std::memcpy(d + i * 8 + c * 2, &v, 2);
            }
            break;
          case kCIFormatRGBAh:
            for (int c = 0; c < 4; ++c) {
              uint16_t v = toHalf(s[c]);
              std::memcpy(d + i * 8 + c * 2, &v, 2);
            }
            break;
        }
      }
    }
  });
  return true;
}

// Returns tightly packed rows of four floats, 16 bytes per pixel. An empty vector is the failure
// result, which both GL paths test for.
std::vector<float> CIContext::renderRGBAf(const CIImageRef& image, const CGRect& bounds, const CGColorSpaceRef& colorSpace) const {
  CIIntRect r = roundOut(bounds);
  if (!image || r.empty()) return {};
  std::vector<float> out(size_t(r.w) * size_t(r.h) * 4);
  if (!render(image, out.data(), ptrdiff_t(r.w) * 16, bounds, kCIFormatRGBAf, colorSpace)) return {};
  return out;
}

// Renders on the CPU first, then uploads into the texture's existing level 0 storage at (0, 0),
// which must be large enough. Without a stored GL context it uses whichever one is current on the
// calling thread.
bool CIContext::renderToTexture(const CIImageRef& image, unsigned texture, unsigned target, const CGRect& bounds,
                                const CGColorSpaceRef& colorSpace) const {
  CIIntRect r = roundOut(bounds);
  if (!image || r.empty() || texture == 0) return false;
  std::vector<float> px = renderRGBAf(image, bounds, colorSpace);
  if (px.empty()) return false;
  std::unique_ptr<cgl::ContextScope> scope;
  if (cgl_) {
    scope = std::make_unique<cgl::ContextScope>(static_cast<CGLContextObj>(cgl_));
    if (!scope->ok()) return false;
  } else if (!CGLGetCurrentContext()) {
    return false;
  }
  // GL errors stay recorded until read, so old ones are drained to make the final check report on
  // this upload.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLenum query = target == GL_TEXTURE_RECTANGLE ? GL_TEXTURE_BINDING_RECTANGLE : GL_TEXTURE_BINDING_2D;
  GLint previous = 0;
  glGetIntegerv(query, &previous);
  glBindTexture(target, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(target, 0, 0, 0, r.w, r.h, GL_RGBA, GL_FLOAT, px.data());
  glBindTexture(target, GLuint(previous));
  return glGetError() == GL_NO_ERROR;
}

// Draws through a temporary texture: the source area is rendered in the output_ space, uploaded,
// and stretched over inRect as one blended quad.
bool CIContext::drawImage(const CIImageRef& image, const CGRect& inRect, const CGRect& fromRect) const {
  if (!cgl_ || !image) return false;
  CIIntRect src = roundOut(fromRect);
  if (src.empty() || inRect.isEmpty() || inRect.isInfinite()) return false;
  std::vector<float> px = renderRGBAf(image, toRect(src), output_);
  if (px.empty()) return false;
  cgl::ContextScope scope(static_cast<CGLContextObj>(cgl_));
  if (!scope.ok()) return false;
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  // Pushed before any bind or enable so that the pop restores the caller's texture binding,
  // blending and matrix mode. Matrix contents are not part of the attribute stack, hence the
  // separate matrix pushes.
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Edge clamping stops linear filtering from mixing in texels from the opposite side at the
  // quad's borders.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, src.w, src.h, 0, GL_RGBA, GL_FLOAT, px.data());
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  // Makes one unit equal one viewport pixel with the origin at the lower left, which is the space
  // inRect is given in.
  glOrtho(0, viewport[2], 0, viewport[3], -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  // The source factor is GL_ONE because colours are already multiplied by alpha; using source
  // alpha would darken translucent pixels twice.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  glBegin(GL_QUADS);
  // Texture row 0 holds the lowest y, so t = 0 goes with minY and the image is drawn without a
  // flip.
  glTexCoord2f(0, 0), glVertex2d(inRect.minX(), inRect.minY());
  glTexCoord2f(1, 0), glVertex2d(inRect.maxX(), inRect.minY());
  glTexCoord2f(1, 1), glVertex2d(inRect.maxX(), inRect.maxY());
  glTexCoord2f(0, 1), glVertex2d(inRect.minX(), inRect.maxY());
  glEnd();
  // The modelview stack is still selected here, so it is popped first; the projection pop needs a
  // mode switch.
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopAttrib();
  glDeleteTextures(1, &tex);
  glFlush();
  return glGetError() == GL_NO_ERROR;
}
