// A hue and saturation disc at a chosen brightness, with a brightness slider underneath, a title, a
// reset button and optional tick marks. The view holds one colour and maps between disc points and
// colours; everything that can be picked or dragged on the disc belongs to its delegate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSColor.h"
#include "appkit/NSCursor.h"
#include "grading/CGRHoverCursor.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSSlider.h"
#include "appkit/NSView.h"
#include "grading/CGRColor.h"
#include "grading/CGRSlider.h"

class ComQuenlarFxCGRColorWheelView;

// Part identifiers are values the delegate chooses; the view only holds and passes them back.
class ComQuenlarFxCGRColorWheelDelegate {
public:
    virtual ~ComQuenlarFxCGRColorWheelDelegate() = default;
    virtual std::vector<fnd::Value> partIDsWithView(ComQuenlarFxCGRColorWheelView* view) = 0;
    virtual void drawInView(ComQuenlarFxCGRColorWheelView* view, const fnd::Value& selectPartID) = 0;
    virtual fnd::Value hitTestWithEvent(NSEvent& e, ComQuenlarFxCGRColorWheelView* view) = 0;
    virtual std::shared_ptr<NSMenu> menuForEvent(NSEvent& e, ComQuenlarFxCGRColorWheelView* view) = 0;
    virtual NSCursor::Ref cursorWithEvent(NSEvent& e, ComQuenlarFxCGRColorWheelView* view, const fnd::Value& part) = 0;
    virtual void resetForView(ComQuenlarFxCGRColorWheelView* view) = 0;
    virtual bool isDefaultForView(ComQuenlarFxCGRColorWheelView* view) = 0;
    virtual void mouseDown(NSEvent& e, ComQuenlarFxCGRColorWheelView* view, const fnd::Value& part) = 0;
    virtual void mouseDragged(NSEvent& e, ComQuenlarFxCGRColorWheelView* view, const fnd::Value& part) = 0;
    virtual void mouseUp(NSEvent& e, ComQuenlarFxCGRColorWheelView* view, const fnd::Value& part) = 0;
    // Installs tool-tip rectangles on the view (owner: the view, user data: the part identifier).
    virtual void updateToolTipsWithView(ComQuenlarFxCGRColorWheelView* view) = 0;
    virtual std::string toolTipStringForPart(void* userData, NSPoint p, ComQuenlarFxCGRColorWheelView* view) = 0;
    virtual void brightnessChanged(double brightness, ComQuenlarFxCGRColorWheelView* sender) = 0;
};

class ComQuenlarFxCGRColorWheelBrightnessSliderCell;

class ComQuenlarFxCGRColorWheelBrightnessSliderCellDelegate {
public:
    virtual ~ComQuenlarFxCGRColorWheelBrightnessSliderCellDelegate() = default;
    virtual void startTracking(ComQuenlarFxCGRColorWheelBrightnessSliderCell* cell) {}
    virtual void continueTracking(ComQuenlarFxCGRColorWheelBrightnessSliderCell* cell) {}
    virtual void stopTracking(ComQuenlarFxCGRColorWheelBrightnessSliderCell* cell) {}
};

// Reports the platform's cell tracking to its delegate (runs only where standard cell tracking runs).
class ComQuenlarFxCGRColorWheelBrightnessSliderCell : public NSSliderCell {
public:
    std::string className() const override { return "ComQuenlarFxCGRColorWheelBrightnessSliderCell"; }
    ComQuenlarFxCGRColorWheelBrightnessSliderCellDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxCGRColorWheelBrightnessSliderCellDelegate* d) { delegate_ = d; }
    bool startTrackingAt(NSPoint p, NSView* view) override;
    bool continueTracking(NSPoint last, NSPoint current, NSView* view) override;
    void stopTracking(NSPoint last, NSPoint stop, NSView* view, bool mouseIsUp) override;
    NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarFxCGRColorWheelBrightnessSliderCell>(*this); }

private:
    ComQuenlarFxCGRColorWheelBrightnessSliderCellDelegate* delegate_ = nullptr;
};

class ComQuenlarFxCGRColorWheelView : public NSView, public NSViewToolTipOwner {
public:
    explicit ComQuenlarFxCGRColorWheelView(NSRect frame = {});
    std::string className() const override { return "ComQuenlarFxCGRColorWheelView"; }
    // Set-up as loading from the interface file does it: slider, white colour, reset button.
    void awakeFromNib();

    static std::shared_ptr<NSColorSpace> defaultColorSpace() { return NSColorSpace::genericRGBColorSpace(); }

    NSColor::Ref colorAtPos(NSPoint p) const;
    NSPoint posAtColor(const NSColor::Ref& color) const;
    NSRect wheelBounds() const;
    float radius() const;
    NSPoint center() const;

    const NSColor::Ref& color() const { return color_; }
    void setColor(const NSColor::Ref& c);
    const NSColor::Ref& defaultColor() const { return defaultColor_; }
    void setDefaultColor(const NSColor::Ref& c);
    const std::shared_ptr<NSColorSpace>& colorSpace() const { return colorSpace_; }
    void setColorSpace(const std::shared_ptr<NSColorSpace>& s);
    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    const std::vector<double>& ticks() const { return ticks_; }
    void setTicks(std::vector<double> t);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e);
    bool autoBrightness() const { return autoBrightness_; }
    void setAutoBrightness(bool on);
    double brightnessValue() const;
    void setBrightnessValue(double v);
    ComQuenlarFxCGRSlider* valueSlider() const { return valueSlider_.get(); }
    NSButton* resetButton() const { return resetButton_.get(); }
    ComQuenlarFxCGRColorWheelDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxCGRColorWheelDelegate* d);
    const fnd::Value& currPartID() const { return currPartID_; }
    const NSCursor::Ref& mouseOverCursor() const { return hover_.cursor(); }
    // The cached disc (none until drawn, dropped when one of its inputs changes).
    const std::shared_ptr<NSBitmapImageRep>& colorWheelBitmap() const { return colorWheelBitmap_; }

    void updateBrightnessSlider();
    void setColorBrightness(NSObject* sender);
    void updateToolTips();

    bool acceptsFirstMouse(NSEvent*) override { return true; }
    void setFrame(const NSRect& f) override;
    void drawRect(const NSRect& dirty) override;
    void mouseDown(NSEvent& e) override;
    void mouseDragged(NSEvent& e) override;
    void mouseUp(NSEvent& e) override;
    void mouseMoved(NSEvent& e) override;
    void mouseExited(NSEvent& e) override;
    void mouseEntered(NSEvent&) override {}
    void updateTrackingAreas() override;
    void viewDidMoveToWindow() override;
    std::shared_ptr<NSMenu> menuForEvent(NSEvent& e) override;
    std::string stringForToolTip(NSView* view, NSToolTipTag tag, NSPoint point, void* userData) override;

private:
    // HSV of a colour after conversion into the view's space.
    CGRColor hsvOf(const NSColor::Ref& c) const;
    NSColor::Ref colorFromHSV(CGRColor hsv) const;
    void dropDisc() { colorWheelBitmap_.reset(); }

    std::shared_ptr<NSColorSpace> colorSpace_ = defaultColorSpace();
    std::string title_;
    std::shared_ptr<NSBitmapImageRep> colorWheelBitmap_;
    fnd::Value currPartID_;
    NSColor::Ref color_;
    std::shared_ptr<ComQuenlarFxCGRSlider> valueSlider_;
    cgr::HoverCursor hover_;
    ComQuenlarFxCGRColorWheelDelegate* delegate_ = nullptr;
    std::vector<double> ticks_;
    std::shared_ptr<NSButton> resetButton_;
    bool enabled_ = true;
    bool autoBrightness_ = true;
    NSColor::Ref defaultColor_;
    std::shared_ptr<NSTrackingArea> trackingArea_;
};

// Places a reset button (the shared reset icon) at the top-right corner of view, staying there on
// resize: borderless, unscaled, momentary change, tool tip "Reset".
std::shared_ptr<NSButton> cgrMakeResetButton(NSView* view);
// The title of a grading control, white in the system font, at the top left of bounds.
void cgrDrawTitle(const std::string& title, const NSRect& bounds);
// A control-surface event's entry, or null.
fnd::Value cgrEventEntry(const fnd::Dictionary& event, const char* key);
