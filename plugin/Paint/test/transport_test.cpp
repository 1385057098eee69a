// The transport bar: clamping to the clip, frame steps, playback on the run loop, the time slider's
// frame units at fractional rates and its drag steps, tracked ranges drawn in green, and the keys of
// disabled buttons, driven by queued clicks, drags and keys.
#include <gtest/gtest.h>

#include <cmath>

#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "foundation/boxed_value.h"
#include "foundation/notification.h"
#include "paint/DBXTransport.h"

namespace {

// A clip of whole frames from start for count frames.
class Clip : public ComQuenlarFxDBXVideoSourceApi {
public:
    // The clip covers start up to start + frame · count, and that end is exclusive: 20 frames of
    // 1/25 s from zero give a last frame at 19/25, while 20/25 is already outside.
    Clip(CMTime start, CMTime frame, std::int64_t count) : start_(start), frame_(frame), count_(count) {}
    CMTimeRange timeRange() override { return CMTimeRangeMake(start_, CMTimeMultiply(frame_, std::int32_t(count_))); }
    CMTime frameDuration() override { return frame_; }
    CMTimeScale timeScale() override { return frame_.timescale; }
    CMTime nextTime(CMTime t) override {
        const CMTime n = CMTimeAdd(t, frame_);
        // An invalid time is the answer for "no further frame". The comparison is strict because
        // the range's end is not a frame: from 19/25 in a 20-frame clip, 20/25 equals the end and
        // is refused.
        return CMTimeCompare(n, CMTimeRangeGetEnd(timeRange())) < 0 ? n : kCMTimeInvalid;
    }
    CMTime prevTime(CMTime t) override {
        const CMTime p = CMTimeSubtract(t, frame_);
        // Here equality is allowed, since the clip's start is itself a frame; one step before it
        // gives an invalid time.
        return CMTimeCompare(p, start_) >= 0 ? p : kCMTimeInvalid;
    }
    // The raw value and timescale instead of a real timecode, so a test can see exactly which
    // CMTime the bar asked about.
    std::string timeCodeForTime(CMTime t) override { return std::to_string(t.value) + "/" + std::to_string(t.timescale); }

private:
    CMTime start_, frame_;
    std::int64_t count_;
};

struct Recorder : ComQuenlarFxDBXVideoControllerDelegate {
    void currentTimeDidChange(CMTime t) override { times.push_back(t); }
    void startedPlaying() override { ++started; }
    void stoppedPlaying() override { ++stopped; }
    std::vector<CMTime> times;
    int started = 0, stopped = 0;
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::script::reset();
        fnd::RunLoop::main().makeCurrentThreadMain();
        // With the manual clock, time moves when a test calls advance, so playback does not depend
        // on how fast the machine runs.
        fnd::RunLoop::main().useManualClock(50.0);
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 420, 60), NSWindowStyleMaskTitled);
        bar = ComQuenlarFxDBXVideoController::controllerWithFrame(NSMakeRect(0, 0, 420, 60));
        bar->setDelegate(&recorder);
        window->contentView()->addSubview(bar);
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        appkit::script::reset();
        // The source is detached and the loop drained while the fixture's bar and recorder still
        // exist and before the real clock returns, so queued work does not carry over into the
        // next test.
        bar->setVideoSource(nullptr);
        fnd::RunLoop::main().runUntilIdle();
        fnd::RunLoop::main().useRealClock();
    }
    void attach(std::shared_ptr<Clip> clip) {
        bar->setVideoSource(clip);
        fnd::RunLoop::main().runOnce();  // the first frame is chosen on the next turn
    }
    void clickButton(NSButton* b, NSUInteger flags = 0) {
        // The click is merely queued here; run delivers it, so the bar's state can be checked as
        // soon as this helper returns.
        appkit::script::click(b, {10, 10}, flags);
        appkit::script::run();
    }
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ComQuenlarFxDBXVideoController> bar;
    Recorder recorder;
};

// Compares the moments and not the fields: 6000/600 and 10/1 count as the same.
bool same(CMTime a, CMTime b) { return CMTimeCompare(a, b) == 0; }

TEST_F(TransportTest, TimesAreClampedToTheClip) {
    // 10 s to 20 s at timescale 600, 25 fps.
    attach(std::make_shared<Clip>(CMTimeMake(6000, 600), CMTimeMake(24, 600), 250));
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(6000, 600)));
    EXPECT_EQ(bar->timecodeField()->stringValue(), "6000/600");
    EXPECT_FALSE(bar->previousButton()->isEnabled());
    EXPECT_TRUE(bar->nextButton()->isEnabled());
    clickButton(bar->endButton());
    // The clip ends at 12000/600, which is outside it, so the end button goes to the last tick
    // before, 11999/600. That is later than the start of the last frame, 6000 + 249 · 24 = 11976.
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(11999, 600)));
    // One frame on from 11999 would be 12023, past the end at 12000, so there is no next frame.
    EXPECT_FALSE(bar->nextButton()->isEnabled());
    // The call returns the time really set: 25 s is 15000/600 and comes back as 11999/600, and 5 s
    // below comes back as the clip's start.
    EXPECT_TRUE(same(bar->setCurrentTime(CMTimeMake(25, 1)), CMTimeMake(11999, 600)));
    EXPECT_TRUE(same(bar->setCurrentTime(CMTimeMake(5, 1)), CMTimeMake(6000, 600)));
    // The delegate hears the clamped time, not the 5 s that was asked for.
    EXPECT_TRUE(same(recorder.times.back(), CMTimeMake(6000, 600)));
    EXPECT_TRUE(CMTIME_IS_INVALID(bar->setCurrentTime(kCMTimeInvalid)));
}

TEST_F(TransportTest, StepsAndShiftStepsStopAtTheLastFrame) {
    attach(std::make_shared<Clip>(kCMTimeZero, CMTimeMake(1, 25), 20));
    clickButton(bar->nextButton());
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(1, 25)));
    // Shift makes the step ten frames, from 1 to 11.
    clickButton(bar->nextButton(), NSEventModifierFlagShift);
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(11, 25)));
    clickButton(bar->nextButton(), NSEventModifierFlagShift);  // only 8 frames left
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(19, 25)));
    clickButton(bar->previousButton());
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(18, 25)));
    clickButton(bar->beginningButton());
    EXPECT_TRUE(same(bar->currentTime(), kCMTimeZero));
    // The step-previous key at the first frame: its button is disabled, the key is still taken.
    NSEvent::Ref left = NSEvent::keyEventWithType(NSEventTypeKeyDown, {}, NSEventModifierFlags(0), 0, 0, nullptr,
                                                  "\xEF\x9C\x82", "\xEF\x9C\x82", false, 123);
    EXPECT_TRUE(bar->performKeyEquivalent(*left));
    // One frame before zero would be -1/25, below the clip's start, so the time stays put.
    EXPECT_TRUE(same(bar->currentTime(), kCMTimeZero));
}

TEST_F(TransportTest, PlaybackRestartsAtTheEndAndStopsByItself) {
    attach(std::make_shared<Clip>(kCMTimeZero, CMTimeMake(1, 25), 5));
    // Playback is started from the last frame on purpose, as there would be nothing left to play
    // without the jump back to the start.
    bar->gotoEnd();
    clickButton(bar->playButton());
    EXPECT_TRUE(bar->isPlaying());
    EXPECT_EQ(bar->playButton()->title(), "◼︎");
    EXPECT_EQ(recorder.started, 1);
    EXPECT_TRUE(same(bar->currentTime(), kCMTimeZero));  // restarted from the clip start
    // Six steps of 0.04 s make 0.24 s, more than the 0.2 s that five frames last, so playback has
    // to reach its end within the loop.
    for (int i = 0; i < 6; ++i) fnd::RunLoop::main().advance(0.04);
    EXPECT_FALSE(bar->isPlaying());
    EXPECT_EQ(recorder.stopped, 1);
    EXPECT_EQ(bar->playButton()->title(), "►");
    // Playback rests on the last frame, 4/25, and neither on the exclusive end 5/25 nor back at
    // the start.
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(4, 25)));
}

TEST_F(TransportTest, SliderUnitsAreFramesAtFractionalRates) {
    // 29.97 fps: one frame is 1001 / 30000 s.
    attach(std::make_shared<Clip>(kCMTimeZero, CMTimeMake(1001, 30000), 20000));
    ComQuenlarFxDBXTimeSlider* s = bar->timeSlider();
    EXPECT_NEAR(s->frameRate(), 30000.0 / 1001, 1e-9);
    // The maximum is the frame count, one more than the last frame's number, 19999.
    EXPECT_EQ(s->maxValue(), 20000);
    bar->setCurrentTime(CMTimeMake(1001 * 15000, 30000));
    EXPECT_EQ(s->doubleValue(), 15000);  // the frame number, not 15000 · 29 / 29.97
    // A click on the slider lands on a frame of the native timescale.
    appkit::script::click(s, {s->positionFromValue(7000.4), s->bounds().size.height / 2});
    appkit::script::run();
    fnd::RunLoop::main().runUntilIdle();
    EXPECT_EQ(bar->currentTime().timescale, 30000);
    // A frame starts at a multiple of 1001 ticks, frame 7000 for instance at 7007000; any
    // remainder would mean a time inside a frame.
    EXPECT_EQ(bar->currentTime().value % 1001, 0);
    // Checks that slider and bar agree, not that the frame is 7000: with 20000 frames on a bar 420
    // points wide, one point spans dozens of frames.
    EXPECT_EQ(bar->currentTime().value / 1001, std::int64_t(s->doubleValue()));
}

TEST_F(TransportTest, LongClipsDragInThousandthSteps) {
    attach(std::make_shared<Clip>(kCMTimeZero, CMTimeMake(1, 25), 100000));
    ComQuenlarFxDBXTimeSlider* s = bar->timeSlider();
    const double y = s->bounds().size.height / 2, x0 = s->positionFromValue(0);
    // The odd distance makes it unlikely that an unsnapped value would be a multiple of 100 by
    // chance.
    appkit::script::drag(s, {x0, y}, {x0 + 97.3, y}, 7);
    appkit::script::run();
    fnd::RunLoop::main().runUntilIdle();
    // Zero would also pass the remainder check below, so the drag must first be shown to have
    // moved the slider.
    EXPECT_GT(s->doubleValue(), 0);
    // A thousandth of 100000 frames is 100 frames.
    EXPECT_EQ(std::fmod(s->doubleValue(), 100), 0);
    EXPECT_TRUE(same(bar->currentTime(), CMTimeMake(std::int64_t(s->doubleValue()), 25)));
}

TEST_F(TransportTest, TrackedRangesShowGreenOnTheTrack) {
    attach(std::make_shared<Clip>(kCMTimeZero, CMTimeMake(1, 25), 100));
    ComQuenlarFxDBXTimeSlider* s = bar->timeSlider();
    const double y = s->trackRect().origin.y + s->trackRect().size.height / 2;
    // The range posted below starts at frame 20 and lasts 40 frames, so it ends at 60: frame 30 is
    // in it and frame 80 is not.
    const double inside = s->positionFromValue(30), outside = s->positionFromValue(80);
    auto green = [&](double x) {
        const auto p = appkit::script::pixelAt(s, {x, y});
        // Red must be low as well as green high, otherwise a white or light grey track would pass
        // for green.
        return p[1] > 150 && p[0] < 80;
    };
    EXPECT_FALSE(green(inside));
    fnd::Array ranges{fnd::Value(std::static_pointer_cast<fnd::Object>(valueWithCMTimeRange(CMTimeRangeMake(CMTimeMake(20, 25), CMTimeMake(40, 25)))))};
    fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXUpdateTrackingRangesNotification, &ranges);
    EXPECT_TRUE(green(inside));
    EXPECT_FALSE(green(outside));
    // Posting without an array clears the ranges shown before.
    fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXUpdateTrackingRangesNotification, nullptr);
    EXPECT_FALSE(green(inside));
}

}  // namespace
