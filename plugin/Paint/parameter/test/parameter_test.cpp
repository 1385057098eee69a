// The paint parameter's clip timing without a host: the interlaced frame duration and the sample
// numbering bias.
#include <gtest/gtest.h>

#include <thread>

#include "appkit/AppKitScript.h"
#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"
#include "paintparam/DaublyParameter.h"

namespace {

using C = ComQuenlarFxDaublyParamController;

// Field orders 1 and 2 double the host's duration and 0 leaves it alone. Value and timescale are
// compared separately, so the exact fraction is pinned and not just its length: 1001/60000 must
// become 1001/30000, while 2/50 must become 4/50 and not the equal 2/25.
TEST(PaintVideoSource, InterlacedFrameDurationIsTwoFieldsExactly) {
    struct Case {
        CMTime host;
        std::int64_t fieldOrder;
        CMTime expected;
    };
    const Case cases[] = {
        {CMTimeMake(1001, 60000), 1, CMTimeMake(1001, 30000)},
        {CMTimeMake(2, 50), 2, CMTimeMake(4, 50)},
        // An odd value over an odd timescale: the value doubles (halving 25 would give 1/12).
        {CMTimeMake(1, 25), 1, CMTimeMake(2, 25)},
        {CMTimeMake(1, 25), 0, CMTimeMake(1, 25)},
    };
    for (const Case& c : cases) {
        const CMTime d = C::frameDurationForHostDuration(c.host, c.fieldOrder);
        EXPECT_EQ(d.value, c.expected.value) << c.host.value << "/" << c.host.timescale;
        EXPECT_EQ(d.timescale, c.expected.timescale) << c.host.value << "/" << c.host.timescale;
    }
}

// The two near-miss times bracket the bias. If it is added before rounding down, 0.9999999 frames
// must reach 1 and 0.9999 must stay at 0, so the bias is at least 1e-7 and under 1e-4 of a frame.
// An invalid time and an invalid frame duration both give -1, which callers can tell from sample
// 0.
TEST(PaintVideoSource, SampleNumbersCarryASmallBiasAndRefuseNonNumericTimes) {
    const CMTime fd = CMTimeMake(1, 25);
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(9999999, 250000000), fd), 1);  // 0.9999999 frames
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(9999, 250000), fd), 0);        // 0.9999 frames
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(3, 25), fd), 3);
    EXPECT_EQ(C::sampleNumberForMediaTime(kCMTimeInvalid, fd), -1);
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(3, 25), kCMTimeInvalid), -1);
}

TEST(PaintVideoSource, ImageSizesArePerThreadAndDefaultToOne) {
    CGSize other{};
    // A fresh thread is asked because this one may already have a size set. The join comes before
    // the read of other, so the two threads never touch it at once.
    std::thread([&] { other = C::currentImageSize(); }).join();
    EXPECT_EQ(other.height, 1);
    C::setCurrentImageSize(CGSize{1920, 1080});
    EXPECT_EQ(C::currentImageSize().height, 1080);
    std::thread([&] { other = C::currentImageSize(); }).join();
    EXPECT_EQ(other.height, 1) << "one thread's size never reaches another";
}

// The parameter's inspector row without a host: an editor link that records what it is asked.
class RecordingEditor : public ComQuenlarFxDaublyEditorLink {
public:
    void show() override { ++shown; }
    // Keeps only the last client's address, for comparison. detachClient leaves it in place, so it
    // tells who attached, not who is still attached.
    void attachClient(ComQuenlarFxDaublyParamController* c) override { attached = c; }
    void detachClient(ComQuenlarFxDaublyParamController*, bool) override {}
    int shown = 0;
    ComQuenlarFxDaublyParamController* attached = nullptr;
};

class PaintParameterRow : public ::testing::Test {
protected:
    // The manual clock makes delayed work run only when a test calls advance(). The recording
    // editor is installed before the controller is created, so nothing the controller does can
    // reach the editor that was there before.
    void SetUp() override {
        fnd::RunLoop::main().makeCurrentThreadMain();
        fnd::RunLoop::main().useManualClock(0);
        previous = ComQuenlarFxDaublyEditorLink::sharedController();
        ComQuenlarFxDaublyEditorLink::setSharedController(&editor);
        controller = ComQuenlarFxCustomParamController::create<C>(fnd::Dictionary{{"Name", "Paint"}, {"paramID", 1}}, nullptr);
        window = std::make_shared<NSWindow>(NSRect{{100, 100}, {400, 100}}, NSWindowStyleMaskTitled);
        row = controller->daublyView();
        ASSERT_TRUE(row);
        row->setFrameOrigin(NSPoint{60, 40});
        // addSubview takes a shared pointer while daublyView() gives a raw one, so the row
        // supplies its own.
        window->contentView()->addSubview(std::static_pointer_cast<NSView>(row->shared_from_this()));
        window->makeKeyAndOrderFront(nullptr);
    }
    // The controller and window go first, while the recording editor is still installed. The
    // previous editor is then put back, because the shared pointer must not outlast this fixture's
    // member.
    void TearDown() override {
        controller.reset();
        window.reset();
        appkit::script::reset();
        ComQuenlarFxDaublyEditorLink::setSharedController(previous);
        fnd::RunLoop::main().useRealClock();
    }
    // A frame is in its superview's coordinates, so this point suits a click on the row as long as
    // the button sits directly in it.
    NSPoint buttonCentre() const {
        const NSRect f = controller->openButton()->frame();
        return NSPoint{f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
    }
    RecordingEditor editor;
    ComQuenlarFxDaublyEditorLink* previous = nullptr;
    std::shared_ptr<C> controller;
    std::shared_ptr<NSWindow> window;
    NSView* row = nullptr;
};

TEST_F(PaintParameterRow, TheOpenButtonOpensTheEditorWhileEnabled) {
    ASSERT_TRUE(controller->openButton());
    EXPECT_EQ(controller->openButton()->appearance()->name(), "NSAppearanceNameVibrantDark");
    // The disabled click comes first, so the later count of exactly 1 also proves that it showed
    // nothing.
    controller->setEnabled(false);
    appkit::script::click(row, buttonCentre());
    appkit::script::run();
    EXPECT_EQ(editor.attached, nullptr) << "a disabled row opens nothing";
    controller->setEnabled(true);
    appkit::script::click(row, buttonCentre());
    appkit::script::run();
    EXPECT_EQ(editor.shown, 1);
    EXPECT_EQ(editor.attached, controller.get());
    ASSERT_TRUE(controller->editRootNode()) << "opening makes the edit copy";
    // The row draws its button.
    const auto inside = appkit::script::pixelAt(row, buttonCentre());
    const auto outside = appkit::script::pixelAt(row, NSPoint{280, 12});
    EXPECT_NE(inside, outside);
}

TEST_F(PaintParameterRow, SelectClicksLeftOfTheRowWithCommandAndReleasesHalfASecondLater) {
    NSApplication* app = NSApp();
    // The checks are relative to this count, since events may already be queued when the test
    // starts.
    const std::size_t before = app->queuedEventCount();
    controller->select();
    fnd::RunLoop::main().advance(0.01);
    ASSERT_EQ(app->queuedEventCount(), before + 1);
    // The last argument takes the event off the queue, which brings the count back to the
    // baseline.
    auto down = app->nextEventMatchingMask(NSEventMaskAny, 0, "", true);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->type(), NSEventTypeLeftMouseDown);
    EXPECT_EQ(down->modifierFlags(), NSEventModifierFlagCommand);
    EXPECT_EQ(down->windowNumber(), window->windowNumber());
    const NSRect f = row->frame();
    const NSPoint expected = row->convertPointToView(NSPoint{f.origin.x - 32, f.origin.y + f.size.height / 2}, nullptr);
    EXPECT_EQ(down->locationInWindow().x, expected.x);
    EXPECT_EQ(down->locationInWindow().y, expected.y);
    // The clock now stands at 0.41 s, short of the half second, so no release may be queued yet.
    // The next step takes it to 0.61 s.
    fnd::RunLoop::main().advance(0.4);
    EXPECT_EQ(app->queuedEventCount(), before);
    fnd::RunLoop::main().advance(0.2);
    auto up = app->nextEventMatchingMask(NSEventMaskAny, 0, "", true);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->type(), NSEventTypeLeftMouseUp);

    // Out of its window the row posts nothing.
    row->removeFromSuperview();
    controller->select();
    // One second is long enough for both the press and the release to have shown up.
    fnd::RunLoop::main().advance(1);
    EXPECT_EQ(app->queuedEventCount(), before);
}

}  // namespace
