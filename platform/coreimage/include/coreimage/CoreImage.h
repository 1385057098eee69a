// Core Image on the processor: lazy images with extents, contexts that render them into bitmaps,
// filters by name, kernels registered as C++ functions, samplers and image-unit loading.
//
// Behaviour chosen where the platform leaves it open (each is tested):
// - Pixels are premultiplied float RGBA in a linear working space (linear sRGB primaries). Images made
//   from bitmaps, colours and textures carry a colour space and are colour-matched into the working space;
//   a null colour space means "no matching" (the values are taken as working-space values).
// - Coordinates: y grows upwards. Pixel (i, j) covers [i, i+1] x [j, j+1]; kernels see its centre
//   (i + 0.5, j + 0.5). Row 0 of bitmap data (given to or rendered by Core Image) is the row at the
//   bottom of the image (lowest y), as in OpenGL textures.
// - Sampler space is the working space itself: samplerCoord == destCoord, samplerTransform is the
//   identity. A kernel that samples outside the region of interest it declared reads black.
// - Kernel texts are not compiled. `CIKernel::kernelsWithString` finds the names of the kernels a text
//   declares ("kernel vec4 name(") and answers the C++ functions registered under those names; a text
//   that declares a kernel no one registered (or none at all) yields no kernels.
// - `CIColor` components are in their colour space (sRGB unless given) and unpremultiplied; as kernel
//   arguments and filter colour inputs they arrive matched into the working space and premultiplied.
// - Stock filters made by `filterWithName` have their defaults set; filter classes registered by image
//   units get what their class initialiser gives them.
// - `CIBlendWithMask` takes the mask from the mask image's green channel. `CIGaussianBlur` uses
//   inputRadius as the Gaussian's sigma and grows the extent by ceil(3 sigma). `CIRandomGenerator` is a
//   hash of the integer pixel position: the same pixel always gives the same four values in [0, 1).
// - Rendering splits the requested rectangle into strips that run on a pool of threads.
#pragma once

#include "coreimage_export.h"
#include "foundation/geometry.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

// ---------------------------------------------------------------------------------------------------
// Geometry

// The platform's geometry types are the foundation's (foundation/geometry.h), under their CG names.
using CGPoint = fnd::Point;
using CGSize = fnd::Size;
using CGRect = fnd::Rect;

inline constexpr CGRect CGRectMake(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }
extern COREIMAGE_EXPORT const CGRect CGRectZero;
extern COREIMAGE_EXPORT const CGRect CGRectNull;      // the empty set: intersection of disjoint rectangles
extern COREIMAGE_EXPORT const CGRect CGRectInfinite;  // the whole plane
COREIMAGE_EXPORT CGRect CGRectIntersection(const CGRect& a, const CGRect& b);
COREIMAGE_EXPORT CGRect CGRectUnion(const CGRect& a, const CGRect& b);
COREIMAGE_EXPORT CGRect CGRectInset(const CGRect& r, double dx, double dy);
COREIMAGE_EXPORT CGRect CGRectIntegral(const CGRect& r);  // smallest rectangle with integer edges holding r
COREIMAGE_EXPORT bool CGRectContainsPoint(const CGRect& r, CGPoint p);
COREIMAGE_EXPORT bool CGRectEqualToRect(const CGRect& a, const CGRect& b);

// x' = a x + c y + tx, y' = b x + d y + ty
struct COREIMAGE_EXPORT CGAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const CGAffineTransform&) const = default;
};
extern COREIMAGE_EXPORT const CGAffineTransform CGAffineTransformIdentity;
COREIMAGE_EXPORT CGAffineTransform CGAffineTransformMakeScale(double sx, double sy);
COREIMAGE_EXPORT CGAffineTransform CGAffineTransformMakeTranslation(double tx, double ty);
COREIMAGE_EXPORT CGAffineTransform CGAffineTransformMakeRotation(double angle);
COREIMAGE_EXPORT CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1,
                                                           const CGAffineTransform& t2);  // t1 then t2
COREIMAGE_EXPORT CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t);  // t itself when not invertible
COREIMAGE_EXPORT bool CGAffineTransformIsIdentity(const CGAffineTransform& t);
COREIMAGE_EXPORT CGPoint CGPointApplyAffineTransform(CGPoint p, const CGAffineTransform& t);
COREIMAGE_EXPORT CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t);  // bounding box

// ---------------------------------------------------------------------------------------------------
// Colour spaces

class CGColorSpace;
using CGColorSpaceRef = std::shared_ptr<const CGColorSpace>;

extern COREIMAGE_EXPORT const char* const kCGColorSpaceGenericRGBLinear;  // linear sRGB primaries: the working space
extern COREIMAGE_EXPORT const char* const kCGColorSpaceLinearSRGB;
extern COREIMAGE_EXPORT const char* const kCGColorSpaceExtendedLinearSRGB;
extern COREIMAGE_EXPORT const char* const kCGColorSpaceSRGB;
extern COREIMAGE_EXPORT const char* const kCGColorSpaceExtendedSRGB;
extern COREIMAGE_EXPORT const char* const kCGColorSpaceGenericRGB;  // the sRGB transfer curve here
extern COREIMAGE_EXPORT const char* const
    kCGColorSpaceDisplayP3;  // reported wide gamut; the sRGB curve, no gamut mapping

class COREIMAGE_EXPORT CGColorSpace {
 public:
  enum class Transfer { Linear, SRGB, Gamma };
  CGColorSpace(std::string name, Transfer transfer, double gamma = 1.0, bool wideGamut = false)
      : name_(std::move(name)), transfer_(transfer), gamma_(gamma), wide_(wideGamut) {}
  const std::string& name() const { return name_; }
  Transfer transfer() const { return transfer_; }
  double gamma() const { return gamma_; }
  bool isWideGamut() const { return wide_; }
  bool isLinear() const { return transfer_ == Transfer::Linear || (transfer_ == Transfer::Gamma && gamma_ == 1.0); }
  // Encoded value <-> linear value, odd-symmetric for negative values.
  float toLinear(float v) const;
  float fromLinear(float v) const;

 private:
  std::string name_;
  Transfer transfer_;
  double gamma_;
  bool wide_;
};

COREIMAGE_EXPORT CGColorSpaceRef CGColorSpaceCreateWithName(const std::string& name);  // null for an unknown name
COREIMAGE_EXPORT CGColorSpaceRef CGColorSpaceCreateDeviceRGB();                        // sRGB
COREIMAGE_EXPORT CGColorSpaceRef CGColorSpaceCreateGamma(double gamma);                // a pure power curve
COREIMAGE_EXPORT std::string CGColorSpaceGetName(const CGColorSpaceRef& cs);
COREIMAGE_EXPORT bool CGColorSpaceIsWideGamutRGB(const CGColorSpaceRef& cs);
// Same colour behaviour (both null, or the same transfer); a null space equals the working space.
COREIMAGE_EXPORT bool CGColorSpaceEqualToColorSpace(const CGColorSpaceRef& a, const CGColorSpaceRef& b);
COREIMAGE_EXPORT CGColorSpaceRef CIWorkingColorSpace();

// ---------------------------------------------------------------------------------------------------
// Small vectors for kernels

struct COREIMAGE_EXPORT CIVec2 {
  float x = 0, y = 0;
};
struct COREIMAGE_EXPORT CIVec4 {
  float r = 0, g = 0, b = 0, a = 0;
  float& operator[](int i) { return (&r)[i]; }
  float operator[](int i) const { return (&r)[i]; }
};
inline CIVec4 operator+(CIVec4 a, CIVec4 b) { return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a}; }
inline CIVec4 operator-(CIVec4 a, CIVec4 b) { return {a.r - b.r, a.g - b.g, a.b - b.b, a.a - b.a}; }
inline CIVec4 operator*(CIVec4 a, float s) { return {a.r * s, a.g * s, a.b * s, a.a * s}; }
inline CIVec4 operator*(CIVec4 a, CIVec4 b) { return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a}; }
inline CIVec4 mix(CIVec4 a, CIVec4 b, float t) { return a + (b - a) * t; }
inline CIVec4 unpremultiply(CIVec4 c) {
  if (c.a == 0) return {0, 0, 0, 0};
  float k = 1.0f / c.a;
  return {c.r * k, c.g * k, c.b * k, c.a};
}
inline CIVec4 premultiply(CIVec4 c) { return {c.r * c.a, c.g * c.a, c.b * c.a, c.a}; }

// ---------------------------------------------------------------------------------------------------
// Values passed to filters and kernels

class CIImage;
class CISampler;
using CIImageRef = std::shared_ptr<const CIImage>;
using CISamplerRef = std::shared_ptr<const CISampler>;
// Data objects are shared by reference: a filter may recognise "the same data" by identity.
using CIDataRef = std::shared_ptr<std::vector<std::uint8_t>>;

class COREIMAGE_EXPORT CIVector {
 public:
  CIVector() = default;
  CIVector(double x) : n_(1) { v_[0] = x; }
  CIVector(double x, double y) : n_(2) { v_[0] = x, v_[1] = y; }
  CIVector(double x, double y, double z) : n_(3) { v_[0] = x, v_[1] = y, v_[2] = z; }
  CIVector(double x, double y, double z, double w) : n_(4) { v_[0] = x, v_[1] = y, v_[2] = z, v_[3] = w; }
  static CIVector vectorWithCGRect(const CGRect& r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }
  size_t count() const { return n_; }
  double valueAtIndex(size_t i) const { return i < n_ ? v_[i] : 0.0; }
  double X() const { return v_[0]; }
  double Y() const { return v_[1]; }
  double Z() const { return v_[2]; }
  double W() const { return v_[3]; }
  CGRect CGRectValue() const { return CGRectMake(v_[0], v_[1], v_[2], v_[3]); }
  bool operator==(const CIVector& o) const;

 private:
  std::array<double, 4> v_{0, 0, 0, 0};
  size_t n_ = 0;
};

class COREIMAGE_EXPORT CIColor {
 public:
  CIColor() = default;
  // Unpremultiplied components in `space` (sRGB when null).
  CIColor(double r, double g, double b, double a = 1.0, CGColorSpaceRef space = nullptr);
  static CIColor colorWithRed(double r, double g, double b, double a = 1.0) { return CIColor(r, g, b, a); }
  double red() const { return c_[0]; }
  double green() const { return c_[1]; }
  double blue() const { return c_[2]; }
  double alpha() const { return c_[3]; }
  const CGColorSpaceRef& colorSpace() const { return space_; }
  // Matched into the working space and premultiplied: what kernels receive.
  CIVec4 premultipliedWorking() const;
  bool operator==(const CIColor& o) const { return c_ == o.c_ && space_ == o.space_; }

 private:
  std::array<double, 4> c_{0, 0, 0, 1};
  CGColorSpaceRef space_;
};

// The shape of an image's domain of definition (its extent here).
struct COREIMAGE_EXPORT CIFilterShape {
  CGRect extent;
  bool operator==(const CIFilterShape&) const = default;
};

struct CIDictionary;
using CIDictionaryRef = std::shared_ptr<const CIDictionary>;

class COREIMAGE_EXPORT CIValue {
 public:
  using Storage = std::variant<std::monostate, bool, double, std::string, CIVector, CIColor, CIImageRef, CISamplerRef,
                               CIDataRef, CGColorSpaceRef, CGRect, CGAffineTransform, CIFilterShape,
                               std::vector<std::string>, CIDictionaryRef>;
  CIValue() = default;
  CIValue(bool v) : v_(v) {}
  CIValue(int v) : v_(double(v)) {}
  CIValue(unsigned v) : v_(double(v)) {}
  CIValue(long v) : v_(double(v)) {}
  CIValue(long long v) : v_(double(v)) {}
  CIValue(float v) : v_(double(v)) {}
  CIValue(double v) : v_(v) {}
  CIValue(const char* v) : v_(std::string(v)) {}
  CIValue(std::string v) : v_(std::move(v)) {}
  CIValue(CIVector v) : v_(v) {}
  CIValue(CIColor v) : v_(std::move(v)) {}
  CIValue(CIImageRef v);
  CIValue(std::shared_ptr<CIImage> v);
  CIValue(CISamplerRef v);
  CIValue(std::shared_ptr<CISampler> v);
  CIValue(CIDataRef v);
  CIValue(CGColorSpaceRef v);
  CIValue(CGRect v) : v_(v) {}
  CIValue(CGAffineTransform v) : v_(v) {}
  CIValue(CIFilterShape v) : v_(v) {}
  CIValue(std::vector<std::string> v) : v_(std::move(v)) {}
  CIValue(CIDictionaryRef v);
  CIValue(CIDictionary v);

  bool isNull() const;
  bool isNumber() const { return std::holds_alternative<double>(v_) || std::holds_alternative<bool>(v_); }
  // Conversions answer the fallback when the value holds another kind.
  double number(double fallback = 0) const;
  bool boolean(bool fallback = false) const;
  std::string string() const;
  const CIVector* vector() const { return std::get_if<CIVector>(&v_); }
  const CIColor* color() const { return std::get_if<CIColor>(&v_); }
  CIImageRef image() const;
  CISamplerRef sampler() const;
  CIDataRef data() const;
  CGColorSpaceRef colorSpace() const;
  const CGRect* rect() const { return std::get_if<CGRect>(&v_); }
  const CGAffineTransform* transform() const { return std::get_if<CGAffineTransform>(&v_); }
  const CIFilterShape* shape() const { return std::get_if<CIFilterShape>(&v_); }
  const std::vector<std::string>* strings() const { return std::get_if<std::vector<std::string>>(&v_); }
  const CIDictionary* dictionary() const;
  const Storage& storage() const { return v_; }
  bool operator==(const CIValue& o) const;

 private:
  Storage v_;
};

struct COREIMAGE_EXPORT CIDictionary : std::map<std::string, CIValue> {
  using std::map<std::string, CIValue>::map;
  // The value under key, or a null value.
  const CIValue& operator()(const std::string& key) const;
};

// Filter and attribute keys.
extern COREIMAGE_EXPORT const char* const kCIInputImageKey;
extern COREIMAGE_EXPORT const char* const kCIInputBackgroundImageKey;
extern COREIMAGE_EXPORT const char* const kCIInputMaskImageKey;
extern COREIMAGE_EXPORT const char* const kCIInputTargetImageKey;
extern COREIMAGE_EXPORT const char* const kCIInputRadiusKey;
extern COREIMAGE_EXPORT const char* const kCIInputColorKey;
extern COREIMAGE_EXPORT const char* const kCIInputCenterKey;
extern COREIMAGE_EXPORT const char* const kCIInputAngleKey;
extern COREIMAGE_EXPORT const char* const kCIInputTimeKey;
extern COREIMAGE_EXPORT const char* const kCIInputTransformKey;
extern COREIMAGE_EXPORT const char* const kCIInputExtentKey;
extern COREIMAGE_EXPORT const char* const kCIOutputImageKey;
extern COREIMAGE_EXPORT const char* const kCIAttributeFilterName;
extern COREIMAGE_EXPORT const char* const kCIAttributeFilterDisplayName;
extern COREIMAGE_EXPORT const char* const kCIAttributeFilterCategories;
extern COREIMAGE_EXPORT const char* const kCIAttributeClass;
extern COREIMAGE_EXPORT const char* const kCIAttributeType;
extern COREIMAGE_EXPORT const char* const kCIAttributeDefault;
extern COREIMAGE_EXPORT const char* const kCIAttributeIdentity;
extern COREIMAGE_EXPORT const char* const kCIAttributeMin;
extern COREIMAGE_EXPORT const char* const kCIAttributeMax;
extern COREIMAGE_EXPORT const char* const kCIAttributeSliderMin;
extern COREIMAGE_EXPORT const char* const kCIAttributeSliderMax;
extern COREIMAGE_EXPORT const char* const kCIAttributeDisplayName;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeBoolean;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeInteger;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeScalar;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeDistance;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeAngle;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypePosition;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeOffset;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeRectangle;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeColor;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeImage;
extern COREIMAGE_EXPORT const char* const kCIAttributeTypeTime;
extern COREIMAGE_EXPORT const char* const kCIInputParameterSet;  // attribute key of the parameter set
extern COREIMAGE_EXPORT const char* const kCIUIParameterSet;
extern COREIMAGE_EXPORT const char* const kCIUISetBasic;
extern COREIMAGE_EXPORT const char* const kCICategoryColorAdjustment;
extern COREIMAGE_EXPORT const char* const kCICategoryColorEffect;
extern COREIMAGE_EXPORT const char* const kCICategoryStillImage;
extern COREIMAGE_EXPORT const char* const kCICategoryVideo;
extern COREIMAGE_EXPORT const char* const kCICategoryBuiltIn;
extern COREIMAGE_EXPORT const char* const kCICategoryStylize;
extern COREIMAGE_EXPORT const char* const kCICategoryGenerator;

// ---------------------------------------------------------------------------------------------------
// Images

enum CIFormat : int {
  kCIFormatARGB8 = 1,
  kCIFormatBGRA8 = 2,
  kCIFormatRGBA8 = 3,
  kCIFormatRGBA16 = 4,
  kCIFormatRGBAh = 5,
  kCIFormatRGBAf = 6,
};
COREIMAGE_EXPORT size_t CIFormatBytesPerPixel(CIFormat f);

struct COREIMAGE_EXPORT CIIntRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const CIIntRect&) const = default;
};

class COREIMAGE_EXPORT CIImage : public std::enable_shared_from_this<CIImage> {
 public:
  virtual ~CIImage() = default;

  // Sources
  static CIImageRef emptyImage();
  static CIImageRef imageWithColor(const CIColor& color);  // infinite extent
  // Bitmap data (premultiplied; row 0 is the bottom row), copied at creation. Null when the data is
  // shorter than the rows need, or the size or row length is not usable.
  static CIImageRef imageWithBitmapData(const void* data, size_t length, size_t bytesPerRow, CGSize size,
                                        CIFormat format, CGColorSpaceRef colorSpace);
  static CIImageRef imageWithBitmapData(const CIDataRef& data, size_t bytesPerRow, CGSize size, CIFormat format,
                                        CGColorSpaceRef colorSpace);
  // The contents of a GL texture (GL_TEXTURE_2D or GL_TEXTURE_RECTANGLE) of the current context, read
  // when the image is made. `flipped` says that texture row 0 is the top row.
  static CIImageRef imageWithTexture(unsigned textureName, CGSize size, bool flipped, CGColorSpaceRef colorSpace,
                                     unsigned target = 0x0DE1 /*GL_TEXTURE_2D*/);

  // An image file (PNG, JPEG, TIFF and the other formats OpenCV reads), tagged sRGB (8/16-bit files) or
  // linear (float files); a PDF document gives its first page at one pixel per point, in sRGB. Null
  // when it cannot be read.
  static CIImageRef imageWithContentsOfFile(const std::string& path);

  CGRect extent() const { return extent_; }
  CIFilterShape definition() const { return {extent_}; }
  CGColorSpaceRef colorSpace() const { return colorSpace_; }  // of the source; null for derived images

  CIImageRef imageByCroppingToRect(const CGRect& r) const;
  CIImageRef imageByApplyingTransform(const CGAffineTransform& t) const;  // bilinear resampling
  CIImageRef imageByApplyingGaussianBlurWithSigma(double sigma) const;
  CIImageRef imageByClampingToExtent() const;  // infinite, edge pixels repeated
  CIImageRef imageByCompositingOverImage(const CIImageRef& background) const;
  // Alpha 1 inside r, the stored colour kept; transparent outside r.
  CIImageRef imageBySettingAlphaOneInExtent(const CGRect& r) const;
  // Colour matching: the working space values taken as `space` values and matched in, and back.
  CIImageRef imageByColorMatchingColorSpaceToWorkingSpace(const CGColorSpaceRef& space) const;
  CIImageRef imageByColorMatchingWorkingSpaceToColorSpace(const CGColorSpaceRef& space) const;
  CIImageRef imageByApplyingFilter(const std::string& filterName, const CIDictionary& parameters) const;

  // Internal rendering interface: premultiplied working-space RGBA floats for integer rectangle r,
  // row r.y first, `stride` floats between rows; pixels outside the extent are transparent black.
  virtual void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const = 0;
  // Direct access to stored pixels in `space`, when the image is a stored bitmap in that space.
  virtual bool directPixels(const CGColorSpaceRef& space, const float** base, ptrdiff_t* stride,
                            CIIntRect* rect) const {
    return false;
  }

 protected:
  explicit CIImage(CGRect extent, CGColorSpaceRef cs = nullptr) : extent_(extent), colorSpace_(std::move(cs)) {}

 private:
  CGRect extent_;
  CGColorSpaceRef colorSpace_;
};

// The integer pixel rectangle whose pixel centres lie in r (for finite r).
COREIMAGE_EXPORT CIIntRect CIIntRectFromRect(const CGRect& r);
COREIMAGE_EXPORT CIIntRect CIIntRectIntersect(const CIIntRect& a, const CIIntRect& b);

// ---------------------------------------------------------------------------------------------------
// Samplers

extern COREIMAGE_EXPORT const char* const kCISamplerFilterMode;
extern COREIMAGE_EXPORT const char* const kCISamplerFilterLinear;
extern COREIMAGE_EXPORT const char* const kCISamplerFilterNearest;
extern COREIMAGE_EXPORT const char* const kCISamplerWrapMode;
extern COREIMAGE_EXPORT const char* const kCISamplerWrapBlack;
extern COREIMAGE_EXPORT const char* const kCISamplerWrapClamp;
extern COREIMAGE_EXPORT const char* const kCISamplerColorSpace;

class COREIMAGE_EXPORT CISampler {
 public:
  enum class Filter { Linear, Nearest };
  enum class Wrap { Black, Clamp };
  static CISamplerRef samplerWithImage(const CIImageRef& image, const CIDictionary& options = {});
  const CIImageRef& image() const { return image_; }
  Filter filterMode() const { return filter_; }
  Wrap wrapMode() const { return wrap_; }
  const CGColorSpaceRef& colorSpace() const { return space_; }
  CGRect extent() const;
  CIFilterShape definition() const { return {extent()}; }

  CISampler(CIImageRef image, Filter f, Wrap w, CGColorSpaceRef cs)
      : image_(std::move(image)), filter_(f), wrap_(w), space_(std::move(cs)) {}

 private:
  CIImageRef image_;
  Filter filter_;
  Wrap wrap_;
  CGColorSpaceRef space_;
};

// What a kernel sees of a sampler argument: the pixels of its region of interest.
class COREIMAGE_EXPORT CIKernelSampler {
 public:
  CIVec4 sample(CIVec2 p) const { return filter_ == CISampler::Filter::Nearest ? nearest(p) : linear(p); }
  CIVec4 sample(float x, float y) const { return sample(CIVec2{x, y}); }
  CIVec2 transform(CIVec2 destCoord) const { return destCoord; }  // samplerTransform
  CGRect extent() const { return extent_; }
  // The pixel at integer position (i, j), with the wrap mode applied.
  CIVec4 texel(int i, int j) const {
    if (wrap_ == CISampler::Wrap::Clamp) {
      i = i < cx0_ ? cx0_ : (i > cx1_ ? cx1_ : i);
      j = j < cy0_ ? cy0_ : (j > cy1_ ? cy1_ : j);
    }
    int u = i - tile_.x, v = j - tile_.y;
    if (u < 0 || v < 0 || u >= tile_.w || v >= tile_.h) return {0, 0, 0, 0};
    const float* p = base_ + v * stride_ + u * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  CIVec4 nearest(CIVec2 p) const { return texel(index(p.x), index(p.y)); }
  CIVec4 linear(CIVec2 p) const {
    float fx = p.x - 0.5f, fy = p.y - 0.5f;
    float x0 = std::floor(fx), y0 = std::floor(fy);
    float tx = fx - x0, ty = fy - y0;
    if (!(tx == tx)) tx = 0;
    if (!(ty == ty)) ty = 0;
    int i = index(x0), j = index(y0);
    CIVec4 a = mix(texel(i, j), texel(i + 1, j), tx);
    CIVec4 b = mix(texel(i, j + 1), texel(i + 1, j + 1), tx);
    return mix(a, b, ty);
  }

  // The pixels as one contiguous block (row after row, no gaps) covering `rect`, when they are stored
  // so; lets table-lookup kernels index entries directly.
  bool contiguousPixels(const float** base, CIIntRect* rect) const {
    if (!base_ || stride_ != ptrdiff_t(tile_.w) * 4) return false;
    *base = base_, *rect = tile_;
    return true;
  }

  // Pixel index of a coordinate; far-off and undefined coordinates land far outside every image.
  static int index(float v) {
    if (!(v > -1.0e9f)) return -1000000000;
    if (!(v < 1.0e9f)) return 1000000000;
    return int(std::floor(v));
  }

  // Set up by the renderer.
  void bind(const float* base, ptrdiff_t stride, CIIntRect tile, CGRect extent, CISampler::Filter f, CISampler::Wrap w,
            CIIntRect clampRect);

 private:
  const float* base_ = nullptr;
  ptrdiff_t stride_ = 0;
  CIIntRect tile_;
  CGRect extent_;
  CISampler::Filter filter_ = CISampler::Filter::Linear;
  CISampler::Wrap wrap_ = CISampler::Wrap::Black;
  int cx0_ = 0, cy0_ = 0, cx1_ = 0, cy1_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Kernels

// One kernel argument as the kernel function sees it.
struct COREIMAGE_EXPORT CIKernelArgument {
  enum class Kind { Sampler, Number, Vector, Color, Other } kind = Kind::Other;
  const CIKernelSampler* sampler = nullptr;
  float number = 0;
  CIVec4 vec;  // vector components (x, y, z, w) or a premultiplied working-space colour
  size_t count = 0;
};

// A row of output pixels for a kernel to fill: out[i] is the pixel at (x0 + i + 0.5, y + 0.5).
struct COREIMAGE_EXPORT CIKernelRow {
  int x0 = 0, y = 0, width = 0;
  CIVec4* out = nullptr;
  const std::vector<CIKernelArgument>* args = nullptr;
  const CIKernelArgument& arg(size_t i) const;
  const CIKernelSampler& sampler(size_t i) const;
  float number(size_t i) const { return arg(i).number; }
  CIVec4 vector(size_t i) const { return arg(i).vec; }
  CIVec2 destCoord(int i) const { return {float(x0 + i) + 0.5f, float(y) + 0.5f}; }
};

using CIKernelFunction = std::function<void(const CIKernelRow&)>;

// Wraps a per-pixel function `CIVec4 f(const CIKernelRow&, CIVec2 destCoord)` into a row function.
template <class F>
CIKernelFunction CIKernelPerPixel(F f) {
  return [f](const CIKernelRow& row) {
    for (int i = 0; i < row.width; ++i) row.out[i] = f(row, row.destCoord(i));
  };
}

// The process-wide table of kernel functions by kernel name.
class COREIMAGE_EXPORT CIKernelRegistry {
 public:
  static void registerKernel(const std::string& name, CIKernelFunction fn);
  static bool hasKernel(const std::string& name);
  static CIKernelFunction kernelNamed(const std::string& name);
};

// Registers a kernel function at load time (in a library or an image unit).
struct COREIMAGE_EXPORT CIKernelRegistration {
  CIKernelRegistration(const char* name, CIKernelFunction fn) { CIKernelRegistry::registerKernel(name, std::move(fn)); }
};

class CIFilter;
using CIFilterRef = std::shared_ptr<CIFilter>;

extern COREIMAGE_EXPORT const char* const kCIApplyOptionExtent;      // CGRect or CIVector (x, y, w, h)
extern COREIMAGE_EXPORT const char* const kCIApplyOptionDefinition;  // CIFilterShape, CGRect or an image
extern COREIMAGE_EXPORT const char* const kCIApplyOptionUserInfo;    // handed to the region-of-interest method
extern COREIMAGE_EXPORT const char* const kCIApplyOptionColorSpace;  // the kernel's output is in this space

// Region of interest: which rectangle of sampler `index` the kernel needs to make destRect.
using CIKernelROICallback = std::function<CGRect(int index, CGRect destRect)>;

class COREIMAGE_EXPORT CIKernel : public std::enable_shared_from_this<CIKernel> {
 public:
  // The kernels the text declares, in order; empty when it declares none or one without a function.
  static std::vector<std::shared_ptr<CIKernel>> kernelsWithString(const std::string& text);
  static std::shared_ptr<CIKernel> kernelWithString(const std::string& text);  // the first, or null
  // Kernel names a text declares.
  static std::vector<std::string> declaredKernelNames(const std::string& text);

  const std::string& name() const { return name_; }
  // Makes apply() through a filter ask the filter's regionOf() (the selector's only form here).
  void setROISelector(const std::string& selector) { roiSelector_ = selector; }
  const std::string& roiSelector() const { return roiSelector_; }
  const CIKernelFunction& function() const { return fn_; }

  // Arguments: samplers, numbers, vectors and colours, in the kernel's parameter order.
  CIImageRef applyWithExtent(const CGRect& extent, CIKernelROICallback roi, const std::vector<CIValue>& arguments,
                             CGColorSpaceRef outputSpace = nullptr) const;

  CIKernel(std::string name, CIKernelFunction fn) : name_(std::move(name)), fn_(std::move(fn)) {}

 private:
  std::string name_;
  CIKernelFunction fn_;
  std::string roiSelector_;
};
using CIKernelRef = std::shared_ptr<CIKernel>;

// ---------------------------------------------------------------------------------------------------
// Filters

class COREIMAGE_EXPORT CIFilter : public std::enable_shared_from_this<CIFilter> {
 public:
  virtual ~CIFilter() = default;

  // A new filter of a registered name (stock filters and loaded image units), or null.
  static CIFilterRef filterWithName(const std::string& name);
  static CIFilterRef filterWithName(const std::string& name, const CIDictionary& parameters);
  static std::vector<std::string> filterNamesInCategory(const std::string& category);  // "" for all
  using Factory = std::function<CIFilterRef()>;
  // Registers (or replaces) a filter name; `classAttributes` holds display name and categories.
  static void registerFilterName(const std::string& name, Factory factory, const CIDictionary& classAttributes = {});

  const std::string& name() const { return name_; }
  void setName(const std::string& n) { name_ = n; }

  virtual void setValue(const CIValue& value, const std::string& key);
  virtual CIValue valueForKey(const std::string& key) const;
  void setDefaults();
  // Input keys in declaration order.
  std::vector<std::string> inputKeys() const;
  std::vector<std::string> outputKeys() const { return {kCIOutputImageKey}; }
  // Class attributes merged with the per-input attribute dictionaries.
  CIDictionary attributes() const;

  virtual CIImageRef outputImage() = 0;
  // Per-input attribute dictionaries (kCIAttributeDefault, kCIAttributeType, ...).
  virtual CIDictionary customAttributes() const { return {}; }
  // Declared input keys in order; by default the keys of customAttributes() with inputImage first.
  virtual std::vector<std::string> declaredInputKeys() const;
  // Region of interest of a kernel applied through this filter.
  virtual CGRect regionOf(int samplerIndex, CGRect destRect, const CIValue& userInfo) { return destRect; }

  // Applies a kernel; the output extent comes from kCIApplyOptionDefinition or kCIApplyOptionExtent
  // (infinite when neither is given); the region of interest from regionOf() when the kernel has a
  // region-of-interest selector, otherwise the destination rectangle.
  CIImageRef apply(const CIKernelRef& kernel, const std::vector<CIValue>& arguments, const CIDictionary& options);

 protected:
  CIFilter() = default;
  CIDictionary values_;

 private:
  std::string name_;
  CIDictionary classAttributes_;
  friend struct CIFilterAccess;
};

// ---------------------------------------------------------------------------------------------------
// Contexts

extern COREIMAGE_EXPORT const char* const kCIContextWorkingColorSpace;
extern COREIMAGE_EXPORT const char* const kCIContextOutputColorSpace;

class COREIMAGE_EXPORT CIContext {
 public:
  static std::shared_ptr<CIContext> contextWithOptions(const CIDictionary& options = {});
  // A context that draws into the frame buffer bound in the given CGL context (an opaque
  // CGLContextObj; made current for each draw).
  static std::shared_ptr<CIContext> contextWithCGLContext(void* cglContext, void* pixelFormat,
                                                          CGColorSpaceRef colorSpace, const CIDictionary& options = {});

  // Renders `bounds` (integral) of the image into bitmap data: row 0 is the bounds' bottom row.
  // Values are premultiplied, matched into `colorSpace` (none when null). False when the arguments
  // cannot describe the bitmap.
  bool render(const CIImageRef& image, void* bitmap, ptrdiff_t rowBytes, const CGRect& bounds, CIFormat format,
              const CGColorSpaceRef& colorSpace) const;
  // Convenience: RGBA floats of `bounds`, row 0 at the bottom.
  std::vector<float> renderRGBAf(const CIImageRef& image, const CGRect& bounds,
                                 const CGColorSpaceRef& colorSpace = nullptr) const;
  // Renders `bounds` of the image into level 0 of a GL texture (GL_TEXTURE_2D or GL_TEXTURE_RECTANGLE) of
  // the context's GL context (or the current one), at texel (0, 0), as float RGBA.
  bool renderToTexture(const CIImageRef& image, unsigned texture, unsigned target, const CGRect& bounds,
                       const CGColorSpaceRef& colorSpace) const;
  // Writes `bounds` of the image as an 8-bit sRGB PNG (straight alpha), for looking at results.
  bool writePNG(const CIImageRef& image, const CGRect& bounds, const std::string& path) const;
  // Draws fromRect of the image into inRect of the bound frame buffer of the context's GL context,
  // composited source-over (premultiplied). False without a GL context.
  bool drawImage(const CIImageRef& image, const CGRect& inRect, const CGRect& fromRect) const;

  void* cglContext() const { return cgl_; }
  const CGColorSpaceRef& outputColorSpace() const { return output_; }

 private:
  void* cgl_ = nullptr;
  CGColorSpaceRef output_;
};

// Renders image rows [r] into working-space floats using the thread pool (used by contexts and tests).
COREIMAGE_EXPORT void CIRenderParallel(const CIImage& image, const CIIntRect& r, float* dst, ptrdiff_t stride);

// ---------------------------------------------------------------------------------------------------
// Image units (plug-in bundles)

// The principal class of an image unit.
class COREIMAGE_EXPORT CIPlugInRegistration {
 public:
  virtual ~CIPlugInRegistration() = default;
  virtual bool load(void* host) = 0;
};

// The runtime's class table: image units register their classes by name when their code is loaded.
class COREIMAGE_EXPORT CIClassRegistry {
 public:
  using FilterFactory = std::function<CIFilterRef()>;
  using LoaderFactory = std::function<std::unique_ptr<CIPlugInRegistration>()>;
  static void registerFilterClass(const std::string& className, FilterFactory factory);
  static void registerLoaderClass(const std::string& className, LoaderFactory factory);
  static FilterFactory filterClass(const std::string& className);
  static LoaderFactory loaderClass(const std::string& className);
  // The bundle folder whose code registered the class; empty for classes linked into the program.
  static std::filesystem::path bundlePathForClass(const std::string& className);
};

template <class T>
struct CIFilterClassRegistration {
  explicit CIFilterClassRegistration(const char* className) {
    std::string n = className;
    CIClassRegistry::registerFilterClass(n, [n] {
      auto f = std::make_shared<T>();
      f->setName(n);
      return f;
    });
  }
};
template <class T>
struct CIPlugInLoaderRegistration {
  explicit CIPlugInLoaderRegistration(const char* className) {
    CIClassRegistry::registerLoaderClass(className, [] { return std::make_unique<T>(); });
  }
};

class COREIMAGE_EXPORT CIPlugIn {
 public:
  // Loads one image-unit bundle (Name.bundle/Contents/Info.plist, Contents/Linux/<executable>.so):
  // loads its code, asks its principal class to load, and registers the filters of its
  // CIPlugInFilterList. False with the reason in `error` when any step fails. Loading a bundle twice
  // registers its filters again and is harmless.
  static bool loadPlugIn(const std::filesystem::path& bundle, std::string* error = nullptr);
  // Loads every *.bundle of the image-unit folders: "$XDG_DATA_HOME/Graphics/Image Units" (default
  // ~/.local/share) and each "$XDG_DATA_DIRS/Graphics/Image Units". Answers how many loaded.
  static int loadAllPlugIns();
  // Resource of the bundle that registered a class: <bundle>/Contents/Resources/<name>.<type>.
  static std::filesystem::path pathForResource(const std::string& className, const std::string& name,
                                               const std::string& type);
};

// Logging of the layer: one line on stderr, also kept for tests.
COREIMAGE_EXPORT void CILog(const std::string& message);
COREIMAGE_EXPORT std::vector<std::string> CILogTakeMessages();
