/*
 * Builds lcms profiles for a few named RGB and gray spaces, converts component arrays between
 * them, and wraps the results in colour objects made of a space, a component list and a space
 * name. Alpha is the last component, so four entries mean RGB and two mean gray. The factories end
 * in the constructor, which clamps the values, and changing space or alpha yields a new object.
 * Drawing passes through getSRGB, which hands four sRGB numbers to the current graphics context.
 * Conversions share one mutex-guarded transform cache keyed by profile pointers.
 */
#include "appkit/NSColor.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "appkit/NSGraphicsContext.h"

// Owns one lcms handle and closes it when the last space sharing this Profile goes away. A null
// handle is allowed and skipped.
struct NSColorSpace::Profile {
  cmsHPROFILE handle = nullptr;
  ~Profile() {
    if (handle) cmsCloseProfile(handle);
  }
};

namespace {

// Takes over the handle, so the caller must not close it afterwards.
std::shared_ptr<NSColorSpace::Profile> wrap(cmsHPROFILE h) {
  auto p = std::make_shared<NSColorSpace::Profile>();
  p->handle = h;
  return p;
}

// The primaries are x, y chromaticity pairs in red, green, blue order. The same curve pointer
// serves all three channels, so it must be freed once, by the caller.
cmsHPROFILE rgbProfile(const double primaries[6], const double white[2], cmsToneCurve* curve) {
  cmsCIExyY wp{white[0], white[1], 1.0};
  cmsCIExyYTRIPLE prim{{primaries[0], primaries[1], 1.0}, {primaries[2], primaries[3], 1.0},
                       {primaries[4], primaries[5], 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  return cmsCreateRGBProfile(&wp, &prim, curves);
}

// The parameters follow lcms's order for parametric type 4: exponent, scale, offset, linear slope,
// threshold. An encoded 0.5 becomes (0.555 / 1.055)^2.4, about 0.214.
cmsToneCurve* srgbCurve() {
  // IEC 61966-2-1: Y = ((X + 0.055) / 1.055)^2.4 above 0.04045, X / 12.92 below.
  const double p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

const double kD65[2] = {0.3127, 0.3290};

// Consumes the curve. It can be freed right after the profile is built because lcms stores its own
// copy in the profile's tags, which lets callers pass a newly built curve inline.
std::shared_ptr<NSColorSpace> makeRGB(const std::string& name, const double prim[6], cmsToneCurve* curve) {
  cmsHPROFILE h = rgbProfile(prim, kD65, curve);
  cmsFreeToneCurve(curve);
  return std::make_shared<NSColorSpace>(name, NSColorSpaceModelRGB, wrap(h));
}

std::shared_ptr<NSColorSpace> makeGray(const std::string& name, cmsToneCurve* curve) {
  cmsCIExyY wp{kD65[0], kD65[1], 1.0};
  cmsHPROFILE h = cmsCreateGrayProfile(&wp, curve);
  cmsFreeToneCurve(curve);
  return std::make_shared<NSColorSpace>(name, NSColorSpaceModelGray, wrap(h));
}

const double kSRGBPrimaries[6] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
const double kGenericPrimaries[6] = {0.625, 0.340, 0.280, 0.595, 0.155, 0.070};

// NaN needs its own test because every comparison inside std::clamp is false for it, so it would
// come out unchanged.
double clamp01(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

// Keeps transforms for reuse until static destruction, since building one costs far more than
// applying it. The key is source profile, destination profile and lcms intent.
struct TransformCache {
  std::mutex mutex;
  std::map<std::tuple<const void*, const void*, int>, cmsHTRANSFORM> transforms;
  ~TransformCache() {
    for (auto& [k, t] : transforms) cmsDeleteTransform(t);
  }
};
TransformCache& transformCache() {
  static TransformCache c;
  return c;
}

}  // namespace

NSColorSpace::NSColorSpace(std::string name, NSColorSpaceModel model, std::shared_ptr<Profile> profile)
    : name_(std::move(name)), model_(model), profile_(std::move(profile)) {}
NSColorSpace::~NSColorSpace() = default;

// Built on the first call, which C++ makes thread-safe, and the same pointer is returned from then
// on. The other parameterless factories work the same way, and colorWithColorSpace depends on it
// when it recognises spaces by pointer.
std::shared_ptr<NSColorSpace> NSColorSpace::sRGBColorSpace() {
  static auto s = makeRGB("sRGB IEC61966-2.1", kSRGBPrimaries, srgbCurve());
  return s;
}
std::shared_ptr<NSColorSpace> NSColorSpace::genericRGBColorSpace() {
  static auto s = makeRGB("Generic RGB", kGenericPrimaries, cmsBuildGamma(nullptr, 1.8));
  return s;
}
// Sharing the sRGB Profile makes isEqual treat the two spaces as equal and lets convert copy
// values between them unchanged.
std::shared_ptr<NSColorSpace> NSColorSpace::deviceRGBColorSpace() {
  // Device RGB is sRGB here; a distinct object so that the name survives.
  static auto s = std::make_shared<NSColorSpace>("Device RGB", NSColorSpaceModelRGB, sRGBColorSpace()->profile_);
  return s;
}
std::shared_ptr<NSColorSpace> NSColorSpace::genericGrayColorSpace() {
  static auto s = makeGray("Generic Gray", cmsBuildGamma(nullptr, 1.8));
  return s;
}
// Uses the sRGB curve where generic gray uses gamma 1.8, so the two gray spaces have separate
// profiles and converting between them changes the values.
std::shared_ptr<NSColorSpace> NSColorSpace::deviceGrayColorSpace() {
  static auto s = makeGray("Device Gray", srgbCurve());
  return s;
}
// Builds a new profile on each call, so two spaces made from identical arguments still compare as
// unequal. Returns null if lcms cannot build the profile.
std::shared_ptr<NSColorSpace> NSColorSpace::calibratedRGBColorSpace(const std::string& name, const double primaries[6],
                                                                    const double white[2], double gamma) {
  cmsToneCurve* c = cmsBuildGamma(nullptr, gamma);
  cmsHPROFILE h = rgbProfile(primaries, white, c);
  cmsFreeToneCurve(c);
  if (!h) return nullptr;
  return std::make_shared<NSColorSpace>(name, NSColorSpaceModelRGB, wrap(h));
}
// Unknown names give null, which colorUsingColorSpaceName passes on to its caller.
std::shared_ptr<NSColorSpace> NSColorSpace::colorSpaceForName(const std::string& name) {
  if (name == NSCalibratedRGBColorSpace) return genericRGBColorSpace();
  if (name == NSDeviceRGBColorSpace) return deviceRGBColorSpace();
  if (name == NSCalibratedWhiteColorSpace) return genericGrayColorSpace();
  if (name == NSDeviceWhiteColorSpace) return deviceGrayColorSpace();
  return nullptr;
}
// Equality means the same Profile object; the names and the chromaticity numbers are not compared.
bool NSColorSpace::isEqual(const fnd::Object& other) const {
  auto* o = dynamic_cast<const NSColorSpace*>(&other);
  return o && (o == this || o->profile_ == profile_);
}

// Reads n colours from src and writes n to dst, tightly packed and without alpha: three doubles
// for an RGB colour, one for a gray. Callers carry alpha across themselves.
void NSColorSpace::convert(const double* src, double* dst, std::size_t n, const NSColorSpace& to,
                           NSColorRenderingIntent intent) const {
  const std::size_t inC = std::size_t(numberOfColorComponents()), outC = std::size_t(to.numberOfColorComponents());
  // Equal profiles need no colour math, so the values pass through exactly, with no rounding from
  // a round trip through lcms.
  if (profile_ == to.profile_) {
    std::copy(src, src + n * inC, dst);
    return;
  }
  // Relative colorimetric is the fallback for intents not matched below.
  int lcmsIntent = INTENT_RELATIVE_COLORIMETRIC;
  if (intent == NSColorRenderingIntentPerceptual) lcmsIntent = INTENT_PERCEPTUAL;
  if (intent == NSColorRenderingIntentAbsoluteColorimetric) lcmsIntent = INTENT_ABSOLUTE_COLORIMETRIC;
  if (intent == NSColorRenderingIntentSaturation) lcmsIntent = INTENT_SATURATION;
  cmsHTRANSFORM t;
  {
    auto& cache = transformCache();
    // The lock covers lookup and creation only; the conversion itself runs after it is released.
    std::lock_guard lock(cache.mutex);
    auto key = std::make_tuple((const void*)profile_.get(), (const void*)to.profile_.get(), lcmsIntent);
    auto it = cache.transforms.find(key);
    if (it == cache.transforms.end()) {
      const cmsUInt32Number inF = inC == 1 ? TYPE_GRAY_DBL : TYPE_RGB_DBL;
      const cmsUInt32Number outF = outC == 1 ? TYPE_GRAY_DBL : TYPE_RGB_DBL;
      // NOCACHE drops the one-pixel cache that lcms otherwise keeps inside a transform, so several
      // threads can run the same transform at once outside the lock. NOOPTIMIZE keeps lcms from
      // replacing the pipeline with a precalculated approximation.
      t = cmsCreateTransform(profile_->handle, inF, to.profile_->handle, outF, cmsUInt32Number(lcmsIntent),
                             cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
      cache.transforms[key] = t;
    } else {
      t = it->second;
    }
  }
  // When lcms cannot link the two profiles, dst is still filled, with zeros, so callers don't read
  // uninitialised values.
  if (!t) {
    std::fprintf(stderr, "NSColorSpace: no transform from %s to %s\n", name_.c_str(), to.name_.c_str());
    std::fill(dst, dst + n * outC, 0.0);
    return;
  }
  cmsDoTransform(t, src, dst, cmsUInt32Number(n));
}

// ---------------------------------------------------------------------------------------------------

void NSRGBToHSB(double r, double g, double b, double* h, double* s, double* v) {
  // Brightness is the largest channel and saturation the spread relative to it. Black has no
  // largest channel to divide by, so its saturation is set to 0.
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
  *v = mx;
  *s = mx > 0 ? d / mx : 0;
  double hh = 0;
  // Hue is first measured in sixths of a turn from the dominant channel: red starts at 0, green at
  // 2, blue at 4. For (1, 0.5, 0) this gives 0.5, then 0.5 / 6 = 0.083. Grays have no spread and
  // keep hue 0.
  if (d > 0) {
    if (mx == r)
      hh = (g - b) / d;
    else if (mx == g)
      hh = 2 + (b - r) / d;
    else
      hh = 4 + (r - g) / d;
    hh /= 6;
    // Reds leaning towards blue come out negative: (1, 0, 0.5) gives -0.083, which wraps to 0.917.
    if (hh < 0) hh += 1;
  }
  *h = hh;
}

void NSHSBToRGB(double h, double s, double v, double* r, double* g, double* b) {
  // Hue is cyclic, so whole turns are dropped: 1.25 becomes 0.25 and -0.25 becomes 0.75.
  h = h - std::floor(h);
  const double hh = h * 6;
  // The remainder matters when a tiny negative hue rounds up to exactly 1: hh is then 6 and must
  // fall back to sector 0.
  const int i = int(std::floor(hh)) % 6;
  const double f = hh - std::floor(hh);
  // p is the lowest channel, q falls across the sector and t rises. With h = 0.25, s = 1, v = 1,
  // hh is 1.5, so i = 1, f = 0.5 and q = 0.5, giving (0.5, 1, 0).
  const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (i) {
    case 0: *r = v, *g = t, *b = p; break;
    case 1: *r = q, *g = v, *b = p; break;
    case 2: *r = p, *g = v, *b = t; break;
    case 3: *r = p, *g = q, *b = v; break;
    case 4: *r = t, *g = p, *b = v; break;
    default: *r = v, *g = p, *b = q; break;
  }
}

// Clamps every component, alpha included, to 0..1 and turns NaN into 0, so the factories can pass
// raw arguments.
NSColor::NSColor(std::shared_ptr<NSColorSpace> space, std::vector<double> c, std::string spaceName)
    : space_(std::move(space)), c_(std::move(c)), spaceName_(std::move(spaceName)) {
  for (double& v : c_) v = clamp01(v);
}

namespace {
NSColor::Ref make(const std::shared_ptr<NSColorSpace>& s, std::vector<double> c, const char* name) {
  return std::make_shared<NSColor>(s, std::move(c), name);
}
}  // namespace

NSColor::Ref NSColor::colorWithCalibratedWhite(double w, double a) {
  return make(NSColorSpace::genericGrayColorSpace(), {w, a}, NSCalibratedWhiteColorSpace);
}
NSColor::Ref NSColor::colorWithDeviceWhite(double w, double a) {
  return make(NSColorSpace::deviceGrayColorSpace(), {w, a}, NSDeviceWhiteColorSpace);
}
NSColor::Ref NSColor::colorWithCalibratedRed(double r, double g, double b, double a) {
  return make(NSColorSpace::genericRGBColorSpace(), {r, g, b, a}, NSCalibratedRGBColorSpace);
}
NSColor::Ref NSColor::colorWithDeviceRed(double r, double g, double b, double a) {
  return make(NSColorSpace::deviceRGBColorSpace(), {r, g, b, a}, NSDeviceRGBColorSpace);
}
NSColor::Ref NSColor::colorWithSRGBRed(double r, double g, double b, double a) {
  return make(NSColorSpace::sRGBColorSpace(), {r, g, b, a}, "NSCustomColorSpace");
}
// Only saturation and brightness are clamped; hue is left alone because NSHSBToRGB wraps it.
NSColor::Ref NSColor::colorWithCalibratedHue(double h, double s, double v, double a) {
  double r, g, b;
  NSHSBToRGB(h, clamp01(s), clamp01(v), &r, &g, &b);
  return colorWithCalibratedRed(r, g, b, a);
}
NSColor::Ref NSColor::colorWithDeviceHue(double h, double s, double v, double a) {
  double r, g, b;
  NSHSBToRGB(h, clamp01(s), clamp01(v), &r, &g, &b);
  return colorWithDeviceRed(r, g, b, a);
}
// comps must hold the colour components followed by alpha, so count is 4 for RGB and 2 for gray. A
// null space or another count returns null.
NSColor::Ref NSColor::colorWithColorSpace(const std::shared_ptr<NSColorSpace>& space, const double* comps,
                                          NSInteger count) {
  if (!space || count != space->numberOfColorComponents() + 1) return nullptr;
  std::string name = "NSCustomColorSpace";
  // Compares pointers rather than calling isEqual, because sRGB and device RGB share a profile and
  // would otherwise get the same name. An sRGB colour keeps the custom name.
  if (space == NSColorSpace::genericRGBColorSpace()) name = NSCalibratedRGBColorSpace;
  if (space == NSColorSpace::deviceRGBColorSpace()) name = NSDeviceRGBColorSpace;
  if (space == NSColorSpace::genericGrayColorSpace()) name = NSCalibratedWhiteColorSpace;
  if (space == NSColorSpace::deviceGrayColorSpace()) name = NSDeviceWhiteColorSpace;
  return std::make_shared<NSColor>(space, std::vector<double>(comps, comps + count), name);
}

// The black, white and gray constants are two-component gray colours, so getRed and getHue return
// false for them until they are converted to an RGB space.
NSColor::Ref NSColor::blackColor() { return colorWithCalibratedWhite(0, 1); }
NSColor::Ref NSColor::whiteColor() { return colorWithCalibratedWhite(1, 1); }
NSColor::Ref NSColor::grayColor() { return colorWithCalibratedWhite(0.5, 1); }
NSColor::Ref NSColor::lightGrayColor() { return colorWithCalibratedWhite(2.0 / 3.0, 1); }
NSColor::Ref NSColor::darkGrayColor() { return colorWithCalibratedWhite(1.0 / 3.0, 1); }
NSColor::Ref NSColor::clearColor() { return colorWithCalibratedWhite(0, 0); }
NSColor::Ref NSColor::redColor() { return colorWithCalibratedRed(1, 0, 0, 1); }
NSColor::Ref NSColor::greenColor() { return colorWithCalibratedRed(0, 1, 0, 1); }
NSColor::Ref NSColor::blueColor() { return colorWithCalibratedRed(0, 0, 1, 1); }
NSColor::Ref NSColor::cyanColor() { return colorWithCalibratedRed(0, 1, 1, 1); }
NSColor::Ref NSColor::yellowColor() { return colorWithCalibratedRed(1, 1, 0, 1); }
NSColor::Ref NSColor::magentaColor() { return colorWithCalibratedRed(1, 0, 1, 1); }
NSColor::Ref NSColor::orangeColor() { return colorWithCalibratedRed(1, 0.5, 0, 1); }
NSColor::Ref NSColor::purpleColor() { return colorWithCalibratedRed(0.5, 0, 0.5, 1); }
NSColor::Ref NSColor::brownColor() { return colorWithCalibratedRed(0.6, 0.4, 0.2, 1); }
// The interface colours are defined in sRGB, so getSRGB copies their components without going
// through lcms.
NSColor::Ref NSColor::controlColor() { return colorWithSRGBRed(1, 1, 1, 1); }
NSColor::Ref NSColor::controlBackgroundColor() { return colorWithSRGBRed(1, 1, 1, 1); }
NSColor::Ref NSColor::controlTextColor() { return colorWithSRGBRed(0, 0, 0, 0.85); }
NSColor::Ref NSColor::disabledControlTextColor() { return colorWithSRGBRed(0, 0, 0, 0.25); }
NSColor::Ref NSColor::windowBackgroundColor() { return colorWithSRGBRed(0.925, 0.925, 0.925, 1); }
NSColor::Ref NSColor::textColor() { return colorWithSRGBRed(0, 0, 0, 1); }
NSColor::Ref NSColor::textBackgroundColor() { return colorWithSRGBRed(1, 1, 1, 1); }
NSColor::Ref NSColor::selectedTextBackgroundColor() { return colorWithSRGBRed(0.7, 0.84, 1, 1); }
NSColor::Ref NSColor::selectedControlColor() { return colorWithSRGBRed(0.7, 0.84, 1, 1); }
NSColor::Ref NSColor::alternateSelectedControlColor() { return colorWithSRGBRed(0.0, 0.39, 0.88, 1); }
NSColor::Ref NSColor::keyboardFocusIndicatorColor() { return colorWithSRGBRed(0.23, 0.6, 1, 0.5); }
NSColor::Ref NSColor::gridColor() { return colorWithSRGBRed(0.9, 0.9, 0.9, 1); }
NSColor::Ref NSColor::headerColor() { return colorWithSRGBRed(0.95, 0.95, 0.95, 1); }
NSColor::Ref NSColor::secondaryLabelColor() { return colorWithSRGBRed(0, 0, 0, 0.5); }

std::string NSColor::colorSpaceName() const { return spaceName_; }
// out needs room for every component plus alpha: four doubles for RGB, two for gray.
void NSColor::getComponents(double* out) const { std::copy(c_.begin(), c_.end(), out); }

// Reports stored components without converting them. A gray colour returns false and leaves the
// outputs untouched, and null outputs are skipped.
bool NSColor::getRed(double* r, double* g, double* b, double* a) const {
  if (c_.size() != 4) return false;
  if (r) *r = c_[0];
  if (g) *g = c_[1];
  if (b) *b = c_[2];
  if (a) *a = c_[3];
  return true;
}
double NSColor::redComponent() const { return c_.size() == 4 ? c_[0] : 0; }
double NSColor::greenComponent() const { return c_.size() == 4 ? c_[1] : 0; }
double NSColor::blueComponent() const { return c_.size() == 4 ? c_[2] : 0; }
double NSColor::whiteComponent() const { return c_.size() == 2 ? c_[0] : 0; }
// Derives hue, saturation and brightness from the stored RGB values in the colour's own space, so
// the same visible colour can give other numbers in another space.
bool NSColor::getHue(double* h, double* s, double* b, double* a) const {
  if (c_.size() != 4) return false;
  double hh, ss, bb;
  NSRGBToHSB(c_[0], c_[1], c_[2], &hh, &ss, &bb);
  if (h) *h = hh;
  if (s) *s = ss;
  if (b) *b = bb;
  if (a) *a = c_[3];
  return true;
}
// The local starts at 0 because getHue writes nothing for a gray colour; the two accessors below
// rely on the same default.
double NSColor::hueComponent() const {
  double h = 0;
  getHue(&h, nullptr, nullptr, nullptr);
  return h;
}
double NSColor::saturationComponent() const {
  double s = 0;
  getHue(nullptr, &s, nullptr, nullptr);
  return s;
}
double NSColor::brightnessComponent() const {
  double b = 0;
  getHue(nullptr, nullptr, &b, nullptr);
  return b;
}

NSColor::Ref NSColor::colorUsingColorSpace(const std::shared_ptr<NSColorSpace>& space) const {
  if (!space) return nullptr;
  // One slot more than the colour components: convert leaves the last one alone, and alpha is
  // copied into it unchanged.
  std::vector<double> out(std::size_t(space->numberOfColorComponents()) + 1);
  space_->convert(c_.data(), out.data(), 1, *space);
  out.back() = c_.back();
  return colorWithColorSpace(space, out.data(), NSInteger(out.size()));
}
NSColor::Ref NSColor::colorUsingColorSpaceName(const std::string& name) const {
  auto s = NSColorSpace::colorSpaceForName(name);
  return s ? colorUsingColorSpace(s) : nullptr;
}
// The constructor clamps the new alpha; space and space name carry over.
NSColor::Ref NSColor::colorWithAlphaComponent(double a) const {
  auto c = c_;
  c.back() = a;
  return std::make_shared<NSColor>(space_, c, spaceName_);
}
// The other colour is first converted to this colour's space, so both lists have the same length
// and meaning. Alpha is mixed too: at f = 0.25, alphas 1 and 0 give 0.75.
NSColor::Ref NSColor::blendedColorWithFraction(double f, const NSColor& other) const {
  auto o = other.colorUsingColorSpace(space_);
  f = clamp01(f);
  auto c = c_;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = (1 - f) * c[i] + f * o->c_[i];
  return std::make_shared<NSColor>(space_, c, spaceName_);
}
// convert writes the three colour values, and the fourth slot takes alpha straight from the
// source.
void NSColor::getSRGB(double out[4]) const {
  auto s = NSColorSpace::sRGBColorSpace();
  space_->convert(c_.data(), out, 1, *s);
  out[3] = c_.back();
}
void NSColor::set() const {
  setFill();
  setStroke();
}
// Without a current context this does nothing, so a colour may be set outside drawing.
void NSColor::setFill() const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  double v[4];
  getSRGB(v);
  ctx->setFillRGBA(v);
}
void NSColor::setStroke() const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  double v[4];
  getSRGB(v);
  ctx->setStrokeRGBA(v);
}
// The space name is ignored, so a device RGB and an sRGB colour with identical components are
// equal. Components must match exactly, with no tolerance.
bool NSColor::isEqual(const fnd::Object& other) const {
  auto* o = dynamic_cast<const NSColor*>(&other);
  return o && o->space_ && space_ && space_->isEqual(*o->space_) && o->c_ == c_;
}
std::string NSColor::description() const {
  std::string s = spaceName_;
  for (double v : c_) s.append(" ").append(fnd::formatNumber(v));  // appended: gcc 12 warns falsely on " " + string
  return s;
}
