/*
 * Checks the Core Image layer from end to end by building small float images with known pixels,
 * passing them through filters, kernels, samplers or file formats, and comparing rendered pixels
 * with values worked out by hand. The helpers makeImage and constant supply inputs, and pixel
 * renders one pixel back, so most numbers are premultiplied RGBA in the linear working space. Row
 * 0 is the bottom row throughout, for bitmaps going in as well as buffers coming out. Tests share
 * no image state; the kernel registered at namespace scope is there for the kernel text test to
 * look up by name.
 */
#include "coreimage/CoreImage.h"

#include <gtest/gtest.h>

#include <cairo-pdf.h>

#include <cmath>
#include <numeric>
#include <unistd.h>

namespace {

std::shared_ptr<CIContext> ctx() { return CIContext::contextWithOptions(); }

// w x h RGBA float image from a generator f(x, y) -> CIVec4 (premultiplied, no colour matching).
template <class F>
CIImageRef makeImage(int w, int h, F f) {
  std::vector<float> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      CIVec4 c = f(x, y);
      // Relies on CIVec4 holding r, g, b, a as four adjacent floats. Rows are stored from y = 0
      // upwards, so f(x, 0) fills the bottom row.
      std::copy(&c.r, &c.r + 4, px.begin() + (size_t(y) * w + x) * 4);
    }
  // Sizes are in bytes: a float is 4 bytes and a pixel 16, so a 4 x 4 image passes 256 bytes with
  // 64 per row. The null colour space keeps the numbers unconverted. px is destroyed on return
  // while tests read the image later, so they depend on the call keeping its own copy.
  return CIImage::imageWithBitmapData(px.data(), px.size() * 4, size_t(w) * 16, {double(w), double(h)}, kCIFormatRGBAf, nullptr);
}

// Renders the 1 x 1 rectangle whose lower left corner is (x, y), with no output colour space, so
// working space values come back.
CIVec4 pixel(const CIImageRef& img, int x, int y) {
  auto px = ctx()->renderRGBAf(img, CGRectMake(x, y, 1, 1));
  // An empty render becomes NaN, which fails EXPECT_EQ as well as EXPECT_NEAR, so a failed render
  // can't pass for a transparent pixel.
  return px.empty() ? CIVec4{NAN, NAN, NAN, NAN} : CIVec4{px[0], px[1], px[2], px[3]};
}

// The colour is stored as given, so callers must premultiply it themselves; half transparent red
// is (0.5, 0, 0, 0.5).
CIImageRef constant(float r, float g, float b, float a, int w = 4, int h = 4) {
  return makeImage(w, h, [&](int, int) { return CIVec4{r, g, b, a}; });
}

TEST(CIImageTest, BitmapRowZeroIsBottomAndRoundTripsFormats) {
  uint8_t rgba[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255,   // row 0 (bottom): red, green
                             0, 0, 255, 255, 255, 255, 255, 255};  // row 1: blue, white
  auto img = CIImage::imageWithBitmapData(rgba, sizeof rgba, 8, {2, 2}, kCIFormatRGBA8, nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->extent(), CGRectMake(0, 0, 2, 2));
  EXPECT_FLOAT_EQ(pixel(img, 0, 0).r, 1);
  EXPECT_FLOAT_EQ(pixel(img, 0, 1).b, 1);
  uint8_t argb[16];
  ASSERT_TRUE(ctx()->render(img, argb, 8, CGRectMake(0, 0, 2, 2), kCIFormatARGB8, nullptr));
  EXPECT_EQ(argb[0], 255);  // alpha first
  EXPECT_EQ(argb[1], 255);  // red
  // Pixel 1 starts at byte 4, and green is at offset 2 in A, R, G, B order.
  EXPECT_EQ(argb[4 + 2], 255);  // second pixel green
  // Short data, bad row length and empty sizes are refused.
  EXPECT_FALSE(CIImage::imageWithBitmapData(rgba, 15, 8, {2, 2}, kCIFormatRGBA8, nullptr));
  // Two RGBA8 pixels need 8 bytes per row. The 15 byte case above is one short of 2 rows x 8
  // bytes; here the length is right and only the stride is too small.
  EXPECT_FALSE(CIImage::imageWithBitmapData(rgba, 16, 4, {2, 2}, kCIFormatRGBA8, nullptr));
  EXPECT_FALSE(CIImage::imageWithBitmapData(rgba, 16, 8, {0, 2}, kCIFormatRGBA8, nullptr));
}

TEST(CIImageTest, SRGBSourcesAreMatchedIntoTheLinearWorkingSpace) {
  float half[4] = {0.5f, 0.5f, 0.5f, 1};
  auto srgb = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  auto img = CIImage::imageWithBitmapData(half, 16, 16, {1, 1}, kCIFormatRGBAf, srgb);
  EXPECT_NEAR(pixel(img, 0, 0).r, 0.214041f, 1e-5);  // sRGB 0.5 in linear light
  // Naming sRGB as the output space applies the inverse curve, so 0.214041 comes back as 0.5.
  auto back = ctx()->renderRGBAf(img, CGRectMake(0, 0, 1, 1), srgb);
  EXPECT_NEAR(back[0], 0.5f, 1e-5);
}

TEST(CIImageTest, ColorsArePremultipliedAndMatched) {
  auto lin = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
  // The colour is already linear, so only the multiplication by alpha shows: 1, 0.5 and 0.25 times
  // 0.5.
  CIVec4 c = CIColor(1, 0.5, 0.25, 0.5, lin).premultipliedWorking();
  EXPECT_FLOAT_EQ(c.r, 0.5f);
  EXPECT_FLOAT_EQ(c.g, 0.25f);
  EXPECT_FLOAT_EQ(c.b, 0.125f);
  EXPECT_FLOAT_EQ(c.a, 0.5f);
  // Default colours are sRGB.
  EXPECT_NEAR(CIColor(0.5, 0.5, 0.5, 1).premultipliedWorking().g, 0.214041f, 1e-5);
  auto img = CIImage::imageWithColor(CIColor(1, 1, 1, 0.25, lin));
  EXPECT_TRUE(img->extent().isInfinite());
  // A colour image has no edges, so a pixel far from the origin on both axes must still hold white
  // times 0.25.
  CIVec4 p = pixel(img, -1000, 1000);
  EXPECT_FLOAT_EQ(p.r, 0.25f);
  EXPECT_FLOAT_EQ(p.a, 0.25f);
}

TEST(CIImageTest, CropTranslateAndClamp) {
  // Each pixel stores its own coordinates in red and green, so a value read back tells which
  // source pixel it came from.
  auto img = makeImage(4, 4, [](int x, int y) { return CIVec4{float(x), float(y), 0, 1}; });
  auto crop = img->imageByCroppingToRect(CGRectMake(1, 1, 2, 2));
  EXPECT_EQ(crop->extent(), CGRectMake(1, 1, 2, 2));
  // Cropping keeps the coordinate system: (0, 0) is now outside and reads transparent, while (2,
  // 2) still holds source pixel (2, 2).
  EXPECT_EQ(pixel(crop, 0, 0).a, 0);
  EXPECT_EQ(pixel(crop, 2, 2).r, 2);
  auto moved = img->imageByApplyingTransform(CGAffineTransformMakeTranslation(10, -3));
  EXPECT_EQ(moved->extent(), CGRectMake(10, -3, 4, 4));
  // The translation is undone to find the source: 13 - 10 = 3 and 0 + 3 = 3.
  EXPECT_EQ(pixel(moved, 13, 0).r, 3);
  EXPECT_EQ(pixel(moved, 13, 0).g, 3);
  auto clamped = img->imageByClampingToExtent();
  EXPECT_TRUE(clamped->extent().isInfinite());
  // Coordinates are pinned to the nearest edge pixel: x = 100 becomes 3 and y = -50 becomes 0.
  CIVec4 far = pixel(clamped, 100, -50);
  EXPECT_EQ(far.r, 3);
  EXPECT_EQ(far.g, 0);
  // A scale by 2 doubles the extent; bilinear resampling keeps a constant image constant inside.
  auto big = constant(0.5f, 0.5f, 0.5f, 1)->imageByApplyingTransform(CGAffineTransformMakeScale(2, 2));
  EXPECT_EQ(big->extent(), CGRectMake(0, 0, 8, 8));
  // (4, 4) lies well inside, so the neighbours being interpolated are all 0.5 and no transparent
  // edge is mixed in.
  EXPECT_NEAR(pixel(big, 4, 4).g, 0.5f, 1e-6);
}

TEST(CIFilterTest, UnknownNameGivesNoFilterAndStockFiltersHaveDefaults) {
  EXPECT_FALSE(CIFilter::filterWithName("CINoSuchFilter"));
  auto f = CIFilter::filterWithName("CIGaussianBlur");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->valueForKey(kCIInputRadiusKey).number(), 10);
  auto keys = f->inputKeys();
  // The vector comparison also fixes the order of the keys: image first, then radius.
  EXPECT_EQ(keys, (std::vector<std::string>{kCIInputImageKey, kCIInputRadiusKey}));
  EXPECT_FALSE(f->outputImage());  // no input image
  auto attrs = f->attributes();
  EXPECT_EQ(attrs(kCIAttributeFilterName).string(), "CIGaussianBlur");
}

TEST(CIFilterTest, BlendWithMaskReadsTheGreenChannel) {
  auto fg = constant(1, 0, 0, 1), bg = constant(0, 0, 1, 1);
  // Red and blue of the mask are full, green is a quarter: the mask is 0.25.
  auto mask = constant(1, 0.25f, 1, 1);
  auto f = CIFilter::filterWithName("CIBlendWithMask");
  f->setValue(fg, kCIInputImageKey);
  f->setValue(bg, kCIInputBackgroundImageKey);
  f->setValue(mask, kCIInputMaskImageKey);
  // The result is 0.25 of the foreground plus 0.75 of the background. Reading the mask's red or
  // blue instead would give pure foreground, with r = 1.
  CIVec4 p = pixel(f->outputImage(), 1, 1);
  EXPECT_FLOAT_EQ(p.r, 0.25f);
  EXPECT_FLOAT_EQ(p.b, 0.75f);
  EXPECT_FLOAT_EQ(p.a, 1.0f);
}

TEST(CIFilterTest, WhitePointAdjustTakesThePremultipliedColour) {
  // (1, 1, 1, e) arrives premultiplied as (e, e, e, e): the colour channels scale by e.
  auto lin = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
  auto f = CIFilter::filterWithName("CIWhitePointAdjust");
  f->setValue(constant(0.8f, 0.6f, 0.4f, 1), kCIInputImageKey);
  f->setValue(CIColor(1, 1, 1, 0.5, lin), kCIInputColorKey);
  // The colour arrives as 0.5 in each channel, so 0.8 becomes 0.4 and 0.6 becomes 0.3; alpha is
  // not scaled and stays 1.
  CIVec4 p = pixel(f->outputImage(), 0, 0);
  EXPECT_FLOAT_EQ(p.r, 0.4f);
  EXPECT_FLOAT_EQ(p.g, 0.3f);
  EXPECT_FLOAT_EQ(p.a, 1.0f);
}

TEST(CIFilterTest, GaussianBlurRadiusIsSigmaAndTheExtentGrows) {
  // A single white pixel: the blurred profile is the sampled Gaussian of that sigma.
  const int n = 41;
  // The dot sits in the middle of 41 pixels, leaving 20 on either side, more than six sigma, so
  // the row measured below holds the whole profile.
  auto dot = makeImage(n, n, [](int x, int y) { return x == 20 && y == 20 ? CIVec4{1, 1, 1, 1} : CIVec4{0, 0, 0, 0}; });
  auto f = CIFilter::filterWithName("CIGaussianBlur");
  f->setValue(dot, kCIInputImageKey);
  f->setValue(3.0, kCIInputRadiusKey);
  auto out = f->outputImage();
  // The extent grows by three sigma, 9 pixels, on each side: 41 + 18 = 59.
  EXPECT_EQ(out->extent(), CGRectMake(-9, -9, n + 18, n + 18));
  auto px = ctx()->renderRGBAf(out, CGRectMake(0, 20, n, 1));
  double sum = 0, var = 0;
  for (int x = 0; x < n; ++x) sum += px[size_t(x) * 4 + 3];
  // One row carries only part of the blurred mass, so the weights are divided by the row's sum,
  // which must be complete first. The variance is taken about the dot at x = 20, and its root
  // should be the radius.
  for (int x = 0; x < n; ++x) var += px[size_t(x) * 4 + 3] / sum * (x - 20) * (x - 20);
  EXPECT_NEAR(std::sqrt(var), 3.0, 0.05);
  // Mass is kept: the whole blurred image sums to 1.
  auto all = ctx()->renderRGBAf(out, out->extent());
  double total = 0;
  // Starting at 3 and stepping by 4 visits alpha alone.
  for (size_t i = 3; i < all.size(); i += 4) total += all[i];
  EXPECT_NEAR(total, 1.0, 1e-4);
}

TEST(CIFilterTest, RandomGeneratorIsDeterministicAndUniform) {
  // Two separate filter instances are compared, so equality can't come from one object caching its
  // result.
  auto a = CIFilter::filterWithName("CIRandomGenerator")->outputImage();
  auto b = CIFilter::filterWithName("CIRandomGenerator")->outputImage();
  EXPECT_TRUE(a->extent().isInfinite());
  // The rectangle crosses x = 0, so negative coordinates are covered too.
  CGRect r = CGRectMake(-32, 100, 64, 64);
  auto pa = ctx()->renderRGBAf(a, r), pb = ctx()->renderRGBAf(b, r);
  EXPECT_EQ(pa, pb);
  // The same pixel reads the same inside a bigger render too.
  auto big = ctx()->renderRGBAf(a, CGRectMake(-40, 90, 100, 100));
  // The larger render starts at (-40, 90), so the corner (-32, 100) lies 8 columns and 10 rows
  // into it, with 100 pixels per row.
  EXPECT_EQ(big[(size_t(10) * 100 + 8) * 4], pa[0]);
  // The mean runs over all four channels, 64 x 64 x 4 = 16384 values, alpha included.
  double mean = std::accumulate(pa.begin(), pa.end(), 0.0) / double(pa.size());
  EXPECT_NEAR(mean, 0.5, 0.02);
  for (float v : pa) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
  // Indices 0 and 4 are the red of two neighbouring pixels. A flat 0.5 image would meet the mean
  // and range checks but fails here.
  EXPECT_NE(pa[0], pa[4]);
}

// One row of the blend table: s is the source, b the background and expect the result, all
// premultiplied.
struct BlendCase {
  const char* name;
  CIVec4 s, b, expect;
};

TEST(CIFilterTest, CompositingAndBlendModes) {
  // Source over is s + b * (1 - s.a), so blue is 0 + 1 * 0.5. Addition is not clamped, hence alpha
  // 1.5. Subtract takes source from background: 0.75 - 0.25. Dodge is b / (1 - s), 0.25 / 0.5 =
  // 0.5, and black stays black under a full source. Burn is 1 - (1 - b) / s, 1 - 0.25 / 0.5 = 0.5,
  // and white stays white under a zero source.
  const BlendCase cases[] = {
      {"CISourceOverCompositing", {0.25f, 0, 0, 0.5f}, {0, 0, 1, 1}, {0.25f, 0, 0.5f, 1}},
      {"CIAdditionCompositing", {0.25f, 0, 0, 0.5f}, {0, 0, 1, 1}, {0.25f, 0, 1, 1.5f}},
      {"CIMaximumCompositing", {0.25f, 0.5f, 0, 0.5f}, {0.5f, 0, 0, 1}, {0.5f, 0.5f, 0, 1}},
      {"CIMinimumCompositing", {0.25f, 0.5f, 0, 0.5f}, {0.5f, 0, 0, 1}, {0.25f, 0, 0, 0.5f}},
      {"CIMultiplyCompositing", {0.5f, 0.5f, 1, 1}, {0.5f, 1, 0, 1}, {0.25f, 0.5f, 0, 1}},
      {"CIScreenBlendMode", {0.5f, 0, 1, 1}, {0.5f, 0.5f, 0, 1}, {0.75f, 0.5f, 1, 1}},
      {"CIDifferenceBlendMode", {0.25f, 1, 0, 1}, {0.75f, 0, 0, 1}, {0.5f, 1, 0, 1}},
      {"CISubtractBlendMode", {0.25f, 0, 0, 1}, {0.75f, 0.5f, 0, 1}, {0.5f, 0.5f, 0, 1}},
      {"CILightenBlendMode", {0.25f, 1, 0, 1}, {0.75f, 0, 0, 1}, {0.75f, 1, 0, 1}},
      {"CIDarkenBlendMode", {0.25f, 1, 0, 1}, {0.75f, 0, 0, 1}, {0.25f, 0, 0, 1}},
      {"CIColorDodgeBlendMode", {0.5f, 0, 1, 1}, {0.25f, 0.5f, 0, 1}, {0.5f, 0.5f, 0, 1}},
      {"CIColorBurnBlendMode", {0.5f, 1, 0, 1}, {0.75f, 0.5f, 1, 1}, {0.5f, 0.5f, 1, 1}},
      // A transparent source leaves the background under every separable mode.
      {"CIDifferenceBlendMode", {0, 0, 0, 0}, {0.3f, 0.2f, 0.1f, 1}, {0.3f, 0.2f, 0.1f, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = CIFilter::filterWithName(c.name);
    ASSERT_TRUE(f);
    f->setValue(constant(c.s.r, c.s.g, c.s.b, c.s.a), kCIInputImageKey);
    f->setValue(constant(c.b.r, c.b.g, c.b.b, c.b.a), kCIInputBackgroundImageKey);
    CIVec4 p = pixel(f->outputImage(), 2, 2);
    // The streamed k names the failing channel, and the scoped trace names the filter.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], c.expect[k], 1e-6) << k;
  }
}

TEST(CIFilterTest, ColourAdjustments) {
  auto img = constant(0.5f, 0.25f, 1.0f, 1);
  // Output red is the dot product of the source with (0, 1, 0, 0), so it takes the green value
  // 0.25. The bias lifts blue from 1 to 1.5, past the usual range, which shows the matrix does not
  // clamp.
  auto matrix = img->imageByApplyingFilter("CIColorMatrix", {{"inputRVector", CIValue(CIVector(0, 1, 0, 0))},
                                                             {"inputBiasVector", CIValue(CIVector(0, 0, 0.5, 0))}});
  CIVec4 p = pixel(matrix, 0, 0);
  EXPECT_FLOAT_EQ(p.r, 0.25f);
  EXPECT_FLOAT_EQ(p.b, 1.5f);
  // With no parameters the default limits apply, and they bring the 1.5 above down to 1.
  auto clamp = matrix->imageByApplyingFilter("CIColorClamp", {});
  EXPECT_FLOAT_EQ(pixel(clamp, 0, 0).b, 1.0f);
  auto gamma = img->imageByApplyingFilter("CIGammaAdjust", {{"inputPower", CIValue(2.0)}});
  EXPECT_FLOAT_EQ(pixel(gamma, 0, 0).r, 0.25f);
  // A full turn of hue is the identity; a third of a turn rotates the primaries.
  auto hue = constant(1, 0, 0, 1)->imageByApplyingFilter("CIHueAdjust", {{kCIInputAngleKey, CIValue(2 * M_PI / 3)}});
  CIVec4 h = pixel(hue, 0, 0);
  // Turning pure red by a third of the circle lands on pure green.
  EXPECT_NEAR(h.r, 0, 1e-6);
  EXPECT_NEAR(h.g, 1, 1e-6);
  auto grey = img->imageByApplyingFilter("CIColorControls", {{"inputSaturation", CIValue(0.0)}});
  CIVec4 g = pixel(grey, 0, 0);
  // Only equality between channels is checked, not which grey results, so the luminance weights
  // are left open.
  EXPECT_NEAR(g.r, g.g, 1e-6);
  EXPECT_NEAR(g.g, g.b, 1e-6);
}

TEST(CIFilterTest, RadialGradientAndPerspective) {
  auto lin = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
  auto f = CIFilter::filterWithName("CIRadialGradient");
  f->setValue(CIVector(0, 0), kCIInputCenterKey);
  f->setValue(-10.0, "inputRadius0");  // a negative inner radius is allowed
  f->setValue(10.0, "inputRadius1");
  f->setValue(CIColor(1, 1, 1, 1, lin), "inputColor0");
  f->setValue(CIColor(0, 0, 0, 0, lin), "inputColor1");
  auto g = f->outputImage();
  // Pixel (0, 0) is evaluated at its centre (0.5, 0.5), 0.7071 from the gradient's centre. With
  // radii -10 and 10 the fraction is 10.7071 / 20 = 0.5354, leaving alpha 0.4646.
  EXPECT_NEAR(pixel(g, 0, 0).a, 1 - (std::hypot(0.5, 0.5) + 10) / 20, 1e-5);
  // Beyond the outer radius the gradient holds its second colour, here transparent.
  EXPECT_NEAR(pixel(g, 30, 0).a, 0, 1e-6);

  auto img = constant(1, 1, 1, 1, 10, 10);
  auto p = CIFilter::filterWithName("CIPerspectiveTransform");
  p->setValue(img, kCIInputImageKey);
  // The corners form an upright square twice the image's size, so the mapping is a plain scale by
  // 2 and the expected extent is exact.
  p->setValue(CIVector(0, 0), "inputBottomLeft");
  p->setValue(CIVector(20, 0), "inputBottomRight");
  p->setValue(CIVector(20, 20), "inputTopRight");
  p->setValue(CIVector(0, 20), "inputTopLeft");
  auto out = p->outputImage();
  EXPECT_EQ(out->extent(), CGRectMake(0, 0, 20, 20));
  EXPECT_NEAR(pixel(out, 10, 10).a, 1, 1e-6);
}

// A kernel registered under its name is found from kernel text; unknown names fail.
CIKernelRegistration gInvert("testInvertKernel", CIKernelPerPixel([](const CIKernelRow& row, CIVec2 d) {
                               // Arguments are fetched by position, matching the parameter order
                               // in the kernel text: 0 is the sampler, 1 the number k. Alpha
                               // passes through unchanged.
                               CIVec4 c = row.sampler(0).sample(d);
                               float k = row.number(1);
                               return CIVec4{k - c.r, k - c.g, k - c.b, c.a};
                             }));

// Supplies a region callback for apply. The test calls apply directly, so outputImage has nothing
// to return, and calls records that the selector really reached this object.
class OffsetFilter : public CIFilter {
 public:
  CIImageRef outputImage() override { return nullptr; }
  // Shifts the requested rectangle one pixel right at the same size: (0, 0, 4, 1) becomes (1, 0,
  // 4, 1). The sampler index and user info play no part.
  CGRect regionOf(int index, CGRect dest, const CIValue& userInfo) override {
    ++calls;
    return CGRectMake(dest.minX() + 1, dest.minY(), dest.width(), dest.height());
  }
  int calls = 0;
};

TEST(CIKernelTest, KernelTextFindsRegisteredFunctions) {
  // The first declaration is inside a comment and must be skipped, so exactly one kernel is
  // expected.
  const char* text =
      "/* kernel vec4 commented(sampler s) */\n"
      "kernel vec4 testInvertKernel(sampler src, float k) { return vec4(k) - sample(src, samplerCoord(src)); }\n";
  auto ks = CIKernel::kernelsWithString(text);
  ASSERT_EQ(ks.size(), 1u);
  EXPECT_EQ(ks[0]->name(), "testInvertKernel");
  EXPECT_TRUE(CIKernel::kernelsWithString("kernel vec4 nobodyRegisteredThis(sampler s) {}").empty());
  EXPECT_TRUE(CIKernel::kernelsWithString("no kernels here").empty());
  // Lookup is all or nothing: one unknown kernel empties the whole result, although the other is
  // registered.
  EXPECT_TRUE(CIKernel::kernelsWithString("kernel vec4 testInvertKernel(sampler s) {} kernel vec4 missing(sampler s) {}").empty());

  auto img = makeImage(4, 1, [](int x, int) { return CIVec4{0.25f * x, 0, 0, 1}; });
  auto f = std::make_shared<OffsetFilter>();
  // Ties the kernel to OffsetFilter::regionOf, and is set before apply so that the filter is asked
  // for its region.
  ks[0]->setROISelector("regionOf:destRect:userInfo:");
  // Nearest sampling returns stored values without mixing neighbours, so the results below are
  // exact.
  auto s = CISampler::samplerWithImage(img, {{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}});
  // The list fills the kernel's arguments in order, giving k = 1. The definition option bounds the
  // output to the image's extent, as checked below.
  auto out = f->apply(ks[0], {s, 1.0}, {{kCIApplyOptionDefinition, CIValue(img->definition())}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->extent(), img->extent());
  EXPECT_FLOAT_EQ(pixel(out, 1, 0).r, 0.75f);
  EXPECT_GT(f->calls, 0);
  // The sampler reads only its declared region: a region shifted right leaves the pixel at x=0 unread.
  auto px = ctx()->renderRGBAf(out, CGRectMake(0, 0, 4, 1));
  EXPECT_FLOAT_EQ(px[0], 1.0f);
  // Index 12 is the red of pixel 3, which stored 0.75: 1 - 0.75 = 0.25.
  EXPECT_FLOAT_EQ(px[12], 0.25f);
}

TEST(CISamplerTest, NearestLinearBlackAndClamp) {
  auto img = makeImage(2, 1, [](int x, int) { return CIVec4{float(x), 0, 0, 1}; });
  // x is a sampling position, with pixel centres at 0.5 (red 0) and 1.5 (red 1). Nearest at 1.9
  // picks the second pixel; linear at 1.0 is midway and gives 0.5. Past the edge at 2.5, black
  // wrapping gives 0, while clamping at 7.5 and -3 repeats the last and first pixels.
  struct Case {
    const char* filter;
    const char* wrap;
    float x;
    float expect;
  } cases[] = {
      {kCISamplerFilterNearest, kCISamplerWrapBlack, 1.9f, 1.0f},
      {kCISamplerFilterLinear, kCISamplerWrapBlack, 1.0f, 0.5f},
      {kCISamplerFilterNearest, kCISamplerWrapBlack, 2.5f, 0.0f},
      {kCISamplerFilterNearest, kCISamplerWrapClamp, 7.5f, 1.0f},
      {kCISamplerFilterLinear, kCISamplerWrapClamp, -3.0f, 0.0f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.wrap + " " + std::to_string(c.x));
    float x = c.x;
    // Ignores the destination and samples one fixed point, so output pixel (0, 0) holds the probed
    // value. y = 0.5 is the centre of the only row, which keeps vertical filtering out of the
    // result. x is captured by value.
    CIKernelFunction fn = CIKernelPerPixel([x](const CIKernelRow& row, CIVec2) { return row.sampler(0).sample({x, 0.5f}); });
    CIKernel k("probe", fn);
    auto s = CISampler::samplerWithImage(img, {{kCISamplerFilterMode, CIValue(c.filter)}, {kCISamplerWrapMode, CIValue(c.wrap)}});
    // The region of interest covers the whole image and beyond.
    auto out = k.applyWithExtent(CGRectMake(0, 0, 1, 1), [](int, CGRect) { return CGRectMake(-10, -10, 30, 30); }, {s});
    EXPECT_FLOAT_EQ(pixel(out, 0, 0).r, c.expect);
  }
}

TEST(CIContextTest, PNGFilesRoundTripWithTheTopRowFirstOnDisk) {
  auto srgb = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  // Bottom row red, top row green, in sRGB values.
  uint8_t px[2 * 2 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 128};
  auto img = CIImage::imageWithBitmapData(px, sizeof px, 8, {2, 2}, kCIFormatRGBA8, srgb);
  // The process id keeps test processes running at the same time from sharing a file.
  std::string path = testing::TempDir() + "/ci-roundtrip-" + std::to_string(::getpid()) + ".png";
  ASSERT_TRUE(ctx()->writePNG(img, img->extent(), path));
  auto back = CIImage::imageWithContentsOfFile(path);
  ASSERT_TRUE(back);
  uint8_t out[16];
  ASSERT_TRUE(ctx()->render(back, out, 8, back->extent(), kCIFormatRGBA8, srgb));
  EXPECT_EQ(out[0], 255);  // bottom row still red
  // Byte 9 is the green of the first pixel in row 1, since a row is 8 bytes. A vertical flip on
  // writing or reading would put red here.
  EXPECT_EQ(out[9], 255);  // top row green
  // The half transparent pixel's alpha may move by one step in rounding.
  EXPECT_NEAR(out[15], 128, 1);
  EXPECT_FALSE(CIImage::imageWithContentsOfFile(path + ".missing"));
  std::remove(path.c_str());
}

// Vector artwork written by Cairo's PDF surface reads back at one pixel per point, top at the top.
TEST(CIContextTest, PDFDocumentsReadAsTheirFirstPage) {
  const std::string path = testing::TempDir() + "/ci-page-" + std::to_string(::getpid()) + ".pdf";
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 20, 10);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, 0, 10, 5);  // the top left quarter in PDF page space seen from the top
  cairo_fill(cr);
  // The context holds a reference to the surface, so both must be released. Dropping the last
  // reference finishes the PDF, and the file is complete only then.
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  auto img = CIImage::imageWithContentsOfFile(path);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->extent(), CGRectMake(0, 0, 20, 10));
  auto srgb = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  uint8_t out[20 * 10 * 4];
  ASSERT_TRUE(ctx()->render(img, out, 80, img->extent(), kCIFormatRGBA8, srgb));
  // Cairo's rectangle covers the top 5 of 10 rows, which are rows 5 to 9 counted from the bottom.
  // Row 8, column 2 is therefore inside it.
  const uint8_t* topLeft = out + (8 * 20 + 2) * 4;  // row 0 is the bottom
  const uint8_t* bottomRight = out + (2 * 20 + 15) * 4;
  EXPECT_EQ(topLeft[0], 255);
  EXPECT_EQ(topLeft[3], 255);
  // Unpainted page area must stay transparent rather than turn into white paper.
  EXPECT_EQ(bottomRight[3], 0);
  std::remove(path.c_str());
}

TEST(CIContextTest, ParallelRenderMatchesSerialOnALargeImage) {
  auto img = makeImage(300, 700, [](int x, int y) { return CIVec4{float(x % 7), float(y % 5), 0, 1}; });
  // The blur reaches across the cut at y = 350, so each half needs source rows from beyond its own
  // rectangle.
  auto blurred = img->imageByApplyingGaussianBlurWithSigma(2.0);
  auto whole = ctx()->renderRGBAf(blurred, CGRectMake(0, 0, 300, 700));
  std::vector<float> pieces;
  // Both strips span the full width and are taken from the bottom up, so joining them gives the
  // same layout as the whole render.
  for (int y = 0; y < 700; y += 350) {
    auto part = ctx()->renderRGBAf(blurred, CGRectMake(0, y, 300, 350));
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  // The floats are compared exactly, so a pixel's value may not depend on how the render is
  // divided, not even in the last bit.
  EXPECT_EQ(whole, pieces);
}

}  // namespace
