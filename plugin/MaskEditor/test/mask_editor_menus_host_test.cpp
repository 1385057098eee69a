// The mask editor's on-screen menus through the reference host: the example mask effect as a
// tracking product (tool bar, keyframe navigator, tracking controls) and as a product with modes
// (mode switcher). Items are clicked where the host draws them, and the overlay is written as PNG
// files and read back with OpenCV to check what it shows.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <algorithm>
#include <cmath>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "appkit/AppKitScript.h"
#include "appkit/NSColorPanel.h"
#include "appkit/NSSlider.h"
#include "appkit/NSWorkspace.h"
#include "fxhost/Host.h"
#include "fxhost/Output.h"
#include "overlay_png.h"

namespace {

namespace script = appkit::script;

template <class Fn>
Fn* entry(const char* symbol) {
  void* handle = dlopen(MASK_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto* fn = reinterpret_cast<Fn*>(dlsym(handle, symbol));
  dlclose(handle);
  return fn;
}

enum Menu { kToolbar = 0, kKeyframes = 1, kTracking = 2, kModes = 3, kContext = -1 };

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool valid = false;
  double cx() const { return x + w / 2; }
  double cy() const { return y + h / 2; }
  double top() const { return y + h; }
};

Rect parseRect(int rc, const char* buf) {
  Rect r;
  if (rc < 0) return r;
  std::istringstream in(buf);
  in >> r.x >> r.y >> r.w >> r.h;
  r.valid = true;
  return r;
}

class MaskMenusHost : public ::testing::Test {
 protected:
  void open(const char* effect) {
    script::reset();
    setenv("XDG_DATA_DIRS", MASK_PRODUCT_SHARE, 1);
    host_.canvasZoom = 1;
    host_.canvasHeight = 520;  // room for the tool bar's full-size item images
    host_.setClip(fxhost::Clip::generated(320, 180, CMTimeMake(1, 24), 48, [](std::int64_t, fxhost::Frame& f) {
      for (size_t i = 0; i < f.rgba.size(); i += 4) f.rgba[i] = 0.3f, f.rgba[i + 1] = 0.3f, f.rgba[i + 2] = 0.3f, f.rgba[i + 3] = 1;
    }));
    fnd::Error error;
    ASSERT_TRUE(host_.loadBundle(MASK_TEST_BUNDLE, &error)) << error.description();
    effect_ = host_.instantiate(effect, &error);
    ASSERT_TRUE(effect_) << error.description();
    fnd::Error renderError;
    effect_->render(0, {}, &renderError);  // loads the default shapes
    effect_->drawOSC(0);                    // places the menus in the viewer
  }
  void TearDown() override {
    effect_.reset();
    script::reset();
  }
  FxPlugIn* plugIn() const { return effect_->plugIn(); }
  Rect item(Menu menu, int tag) {
    char buf[128];
    return parseRect(entry<int(FxPlugIn*, int, int, char*, int)>("MaskTestItemRect")(plugIn(), menu, tag, buf, sizeof buf), buf);
  }
  Rect titled(Menu menu, const char* title) {
    char buf[128];
    return parseRect(
        entry<int(FxPlugIn*, int, const char*, char*, int)>("MaskTestTitledItemRect")(plugIn(), menu, title, buf, sizeof buf),
        buf);
  }
  Rect bounds(Menu menu) {
    char buf[128];
    return parseRect(entry<int(FxPlugIn*, int, char*, int)>("MaskTestMenuBounds")(plugIn(), menu, buf, sizeof buf), buf);
  }
  std::string state(const char* symbol) {
    char buf[256];
    return entry<int(FxPlugIn*, char*, int)>(symbol)(plugIn(), buf, sizeof buf) < 0 ? "<none>" : buf;
  }
  std::vector<std::string> words(const char* symbol) {
    std::istringstream in(state(symbol));
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  int tool() { return entry<int(FxPlugIn*)>("MaskTestTool")(plugIn()); }
  bool logged(const char* text) { return entry<int(const char*)>("MaskTestLogged")(text) == 1; }
  // A click at the rectangle's centre, which the host's selection pass must give to a part.
  void click(const Rect& r, std::uint32_t modifiers = 0) {
    ASSERT_TRUE(r.valid);
    effect_->drawOSC(host_.playhead());
    const std::int32_t part = effect_->hitTest(r.cx(), r.cy(), host_.playhead());
    EXPECT_NE(part, 0) << r.cx() << ", " << r.cy();
    effect_->mouseDown(r.cx(), r.cy(), modifiers, host_.playhead());
    effect_->mouseUp(r.cx(), r.cy(), modifiers, host_.playhead());
  }
  // The overlay over a grey frame, as a PNG file, read back (BGRA, top row first).
  cv::Mat renderedOverlay(const std::string& name) {
    return cv::imread(masktest::writeOverlayPNG(host_, *effect_, host_.playhead(), name).string(), cv::IMREAD_UNCHANGED);
  }
  // The pixel at a canvas point of a read-back overlay.
  cv::Vec4b at(const cv::Mat& png, double x, double y) const {
    const int row = host_.canvasHeight - 1 - int(y), column = int(x);
    if (row < 0 || row >= png.rows || column < 0 || column >= png.cols) {
      ADD_FAILURE() << "outside the canvas: " << x << ", " << y;
      return {};
    }
    return png.at<cv::Vec4b>(row, column);
  }

  // How far the overlay differs from the bundle image drawn with its lower left corner at (x, y) in
  // canvas points, one pixel a point: the mean difference of colour over the image's opaque pixels
  // (0 … 255), which show as they are over any item background.
  double differenceFromImage(const cv::Mat& png, double x, double y, const char* resource) const {
    const cv::Mat image = cv::imread(std::string(MASK_TEST_BUNDLE "/Contents/Resources/") + resource, cv::IMREAD_UNCHANGED);
    if (image.empty() || image.channels() != 4) {
      ADD_FAILURE() << resource << " is not an RGBA image of the bundle";
      return 255;
    }
    double sum = 0;
    int n = 0;
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c) {
        const cv::Vec4b want = image.at<cv::Vec4b>(r, c);
        if (want[3] < 250) continue;
        const cv::Vec4b got = at(png, x + c + 0.5, y + image.rows - r - 0.5);
        for (int k = 0; k < 3; ++k) sum += std::abs(int(got[k]) - int(want[k]));
        n += 3;
      }
    EXPECT_GT(n, 0) << resource;
    return n ? sum / n : 255;
  }
  // The last request to the workspace opened the bundle's document, a PDF file.
  void expectOpenedHelpDocument(const std::string& file) {
    const auto& requests = NSWorkspace::sharedWorkspace().requests();
    ASSERT_FALSE(requests.empty());
    const std::string expected = std::string("openFile " MASK_TEST_BUNDLE "/Contents/Resources/") + file;
    EXPECT_EQ(requests.back(), expected);
    std::ifstream in(expected.substr(9), std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(head, "%PDF-") << file;
  }
  // Pixels of the item's rectangle that pass the test.
  template <class Test>
  int pixelsIn(const cv::Mat& png, const Rect& r, Test test) const {
    int n = 0;
    for (double y = r.y + 0.5; y < r.top(); ++y)
      for (double x = r.x + 0.5; x < r.x + r.w; ++x) n += test(at(png, x, y));
    return n;
  }
  static bool isGreen(const cv::Vec4b& p) { return p[1] > 150 && p[1] > p[2] + 60 && p[1] > p[0] + 60; }
  static bool isAmber(const cv::Vec4b& p) { return p[2] > 200 && p[1] > 120 && p[0] < 90; }

  fxhost::Host host_;
  std::shared_ptr<fxhost::EffectInstance> effect_;
};

TEST_F(MaskMenusHost, ToolBarItemsDoWhatTheySayAndAreDrawn) {
  open("Mask Track Test");
  const Rect bar = bounds(kToolbar);
  ASSERT_TRUE(bar.valid);
  EXPECT_EQ(bar.x, 4) << "beside the viewer's left edge";

  for (int t : {2, 3, 4, 5, 1}) {
    click(item(kToolbar, t));
    EXPECT_EQ(tool(), t);
  }
  // The chosen tool is drawn highlighted; the bar's outline is grey.
  click(item(kToolbar, 4));
  const cv::Mat png = renderedOverlay("toolbar.png");
  ASSERT_FALSE(png.empty());
  const Rect bezier = item(kToolbar, 4), box = item(kToolbar, 2);
  const cv::Vec4b lit = at(png, bezier.cx(), bezier.cy()), plain = at(png, box.cx(), box.cy());
  EXPECT_GT(lit[0], 180) << "blue highlight";
  EXPECT_LT(lit[2], 90);
  EXPECT_LT(plain[3], lit[3]) << "other tools are not highlighted";
  const cv::Vec4b edge = at(png, bar.x + bar.w / 2, bar.y + 0.5);
  EXPECT_GT(edge[3], 100);
  EXPECT_NEAR(edge[0], edge[2], 12) << "grey outline";
  // Each tool shows its image of the bundle at 50 × 36, after the item's left padding, centred in
  // the item's height.
  const std::pair<int, const char*> tools[] = {{1, "ArrowShapeTool.png"},   {2, "RoundedRectShapeTool.png"},
                                               {3, "PolygonShapeTool.png"}, {5, "ArbitraryShapeTool.png"},
                                               {6, "ChooseDefaultShapeTool.png"}, {10, "HelpShapeTool.png"}};
  for (const auto& [tag, file] : tools) {
    const Rect r = item(kToolbar, tag);
    EXPECT_NEAR(r.h, 40, 1e-9) << tag;
    EXPECT_LT(differenceFromImage(png, r.x + 6, r.y + 2, file), 25) << file;
    EXPECT_GT(differenceFromImage(png, r.x + 6, r.y + 8, file), 40) << file << ": not where the item is";
  }
  const Rect keyframing = item(kToolbar, 7), tracker = item(kToolbar, 8);
  EXPECT_LT(differenceFromImage(png, keyframing.x + 6, keyframing.y + 2, "ShapeTool_Keyframe_Off.png"), 25);
  EXPECT_GT(pixelsIn(png, tracker, isGreen), 40) << "the tracker is on";

  click(item(kToolbar, 1));
  click(item(kToolbar, 6));
  EXPECT_EQ(tool(), 6) << "the default-shape tool while its menu is open";

  // Keyframing on the selected shape and off again.
  click(item(kToolbar, 7));
  EXPECT_EQ(words("MaskTestEditorState")[1], "1");
  EXPECT_TRUE(isAmber(at(renderedOverlay("toolbar-keyframing.png"), keyframing.cx(), keyframing.cy())))
      << "the keyframing image follows the selected shape";
  click(item(kToolbar, 7));
  EXPECT_EQ(words("MaskTestEditorState")[1], "0");

  // The tracker switch hides the tracking controls and greys its logo.
  ASSERT_TRUE(bounds(kTracking).valid);
  click(item(kToolbar, 8));
  EXPECT_EQ(words("MaskTestTracking")[2], "0");
  effect_->drawOSC(0);
  EXPECT_FALSE(bounds(kTracking).valid);
  const cv::Mat off = renderedOverlay("toolbar-tracker-off.png");
  EXPECT_EQ(pixelsIn(off, tracker, isGreen), 0);
  EXPECT_LT(differenceFromImage(off, tracker.x + 6, tracker.y + 2, "STFennickLogoSmall_Disabled.png"), 25);
  click(item(kToolbar, 8));
  EXPECT_EQ(words("MaskTestTracking")[2], "1");

  click(item(kToolbar, 9));
  EXPECT_EQ(tool(), 9);
  EXPECT_TRUE(NSColorPanel::sharedColorPanelExists() && NSColorPanel::sharedColorPanel()->isVisible());
  click(item(kToolbar, 10));
  EXPECT_FALSE(NSColorPanel::sharedColorPanel()->isVisible()) << "any item closes the colour panel";
  expectOpenedHelpDocument("MaskEditorDoc.pdf");

  // Hide keeps the top edge, hides the document and leaves one item that shows it again.
  const double top = bar.top();
  const Rect tracking = bounds(kTracking);
  click(item(kToolbar, 11));
  EXPECT_EQ(words("MaskTestEditorState")[2], "0");
  EXPECT_EQ(words("MaskTestEditorState")[3], "1");
  effect_->drawOSC(0);
  EXPECT_NEAR(bounds(kToolbar).top(), top, 1e-9);
  EXPECT_FALSE(item(kToolbar, 2).valid);
  const cv::Mat hidden = renderedOverlay("toolbar-collapsed.png");
  EXPECT_GT(at(hidden, item(kToolbar, 12).cx(), item(kToolbar, 12).cy())[3], 100);
  ASSERT_TRUE(tracking.valid);
  EXPECT_FALSE(bounds(kTracking).valid);
  EXPECT_EQ(at(hidden, tracking.cx(), tracking.cy())[3], 0) << "the other menus hide with the editor";
  EXPECT_EQ(effect_->hitTest(tracking.cx(), tracking.cy(), 0), 0);
  click(item(kToolbar, 12));
  EXPECT_EQ(words("MaskTestEditorState")[2], "1");
  EXPECT_TRUE(item(kToolbar, 2).valid);
}

TEST_F(MaskMenusHost, TheDefaultShapeMenuGivesTheArrowBackWhenItEnds) {
  open("Mask Track Test");
  click(item(kToolbar, 6));
  EXPECT_EQ(tool(), 6) << "while the menu (empty here: no shape library) is open";
  // A press away from the menu dismisses it.
  effect_->mouseDown(300, 20, 0, host_.playhead());
  effect_->mouseUp(300, 20, 0, host_.playhead());
  EXPECT_EQ(tool(), 1);
}

TEST_F(MaskMenusHost, TrackingControlsDeleteListToggleAndSetOptions) {
  open("Mask Track Test");
  ASSERT_EQ(entry<int(FxPlugIn*, int)>("MaskTestLoadTrack")(plugIn(), 10), 10);
  const Rect menu = bounds(kTracking);
  ASSERT_TRUE(menu.valid);
  EXPECT_EQ(menu.x, 80);
  EXPECT_EQ(menu.y, 24);
  EXPECT_LE(menu.x + menu.w, 360) << "clear of the keyframe navigator's place";
  // The buttons show the bundle's images; the indicator the state of the track at the playhead.
  const cv::Mat tracked = renderedOverlay("tracking-controls.png");
  const Rect forward = item(kTracking, 4), indicator = item(kTracking, 1), apply = item(kTracking, 6);
  EXPECT_LT(differenceFromImage(tracked, forward.x + 6, forward.y + 2, "STTrackForward.png"), 25);
  EXPECT_LT(differenceFromImage(tracked, indicator.x + 6, indicator.y + 2, "STTrackIndicatorOk.png"), 25);
  EXPECT_GT(pixelsIn(tracked, apply, isGreen), 10) << "applying the transformation";

  // Option-click on the indicator lists the track; a plain click opens the deletions at the pointer.
  click(item(kTracking, 1), kFxModifierKey_OPTION);
  EXPECT_TRUE(logged("frame: 9.0, "));
  click(item(kTracking, 1));
  const Rect all = titled(kContext, "Delete All Track Data");
  ASSERT_TRUE(all.valid) << "the context menu is open";
  const cv::Mat png = renderedOverlay("tracking-context-menu.png");
  EXPECT_GT(at(png, all.x + 3, all.cy())[3], 100) << "the open menu is drawn";
  click(all);
  EXPECT_EQ(words("MaskTestTracking")[0], "0");

  click(item(kTracking, 6));
  EXPECT_EQ(words("MaskTestTracking")[1], "0") << "apply transformation off";
  const cv::Mat untracked = renderedOverlay("tracking-controls-off.png");
  EXPECT_LT(differenceFromImage(untracked, indicator.x + 6, indicator.y + 2, "STTrackIndicatorNone.png"), 25);
  EXPECT_EQ(pixelsIn(untracked, apply, isGreen), 0);
  click(item(kTracking, 6));
  EXPECT_EQ(words("MaskTestTracking")[1], "1");

  NSWorkspace::sharedWorkspace().clearRequests();
  click(item(kTracking, 7));
  expectOpenedHelpDocument("STFennickTrackerHelp.pdf");

  // The options dialog: a person moves the scale and presses OK inside its modal session.
  script::queueAction([] {
    NSWindow* w = NSApp()->modalWindow();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title(), "Tracking Options");
    NSSlider* scale = nullptr;
    NSButton* ok = nullptr;
    std::function<void(NSView*)> find = [&](NSView* v) {
      for (const auto& s : v->subviews()) {
        if (!scale) scale = dynamic_cast<NSSlider*>(s.get());
        if (auto* b = dynamic_cast<NSButton*>(s.get()); b && b->title() == "OK") ok = b;
        find(s.get());
      }
    };
    find(w->contentView());
    ASSERT_TRUE(scale && ok);
    scale->setDoubleValue(1.5);
    scale->sendAction(scale->action(), scale->target());
    script::click(ok, {45, 14});
  });
  click(item(kTracking, 5));
  EXPECT_EQ(words("MaskTestTracking")[4], "1.5000");
  EXPECT_FALSE(NSApp()->modalWindow());
}

TEST_F(MaskMenusHost, KeyframeNavigatorStepsWithJAndKAndItsItems) {
  open("Mask Track Test");
  EXPECT_FALSE(bounds(kKeyframes).valid) << "no keyframing shape selected";
  click(item(kToolbar, 1));  // the arrow selects the shapes
  const double frames[] = {5, 12};
  ASSERT_EQ(entry<int(FxPlugIn*, const double*, int)>("MaskTestKeyframeSelected")(plugIn(), frames, 2), 1);
  effect_->drawOSC(0);
  ASSERT_TRUE(bounds(kKeyframes).valid);
  const cv::Mat png = renderedOverlay("keyframe-navigator.png");
  const Rect next = item(kKeyframes, 2);
  EXPECT_GT(at(png, next.cx(), next.cy())[3], 100);
  const std::pair<int, const char*> images[] = {{1, "ShapeKeyframeController_Previous.png"},
                                                {2, "ShapeKeyframeController_Next.png"},
                                                {3, "ShapeKeyframeController_DeleteAtCurrentT.png"},
                                                {4, "ShapeKeyframeController_DeleteAll.png"}};
  // Stepping back and deleting at the playhead (frame 0) have nothing to do: those items are dimmed.
  for (const auto& [tag, file] : images) {
    const Rect r = item(kKeyframes, tag);
    const double difference = differenceFromImage(png, r.x + 6, r.y + 2, file);
    if (tag == 2 || tag == 4) EXPECT_LT(difference, 25) << file;
    else EXPECT_GT(difference, 30) << file << " is drawn dimmed";
  }

  host_.setPlayhead(0);
  effect_->keyDown(0, 0, 'K', 0, host_.playhead());
  EXPECT_NEAR(host_.playhead(), 5, 1e-6);
  effect_->keyDown(0, 0, 'K', kFxModifierKey_SHIFT, host_.playhead());
  EXPECT_NEAR(host_.playhead(), 12, 1e-6);
  effect_->keyDown(0, 0, 'J', 0, host_.playhead());
  EXPECT_NEAR(host_.playhead(), 5, 1e-6);
  click(item(kKeyframes, 1));
  EXPECT_NEAR(host_.playhead(), 5, 1e-6) << "nothing before the first keyframe";
  click(item(kKeyframes, 2));
  EXPECT_NEAR(host_.playhead(), 12, 1e-6);
  // Deleting the keyframe at the playhead leaves the other one to step to.
  click(item(kKeyframes, 3));
  host_.setPlayhead(0);
  effect_->keyDown(0, 0, 'K', 0, 0);
  EXPECT_NEAR(host_.playhead(), 5, 1e-6);
  effect_->keyDown(0, 0, 'K', 0, host_.playhead());
  EXPECT_NEAR(host_.playhead(), 5, 1e-6);
  click(item(kKeyframes, 4));
  host_.setPlayhead(0);
  effect_->keyDown(0, 0, 'K', 0, 0);
  EXPECT_NEAR(host_.playhead(), 0, 1e-6) << "all keyframes deleted";
}

TEST_F(MaskMenusHost, ModeSwitcherChangesTheModeAndTheToolBarFollows) {
  open("Mask Surface Test");
  EXPECT_EQ(words("MaskTestEditorState")[0], "modeTrackShape");
  const Rect surface = titled(kModes, "2. Surface");
  ASSERT_TRUE(surface.valid);
  click(surface);
  EXPECT_EQ(words("MaskTestEditorState")[0], "modeAdjustProjection");
  effect_->drawOSC(0);
  const cv::Mat png = renderedOverlay("mode-switcher.png");
  const cv::Vec4b lit = at(png, surface.cx(), surface.cy());
  EXPECT_GT(lit[0], 180) << "the current mode is highlighted";
  // Surface mode disables the drawing tools: clicking one changes nothing.
  const int before = tool();
  click(item(kToolbar, 3));
  EXPECT_EQ(tool(), before);
  click(titled(kModes, "3. Mask"));
  EXPECT_EQ(words("MaskTestEditorState")[0], "modeProjectionMask");
  click(item(kToolbar, 3));
  EXPECT_EQ(tool(), 3);
}

// One user-transform keyframe entry: the host record, the value and the keyframe's time.
fnd::Data keyframeEntry(double value, CMTime time, std::int32_t interpolation) {
  FxKeyframeInfo info{};
  info.interpolation = interpolation;
  info.time.frame = 1e300;  // the copying host's field: never followed
  fnd::Data d(88, 0);
  std::memcpy(d.data(), &info, sizeof info);
  std::memcpy(d.data() + 56, &value, sizeof value);
  std::memcpy(d.data() + 64, &time, sizeof time);
  return d;
}

TEST_F(MaskMenusHost, UserTransformKeyframesAreWrittenIntoTheTransformationParameters) {
  open("Mask Track Test");
  auto apply = entry<int(FxPlugIn*, const fnd::Value*)>("MaskTestApplyUserTransformKeyframes");
  double half = 0.5;
  fnd::Data atZero(8, 0);
  std::memcpy(atZero.data(), &half, sizeof half);
  const fnd::Value keys(fnd::Dictionary{
      // Scale X: keyframes at frames 0 and 12 (the clip runs at 24 per second).
      {fnd::Key(5031.0), fnd::array({fnd::Value(fnd::array({keyframeEntry(1.0, CMTimeMake(0, 24), 1),
                                                           keyframeEntry(2.0, CMTimeMake(12, 24), 1)}))})},
      // Position: x keyframed, y a value at time zero.
      {fnd::Key(5030.0), fnd::array({fnd::Value(fnd::array({keyframeEntry(0.25, CMTimeMake(6, 24), 1)})),
                                     fnd::Value(fnd::array({atZero}))})}});
  EXPECT_EQ(apply(plugIn(), &keys), 1);
  const fxhost::Parameter* scale = effect_->parameter(5031);
  ASSERT_TRUE(scale);
  ASSERT_EQ(scale->channels[0].keys.size(), 2u);
  EXPECT_NEAR(scale->channels[0].keys[1].frame, 12, 1e-9);
  EXPECT_NEAR(scale->channels[0].valueAt(12), 2.0, 1e-9);
  EXPECT_NEAR(scale->channels[0].valueAt(0), 1.0, 1e-9);
  const fxhost::Parameter* position = effect_->parameter(5030);
  // Writing y at time zero keeps x's value there (a point is written whole).
  ASSERT_FALSE(position->channels[0].keys.empty());
  EXPECT_NEAR(position->channels[0].valueAt(6), 0.25, 1e-9);
  EXPECT_NEAR(position->channels[1].valueAt(0), 0.5, 1e-9);

  // Another parameter or a damaged entry is not written, and the answer says so.
  const fnd::Value bad(fnd::Dictionary{{fnd::Key(1.0), fnd::array({fnd::Value(fnd::array({atZero}))})},
                                       {fnd::Key(5032.0), fnd::array({fnd::Value(fnd::array({fnd::Data(5, 0)}))})}});
  EXPECT_EQ(apply(plugIn(), &bad), 0);
  EXPECT_TRUE(effect_->parameter(5032)->channels[0].keys.empty());
}

TEST_F(MaskMenusHost, APastedShapesUserTransformKeysReachTheTransformationParameters) {
  open("Mask Track Test");
  struct Key {
    double frame, sx, sy, degrees, tx, ty;
  };
  // The second turn is a short way on from the first (190, not -170).
  const Key keys[] = {{0, 1.5, 0.75, 30, 0.2, -0.1}, {12, 1.0, 2.0, -170, -0.3, 0.4}};
  double frames[2], matrices[18];
  for (int i = 0; i < 2; ++i) {
    const Key& k = keys[i];
    const double c = std::cos(k.degrees * M_PI / 180), s = std::sin(k.degrees * M_PI / 180);
    // Row vectors: the scale, then the turn, then the move.
    const double m[9] = {k.sx * c, k.sx * s, 0, -k.sy * s, k.sy * c, 0, k.tx, k.ty, 1};
    std::copy(m, m + 9, matrices + 9 * i);
    frames[i] = k.frame;
  }
  ASSERT_GT(entry<int(FxPlugIn*, const double*, const double*, int)>("MaskTestCopyAndPasteKeyedShape")(
                plugIn(), frames, matrices, 2),
            0);
  // Written at the next parameter change, not inside the paste.
  EXPECT_TRUE(effect_->parameter(5031)->channels[0].keys.empty());
  effect_->fireParameterChanged(5021);

  const auto channel = [&](FxParameterID id, int c) -> const auto& { return effect_->parameter(id)->channels[c]; };
  const std::pair<FxParameterID, int> keyed[] = {{5030, 0}, {5030, 1}, {5031, 0}, {5032, 0}, {5033, 0}};
  for (const auto& [id, c] : keyed) {
    ASSERT_EQ(channel(id, c).keys.size(), 2u) << id << "/" << c;
    EXPECT_NEAR(channel(id, c).keys[0].frame, 0, 1e-9);
    EXPECT_NEAR(channel(id, c).keys[1].frame, 12, 1e-9);
  }
  for (int i = 0; i < 2; ++i) {
    const double f = keys[i].frame;
    const double sx = channel(5031, 0).valueAt(f), sy = channel(5032, 0).valueAt(f);
    const double turn = channel(5033, 0).valueAt(f) * M_PI / 180;
    const double rebuilt[9] = {sx * std::cos(turn), sx * std::sin(turn), 0, -sy * std::sin(turn), sy * std::cos(turn), 0,
                               channel(5030, 0).valueAt(f), channel(5030, 1).valueAt(f), 1};
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(rebuilt[j], matrices[9 * i + j], 1e-9) << "key " << i << ", element " << j;
  }
  EXPECT_NEAR(channel(5033, 0).valueAt(12), 190, 1e-9);
  // The decomposition is about the origin: the anchor stays there, unkeyed.
  for (int c = 0; c < 2; ++c) {
    EXPECT_TRUE(channel(5034, c).keys.empty());
    EXPECT_NEAR(channel(5034, c).valueAt(6), 0, 1e-12);
  }
}

TEST_F(MaskMenusHost, OptionClickOnTheCanvasOpensTheDocumentsCopyAndPasteMenu) {
  open("Mask Track Test");
  effect_->drawOSC(host_.playhead());
  effect_->mouseDown(200, 100, kFxModifierKey_OPTION, host_.playhead());
  effect_->mouseUp(200, 100, kFxModifierKey_OPTION, host_.playhead());
  const Rect copy = titled(kContext, "Copy"), paste = titled(kContext, "Paste");
  ASSERT_TRUE(copy.valid) << "the context menu is open";
  ASSERT_TRUE(paste.valid);
  EXPECT_GT(copy.top(), paste.top()) << "Paste under Copy";
  const Rect menu = bounds(kContext);
  ASSERT_TRUE(menu.valid);
  EXPECT_NEAR(menu.top(), 100 + 24, 1e-9) << "it hangs down from the press";
  const cv::Mat png = renderedOverlay("canvas-context-menu.png");
  EXPECT_GT(at(png, copy.x + 3, copy.cy())[3], 100) << "the open menu is drawn";
}

}  // namespace
