// Paths, colours, bitmaps, images and fonts, checked against independent computations.
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "appkit/NSOpenGL.h"
#include "fixture.h"

namespace {

using DrawingTest = AppKitTest;

// A bitmap context of w × h made current for the lifetime of the object.
struct Canvas {
  std::shared_ptr<NSBitmapImageRep> rep;
  std::shared_ptr<NSGraphicsContext> ctx;
  Canvas(int w, int h, const char* space = NSDeviceRGBColorSpace) {
    rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, space);
    ctx = NSGraphicsContext::graphicsContextWithBitmapImageRep(rep);
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(ctx);
  }
  ~Canvas() {
    NSGraphicsContext::restoreGraphicsState();
  }
  // Alpha ≥ 128 as a mask (row 0 at the top).
  cv::Mat mask() {
    ctx->flushGraphics();
    cv::Mat m(int(rep->pixelsHigh()), int(rep->pixelsWide()), CV_8U);
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x) {
        double c[4];
        rep->getPixelComponents(x, y, c);
        m.at<uint8_t>(y, x) = c[3] >= 128.0 / 255 ? 255 : 0;
      }
    return m;
  }
};

NSBezierPath::Ref starWithHole() {
  auto p = NSBezierPath::bezierPath();
  const NSPoint c{100, 100};
  NSPoint prev{};
  for (int i = 0; i < 10; ++i) {
    const double a = M_PI / 2 + i * M_PI / 5, r = i % 2 ? 35 : 90;
    const NSPoint q{c.x + r * std::cos(a), c.y + r * std::sin(a)};
    if (i == 0) {
      p->moveToPoint(q);
    } else if (i % 3 == 0) {
      // A bulging edge: controls at thirds of the chord, pushed 12 points outwards.
      const double dx = q.x - prev.x, dy = q.y - prev.y, len = std::hypot(dx, dy);
      const NSPoint n{dy / len * 12, -dx / len * 12};
      p->curveToPoint(q, {prev.x + dx / 3 + n.x, prev.y + dy / 3 + n.y}, {prev.x + 2 * dx / 3 + n.x, prev.y + 2 * dy / 3 + n.y});
    } else {
      p->lineToPoint(q);
    }
    prev = q;
  }
  p->closePath();
  p->appendBezierPathWithOvalInRect(NSMakeRect(80, 70, 40, 50));
  p->setWindingRule(NSWindingRuleEvenOdd);
  return p;
}

TEST_F(DrawingTest, FilledPathAgreesWithOpenCVFillPolyWithinOnePixelOfEdge) {
  for (const double flatness : {0.6, 0.1}) {
    auto path = starWithHole();
    path->setFlatness(flatness);
    Canvas canvas(200, 200);
    NSColor::blackColor()->setFill();
    path->fill();
    const cv::Mat ours = canvas.mask();

    // Independent: OpenCV's scan conversion of the flattened outline (pixel centres at integers,
    // y down, 8 bits of sub-pixel precision).
    std::vector<std::vector<cv::Point>> polys;
    for (const auto& poly : path->flattenedPolygons()) {
      std::vector<cv::Point> pts;
      for (const NSPoint& q : poly.points)
        pts.emplace_back(int(std::lround((q.x - 0.5) * 256)), int(std::lround((200 - q.y - 0.5) * 256)));
      polys.push_back(pts);
    }
    cv::Mat peer = cv::Mat::zeros(200, 200, CV_8U);
    cv::fillPoly(peer, polys, cv::Scalar(255), cv::LINE_8, 8);

    // Pixels within one pixel of either outline's edge may differ; nothing else may.
    auto edgeBand = [](const cv::Mat& m) {
      cv::Mat dil, ero, band;
      cv::dilate(m, dil, cv::Mat::ones(3, 3, CV_8U));
      cv::erode(m, ero, cv::Mat::ones(3, 3, CV_8U));
      cv::bitwise_xor(dil, ero, band);
      return band;
    };
    cv::Mat edge, diff;
    cv::bitwise_or(edgeBand(peer), edgeBand(ours), edge);
    cv::bitwise_xor(ours, peer, diff);
    cv::Mat outside;
    cv::bitwise_and(diff, ~edge, outside);
    std::vector<cv::Point> bad;
    cv::findNonZero(outside, bad);
    for (auto& q : bad) ADD_FAILURE() << "pixel " << q.x << "," << q.y << " ours " << int(ours.at<uint8_t>(q)) << " flatness " << flatness;
    // The hole is empty and the star's arm is full.
    EXPECT_EQ(ours.at<uint8_t>(200 - 95, 100), 0);
    EXPECT_EQ(ours.at<uint8_t>(200 - 170, 100), 255);
    EXPECT_GT(cv::countNonZero(ours), 5000);
  }
}

double distanceToPolyline(NSPoint p, const std::vector<NSPoint>& v) {
  double best = 1e300;
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    const NSPoint a = v[i], b = v[i + 1];
    const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
    const double t = l2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2, 0.0, 1.0) : 0;
    best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
  }
  return best;
}

TEST_F(DrawingTest, FlattenedCurvesStayWithinTheFlatness) {
  struct Case {
    NSPoint p0, c1, c2, p3;
    double flatness;
  };
  const Case cases[] = {
      {{0, 0}, {100, 200}, {200, -100}, {300, 0}, 0.6},    // S curve
      {{0, 0}, {300, 0}, {0, 300}, {300, 300}, 0.1},       // strong bends
      {{10, 10}, {10, 10}, {200, 50}, {200, 50}, 2.0},     // coincident controls
      {{0, 0}, {500, 500}, {-400, 500}, {100, 0}, 0.05},   // a loop
  };
  for (const Case& c : cases) {
    auto p = NSBezierPath::bezierPath();
    p->moveToPoint(c.p0);
    p->curveToPoint(c.p3, c.c1, c.c2);
    p->setFlatness(c.flatness);
    const auto polys = p->flattenedPolygons();
    ASSERT_EQ(polys.size(), 1u);
    const auto& v = polys[0].points;
    EXPECT_EQ(v.front(), c.p0);
    EXPECT_EQ(v.back(), c.p3);
    double worst = 0;
    for (int i = 0; i <= 2000; ++i) {
      const double t = i / 2000.0, u = 1 - t;
      const NSPoint q{u * u * u * c.p0.x + 3 * u * u * t * c.c1.x + 3 * u * t * t * c.c2.x + t * t * t * c.p3.x,
                      u * u * u * c.p0.y + 3 * u * u * t * c.c1.y + 3 * u * t * t * c.c2.y + t * t * t * c.p3.y};
      worst = std::max(worst, distanceToPolyline(q, v));
    }
    EXPECT_LE(worst, c.flatness + 1e-9);
    // And the subdivision does not go far finer than asked.
    EXPECT_LT(v.size(), 2000u);
  }
}

TEST_F(DrawingTest, PathQueriesBoundsContainmentReversalAndTransforms) {
  auto oval = NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(10, 20, 100, 50));
  const NSRect b = oval->bounds();
  EXPECT_NEAR(b.minX(), 10, 1e-9);
  EXPECT_NEAR(b.maxY(), 70, 1e-9);
  EXPECT_TRUE(oval->containsPoint({60, 45}));
  EXPECT_FALSE(oval->containsPoint({12, 22}));  // inside the box, outside the oval
  // A curve bulging beyond its end points: bounds hold the bulge, not the control points.
  auto bulge = NSBezierPath::bezierPath();
  bulge->moveToPoint({0, 0});
  bulge->curveToPoint({100, 0}, {0, 100}, {100, 100});
  EXPECT_NEAR(bulge->bounds().maxY(), 75, 1e-9);
  EXPECT_NEAR(bulge->controlPointBounds().maxY(), 100, 1e-9);
  // Even-odd against non-zero with a same-direction inner square.
  auto squares = NSBezierPath::bezierPathWithRect(NSMakeRect(0, 0, 100, 100));
  squares->appendBezierPathWithRect(NSMakeRect(25, 25, 50, 50));
  EXPECT_TRUE(squares->containsPoint({50, 50}));
  squares->setWindingRule(NSWindingRuleEvenOdd);
  EXPECT_FALSE(squares->containsPoint({50, 50}));
  // A reversed inner square makes a hole under non-zero too.
  auto ring = NSBezierPath::bezierPathWithRect(NSMakeRect(0, 0, 100, 100));
  ring->appendBezierPath(*NSBezierPath::bezierPathWithRect(NSMakeRect(25, 25, 50, 50))->bezierPathByReversingPath());
  EXPECT_FALSE(ring->containsPoint({50, 50}));
  EXPECT_TRUE(ring->containsPoint({10, 10}));
  // Reversal keeps the geometry: same element count and end points swapped.
  auto open = NSBezierPath::bezierPath();
  open->moveToPoint({0, 0});
  open->lineToPoint({10, 0});
  open->curveToPoint({20, 10}, {12, 0}, {20, 5});
  auto rev = open->bezierPathByReversingPath();
  ASSERT_EQ(rev->elementCount(), 3);
  NSPoint pts[3];
  EXPECT_EQ(rev->elementAtIndex(0, pts), NSBezierPathElementMoveTo);
  EXPECT_EQ(pts[0], NSMakePoint(20, 10));
  EXPECT_EQ(rev->elementAtIndex(1, pts), NSBezierPathElementCurveTo);
  EXPECT_EQ(pts[0], NSMakePoint(20, 5));
  EXPECT_EQ(pts[2], NSMakePoint(10, 0));
  // Transforms apply translate after scale when appended in that order.
  NSAffineTransform t;
  t.scaleBy(2);
  NSAffineTransform move;
  move.translateXBy(5, 0);
  t.appendTransform(move);
  auto r = NSBezierPath::bezierPathWithRect(NSMakeRect(1, 1, 1, 1));
  r->transformUsingAffineTransform(t);
  EXPECT_EQ(r->bounds(), NSMakeRect(7, 2, 2, 2));
  NSAffineTransform inv = t;
  ASSERT_TRUE(inv.invert());
  const NSPoint back = inv.transformPoint(t.transformPoint({3, 4}));
  EXPECT_NEAR(back.x, 3, 1e-12);
  EXPECT_NEAR(back.y, 4, 1e-12);
  NSAffineTransform singular;
  singular.scaleXBy(0, 1);
  EXPECT_FALSE(singular.invert());
}

TEST_F(DrawingTest, StrokeWidthCapsAndDashesReachThePixels) {
  Canvas canvas(100, 40);
  NSColor::blackColor()->setStroke();
  auto line = NSBezierPath::bezierPath();
  line->moveToPoint({20, 20});
  line->lineToPoint({80, 20});
  line->setLineWidth(10);
  line->setLineCapStyle(NSLineCapStyleSquare);
  line->stroke();
  auto dashed = NSBezierPath::bezierPath();
  dashed->moveToPoint({0, 5});
  dashed->lineToPoint({100, 5});
  dashed->setLineWidth(2);
  const double dash[2] = {4, 4};
  dashed->setLineDash(dash, 2, 0);
  dashed->stroke();
  const cv::Mat m = canvas.mask();
  // Square caps reach half the width past the ends; a butt cap would stop at x = 20.
  EXPECT_EQ(m.at<uint8_t>(20, 16), 255);
  EXPECT_EQ(m.at<uint8_t>(20, 13), 0);
  EXPECT_EQ(m.at<uint8_t>(14, 50), 0);  // outside the 10-point width
  // Dashes: on at 1..3, off at 5..7 (row 35 is y = 5 from the bottom).
  EXPECT_EQ(m.at<uint8_t>(34, 2), 255);
  EXPECT_EQ(m.at<uint8_t>(34, 6), 0);
}

// IEC 61966-2-1 decoding and the published linear sRGB → XYZ (D65) matrix.
double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
const double kSRGBToXYZ[3][3] = {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};

// RGB → XYZ of a space from its chromaticities, computed here from first principles.
cv::Matx33d rgbToXYZ(const double prim[6], double wx, double wy) {
  cv::Matx33d P;
  for (int i = 0; i < 3; ++i) {
    const double x = prim[2 * i], y = prim[2 * i + 1];
    P(0, i) = x / y;
    P(1, i) = 1;
    P(2, i) = (1 - x - y) / y;
  }
  const cv::Vec3d W(wx / wy, 1, (1 - wx - wy) / wy);
  const cv::Vec3d S = P.inv() * W;
  for (int i = 0; i < 3; ++i)
    for (int r = 0; r < 3; ++r) P(r, i) *= S[i];
  return P;
}

TEST_F(DrawingTest, ColourConversionsAgreeWithThePublishedSRGBDefinitionAndGenericPrimaries) {
  const double generic[6] = {0.625, 0.340, 0.280, 0.595, 0.155, 0.070};
  const cv::Matx33d xyzToGeneric = rgbToXYZ(generic, 0.3127, 0.3290).inv();
  const cv::Matx33d srgbToXyz(kSRGBToXYZ[0][0], kSRGBToXYZ[0][1], kSRGBToXYZ[0][2], kSRGBToXYZ[1][0], kSRGBToXYZ[1][1],
                              kSRGBToXYZ[1][2], kSRGBToXYZ[2][0], kSRGBToXYZ[2][1], kSRGBToXYZ[2][2]);
  const double samples[][3] = {{0.5, 0.4, 0.3}, {0.2, 0.6, 0.8}, {0.3, 0.3, 0.3}, {0.8, 0.75, 0.2}, {0.02, 0.03, 0.01}};
  for (auto& s : samples) {
    auto c = NSColor::colorWithSRGBRed(s[0], s[1], s[2], 0.5);
    auto g = c->colorUsingColorSpace(NSColorSpace::genericRGBColorSpace());
    ASSERT_TRUE(g);
    const cv::Vec3d lin(srgbToLinear(s[0]), srgbToLinear(s[1]), srgbToLinear(s[2]));
    const cv::Vec3d gl = xyzToGeneric * (srgbToXyz * lin);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(g->components()[std::size_t(k)], std::pow(std::max(0.0, gl[k]), 1 / 1.8), 2e-3) << s[0] << " " << k;
    EXPECT_EQ(g->alphaComponent(), 0.5);
    // And back.
    auto back = g->colorUsingColorSpace(NSColorSpace::sRGBColorSpace());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back->components()[std::size_t(k)], s[k], 1e-4);
  }
  // The transfer curve alone: sRGB into linear sRGB primaries.
  const double sprim[6] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}, d65[2] = {0.3127, 0.3290};
  auto linear = NSColorSpace::calibratedRGBColorSpace("linear sRGB", sprim, d65, 1.0);
  for (double v : {0.0, 0.02, 0.04045, 0.1, 0.5, 0.9, 1.0}) {
    auto c = NSColor::colorWithSRGBRed(v, v, v, 1)->colorUsingColorSpace(linear);
    EXPECT_NEAR(c->redComponent(), srgbToLinear(v), 2e-4) << v;
  }
  // Greys: calibrated white w is generic RGB (w, w, w); device white is sRGB (w, w, w).
  auto w = NSColor::colorWithCalibratedWhite(0.3, 1)->colorUsingColorSpace(NSColorSpace::genericRGBColorSpace());
  EXPECT_NEAR(w->greenComponent(), 0.3, 1e-4);
  double v[4];
  NSColor::colorWithDeviceWhite(0.3, 1)->getSRGB(v);
  EXPECT_NEAR(v[1], 0.3, 1e-4);
  // HSB is a view on the RGB components.
  auto h = NSColor::colorWithCalibratedHue(1.0 / 3, 1, 0.5, 1);
  EXPECT_NEAR(h->greenComponent(), 0.5, 1e-12);
  EXPECT_NEAR(h->redComponent(), 0, 1e-12);
  EXPECT_NEAR(h->hueComponent(), 1.0 / 3, 1e-12);
  // Grey colours have no RGB components to read.
  EXPECT_FALSE(NSColor::grayColor()->getRed(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(NSColor::grayColor()->numberOfComponents(), 2);
}

TEST_F(DrawingTest, BitmapLayoutsHoldTheSamePixels) {
  struct Layout {
    NSInteger bps, spp;
    bool alpha, planar;
    NSUInteger format;
    NSInteger rowBytes;
  };
  const Layout layouts[] = {
      {8, 4, true, false, 0, 0},
      {8, 4, true, false, NSBitmapFormatAlphaFirst | NSBitmapFormatAlphaNonpremultiplied, 64},
      {16, 4, true, true, 0, 0},
      {32, 4, true, false, NSBitmapFormatFloatingPointSamples, 0},
      {8, 3, false, false, 0, 40},
  };
  const double px[4] = {0.2, 0.6, 1.0, 0.5};
  for (const Layout& l : layouts) {
    auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 7, 5, l.bps, l.spp, l.alpha, l.planar,
                                                          NSCalibratedRGBColorSpace, NSBitmapFormat(l.format), l.rowBytes);
    ASSERT_TRUE(rep) << l.bps << " " << l.spp;
    if (l.rowBytes) {
      EXPECT_EQ(rep->bytesPerRow(), l.rowBytes);
    }
    rep->setPixelComponents(3, 1, px);
    double out[4];
    rep->getPixelComponents(3, 1, out);
    const double tol = l.bps == 8 ? 1.5 / 255 : 1e-4;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], px[k], tol);
    EXPECT_NEAR(out[3], l.alpha ? 0.5 : 1.0, tol);
    // Drawing a red rectangle through Cairo lands where the bitmap says (row 0 at the top).
    auto ctx = NSGraphicsContext::graphicsContextWithBitmapImageRep(rep);
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(ctx);
    NSColor::colorWithCalibratedRed(0.8, 0.3, 0.2, 1)->setFill();
    NSRectFill(NSMakeRect(0, 0, 2, 1));  // bottom-left corner
    NSGraphicsContext::restoreGraphicsState();
    ctx->flushGraphics();
    // Drawing passes through 8-bit sRGB, so a few levels of error are expected.
    auto red = rep->colorAtX(0, 4);
    EXPECT_NEAR(red->redComponent(), 0.8, 3.0 / 255);
    EXPECT_NEAR(red->greenComponent(), 0.3, 3.0 / 255);
    EXPECT_NEAR(rep->colorAtX(0, 0)->redComponent(), 0, 1e-6);
    EXPECT_FALSE(rep->colorAtX(7, 0));
  }
  // Impossible layouts give nothing.
  EXPECT_FALSE(NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 4, 4, 8, 4, true, false, NSCalibratedRGBColorSpace,
                                                           NSBitmapFormat(0), 8));
  EXPECT_FALSE(NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 4, 4, 12, 4, true, false, NSCalibratedRGBColorSpace));
  EXPECT_FALSE(NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 4, 4, 8, 4, true, false, "NoSuchSpace"));
  // Outside memory: one-sample calibrated white with a wide stride, read in place.
  std::vector<unsigned char> mem(16 * 3, 0);
  mem[16 * 2 + 1] = 200;
  unsigned char* plane = mem.data();
  auto grey = NSBitmapImageRep::initWithBitmapDataPlanes(&plane, 3, 3, 8, 1, false, false, NSCalibratedWhiteColorSpace,
                                                         NSBitmapFormat(0), 16);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->bitmapData(), mem.data());
  EXPECT_NEAR(grey->colorAtX(1, 2)->whiteComponent(), 200.0 / 255, 1e-9);
}

TEST_F(DrawingTest, BitmapFilesAndConversionRoundTrip) {
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 16, 8, 8, 4, true, false, NSCalibratedRGBColorSpace,
                                                        NSBitmapFormatAlphaNonpremultiplied);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const double c[4] = {x / 15.0, y / 7.0, 0.25, 1};
      rep->setPixelComponents(x, y, c);
    }
  for (auto type : {NSBitmapImageFileTypePNG, NSBitmapImageFileTypeTIFF}) {
    auto data = rep->representationUsingType(type);
    ASSERT_TRUE(data);
    auto back = NSBitmapImageRep::imageRepWithData(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixelsWide(), 16);
    double a[4], b[4];
    rep->getPixelComponents(11, 6, a);
    back->getPixelComponents(11, 6, b);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(a[k], b[k], 1e-9);
  }
  // OpenCV reads the PNG too, in its own channel order.
  const auto file = tempDir() / "gradient.png";
  ASSERT_TRUE(rep->writePNGToFile(file));
  cv::Mat m = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(m.channels(), 4);
  EXPECT_EQ(m.at<cv::Vec4b>(6, 15)[2], 255);  // red at the right
  EXPECT_EQ(m.at<cv::Vec4b>(7, 0)[1], 255);   // green at the bottom row
  EXPECT_FALSE(NSBitmapImageRep::imageRepWithData(fnd::Data{1, 2, 3}));
  // Conversion of a bitmap agrees with conversion of its colours.
  auto srgb = rep->bitmapImageRepByConvertingToColorSpace(NSColorSpace::sRGBColorSpace(),
                                                          NSColorRenderingIntentRelativeColorimetric);
  ASSERT_TRUE(srgb);
  auto expect = rep->colorAtX(9, 3)->colorUsingColorSpace(NSColorSpace::sRGBColorSpace());
  auto got = srgb->colorAtX(9, 3);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got->components()[std::size_t(k)], expect->components()[std::size_t(k)], 1.0 / 255);
  EXPECT_FALSE(rep->bitmapImageRepByConvertingToColorSpace(NSColorSpace::genericGrayColorSpace(),
                                                            NSColorRenderingIntentDefault));
}

TEST_F(DrawingTest, ImagesFromResourcesFocusAndMissingResources) {
  const auto dir = tempDir() / "Resources";
  std::filesystem::create_directories(dir);
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 4, 2, 8, 4, true, false, NSCalibratedRGBColorSpace);
  const double blue[4] = {0, 0, 1, 1};
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 2; ++y) rep->setPixelComponents(x, y, blue);
  ASSERT_TRUE(rep->writePNGToFile(dir / "swatch.png"));
  NSImage::addResourceFolder(dir);
  auto img = NSImage::imageNamed("swatch");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->size(), NSMakeSize(4, 2));
  // A PDF name finds the PNG shipped beside it.
  EXPECT_TRUE(NSImage::imageNamed("swatch.pdf"));
  EXPECT_FALSE(NSImage::imageNamed("no-such-image"));
  EXPECT_FALSE(NSImage::imageWithContentsOfFile(dir / "missing.png"));

  // Drawing into a new image, then the image into a bitmap, scaled.
  auto drawn = NSImage::imageWithSize({10, 10});
  drawn->lockFocus();
  NSColor::redColor()->setFill();
  NSRectFill(NSMakeRect(0, 0, 5, 10));
  img->drawInRect(NSMakeRect(5, 0, 5, 10));
  drawn->unlockFocus();
  auto bits = drawn->bitmapRepresentation();
  ASSERT_TRUE(bits);
  double c[4];
  bits->getPixelComponents(1, 5, c);
  EXPECT_GT(c[0], 0.9);
  bits->getPixelComponents(8, 5, c);
  EXPECT_GT(c[2], 0.9);
  EXPECT_LT(c[0], 0.1);
}

TEST_F(DrawingTest, FontsResolveToMetricCompatibleFacesAndMissingOnesFailClearly) {
  auto helvetica = NSFont::fontWithName("Helvetica", 12);
  ASSERT_TRUE(helvetica);
  EXPECT_EQ(helvetica->resolvedFamilyName(), "Liberation Sans");
  auto arial = NSFont::fontWithName("Liberation Sans", 12);
  ASSERT_TRUE(arial);
  NSStringAttributes a, b;
  a.font = helvetica;
  b.font = arial;
  EXPECT_EQ(NSStringSize("Tracking 100%", a), NSStringSize("Tracking 100%", b));
  auto geneva = NSFont::fontWithName("Geneva", 10);
  ASSERT_TRUE(geneva);
  EXPECT_FALSE(geneva->resolvedFamilyName().empty());
  auto bold = NSFont::fontWithName("Helvetica-Bold", 12);
  ASSERT_TRUE(bold);
  EXPECT_TRUE(bold->traits() & NSBoldFontMask);
  EXPECT_GT(NSStringSize("Wide", [&] {
    NSStringAttributes x;
    x.font = bold;
    return x;
  }()).width, NSStringSize("Wide", a).width);
  EXPECT_GT(helvetica->ascender(), 8);
  EXPECT_LT(helvetica->descender(), 0);
  // Size scales widths linearly.
  NSStringAttributes big;
  big.font = NSFont::fontWithName("Helvetica", 24);
  EXPECT_NEAR(NSStringSize("Measure", big).width, 2 * NSStringSize("Measure", a).width, 0.5);

  EXPECT_FALSE(NSFont::fontWithName("No Such Font Family", 12));
  EXPECT_NE(NSFont::lastError().find("No Such Font Family"), std::string::npos);

  // Text reaches the pixels: dark ink inside the box, none outside.
  Canvas canvas(80, 30);
  NSStringAttributes ink;
  ink.font = helvetica;
  ink.foregroundColor = NSColor::blackColor();
  NSStringDrawAtPoint("Hg", {10, 10}, ink);
  const cv::Mat m = canvas.mask();
  const NSSize s = NSStringSize("Hg", ink);
  EXPECT_GT(cv::countNonZero(m(cv::Rect(10, int(30 - 10 - s.height), int(s.width) + 1, int(s.height)))), 20);
  EXPECT_EQ(cv::countNonZero(m(cv::Rect(0, 0, 80, 3))), 0);
}

TEST_F(DrawingTest, GradientsInterpolateAcrossTheRectangle) {
  auto g = NSGradient::gradientWithColors({NSColor::blackColor(), NSColor::colorWithSRGBRed(0.5, 0.5, 0.5, 1),
                                           NSColor::whiteColor()});
  ASSERT_TRUE(g);
  EXPECT_FALSE(NSGradient::gradientWithColors({NSColor::blackColor()}));
  Canvas canvas(101, 10);
  g->drawInRect(NSMakeRect(0, 0, 101, 10), 0);
  double c[4];
  canvas.ctx->flushGraphics();
  canvas.rep->getPixelComponents(2, 5, c);
  EXPECT_LT(c[0], 0.05);
  canvas.rep->getPixelComponents(50, 5, c);
  EXPECT_NEAR(c[0], 0.5, 0.02);
  canvas.rep->getPixelComponents(99, 5, c);
  EXPECT_GT(c[0], 0.95);
}

}  // namespace

// ---- OpenGL views -------------------------------------------------------------------------------

namespace {

// Clears its drawable to a colour, fills its left half through GL and strokes a line through Cairo.
class GLProbeView : public NSOpenGLView {
 public:
  using NSOpenGLView::NSOpenGLView;
  int prepared = 0;
  void prepareOpenGL() override { ++prepared; }
  void drawRect(const NSRect&) override {
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, bounds().size.width, 0, bounds().size.height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glColor4d(1, 0, 0, 1);
    glRectd(0, 0, bounds().size.width / 2, bounds().size.height);
    NSColor::greenColor()->setStroke();
    NSBezierPath::setDefaultLineWidth(4);
    NSBezierPath::strokeLineFromPoint({0, 10}, {bounds().size.width, 10});
    NSBezierPath::setDefaultLineWidth(1);
  }
};

}  // namespace

TEST_F(DrawingTest, OpenGLViewDrawsThroughItsContextWithCairoDrawingOnTop) {
  auto win = makeWindow(120, 80);
  auto view = std::make_shared<GLProbeView>(NSMakeRect(10, 10, 100, 60));
  win->contentView()->addSubview(view);
  auto at = [&](double x, double y) { return appkit::script::pixelAt(view.get(), {x, y}); };
  EXPECT_EQ(at(20, 40), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));  // GL, left half, y up
  EXPECT_EQ(at(80, 40), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));  // the GL clear colour
  EXPECT_GT(at(80, 10)[1], 240);                                         // the Cairo line over GL
  EXPECT_LT(at(80, 10)[2], 64);
  ASSERT_TRUE(view->openGLContext());
  EXPECT_EQ(view->openGLContext()->drawableWidth(), 100);
  EXPECT_EQ(view->prepared, 1);
  // The thread's context is left as it was.
  EXPECT_EQ(CGLGetCurrentContext(), nullptr);

  // A context given later (sharing the first) is prepared once again and follows a new size.
  auto next = NSOpenGLContext::initWithFormat(NSOpenGLView::defaultPixelFormat(), view->openGLContext());
  ASSERT_TRUE(next);
  EXPECT_EQ(CGLGetShareGroup(next->cglContextObj()), CGLGetShareGroup(view->openGLContext()->cglContextObj()));
  view->setOpenGLContext(next);
  view->setFrameSize({60, 30});
  EXPECT_EQ(at(10, 20), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(50, 20), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(view->prepared, 2);
  EXPECT_EQ(next->drawableWidth(), 60);
  EXPECT_EQ(next->drawableHeight(), 30);
}
