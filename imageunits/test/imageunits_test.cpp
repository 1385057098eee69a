/*
 * Loads the two image unit bundles into the process and checks their filters from outside, through
 * names, input keys and rendered pixels, while the spline functions are called directly. The
 * filter tests build small float matrices, wrap them as images, set inputs by key and render back
 * into a matrix, which is compared with worked numbers or OpenCV results. Filter registration is
 * shared by the whole process, so tests of the built bundles call the loader first, and the test
 * that needs an altered bundle runs in a child process. Source and result use the same row order,
 * so they compare element by element.
 */
#include "Z4ImageUnits/Z4Spline.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <libalglib/interpolation.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

std::shared_ptr<CIContext> ctx() { return CIContext::contextWithOptions(); }

// The function-local static runs the lambda once per process, so every test can call this and only
// the first call loads. A failed load is therefore reported in the first test that calls it. The
// checks are EXPECT because gtest's ASSERT macros need a function that returns void.
void loadUnits() {
  static bool loaded = [] {
    std::string err;
    EXPECT_TRUE(CIPlugIn::loadPlugIn(Z4_BUNDLE, &err)) << err;
    EXPECT_TRUE(CIPlugIn::loadPlugIn(FEATHER_BUNDLE, &err)) << err;
    return true;
  }();
  (void)loaded;
}

// The byte count is 16 per pixel, four floats of 4 bytes, so it fits only a CV_32FC4 matrix whose
// rows have no padding between them. A 64 by 48 matrix gives 3072 pixels and 49152 bytes.
CIImageRef imageFromMat(const cv::Mat& m) {  // CV_32FC4, row 0 = bottom
  return CIImage::imageWithBitmapData(m.data, m.total() * 16, m.step, {double(m.cols), double(m.rows)}, kCIFormatRGBAf,
                                      nullptr);
}
// Renders the rectangle from the origin to (w, h), so passing the input's own size gives a matrix
// that lines up with the source. Colours come back premultiplied: a test that wants the plain
// colour of a translucent pixel must divide by channel 3.
cv::Mat render(const CIImageRef& img, int w, int h) {
  cv::Mat out(h, w, CV_32FC4);
  EXPECT_TRUE(ctx()->render(img, out.data, ptrdiff_t(out.step), CGRectMake(0, 0, w, h), kCIFormatRGBAf, nullptr));
  return out;
}

// ---- bundles ----------------------------------------------------------------------------------------

TEST(ImageUnitBundles, LoadAndRegisterFiltersFromTheirDescription) {
  loadUnits();
  for (const char* name : {"Z4CubicSplineImageFilter3", "Z4CubicSplineImageFilter5", "Z4CubicSplineDrawGraph3",
                           "Z4CubicSplineDrawGraph5", "ComQuenlarEdgeFeatherUnit"}) {
    SCOPED_TRACE(name);
    auto f = CIFilter::filterWithName(name);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->attributes()(kCIAttributeFilterDisplayName).string().empty());
  }
  auto f = CIFilter::filterWithName("Z4CubicSplineImageFilter3");
  EXPECT_EQ(f->attributes()(kCIAttributeFilterDisplayName).string(), "Cubic Spline Curves (3 Points)");
  // Three points for each of three channels make 9 keys, and the image and inputRGB bring them to
  // 11. With five points it is 15 + 2 = 17.
  EXPECT_EQ(f->inputKeys().size(), 11u);
  EXPECT_EQ(CIFilter::filterWithName("Z4CubicSplineImageFilter5")->inputKeys().size(), 17u);
  auto attrs = f->customAttributes();
  EXPECT_EQ(attrs("inputRGB").dictionary()->operator()(kCIAttributeType).string(), kCIAttributeTypeBoolean);
  EXPECT_EQ(*attrs("inputP2B").dictionary()->operator()(kCIAttributeDefault).vector(), CIVector(0, 0));
  // Inputs stay unset until the client asks for the defaults.
  EXPECT_TRUE(f->valueForKey("inputP0R").isNull());
}

// Four ways for a load to fail: a folder with nothing in it, a property list naming an executable
// that is not there, an executable name that climbs out with "../../", and a path that was never
// created. Each must return false and also fill in the error text.
TEST(ImageUnitBundles, BrokenBundlesAreRefusedWithAReason) {
  dorvixtest::TempDir tmp("iu-broken");
  const std::filesystem::path dir = tmp.path();
  std::filesystem::create_directories(dir / "Empty.bundle");
  std::filesystem::create_directories(dir / "NoCode.bundle/Contents");
  std::ofstream(dir / "NoCode.bundle/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist "
         "version=\"1.0\"><dict><key>CFBundleExecutable</key><string>NoCode</string></dict></plist>";
  std::filesystem::create_directories(dir / "Escape.bundle/Contents");
  std::ofstream(dir / "Escape.bundle/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist "
         "version=\"1.0\"><dict><key>CFBundleExecutable</key><string>../../x</string></dict></plist>";
  for (const char* b : {"Empty.bundle", "NoCode.bundle", "Escape.bundle", "Missing.bundle"}) {
    std::string err;
    EXPECT_FALSE(CIPlugIn::loadPlugIn(dir / b, &err)) << b;
    EXPECT_FALSE(err.empty());
  }
}

// Loading a copy re-registers the unit's classes with the copy's resources for the rest of the
// process, so this runs in a child process of its own: the other tests keep the built bundle.
int loadCopyWithoutKernelFive(const std::filesystem::path& dir) {
  std::filesystem::copy(Z4_BUNDLE, dir / "Z4ImageUnits.bundle", std::filesystem::copy_options::recursive);
  std::filesystem::remove(dir / "Z4ImageUnits.bundle/Contents/Resources/Z4CubicSplineImageFilter5.cikernel");
  std::string err;
  if (!CIPlugIn::loadPlugIn(dir / "Z4ImageUnits.bundle", &err)) {
    std::fprintf(stderr, "copy not loaded: %s\n", err.c_str());
    return 1;
  }
  // Empties the log first, so that the search further down finds only messages produced by using
  // the filters and not by loading the copy.
  CILogTakeMessages();
  cv::Mat m(1, 1, CV_32FC4, cv::Scalar(0.5, 0.5, 0.5, 1));
  auto five = CIFilter::filterWithName("Z4CubicSplineImageFilter5");
  if (!five) return 2;
  five->setDefaults();
  five->setValue(imageFromMat(m), kCIInputImageKey);
  // The return codes tell the failures apart: 1 the copy did not load, 2 the five-point filter is
  // not registered, 3 it gave an image without its kernel, 4 nothing was logged, 5 the three-point
  // filter was affected too. Only 0 satisfies the parent's exit check.
  if (five->outputImage()) return 3;
  bool logged = false;
  for (auto& line : CILogTakeMessages())
    logged |= line.find("Error initializing Z4CubicSplineImageFilter5") != std::string::npos;
  if (!logged) return 4;
  auto three = CIFilter::filterWithName("Z4CubicSplineImageFilter3");
  three->setDefaults();
  three->setValue(imageFromMat(m), kCIInputImageKey);
  return three->outputImage() ? 0 : 5;
}

TEST(ImageUnitBundles, AMissingKernelResourceLeavesThatFilterWithoutOutput) {
  // A copy of the unit without one kernel resource: its classes take their resources from the copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dorvixtest::TempDir dir("iu-nokernel");
  // In the threadsafe style gtest starts the test program again for the child and runs this test
  // from its beginning, so the child has none of the bundles that earlier tests loaded into the
  // parent, and it builds its own temporary directory.
  EXPECT_EXIT(
      {
        const int code = loadCopyWithoutKernelFive(dir.path());
        std::filesystem::remove_all(dir.path());  // the child leaves by exit, past dir's destructor
        std::exit(code);
      },
      testing::ExitedWithCode(0), "");
}

// ---- curve filters ----------------------------------------------------------------------------------

void expectVectors(const std::vector<CIVector>& got, const std::vector<std::vector<double>>& want, double tol) {
  // The size check has to stop the helper, because the loop indexes want by positions of got.
  // ASSERT leaves only this function, not the calling test. Components are compared as far as the
  // wanted list goes, so spans list two numbers and cubics four.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    for (size_t k = 0; k < want[i].size(); ++k) EXPECT_NEAR(got[i].valueAtIndex(k), want[i][k], tol) << i << "," << k;
}

TEST(CubicSplineCurves, CoefficientsOfTheKnownCurves) {
  // A straight line.
  expectVectors(Z4CubicSplineVectors({{0, 0}, {0.5, 0.5}, {1, 1}}),
                {{0, 0.5}, {0, 0.5, 0, 0}, {0.5, 0.5}, {0.5, 0.5, 0, 0}}, 1e-6);
  // A hump: D = (1.5, 0, -1.5).
  auto hump = Z4CubicSplineVectors({{0, 0}, {0.5, 1}, {1, 0}});
  // With y = 0, 1, 0 the sweep gives g = 0.5, 0.2857, 0.5833 and dl = 1.5, -0.4286, -1.5.
  // Substituting back gives D1 = -0.4286 + 0.2857 * 1.5 = 0 and D0 = 1.5. The first cubic then has
  // c = 3 - 3 - 0 = 0 and d = -2 + 1.5 + 0 = -0.5.
  expectVectors(hump, {{0, 0.5}, {0, 1.5, 0, -0.5}, {0.5, 0.5}, {1, 0, -1.5, 0.5}}, 1e-6);
  // Five points on y = x: every D is 0.25.
  auto line = Z4CubicSplineVectors({{0, 0}, {0.25, 0.25}, {0.5, 0.5}, {0.75, 0.75}, {1, 1}});
  // Vectors alternate span and cubic, so index 2 * i + 1 picks the cubic of segment i. The slope
  // is 0.25 and not 1 because u runs from 0 to 1 over each segment, in which y rises by 0.25.
  for (int i = 0; i < 4; ++i) expectVectors({line[size_t(2 * i + 1)]}, {{0.25 * i, 0.25, 0, 0}}, 1e-6);
  // All points at the default (0, 0): all zero.
  for (auto& v : Z4CubicSplineVectors({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}))
    for (size_t k = 0; k < v.count(); ++k) EXPECT_EQ(v.valueAtIndex(k), 0);
}

// The curves are splines in the point index, while ALGLIB's are splines in x. The two agree only
// when the x values are evenly spaced, since x is then a linear function of the index; uneven
// points would give a different curve.
TEST(CubicSplineCurves, AgreesWithAlglibNaturalSplineForEvenlySpacedPoints) {
  const std::vector<std::vector<CGPoint>> sets = {
      {{0, 0.1}, {0.5, 0.8}, {1, 0.3}},
      {{0, 0}, {0.25, 0.4}, {0.5, 0.45}, {0.75, 0.9}, {1, 0.7}},
  };
  for (auto& pts : sets) {
    alglib::real_1d_array x, y;
    x.setlength(alglib::ae_int_t(pts.size())), y.setlength(alglib::ae_int_t(pts.size()));
    for (size_t i = 0; i < pts.size(); ++i) x[alglib::ae_int_t(i)] = pts[i].x, y[alglib::ae_int_t(i)] = pts[i].y;
    alglib::spline1dinterpolant s;
    // Boundary type 2 fixes the second derivative, and the value 0.0 at both ends makes the spline
    // natural.
    alglib::spline1dbuildcubic(x, y, alglib::ae_int_t(pts.size()), 2, 0.0, 2, 0.0, s);  // natural ends
    auto vec = Z4CubicSplineVectors(pts);
    std::vector<Z4Segment> seg;
    for (size_t i = 0; i < vec.size(); i += 2)
      seg.push_back({float(vec[i].X()), float(vec[i].Y()), float(vec[i + 1].X()), float(vec[i + 1].Y()),
                     float(vec[i + 1].Z()), float(vec[i + 1].W())});
    // A step of 1/64 is exact in binary, so the loop really reaches 1.0 and tests the end point as
    // well as the inner joins.
    for (double v = 0; v <= 1.0; v += 1.0 / 64)
      EXPECT_NEAR(Z4EvaluateCurve(seg.data(), int(seg.size()), float(v)), alglib::spline1dcalc(s, v), 2e-6) << v;
  }
}

TEST(CubicSplineCurves, FilterMapsChannelsAndKeepsAlpha) {
  loadUnits();
  cv::Mat m(1, 3, CV_32FC4);
  // The filter must undo the premultiplication before it looks up the curve. Red is stored as
  // 0.125 but stands for 0.25, where the hump gives 1.5 * 0.5 - 0.5 * 0.125 = 0.6875. Looking up
  // the stored value would give another result.
  m.at<cv::Vec4f>(0, 0) = {0.25f * 0.5f, 0.5f * 0.5f, 0.75f * 0.5f, 0.5f};  // premultiplied, alpha 0.5
  m.at<cv::Vec4f>(0, 1) = {0.5f, 0.5f, 0.5f, 1};
  m.at<cv::Vec4f>(0, 2) = {1.5f, -0.5f, 1, 1};  // beyond the ends
  auto f = CIFilter::filterWithName("Z4CubicSplineImageFilter3");
  f->setDefaults();
  f->setValue(imageFromMat(m), kCIInputImageKey);
  f->setValue(CIVector(0, 0), "inputP0R");
  f->setValue(CIVector(0.5, 1), "inputP1R");
  f->setValue(CIVector(1, 0), "inputP2R");
  // With inputRGB NO the green and blue points are ignored.
  f->setValue(CIVector(0.5, 0.1), "inputP1G");
  f->setValue(CIVector(0.3, 0.3), "inputP2B");
  auto hump = [](float v) {  // the hump's cubics
    return v <= 0.5f ? 1.5f * (v / 0.5f) - 0.5f * std::pow(v / 0.5f, 3)
                     : 1 - 1.5f * std::pow((v - 0.5f) / 0.5f, 2) + 0.5f * std::pow((v - 0.5f) / 0.5f, 3);
  };
  auto out = render(f->outputImage(), 3, 1);
  cv::Vec4f p = out.at<cv::Vec4f>(0, 0);
  EXPECT_NEAR(p[3], 0.5f, 1e-6);
  EXPECT_NEAR(p[0] / p[3], hump(0.25f), 1e-5);
  EXPECT_NEAR(p[1] / p[3], hump(0.5f), 1e-5);
  EXPECT_NEAR(p[2] / p[3], hump(0.75f), 1e-5);
  cv::Vec4f q = out.at<cv::Vec4f>(0, 2);
  EXPECT_NEAR(q[0], 0, 1e-6);  // above the last point: the end value
  EXPECT_NEAR(q[1], 0, 1e-6);
  // inputRGB YES: green follows its own curve.
  f->setValue(true, "inputRGB");
  f->setValue(CIVector(0, 0), "inputP0G");
  f->setValue(CIVector(1, 0.5), "inputP2G");
  f->setValue(CIVector(0, 0), "inputP0B");
  f->setValue(CIVector(0.5, 0.5), "inputP1B");
  f->setValue(CIVector(1, 1), "inputP2B");
  out = render(f->outputImage(), 3, 1);
  // Channel 2 is blue, whose three points now lie on y = x, so 0.5 maps to itself. Had it still
  // followed the red hump, the result would be 1.
  EXPECT_NEAR(out.at<cv::Vec4f>(0, 1)[2], 0.5f, 1e-6);
}

TEST(CubicSplineCurves, CoincidentPointsGiveNumbersNotNaN) {
  loadUnits();
  cv::Mat m(1, 2, CV_32FC4, cv::Scalar(0.5, 0.2, 0.9, 1));
  for (const char* name : {"Z4CubicSplineImageFilter3", "Z4CubicSplineImageFilter5"}) {
    auto f = CIFilter::filterWithName(name);
    f->setDefaults();  // every point at (0, 0): zero-width segments only
    f->setValue(imageFromMat(m), kCIInputImageKey);
    auto out = render(f->outputImage(), 2, 1);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(out.at<cv::Vec4f>(0, 0)[k]));
    // The first two points share x = 0.5, which makes a segment of width 0 beside one of width
    // 0.5. In the five-point filter the last two points stay at (0, 0), so its third segment also
    // runs backwards, with width -1.
    f->setValue(CIVector(0.5, 0.2), "inputP0R");
    f->setValue(CIVector(0.5, 0.7), "inputP1R");
    f->setValue(CIVector(1, 1), "inputP2R");
    out = render(f->outputImage(), 2, 1);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(out.at<cv::Vec4f>(0, 0)[k]));
  }
}

TEST(CubicSplineCurves, GraphDrawsTheCurveOverTheInputsExtent) {
  loadUnits();
  auto f = CIFilter::filterWithName("Z4CubicSplineDrawGraph3");
  f->setDefaults();
  EXPECT_FALSE(f->outputImage());  // nothing to take a size from
  cv::Mat m(64, 64, CV_32FC4, cv::Scalar(0, 0, 0, 1));
  f->setValue(imageFromMat(m), kCIInputImageKey);
  f->setValue(CIVector(0, 0), "inputP0R");
  f->setValue(CIVector(0.5, 0.5), "inputP1R");
  f->setValue(CIVector(1, 1), "inputP2R");
  auto img = f->outputImage();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->extent(), CGRectMake(0, 0, 64, 64));
  auto out = render(img, 64, 64);
  // The three points lie on y = x, so row 40, column 40 is on the curve, while row 10, column 40
  // lies 30 rows from it.
  EXPECT_EQ(out.at<cv::Vec4f>(40, 40)[0], 1.0f);  // on the diagonal
  EXPECT_LT(out.at<cv::Vec4f>(10, 40)[0], 0.5f);  // away from it
}

// ---- feathering -------------------------------------------------------------------------------------

cv::Mat discElement(float r) {
  int R = int(std::ceil(r));
  cv::Mat k(2 * R + 1, 2 * R + 1, CV_8U, cv::Scalar(0));
  for (int y = -R; y <= R; ++y)
    for (int x = -R; x <= R; ++x) k.at<uint8_t>(y + R, x + R) = std::sqrt(float(x * x + y * y)) < r ? 1 : 0;
  return k;
}

// The shapes test different things: a rectangle with straight edges, a disc at 0.6 that shows
// whether grey levels survive, and a single lit pixel that grows into the whole element or
// vanishes when shrunk.
cv::Mat testMask(int w, int h) {
  cv::Mat g(h, w, CV_32F, cv::Scalar(0));
  cv::rectangle(g, cv::Rect(12, 10, 20, 14), cv::Scalar(1), cv::FILLED);
  cv::circle(g, cv::Point(40, 30), 6, cv::Scalar(0.6), cv::FILLED);
  g.at<float>(5, 50) = 1;
  return g;
}
// Alpha is 1 everywhere, so premultiplied and plain colours are equal, and the three colour
// channels are identical, which lets a test read whichever one it likes.
CIImageRef greyImage(const cv::Mat& g) {
  cv::Mat rgba;
  cv::Mat ch[4] = {g, g, g, cv::Mat(g.size(), CV_32F, cv::Scalar(1))};
  cv::merge(ch, 4, rgba);
  return imageFromMat(rgba);
}
cv::Mat channel(const cv::Mat& rgba, int c) {
  cv::Mat out;
  cv::extractChannel(rgba, out, c);
  return out;
}

// The filter is found by name, so loadUnits() must have run. Defaults are set before the explicit
// values, because the other order would overwrite them. The result is null when the filter refuses
// its inputs, and the refusal tests rely on that.
CIImageRef feather(const CIImageRef& in, double shrinkGrow, double width, double falloff, double type, double quality) {
  auto f = CIFilter::filterWithName("ComQuenlarEdgeFeatherUnit");
  EXPECT_TRUE(f);
  f->setDefaults();
  f->setValue(in, kCIInputImageKey);
  f->setValue(shrinkGrow, "inputShrinkGrow");
  f->setValue(width, "inputFeatherWidth");
  f->setValue(falloff, "inputFeatherFalloff");
  f->setValue(type, "inputFeatherType");
  f->setValue(quality, "inputQuality");
  return f->outputImage();
}

TEST(EdgeFeather, GrowAndShrinkAtFullResolutionMatchOpenCV) {
  loadUnits();
  const int W = 64, H = 48;
  cv::Mat g = testMask(W, H);
  for (float r : {1.0f, 2.5f, 5.0f, 7.3f}) {
    SCOPED_TRACE(r);
    cv::Mat dil, ero;
    cv::dilate(g, dil, discElement(r), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    // The border value is given explicitly because OpenCV's default for erosion leaves pixels
    // outside the image out of the minimum, whereas the filter counts them as black.
    cv::erode(g, ero, discElement(r), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));  // black outside
    cv::Mat grown = channel(render(feather(greyImage(g), r, 0, 50, 0, 3), W, H), 1);
    cv::Mat shrunk = channel(render(feather(greyImage(g), -r, 0, 50, 0, 3), W, H), 1);
    EXPECT_EQ(cv::norm(grown, dil, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(shrunk, ero, cv::NORM_INF), 0);
  }
  // Quality 3 never scales: a large grow still runs at full resolution and still matches.
  cv::Mat dil;
  cv::dilate(g, dil, discElement(20), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  EXPECT_EQ(cv::norm(channel(render(feather(greyImage(g), 20, 0, 50, 0, 3), W, H), 0), dil, cv::NORM_INF), 0);
}

TEST(EdgeFeather, FeatherIsTheDiscMeanInsideTheImage) {
  loadUnits();
  const int W = 64, H = 48;
  cv::Mat g = testMask(W, H);
  const float w = 6.5f;
  cv::Mat k;
  discElement(w).convertTo(k, CV_32F);
  cv::Mat num, den;
  cv::filter2D(g, num, CV_32F, k, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
  cv::filter2D(cv::Mat(g.size(), CV_32F, cv::Scalar(1)), den, CV_32F, k, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
  // The kernel is not normalised: num sums the mask under the disc and den counts the disc pixels
  // inside the image. Their quotient averages only real pixels, so a white image stays white up to
  // its edge. The disc's centre is always inside, so den is at least 1.
  cv::Mat expect = num / den;
  // Falloff 0: soften without easing (quality 3 keeps a width below 32 at full resolution).
  cv::Mat out = render(feather(greyImage(g), 0, w, 0, 0, 3), W, H);
  EXPECT_LT(cv::norm(channel(out, 2), expect, cv::NORM_INF), 1e-5);
  EXPECT_EQ(cv::norm(channel(out, 3), cv::Mat(g.size(), CV_32F, cv::Scalar(1)), cv::NORM_INF), 0);
  // Easing in-out at full strength on top of it.
  cv::Mat eased = channel(render(feather(greyImage(g), 0, w, 100, 0, 3), W, H), 0);
  cv::Mat ref(expect.size(), CV_32F);
  for (int i = 0; i < int(expect.total()); ++i)
    ref.at<float>(i) = 0.5f - 0.5f * std::cos(expect.at<float>(i) * 3.1415926536f);
  EXPECT_LT(cv::norm(eased, ref, cv::NORM_INF), 1e-5);
}

TEST(EdgeFeather, EasingCurvesAndFalloffMix) {
  const float c = 0.3f, s = 0.4f;
  // The expected value mixes the eased and the plain level by the falloff. For type 0 with c = 0.3
  // and s = 0.4 the easing gives 0.206, so the result is 0.4 * 0.206 + 0.6 * 0.3 = 0.262.
  struct Case {
    int type;
    float expect;
  } cases[] = {{0, s * (0.5f - 0.5f * std::cos(c * 3.1415926536f)) + (1 - s) * c},
               {1, s * (1 - std::cos(c * 1.570796327f)) + (1 - s) * c},
               {2, s * std::sin(c * 1.570796327f) + (1 - s) * c}};
  loadUnits();
  ASSERT_TRUE(CIFilter::filterWithName("ComQuenlarEdgeFeatherUnit"));
  cv::Mat m(2, 2, CV_32FC4, cv::Scalar(c, c, c, 0.5));
  for (auto& k : cases) {
    auto img = imageFromMat(m);
    auto eased = feather(img, 0, 0.5, s * 100, k.type, 3);  // width 0.5: the disc is the pixel itself
    cv::Vec4f p = render(eased, 2, 2).at<cv::Vec4f>(0, 0);
    EXPECT_NEAR(p[0], k.expect, 1e-6) << k.type;
    // The input has alpha 0.5, yet the output is opaque and the colour is eased as stored, without
    // dividing by alpha.
    EXPECT_EQ(p[3], 1.0f);
  }
}

TEST(EdgeFeather, QualityScalingAndRefusals) {
  loadUnits();
  const int W = 64, H = 48;
  cv::Mat g = testMask(W, H);
  auto in = greyImage(g);
  // -10 at quality 1: n = 2, the shrink kernel runs at 5 pixels on the half-size image.
  auto half =
      in->imageBySettingAlphaOneInExtent(in->extent())->imageByApplyingTransform(CGAffineTransformMakeScale(0.5, 0.5));
  // The same pipeline built by hand gives the same pixels.
  auto viaFilter = render(feather(in, -10, 0, 50, 0, 1), W, H);
  // Half the size needs half the radius, so -10 becomes -5, and quality 3 keeps this inner run
  // from being scaled again. The final factor of 2 restores the original extent.
  auto f5 = feather(half, -5, 0, 50, 0, 3)->imageByApplyingTransform(CGAffineTransformMakeScale(2, 2));
  EXPECT_LT(cv::norm(viaFilter, render(f5, W, H), cv::NORM_INF), 1e-6);
  // A width of 0 skips width and easing, whatever the falloff: the mask with alpha 1.
  cv::Mat same = channel(render(feather(in, 0, 0, 100, 2, 1), W, H), 1);
  EXPECT_EQ(cv::norm(same, g, cv::NORM_INF), 0);
  // Type 3 with width and falloff gives no image; so does no input.
  EXPECT_FALSE(feather(in, 0, 4, 50, 3, 1));
  EXPECT_FALSE(feather(nullptr, 0, 4, 50, 0, 1));
  // An absurd radius at quality 3 covers the image without running away: every pixel takes the maximum.
  cv::Mat huge = channel(render(feather(in, 1e30, 0, 0, 0, 3), W, H), 0);
  double lo, hi;
  cv::minMaxLoc(huge, &lo, &hi);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 1.0);
  // Shrinking reads black outside the image: a full-white image darkens at its border.
  cv::Mat white(H, W, CV_32F, cv::Scalar(1));
  cv::Mat shrunk = channel(render(feather(greyImage(white), -3, 0, 0, 0, 3), W, H), 0);
  // Row 0 has black rows from outside within a radius of 3, so its minimum is 0. Row 24 is far
  // from every edge and stays 1.
  EXPECT_EQ(shrunk.at<float>(0, 30), 0.0f);
  EXPECT_EQ(shrunk.at<float>(24, 30), 1.0f);
}

}  // namespace
