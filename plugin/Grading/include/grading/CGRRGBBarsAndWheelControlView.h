// The editor of one channel dictionary ("luma", "red", "green", "blue") of an adjustment: a hue and
// saturation wheel with a handle (wheel mode) or three vertical bars (bars mode), in both modes an
// optional luma bar, four value fields, a title and a reset button. The adjustment, its delegate,
// owns the dictionary, the ranges, the defaults and undo; every drag is one undo step.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSColor.h"
#include "appkit/NSCursor.h"
#include "grading/CGRHoverCursor.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSView.h"
#include "foundation/undo.h"
#include "grading/CGREffect.h"
#include "grading/CGRSlider.h"

class ComQuenlarFxCGRRGBBarsAndWheelControlView;

class ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate {
public:
    using View = ComQuenlarFxCGRRGBBarsAndWheelControlView;
    virtual ~ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate() = default;
    virtual bool isDefaultForView(View* view) = 0;
    virtual bool resetParts(const std::vector<std::string>& channels, View* view) = 0;
    virtual void resetForView(View* view) = 0;
    virtual fnd::Dictionary defaultValuesForView(View* view) = 0;
    // "barMinVal", "barMaxVal", "barDisplayVMin", "barDisplayVMax", "barDisplayVStart"; none: no bars.
    virtual std::optional<fnd::Dictionary> barRangeValuesForView(View* view) = 0;
    virtual std::shared_ptr<NSColorSpace> colorSpace() = 0;
    // The adjustment's undoable key-value set (undo registered only while undo is enabled).
    virtual void setValueForKey(const fnd::Value& value, const std::string& key) = 0;
    virtual void setUndoEnabled(bool on) = 0;
    virtual fnd::UndoManager* undoManager() = 0;
    virtual std::shared_ptr<NSMenu> menuForEvent(NSEvent& e, View* view) = 0;
};

class ComQuenlarFxCGRRGBBarsAndWheelControlView : public NSView, public NSViewToolTipOwner {
public:
    enum Part : unsigned {
        PartNone = 0,
        PartWheel = 1,
        PartHandle = 2,
        PartLumaBar = 3,
        PartRedBar = 4,
        PartGreenBar = 5,
        PartBlueBar = 6,
        PartLumaField = 7,
        PartRedField = 8,
        PartGreenField = 9,
        PartBlueField = 10,
    };

    explicit ComQuenlarFxCGRRGBBarsAndWheelControlView(NSRect frame = {});
    std::string className() const override { return "ComQuenlarFxCGRRGBBarsAndWheelControlView"; }
    // Set-up as loading from the interface file does it: luma bar, reset button, the four fields.
    void awakeFromNib();

    void setValues(const fnd::Dictionary& values);
    const fnd::Dictionary& values() const { return values_; }
    NSInteger displayMode() const { return displayMode_; }
    void setDisplayMode(NSInteger mode);
    bool hasLumaBar() const { return hasLumaBar_; }
    void setHasLumaBar(bool on);
    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    const std::string& key() const { return key_; }
    void setKey(const std::string& k) { key_ = k; }
    ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate* d) { delegate_ = d; }
    unsigned currPartID() const { return currPartID_; }
    const NSCursor::Ref& mouseOverCursor() const { return hover_.cursor(); }
    NSButton* resetButton() const { return resetButton_.get(); }
    // The value fields of luma, red, green and blue.
    ComQuenlarFxCGRNumericTextFieldView* valueField(unsigned part) const;

    // Layout.
    std::vector<unsigned> partList() const;
    NSRect mainControlBounds() const;
    NSRect wheelBounds() const;
    NSPoint centerPoint() const;
    float radius() const;
    NSRect verticalBarBoundsForPart(unsigned part) const;
    NSRect valuesBoundsForPart(unsigned part) const;
    NSPoint posOfPart(unsigned part) const;
    NSPoint posAtColor(const fnd::Dictionary& channels) const;
    fnd::Dictionary colorAtWheelPos(NSPoint p) const;
    std::shared_ptr<NSBezierPath> handleForPart(unsigned part) const;
    unsigned hitPartWithEvent(NSEvent& e) const;
    unsigned hitPartAtPoint(NSPoint p) const;

    static NSColor::Ref defaultControlColor(bool changed);
    static std::shared_ptr<NSBitmapImageRep> colorWheelWithSize(int n, float value,
                                                                const std::shared_ptr<NSColorSpace>& space,
                                                                double innerRadius);
    bool handleIOHIDEvent(const fnd::Dictionary& event);
    void valueTextChanged(NSObject* sender);
    void updateToolTips();

    bool acceptsFirstMouse(NSEvent*) override { return true; }
    void drawRect(const NSRect& dirty) override;
    void mouseDown(NSEvent& e) override;
    void mouseDragged(NSEvent& e) override;
    void mouseMoved(NSEvent& e) override;
    void mouseExited(NSEvent& e) override;
    void mouseEntered(NSEvent&) override {}
    void updateTrackingAreas() override;
    void viewDidMoveToWindow() override;
    void setFrame(const NSRect& f) override;
    std::shared_ptr<NSMenu> menuForEvent(NSEvent& e) override;
    std::string stringForToolTip(NSView* view, NSToolTipTag tag, NSPoint point, void* userData) override;

private:
    static const char* channelOfPart(unsigned part);
    double channel(const char* name) const;
    void nameUndo(const std::string& name);
    bool handleIsChanged();
    void layoutFields();
    void drawBar(unsigned part, const fnd::Dictionary& ranges);

    std::shared_ptr<NSButton> resetButton_;
    unsigned currPartID_ = PartNone;
    cgr::HoverCursor hover_;
    std::array<std::shared_ptr<ComQuenlarFxCGRNumericTextFieldView>, 4> fields_;
    bool hasLumaBar_ = true;
    ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate* delegate_ = nullptr;
    std::string title_;
    std::string key_;
    NSInteger displayMode_ = 0;
    fnd::Dictionary values_;
    std::shared_ptr<NSBitmapImageRep> ring_;
    std::shared_ptr<NSTrackingArea> trackingArea_;
    // The part numbers handed to the tool-tip rectangles as user data.
    std::array<unsigned, 11> partTags_{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
};

// The delegate side of an adjustment that keys its channel dictionaries (Lift Gamma Gain, Color
// Balance / EV, Lows Mids Highs): answers each control by the control's key through the adjustment.
class ComQuenlarFxCGRChannelControlAdapter : public ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate {
public:
    struct Keyed {
        std::function<bool(const std::string& key)> isDefault;
        std::function<bool(const std::vector<std::string>& parts, const std::string& key)> resetParts;
        std::function<bool(const std::string& key, const std::string& title)> resetForKey;
        std::function<std::optional<fnd::Dictionary>(const std::string& key)> defaults;
        std::function<fnd::Dictionary(const std::string& key)> ranges;
    };
    ComQuenlarFxCGRChannelControlAdapter(ComQuenlarFxCGREffect* effect, Keyed keyed)
        : effect_(effect), keyed_(std::move(keyed)) {}
    bool isDefaultForView(View* view) override { return keyed_.isDefault(view->key()); }
    bool resetParts(const std::vector<std::string>& channels, View* view) override {
        return keyed_.resetParts(channels, view->key());
    }
    void resetForView(View* view) override { keyed_.resetForKey(view->key(), view->title()); }
    fnd::Dictionary defaultValuesForView(View* view) override {
        return keyed_.defaults(view->key()).value_or(fnd::Dictionary{});
    }
    std::optional<fnd::Dictionary> barRangeValuesForView(View* view) override { return keyed_.ranges(view->key()); }
    std::shared_ptr<NSColorSpace> colorSpace() override;
    void setValueForKey(const fnd::Value& value, const std::string& key) override { effect_->setValueForKey(value, key); }
    void setUndoEnabled(bool on) override { effect_->setUndoEnabled(on); }
    fnd::UndoManager* undoManager() override { return effect_->undoManager(); }
    std::shared_ptr<NSMenu> menuForEvent(NSEvent&, View*) override { return nullptr; }

private:
    ComQuenlarFxCGREffect* effect_;
    Keyed keyed_;
};
