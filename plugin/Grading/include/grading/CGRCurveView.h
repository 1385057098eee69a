// The interactive plot of every curve adjustment's panel: draws the curves over their backgrounds and
// grids, shows a probe line for a sampled colour, and selects, adds, moves and deletes control points.
// The view owns no curves: every edit that is one undo step goes to a copy of the active curve that the
// delegate installs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSCursor.h"
#include "appkit/NSMenu.h"
#include "appkit/NSTextField.h"
#include "appkit/NSView.h"
#include "foundation/undo.h"
#include "grading/CGRCurve.h"

class ComQuenlarFxCGRCurveViewDelegate {
public:
    virtual ~ComQuenlarFxCGRCurveViewDelegate() = default;
    virtual std::vector<std::string> channelKeys() const = 0;
    virtual std::vector<CGRCurvePtr> curvesArray() const = 0;
    virtual CGRCurvePtr curveForChannelKey(const std::string& key) const = 0;
    virtual void setActiveChannelKey(const std::string& key) = 0;
    virtual fnd::UndoManager* undoManager() = 0;
    // Installs a curve as one undoable change.
    virtual void setCurve(const CGRCurvePtr& curve) = 0;
    virtual void addToolTipsForView(NSView* view) {}
};

// Drawing of a curve into display bounds (the look is this program's own).
namespace cgrdraw {
void drawBackgroundToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds, bool active);
void drawRangeFrameToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds, bool active);
void drawGridToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds, bool active);
void drawCurveToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds, bool active);
// Circles around the points (9 across selected, 8 otherwise); reversed for clipping them out.
NSBezierPath::Ref handlesPathWithBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds,
                                        bool reverse);
void drawHandlesToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds);
}  // namespace cgrdraw

class ComQuenlarFxCGRCurveView : public NSView {
public:
    ComQuenlarFxCGRCurveView() = default;
    std::string className() const override { return "ComQuenlarFxCGRCurveView"; }

    void awakeFromNib();
    void setDelegate(ComQuenlarFxCGRCurveViewDelegate* d);
    ComQuenlarFxCGRCurveViewDelegate* delegate() const { return delegate_; }
    void updateToolTips();
    void setActiveCurveChannelKey(const std::string& key);
    const std::string& activeCurveChannelKey() const { return activeKey_; }
    CGRCurvePtr activeCurve() const;
    std::vector<CGRCurvePtr> curves() const;
    void setShowActiveOnly(bool on);
    void setBackgroundColor(NSColor::Ref c);
    void setProbeValues(std::map<std::string, double> values);
    const std::map<std::string, double>& probeValues() const { return probeValues_; }
    void setLabel(NSTextField* label) { label_ = label; }
    NSTextField* label() const { return label_; }
    NSRect profileBounds() const;
    NSRect valueClipBounds() const;

    void selectAll();
    void doDeleteSelectedCurvePoints();
    void doResetCurveToDefault(const CGRCurvePtr& curve);
    void doAllCurvesResetToDefault();

    bool acceptsFirstResponder() override { return true; }
    bool acceptsFirstMouse(NSEvent*) override { return true; }
    void drawRect(const NSRect& dirty) override;
    void mouseDown(NSEvent& e) override;
    void mouseDragged(NSEvent& e) override;
    void mouseUp(NSEvent& e) override;
    void mouseMoved(NSEvent& e) override;
    void mouseExited(NSEvent& e) override;
    void keyDown(NSEvent& e) override;
    std::shared_ptr<NSMenu> menuForEvent(NSEvent& e) override;

    bool isDraggingPoints() const { return dragPoints_; }
    bool isDraggingSelection() const { return dragSelect_; }

private:
    NSPoint toValue(NSPoint viewPoint) const;
    NSPoint toDisplay(NSPoint valuePoint) const;
    void showValue(NSPoint v);
    void adjustCursorWithEvent(NSEvent& e);
    void dragPointsLoop(NSEvent& e);
    void dragSelectLoop(NSEvent& e);
    void nameUndo(const std::string& name);
    void drawProbeLine(ComQuenlarFxCGRCurve& active);

    NSCursor::Ref currCursor_;
    NSPoint dragSelectStart_{}, dragSelectEnd_{};
    bool dragPoints_ = false, dragSelect_ = false, showActiveOnly_ = false;
    std::string activeKey_;
    ComQuenlarFxCGRCurveViewDelegate* delegate_ = nullptr;
    NSTextField* label_ = nullptr;
    NSColor::Ref backgroundColor_ = NSColor::colorWithCalibratedWhite(0.06, 1);
    std::map<std::string, double> probeValues_;
};
