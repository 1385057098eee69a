// The slider and numeric field of every grading panel. The slider draws its own track, default mark
// and knob, drags relatively (the knob follows the pointer's movement, never jumps to it), quantises
// dragged values to a thousandth of its range, restores its default on double-click, takes scroll
// gestures when allowed and the rings of the control surface. It reports changes through its target
// and action only; undo is the owner's business.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSCursor.h"
#include "appkit/NSImage.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "foundation/value.h"

class ComQuenlarFxCGRSlider;

// Optional drawing hooks; each is used only when the delegate answers it.
class ComQuenlarFxCGRSliderDelegate {
public:
    virtual ~ComQuenlarFxCGRSliderDelegate() = default;
    virtual bool respondsToDrawTrack() const { return false; }
    virtual void drawTrack(const NSRect& track, ComQuenlarFxCGRSlider* slider) {}
    virtual bool respondsToKnobBounds() const { return false; }
    virtual NSRect knobBoundsAtPosition(double position, ComQuenlarFxCGRSlider* slider) { return {}; }
    virtual bool respondsToDrawKnob() const { return false; }
    virtual void drawKnobAtPosition(double position, bool highlight, ComQuenlarFxCGRSlider* slider) {}
};

class ComQuenlarFxCGRSlider : public NSSlider, public NSViewToolTipOwner {
public:
    // The largest finite single-precision number: no default set.
    static constexpr double kNoDefault = double(std::numeric_limits<float>::max());
    enum Part : unsigned { PartNone = 0, PartTrack = 1, PartKnob = 2 };

    explicit ComQuenlarFxCGRSlider(NSRect frame = {});
    std::string className() const override { return "ComQuenlarFxCGRSlider"; }
    void awakeFromNib();

    const std::vector<NSColor::Ref>& trackColors() const { return trackColors_; }
    void setTrackColors(std::vector<NSColor::Ref> c);
    NSColor::Ref trackFillColor1() const { return trackFillColor1_; }
    void setTrackFillColor(NSColor::Ref c);
    void setTrackFillColor1(NSColor::Ref c) { trackFillColor1_ = std::move(c); }
    NSColor::Ref trackFrameColor() const { return trackFrameColor_; }
    void setTrackFrameColor(NSColor::Ref c);
    std::shared_ptr<NSImage> knobImage() const { return knobImage_; }
    void setKnobImage(std::shared_ptr<NSImage> i);
    NSBezierPath::Ref knobPath() const { return knobPath_; }
    void setKnobPath(NSBezierPath::Ref p) { knobPath_ = std::move(p); }
    NSColor::Ref knobFillColor() const { return knobFillColor_; }
    void setKnobFillColor(NSColor::Ref c);
    NSColor::Ref knobFrameColor() const { return knobFrameColor_; }
    void setKnobFrameColor(NSColor::Ref c) { knobFrameColor_ = std::move(c); }
    const std::string& toolTipS() const { return toolTipS_; }
    void setToolTipS(const std::string& s) { toolTipS_ = s; }
    // Passes the text to the platform and keeps a copy for the track's tool-tip rectangle.
    void setToolTip(const std::string& s);
    double defaultValue() const { return defaultValue_; }
    void setDefaultValue(double v);
    bool hasDefault() const { return defaultValue_ != kNoDefault; }
    double highResDragScale() const { return highResDragScale_; }
    void setHighResDragScale(double s) { highResDragScale_ = s; }
    double scrollWheelDragScale() const { return scrollWheelDragScale_; }
    void setScrollWheelDragScale(double s) { scrollWheelDragScale_ = s; }
    bool allowHighResDragging() const { return allowHighResDragging_; }
    void setAllowHighResDragging(bool on) { allowHighResDragging_ = on; }
    bool allowsScrollWheel() const { return allowsScrollWheel_; }
    void setAllowsScrollWheel(bool on) { allowsScrollWheel_ = on; }
    ComQuenlarFxCGRSliderDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxCGRSliderDelegate* d) { delegate_ = d; }
    NSCursor::Ref cursor() const { return cursor_; }
    unsigned currPart() const { return currPart_; }
    bool mustSendActionOnMouseUp() const { return mustSendActionOnMouseUp_; }

    NSRect trackBounds() const;
    NSRect knobBounds() const;
    double positionFromValue(double v) const;
    double valueFromPosition(double p) const;
    unsigned partAtLocationWithEvent(NSEvent& e) const;
    // A control-surface event; true when taken.
    bool handleIOHIDEvent(const fnd::Dictionary& event);
    void updateToolTips();

    bool acceptsFirstResponder() override { return false; }
    void mouseDown(NSEvent& e) override;
    void mouseDragged(NSEvent& e) override;
    void mouseUp(NSEvent& e) override;
    void mouseMoved(NSEvent& e) override;
    void mouseExited(NSEvent& e) override;
    void scrollWheel(NSEvent& e) override;
    void updateTrackingAreas() override;
    void viewDidMoveToWindow() override;
    void drawRect(const NSRect& dirty) override;
    std::string stringForToolTip(NSView* view, NSToolTipTag tag, NSPoint point, void* userData) override;

private:
    void init_();
    void sendAction_();
    double thickness() const;
    bool horizontal() const { return !isVertical(); }
    double along(NSPoint p) const { return horizontal() ? p.x : p.y; }
    void adjustCursor(NSEvent& e);
    void drawContents();

    unsigned currPart_ = PartNone;
    double scrollValue_ = 0;
    bool mustSendActionOnMouseUp_ = false, allowHighResDragging_ = true, allowsScrollWheel_ = false;
    ComQuenlarFxCGRSliderDelegate* delegate_ = nullptr;
    std::vector<NSColor::Ref> trackColors_;
    NSColor::Ref trackFillColor1_, trackFrameColor_, knobFillColor_, knobFrameColor_;
    std::shared_ptr<NSImage> knobImage_;
    NSBezierPath::Ref knobPath_;
    std::string toolTipS_;
    double defaultValue_ = kNoDefault, highResDragScale_ = 0.1, scrollWheelDragScale_ = 0.0002;
    NSCursor::Ref cursor_;
    std::shared_ptr<NSTrackingArea> trackingArea_;
};

// A single-line numeric field that lets go of editing when editing ends (Return shows the formatted
// value rather than keeping the text selected); its format and limits come from the owner's formatter.
class ComQuenlarFxCGRNumericTextFieldView : public NSTextField {
public:
    explicit ComQuenlarFxCGRNumericTextFieldView(NSRect frame = {});
    std::string className() const override { return "ComQuenlarFxCGRNumericTextFieldView"; }
    const fnd::Value& defaultValue() const { return defaultValue_; }
    void setDefaultValue(fnd::Value v) { defaultValue_ = std::move(v); }
    void textDidEndEditing(NSText* t, int movement) override;

private:
    fnd::Value defaultValue_;
};
