// On-screen controls through the reference host: parts from its selection pass, events as a person
// makes them, and the rendered overlay.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "fxhost/Host.h"
#include "fxhost/Output.h"
#include "osc/CGRController.h"

namespace {

template <class Fn>
Fn* diagnostic(const char* symbol) {
    void* handle = dlopen(OSC_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto* fn = reinterpret_cast<Fn*>(dlsym(handle, symbol));
    dlclose(handle);  // the host still holds the module
    return fn;
}

struct Canvas {
    std::vector<std::uint8_t> rgba;  // rows bottom first
    int w, h;
    const std::uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; }
    // The reddest pixel around a point: a one-point line lands on either side of a pixel edge.
    int redNear(int x, int y) const {
        int r = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) r = std::max<int>(r, at(x + dx, y + dy)[0]);
        return r;
    }
    // Written among the test artefacts for a person to look at.
    void save(const std::string& name) const {
        auto bitmap = std::make_shared<FxBitmap>(w, h, 8);
        std::memcpy(bitmap->data(), rgba.data(), rgba.size());
        const std::filesystem::path dir = OSC_ARTEFACTS;
        std::filesystem::create_directories(dir);
        fnd::Error error;
        ASSERT_TRUE(fxhost::writePNG(*bitmap, (dir / name).string(), &error)) << error.description();
    }
    // Pixels of a rectangle with every colour component above 200 (white text).
    int whiteIn(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y)[0] > 200 && at(x, y)[1] > 200 && at(x, y)[2] > 200;
        return n;
    }
};

class OSCHost : public ::testing::Test {
protected:
    void SetUp() override {
        fnd::Error error;
        ASSERT_TRUE(host_.loadBundle(OSC_TEST_BUNDLE, &error)) << error.description();
        effect_ = host_.instantiate("Canvas", &error);
        ASSERT_TRUE(effect_) << error.description();
        ASSERT_TRUE(effect_->hasOnScreenControls());
    }
    Canvas draw(std::int32_t activePart = 0) {
        return {effect_->drawOSC(0, activePart), host_.canvasWidth, host_.canvasHeight};
    }
    void click(double x, double y) {
        effect_->mouseDown(x, y, 0, 0);
        effect_->mouseUp(x, y, 0, 0);
    }
    fxhost::Host host_;
    std::shared_ptr<fxhost::EffectInstance> effect_;
};

TEST_F(OSCHost, ItemsArePickedByTheirPartsAndDrawnInTheRenderingPass) {
    host_.backingScale = 2;
    EXPECT_EQ(effect_->hitTest(50, 50, 0), 5);
    EXPECT_EQ(effect_->hitTest(10, 10, 0), 0);
    const Canvas c = draw();
    EXPECT_EQ(c.at(50, 50)[1], 204);
    EXPECT_EQ(c.at(50, 50)[3], 255);
    EXPECT_EQ(c.at(10, 10)[3], 0);
    EXPECT_EQ(draw(5).at(50, 50)[0], 255) << "the active part is drawn as such";
    EXPECT_EQ(diagnostic<double()>("OSCTestBackScale")(), 2);
    EXPECT_EQ(diagnostic<double()>("OSCTestViewWidth")(), host_.canvasWidth);
    // Outside any call there is no current object to open a context menu in.
    EXPECT_EQ(diagnostic<int()>("OSCTestMenuWithoutOSC")(), 0);
    EXPECT_EQ(diagnostic<int(const char*)>("OSCTestLogged")("no current osc in place"), 1);
}

TEST_F(OSCHost, ContextMenuOpensHighlightsValidatesAndPerformsItsItemsAction) {
    auto lastAction = diagnostic<long()>("OSCTestLastAction");
    ASSERT_TRUE(lastAction);
    click(50, 50);
    // Items stack down from the first at the top: parts 203, 202, 201 from y = 104 down to 50.
    EXPECT_EQ(effect_->hitTest(60, 95, 0), 203);
    EXPECT_EQ(effect_->hitTest(60, 77, 0), 202);
    EXPECT_EQ(effect_->hitTest(60, 59, 0), 201);
    EXPECT_EQ(effect_->hitTest(30, 45, 0), 0);
    EXPECT_EQ(effect_->hitTest(55, 55, 0), 201) << "the menu lies over the launcher";

    EXPECT_TRUE(effect_->mouseMoved(60, 95, 0, 0).forceUpdate);
    const Canvas lit = draw();
    const std::uint8_t* bg = lit.at(52, 88);
    EXPECT_GT(bg[2], 150);
    EXPECT_LT(bg[0], 90) << "the highlighted item has the highlight background";
    const std::uint8_t* plain = lit.at(52, 70);
    EXPECT_LT(plain[2], 60) << "the others stay dark";
    EXPECT_GT(lit.whiteIn(50, 86, 110, 104), 10) << "the title of the first item";
    EXPECT_EQ(lit.whiteIn(50, 68, 110, 86), 0) << "the disabled item's title is grey";
    EXPECT_GT(lit.whiteIn(50, 50, 110, 68), 10);
    lit.save("context-menu.png");
    EXPECT_TRUE(effect_->mouseMoved(200, 200, 0, 0).forceUpdate) << "leaving the menu ends the highlight";
    EXPECT_LT(draw().at(52, 88)[2], 60);

    // A release on the disabled item does nothing and closes the menu.
    click(60, 77);
    EXPECT_EQ(lastAction(), 0);
    EXPECT_EQ(effect_->hitTest(60, 77, 0), 0);
    // Reopened, a press on one item dragged onto another performs the one released on.
    click(50, 50);
    effect_->mouseDown(60, 95, 0, 0);
    effect_->mouseDragged(60, 60, 0, 0);
    effect_->mouseUp(60, 60, 0, 0);
    EXPECT_EQ(lastAction(), 3);
    EXPECT_EQ(effect_->hitTest(60, 95, 0), 0) << "the menu closed after its action";
    // A click outside an open menu closes it without an action.
    click(50, 50);
    click(300, 300);
    EXPECT_EQ(effect_->hitTest(60, 95, 0), 0);
    EXPECT_EQ(lastAction(), 3);
}

// The shape is a square in shape space, (0.3, 0.3) to (0.6, 0.6) of the object's height, which the host
// puts at (160, 90), 320 x 180 canvas points: corners (214, 144) to (268, 198).
TEST_F(OSCHost, ShapeIsPickedByItsPartsAndFollowsADraggedHandle) {
    double bx, by, bw, bh;
    effect_->objectBounds(&bx, &by, &bw, &bh);
    ASSERT_EQ(bh, 180);
    EXPECT_EQ(effect_->hitTest(214, 144, 0), 2016) << "node 0";
    EXPECT_EQ(effect_->hitTest(268, 198, 0), 2024) << "node 2";
    EXPECT_EQ(effect_->hitTest(240, 170, 0), 2001) << "the body";
    EXPECT_EQ(effect_->hitTest(241, 144, 0), 2001) << "on the outline";
    EXPECT_EQ(effect_->hitTest(150, 170, 0), 0);
    const Canvas before = draw();
    EXPECT_GT(before.redNear(240, 198), 200) << "the selected outline";
    EXPECT_EQ(before.at(240, 197)[2] + before.at(240, 198)[2], 0) << "is yellow";
    EXPECT_EQ(before.at(214, 144)[3], 255) << "a handle";
    EXPECT_GT(before.at(214, 144)[1], 240) << "a node the pointer is not on is white";
    const Canvas hot = draw(2016);
    EXPECT_GT(hot.at(214, 144)[0], 240);
    EXPECT_LT(hot.at(214, 144)[1], 120) << "the node under the pointer is drawn in its highlight image";
    EXPECT_GT(hot.at(268, 198)[1], 240) << "the other nodes stay white";
    hot.save("shape-active-node.png");
    EXPECT_EQ(before.at(240, 170)[3], 0) << "the inside is not filled";

    auto maskAt = diagnostic<int(int, int, double)>("OSCTestMaskAt");
    ASSERT_TRUE(maskAt);
    EXPECT_EQ(maskAt(20, 45, 0), 255);
    EXPECT_EQ(maskAt(9, 19, 0), 0);

    // Node 0 dragged by a person: press, two moves, release.
    EXPECT_EQ(effect_->mouseDown(214, 144, 0, 0).part, 2016);
    effect_->mouseDragged(200, 130, 0, 0);
    effect_->mouseDragged(184, 114, 0, 0);
    effect_->mouseUp(184, 114, 0, 0);
    EXPECT_NEAR(diagnostic<double(int)>("OSCTestNodeX")(0), 24.0 / 180, 1e-12);
    EXPECT_EQ(effect_->hitTest(184, 114, 0), 2016);
    EXPECT_EQ(effect_->hitTest(214, 144, 0), 2001) << "the old corner is now inside";
    EXPECT_EQ(maskAt(9, 19, 0), 255) << "the mask follows the path";
    const Canvas after = draw();
    EXPECT_EQ(after.at(184, 114)[3], 255);
    EXPECT_GT(after.redNear(226, 129), 200) << "the outline runs to the new corner";
    EXPECT_GT(after.redNear(199, 156), 200);
    after.save("shape-dragged.png");
}

TEST_F(OSCHost, ShapeKeyedAtTwoTimesIsInterpolatedBetweenThem) {
    diagnostic<void(int)>("OSCTestSetKeyFraming")(1);
    // A key of the untouched transform at frame 0: a drag there and back.
    effect_->mouseDown(240, 170, 0, 0);
    effect_->mouseDragged(258, 170, 0, 0);
    effect_->mouseDragged(240, 170, 0, 0);
    effect_->mouseUp(240, 170, 0, 0);
    // At frame 10 the body is dragged 36 points to the right.
    EXPECT_EQ(effect_->mouseDown(240, 170, 0, 10).part, 2001);
    effect_->mouseDragged(276, 170, 0, 10);
    effect_->mouseUp(276, 170, 0, 10);
    EXPECT_EQ(diagnostic<int()>("OSCTestKeyframeCount")(), 2);
    struct Case {
        double frame, nodeX;
    };
    for (const Case& c : {Case{0, 268}, Case{5, 286}, Case{10, 304}, Case{20, 304}}) {
        EXPECT_EQ(effect_->hitTest(c.nodeX, 144, c.frame), 2020) << "node 1 at frame " << c.frame;
        EXPECT_NE(effect_->hitTest(c.nodeX + 12, 144, c.frame), 2020) << c.frame;
    }
    auto maskAt = diagnostic<int(int, int, double)>("OSCTestMaskAt");
    // Canvas x 290 is pixel 40 of the mask: outside at frame 0, inside at frame 10.
    EXPECT_EQ(maskAt(40, 45, 0), 0);
    EXPECT_EQ(maskAt(40, 45, 10), 255);
}

// A grading parameter's side that keeps what reaches it.
struct RecordingTarget : ComQuenlarFxCGROSCTarget {
    std::vector<ComQuenlarFxOSCEvent> events;
    fnd::Dictionary lastOptions;
    void handleOSCEvent(const ComQuenlarFxOSCEvent& e, ComQuenlarFxBaseEffect*) override { events.push_back(e); }
    void drawOSCwithEffect(ComQuenlarFxBaseEffect*, ComQuenlarFxCGROSCDrawing*, const fnd::Dictionary& o) override {
        lastOptions = o;
    }
    bool containsOSCPart(std::int32_t part, std::uint32_t, ComQuenlarFxBaseEffect*) override { return part == 11234; }
};

TEST_F(OSCHost, GradingControllerConvertsEventsIntoImagePointsAndPlatformFlags) {
    RecordingTarget target;
    ComQuenlarFxOSCCGRController controller(effect_.get(), &target);
    // The host shows the 640 x 360 frame at half size, centred in the 640 x 360 canvas.
    EXPECT_EQ(controller.viewBounds(), (NSRect{{160, 90}, {320, 180}}));
    EXPECT_EQ(controller.imageBounds(), (NSRect{{0, 0}, {640, 360}}));
    const NSPoint image = controller.viewToImagePt({160, 90});
    EXPECT_DOUBLE_EQ(image.x, 0);
    EXPECT_DOUBLE_EQ(image.y, 0);
    const NSPoint view = controller.imageToViewPt({640, 360});
    EXPECT_DOUBLE_EQ(view.x, 480);
    EXPECT_DOUBLE_EQ(view.y, 270);
    const NSAffineTransformStruct toView = controller.imageToViewTransform();
    EXPECT_EQ(toView, (NSAffineTransformStruct{0.5, 0, 0, 0.5, 160, 90}));
    const NSAffineTransformStruct toImage = controller.viewToImageTransform();
    EXPECT_EQ(toImage, (NSAffineTransformStruct{2, 0, 0, 2, -320, -180}));

    EXPECT_EQ(controller.itemForPart(11234, 0), &controller);
    EXPECT_EQ(controller.itemForPart(5, 0), nullptr);
    bool force = false;
    FxTime t = FxTimeWithFrame(3);
    controller.mouseDown({200, 100}, 11234, kFxModifierKey_SHIFT | kFxModifierKey_CAPS_LOCK, &force, t);
    controller.mouseDragged({210, 100}, 11234, kFxModifierKey_CONTROL, &force, t);
    controller.mouseUp({210, 100}, 11234, kFxModifierKey_OPTION, &force, t);
    controller.mouseEntered({0, 0}, kFxModifierKey_COMMAND, &force, t);
    controller.mouseMoved({0, 0}, 0, 0, &force, t);
    controller.mouseExited({0, 0}, 0, 0, &force, t);
    controller.keyDown({0, 0}, 'k', 0, &force, t);
    controller.keyUp({0, 0}, 'k', 0, &force, t);
    struct Expect {
        long type;
        std::uint64_t flags;
    };
    const Expect expected[] = {{1, 0x30000}, {6, 0x40000}, {2, 0x80000}, {8, 0x100000},
                               {5, 0},       {9, 0},       {10, 0},      {11, 0}};
    ASSERT_EQ(target.events.size(), std::size(expected));
    for (size_t i = 0; i < target.events.size(); ++i) {
        EXPECT_EQ(target.events[i].eventType, expected[i].type) << i;
        EXPECT_EQ(target.events[i].modifierFlags, expected[i].flags) << i;
        EXPECT_EQ(target.events[i].drawing, &controller);
    }
    EXPECT_DOUBLE_EQ(target.events[0].locationInInputImage().x, 80);
    EXPECT_DOUBLE_EQ(target.events[0].locationInInputImage().y, 20);
    EXPECT_EQ(target.events[0].locationInCanvas(), (NSPoint{200, 100}));
    EXPECT_EQ(target.events[6].keyCode, 'k');
    EXPECT_EQ(target.events[0].time().frame, 3);
    controller.drawWithActivePart(11234, t);
    EXPECT_EQ(target.lastOptions["activePart"].integerValue(), 11234);
}

}  // namespace
