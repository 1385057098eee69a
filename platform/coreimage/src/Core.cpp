// Geometry, colour spaces, values, keys and the layer's log.
#include "Internal.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <limits>

// ---- geometry ---------------------------------------------------------------------------------------

const CGRect CGRectZero{};
// The infinite origin sets this apart from an empty rectangle at a real position. Intersections
// without overlap return it, and a union treats it as contributing nothing.
const CGRect CGRectNull{{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}, {0, 0}};
// Starting at -DBL_MAX / 2 keeps the far edge at DBL_MAX / 2, so computing an edge does not
// overflow to infinity.
const CGRect CGRectInfinite{{-DBL_MAX / 2, -DBL_MAX / 2}, {DBL_MAX, DBL_MAX}};
const CGAffineTransform CGAffineTransformIdentity{};

// Flips negative sizes while covering the same area: x 10 with width -4 becomes x 6 with width 4.
// The min and max logic of the callers relies on this.
static CGRect standardize(const CGRect& r) {
  CGRect s = r;
  if (s.size.width < 0) s.origin.x += s.size.width, s.size.width = -s.size.width;
  if (s.size.height < 0) s.origin.y += s.size.height, s.size.height = -s.size.height;
  return s;
}

// Returns CGRectNull when the rectangles share no area, so callers should test for null and not
// for a zero size.
CGRect CGRectIntersection(const CGRect& a0, const CGRect& b0) {
  if (a0.isNull() || b0.isNull()) return CGRectNull;
  // The size tests limit this shortcut to rectangles unbounded in both directions. The other
  // operand is returned exactly as given, without standardizing or rounding.
  if (a0.isInfinite() && a0.size.width >= DBL_MAX && a0.size.height >= DBL_MAX) return b0;
  if (b0.isInfinite() && b0.size.width >= DBL_MAX && b0.size.height >= DBL_MAX) return a0;
  CGRect a = standardize(a0), b = standardize(b0);
  double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
  double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  // Rectangles that only touch count as disjoint: 0 to 4 and 4 to 8 give x1 == x0. Writing the
  // tests as negations also sends NaN edges to the null result.
  if (!(x1 > x0) || !(y1 > y0)) return CGRectNull;
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// A null operand is ignored, but an empty one that is not null still counts, so its position can
// stretch the result.
CGRect CGRectUnion(const CGRect& a0, const CGRect& b0) {
  if (a0.isNull()) return b0;
  if (b0.isNull()) return a0;
  if (a0.isInfinite() || b0.isInfinite()) return CGRectInfinite;
  CGRect a = standardize(a0), b = standardize(b0);
  double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
  double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// Negative amounts grow the rectangle. A width of 10 inset by 5 leaves a valid width of 0, while
// an inset of 6 gives -2 and therefore CGRectNull.
CGRect CGRectInset(const CGRect& r, double dx, double dy) {
  if (r.isNull() || r.isInfinite()) return r;
  CGRect s = standardize(r);
  CGRect o = CGRectMake(s.origin.x + dx, s.origin.y + dy, s.size.width - 2 * dx, s.size.height - 2 * dy);
  if (o.size.width < 0 || o.size.height < 0) return CGRectNull;
  return o;
}

// Rounds the edges outward and derives the size from them, since rounding origin and size
// separately could miss part of the area. With x 1.2 and width 2.5, the edges 1.2 and 3.7 become 1
// and 4, so the width is 3.
CGRect CGRectIntegral(const CGRect& r) {
  if (r.isNull() || r.isInfinite()) return r;
  CGRect s = standardize(r);
  double x0 = std::floor(s.minX()), y0 = std::floor(s.minY());
  double x1 = std::ceil(s.maxX()), y1 = std::ceil(s.maxY());
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// The lower edges are inside and the upper ones outside, so a point on the border between two
// adjoining rectangles belongs to just one of them.
bool CGRectContainsPoint(const CGRect& r, CGPoint p) {
  return !r.isNull() && p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}
bool CGRectEqualToRect(const CGRect& a, const CGRect& b) { return a == b; }

CGAffineTransform CGAffineTransformMakeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
CGAffineTransform CGAffineTransformMakeTranslation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
// The angle is in radians. A quarter turn takes (1, 0) to (0, 1), which is counterclockwise when y
// points up.
CGAffineTransform CGAffineTransformMakeRotation(double angle) {
  double c = std::cos(angle), s = std::sin(angle);
  return {c, s, -s, c, 0, 0};
}
// Applies t1 first and t2 second, and the order matters: scaling by 2 and then moving by 3 takes x
// = 1 to 5, while the reverse order gives 8.
CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1, const CGAffineTransform& t2) {
  return {t1.a * t2.a + t1.b * t2.c, t1.a * t2.b + t1.b * t2.d,           t1.c * t2.a + t1.d * t2.c,
          t1.c * t2.b + t1.d * t2.d, t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}
// A matrix without a usable determinant comes back unchanged, so the result alone does not tell
// the caller that inversion failed. The new translation is the old one negated and passed through
// the inverted linear part: scale 2 with tx 6 gives scale 0.5 with tx -3.
CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t) {
  double det = t.a * t.d - t.b * t.c;
  if (det == 0 || !std::isfinite(det)) return t;
  double ia = t.d / det, ib = -t.b / det, ic = -t.c / det, id = t.a / det;
  return {ia, ib, ic, id, -(t.tx * ia + t.ty * ic), -(t.tx * ib + t.ty * id)};
}
bool CGAffineTransformIsIdentity(const CGAffineTransform& t) { return t == CGAffineTransformIdentity; }
CGPoint CGPointApplyAffineTransform(CGPoint p, const CGAffineTransform& t) {
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}
// Transforms all four corners and returns their upright bounding box, because a rotation can make
// any corner the extreme one. A unit square turned by 45 degrees gets a box about 1.414 wide. Null
// and infinite rectangles pass through, as their corners would not give meaningful coordinates.
CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t) {
  if (r.isNull() || r.isInfinite()) return r;
  CGPoint c[4] = {{r.minX(), r.minY()}, {r.maxX(), r.minY()}, {r.minX(), r.maxY()}, {r.maxX(), r.maxY()}};
  double x0 = DBL_MAX, y0 = DBL_MAX, x1 = -DBL_MAX, y1 = -DBL_MAX;
  for (auto& p : c) {
    CGPoint q = CGPointApplyAffineTransform(p, t);
    x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
  }
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// ---- colour spaces ----------------------------------------------------------------------------------

const char* const kCGColorSpaceGenericRGBLinear = "kCGColorSpaceGenericRGBLinear";
const char* const kCGColorSpaceLinearSRGB = "kCGColorSpaceLinearSRGB";
const char* const kCGColorSpaceExtendedLinearSRGB = "kCGColorSpaceExtendedLinearSRGB";
const char* const kCGColorSpaceSRGB = "kCGColorSpaceSRGB";
const char* const kCGColorSpaceExtendedSRGB = "kCGColorSpaceExtendedSRGB";
const char* const kCGColorSpaceGenericRGB = "kCGColorSpaceGenericRGB";
const char* const kCGColorSpaceDisplayP3 = "kCGColorSpaceDisplayP3";

// Applies the curve to the magnitude and puts the sign back, so negative values mirror positive
// ones and pow does not see a negative base. Nothing is clamped, so values above 1 survive. In
// sRGB, 0.5 becomes about 0.214.
float CGColorSpace::toLinear(float v) const {
  float a = std::fabs(v), s = v < 0 ? -1.0f : 1.0f;
  switch (transfer_) {
    case Transfer::Linear: return v;
    case Transfer::SRGB: return s * (a <= 0.04045f ? a / 12.92f : std::pow((a + 0.055f) / 1.055f, 2.4f));
    case Transfer::Gamma: return s * std::pow(a, float(gamma_));
  }
  return v;
}
// Inverse of toLinear. The sRGB branches meet at matching points: 0.0031308 * 12.92 is about
// 0.04045, the threshold used in the other direction.
float CGColorSpace::fromLinear(float v) const {
  float a = std::fabs(v), s = v < 0 ? -1.0f : 1.0f;
  switch (transfer_) {
    case Transfer::Linear: return v;
    case Transfer::SRGB: return s * (a <= 0.0031308f ? a * 12.92f : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f);
    case Transfer::Gamma: return s * std::pow(a, float(1.0 / gamma_));
  }
  return v;
}

// Names are matched by their text, and an unknown one gives null. The linear names share one
// curve, and the rest use the sRGB curve, including Display P3, which differs in its extra
// constructor arguments.
CGColorSpaceRef CGColorSpaceCreateWithName(const std::string& name) {
  using T = CGColorSpace::Transfer;
  if (name == kCGColorSpaceGenericRGBLinear || name == kCGColorSpaceLinearSRGB ||
      name == kCGColorSpaceExtendedLinearSRGB)
    return std::make_shared<CGColorSpace>(name, T::Linear);
  if (name == kCGColorSpaceSRGB || name == kCGColorSpaceExtendedSRGB || name == kCGColorSpaceGenericRGB)
    return std::make_shared<CGColorSpace>(name, T::SRGB);
  if (name == kCGColorSpaceDisplayP3) return std::make_shared<CGColorSpace>(name, T::SRGB, 1.0, true);
  return nullptr;
}
CGColorSpaceRef CGColorSpaceCreateDeviceRGB() {
  return std::make_shared<CGColorSpace>("kCGColorSpaceDeviceRGB", CGColorSpace::Transfer::SRGB);
}
// The exponent is the decoding one: toLinear raises to gamma and fromLinear to 1 / gamma, so gamma
// must not be zero.
CGColorSpaceRef CGColorSpaceCreateGamma(double gamma) {
  return std::make_shared<CGColorSpace>("gamma " + std::to_string(gamma), CGColorSpace::Transfer::Gamma, gamma);
}
std::string CGColorSpaceGetName(const CGColorSpaceRef& cs) { return cs ? cs->name() : std::string(); }
bool CGColorSpaceIsWideGamutRGB(const CGColorSpaceRef& cs) { return cs && cs->isWideGamut(); }
// Compares curves and not names, so generic RGB equals sRGB. A null space counts as linear, and
// once both are known to be non-linear the pointers can be dereferenced without further tests. The
// gamma value matters only for pure gamma curves.
bool CGColorSpaceEqualToColorSpace(const CGColorSpaceRef& a, const CGColorSpaceRef& b) {
  bool la = !a || a->isLinear(), lb = !b || b->isLinear();
  if (la || lb) return la == lb;
  if (a->transfer() != b->transfer()) return false;
  return a->transfer() != CGColorSpace::Transfer::Gamma || a->gamma() == b->gamma();
}
// Built once on first use and shared by later callers; C++ makes that initialisation thread-safe.
CGColorSpaceRef CIWorkingColorSpace() {
  static CGColorSpaceRef ws = CGColorSpaceCreateWithName(kCGColorSpaceExtendedLinearSRGB);
  return ws;
}

// ---- values -----------------------------------------------------------------------------------------

bool CIVector::operator==(const CIVector& o) const {
  // Vectors of different length are unequal even if the extra components are zero.
  if (n_ != o.n_) return false;
  for (size_t i = 0; i < n_; ++i)
    if (v_[i] != o.v_[i]) return false;
  return true;
}

CIColor::CIColor(double r, double g, double b, double a, CGColorSpaceRef space)
    : c_{r, g, b, a}, space_(std::move(space)) {}

// Components are linearised before the multiplication by alpha, because the curve is not linear
// and the other order gives a different colour. An sRGB red of 0.5 at alpha 0.5 becomes about
// 0.214 * 0.5 = 0.107. A null space means sRGB here, whereas the colour space comparison treats
// null as linear.
CIVec4 CIColor::premultipliedWorking() const {
  static CGColorSpaceRef srgb = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  const CGColorSpaceRef& s = space_ ? space_ : srgb;
  float a = float(c_[3]);
  return {s->toLinear(float(c_[0])) * a, s->toLinear(float(c_[1])) * a, s->toLinear(float(c_[2])) * a, a};
}

CIValue::CIValue(CIImageRef v) : v_(std::move(v)) {}
// Converts to the reference type first, so the variant holds the same alternative that image()
// looks for.
CIValue::CIValue(std::shared_ptr<CIImage> v) : v_(CIImageRef(std::move(v))) {}
CIValue::CIValue(CISamplerRef v) : v_(std::move(v)) {}
CIValue::CIValue(std::shared_ptr<CISampler> v) : v_(CISamplerRef(std::move(v))) {}
CIValue::CIValue(CIDataRef v) : v_(std::move(v)) {}
CIValue::CIValue(CGColorSpaceRef v) : v_(std::move(v)) {}
CIValue::CIValue(CIDictionaryRef v) : v_(std::move(v)) {}
// The dictionary is moved to the heap and held by shared pointer, so copying the value shares the
// dictionary instead of duplicating its entries.
CIValue::CIValue(CIDictionary v) : v_(CIDictionaryRef(std::make_shared<CIDictionary>(std::move(v)))) {}

// A value holding a typed but null reference counts as null, just like one holding nothing. Zero,
// false and an empty string do not.
bool CIValue::isNull() const {
  return std::visit(
      [](auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // The branches are chosen at compile time because comparing with nullptr would not compile
        // for alternatives such as double.
        if constexpr (std::is_same_v<T, std::monostate>) return true;
        else if constexpr (std::is_same_v<T, CIImageRef> || std::is_same_v<T, CISamplerRef> ||
                           std::is_same_v<T, CIDataRef> || std::is_same_v<T, CGColorSpaceRef> ||
                           std::is_same_v<T, CIDictionaryRef>)
          return x == nullptr;
        else return false;
      },
      v_);
}
// Booleans read as 1 or 0, but strings are not parsed: a value holding "3" yields the fallback.
double CIValue::number(double fallback) const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  if (auto b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  return fallback;
}
// Mirrors number(): a stored number is true when it is not zero, and other kinds give the
// fallback.
bool CIValue::boolean(bool fallback) const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  if (auto d = std::get_if<double>(&v_)) return *d != 0;
  return fallback;
}
// An empty result can mean an empty string or a value of another kind.
std::string CIValue::string() const {
  if (auto s = std::get_if<std::string>(&v_)) return *s;
  return {};
}
// The returned reference shares ownership, so the image outlives this value if needed. A value of
// another kind gives null and is not converted; the sampler, data and colour space getters follow
// the same pattern.
CIImageRef CIValue::image() const {
  if (auto p = std::get_if<CIImageRef>(&v_)) return *p;
  return nullptr;
}
CISamplerRef CIValue::sampler() const {
  if (auto p = std::get_if<CISamplerRef>(&v_)) return *p;
  return nullptr;
}
CIDataRef CIValue::data() const {
  if (auto p = std::get_if<CIDataRef>(&v_)) return *p;
  return nullptr;
}
CGColorSpaceRef CIValue::colorSpace() const {
  if (auto p = std::get_if<CGColorSpaceRef>(&v_)) return *p;
  return nullptr;
}
// Returns a raw pointer into the shared dictionary, so the caller must keep a value that owns it
// alive while using it.
const CIDictionary* CIValue::dictionary() const {
  if (auto p = std::get_if<CIDictionaryRef>(&v_)) return p->get();
  return nullptr;
}
// Values of different kinds are unequal, so true does not equal 1.0 even though number() reads
// both as 1. Dictionaries are compared by content, while images, samplers and other references are
// equal only if they point to the same object.
bool CIValue::operator==(const CIValue& o) const {
  if (v_.index() != o.v_.index()) return false;
  if (auto d = dictionary()) {
    auto e = o.dictionary();
    if (!d || !e) return d == e;
    // The casts select std::map's comparison, which calls this operator again for each entry and
    // so handles nested dictionaries.
    return static_cast<const std::map<std::string, CIValue>&>(*d) ==
           static_cast<const std::map<std::string, CIValue>&>(*e);
  }
  return v_ == o.v_;
}

// Looks up without inserting, unlike operator[] on a map. A missing key yields one shared empty
// value, so getters can be chained directly and fall back to their defaults.
const CIValue& CIDictionary::operator()(const std::string& key) const {
  static const CIValue none;
  auto it = find(key);
  return it == end() ? none : it->second;
}

// ---- keys -------------------------------------------------------------------------------------------

const char* const kCIInputImageKey = "inputImage";
const char* const kCIInputBackgroundImageKey = "inputBackgroundImage";
const char* const kCIInputMaskImageKey = "inputMaskImage";
const char* const kCIInputTargetImageKey = "inputTargetImage";
const char* const kCIInputRadiusKey = "inputRadius";
const char* const kCIInputColorKey = "inputColor";
const char* const kCIInputCenterKey = "inputCenter";
const char* const kCIInputAngleKey = "inputAngle";
const char* const kCIInputTimeKey = "inputTime";
const char* const kCIInputTransformKey = "inputTransform";
const char* const kCIInputExtentKey = "inputExtent";
const char* const kCIOutputImageKey = "outputImage";
const char* const kCIAttributeFilterName = "CIAttributeFilterName";
const char* const kCIAttributeFilterDisplayName = "CIAttributeFilterDisplayName";
const char* const kCIAttributeFilterCategories = "CIAttributeFilterCategories";
const char* const kCIAttributeClass = "CIAttributeClass";
const char* const kCIAttributeType = "CIAttributeType";
const char* const kCIAttributeDefault = "CIAttributeDefault";
const char* const kCIAttributeIdentity = "CIAttributeIdentity";
const char* const kCIAttributeMin = "CIAttributeMin";
const char* const kCIAttributeMax = "CIAttributeMax";
const char* const kCIAttributeSliderMin = "CIAttributeSliderMin";
const char* const kCIAttributeSliderMax = "CIAttributeSliderMax";
const char* const kCIAttributeDisplayName = "CIAttributeDisplayName";
const char* const kCIAttributeTypeBoolean = "CIAttributeTypeBoolean";
const char* const kCIAttributeTypeInteger = "CIAttributeTypeInteger";
const char* const kCIAttributeTypeScalar = "CIAttributeTypeScalar";
const char* const kCIAttributeTypeDistance = "CIAttributeTypeDistance";
const char* const kCIAttributeTypeAngle = "CIAttributeTypeAngle";
const char* const kCIAttributeTypePosition = "CIAttributeTypePosition";
const char* const kCIAttributeTypeOffset = "CIAttributeTypeOffset";
const char* const kCIAttributeTypeRectangle = "CIAttributeTypeRectangle";
const char* const kCIAttributeTypeColor = "CIAttributeTypeColor";
const char* const kCIAttributeTypeImage = "CIAttributeTypeImage";
const char* const kCIAttributeTypeTime = "CIAttributeTypeTime";
// Has the same text as the next constant, so both reach the same dictionary entry.
const char* const kCIInputParameterSet = "CIUIParameterSet";
const char* const kCIUIParameterSet = "CIUIParameterSet";
const char* const kCIUISetBasic = "CIUISetBasic";
const char* const kCICategoryColorAdjustment = "CICategoryColorAdjustment";
const char* const kCICategoryColorEffect = "CICategoryColorEffect";
const char* const kCICategoryStillImage = "CICategoryStillImage";
const char* const kCICategoryVideo = "CICategoryVideo";
const char* const kCICategoryBuiltIn = "CICategoryBuiltIn";
const char* const kCICategoryStylize = "CICategoryStylize";
const char* const kCICategoryGenerator = "CICategoryGenerator";
const char* const kCISamplerFilterMode = "filter_mode";
const char* const kCISamplerFilterLinear = "linear";
const char* const kCISamplerFilterNearest = "nearest";
const char* const kCISamplerWrapMode = "wrap_mode";
const char* const kCISamplerWrapBlack = "black";
const char* const kCISamplerWrapClamp = "clamp";
const char* const kCISamplerColorSpace = "color_space";
const char* const kCIApplyOptionExtent = "extent";
const char* const kCIApplyOptionDefinition = "definition";
const char* const kCIApplyOptionUserInfo = "user_info";
// The text matches kCISamplerColorSpace, so one dictionary cannot hold separate entries for the
// two.
const char* const kCIApplyOptionColorSpace = "color_space";
const char* const kCIContextWorkingColorSpace = "working_color_space";
const char* const kCIContextOutputColorSpace = "output_color_space";

// ---- log --------------------------------------------------------------------------------------------

static std::mutex& logMutex() {
  // Creating the mutex on first use lets code that runs during static initialisation log before
  // this file's globals would be ready.
  static std::mutex m;
  return m;
}
// Hands out the list without locking; callers must hold logMutex() for as long as they use the
// reference.
static std::vector<std::string>& logLines() {
  static std::vector<std::string> v;
  return v;
}
// Printing and storing happen under one lock, so stderr and the stored list keep the same order
// across threads.
void CILog(const std::string& message) {
  std::lock_guard<std::mutex> lock(logMutex());
  std::fprintf(stderr, "%s\n", message.c_str());
  auto& v = logLines();
  // Caps memory when nobody collects the messages: once 10000 are held, later ones are still
  // printed but not stored until the list is taken.
  if (v.size() < 10000) v.push_back(message);
}
// Swapping with an empty vector returns and clears the list in one step under the lock, so a
// message logged at the same time lands in this batch or the next and is not lost between them.
std::vector<std::string> CILogTakeMessages() {
  std::lock_guard<std::mutex> lock(logMutex());
  std::vector<std::string> out;
  out.swap(logLines());
  return out;
}
