// The editor's canvas end to end: presses, drags and keys queued on the viewer's canvas reach the
// controller, which paints strokes into layers, selects by handle, body or rubber band, and draws the
// selection, the band and the brush outline; the viewer's zoom keys, display modes and render
// suspension. Checked by document state and by the window's pixels.
#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXController.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXViewer.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

constexpr int kW = 200, kH = 100;

class EditorCanvasTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        ComQuenlarFxDBXCloneEffect::resetCloneSource();
        toolbar = ComQuenlarFxDBXToolbar::initWithController(&editor);
        ASSERT_NE(toolbar, nullptr);
        viewer = ComQuenlarFxDBXViewer::initWithController(&editor);
        ASSERT_NE(viewer->canvas(), nullptr);
        editor.setToolbar(toolbar);
        editor.setViewer(viewer.get());
        editor.setRootNode(root);
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 560, 300), NSWindowStyleMaskTitled);
        // The canvas is wider than the image: margins left and right of the fitted frame.
        viewer->containerView()->setFrame(NSMakeRect(0, 100, kW + 40, kH));
        window->contentView()->addSubview(viewer->containerView()->shared());
        viewer->toolbarView()->setFrame(NSMakeRect(0, 0, 560, 56));
        window->contentView()->addSubview(viewer->toolbarView()->shared());
        editor.outline()->setFrame(NSMakeRect(300, 100, 250, 190));
        window->contentView()->addSubview(editor.outlineRef());
        window->makeKeyAndOrderFront();
        viewer->setVideoSource(clip);
        viewer->setRootNode(root);
        brush = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(ComQuenlarFxDBXBrushManager::sharedBrushManager().brush());
        ASSERT_NE(brush, nullptr);
        brush->setSize(8);
        brush->setSoftness(0);
    }
    void TearDown() override {
        toolbar->setCurrentTool(kDBXToolSelect);
        viewer->setVideoSource(nullptr);
        appkit::script::reset();
        PaintTest::TearDown();
    }
    ComQuenlarFxDBXViewerImageView* canvas() { return viewer->canvas(); }
    // Image point to canvas point (the image is fitted at 100 % between 20-point margins).
    static NSPoint at(double x, double y) { return {x + 20, y}; }
    void stroke(std::uint64_t tool, NSPoint from, NSPoint to, NSUInteger flags = 0) {
        toolbar->setCurrentTool(tool);
        appkit::script::mouseDown(canvas(), at(from.x, from.y), flags);
        for (int i = 1; i <= 4; ++i)
            appkit::script::mouseDragged(canvas(), at(from.x + (to.x - from.x) * i / 4, from.y + (to.y - from.y) * i / 4), flags);
        appkit::script::mouseUp(canvas(), at(to.x, to.y), flags);
        appkit::script::run();
    }
    // Redraws the window at the viewer's time and keeps the picture for the reads that follow.
    void snapshot() {
        DBXUpdateAtTime(window->contentView(), viewer->currentTime(), {});
        shot = appkit::script::renderWindow(window.get());
    }
    int red(double x, double y) {
        const NSPoint w = canvas()->convertPointToView(at(x, y), nullptr);
        double c[4];
        shot->getPixelComponents(NSInteger(std::floor(w.x)), NSInteger(std::floor(window->frame().height() - w.y)), c);
        return int(std::lround(c[0] * 255));
    }
    // The brightest and darkest red over a few pixels of a row or a column (lines are drawn smoothed).
    std::pair<int, int> redRange(NSPoint from, NSPoint to) {
        int hi = 0, lo = 255;
        for (double x = from.x; x <= to.x; ++x)
            for (double y = from.y; y <= to.y; ++y) hi = std::max(hi, red(x, y)), lo = std::min(lo, red(x, y));
        return {hi, lo};
    }
    DBXNodeArray effectsOf(const DBXNodePtr& layer) { return std::static_pointer_cast<ComQuenlarFxDBXContainer>(layer)->children(); }

    std::shared_ptr<GreyClip> clip = std::make_shared<GreyClip>(kW, kH, atSample(3));
    ComQuenlarFxDBXController editor;
    std::shared_ptr<ComQuenlarFxDBXToolbar> toolbar;
    std::shared_ptr<ComQuenlarFxDBXViewer> viewer;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<NSBitmapImageRep> shot;
    DBXRadialGradientBrushPtr brush;
};

TEST_F(EditorCanvasTest, TheCanvasTakesTheSourcesColourSpace) {
    auto linear = std::make_shared<GreyClip>(kW, kH);
    linear->space = CGColorSpaceCreateWithName(kCGColorSpaceLinearSRGB);
    viewer->setVideoSource(linear);
    EXPECT_EQ(canvas()->colorSpace(), linear->space);
    viewer->setVideoSource(clip);
    EXPECT_EQ(canvas()->colorSpace(), nullptr);
}

TEST_F(EditorCanvasTest, BrushStrokeMakesALayerAndAnEffectAndPaintsThePixels) {
    snapshot();
    const int before = red(100, 50);
    // A disabled layer is not painted into: the stroke makes a new layer on top.
    DBXLayerPtr off = addLayer("Off");
    off->setValueForKey(fnd::Value(false), "enabled");
    stroke(kDBXToolColor, {40, 50}, {160, 50});
    ASSERT_EQ(root->childrenCount(), 2u);
    auto layer = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(root->childAtIndex(1));
    ASSERT_NE(layer, nullptr);
    ASSERT_EQ(effectsOf(layer).size(), 1u);
    auto effect = std::dynamic_pointer_cast<ComQuenlarFxDBXBrushEffect>(effectsOf(layer)[0]);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->paths().size(), 1u);
    EXPECT_FALSE(effect->underConstruction());
    EXPECT_EQ(host.undo.undoActionName(), "add '" + effect->title() + "'");
    EXPECT_EQ(editor.selectedNodes(), (DBXNodeArray{effect}));
    EXPECT_EQ(editor.currentEditingNode(), nullptr);
    EXPECT_EQ(editor.currentHitPart(), nullptr);
    snapshot();
    EXPECT_GT(std::abs(red(100, 50) - before), 40);
    EXPECT_EQ(red(100, 90), before);

    // Outside the image (the margin) a press opens nothing, and its drags and release do nothing.
    appkit::script::mouseDown(canvas(), {5, 50});
    appkit::script::mouseDragged(canvas(), {60, 50});
    appkit::script::mouseUp(canvas(), {60, 50});
    appkit::script::run();
    EXPECT_EQ(effectsOf(layer).size(), 1u);
    EXPECT_EQ(root->childrenCount(), 2u);
    EXPECT_EQ(editor.currentEditingNode(), nullptr);
}

TEST_F(EditorCanvasTest, ShiftExtendsTheSelectedEffectOfTheToolsKindOnly) {
    stroke(kDBXToolBlur, {40, 30}, {160, 30});
    DBXLayerPtr layer = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(root->childAtIndex(0));
    auto blur = std::dynamic_pointer_cast<ComQuenlarFxDBXBrushEffect>(effectsOf(layer)[0]);
    stroke(kDBXToolBlur, {40, 70}, {160, 70}, NSEventModifierFlagShift);
    ASSERT_EQ(effectsOf(layer).size(), 1u);
    EXPECT_EQ(blur->paths().size(), 2u);
    EXPECT_EQ(editor.selectedNodes(), (DBXNodeArray{blur}));
    // A different tool makes its own effect, in the same layer.
    stroke(kDBXToolSharpen, {40, 50}, {160, 50}, NSEventModifierFlagShift);
    ASSERT_EQ(effectsOf(layer).size(), 2u);
    EXPECT_NE(effectsOf(layer)[1], blur);
    EXPECT_EQ(blur->paths().size(), 2u);
    EXPECT_EQ(root->childrenCount(), 1u);
}

TEST_F(EditorCanvasTest, SingleFrameStrokesCarryMixKeyframesAroundThePress) {
    viewer->setCurrentTime(atSample(5));
    toolbar->setSingleFrameMode(true);
    stroke(kDBXToolColor, {40, 50}, {160, 50});
    toolbar->setSingleFrameMode(false);
    auto effect = std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(effectsOf(root->childAtIndex(0))[0]);
    ASSERT_TRUE(effect->animations().has_value());
    auto mix = effect->animations()->at("mix").objectAs<ComQuenlarFxDBXAnimation>();
    ASSERT_NE(mix, nullptr);
    const auto keys = mix->keyframes();
    ASSERT_EQ(keys.size(), 3u);
    const std::pair<std::int64_t, double> want[] = {{4, 0.0}, {5, 1.0}, {6, 0.0}};
    for (const auto& [n, v] : want) {
        ASSERT_TRUE(keys.count(n)) << n;
        EXPECT_EQ(keys.at(n)->value().doubleValue(), v);
        EXPECT_EQ(keys.at(n)->style(), kDBXKeyframeStyleLinear);
    }
    EXPECT_FLOAT_EQ(effect->mixAtTime(atSample(5)), 1.0f);
    EXPECT_FLOAT_EQ(effect->mixAtTime(atSample(7)), 0.0f);
}

TEST_F(EditorCanvasTest, SelectToolPicksHandlesBeforeBodiesAndBandsEitherWay) {
    // Two strokes whose boxes overlap; the second lies on top.
    stroke(kDBXToolColor, {30, 30}, {90, 30});
    stroke(kDBXToolColor, {100, 40}, {170, 40});
    DBXNodeArray fx = effectsOf(root->childAtIndex(0));
    ASSERT_EQ(fx.size(), 2u);
    toolbar->setCurrentTool(kDBXToolSelect);
    const CMTime now = viewer->currentTime();

    // A band from either corner selects the same nodes; presses on empty canvas clear the selection.
    for (const auto& [from, to] : {std::pair{NSPoint{5, 5}, NSPoint{50, 70}}, std::pair{NSPoint{50, 70}, NSPoint{5, 5}}}) {
        appkit::script::click(canvas(), at(190, 95));
        appkit::script::run();
        EXPECT_TRUE(editor.selectedNodes().empty());
        appkit::script::mouseDown(canvas(), at(from.x, from.y));
        appkit::script::mouseDragged(canvas(), at(to.x, to.y));
        // While the band runs it shows in white.
        appkit::script::queueAction([&, x = from.x] {
            EXPECT_TRUE(editor.isDragSelecting());
            snapshot();
            EXPECT_GT(redRange({4, 20}, {6, 50}).first, red(100, 95) + 40) << x;
        });
        appkit::script::mouseUp(canvas(), at(to.x, to.y));
        appkit::script::run();
        EXPECT_FALSE(editor.isDragSelecting());
        EXPECT_EQ(editor.selectedNodes(), (DBXNodeArray{fx[0]}));
    }
    // Command on empty canvas keeps the selection; Command on a selected node drops it.
    appkit::script::click(canvas(), at(190, 95), NSEventModifierFlagCommand);
    appkit::script::run();
    EXPECT_EQ(editor.selectedNodes(), (DBXNodeArray{fx[0]}));
    appkit::script::click(canvas(), at(40, 30), NSEventModifierFlagCommand);
    appkit::script::run();
    EXPECT_TRUE(editor.selectedNodes().empty());

    // A press on a selected node's corner handle beats the body of an unselected node lying over it.
    auto* first = static_cast<ComQuenlarFxDBXOutlineItem*>(fx[0].get());
    const NSRect over = static_cast<ComQuenlarFxDBXOutlineItem*>(fx[1].get())->outlinePathBoundsAtTime(now)->bounds();
    const fnd::Dictionary handles = first->handlesAtTime(now);
    int part = 0;
    NSPoint corner{};
    for (int p = kDBXPartMinXMinY; p <= kDBXPartMaxXMaxY; ++p)
        if (NSPoint c = handles.at(p).objectAs<fnd::BoxedValue>()->pointValue(); NSPointInRect(c, over)) part = p, corner = c;
    ASSERT_NE(part, 0);
    editor.selectNodes({fx[0]}, true);
    appkit::script::mouseDown(canvas(), at(corner.x, corner.y));
    appkit::script::queueAction([&] {
        ASSERT_NE(editor.currentHitPart(), nullptr);
        EXPECT_EQ(editor.currentHitPart()->node(), fx[0]);
        EXPECT_EQ(editor.currentHitPart()->partID(), std::uint64_t(part));
        EXPECT_EQ(editor.currentEditingNode(), fx[0]);
    });
    appkit::script::mouseUp(canvas(), at(corner.x, corner.y));
    appkit::script::run();
    EXPECT_EQ(editor.currentHitPart(), nullptr);
    EXPECT_EQ(editor.currentEditingNode(), nullptr);
    // Without a selection the topmost body wins.
    editor.unselectAll();
    appkit::script::click(canvas(), at(corner.x, corner.y));
    appkit::script::run();
    EXPECT_EQ(editor.selectedNodes(), (DBXNodeArray{fx[1]}));
}

TEST_F(EditorCanvasTest, KeysAndContextMenuActOnTheSelection) {
    ComQuenlarFxDBXOSCEvent del;
    del.setKeyCode(51);
    EXPECT_FALSE(editor.performKeyEquivalent(del));
    stroke(kDBXToolColor, {40, 50}, {160, 50});
    DBXNodePtr effect = effectsOf(root->childAtIndex(0))[0];
    // With Pan, presses and drags change neither the document nor the selection.
    stroke(kDBXToolPan, {40, 20}, {160, 80});
    EXPECT_EQ(effectsOf(root->childAtIndex(0)).size(), 1u);
    EXPECT_EQ(editor.selectedNodes(), (DBXNodeArray{effect}));

    // The menu comes from the first selected node under the event.
    ComQuenlarFxDBXOSCEvent on, off;
    on.setDrawing(canvas()), off.setDrawing(canvas());
    on.setLocationInInputImage({100, 50}), off.setLocationInInputImage({100, 95});
    std::shared_ptr<NSMenu> menu = editor.contextMenuForEvent(on, viewer->currentTime());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "menu");
    EXPECT_NE(menu->itemWithTitle("Reset Transform"), nullptr);
    EXPECT_EQ(editor.contextMenuForEvent(off, viewer->currentTime()), nullptr);

    EXPECT_TRUE(editor.performKeyEquivalent(del));
    EXPECT_TRUE(effectsOf(root->childAtIndex(0)).empty());
    EXPECT_EQ(editor.contextMenuForEvent(on, viewer->currentTime()), nullptr);
}

TEST_F(EditorCanvasTest, BrushOutlineFollowsTheMouseAndLeavesWithIt) {
    toolbar->setCurrentTool(kDBXToolColor);
    appkit::script::mouseMoved(canvas(), at(100, 50));
    appkit::script::run();
    snapshot();
    // The root maps one document unit to two pixels: the 8-unit brush's inner edge (7 units) shows in
    // white 14 px out, its outer edge in black 16 px out; inside, the frame as it is.
    const int grey = red(100, 90);
    EXPECT_GT(redRange({112, 50}, {115, 50}).first, grey + 40);
    EXPECT_LT(redRange({114, 50}, {117, 50}).second, grey - 40);
    EXPECT_GT(redRange({100, 35}, {100, 38}).first, grey + 40);
    EXPECT_EQ(red(108, 50), grey);
    appkit::script::mouseMoved(canvas(), at(30, 50));
    appkit::script::run();
    snapshot();
    EXPECT_EQ(redRange({112, 50}, {117, 50}), (std::pair{grey, grey}));
    // Option-press with Clone picks the source: a cross marks it.
    toolbar->setCurrentTool(kDBXToolClone);
    appkit::script::click(canvas(), at(150, 40), NSEventModifierFlagOption);
    appkit::script::run();
    ASSERT_TRUE(ComQuenlarFxDBXCloneEffect::cloneSourcePoint().has_value());
    EXPECT_EQ(*ComQuenlarFxDBXCloneEffect::cloneSourcePoint(), (NSPoint{150, 40}));
    EXPECT_EQ(root->childrenCount(), 0u);
    snapshot();
    EXPECT_GT(redRange({152, 40}, {155, 40}).first, grey + 30);
}

TEST_F(EditorCanvasTest, ZoomKeysStepTheLadderFromFit) {
    // Canvas widths that fit the 200-pixel image at the given zoom.
    struct Case {
        double fitted;
        const char* key;
        long index;  // after the key; 0 stays at Fit
        bool taken;
    } cases[] = {
        {47, "+", 3, true}, {10, "+", 1, true}, {10, "-", 0, true}, {47, "-", 2, true},
        {100, "-", 4, true}, {700, "-", 7, true}, {700, "+", 0, true}, {47, "=", 0, false},
    };
    for (const Case& c : cases) {
        viewer->setZoomLevelIndex(0);
        viewer->containerView()->setFrame(NSMakeRect(0, 100, kW * c.fitted / 100, kH * c.fitted / 100));
        viewer->canvas()->setFrame(viewer->containerView()->bounds());
        ASSERT_NEAR(canvas()->actualZoom(), c.fitted, 0.5);
        NSEvent::Ref e = NSEvent::keyEventWithType(NSEventTypeKeyDown, {}, NSEventModifierFlags(0), 0, 0, nullptr, c.key, c.key, false, 0);
        EXPECT_EQ(viewer->performKeyEquivalent(*e), c.taken) << c.fitted << c.key;
        EXPECT_EQ(viewer->zoomLevelIndex(), c.index) << c.fitted << c.key;
    }
    // At the ladder's ends the keys are taken and change nothing.
    viewer->setZoomLevelIndex(1);
    NSEvent::Ref minus = NSEvent::keyEventWithType(NSEventTypeKeyDown, {}, NSEventModifierFlags(0), 0, 0, nullptr, "-", "-", false, 0);
    EXPECT_TRUE(viewer->performKeyEquivalent(*minus));
    EXPECT_EQ(viewer->zoomLevelIndex(), 1);
    EXPECT_EQ(viewer->zoomPopUp()->selectedTag(), 1);
}

TEST_F(EditorCanvasTest, DisplayModesAndSuspendedRenders) {
    stroke(kDBXToolColor, {40, 50}, {160, 50});
    const int renders = viewer->renderCount();
    viewer->setSuspendRender(true);
    viewer->render(false);
    viewer->render(true);
    EXPECT_EQ(viewer->renderCount(), renders);
    viewer->setSuspendRender(false);
    EXPECT_EQ(viewer->renderCount(), renders + 1);

    // Mask: the stroke's alpha as grey over black; Source: the frame alone.
    viewer->setDisplayMode(kDBXDisplayMask);
    snapshot();
    EXPECT_GT(red(100, 50), 200);
    EXPECT_LT(red(100, 90), 10);
    viewer->setDisplayMode(kDBXDisplaySource);
    snapshot();
    EXPECT_EQ(red(100, 50), red(100, 90));
    EXPECT_EQ(viewer->displayModePopUp()->selectedTag(), NSInteger(kDBXDisplaySource));
}

}  // namespace
