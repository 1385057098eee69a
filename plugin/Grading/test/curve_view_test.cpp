// The curve editor driven only by queued events: adding, dragging with limits, deleting, resets, and
// what it draws.
#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"
#include "grading/CGRCurveView.h"
#include "grading/CGRCurvesEffect.h"
#include "grading_fixtures.h"

namespace {

// The adjustment as the view's delegate (the curves panel does this for the real panels).
struct CurvesDelegate : ComQuenlarFxCGRCurveViewDelegate {
    std::shared_ptr<ComQuenlarFxCGRRGBCurvesEffect> effect;
    ComQuenlarFxCGRCurveView* view = nullptr;
    std::vector<std::string> channelKeys() const override { return effect->channelKeys(); }
    std::vector<CGRCurvePtr> curvesArray() const override { return effect->curvesArray(); }
    CGRCurvePtr curveForChannelKey(const std::string& k) const override { return effect->curveForChannelKey(k); }
    void setActiveChannelKey(const std::string& k) override { view->setActiveCurveChannelKey(k); }
    fnd::UndoManager* undoManager() override { return effect->undoManager(); }
    void setCurve(const CGRCurvePtr& c) override { effect->setCurve(c); }
};

class CurveViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClasses();
        appkit::script::reset();
        fnd::RunLoop::main().makeCurrentThreadMain();
        fnd::RunLoop::main().useManualClock(10.0);
        delegate.effect = ComQuenlarFxCGRRGBCurvesEffect::init();
        delegate.effect->setOwner(&owner);
        window = std::make_shared<NSWindow>(NSMakeRect(100, 100, 250, 250), NSWindowStyleMaskTitled);
        view = std::make_shared<ComQuenlarFxCGRCurveView>();
        view->setFrame(fnd::makeRect(20, 20, 210, 210));  // plot 200 × 200 from (24.5, 24.5)
        window->contentView()->addSubview(view);
        delegate.view = view.get();
        view->setDelegate(&delegate);
        view->setActiveCurveChannelKey("masterChannel");
        window->makeKeyAndOrderFront();
        // One undo step per event turn, as the window's event loop makes them.
        owner.undo.setGroupsByEvent(true);
    }
    void TearDown() override {
        appkit::script::reset();
        fnd::RunLoop::main().useRealClock();
    }
    CGRCurvePtr master() const { return delegate.effect->curveForChannelKey("masterChannel"); }
    // The view point of a value on the master curve's plot.
    NSPoint at(double x, double y) const {
        return ComQuenlarFxCGRCurve::valueToDisplayPoint({x, y}, view->valueClipBounds(), view->profileBounds());
    }
    template <class F>
    void gesture(F&& f) {
        f();
        appkit::script::run();
        fnd::RunLoop::main().runOnce();
    }

    RecordingOwner owner;
    CurvesDelegate delegate;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ComQuenlarFxCGRCurveView> view;
};

TEST_F(CurveViewTest, ClickingTheLineAddsAPointThatDragsAtOnceAndUndoesInTwoSteps) {
    ASSERT_EQ(master()->points().size(), 2u);
    // The press and the first drag arrive in separate turns of the event loop, as on the desktop, so
    // each is its own undo step; the drag then takes the rest of the gesture from the queue itself.
    auto event = [&](NSEventType type, double y) {
        return NSEvent::mouseEventWithType(type, view->convertPointToView(at(0.5, y), nullptr), NSEventModifierFlags(0),
                                           0, window->windowNumber(), nullptr, 0, 1, 1);
    };
    view->mouseDown(*event(NSEventTypeLeftMouseDown, 0.5));
    fnd::RunLoop::main().runOnce();
    for (double y : {0.6, 0.7}) appkit::script::mouseDragged(view.get(), at(0.5, y));
    appkit::script::mouseUp(view.get(), at(0.5, 0.7));
    view->mouseDragged(*event(NSEventTypeLeftMouseDragged, 0.55));
    fnd::RunLoop::main().runOnce();
    ASSERT_EQ(master()->points().size(), 3u);
    // Moves count from the first drag event, where the drag takes hold of the point.
    EXPECT_NEAR(master()->points()[1]->point().y, 0.65, 1e-9);
    EXPECT_FALSE(view->isDraggingPoints());
    EXPECT_EQ(owner.undo.undoActionName(), "move Point(s)");
    owner.undo.undo();
    ASSERT_EQ(master()->points().size(), 3u);
    EXPECT_NEAR(master()->points()[1]->point().y, 0.5, 1e-9);  // back where it was added
    EXPECT_EQ(owner.undo.undoActionName(), "add Point");
    owner.undo.undo();
    EXPECT_EQ(master()->points().size(), 2u);
}

TEST_F(CurveViewTest, DragsStopShortOfANeighbourAndOptionMovesATenth) {
    gesture([&] {
        appkit::script::click(view.get(), at(0.5, 0.5));
    });
    // Towards the right-hand end point: the move stops 0.001 before it; coming back moves it back.
    gesture([&] {
        appkit::script::mouseDown(view.get(), at(0.5, 0.5));
        appkit::script::mouseDragged(view.get(), at(0.5, 0.5));
        appkit::script::mouseDragged(view.get(), at(1.2, 0.5));
        appkit::script::mouseDragged(view.get(), at(1.3, 0.5));
        appkit::script::mouseUp(view.get(), at(1.3, 0.5));
    });
    EXPECT_NEAR(master()->points()[1]->point().x, 0.999, 1e-9);
    gesture([&] {
        appkit::script::mouseDown(view.get(), at(0.999, 0.5));
        appkit::script::mouseDragged(view.get(), at(0.999, 0.5), NSEventModifierFlagOption);
        appkit::script::mouseDragged(view.get(), at(0.999, 0.6), NSEventModifierFlagOption);
        appkit::script::mouseUp(view.get(), at(0.999, 0.6), NSEventModifierFlagOption);
    });
    EXPECT_NEAR(master()->points()[1]->point().y, 0.51, 1e-6);
    // Command keeps x, Control keeps y.
    gesture([&] {
        appkit::script::mouseDown(view.get(), at(0.999, 0.51));
        appkit::script::mouseDragged(view.get(), at(0.999, 0.51), NSEventModifierFlagCommand);
        appkit::script::mouseDragged(view.get(), at(0.7, 0.3), NSEventModifierFlagCommand);
        appkit::script::mouseUp(view.get(), at(0.7, 0.3), NSEventModifierFlagCommand);
    });
    EXPECT_NEAR(master()->points()[1]->point().x, 0.999, 1e-9);
    EXPECT_NEAR(master()->points()[1]->point().y, 0.3, 1e-6);
}

TEST_F(CurveViewTest, DeletingKeepsTheInterpolatorsMinimumAndResetsAreOneStep) {
    // Both end points selected by a rubber band over the whole plot; deleting would leave none: a beep.
    gesture([&] { appkit::script::drag(view.get(), at(-0.02, -0.09), at(1.02, 1.09)); });
    EXPECT_EQ(master()->selectedPoints().size(), 2u);
    const int beeps = NSApp()->beepCount();
    auto right = NSEvent::mouseEventWithType(NSEventTypeRightMouseDown, {}, NSEventModifierFlags(0), 0, 0, nullptr, 0, 1, 1);
    EXPECT_FALSE(view->menuForEvent(*right)->itemAtIndex(0)->isEnabled());
    gesture([&] { appkit::script::keyDown(std::string(1, char(127))); });
    EXPECT_EQ(NSApp()->beepCount(), beeps + 1);
    EXPECT_EQ(master()->points().size(), 2u);

    // A third point, then delete it with the key.
    gesture([&] { appkit::script::click(view.get(), at(0.25, 0.25)); });
    ASSERT_EQ(master()->points().size(), 3u);
    gesture([&] { appkit::script::keyDown(std::string(1, char(127))); });
    EXPECT_EQ(master()->points().size(), 2u);
    EXPECT_EQ(owner.undo.undoActionName(), "delete Point(s)");

    // Edit two curves, reset all, one undo restores both.
    gesture([&] { appkit::script::click(view.get(), at(0.5, 0.5)); });
    view->setActiveCurveChannelKey("redChannel");
    gesture([&] { appkit::script::click(view.get(), at(0.3, 0.3)); });
    gesture([&] { view->doAllCurvesResetToDefault(); });
    EXPECT_EQ(owner.undo.undoActionName(), "Reset all Curves");
    EXPECT_TRUE(master()->isDefault());
    EXPECT_TRUE(delegate.effect->curveForChannelKey("redChannel")->isDefault());
    owner.undo.undo();
    EXPECT_EQ(master()->points().size(), 3u);
    EXPECT_EQ(delegate.effect->curveForChannelKey("redChannel")->points().size(), 3u);
}

TEST_F(CurveViewTest, ClicksOnAnotherCurveSwitchItUnlessOnlyTheActiveOneShows) {
    // Bend red away from the master line so its line can be hit alone.
    auto red = delegate.effect->curveForChannelKey("redChannel")->copyCurve();
    red->points()[0]->setPoint({0, 0.4});
    delegate.effect->setCurve(red);
    gesture([&] { appkit::script::click(view.get(), at(0.0 + 0.02, 0.4 + 0.6 * 0.02)); });
    EXPECT_EQ(view->activeCurveChannelKey(), "redChannel");
    EXPECT_EQ(master()->points().size(), 2u);  // no point added
    // Showing only the active curve, the same click is a rubber band that selects nothing.
    view->setActiveCurveChannelKey("masterChannel");
    view->setShowActiveOnly(true);
    gesture([&] { appkit::script::click(view.get(), at(0.02, 0.412)); });
    EXPECT_EQ(view->activeCurveChannelKey(), "masterChannel");
    EXPECT_TRUE(master()->selectedPoints().empty());
    EXPECT_EQ(master()->points().size(), 2u);
}

TEST_F(CurveViewTest, TheDrawnLineFollowsTheCurve) {
    auto curve = master()->copyCurve();
    curve->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.8}));
    delegate.effect->setCurve(curve);
    view->setNeedsDisplay(true);
    for (double x : {0.2, 0.35, 0.65, 0.8}) {
        const double y = master()->valueAtX(x);
        const NSPoint p = at(x, y);
        // The line (the curve's grey, drawn 1.5 wide) lies within one pixel of the model's value.
        bool found = false;
        for (int dy = -1; dy <= 1 && !found; ++dy) {
            const auto px = appkit::script::pixelAt(view.get(), {p.x, p.y + dy});
            found = px[0] > 90 && std::abs(int(px[0]) - int(px[1])) < 12;
        }
        EXPECT_TRUE(found) << x;
    }
    // Away from the line the plot shows its dark background.
    EXPECT_LT(appkit::script::pixelAt(view.get(), at(0.8, 0.2))[0], 40);
    appkit::script::writeViewPNG(view.get(), ::testing::TempDir() + "curve-view.png");
}

}  // namespace
