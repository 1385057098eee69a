// The cube filter with its kernel, the 1D kernel, and the region-of-interest filters.
#include "colorlut/ColorLUTFilters.h"

#include "colorlut/ColorLUT.h"

#include <algorithm>
#include <cmath>
#include <mutex>

// Implements the two table lookups as CPU row kernels and wraps the cube lookup in a filter. The
// kernels are registered once under the function names that the source strings declare, and this
// has to happen before a kernel is created from its source. The cube filter lays the table out as
// a 2D image, keeps it while colour space and data handle stay the same, and passes it with the
// source image to lutKernel. The region filters tell Core Image which part of each input a result
// needs.
const char* const kCLUTCubeKernelSource =
    "vec4 lutColor(sampler lut, float N, vec2 size, float flip, float r, float g, float b)\n"
    "{ float k = b * N * N + g * N + r; vec2 p = vec2(mod(k, size.x) + 0.5, floor(k / size.x) + 0.5);\n"
    "  if (flip == 1.0) p.y = size.y - p.y; return sample(lut, p); }\n"
    "kernel vec4 lutKernel(sampler src, sampler lut, float N, vec3 low, vec3 high, vec2 size, float flip)\n"
    "{ vec4 s = unpremultiply(sample(src, samplerCoord(src)));\n"
    "  vec3 c = (s.rgb - low) / (high - low) * (N - 1.0); vec3 f = fract(c); vec3 i0 = clamp(floor(c), 0.0, N - 1.0);\n"
    "  vec3 i1 = clamp(floor(c) + 1.0, 0.0, N - 1.0); /* trilinear over the eight corners */\n"
    "  return premultiply(vec4(trilinear(...).rgb, s.a)); }\n";

// The parameter order fixes the indices that the C++ lut1DKernel reads: samplers at 0 and 1, N at
// 2, low at 3 and high at 4.
const char* const kCLUT1DKernelSource =
    "kernel vec4 lut1DKernel(sampler src, sampler table, float N, vec3 low, vec3 high)\n"
    "{ vec4 s = unpremultiply(sample(src, samplerCoord(src))); vec3 p = (s.rgb - low) / (high - low) * (N - 1.0);\n"
    "  vec4 r0 = sample(table, vec2(floor(p.r) + 0.5, 0.0)), r1 = sample(table, vec2(ceil(p.r) + 0.5, 0.0));\n"
    "  /* likewise green and blue */ return premultiply(vec4(mix(lo, hi, fract(p)), s.a)); }\n";

namespace {

// A cube position of a channel: finite values only, kept within one step outside the table, which
// gives the same clamped corners while keeping the index arithmetic defined.
inline float cubePosition(float v, float low, float scale, float nm1) {
  // With N = 33 and the range 0 to 1, v = 2 gives 64 and is held at 33; both corners then clamp to
  // entry 32, the same result as without the limit.
  float c = (v - low) * scale;
  if (!(c == c)) c = 0;  // NaN
  return std::clamp(c, -1.0f, nm1 + 1.0f);
}

void lutKernel(const CIKernelRow& row) {
  const CIKernelSampler &src = row.sampler(0), &lut = row.sampler(1);
  const int N = int(row.number(2));
  const CIVec4 low = row.vector(3), high = row.vector(4);
  CIVec4 size = row.vector(5);
  const float flip = row.number(6);
  // At least 1, since corner divides by W.
  const int W = std::max(1, int(size.r));
  const float H = size.g;
  if (N < 1) {
    // Without a table the row is filled with transparent black, so the output is not left unset.
    for (int i = 0; i < row.width; ++i) row.out[i] = {0, 0, 0, 0};
    return;
  }
  const float nm1 = float(N - 1);
  float scale[3];
  // Equal bounds would divide by zero; a scale of 0 sends the channel to the first entry instead.
  for (int k = 0; k < 3; ++k) scale[k] = high[k] != low[k] ? nm1 / (high[k] - low[k]) : 0.0f;
  // Unflipped and stored as one block from the origin, table pixel (k mod W, k / W) is entry k.
  const float* direct = nullptr;
  // The direct path needs the table's block to start at the origin, to be W wide and to hold
  // exactly N^3 pixels. Otherwise k * 4 would not address entry k, and the sampler is used.
  CIIntRect tr;
  if (!(flip != 1.0f && lut.contiguousPixels(&direct, &tr) && tr.x == 0 && tr.y == 0 && tr.w == W &&
        (long long)tr.w * tr.h == (long long)N * N * N))
    direct = nullptr;
  auto corner = [&](int r, int g, int b) -> CIVec4 {
    long long k = (long long)b * N * N + (long long)g * N + r;
    if (direct) {
      const float* p = direct + k * 4;
      return {p[0], p[1], p[2], p[3]};
    }
    // The half addresses the pixel centre. With N = 33 and a table 1089 wide, entry 3334 is in
    // column 67 of row 3, so it is sampled at 67.5, 3.5.
    float x = float(k % W) + 0.5f, y = float(k / W) + 0.5f;
    // Mirrors the row about the table's height: the centre 0.5 becomes H - 0.5, the last row.
    if (flip == 1.0f) y = H - y;
    return lut.sample(x, y);
  };
  for (int i = 0; i < row.width; ++i) {
    // The table is indexed by straight colour, so alpha is divided out before the lookup and
    // multiplied back in at the end.
    CIVec4 s = unpremultiply(src.sample(src.transform(row.destCoord(i))));
    float c[3] = {cubePosition(s.r, low.r, scale[0], nm1), cubePosition(s.g, low.g, scale[1], nm1),
                  cubePosition(s.b, low.b, scale[2], nm1)};
    int i0[3], i1[3];
    float f[3];
    for (int k = 0; k < 3; ++k) {
      float fl = std::floor(c[k]);
      // The fraction is taken before the corners are clamped. Outside the table both corners are
      // the same end entry, so the fraction then has no effect.
      f[k] = c[k] - fl;
      i0[k] = std::clamp(int(fl), 0, N - 1);
      i1[k] = std::clamp(int(fl) + 1, 0, N - 1);
    }
    // Blends along red first, then green, then blue; the digits in the names are the green and
    // blue neighbours.
    CIVec4 c00 = mix(corner(i0[0], i0[1], i0[2]), corner(i1[0], i0[1], i0[2]), f[0]);
    CIVec4 c01 = mix(corner(i0[0], i0[1], i1[2]), corner(i1[0], i0[1], i1[2]), f[0]);
    CIVec4 c10 = mix(corner(i0[0], i1[1], i0[2]), corner(i1[0], i1[1], i0[2]), f[0]);
    CIVec4 c11 = mix(corner(i0[0], i1[1], i1[2]), corner(i1[0], i1[1], i1[2]), f[0]);
    CIVec4 c0 = mix(c00, c10, f[1]), c1 = mix(c01, c11, f[1]);
    CIVec4 o = mix(c0, c1, f[2]);
    // The blend also mixed the table's alpha, which is discarded in favour of the source's.
    o.a = s.a;
    row.out[i] = premultiply(o);
  }
}

void lut1DKernel(const CIKernelRow& row) {
  const CIKernelSampler &src = row.sampler(0), &table = row.sampler(1);
  const float N = row.number(2);
  const CIVec4 low = row.vector(3), high = row.vector(4);
  // With the range 0 to 1 on each channel the subtraction and division change nothing and are
  // skipped.
  const bool plain = low.r == 0 && low.g == 0 && low.b == 0 && high.r == 1 && high.g == 1 && high.b == 1;
  for (int i = 0; i < row.width; ++i) {
    CIVec4 s = unpremultiply(src.sample(src.transform(row.destCoord(i))));
    CIVec4 o = s;
    for (int k = 0; k < 3; ++k) {
      float p = plain ? s[k] * (N - 1) : (s[k] - low[k]) / (high[k] - low[k]) * (N - 1);
      // NaN has to go before the clamp, which would pass it on to the sampling position.
      if (!(p == p)) p = 0;
      p = std::clamp(p, -1.0f, N);  // the table clamps beyond its ends anyway
      float fl = std::floor(p);
      // With N = 256, a value of 0.5 gives position 127.5 and an even mix of entries 127 and 128.
      // At a whole position floor and ceil pick the same entry and the weight is 0.
      CIVec4 lo = table.sample(fl + 0.5f, 0.0f), hi = table.sample(std::ceil(p) + 0.5f, 0.0f);
      o[k] = lo[k] + (hi[k] - lo[k]) * (p - fl);
    }
    o.a = s.a;
    row.out[i] = premultiply(o);
  }
}

struct CubeClass {
  CIKernelRef kernel;
};
const CubeClass& cubeClass() {
  static CubeClass c;
  static std::once_flag once;
  // Registration comes first, then the kernel is created from its source. This runs once per
  // process, so a failure is logged once here and leaves a null kernel that create and outputImage
  // test for.
  std::call_once(once, [] {
    CLUTRegisterKernels();
    auto ks = CIKernel::kernelsWithString(kCLUTCubeKernelSource);
    if (ks.empty()) CLUTLog("CGR Color Filter kernel not found", "+[ComQuenlarBCGRColorFilter initialize]", __LINE__);
    else c.kernel = ks.front();
  });
  return c;
}

// Gives a nested brace list a definite type, so that it can be wrapped in a CIValue.
CIDictionary attr(std::initializer_list<std::pair<const std::string, CIValue>> items) { return CIDictionary(items); }

}  // namespace

// Called ahead of both kernel look-ups; call_once makes the repeated calls do nothing.
void CLUTRegisterKernels() {
  static std::once_flag once;
  std::call_once(once, [] {
    CIKernelRegistry::registerKernel("lutKernel", lutKernel);
    CIKernelRegistry::registerKernel("lut1DKernel", lut1DKernel);
  });
}

CIKernelRef CLUTLut1DKernel() {
  CLUTRegisterKernels();
  auto k = CIKernel::kernelWithString(kCLUT1DKernelSource);
  if (!k) CLUT_FAIL("1D LUT kernel not found");
  return k;
}

// A source pixel affects just the pixel at its own place, so the destination rectangle is enough.
// A colour can land anywhere in the table, so the table's full extent, handed in as user info, is
// requested.
CGRect ComQuenlarBColorCubeCIFilter::regionOf(int samplerIndex, CGRect destRect, const CIValue& userInfo) {
  if (samplerIndex == 0) return destRect;
  if (samplerIndex == 1) return userInfo.rect() ? *userInfo.rect() : CGRectZero;
  return CGRectZero;
}
// Same rule as for the cube: the source by destination rectangle, the one-row table as a whole.
CGRect ComQuenlarCILut1DFilter::regionOf(int samplerIndex, CGRect destRect, const CIValue& userInfo) {
  if (samplerIndex == 0) return destRect;
  if (samplerIndex == 1) return userInfo.rect() ? *userInfo.rect() : CGRectZero;
  return CGRectZero;
}

// Refuses to build a filter that could not render; ComQuenlarColor3DLUT::initFilter passes the
// null on as a failure.
std::shared_ptr<ComQuenlarBCGRColorFilter> ComQuenlarBCGRColorFilter::create() {
  if (!cubeClass().kernel) {
    CLUT_FAIL("No filter kernel found");
    return nullptr;
  }
  auto f = std::make_shared<ComQuenlarBCGRColorFilter>();
  f->setName("ComQuenlarBCGRColorFilter");
  return f;
}

// These are the names that outputImage reads and ComQuenlarColor3DLUT sets, so a renamed key has
// to change in all three places.
std::vector<std::string> ComQuenlarBCGRColorFilter::declaredInputKeys() const {
  return {kCIInputImageKey, "inputCubeDimension", "inputCubeData", "inputColorSpace", "inputRangeLow", "inputRangeHigh"};
}

CIDictionary ComQuenlarBCGRColorFilter::customAttributes() const {
  // These limits describe the inputs and are not enforced here; outputImage makes its own check
  // and takes cubes from 1 to 1024. The two range inputs are declared as scalars, but outputImage
  // also takes a vector with one bound per channel.
  return {
      {"inputCubeDimension",
       CIValue(attr({{kCIAttributeDisplayName, CIValue("Cube Size")}, {kCIAttributeMin, CIValue(2)}, {kCIAttributeMax, CIValue(64)},
                     {kCIAttributeSliderMin, CIValue(2)}, {kCIAttributeSliderMax, CIValue(64)}, {kCIAttributeDefault, CIValue(2)},
                     {kCIAttributeType, CIValue(kCIAttributeTypeInteger)}}))},
      {"inputCubeData",
       CIValue(attr({{kCIAttributeDisplayName, CIValue("Cube Data")}, {kCIAttributeClass, CIValue("NSData")},
                     {kCIAttributeType, CIValue("CIAttributeTypeData")},
                     {kCIAttributeDefault, CIValue(std::make_shared<std::vector<std::uint8_t>>())},
                     {kCIAttributeIdentity, CIValue(std::make_shared<std::vector<std::uint8_t>>())},
                     {kCIUIParameterSet, CIValue(kCIUISetBasic)}}))},
      {"inputColorSpace",
       CIValue(attr({{kCIAttributeDisplayName, CIValue("ColorSpace")}, {kCIAttributeClass, CIValue("NSObject")},
                     {kCIUIParameterSet, CIValue(kCIUISetBasic)}}))},
      {"inputRangeLow",
       CIValue(attr({{kCIAttributeDisplayName, CIValue("Range Low")}, {kCIAttributeMin, CIValue(-1)}, {kCIAttributeMax, CIValue(0)},
                     {kCIAttributeSliderMin, CIValue(-1)}, {kCIAttributeSliderMax, CIValue(0)}, {kCIAttributeDefault, CIValue(0)},
                     {kCIAttributeType, CIValue(kCIAttributeTypeScalar)}}))},
      {"inputRangeHigh",
       CIValue(attr({{kCIAttributeDisplayName, CIValue("Range High")}, {kCIAttributeMin, CIValue(1)}, {kCIAttributeMax, CIValue(2)},
                     {kCIAttributeSliderMin, CIValue(1)}, {kCIAttributeSliderMax, CIValue(2)}, {kCIAttributeDefault, CIValue(1)},
                     {kCIAttributeType, CIValue(kCIAttributeTypeScalar)}}))},
  };
}

CGSize ComQuenlarBCGRColorFilter::tableImageSize(int n) {
  long long w = (long long)n * n, h = n;
  // Folds the n^2 by n strip towards a square, keeping the pixel count at n^3. An edge of 64 goes
  // from 4096 x 64 over 2048 x 128 and 1024 x 256 to 512 x 512; an edge of 33 stays at 1089 x 33
  // because its width is odd.
  for (int k = 0; k < 3; ++k)
    if (w % 2 == 0 && w > h) w /= 2, h *= 2;
  return {double(w), double(h)};
}

// Returns the flag that lutKernel compares with 1. For the minor of 0 that outputImage passes, the
// result is 0, which keeps the kernel's direct table access possible.
float ComQuenlarBCGRColorFilter::verticalFlipFlag(int minor, bool lookupAvailable, bool isWideGamut) {
  if (minor == 11) return 1.0f;
  if (minor == 13 || minor == 14) return lookupAvailable && isWideGamut ? 1.0f : 0.0f;
  return 0.0f;
}

CIImageRef ComQuenlarBCGRColorFilter::outputImage() {
  const int n = int(values_("inputCubeDimension").number(2));
  CIDataRef data = values_("inputCubeData").data();
  CGColorSpaceRef inputSpace = values_("inputColorSpace").colorSpace();
  // The range bounds: a number for every channel, or a vector of one per channel.
  auto bound = [&](const char* key, double fallback) {
    const CIValue& v = values_(key);
    if (const CIVector* vec = v.vector()) return CIVector(vec->X(), vec->Y(), vec->Z());
    double b = v.number(fallback);
    return CIVector(b, b, b);
  };
  const CIVector low = bound("inputRangeLow", 0), high = bound("inputRangeHigh", 1);
  CIImageRef image = values_(kCIInputImageKey).image();
  if (!image) return nullptr;
  CIKernelRef kernel = cubeClass().kernel;
  if (!kernel) {
    CLUT_FAIL("No kernel");
    return nullptr;
  }
  if (!roiFilter_) roiFilter_ = std::make_shared<ComQuenlarBColorCubeCIFilter>();
  CGColorSpaceRef space = inputSpace ? inputSpace : image->colorSpace();
  // hasTableSpace_ separates "no space recorded yet" from a recorded null space, which a
  // comparison with tableSpace_ alone could not do.
  if (!hasTableSpace_ || space != tableSpace_) {
    tableSpace_ = space, hasTableSpace_ = true;
    tableImage_.reset();
  }
  // Core Image here addresses bitmap rows the same way on every system, so no system version calls
  // for the flip.
  const float flip = verticalFlipFlag(0, false, CGColorSpaceIsWideGamutRGB(space));
  // Compares the buffer handle, not the bytes, so new table contents have to arrive in a new
  // buffer to be noticed.
  if (data != tableData_) {
    tableData_ = data;
    tableImage_.reset();
  }
  if (!tableImage_) {
    if (!data || data->empty()) {
      CLUT_FAIL("No Cube Data");
      return nullptr;
    }
    // The table image reads N^3 entries: a cube of another length is refused rather than overread.
    if (n < 1 || n > 1024 || data->size() != size_t(n) * size_t(n) * size_t(n) * 16) {
      CLUT_FAIL_CODE("Cube data length does not match the cube dimension", n);
      return nullptr;
    }
    CGSize sz = tableImageSize(n);
    // A row is width * 16 bytes with no padding, so pixel order in the image equals entry order in
    // the cube.
    tableImage_ = CIImage::imageWithBitmapData(data->data(), data->size(), size_t(sz.width) * 16, sz, kCIFormatRGBAf, space);
    ++tableBuilds_;
    if (!tableImage_) {
      CLUT_FAIL("No lut image");
      return nullptr;
    }
  }
  CIDictionary nearBlack{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}, {kCISamplerWrapMode, CIValue(kCISamplerWrapBlack)},
                         {kCISamplerColorSpace, CIValue(space)}};
  CIDictionary nearClamp{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}, {kCISamplerWrapMode, CIValue(kCISamplerWrapClamp)},
                         {kCISamplerColorSpace, CIValue(space)}};
  auto src = CISampler::samplerWithImage(image, nearBlack), table = CISampler::samplerWithImage(tableImage_, nearClamp);
  kernel->setROISelector("regionOf:destRect:userInfo:");
  CGRect tableExtent = tableImage_->extent();
  // The arguments follow lutKernel's indices: source, table, edge, low, high, table size, flip.
  // The size comes from the image's real extent, so the kernel's row arithmetic matches the folded
  // layout.
  return roiFilter_->apply(kernel,
                           {src, table, n, low, high, CIVector(tableExtent.width(), tableExtent.height()), double(flip)},
                           {{kCIApplyOptionExtent, CIValue(image->extent())},
                            {kCIApplyOptionUserInfo, CIValue(tableExtent)},
                            {kCIApplyOptionColorSpace, CIValue(space)}});
}
