// The paint editor's transport bar: play and stop, frame steps (ten with Shift), first and last frame,
// and a time slider that marks the ranges the shown tracker has tracked. Every change of the current
// time, whatever its origin, goes through one routine that clamps it to the clip, shows its timecode,
// moves the slider, enables the step buttons and tells the viewer.
#pragma once

#include "gl/CGL.h"
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "coreimage/CoreImage.h"
#include "coremedia/CMTime.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"

// Object: a const fnd::Array* of boxed time ranges, or null to clear.
inline constexpr const char* kDBXUpdateTrackingRangesNotification = "com.quenlar.daubly.DBXMotionTracker.updateTrackingRanges";

// The clip's timing, as the paint parameter answers it.
class ComQuenlarFxDBXVideoSourceApi {
public:
    virtual ~ComQuenlarFxDBXVideoSourceApi() = default;
    virtual CMTimeRange timeRange() = 0;
    virtual CMTime frameDuration() = 0;
    virtual CMTimeScale timeScale() = 0;
    // One frame later or earlier; invalid outside the clip.
    virtual CMTime nextTime(CMTime t) = 0;
    virtual CMTime prevTime(CMTime t) = 0;
    virtual std::string timeCodeForTime(CMTime t) = 0;
    // The editor's viewer: the host's time when the editor opens, and the source frame at a time
    // (none when the source has none).
    virtual CMTime currentTime() { return kCMTimeZero; }
    virtual CIImageRef imageAtTime(CMTime t, const fnd::Dictionary& options) { return nullptr; }
    // The host's shared OpenGL context (of its latest render); the viewer's own context shares its
    // objects. None when the host gave none.
    virtual CGLContextObj sharedContext() const { return nullptr; }
    // The colour space of the source's frames; picked colours are converted to it. None: the working space.
    virtual CGColorSpaceRef colorSpace() { return nullptr; }
};

class ComQuenlarFxDBXVideoControllerDelegate {
public:
    virtual ~ComQuenlarFxDBXVideoControllerDelegate() = default;
    virtual void currentTimeDidChange(CMTime t) = 0;
    virtual void startedPlaying() = 0;
    virtual void stoppedPlaying() = 0;
};

// Slider units are frames: a time shows as its seconds times the clip's exact frame rate, so every
// position is a frame whatever the rate (29.97 included).
class ComQuenlarFxDBXTimeSlider : public NSSlider {
public:
    explicit ComQuenlarFxDBXTimeSlider(NSRect frame = {});
    ~ComQuenlarFxDBXTimeSlider() override;
    std::string className() const override { return "ComQuenlarFxDBXTimeSlider"; }

    double frameRate() const { return frameRate_; }
    void setFrameRate(double r);
    CMTimeRange timeRange() const { return timeRange_; }
    void setTimeRange(CMTimeRange r);
    CMTime currentTime() const { return currentTime_; }
    void setCurrentTime(CMTime t);
    const std::vector<CMTimeRange>& trackTimeRanges() const { return trackTimeRanges_; }
    void setTrackTimeRanges(std::vector<CMTimeRange> r);
    void setKnobFillColor(NSColor::Ref c) { knobFill_ = std::move(c); }
    void setKnobFrameColor(NSColor::Ref c) { knobFrame_ = std::move(c); }

    double unitsForTime(CMTime t) const;
    CMTime timeForUnits(double units) const;
    NSRect trackRect() const;
    double positionFromValue(double v) const;
    double valueFromPosition(double x) const;
    NSRect knobRect() const;

    bool acceptsFirstResponder() override { return false; }
    void mouseDown(NSEvent& e) override;
    void drawRect(const NSRect& dirty) override;

private:
    void drawContents();
    void sendActionLater();
    void setValueAndTime(double v);

    double frameRate_ = 30;
    CMTime currentTime_ = kCMTimeInvalid;
    CMTimeRange timeRange_ = kCMTimeRangeZero;
    std::vector<CMTimeRange> trackTimeRanges_;
    NSColor::Ref knobFill_, knobFrame_;
    fnd::ObserverToken observer_ = 0;
};

class ComQuenlarFxDBXVideoController : public NSView, public NSNibOwner {
public:
    explicit ComQuenlarFxDBXVideoController(NSRect frame = {});
    ~ComQuenlarFxDBXVideoController() override;
    // A bar laid out from "DBXVideoController".
    static std::shared_ptr<ComQuenlarFxDBXVideoController> controllerWithFrame(NSRect frame);
    std::string className() const override { return "ComQuenlarFxDBXVideoController"; }
    bool setOutlet(const std::string& name, const id& object) override;

    void setVideoSource(std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> source);
    CMTime setCurrentTime(CMTime t);
    CMTime currentTime() const { return currentTime_; }
    void setEnabled(bool on);
    bool isEnabled() const { return enabled_; }
    bool isPlaying() const { return timer_ != nullptr; }
    void startPlaying();
    void stopPlaying();
    void playStop();
    void gotoBeginning();
    void gotoEnd();
    void stepPrevious(std::uint64_t modifierFlags);
    void stepNext(std::uint64_t modifierFlags);
    void timeSliderAction();
    bool performKeyEquivalent(NSEvent& e) override;
    void setFrame(const NSRect& f) override;
    CMTimeRange selectionTimeRange() const;
    void setDelegate(ComQuenlarFxDBXVideoControllerDelegate* d) { delegate_ = d; }

    ComQuenlarFxDBXTimeSlider* timeSlider() const { return slider_; }
    NSTextField* timecodeField() const { return timecode_; }
    NSButton* playButton() const { return play_; }
    NSButton* beginningButton() const { return begin_; }
    NSButton* endButton() const { return end_; }
    NSButton* previousButton() const { return prev_; }
    NSButton* nextButton() const { return next_; }

private:
    CMTime _setCurrentTime(CMTime t);
    void step(bool forward, std::uint64_t flags);
    void playNextFrame();

    ComQuenlarFxDBXTimeSlider* slider_ = nullptr;
    NSView* buttons_ = nullptr;
    NSTextField* timecode_ = nullptr;
    NSButton *play_ = nullptr, *begin_ = nullptr, *end_ = nullptr, *prev_ = nullptr, *next_ = nullptr;
    std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> source_;
    double frameRate_ = 1;
    CMTime currentTime_ = kCMTimeInvalid;
    std::shared_ptr<fnd::Timer> timer_;
    CMTimeScale nativeTimescale_ = 600;
    double frameDuration_ = 1.0;
    ComQuenlarFxDBXVideoControllerDelegate* delegate_ = nullptr;
    bool enabled_ = true;
};
