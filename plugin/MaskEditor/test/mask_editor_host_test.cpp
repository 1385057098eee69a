// The mask editor through the reference host: the example filter "Mask Spotlight" takes the editor's
// mask in its composition; shapes are drawn, picked, moved, scaled and undone with queued events, and
// the rendered mask is compared with OpenCV's rasterisation of the same outline.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "fxhost/Host.h"
#include "fxhost/Output.h"
#include "overlay_png.h"

namespace {

template <class Fn>
Fn* entry(const char* symbol) {
  void* handle = dlopen(MASK_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto* fn = reinterpret_cast<Fn*>(dlsym(handle, symbol));
  dlclose(handle);  // the host still holds the module
  return fn;
}

// The frame (320 x 180) sits at (160, 90) of the 640 x 360 canvas at zoom 1.
constexpr int kW = 320, kH = 180;
constexpr double kX0 = 160, kY0 = 90;

struct ShapeInfo {
  std::string className;
  long long id = 0;
  int selected = 0;
  double x = 0, y = 0, w = 0, h = 0;  // shape space
  int nodes = 0;
};

class MaskEditorHost : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_DIRS", DORVIX_EXAMPLE_SHARE, 1);
    host_.canvasZoom = 1;
    host_.setClip(fxhost::Clip::generated(kW, kH, CMTimeMake(1, 24), 24, [](std::int64_t, fxhost::Frame& f) {
      for (size_t i = 0; i < f.rgba.size(); i += 4) {
        f.rgba[i] = 0.8f, f.rgba[i + 1] = 0.6f, f.rgba[i + 2] = 0.4f, f.rgba[i + 3] = 1;
      }
    }));
    fnd::Error error;
    ASSERT_TRUE(host_.loadBundle(MASK_TEST_BUNDLE, &error)) << error.description();
    effect_ = host_.instantiate("Mask Spotlight", &error);
    ASSERT_TRUE(effect_) << error.description();
    ASSERT_TRUE(effect_->hasOnScreenControls());
  }

  FxPlugIn* plugIn() const { return effect_->plugIn(); }
  void setTool(int tool) { entry<void(FxPlugIn*, int)>("MaskTestSetTool")(plugIn(), tool); }
  int tool() { return entry<int(FxPlugIn*)>("MaskTestTool")(plugIn()); }
  int shapeCount() { return entry<int(FxPlugIn*)>("MaskTestShapeCount")(plugIn()); }
  long long saveID() { return entry<long long(FxPlugIn*)>("MaskTestSaveID")(plugIn()); }
  ShapeInfo shape(int i) {
    char buf[512];
    ShapeInfo s;
    if (entry<int(FxPlugIn*, int, char*, int)>("MaskTestShape")(plugIn(), i, buf, sizeof buf) < 0) return s;
    std::istringstream in(buf);
    in >> s.className >> s.id >> s.selected >> s.x >> s.y >> s.w >> s.h >> s.nodes;
    return s;
  }
  std::vector<double> node(int shape, int n) {
    char buf[512];
    if (entry<int(FxPlugIn*, int, int, char*, int)>("MaskTestNode")(plugIn(), shape, n, buf, sizeof buf) < 0) return {};
    std::istringstream in(buf);
    std::vector<double> v(6);
    for (double& d : v) in >> d;
    return v;
  }
  std::string liveInfo() {
    char buf[256];
    return entry<int(FxPlugIn*, char*, int)>("MaskTestLiveInfo")(plugIn(), buf, sizeof buf) < 0 ? "<none>" : buf;
  }
  // Canvas point of a frame pixel position.
  static double cx(double x) { return kX0 + x; }
  static double cy(double y) { return kY0 + y; }
  void click(double x, double y, std::uint32_t modifiers = 0) {
    effect_->mouseDown(x, y, modifiers, 0);
    effect_->mouseUp(x, y, modifiers, 0);
  }
  void drag(double x0, double y0, double x1, double y1, int steps = 4) {
    effect_->mouseDown(x0, y0, 0, 0);
    for (int i = 1; i <= steps; ++i)
      effect_->mouseDragged(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, 0, 0);
    effect_->mouseUp(x1, y1, 0, 0);
  }
  // The rendered frame's coverage: the filter keeps the input inside the mask and darkens it outside.
  cv::Mat renderedMask() {
    fnd::Error error;
    auto out = effect_->render(0, {}, &error);
    EXPECT_TRUE(out) << error.description();
    cv::Mat m(kH, kW, CV_8U, cv::Scalar(0));
    if (!out) return m;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        float px[4];
        out->pixelAt(std::uint32_t(x), std::uint32_t(y), px);
        m.at<std::uint8_t>(y, x) = px[0] > 0.5f ? 255 : 0;
      }
    return m;
  }
  // Pixels where the mask and OpenCV's fill of the polygon (frame pixels, rows bottom first) differ
  // by more than one pixel of edge.
  static int differencesBeyondEdge(const cv::Mat& mask, const std::vector<cv::Point2d>& polygon) {
    cv::Mat expected(kH, kW, CV_8U, cv::Scalar(0));
    std::vector<cv::Point> pts;
    // Our pixels are covered when their centres are inside; OpenCV samples integer coordinates.
    for (const auto& p : polygon) pts.emplace_back(int(std::lround((p.x - 0.5) * 256)), int(std::lround((p.y - 0.5) * 256)));
    cv::fillPoly(expected, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255), cv::LINE_8, 8);
    cv::Mat grown, shrunk, band, diff;
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    cv::dilate(expected, grown, k);
    cv::erode(expected, shrunk, k);
    band = grown - shrunk;
    cv::bitwise_xor(mask, expected, diff);
    diff.setTo(0, band);
    return cv::countNonZero(diff);
  }
  void writeCanvas(const std::string& name) { masktest::writeOverlayPNG(host_, *effect_, 0, name); }

  fxhost::Host host_;
  std::shared_ptr<fxhost::EffectInstance> effect_;
};

TEST_F(MaskEditorHost, MaskParametersAreTakenOverAndTheHiddenRecordIsAdded) {
  EXPECT_FALSE(effect_->parameter(2)) << "the mask image is the editor's";
  EXPECT_FALSE(effect_->parameter(3)) << "the mask scale is held at 1";
  ASSERT_TRUE(effect_->parameter(1)) << "the use-mask checkbox stays";
  for (FxParameterID id : {5020u, 5021u}) {
    const auto* p = effect_->parameter(id);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(p->kind, fxhost::ParameterKind::Custom);
    EXPECT_TRUE(p->flags & kFxParameterFlag_HIDDEN) << id;
  }
  EXPECT_EQ(effect_->parameter(5020)->name, "ShapeManagerStatic");
  EXPECT_EQ(effect_->customValueAt(5021, 0).integerValue(0), 1);
  for (FxParameterID id = 5030; id <= 5035; ++id) EXPECT_TRUE(effect_->parameter(id)) << id;
}

TEST_F(MaskEditorHost, FreshInstanceLoadsTheDefaultShapeAndTheFirstEditWritesCounterTwo) {
  const cv::Mat mask = renderedMask();
  ASSERT_EQ(shapeCount(), 1);
  EXPECT_EQ(saveID(), 1);
  // The default rectangle (0.1a, 0.1, 0.8a, 0.8) of a 16:9 frame: 32..288 x 18..162 in pixels.
  EXPECT_EQ(mask.at<std::uint8_t>(90, 160), 255);
  EXPECT_EQ(mask.at<std::uint8_t>(20, 40), 255);
  EXPECT_EQ(mask.at<std::uint8_t>(10, 160), 0);
  EXPECT_EQ(mask.at<std::uint8_t>(90, 20), 0);
  // Unchecking "Use Mask" lets the composition ignore the mask.
  ASSERT_TRUE(effect_->userSetValue(1, {0}, 0));
  EXPECT_EQ(renderedMask().at<std::uint8_t>(10, 160), 255);
  EXPECT_EQ(effect_->hitTest(cx(160), cy(90), 0), 0) << "a switched-off mask has no controls";
  ASSERT_TRUE(effect_->userSetValue(1, {1}, 0));
  EXPECT_EQ(effect_->hitTest(cx(160), cy(90), 0), 2001);

  setTool(1);
  drag(cx(160), cy(90), cx(180), cy(100));  // moves the selected default shape
  EXPECT_EQ(saveID(), 2) << "one release after many drag steps writes once";
  EXPECT_EQ(effect_->customValueAt(5021, 0).integerValue(0), 2);
  EXPECT_EQ(effect_->openActions(), 0);
}

TEST_F(MaskEditorHost, BoxToolDrawsARectangleFromItsCentreWithLiveSize) {
  renderedMask();
  setTool(2);
  effect_->mouseDown(cx(100), cy(80), 0, 0);
  effect_->mouseDragged(cx(115), cy(90), 0, 0);
  effect_->mouseDragged(cx(130), cy(100), 0, 0);
  EXPECT_EQ(liveInfo(), "Width: 60 Height: 40");
  {
    // The preview is the ellipse inscribed in the 60 x 40 box: on its sides, not at its corners.
    const auto rgba = effect_->drawOSC(0);
    auto lit = [&](double x, double y) {
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) n += rgba[(size_t(int(y) + dy) * host_.canvasWidth + size_t(int(x) + dx)) * 4 + 3] > 0;
      return n;
    };
    EXPECT_GT(lit(cx(70.5), cy(80.5)), 0) << "left end of the ellipse";
    EXPECT_GT(lit(cx(100.5), cy(100.5)), 0) << "top of the ellipse";
    EXPECT_EQ(lit(cx(72), cy(98)), 0) << "the box corner stays empty";
    EXPECT_EQ(lit(cx(100.5), cy(80.5)), 0) << "the centre stays empty";
  }
  effect_->mouseUp(cx(130), cy(100), 0, 0);
  ASSERT_EQ(shapeCount(), 1) << "adding replaces the shapes of a document without modes";
  const ShapeInfo s = shape(0);
  EXPECT_EQ(s.className, "ComQuenlarFxRoundedRectangleShape");
  EXPECT_EQ(s.selected, 1);
  EXPECT_NEAR(s.w * kH, 60, 0.01);  // bounds of the flattened outline
  EXPECT_NEAR(s.h * kH, 40, 0.01);
  EXPECT_NEAR(s.x * kH, 70.5, 0.01);
  EXPECT_EQ(tool(), 1) << "a finished shape returns to the arrow";
  const cv::Mat mask = renderedMask();
  EXPECT_EQ(mask.at<std::uint8_t>(80, 100), 255);
  EXPECT_EQ(mask.at<std::uint8_t>(80, 60), 0);
  EXPECT_EQ(mask.at<std::uint8_t>(105, 100), 0);
}

TEST_F(MaskEditorHost, PolygonToolClosesOnTheFirstPointAndItsMaskMatchesOpenCV) {
  renderedMask();
  setTool(3);
  const std::vector<cv::Point2d> tri{{40.3, 30.2}, {250.7, 50.1}, {120.4, 160.6}};
  for (const auto& p : tri) click(cx(p.x), cy(p.y));
  EXPECT_EQ(entry<int(FxPlugIn*)>("MaskTestRecordedPoints")(plugIn()), 3);
  // The preview ends at the hover point while the button is up.
  effect_->mouseMoved(cx(200), cy(150), 0, 0);
  writeCanvas("polygon-preview.png");
  effect_->mouseDown(cx(42), cy(31), 0, 0);
  EXPECT_EQ(shapeCount(), 1) << "the finished shape waits for the release";
  effect_->mouseUp(cx(42), cy(31), 0, 0);
  ASSERT_EQ(shapeCount(), 1);
  const ShapeInfo s = shape(0);
  EXPECT_EQ(s.className, "ComQuenlarFxBezierShape");
  EXPECT_EQ(s.nodes, 3);
  EXPECT_EQ(tool(), 1);
  const cv::Mat mask = renderedMask();
  EXPECT_GT(cv::countNonZero(mask), 5000);
  EXPECT_EQ(differencesBeyondEdge(mask, tri), 0);

  // The overlay shows the selected outline over the frame.
  const auto rgba = effect_->drawOSC(0);
  auto at = [&](int x, int y) { return &rgba[(size_t(y) * host_.canvasWidth + size_t(x)) * 4]; };
  int yellow = 0;
  for (int dx = -2; dx <= 2; ++dx)
    for (int dy = -2; dy <= 2; ++dy) {
      const std::uint8_t* p = at(int(cx(145)) + dx, int(cy(40.2)) + dy);
      yellow += p[0] > 200 && p[1] > 200 && p[2] < 80;
    }
  EXPECT_GT(yellow, 0) << "the edge from the first to the second point is drawn";
  EXPECT_EQ(at(5, 5)[3], 0) << "nothing is drawn away from the shapes";
  writeCanvas("polygon.png");

  // A rubber band from empty canvas selects the node inside it, drawn in the highlight image; a
  // press on empty canvas clears the node selection.
  auto nodeSelected = [&](int n) { return entry<int(FxPlugIn*, int, int)>("MaskTestNodeSelected")(plugIn(), 0, n); };
  drag(cx(240), cy(40), cx(262), cy(62));
  EXPECT_EQ(nodeSelected(1), 1);
  EXPECT_EQ(nodeSelected(0) + nodeSelected(2), 0);
  const auto banded = effect_->drawOSC(0);
  const std::uint8_t* node = &banded[(size_t(cy(50.1)) * host_.canvasWidth + size_t(cx(250.7))) * 4];
  EXPECT_GT(node[0], 240);
  EXPECT_LT(node[1], 120) << "the selected node is drawn in its highlight image";
  writeCanvas("polygon-node-selected.png");
  click(cx(10), cy(10));
  EXPECT_EQ(nodeSelected(1), 0);
}

TEST_F(MaskEditorHost, ReturnWithTwoPointsDoesNothingAndEscapeAbandons) {
  renderedMask();
  setTool(3);
  click(cx(40), cy(30));
  click(cx(200), cy(40));
  effect_->keyDown(cx(0), cy(0), 13, 0, 0);
  EXPECT_EQ(shape(0).className, "ComQuenlarFxRoundedRectangleShape") << "the default shape is still the only one";
  EXPECT_EQ(entry<int(FxPlugIn*)>("MaskTestRecordedPoints")(plugIn()), 2);
  effect_->keyDown(cx(0), cy(0), 27, 0, 0);
  EXPECT_EQ(entry<int(FxPlugIn*)>("MaskTestRecordedPoints")(plugIn()), 0);
  EXPECT_EQ(tool(), 1);
}

TEST_F(MaskEditorHost, BezierToolMirrorsControlsAndReturnFinishes) {
  renderedMask();
  setTool(4);
  effect_->mouseDown(cx(50), cy(50), 0, 0);
  effect_->mouseDragged(cx(68), cy(50), 0, 0);
  effect_->mouseUp(cx(68), cy(50), 0, 0);
  click(cx(250), cy(60));  // no drag: zero offsets
  click(cx(150), cy(160));
  effect_->keyDown(cx(0), cy(0), 13, 0, 0);
  ASSERT_EQ(shapeCount(), 1);
  ASSERT_EQ(shape(0).nodes, 3);
  const auto first = node(0, 0), second = node(0, 1);
  EXPECT_NEAR(first[4] * kH, 18, 1e-6) << "outgoing follows the drag";
  EXPECT_NEAR(first[2] * kH, -18, 1e-6) << "incoming mirrors it";
  EXPECT_EQ(second[2], 0);
  EXPECT_EQ(second[4], 0);
  EXPECT_GT(cv::countNonZero(renderedMask()), 3000);
}

TEST_F(MaskEditorHost, FreehandRecordsPointsEightUnitsApartAndSmoothsThem) {
  renderedMask();
  setTool(5);
  effect_->mouseDown(cx(100), cy(90), 0, 0);
  for (int i = 1; i <= 72; ++i) {
    const double a = i * 2 * M_PI / 72;
    effect_->mouseDragged(cx(160 - 60 * std::cos(a)), cy(90 - 50 * std::sin(a)), 0, 0);
    if (i == 1) {
      EXPECT_EQ(entry<int(FxPlugIn*)>("MaskTestRecordedPoints")(plugIn()), 1) << "5 units: not recorded";
    }
  }
  const int recorded = entry<int(FxPlugIn*)>("MaskTestRecordedPoints")(plugIn());
  EXPECT_GT(recorded, 20);
  EXPECT_LT(recorded, 72);
  effect_->mouseUp(cx(100), cy(90), 0, 0);
  ASSERT_EQ(shapeCount(), 1);
  EXPECT_EQ(shape(0).className, "ComQuenlarFxBezierShape");
  const cv::Mat mask = renderedMask();
  EXPECT_EQ(mask.at<std::uint8_t>(90, 160), 255);
  EXPECT_EQ(mask.at<std::uint8_t>(90, 240), 0);
}

TEST_F(MaskEditorHost, ShapesAreSelectedMovedScaledAndUndoneAsOneStepEach) {
  renderedMask();
  setTool(2);
  drag(cx(100), cy(80), cx(130), cy(100));
  const ShapeInfo drawn = shape(0);
  const long long afterDraw = saveID();

  // With the colour picker nothing of the document is pickable.
  setTool(13);
  EXPECT_EQ(effect_->hitTest(cx(100), cy(80), 0), 0);
  setTool(1);
  // A press on empty canvas unselects; a press on the shape selects it.
  click(cx(10), cy(10));
  EXPECT_EQ(shape(0).selected, 0);
  EXPECT_EQ(effect_->hitTest(cx(100), cy(80), 0), 2001) << "the first shape's body";
  EXPECT_EQ(effect_->hitTest(cx(10), cy(10), 0), 1) << "the canvas background";
  click(cx(100), cy(80));
  EXPECT_EQ(shape(0).selected, 1);

  drag(cx(100), cy(80), cx(118), cy(89));
  const ShapeInfo moved = shape(0);
  EXPECT_NEAR((moved.x - drawn.x) * kH, 18, 1e-6);
  EXPECT_NEAR((moved.y - drawn.y) * kH, 9, 1e-6);
  EXPECT_NEAR(moved.w, drawn.w, 1e-9);
  EXPECT_EQ(saveID(), afterDraw + 1);

  // The top-right corner handle (part 2000 + 24) scales the box; the opposite corner stays.
  const double hx = cx((moved.x + moved.w) * kH), hy = cy((moved.y + moved.h) * kH);
  EXPECT_EQ(effect_->hitTest(hx, hy, 0), 2024);
  drag(hx, hy, hx + 20, hy + 10);
  const ShapeInfo scaled = shape(0);
  EXPECT_NEAR((scaled.w - moved.w) * kH, 20, 0.01);
  EXPECT_NEAR((scaled.h - moved.h) * kH, 10, 0.01);
  EXPECT_NEAR(scaled.x * kH, moved.x * kH, 0.01);

  // Host undo puts back the earlier record and counter; the next draw reloads them.
  ASSERT_TRUE(effect_->undo());
  effect_->drawOSC(0);
  EXPECT_NEAR(shape(0).w, moved.w, 1e-9);
  EXPECT_EQ(saveID(), afterDraw + 1);
  ASSERT_TRUE(effect_->undo());
  renderedMask();
  EXPECT_NEAR(shape(0).x, drawn.x, 1e-9);
  ASSERT_TRUE(effect_->redo());
  effect_->drawOSC(0);
  EXPECT_NEAR(shape(0).x, moved.x, 1e-9);
  // The next edit continues from the restored counter.
  drag(cx(110), cy(85), cx(112), cy(85));
  EXPECT_EQ(saveID(), afterDraw + 2);

  // Delete removes only what the product allows: nothing for this product.
  effect_->keyDown(cx(0), cy(0), 127, 0, 0);
  EXPECT_EQ(shapeCount(), 1);
}

TEST_F(MaskEditorHost, CorruptRecordsFallBackWithALoggedReason) {
  // A record that is not a dictionary, with counter 1: the default shape.
  ASSERT_TRUE(effect_->userSetCustomValue(5020, fnd::Value("garbage"), 0));
  renderedMask();
  EXPECT_EQ(shapeCount(), 1);
  EXPECT_EQ(entry<int(const char*)>("MaskTestLogged")("not a dictionary"), 1);
  // Wrong types inside, a hostile identifier counter, and a later counter: an empty document.
  fnd::Dictionary bad{{"shapes", fnd::Value(fnd::Array{fnd::Value(3), fnd::Value("x")})},
                      {"maxShapeID", fnd::Value(std::int64_t(1) << 62)}};
  ASSERT_TRUE(effect_->userSetCustomValue(5020, fnd::Value(bad), 0));
  ASSERT_TRUE(effect_->userSetCustomValue(5021, fnd::Value(std::int64_t(7)), 0));
  const cv::Mat mask = renderedMask();
  EXPECT_EQ(shapeCount(), 0);
  EXPECT_EQ(cv::countNonZero(mask), 0) << "no mask shape: transparent mask";
  EXPECT_EQ(saveID(), 7);
  EXPECT_EQ(entry<int(const char*)>("MaskTestLogged")("out of range"), 1);
}

}  // namespace
