// EdgeFeatherUnit: shrinks or grows a mask's edge, softens it over a feather width and shapes the ramp
// with an easing curve; large radii run on a reduced copy chosen by the quality setting.
#include "EdgeFeatherUnit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// Produces a feathered mask from an input image in up to three passes: resizing the shape,
// blurring its edge and bending the resulting ramp. outputImage hands the input to
// computeMaskWithInputMaskImage, which forces alpha to one, converts to linear colour, runs the
// passes in that order and converts back. Each pass goes through applyKernel, which pairs a kernel
// from the shared classState with a black-wrapped sampler; the row functions registered here do
// the pixel work. Kernels are built once, on first use, and a filter object is created after
// classReady has found them all. A pass that returns null ends the computation with null.
void logFailure(const std::string& message, const char* function, int line) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " line %d", line);
  CILog("'" + message + "' in " + function + buf);
}
void logFailure(const std::string& message, long long code, const char* function, int line) {
  logFailure(message + ": " + std::to_string(code), function, line);
}

// ---- kernels ----------------------------------------------------------------------------------------
//
// The disc of radius r holds the integer offsets p with length(p) < r. Every kernel below reduces the
// samples under that disc; rows of the disc are chords, so each output row is built from one sliding
// window per chord (O(r) per pixel rather than O(r^2)), with the same result as visiting every offset.

const char* const sGrowKernelString =
    "kernel vec4 growKernel(sampler src, float r)\n"
    "{ vec4 m = vec4(0.0); float R = ceil(r); vec2 d = destCoord();\n"
    "  for (float y = -R; y < R; y++) for (float x = -R; x < R; x++)\n"
    "    if (length(vec2(x, y)) < r) m = max(m, sample(src, samplerTransform(src, d + vec2(x, y))));\n"
    "  return m; }\n";
// The minimum starts at 1 and samples outside the image are black, so shrinking also eats inwards
// from the image border: a pixel whose disc crosses the border becomes 0.
const char* const sShrinkKernelString =
    "kernel vec4 shrinkKernel(sampler src, float r)\n"
    "{ vec4 m = vec4(1.0); float R = ceil(r); vec2 d = destCoord();\n"
    "  for (float y = -R; y < R; y++) for (float x = -R; x < R; x++)\n"
    "    if (length(vec2(x, y)) < r) m = min(m, sample(src, samplerTransform(src, d + vec2(x, y))));\n"
    "  return m; }\n";
// The test 1 - length / r > 0 picks the same offsets as length < r, so this is an unweighted mean
// over the disc. Dividing by summed alpha instead of the sample count leaves out the empty samples
// beyond the image.
const char* const sFeatherWidthKernelString =
    "kernel vec4 featherWidthKernel(sampler src, float r)\n"
    "{ vec4 s = vec4(0.0); float R = ceil(r); vec2 d = destCoord();\n"
    "  for (float y = -R; y < R; y++) for (float x = -R; x < R; x++)\n"
    "    if (1.0 - length(vec2(x, y)) / r > 0.0) s += sample(src, samplerTransform(src, d + vec2(x, y)));\n"
    "  return s / s.a; }\n";
// classState picks these three kernels by position, so their order here must stay ease-in-out,
// ease-in, ease-out.
const char* const sFeatherTypeKernelString =
    "kernel vec4 featherTypeEaseInOutKernel(sampler src, float s)\n"
    "{ vec4 c = sample(src, samplerCoord(src)); c = s * (0.5 - 0.5 * cos(c * 3.1415926536)) + (1.0 - s) * c; c.a = 1.0; return c; }\n"
    "kernel vec4 featherTypeEaseInKernel(sampler src, float s)\n"
    "{ vec4 c = sample(src, samplerCoord(src)); c = s * (1.0 - cos(c * 1.570796327)) + (1.0 - s) * c; c.a = 1.0; return c; }\n"
    "kernel vec4 featherTypeEaseOutKernel(sampler src, float s)\n"
    "{ vec4 c = sample(src, samplerCoord(src)); c = s * sin(c * 1.570796327) + (1.0 - s) * c; c.a = 1.0; return c; }\n";

// Half widths of the disc's chords: chord[dy + R] = largest dx with length(dx, dy) < r, or -1.
std::vector<int> discChords(float r, int R) {
  // Indexed by dy + R for dy in [-R, R]. For r = 2.5, R is 3 and the result is {-1, 1, 2, 2, 2, 1,
  // -1}: the row at dy = 2 reaches dx = 1 because sqrt(5) is about 2.24, while dx = 2 would give
  // about 2.83.
  std::vector<int> chord(size_t(2 * R + 1), -1);
  // Chords shorten as |dy| grows, so one pointer walks down once.
  int dx = R;
  // dx is deliberately not reset between rows; it only ever decreases, which makes the whole
  // search linear in R.
  for (int dy = 0; dy <= R; ++dy) {
    while (dx >= 0 && !(std::sqrt(float(dx) * float(dx) + float(dy) * float(dy)) < r)) --dx;
    // Once even the centre column lies outside the disc, every further row does too, and those
    // entries keep their -1.
    if (dx < 0) break;
    chord[size_t(R + dy)] = chord[size_t(R - dy)] = dx;
  }
  return chord;
}

// A disc wider than the image reads nothing more than one that just covers it (outside is black and
// adds nothing to any of the reductions), so radii are held to that size.
float boundedRadius(float r, const CIKernelSampler& s) {
  // An infinite or null extent has no usable diagonal, so the fixed limit applies. A 300 by 400
  // image gives 500 + 2 = 502, and a larger radius is cut to that.
  CGRect e = s.extent();
  float cap = e.isInfinite() || e.isNull() ? 4096.0f : float(std::hypot(e.width(), e.height())) + 2.0f;
  return std::min(r, std::min(cap, 4096.0f));
}

// Reads input row y over [x0, x0 + n) through the sampler (its wrap mode applies).
void fetchRow(const CIKernelSampler& s, int x0, int y, int n, std::vector<CIVec4>& out) {
  // x0 may be negative and the run may pass the right edge, since callers widen the row by the
  // chord on both sides. The buffer is resized rather than rebuilt so its storage is reused from
  // chord to chord.
  out.resize(size_t(n));
  for (int i = 0; i < n; ++i) out[size_t(i)] = s.texel(x0 + i, y);
}

enum class Reduce { Max, Min };

// Running max/min over windows [i - w, i + w] (van Herk / Gil-Werman), per component.
void slidingExtreme(const std::vector<CIVec4>& in, int w, Reduce op, std::vector<CIVec4>& g, std::vector<CIVec4>& h,
                    std::vector<CIVec4>& out) {
  // The row is cut into blocks of k, the window length. g holds the extreme from the block start
  // up to i, and h the extreme from i to the block end. A window of length k touches at most two
  // blocks, so one h and one g value cover it whatever the radius.
  const int n = int(in.size()), k = 2 * w + 1;
  g.resize(size_t(n)), h.resize(size_t(n));
  auto pick = [op](float a, float b) { return op == Reduce::Max ? std::max(a, b) : std::min(a, b); };
  auto combine = [&](CIVec4 a, CIVec4 b) { return CIVec4{pick(a.r, b.r), pick(a.g, b.g), pick(a.b, b.b), pick(a.a, b.a)}; };
  for (int i = 0; i < n; ++i) g[size_t(i)] = (i % k == 0) ? in[size_t(i)] : combine(g[size_t(i - 1)], in[size_t(i)]);
  // The last block may be shorter than k, so the backward pass also restarts at n - 1; otherwise
  // it would read past the end of h.
  for (int i = n - 1; i >= 0; --i)
    h[size_t(i)] = (i % k == k - 1 || i == n - 1) ? in[size_t(i)] : combine(h[size_t(i + 1)], in[size_t(i)]);
  out.resize(size_t(std::max(0, n - 2 * w)));
  // With w = 1 and max, {3, 1, 4, 1, 5} gives g = {3, 3, 4, 1, 5} and h = {4, 4, 4, 5, 5}. The
  // output is {4, 4, 5}, which is 2w shorter than the input because only complete windows are
  // produced.
  for (int c = w; c < n - w; ++c) out[size_t(c - w)] = combine(h[size_t(c - w)], g[size_t(c + w)]);
}

template <Reduce Op>
void morphKernel(const CIKernelRow& row) {
  const CIKernelSampler& s = row.sampler(0);
  float r = row.number(1);
  // The start value is the neutral one for components in 0 to 1. It also bounds the result: a
  // maximum cannot fall below 0, nor a minimum rise above 1.
  const float init = Op == Reduce::Max ? 0.0f : 1.0f;
  for (int i = 0; i < row.width; ++i) row.out[i] = {init, init, init, init};
  // Written as a negated comparison so that NaN is caught along with zero and negative radii; the
  // row then keeps the start value.
  if (!(r > 0)) return;
  r = boundedRadius(r, s);
  int R = int(std::ceil(r));
  auto chord = discChords(r, R);
  std::vector<CIVec4> line, g, h, win;
  for (int dy = -R; dy <= R; ++dy) {
    int w = chord[size_t(dy + R)];
    if (w < 0) continue;
    // Fetching w extra samples on each side makes slidingExtreme return exactly row.width results,
    // with win[i] centred on output pixel i. Each chord's result is then folded into the output,
    // so the order of the rows does not matter.
    fetchRow(s, row.x0 - w, row.y + dy, row.width + 2 * w, line);
    slidingExtreme(line, w, Op, g, h, win);
    for (int i = 0; i < row.width; ++i) {
      CIVec4& o = row.out[i];
      const CIVec4& v = win[size_t(i)];
      for (int c = 0; c < 4; ++c) o[c] = Op == Reduce::Max ? std::max(o[c], v[c]) : std::min(o[c], v[c]);
    }
  }
}

void featherWidthKernel(const CIKernelRow& row) {
  const CIKernelSampler& s = row.sampler(0);
  float r = row.number(1);
  // A disc without a positive radius holds no samples to average, so the pixels are copied
  // unchanged.
  if (!(r > 0)) {
    for (int i = 0; i < row.width; ++i) row.out[i] = s.texel(row.x0 + i, row.y);
    return;
  }
  r = boundedRadius(r, s);
  int R = int(std::ceil(r));
  auto chord = discChords(r, R);
  // Sums are kept in double because each window total is a difference of two running totals, where
  // float rounding would build up along wide rows.
  std::vector<std::array<double, 4>> sum(size_t(row.width), {0, 0, 0, 0});
  std::vector<CIVec4> line;
  std::vector<std::array<double, 4>> prefix;
  for (int dy = -R; dy <= R; ++dy) {
    int w = chord[size_t(dy + R)];
    if (w < 0) continue;
    int n = row.width + 2 * w;
    fetchRow(s, row.x0 - w, row.y + dy, n, line);
    // prefix[i] is the sum of the first i samples, hence the extra leading zero. The window for
    // output pixel i covers line[i] to line[i + 2w], so its total is prefix[i + 2w + 1] -
    // prefix[i].
    prefix.assign(size_t(n + 1), {0, 0, 0, 0});
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 4; ++c) prefix[size_t(i + 1)][size_t(c)] = prefix[size_t(i)][size_t(c)] + line[size_t(i)][c];
    for (int i = 0; i < row.width; ++i)
      for (int c = 0; c < 4; ++c) sum[size_t(i)][size_t(c)] += prefix[size_t(i + 2 * w + 1)][size_t(c)] - prefix[size_t(i)][size_t(c)];
  }
  for (int i = 0; i < row.width; ++i) {
    // With r = 1.5 the disc is a 3 by 3 block. In the leftmost column of an opaque image, away
    // from the corners, 6 of the 9 samples lie inside, so the divisor is 6 and a white area stays
    // 1 instead of dropping to 6/9.
    double a = sum[size_t(i)][3];
    // Outside every sample the sum of alpha is zero: transparent rather than 0/0.
    if (!(a > 0)) {
      row.out[i] = {0, 0, 0, 0};
      continue;
    }
    row.out[i] = {float(sum[size_t(i)][0] / a), float(sum[size_t(i)][1] / a), float(sum[size_t(i)][2] / a), 1.0f};
  }
}

template <int Type>
void easingKernel(const CIKernelRow& row) {
  const CIKernelSampler& src = row.sampler(0);
  float s = row.number(1);
  for (int i = 0; i < row.width; ++i) {
    CIVec4 c = src.texel(row.x0 + i, row.y);
    for (int k = 0; k < 3; ++k) {
      // All three curves keep 0 and 1 fixed, so solid areas of the mask do not change and only the
      // ramp moves. An input of 0.25 becomes about 0.146 with type 0, 0.076 with type 1 and 0.383
      // with type 2.
      float v = c[k], e;
      if constexpr (Type == 0) e = 0.5f - 0.5f * std::cos(v * 3.1415926536f);
      else if constexpr (Type == 1) e = 1.0f - std::cos(v * 1.570796327f);
      else e = std::sin(v * 1.570796327f);
      // Strength mixes the eased value with the original: type 0 at s = 0.5 turns 0.25 into 0.5 *
      // 0.146 + 0.5 * 0.25, about 0.198.
      c[k] = s * e + (1 - s) * v;
    }
    c.a = 1;
    row.out[i] = c;
  }
}

// The names repeat those in the kernel strings above, and the easing template numbers follow the
// feather type values used in featherTypeImage. Renaming a kernel means changing both places.
CIKernelRegistration kGrow("growKernel", morphKernel<Reduce::Max>);
CIKernelRegistration kShrink("shrinkKernel", morphKernel<Reduce::Min>);
CIKernelRegistration kFeather("featherWidthKernel", featherWidthKernel);
CIKernelRegistration kEaseInOut("featherTypeEaseInOutKernel", easingKernel<0>);
CIKernelRegistration kEaseIn("featherTypeEaseInKernel", easingKernel<1>);
CIKernelRegistration kEaseOut("featherTypeEaseOutKernel", easingKernel<2>);

// Shared by all instances and not altered after set-up. A kernel handle stays null if its text
// gave no kernel, which classReady checks.
struct ClassState {
  CIKernelRef grow, shrink, featherWidth, easeInOut, easeIn, easeOut;
  CGColorSpaceRef linear;
};

const ClassState& classState() {
  static ClassState st;
  static std::once_flag once;
  // Concurrent first callers wait here until set-up is complete. A failed build is logged and not
  // tried again, because the once flag is spent either way.
  std::call_once(once, [] {
    auto one = [](const char* text, const char* missing) {
      auto k = CIKernel::kernelsWithString(text);
      if (k.empty()) logFailure(missing, "+[ComQuenlarEdgeFeatherUnit initialize]", __LINE__);
      return k.empty() ? nullptr : k.front();
    };
    st.grow = one(sGrowKernelString, "sGrowKernelString not found");
    st.shrink = one(sShrinkKernelString, "sShrinkKernel not found");
    st.featherWidth = one(sFeatherWidthKernelString, "sFeatherWidthKernel not found");
    auto easing = CIKernel::kernelsWithString(sFeatherTypeKernelString);
    // The three easing kernels come from one string, so they are accepted together or not at all;
    // with fewer than three the handles stay null and are not mixed up.
    if (easing.size() < 3) {
      logFailure("sFeatherTypeEaseInOutKernel not found", "+[ComQuenlarEdgeFeatherUnit initialize]", __LINE__);
    } else {
      st.easeInOut = easing[0], st.easeIn = easing[1], st.easeOut = easing[2];
    }
    st.linear = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
    if (!st.linear) logFailure("sLinearColorSpace = nil", "+[ComQuenlarEdgeFeatherUnit initialize]", __LINE__);
  });
  return st;
}

// Applies a disc or easing kernel over the image's extent: nearest sampling, black outside.
CIImageRef applyKernel(const CIKernelRef& kernel, const CIImageRef& image, float value, float reach, const char* fn) {
  // Failures differ in outcome: a missing kernel or a throwing apply gives null, while a missing
  // sampler is logged and the image is passed on unprocessed.
  if (!kernel) return nullptr;
  auto sampler = CISampler::samplerWithImage(image, {{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)},
                                                     {kCISamplerWrapMode, CIValue(kCISamplerWrapBlack)}});
  if (!sampler) {
    logFailure("inputSampler == nil", fn, __LINE__);
    return image;
  }
  CGRect extent = image->extent();
  // Each output pixel reads the disc around it only, so the region of interest is the destination
  // grown by the disc (inside the extent), which gives what reading the whole extent gives.
  double grow = reach >= 0 ? std::ceil(std::min<double>(reach, 4096.0)) + 1 : 1;
  auto roi = [extent, grow](int, CGRect dest) { return CGRectIntersection(CGRectInset(dest, -grow, -grow), extent); };
  try {
    return kernel->applyWithExtent(extent, roi, {sampler, double(value)});
  } catch (const std::exception& e) {
    logFailure(e.what(), fn, __LINE__);
    return nullptr;
  }
}

CIImageRef scaled(const CIImageRef& image, double k) {
  // A factor of exactly 1 returns the same image, so full-size work is not wrapped in a pointless
  // transform.
  return k == 1 ? image : image->imageByApplyingTransform(CGAffineTransformMakeScale(k, k));
}

}  // namespace

// An image is reduced by floor(radius / divisor) + 1, which keeps the reduced radius below the
// divisor: smaller divisors are faster and coarser. Entry 3 is so large that the quotient floors
// to 0, so that quality resizes the mask at full size.
const double ComQuenlarEdgeFeatherUnit::kShrinkGrowDivisor[5] = {4, 8, 16, 3.4028234663852886e38, 1};
const float ComQuenlarEdgeFeatherUnit::kFeatherWidthDivisor[5] = {8, 16, 32, 32, 16};

bool ComQuenlarEdgeFeatherUnit::classReady() {
  const ClassState& st = classState();
  // The chain stops at the first null handle, so one message is logged even if several kernels are
  // missing.
  const char* missing = !st.grow ? "sGrowKernel = nil"
                        : !st.shrink ? "sShrinkKernel = nil"
                        : !st.featherWidth ? "sFeatherWidthKernel = nil"
                        : !st.easeInOut ? "sFeatherTypeEaseInOutKernel = nil"
                        : !st.easeIn ? "sFeatherTypeEaseInKernel = nil"
                        : !st.easeOut ? "sFeatherTypeEaseOutKernel = nil"
                                      : nullptr;
  if (missing) logFailure(missing, "-[ComQuenlarEdgeFeatherUnit init]", __LINE__);
  return !missing;
}

CIDictionary ComQuenlarEdgeFeatherUnit::customAttributes() const {
  // The slider range may be narrower than the accepted one: Shrink / Grow takes -256 to 256, but
  // its slider spans -64 to 64.
  auto scalar = [](const char* name, const char* type, double mn, double mx, double smn, double smx, double def) {
    return CIValue(CIDictionary{{kCIAttributeDisplayName, CIValue(name)}, {kCIAttributeType, CIValue(type)},
                                {kCIAttributeMin, CIValue(mn)}, {kCIAttributeMax, CIValue(mx)},
                                {kCIAttributeSliderMin, CIValue(smn)}, {kCIAttributeSliderMax, CIValue(smx)},
                                {kCIAttributeDefault, CIValue(def)}});
  };
  return {{"inputShrinkGrow", scalar("Shrink / Grow", kCIAttributeTypeScalar, -256, 256, -64, 64, 0)},
          {"inputFeatherType", scalar("Feather Type", kCIAttributeTypeInteger, 0, 2, 0, 2, 0)},
          {"inputFeatherWidth", scalar("Feather Width", kCIAttributeTypeScalar, 0, 256, 0, 32, 0)},
          {"inputFeatherFalloff", scalar("Feather Falloff (%)", kCIAttributeTypeScalar, 0, 100, 0, 100, 50)},
          {"inputQuality", scalar("Quality", kCIAttributeTypeScalar, 0, 3, 0, 3, 1)}};
}

std::vector<std::string> ComQuenlarEdgeFeatherUnit::declaredInputKeys() const {
  return {kCIInputImageKey, "inputShrinkGrow", "inputFeatherType", "inputFeatherWidth", "inputFeatherFalloff", "inputQuality"};
}

CIImageRef ComQuenlarEdgeFeatherUnit::shrinkGrowMaskImage(const CIImageRef& image, float r) {
  static const char* fn = "+[ComQuenlarEdgeFeatherUnit shrinkGrowMaskImage:filterRange:]";
  if (!image) {
    logFailure("inputImage == nil", fn, __LINE__);
    return nullptr;
  }
  // The sign picks the kernel and the radius is passed on as a positive number, since morphKernel
  // does no work for a negative one.
  if (r > 0) return applyKernel(classState().grow, image, r, r, fn);
  if (r < 0) return applyKernel(classState().shrink, image, -r, -r, fn);
  return image;  // 0 or not a number
}

CIImageRef ComQuenlarEdgeFeatherUnit::featherWidthImage(const CIImageRef& image, float r) {
  static const char* fn = "+[ComQuenlarEdgeFeatherUnit featherWidthImage:filterRange:]";
  if (!image) {
    logFailure("inputImage == nil", fn, __LINE__);
    return nullptr;
  }
  return applyKernel(classState().featherWidth, image, r, std::isfinite(r) ? std::fabs(r) : 0, fn);
}

CIImageRef ComQuenlarEdgeFeatherUnit::featherTypeImage(const CIImageRef& image, unsigned type, float strength) {
  static const char* fn = "+[ComQuenlarEdgeFeatherUnit featherTypeImage:featherType:strength:]";
  if (!image) {
    logFailure("inputImage == nil", fn, __LINE__);
    return nullptr;
  }
  const ClassState& st = classState();
  CIKernelRef k;
  switch (type) {
    case 0: k = st.easeInOut; break;
    case 1: k = st.easeIn; break;
    case 2: k = st.easeOut; break;
    // This is also where a negative type ends up, after computeMaskWithInputMaskImage has turned
    // it into 3.
    default: logFailure("Unrecognized feather type", (long long)type, fn, __LINE__); return nullptr;
  }
  return applyKernel(k, image, strength, 0, fn);
}

CIImageRef ComQuenlarEdgeFeatherUnit::computeMaskWithInputMaskImage(const CIImageRef& input) const {
  static const char* fn = "-[ComQuenlarEdgeFeatherUnit computeMaskWithInputMaskImage:]";
  if (!input) return nullptr;
  const ClassState& st = classState();
  float s = float(values_("inputShrinkGrow").number(0));
  float w = float(values_("inputFeatherWidth").number(0));
  float f = float(values_("inputFeatherFalloff").number(0));
  double tv = values_("inputFeatherType").number(0);
  // Capping before the cast keeps large values within the range of unsigned, where the conversion
  // would otherwise be undefined. Fractions are cut off, so 1.7 selects type 1.
  unsigned t = tv < 0 ? 3u : unsigned(std::min(tv, 1.0e9));
  double qv = values_("inputQuality").number(0);
  // Qualities from 0 up to but not including 4 are truncated, so 2.9 uses entry 2. Everything
  // else, NaN included, uses entry 4, which keeps the table index in bounds.
  int q = std::isfinite(qv) && qv >= 0 && qv < 4 ? int(qv) : 4;

  // Alpha must be one throughout the extent before blurring, because featherWidthKernel uses
  // summed alpha as its count of samples inside the image.
  CIImageRef img = input->imageBySettingAlphaOneInExtent(input->extent());
  img = img ? img->imageByColorMatchingWorkingSpaceToColorSpace(st.linear) : nullptr;
  if (!img) {
    logFailure("alpha or colour conversion failed", fn, __LINE__);
    return nullptr;
  }
  if (s != 0 && !std::isnan(s)) {
    double D = kShrinkGrowDivisor[q];
    // For s = 20 at quality 1 the divisor is 8, so n = floor(2.5) + 1 = 3. The mask is reduced to
    // a third, processed with radius 6.67 and enlarged again.
    double n = std::floor(std::fabs(double(s)) / D) + 1;
    double k = n > 1 ? 1 / n : 1;
    img = scaled(img, k);
    // k comes from the magnitude alone, so s * k keeps the sign that chooses between growing and
    // shrinking.
    img = shrinkGrowMaskImage(img, float(s * k));
    if (!img) return nullptr;
    img = scaled(img, 1 / k);
  }
  if (w > 0) {
    float E = kFeatherWidthDivisor[q];
    // The same reduction scheme with its own table: w = 40 at quality 1 gives m = floor(40 / 16) +
    // 1 = 3 and a blur radius of about 13.3 on the reduced image.
    float m = std::floor(w / E) + 1;
    float j = m > 1 ? 1 / m : 1;
    img = scaled(img, j);
    img = featherWidthImage(img, w * j);
    if (!img) return nullptr;
    img = scaled(img, 1 / double(j));
    // Easing is nested in the feather step because it shapes the ramp the blur creates; without a
    // feather width, type and falloff have no effect. Falloff is a percentage, so 50 becomes
    // strength 0.5.
    if (f > 0) {
      img = featherTypeImage(img, t, f * 0.01f);
      if (!img) return nullptr;
    }
  }
  return img->imageByColorMatchingColorSpaceToWorkingSpace(st.linear);
}

CIImageRef ComQuenlarEdgeFeatherUnit::outputImage() {
  return computeMaskWithInputMaskImage(values_(kCIInputImageKey).image());
}

namespace {
CIPlugInLoaderRegistration<ComQuenlarEdgeFeatherUnitPlugInLoader> rLoader("ComQuenlarEdgeFeatherUnitPlugInLoader");
// The filter is not made at all when a kernel failed to build.
struct FeatherClassRegistration {
  FeatherClassRegistration() {
    // The readiness check runs inside the factory, so kernels are built when a filter is first
    // requested and not during static initialisation.
    CIClassRegistry::registerFilterClass("ComQuenlarEdgeFeatherUnit", []() -> CIFilterRef {
      if (!ComQuenlarEdgeFeatherUnit::classReady()) return nullptr;
      auto f = std::make_shared<ComQuenlarEdgeFeatherUnit>();
      f->setName("ComQuenlarEdgeFeatherUnit");
      return f;
    });
  }
} rFilter;
}  // namespace
