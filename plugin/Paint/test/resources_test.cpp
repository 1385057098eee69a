// The editor's resources as the build writes them into the plug-in bundle: the single-frame switch's
// two images, the eyedropper cursor, the module icon, the outline handles drawn at the handle points
// of the canvas, and the default brush library a first start reads. Checked in rendered pixels.
#include <filesystem>

#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXController.h"
#include "paint/DBXInspector.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXViewer.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// Every image is loaded once per process: the bundle is in place before the first test.
class BuiltBundle : public ::testing::Environment {
public:
    void SetUp() override { fnd::Bundle::setMainBundle(fnd::Bundle::bundleWithPath(DORVIX_PLUGIN_BUNDLE)); }
};
[[maybe_unused]] ::testing::Environment* const kBuiltBundle = ::testing::AddGlobalTestEnvironment(new BuiltBundle);

constexpr int kW = 200, kH = 100;

class ResourcesTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        std::filesystem::remove(ComQuenlarFxDBXUserDefaults::userDefaultsPresetsFilePath());
        ComQuenlarFxDBXUserDefaults::resetForTesting();
    }
    void TearDown() override {
        appkit::script::reset();
        PaintTest::TearDown();
    }
    static bool orange(const std::array<std::uint8_t, 4>& p) { return p[0] > 200 && p[1] > 110 && p[1] < 190 && p[2] < 60; }
    static bool light(const std::array<std::uint8_t, 4>& p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; }
    static bool dark(const std::array<std::uint8_t, 4>& p) { return p[0] < 110 && p[1] < 110 && p[2] < 110; }
    DBXNodeArray effectsOf(const DBXNodePtr& layer) { return std::static_pointer_cast<ComQuenlarFxDBXContainer>(layer)->children(); }
    std::shared_ptr<GreyClip> clip = std::make_shared<GreyClip>(kW, kH, atSample(3));
    ComQuenlarFxDBXController editor;
};

TEST_F(ResourcesTest, TheSingleFrameSwitchShowsItsImageOnAndOff) {
    auto toolbar = ComQuenlarFxDBXToolbar::initWithController(&controller);
    ASSERT_NE(toolbar, nullptr);
    auto window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 440, 40), NSWindowStyleMaskTitled);
    window->contentView()->addSubview(toolbar->toolsContainerView()->shared());
    window->makeKeyAndOrderFront();
    NSButton* sw = toolbar->_buttonForTool(kDBXToolSingleFrameSwitch);
    ASSERT_NE(sw, nullptr);
    const NSPoint middle{sw->bounds().size.width / 2, sw->bounds().size.height / 2};
    for (bool on : {true, false, true}) {
        appkit::script::click(sw, middle);
        appkit::script::run();
        ASSERT_EQ(toolbar->singleFrameMode(), on);
        ASSERT_NE(sw->image(), nullptr);
        EXPECT_EQ(orange(appkit::script::pixelAt(sw, middle)), on);
    }
}

TEST_F(ResourcesTest, TheEyedropperCursorPointsWithItsTip) {
    std::shared_ptr<NSCursor> cursor = ComQuenlarFxDBXColorPicker::colorPickerCursor();
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->hotSpot(), (NSPoint{5, 26}));
    ASSERT_NE(cursor->image(), nullptr);
    EXPECT_EQ(cursor->image()->size(), (NSSize{32, 32}));
    // The hot spot counts from the top left: the tip's pixel is drawn, the opposite corner is empty.
    auto rep = std::dynamic_pointer_cast<NSBitmapImageRep>(cursor->image()->representations().at(0));
    ASSERT_NE(rep, nullptr);
    EXPECT_GT(rep->colorAtX(6, 25)->alphaComponent(), 0.5);
    EXPECT_LT(rep->colorAtX(28, 28)->alphaComponent(), 0.1);
}

TEST_F(ResourcesTest, TheModuleIconIsDrawnInTheEditorWindow) {
    ComQuenlarFxDBXController editor;
    editor.buildWindow();
    editor.show();
    NSButton* icon = editor.moduleIconButton();
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(icon->image(), nullptr);
    // The white dab in the middle, nothing between it and the stroke round it.
    auto shot = appkit::script::renderView(icon);
    ASSERT_NE(shot, nullptr);
    EXPECT_GT(shot->colorAtX(16, 16)->alphaComponent(), 0.9);
    EXPECT_GT(shot->colorAtX(16, 16)->redComponent(), 0.9);
    EXPECT_LT(shot->colorAtX(23, 16)->alphaComponent(), 0.1);
    editor.userFinishesSession(false);
}

TEST_F(ResourcesTest, FirstStartReadsTheDefaultBrushes) {
    auto library = ComQuenlarFxDBXBrushManager::makeLoaded();
    EXPECT_FALSE(dorvix::recentLogContains("DEFAULT_BRUSHES_ARCHIVE not found"));
    EXPECT_EQ(library->categories(), (std::vector<std::string>{kDBXDefaultBrushCategory, "Large"}));
    std::vector<std::string> titles;
    for (const auto& e : library->brushesInCategory("Large")) titles.push_back(e->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Wash", "Haze"}));
    EXPECT_EQ(library->brushesInCategory(kDBXDefaultBrushCategory).size(), 3u);
    auto current = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(library->brush());
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->size(), 24);
    EXPECT_EQ(current->softness(), 0.5);
}

// The selected stroke's corner and anchor handles are the bundle's artwork, centred on the handle
// points of the canvas: a light face with a dark rim.
TEST_F(ResourcesTest, HandlesAreDrawnAtTheHandlePoints) {
    auto toolbar = ComQuenlarFxDBXToolbar::initWithController(&editor);
    auto viewer = ComQuenlarFxDBXViewer::initWithController(&editor);
    ASSERT_TRUE(toolbar && viewer && viewer->canvas());
    editor.setToolbar(toolbar);
    editor.setViewer(viewer.get());
    editor.setRootNode(root);
    auto window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 300, 200), NSWindowStyleMaskTitled);
    viewer->containerView()->setFrame(NSMakeRect(0, 60, kW, kH));
    window->contentView()->addSubview(viewer->containerView()->shared());
    window->makeKeyAndOrderFront();
    viewer->setVideoSource(clip);
    viewer->setRootNode(root);
    auto brush = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(ComQuenlarFxDBXBrushManager::sharedBrushManager().brush());
    ASSERT_NE(brush, nullptr);
    brush->setSize(8);
    ComQuenlarFxDBXViewerImageView* canvas = viewer->canvas();
    toolbar->setCurrentTool(kDBXToolColor);
    appkit::script::mouseDown(canvas, {60, 50});
    for (int i = 1; i <= 4; ++i) appkit::script::mouseDragged(canvas, {60 + 20.0 * i, 50});
    appkit::script::mouseUp(canvas, {140, 50});
    appkit::script::run();
    toolbar->setCurrentTool(kDBXToolSelect);
    DBXNodeArray fx = effectsOf(root->childAtIndex(0));
    ASSERT_EQ(fx.size(), 1u);
    editor.selectNodes({fx[0]}, true);
    DBXUpdateAtTime(window->contentView(), viewer->currentTime(), {});
    auto* item = static_cast<ComQuenlarFxDBXOutlineItem*>(fx[0].get());
    const fnd::Dictionary handles = item->handlesAtTime(viewer->currentTime());
    // Where each image lies: its size (9 or 11 points) centred on the handle point, on whole pixels;
    // a pixel of its rim and one of its face, away from the outline's lines through the point.
    auto origin = [&](int part) {
        const NSPoint p = canvas->imageToViewPt(handles.at(part).objectAs<fnd::BoxedValue>()->pointValue());
        const double side = part == kDBXPartAnchor ? 11 : 9;
        return NSPoint{std::round(p.x - side / 2), std::round(p.y - side / 2)};
    };
    for (int part : {int(kDBXPartMinXMinY), int(kDBXPartMaxXMaxY)}) {
        const NSPoint o = origin(part);
        EXPECT_TRUE(dark(appkit::script::pixelAt(canvas, {o.x + 0.5, o.y + 2.5}))) << part;
        EXPECT_TRUE(light(appkit::script::pixelAt(canvas, {o.x + 2.5, o.y + 2.5}))) << part;
    }
    const NSPoint a = origin(kDBXPartAnchor);
    EXPECT_TRUE(dark(appkit::script::pixelAt(canvas, {a.x + 5.5, a.y + 0.5})));
    EXPECT_TRUE(light(appkit::script::pixelAt(canvas, {a.x + 5.5, a.y + 2.5})));
    // Over the line from the anchor to the rotation handle: the anchor's dark centre shows.
    EXPECT_TRUE(dark(appkit::script::pixelAt(canvas, {a.x + 5.5, a.y + 5.5})));
    // Without the selection no handle is drawn.
    editor.unselectAll();
    DBXUpdateAtTime(window->contentView(), viewer->currentTime(), {});
    EXPECT_FALSE(dark(appkit::script::pixelAt(canvas, {a.x + 5.5, a.y + 0.5})));
    viewer->setVideoSource(nullptr);
}

}  // namespace
