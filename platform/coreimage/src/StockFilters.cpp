// The built-in filters the system asks for by name.
#include "Internal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <list>

using namespace ciimpl;

namespace {

// One declared input: its key and the attribute dictionary that customAttributes publishes. A
// default stored in there is what setDefaults applies.
struct Input {
  std::string key;
  CIDictionary attrs;
};

using OutputFn = std::function<CIImageRef(const CIDictionary&)>;

// One class serves all the built-in filters: the inputs and the output function come from a shared
// Definition, while each instance has its own values. The two pointers are not owned and must
// outlive the filter.
class StockFilter final : public CIFilter {
 public:
  StockFilter(const std::vector<Input>* inputs, const OutputFn* out) : inputs_(inputs), out_(out) {}
  // Runs the output function on the current values at each call, so changed inputs take effect the
  // next time. Standard exceptions are logged and become a null image.
  CIImageRef outputImage() override {
    try {
      return (*out_)(values_);
    } catch (const std::exception& e) {
      CILog(name() + ": " + e.what());
      return nullptr;
    }
  }
  CIDictionary customAttributes() const override {
    CIDictionary d;
    for (auto& in : *inputs_) d[in.key] = CIValue(in.attrs);
    return d;
  }
  // Replaces the base version because not every built-in has an input image; the generators list
  // only what they declare, in that order.
  std::vector<std::string> declaredInputKeys() const override {
    std::vector<std::string> k;
    for (auto& in : *inputs_) k.push_back(in.key);
    return k;
  }

 private:
  const std::vector<Input>* inputs_;
  const OutputFn* out_;
};

// Registered definitions live for the life of the process.
struct Definition {
  std::vector<Input> inputs;
  OutputFn out;
};
// A list rather than a vector: adding an element never moves the others, so the pointers that
// define hands to the factories stay valid.
std::list<Definition>& definitions() {
  static std::list<Definition> d;
  return d;
}

// Stores the definition first, then registers a factory that captures only pointers to it. Every
// filter the factory makes starts with its declared defaults set.
void define(const std::string& name, std::vector<std::string> categories, std::vector<Input> inputs, OutputFn fn) {
  definitions().push_back({std::move(inputs), std::move(fn)});
  auto* in = &definitions().back().inputs;
  auto* out = &definitions().back().out;
  categories.push_back(kCICategoryBuiltIn);
  // The display name drops the first two characters, so "CIGaussianBlur" becomes "GaussianBlur".
  // Names passed in must have at least two.
  CIDictionary cls{{kCIAttributeFilterDisplayName, CIValue(name.substr(2))},
                   {kCIAttributeFilterCategories, CIValue(categories)}};
  CIFilter::registerFilterName(
      name,
      [in, out] {
        auto f = std::make_shared<StockFilter>(in, out);
        f->setDefaults();
        return f;
      },
      cls);
}

// Carries no default, so the image stays unset until the caller provides one, and the output
// functions have to handle its absence.
Input image(const std::string& key) { return {key, {{kCIAttributeType, CIValue(kCIAttributeTypeImage)}, {kCIAttributeClass, CIValue("CIImage")}}}; }
Input scalar(const std::string& key, double def, const char* type = kCIAttributeTypeScalar) {
  return {key, {{kCIAttributeType, CIValue(type)}, {kCIAttributeDefault, CIValue(def)}, {kCIAttributeClass, CIValue("NSNumber")}}};
}
Input vector(const std::string& key, CIVector def, const char* type = kCIAttributeTypePosition) {
  return {key, {{kCIAttributeType, CIValue(type)}, {kCIAttributeDefault, CIValue(def)}, {kCIAttributeClass, CIValue("CIVector")}}};
}
Input color(const std::string& key, CIColor def) {
  return {key, {{kCIAttributeType, CIValue(kCIAttributeTypeColor)}, {kCIAttributeDefault, CIValue(def)}, {kCIAttributeClass, CIValue("CIColor")}}};
}
Input object(const std::string& key, const char* cls) { return {key, {{kCIAttributeClass, CIValue(cls)}}}; }

CIVec4 vecOf(const CIValue& v, CIVec4 fallback) {
  if (auto x = v.vector())
    return {float(x->valueAtIndex(0)), float(x->valueAtIndex(1)), float(x->valueAtIndex(2)), float(x->valueAtIndex(3))};
  return fallback;
}
// Colours leave here premultiplied and in the working space, ready to mix with sampled pixels.
CIVec4 colorOf(const CIValue& v, CIVec4 fallback) {
  if (auto c = v.color()) return c->premultipliedWorking();
  return fallback;
}

// Two images combined pixel by pixel.
template <class F>
OutputFn binary(F f) {
  // Without either image there is no output. The pixel function f sees premultiplied pixels, and
  // the result covers the union of both extents.
  return [f](const CIDictionary& v) -> CIImageRef {
    CIImageRef s = v(kCIInputImageKey).image(), b = v(kCIInputBackgroundImageKey).image();
    if (!s || !b) return nullptr;
    CIKernelFunction fn = [f](const CIKernelRow& row) {
      const CIKernelSampler &S = row.sampler(0), &B = row.sampler(1);
      for (int i = 0; i < row.width; ++i) {
        CIVec2 p = row.destCoord(i);
        row.out[i] = f(S.nearest(p), B.nearest(p));
      }
    };
    // Nearest sampling reads one source pixel per output pixel, so no interpolation softens the
    // images.
    auto ns = CISampler::samplerWithImage(s, {{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}});
    auto nb = CISampler::samplerWithImage(b, {{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}});
    return applyPixelKernel(CGRectUnion(s->extent(), b->extent()), fn, {ns, nb});
  };
}

// Separable blend modes: blend(cb, cs) on unpremultiplied colour, composited over the background.
template <class F>
OutputFn blendMode(F blend) {
  return binary([blend](CIVec4 s, CIVec4 b) {
    // The blend function needs straight colour, while the sums below work on the premultiplied
    // values. Take source 0.5 at alpha 0.5 (premultiplied 0.25) over an opaque 0.8 with screen:
    // blend gives 0.9, and the result is 0 * 0.25 + 0.5 * 0.8 + 0.5 * 0.9 = 0.85 with alpha 1.
    CIVec4 us = unpremultiply(s), ub = unpremultiply(b), o;
    for (int c = 0; c < 3; ++c)
      o[c] = (1 - b.a) * s[c] + (1 - s.a) * b[c] + s.a * b.a * blend(ub[c], us[c]);
    o.a = s.a + b.a - s.a * b.a;
    return o;
  });
}

// One image mapped pixel by pixel (unpremultiplied colour in, unpremultiplied colour out).
template <class Make>
OutputFn unary(Make make) {
  return [make](const CIDictionary& v) -> CIImageRef {
    CIImageRef s = v(kCIInputImageKey).image();
    if (!s) return nullptr;
    // The parameters are read once here, when the image is built. The kernel keeps the resulting
    // function, so later changes to the filter do not alter an image already returned.
    auto f = make(v);
    CIKernelFunction fn = [f](const CIKernelRow& row) {
      const CIKernelSampler& S = row.sampler(0);
      for (int i = 0; i < row.width; ++i) row.out[i] = premultiply(f(unpremultiply(S.nearest(row.destCoord(i)))));
    };
    auto ns = CISampler::samplerWithImage(s, {{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}});
    return applyPixelKernel(s->extent(), fn, {ns});
  };
}

// Mixes the bits of x so that neighbouring inputs give unrelated outputs. It depends on nothing
// but x, and the unsigned products wrap by definition.
inline uint32_t hash32(uint32_t x) {
  x ^= x >> 16, x *= 0x7feb352dU, x ^= x >> 15, x *= 0x846ca68bU, x ^= x >> 16;
  return x;
}

// 3x3 homography mapping the unit square corners (0,0),(1,0),(1,1),(0,1) to the given points.
void squareToQuad(const CGPoint q[4], double H[9]) {
  double x0 = q[0].x, y0 = q[0].y, x1 = q[1].x, y1 = q[1].y, x2 = q[2].x, y2 = q[2].y, x3 = q[3].x, y3 = q[3].y;
  // These sums are zero exactly when the quad is a parallelogram; g and h then stay 0 and the map
  // is affine.
  double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
  double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  double g = 0, h = 0;
  double den = dx1 * dy2 - dx2 * dy1;
  if ((sx != 0 || sy != 0) && den != 0) {
    // For the corners (0,0), (2,0), (1,1), (0,1): sx = -1, sy = 0 and den = -1, which gives g = 0
    // and h = 1. The point (1,1) then maps to (2/2, 2/2) = (1,1), as asked.
    g = (sx * dy2 - dx2 * sy) / den;
    h = (dx1 * sy - sx * dy1) / den;
  }
  // Row-major: the first two rows give x and y before the division, the third gives the divisor.
  // At (1,0) x is (x1 + g * x1) / (1 + g) = x1.
  double M[9] = {x1 - x0 + g * x1, x3 - x0 + h * x3, x0, y1 - y0 + g * y1, y3 - y0 + h * y3, y0, g, h, 1};
  std::memcpy(H, M, sizeof(M));
}

// Divides the matrix of cofactors by the determinant. Returns false and leaves out untouched when
// the matrix is singular or nearly so.
bool invert3(const double m[9], double out[9]) {
  double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  double det = a * A + b * B + c * C;
  // Written as a negated comparison so that a NaN determinant is rejected as well.
  if (!(std::fabs(det) > 1e-15) || !std::isfinite(det)) return false;
  // Collected in a local array first, so out may be the same array as m.
  double r[9] = {A, -(b * i - c * h), b * f - c * e, B, a * i - c * g, -(a * f - c * d), C, -(a * h - b * g), a * e - b * d};
  for (int k = 0; k < 9; ++k) out[k] = r[k] / det;
  return true;
}

// Computes a * b, which applies b first and then a. Since out is written while a and b are still
// being read, it must be a different array from both.
void mul3(const double a[9], const double b[9], double out[9]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

// Looks each pixel's straight colour up in an n * n * n table of RGBA floats and interpolates
// between the eight nearest entries. With a colour space given, both the lookup and its result are
// in that space; null means the working space.
CIImageRef colorCube(const CIDictionary& v, const CGColorSpaceRef& space) {
  CIImageRef s = v(kCIInputImageKey).image();
  if (!s) return nullptr;
  int n = int(v("inputCubeDimension").number(2));
  CIDataRef data = v("inputCubeData").data();
  // The size must match exactly, at 16 bytes an entry: n = 2 needs 8 * 16 = 128 bytes. The limit
  // on n is tested first, which also keeps the product small.
  if (n < 2 || n > 256 || !data || data->size() != size_t(n) * n * n * 16) {
    CILog("CIColorCube: cube data does not hold inputCubeDimension^3 RGBA float entries");
    return nullptr;
  }
  // The kernel shares ownership of this copy, so it can run after the caller's data is gone.
  auto table = std::make_shared<std::vector<float>>(size_t(n) * n * n * 4);
  std::memcpy(table->data(), data->data(), data->size());
  CIKernelFunction fn = [table, n](const CIKernelRow& row) {
    const CIKernelSampler& S = row.sampler(0);
    const float* t = table->data();
    // Red varies fastest, then green, then blue. With n = 2, entry (1,0,1) starts at float (4 + 0
    // + 1) * 4 = 20.
    auto at = [&](int r, int g, int b) { return t + (size_t(b) * n * n + size_t(g) * n + size_t(r)) * 4; };
    for (int i = 0; i < row.width; ++i) {
      CIVec4 c = unpremultiply(S.nearest(row.destCoord(i)));
      float p[3];
      int lo[3], hi[3];
      for (int k = 0; k < 3; ++k) {
        float x = std::clamp(c[k], 0.0f, 1.0f) * float(n - 1);
        // With n = 3, a channel of 0.75 gives x = 1.5: entries 1 and 2, half way between. At 1.0,
        // x = 2 and both indices are 2, so the lookup does not run past the table.
        lo[k] = std::min(int(x), n - 1), hi[k] = std::min(lo[k] + 1, n - 1), p[k] = x - float(lo[k]);
      }
      CIVec4 o;
      for (int ch = 0; ch < 4; ++ch) {
        // Interpolates along red on the four edges of the cell, then along green, then along blue.
        float c00 = at(lo[0], lo[1], lo[2])[ch] + (at(hi[0], lo[1], lo[2])[ch] - at(lo[0], lo[1], lo[2])[ch]) * p[0];
        float c10 = at(lo[0], hi[1], lo[2])[ch] + (at(hi[0], hi[1], lo[2])[ch] - at(lo[0], hi[1], lo[2])[ch]) * p[0];
        float c01 = at(lo[0], lo[1], hi[2])[ch] + (at(hi[0], lo[1], hi[2])[ch] - at(lo[0], lo[1], hi[2])[ch]) * p[0];
        float c11 = at(lo[0], hi[1], hi[2])[ch] + (at(hi[0], hi[1], hi[2])[ch] - at(lo[0], hi[1], hi[2])[ch]) * p[0];
        float c0 = c00 + (c10 - c00) * p[1], c1 = c01 + (c11 - c01) * p[1];
        o[ch] = c0 + (c1 - c0) * p[2];
      }
      // The table's alpha scales the pixel's own, so transparent pixels stay transparent.
      o.a *= c.a;
      row.out[i] = premultiply(o);
    }
  };
  auto ns = CISampler::samplerWithImage(s, {{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)},
                                            {kCISamplerColorSpace, CIValue(space)}});
  return applyPixelKernel(s->extent(), fn, {ns}, nullptr, space);
}

}  // namespace

namespace ciimpl {

// Called through ensureStock, once, before the first filter lookup. The number and order of a
// kernel's samplers must match the indices used in its code, as nothing in these definitions ties
// the two together.
void registerStockFilters() {
  const char* composite = "CICategoryCompositeOperation";
  // Builds a new vector on each call because define takes its inputs by value and moves them into
  // the definition.
  auto two = [] { return std::vector<Input>{image(kCIInputImageKey), image(kCIInputBackgroundImageKey)}; };

  // Works directly on premultiplied pixels: the background shows through by what the source's
  // alpha leaves free.
  define("CISourceOverCompositing", {composite}, two(), binary([](CIVec4 s, CIVec4 b) { return s + b * (1 - s.a); }));
  define("CIAdditionCompositing", {composite}, two(), binary([](CIVec4 s, CIVec4 b) { return s + b; }));
  define("CIMultiplyCompositing", {composite}, two(), binary([](CIVec4 s, CIVec4 b) { return s * b; }));
  // Takes the larger value of each channel, alpha included, on premultiplied pixels.
  // CILightenBlendMode below compares straight colours instead and composites with alpha.
  define("CIMaximumCompositing", {composite}, two(), binary([](CIVec4 s, CIVec4 b) {
           return CIVec4{std::max(s.r, b.r), std::max(s.g, b.g), std::max(s.b, b.b), std::max(s.a, b.a)};
         }));
  define("CIMinimumCompositing", {composite}, two(), binary([](CIVec4 s, CIVec4 b) {
           return CIVec4{std::min(s.r, b.r), std::min(s.g, b.g), std::min(s.b, b.b), std::min(s.a, b.a)};
         }));
  define("CILightenBlendMode", {composite}, two(), blendMode([](float cb, float cs) { return std::max(cb, cs); }));
  define("CIDarkenBlendMode", {composite}, two(), blendMode([](float cb, float cs) { return std::min(cb, cs); }));
  define("CIScreenBlendMode", {composite}, two(), blendMode([](float cb, float cs) { return cb + cs - cb * cs; }));
  define("CIDifferenceBlendMode", {composite}, two(), blendMode([](float cb, float cs) { return std::fabs(cb - cs); }));
  // Background minus source, as in the common editors' "Subtract".
  define("CISubtractBlendMode", {composite}, two(), blendMode([](float cb, float cs) { return cb - cs; }));
  // The test order matters: a black background stays black even under a full source, and the
  // second test keeps the divisor above zero. Background 0.3 with source 0.5 gives 0.3 / 0.5 =
  // 0.6.
  define("CIColorDodgeBlendMode", {composite}, two(), blendMode([](float cb, float cs) {
           if (cb <= 0) return 0.0f;
           if (cs >= 1) return 1.0f;
           return std::min(1.0f, cb / (1 - cs));
         }));
  // The mirror of dodge: a white background stays white, and a source of 0 is caught before the
  // division. Background 0.6 with source 0.5 gives 1 - 0.4 / 0.5 = 0.2.
  define("CIColorBurnBlendMode", {composite}, two(), blendMode([](float cb, float cs) {
           if (cb >= 1) return 1.0f;
           if (cs <= 0) return 0.0f;
           return 1 - std::min(1.0f, (1 - cb) / cs);
         }));

  define("CIBlendWithMask", {composite},
         {image(kCIInputImageKey), image(kCIInputBackgroundImageKey), image(kCIInputMaskImageKey)},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image(), b = v(kCIInputBackgroundImageKey).image(),
                      m = v(kCIInputMaskImageKey).image();
           if (!s) return nullptr;
           // Only the input image is required. A missing background or mask is replaced by an
           // empty image, so the kernel can count on three samplers.
           if (!b) b = CIImage::emptyImage();
           if (!m) m = CIImage::emptyImage();
           CIKernelFunction fn = [](const CIKernelRow& row) {
             const CIKernelSampler &S = row.sampler(0), &B = row.sampler(1), &M = row.sampler(2);
             for (int i = 0; i < row.width; ++i) {
               CIVec2 p = row.destCoord(i);
               float k = M.nearest(p).g;  // the mask is the green channel
               // A mask value of 0 selects the background and 1 the input. Mixing premultiplied
               // pixels blends alpha along with colour.
               row.out[i] = mix(B.nearest(p), S.nearest(p), k);
             }
           };
           CIDictionary near{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}};
           return applyPixelKernel(CGRectUnion(s->extent(), b->extent()), fn,
                                   {CISampler::samplerWithImage(s, near), CISampler::samplerWithImage(b, near),
                                    CISampler::samplerWithImage(m, near)});
         });

  define("CIColorClamp", {kCICategoryColorAdjustment},
         {image(kCIInputImageKey), vector("inputMinComponents", CIVector(0, 0, 0, 0), kCIAttributeTypeOffset),
          vector("inputMaxComponents", CIVector(1, 1, 1, 1), kCIAttributeTypeOffset)},
         unary([](const CIDictionary& v) {
           CIVec4 lo = vecOf(v("inputMinComponents"), {0, 0, 0, 0}), hi = vecOf(v("inputMaxComponents"), {1, 1, 1, 1});
           return [lo, hi](CIVec4 c) {
             // std::clamp requires low <= high, so the upper bound is raised when the two are
             // crossed: a minimum of 0.8 with a maximum of 0.2 turns every value into 0.8. Alpha
             // is clamped too, and colour is straight at this point.
             for (int k = 0; k < 4; ++k) c[k] = std::clamp(c[k], lo[k], std::max(lo[k], hi[k]));
             return c;
           };
         }));

  define("CIColorMatrix", {kCICategoryColorAdjustment},
         {image(kCIInputImageKey), vector("inputRVector", CIVector(1, 0, 0, 0), kCIAttributeTypeOffset),
          vector("inputGVector", CIVector(0, 1, 0, 0), kCIAttributeTypeOffset),
          vector("inputBVector", CIVector(0, 0, 1, 0), kCIAttributeTypeOffset),
          vector("inputAVector", CIVector(0, 0, 0, 1), kCIAttributeTypeOffset),
          vector("inputBiasVector", CIVector(0, 0, 0, 0), kCIAttributeTypeOffset)},
         unary([](const CIDictionary& v) {
           // Each vector holds the weights of one output channel. The red vector (0, 1, 0, 0), for
           // example, copies green into red.
           CIVec4 m[4] = {vecOf(v("inputRVector"), {1, 0, 0, 0}), vecOf(v("inputGVector"), {0, 1, 0, 0}),
                          vecOf(v("inputBVector"), {0, 0, 1, 0}), vecOf(v("inputAVector"), {0, 0, 0, 1})};
           CIVec4 bias = vecOf(v("inputBiasVector"), {0, 0, 0, 0});
           // Writes to a separate o, since every output channel needs the original c. The result
           // is not clamped.
           return [=](CIVec4 c) {
             CIVec4 o;
             for (int k = 0; k < 4; ++k) o[k] = m[k].r * c.r + m[k].g * c.g + m[k].b * c.b + m[k].a * c.a + bias[k];
             return o;
           };
         }));

  define("CIColorControls", {kCICategoryColorAdjustment},
         {image(kCIInputImageKey), scalar("inputSaturation", 1), scalar("inputBrightness", 0), scalar("inputContrast", 1)},
         unary([](const CIDictionary& v) {
           float sat = float(v("inputSaturation").number(1)), bri = float(v("inputBrightness").number(0)),
                 con = float(v("inputContrast").number(1));
           return [=](CIVec4 c) {
             float y = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
             // Saturation scales the distance from the luminance y, brightness is added next, and
             // contrast stretches about 0.5. A grey of 0.8 with brightness 0.1 and contrast 2
             // becomes (0.9 - 0.5) * 2 + 0.5 = 1.3, which is not clamped.
             for (int k = 0; k < 3; ++k) c[k] = ((y + (c[k] - y) * sat + bri) - 0.5f) * con + 0.5f;
             return c;
           };
         }));

  define("CIGammaAdjust", {kCICategoryColorAdjustment}, {image(kCIInputImageKey), scalar("inputPower", 1)},
         unary([](const CIDictionary& v) {
           float p = float(v("inputPower").number(1));
           return [p](CIVec4 c) {
             // The power is taken of the magnitude and the sign put back, because pow of a
             // negative base with a fractional exponent is NaN. With a power of 0.5, -0.25 becomes
             // -0.5.
             for (int k = 0; k < 3; ++k) c[k] = std::copysign(std::pow(std::fabs(c[k]), p), c[k]);
             return c;
           };
         }));

  define("CIHueAdjust", {kCICategoryColorAdjustment}, {image(kCIInputImageKey), scalar(kCIInputAngleKey, 0, kCIAttributeTypeAngle)},
         unary([](const CIDictionary& v) {
           // Rotation about the grey axis by the angle.
           double a = v(kCIInputAngleKey).number(0), cs = std::cos(a), sn = std::sin(a), k = (1 - cs) / 3, q = std::sqrt(1.0 / 3) * sn;
           // Every row adds up to cs + 3k = 1, so greys do not change. At 120 degrees cs = -0.5
           // and k = q = 0.5, which leaves a pure channel rotation: red (1,0,0) becomes green
           // (0,1,0).
           float m[9] = {float(cs + k), float(k - q), float(k + q), float(k + q), float(cs + k), float(k - q),
                         float(k - q), float(k + q), float(cs + k)};
           return [=](CIVec4 c) {
             return CIVec4{m[0] * c.r + m[1] * c.g + m[2] * c.b, m[3] * c.r + m[4] * c.g + m[5] * c.b,
                           m[6] * c.r + m[7] * c.g + m[8] * c.b, c.a};
           };
         }));

  // Multiplies colour by the (premultiplied, working-space) colour.
  define("CIWhitePointAdjust", {kCICategoryColorAdjustment}, {image(kCIInputImageKey), color(kCIInputColorKey, CIColor(1, 1, 1, 1))},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image();
           if (!s) return nullptr;
           CIColor c = v(kCIInputColorKey).color() ? *v(kCIInputColorKey).color() : CIColor(1, 1, 1, 1);
           CIKernelFunction fn = [](const CIKernelRow& row) {
             const CIKernelSampler& S = row.sampler(0);
             // Argument 1 is the colour passed after the sampler. It is the same for the whole
             // row, so it is fetched once outside the loop.
             CIVec4 w = row.vector(1);
             for (int i = 0; i < row.width; ++i) {
               CIVec4 p = S.nearest(row.destCoord(i));
               row.out[i] = {p.r * w.r, p.g * w.g, p.b * w.b, p.a};
             }
           };
           return applyPixelKernel(s->extent(), fn,
                                   {CISampler::samplerWithImage(s, {{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}}), c});
         });

  define("CIGaussianBlur", {"CICategoryBlur"}, {image(kCIInputImageKey), scalar(kCIInputRadiusKey, 10, kCIAttributeTypeDistance)},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image();
           if (!s) return nullptr;
           return gaussianBlur(s, v(kCIInputRadiusKey).number(10));
         });

  // Blurs each pixel with the radius scaled by the mask's green channel: blends between blur levels.
  define("CIMaskedVariableBlur", {"CICategoryBlur"},
         {image(kCIInputImageKey), image("inputMask"), scalar(kCIInputRadiusKey, 5, kCIAttributeTypeDistance)},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image(), m = v("inputMask").image();
           if (!s) return nullptr;
           // Without a mask, or with a radius that is not above zero (NaN included), the source is
           // returned unblurred.
           if (!m) return s;
           double r = v(kCIInputRadiusKey).number(5);
           if (!(r > 0)) return s;
           std::vector<CIValue> args;
           CIDictionary near{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}};
           args.push_back(CISampler::samplerWithImage(m, near));
           const int levels = 4;
           // Builds five versions with radii 0, r/4, r/2, 3r/4 and r. The mask is argument 0, so
           // version k is sampler k + 1.
           for (int k = 0; k <= levels; ++k)
             args.push_back(CISampler::samplerWithImage(k == 0 ? s : gaussianBlur(s, r * k / levels), near));
           CIKernelFunction fn = [](const CIKernelRow& row) {
             const CIKernelSampler& M = row.sampler(0);
             for (int i = 0; i < row.width; ++i) {
               CIVec2 p = row.destCoord(i);
               // A mask value of 0.6 gives t = 2.4 and lo = 2, which mixes samplers 3 and 4 (radii
               // r/2 and 3r/4) with weight 0.4.
               float t = std::clamp(M.nearest(p).g, 0.0f, 1.0f) * levels;
               // Capping lo at 3 covers a full mask: t = 4 then mixes samplers 4 and 5 with weight
               // 1, instead of asking for a sixth version.
               int lo = std::min(int(t), levels - 1);
               row.out[i] = mix(row.sampler(size_t(1 + lo)).nearest(p), row.sampler(size_t(2 + lo)).nearest(p), t - float(lo));
             }
           };
           return applyPixelKernel(s->extent(), fn, args);
         });

  define("CISharpenLuminance", {"CICategorySharpen"},
         {image(kCIInputImageKey), scalar("inputSharpness", 0.4), scalar(kCIInputRadiusKey, 1.69, kCIAttributeTypeDistance)},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image();
           if (!s) return nullptr;
           float k = float(v("inputSharpness").number(0.4));
           // The blurred copy gives the local average that each pixel is compared with below.
           CIImageRef blurred = gaussianBlur(s, v(kCIInputRadiusKey).number(1.69));
           CIKernelFunction fn = [k](const CIKernelRow& row) {
             const CIKernelSampler &S = row.sampler(0), &B = row.sampler(1);
             for (int i = 0; i < row.width; ++i) {
               CIVec2 p = row.destCoord(i);
               CIVec4 c = S.nearest(p), b = B.nearest(p);
               float y = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b, yb = 0.2126f * b.r + 0.7152f * b.g + 0.0722f * b.b;
               // Adds the same amount to red, green and blue, so the differences between channels
               // stay as they were. With luminance 0.6 against a blurred 0.5 and sharpness 0.4,
               // each channel rises by 0.04. Alpha is kept.
               float d = k * (y - yb);
               row.out[i] = {c.r + d, c.g + d, c.b + d, c.a};
             }
           };
           CIDictionary near{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}};
           return applyPixelKernel(s->extent(), fn, {CISampler::samplerWithImage(s, near), CISampler::samplerWithImage(blurred, near)});
         });

  define("CIRandomGenerator", {kCICategoryGenerator}, {}, [](const CIDictionary&) -> CIImageRef {
    CIKernelFunction fn = [](const CIKernelRow& row) {
      for (int i = 0; i < row.width; ++i) {
        // The value depends only on the pixel's integer position, so a pixel comes out the same
        // whichever strip or render it belongs to. Hashing y separately first keeps rows from
        // being shifted copies of one another. Negative coordinates wrap when converted to
        // unsigned.
        uint32_t h = hash32(uint32_t(row.x0 + i) * 0x9E3779B1U ^ hash32(uint32_t(row.y) + 0x7F4A7C15U));
        CIVec4 o;
        for (int k = 0; k < 4; ++k) {
          h = hash32(h + 0x632BE5ABU * uint32_t(k + 1));
          // Keeps the upper 24 bits and divides by 2^24. A float holds 24 bits exactly, so the
          // result is at least 0 and stays below 1 without rounding up.
          o[k] = float(h >> 8) * (1.0f / 16777216.0f);
        }
        row.out[i] = o;
      }
    };
    return applyPixelKernel(CGRectInfinite, fn, {});
  });

  define("CIConstantColorGenerator", {kCICategoryGenerator}, {color(kCIInputColorKey, CIColor(1, 0, 0, 1))},
         [](const CIDictionary& v) -> CIImageRef {
           auto c = v(kCIInputColorKey).color();
           return CIImage::imageWithColor(c ? *c : CIColor(1, 0, 0, 1));
         });

  define("CIRadialGradient", {"CICategoryGradient"},
         {vector(kCIInputCenterKey, CIVector(150, 150)), scalar("inputRadius0", 5, kCIAttributeTypeDistance),
          scalar("inputRadius1", 100, kCIAttributeTypeDistance), color("inputColor0", CIColor(1, 1, 1, 1)),
          color("inputColor1", CIColor(0, 0, 0, 1))},
         [](const CIDictionary& v) -> CIImageRef {
           // The centre travels in a colour-like vector: r holds x and g holds y.
           CIVec4 ctr = vecOf(v(kCIInputCenterKey), {150, 150, 0, 0});
           float r0 = float(v("inputRadius0").number(5)), r1 = float(v("inputRadius1").number(100));
           CIVec4 c0 = colorOf(v("inputColor0"), {1, 1, 1, 1}), c1 = colorOf(v("inputColor1"), {0, 0, 0, 1});
           CIKernelFunction fn = CIKernelPerPixel([=](const CIKernelRow&, CIVec2 p) {
             float d = std::hypot(p.x - ctr.r, p.y - ctr.g);
             // With the default radii 5 and 100, a distance of 52.5 gives t = 0.5. Equal radii
             // would divide by zero and give a hard edge instead: the first colour inside, the
             // second from the radius outwards.
             float t = r1 == r0 ? (d < r0 ? 0.0f : 1.0f) : std::clamp((d - r0) / (r1 - r0), 0.0f, 1.0f);
             return mix(c0, c1, t);
           });
           return applyPixelKernel(CGRectInfinite, fn, {});
         });

  define("CIAffineTransform", {"CICategoryGeometryAdjustment"},
         {image(kCIInputImageKey), {kCIInputTransformKey, {{kCIAttributeDefault, CIValue(CGAffineTransformIdentity)}}}},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image();
           auto t = v(kCIInputTransformKey).transform();
           // A missing transform counts as the identity.
           return s ? affineTransform(s, t ? *t : CGAffineTransformIdentity) : nullptr;
         });

  define("CICrop", {"CICategoryGeometryAdjustment"},
         {image(kCIInputImageKey), vector("inputRectangle", CIVector(-DBL_MAX / 2, -DBL_MAX / 2, DBL_MAX, DBL_MAX), kCIAttributeTypeRectangle)},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image();
           auto r = v("inputRectangle").vector();
           // The default rectangle starts at -DBL_MAX / 2 and is DBL_MAX wide, so its far edge is
           // DBL_MAX / 2 and does not overflow. Removing the value altogether means no crop.
           return s ? s->imageByCroppingToRect(r ? r->CGRectValue() : CGRectInfinite) : nullptr;
         });

  define("CIPerspectiveTransform", {"CICategoryGeometryAdjustment"},
         {image(kCIInputImageKey), vector("inputTopLeft", CIVector(118, 484)), vector("inputTopRight", CIVector(646, 507)),
          vector("inputBottomRight", CIVector(548, 140)), vector("inputBottomLeft", CIVector(155, 153))},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image();
           if (!s) return nullptr;
           CGRect e = s->extent();
           // The mapping below divides by the extent's width and height, so infinite and empty
           // images are returned as they are.
           if (e.isInfinite() || e.isEmpty()) return s;
           auto pt = [&](const char* k) {
             auto x = v(k).vector();
             return x ? CGPoint{x->X(), x->Y()} : CGPoint{};
           };
           // The order must follow squareToQuad's corners (0,0), (1,0), (1,1), (0,1). The origin
           // is at the bottom left, so bottom left comes first.
           CGPoint q[4] = {pt("inputBottomLeft"), pt("inputBottomRight"), pt("inputTopRight"), pt("inputTopLeft")};
           // N maps the source extent onto the unit square. For x from 100 to 300 the scale is
           // 1/200 and the offset -0.5, so x = 200 lands on 0.5.
           double S[9], N[9] = {1 / e.width(), 0, -e.minX() / e.width(), 0, 1 / e.height(), -e.minY() / e.height(), 0, 0, 1};
           squareToQuad(q, S);
           double F[9], inv[9];
           mul3(S, N, F);  // source -> destination
           // perspective needs the map from destination to source, hence the inverse. Corners that
           // collapse onto a line have none and give an empty image.
           if (!invert3(F, inv)) return CIImage::emptyImage();
           double x0 = DBL_MAX, y0 = DBL_MAX, x1 = -DBL_MAX, y1 = -DBL_MAX;
           // The output extent is the upright box around the four target corners.
           for (auto& p : q) x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
           return perspective(s, inv, CGRectMake(x0, y0, x1 - x0, y1 - y0));
         });

  // A straight wipe from the input to the target along the angle's direction as time runs 0 to 1.
  define("CIBarsSwipeTransition", {"CICategoryTransition"},
         {image(kCIInputImageKey), image(kCIInputTargetImageKey), scalar(kCIInputAngleKey, 3.14159265358979, kCIAttributeTypeAngle),
          scalar("inputWidth", 30, kCIAttributeTypeDistance), scalar("inputBarOffset", 10), scalar(kCIInputTimeKey, 0, kCIAttributeTypeTime)},
         [](const CIDictionary& v) -> CIImageRef {
           CIImageRef s = v(kCIInputImageKey).image(), t = v(kCIInputTargetImageKey).image();
           if (!s || !t) return nullptr;
           CGRect e = CGRectUnion(s->extent(), t->extent());
           // Progress is measured across the extent, so it must be finite: if one image is
           // infinite, the other one's extent is used.
           if (e.isInfinite()) e = s->extent().isInfinite() ? t->extent() : s->extent();
           float time = std::clamp(float(v(kCIInputTimeKey).number(0)), 0.0f, 1.0f);
           float a = float(v(kCIInputAngleKey).number(M_PI));
           float dx = std::cos(a), dy = std::sin(a);
           // Projections of the extent's corners bound the sweep.
           float lo = 1e30f, hi = -1e30f;
           // Bit 0 of k picks the left or right side and bit 1 the bottom or top, which visits all
           // four corners.
           for (int k = 0; k < 4; ++k) {
             float px = float((k & 1) ? e.maxX() : e.minX()), py = float((k & 2) ? e.maxY() : e.minY());
             float d = px * dx + py * dy;
             lo = std::min(lo, d), hi = std::max(hi, d);
           }
           CIKernelFunction fn = [=](const CIKernelRow& row) {
             const CIKernelSampler &S = row.sampler(0), &T = row.sampler(1);
             for (int i = 0; i < row.width; ++i) {
               CIVec2 p = row.destCoord(i);
               // The position along the direction, scaled to 0 at the first corner reached and 1
               // at the last. At the default angle of pi the sweep starts on the right: for x from
               // 0 to 100 and time 0.25, pixels with x above 75 show the target. An extent without
               // length along the direction counts as 0.
               float f = hi > lo ? (p.x * dx + p.y * dy - lo) / (hi - lo) : 0.0f;
               // The strict comparison means that time 0 shows nothing but the input.
               row.out[i] = f < time ? T.nearest(p) : S.nearest(p);
             }
           };
           CIDictionary near{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}};
           return applyPixelKernel(e, fn, {CISampler::samplerWithImage(s, near), CISampler::samplerWithImage(t, near)});
         });

  // Both cube filters share colorCube; passing null here makes the lookup use working-space
  // colour.
  define("CIColorCube", {kCICategoryColorEffect},
         {image(kCIInputImageKey), scalar("inputCubeDimension", 2, kCIAttributeTypeInteger), object("inputCubeData", "NSData")},
         [](const CIDictionary& v) { return colorCube(v, nullptr); });
  define("CIColorCubeWithColorSpace", {kCICategoryColorEffect},
         {image(kCIInputImageKey), scalar("inputCubeDimension", 2, kCIAttributeTypeInteger), object("inputCubeData", "NSData"),
          object("inputColorSpace", "NSObject")},
         [](const CIDictionary& v) { return colorCube(v, v("inputColorSpace").colorSpace()); });
}

}  // namespace ciimpl
