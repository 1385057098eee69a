/*
 * Draws the curves its delegate supplies and turns mouse and key input into changes to them.
 * Positions are mapped between the active curve's value rectangle and the inset plot, so drawing,
 * hit tests and drags share one scale. Changes to points are made on a copy, which goes to the
 * delegate through setCurve and gets an undo name, while the previous curve keeps its points. A
 * press picks a mode, the first drag event enters that mode's own event loop, and mouseUp ends it.
 */
#include "grading/CGRCurveView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "appkit/NSApplication.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSFont.h"
#include "appkit/NSWindow.h"

namespace {

// Margin around the plot. A selected handle is 9 wide and reaches 4.5 past the plot's edge, so
// without the margin it would be cut off at the view's border.
constexpr double kInset = 5;

// The curve's own alpha is ignored; the caller's value is what dims inactive curves.
NSColor::Ref curveColor(const ComQuenlarFxCGRCurve& c, double alpha) {
    const CGRColor k = c.color();
    return NSColor::colorWithCalibratedRed(k.red, k.green, k.blue, alpha);
}

std::string formatPair(double x, double y) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f, %.3f", x, y);
    return buf;
}

CGRPoint display(CGRPoint v, const NSRect& valueBounds, const NSRect& bounds) {
    return ComQuenlarFxCGRCurve::valueToDisplayPoint(v, valueBounds, bounds);
}

}  // namespace

// ---- curve drawing ---------------------------------------------------------------------------

namespace cgrdraw {

void drawBackgroundToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect&, bool active) {
    // Plain curves have no background of their own; their adjustment draws one over the plot.
    if (ComQuenlarFxCGRCurveDelegate* d = curve.delegate()) d->drawBackgroundForCurve(curve, active, bounds);
}

void drawRangeFrameToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds, bool active) {
    const NSRect r = curve.valueRangeBounds();
    const CGRPoint a = display(r.origin, valueBounds, bounds);
    const CGRPoint b = display({r.origin.x + r.size.width, r.origin.y + r.size.height}, valueBounds, bounds);
    // Two opposite corners are mapped, so the frame follows the value rectangle in use. It can lie
    // inside the plot or reach beyond it, where the clip set in drawRect cuts it off.
    auto frame = NSBezierPath::bezierPathWithRect(fnd::makeRect(a.x, a.y, b.x - a.x, b.y - a.y));
    frame->setLineWidth(1);
    NSColor::colorWithCalibratedWhite(active ? 0.35 : 0.2, 1)->setStroke();
    frame->stroke();
}

void drawGridToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds, bool active) {
    auto grid = NSBezierPath::bezierPath();
    if (curve.xGrid())
        for (double x : *curve.xGrid()) {
            // Rounding down and adding a half centres the one-unit line on a pixel column, which
            // keeps it sharp: 37.8 becomes 37.5 and covers 37 to 38.
            const double dx = std::floor(display({x, 0}, valueBounds, bounds).x) + 0.5;
            grid->moveToPoint({dx, bounds.origin.y});
            grid->lineToPoint({dx, bounds.origin.y + bounds.size.height});
        }
    if (curve.yGrid())
        for (double y : *curve.yGrid()) {
            const double dy = std::floor(display({0, y}, valueBounds, bounds).y) + 0.5;
            grid->moveToPoint({bounds.origin.x, dy});
            grid->lineToPoint({bounds.origin.x + bounds.size.width, dy});
        }
    grid->setLineWidth(1);
    NSColor::colorWithCalibratedWhite(0.3, active ? 1 : 0.5)->setStroke();
    grid->stroke();
}

void drawCurveToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds, bool active) {
    const std::vector<CGRPoint> line = curve.curvePolylineForValueBounds(valueBounds, bounds);
    if (line.size() < 2) return;
    auto path = NSBezierPath::bezierPath();
    path->moveToPoint(line.front());
    for (std::size_t i = 1; i < line.size(); ++i) path->lineToPoint(line[i]);
    path->setLineWidth(active ? 1.5 : 1);
    curveColor(curve, active ? 1 : 0.45)->setStroke();
    path->stroke();
}

// One path with a circle for each handle. Reversed circles wind against the rectangle they are
// appended to, so under the nonzero winding rule they become holes in it. The diameters must match
// those in drawHandlesToBounds, or the active line would stop short of its handles or run into
// them.
NSBezierPath::Ref handlesPathWithBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds,
                                        bool reverse) {
    auto path = NSBezierPath::bezierPath();
    for (const auto& p : curve.points()) {
        const CGRPoint c = display(p->point(), valueBounds, bounds);
        const double d = p->selected() ? 9 : 8;
        auto circle = NSBezierPath::bezierPathWithOvalInRect(fnd::makeRect(c.x - d / 2, c.y - d / 2, d, d));
        path->appendBezierPath(reverse ? *circle->bezierPathByReversingPath() : *circle);
    }
    return path;
}

void drawHandlesToBounds(ComQuenlarFxCGRCurve& curve, const NSRect& bounds, const NSRect& valueBounds) {
    for (const auto& p : curve.points()) {
        const CGRPoint c = display(p->point(), valueBounds, bounds);
        const double d = p->selected() ? 9 : 8;
        auto circle = NSBezierPath::bezierPathWithOvalInRect(fnd::makeRect(c.x - d / 2, c.y - d / 2, d, d));
        if (p->selected()) curveColor(curve, 1)->setFill();
        circle->fill();  // unselected handles take the current fill (the plot's background)
        curveColor(curve, 1)->setStroke();
        circle->setLineWidth(1);
        circle->stroke();
    }
}

}  // namespace cgrdraw

// ---- the view --------------------------------------------------------------------------------

void ComQuenlarFxCGRCurveView::awakeFromNib() {
    // A window sends no mouse-moved events unless asked, and mouseMoved drives both the cursor and
    // the value label.
    if (NSWindow* w = window()) w->setAcceptsMouseMovedEvents(true);
    // drawRect uses this colour without a null test, so it has to be set before the first draw.
    backgroundColor_ = NSColor::colorWithCalibratedWhite(0.06, 1);
    updateToolTips();
}

void ComQuenlarFxCGRCurveView::setDelegate(ComQuenlarFxCGRCurveViewDelegate* d) {
    delegate_ = d;
    updateToolTips();
}

// The old tips go first, or each new delegate would add its set on top of the last one's.
void ComQuenlarFxCGRCurveView::updateToolTips() {
    removeAllToolTips();
    if (delegate_) delegate_->addToolTipsForView(this);
}

void ComQuenlarFxCGRCurveView::setActiveCurveChannelKey(const std::string& key) {
    activeKey_ = key;
    if (NSWindow* w = window()) w->invalidateCursorRectsForView(this);
    setNeedsDisplay(true);
}

// Asks the delegate each time and keeps no pointer, because an edit replaces the curve object. The
// result is null without a delegate and can be null with one, so callers test it.
CGRCurvePtr ComQuenlarFxCGRCurveView::activeCurve() const {
    return delegate_ ? delegate_->curveForChannelKey(activeKey_) : nullptr;
}

std::vector<CGRCurvePtr> ComQuenlarFxCGRCurveView::curves() const {
    return delegate_ ? delegate_->curvesArray() : std::vector<CGRCurvePtr>{};
}

void ComQuenlarFxCGRCurveView::setShowActiveOnly(bool on) {
    showActiveOnly_ = on;
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRCurveView::setBackgroundColor(NSColor::Ref c) {
    backgroundColor_ = std::move(c);
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRCurveView::setProbeValues(std::map<std::string, double> values) {
    probeValues_ = std::move(values);
    setNeedsDisplay(true);
}

// Takes the margin off each side, rounds to whole units and then shifts by half a unit so that the
// one-unit border falls on full pixels. Bounds of 200 by 100 at 0,0 give a plot of 190 by 90 at
// 4.5,4.5.
NSRect ComQuenlarFxCGRCurveView::profileBounds() const {
    NSRect r = NSIntegralRect(fnd::makeRect(bounds().origin.x + kInset, bounds().origin.y + kInset,
                                                 bounds().size.width - 2 * kInset, bounds().size.height - 2 * kInset));
    r.origin.x -= 0.5;
    r.origin.y -= 0.5;
    return r;
}

// With no active curve the unit square is used, so the conversions still have a rectangle with a
// size to divide by.
NSRect ComQuenlarFxCGRCurveView::valueClipBounds() const {
    CGRCurvePtr c = activeCurve();
    return c ? c->valueClipBounds() : fnd::makeRect(0, 0, 1, 1);
}

NSPoint ComQuenlarFxCGRCurveView::toValue(NSPoint p) const {
    return ComQuenlarFxCGRCurve::displayToValuePoint(p, valueClipBounds(), profileBounds());
}

NSPoint ComQuenlarFxCGRCurveView::toDisplay(NSPoint v) const {
    return ComQuenlarFxCGRCurve::valueToDisplayPoint(v, valueClipBounds(), profileBounds());
}

void ComQuenlarFxCGRCurveView::showValue(NSPoint v) {
    if (label_) label_->setStringValue(formatPair(v.x, v.y));
}

void ComQuenlarFxCGRCurveView::nameUndo(const std::string& name) {
    if (delegate_)
        if (fnd::UndoManager* um = delegate_->undoManager()) um->setActionName(name);
}

void ComQuenlarFxCGRCurveView::selectAll() {
    if (CGRCurvePtr c = activeCurve()) c->selectAll(true);
    setNeedsDisplay(true);
}

// ---- drawing ---------------------------------------------------------------------------------

void ComQuenlarFxCGRCurveView::drawProbeLine(ComQuenlarFxCGRCurve& active) {
    const NSRect plot = profileBounds();
    // delegate_ is used untested because drawRect returns early without one.
    for (const auto& key : delegate_->channelKeys()) {
        auto it = probeValues_.find(key);
        // A channel is passed over if it has no probe value or belongs to another curve, so probes
        // of inactive curves stay hidden.
        if (it == probeValues_.end() || delegate_->curveForChannelKey(key).get() != &active) continue;
        const double x = std::floor(toDisplay({it->second, 0}).x);
        auto line = NSBezierPath::bezierPath();
        line->moveToPoint({x, std::floor(plot.origin.y)});
        line->lineToPoint({x, std::floor(plot.origin.y + plot.size.height)});
        const double dash[2] = {2, 2};
        line->setLineDash(dash, 2, 0);
        line->setLineWidth(1);
        curveColor(active, 1)->setStroke();
        line->stroke();
    }
}

// The order of painting decides what covers what: backgrounds, grids, inactive curves, border,
// active curve, selection band, and the active handles on top. Inactive curves are each mapped
// through their own clip bounds, so curves with different value ranges fill the same plot.
void ComQuenlarFxCGRCurveView::drawRect(const NSRect&) {
    if (!delegate_) return;
    const NSRect plot = profileBounds();
    const NSRect values = valueClipBounds();
    CGRCurvePtr active = activeCurve();
    std::vector<CGRCurvePtr> others;
    for (const auto& c : curves())
        if (c && c != active) others.push_back(c);

    NSGraphicsContext::saveGraphicsState();
    // One unit larger than the plot on every side, because the border stroke is centred on the
    // edge and its outer half would otherwise be cut.
    NSRectClip(fnd::makeRect(plot.origin.x - 1, plot.origin.y - 1, plot.size.width + 2, plot.size.height + 2));
    backgroundColor_->setFill();
    NSBezierPath::fillRect(plot);
    if (showActiveOnly_) {
        if (active) {
            cgrdraw::drawBackgroundToBounds(*active, plot, values, true);
            cgrdraw::drawRangeFrameToBounds(*active, plot, values, true);
            cgrdraw::drawGridToBounds(*active, plot, values, true);
            drawProbeLine(*active);
        }
    } else {
        for (const auto& c : others) cgrdraw::drawBackgroundToBounds(*c, plot, c->valueClipBounds(), false);
        if (active) cgrdraw::drawBackgroundToBounds(*active, plot, values, true);
        for (const auto& c : others) cgrdraw::drawGridToBounds(*c, plot, c->valueClipBounds(), false);
        if (active) {
            cgrdraw::drawRangeFrameToBounds(*active, plot, values, true);
            cgrdraw::drawGridToBounds(*active, plot, values, true);
            drawProbeLine(*active);
        }
        for (const auto& c : others) cgrdraw::drawCurveToBounds(*c, plot, c->valueClipBounds(), false);
    }
    NSColor::colorWithCalibratedWhite(0.3, 1)->setStroke();
    NSBezierPath::strokeRect(plot);
    if (active) {
        // The active line stops at its handles.
        auto clip = NSBezierPath::bezierPathWithRect(plot);
        clip->appendBezierPath(*cgrdraw::handlesPathWithBounds(*active, plot, values, true));
        // This narrows the clip further and cannot be undone except by restoring the graphics
        // state, so the active curve is the last thing drawn before that.
        clip->addClip();
        cgrdraw::drawCurveToBounds(*active, plot, values, true);
    }
    NSGraphicsContext::restoreGraphicsState();

    // The corners are kept in value coordinates. When no selection is going on both are 0,0, so
    // the band has no size and is skipped below.
    const NSPoint a = toDisplay(dragSelectStart_), b = toDisplay(dragSelectEnd_);
    // The drag may run in either direction, so the smaller coordinate becomes the origin and the
    // difference loses its sign.
    NSRect band = NSIntegralRect(fnd::makeRect(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x),
                                                    std::abs(b.y - a.y)));
    band.origin.x += 0.5;
    band.origin.y += 0.5;
    if (band.size.width > 0 && band.size.height > 0) {
        NSGraphicsContext::saveGraphicsState();
        NSRectClip(plot);
        NSColor::selectedTextBackgroundColor()->colorWithAlphaComponent(0.6)->setFill();
        NSBezierPath::fillRect(band);
        NSColor::grayColor()->colorWithAlphaComponent(0.6)->setStroke();
        NSBezierPath::strokeRect(band);
        NSGraphicsContext::restoreGraphicsState();
    }
    // Drawn after the clip has been lifted, so a handle on the plot's edge shows whole.
    if (active) {
        backgroundColor_->setFill();
        cgrdraw::drawHandlesToBounds(*active, plot, values);
    }
}

// ---- mouse and keys --------------------------------------------------------------------------

void ComQuenlarFxCGRCurveView::adjustCursorWithEvent(NSEvent& e) {
    CGRCurvePtr c = activeCurve();
    NSCursor::Ref cursor;
    if (c) {
        const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
        switch (c->cursorAtLocation(p, valueClipBounds(), profileBounds())) {
            case CGRCurveCursor::Crosshair: cursor = NSCursor::crosshairCursor(); break;
            case CGRCurveCursor::Add: cursor = ComQuenlarFxCGRCurve::addCursor(); break;
            case CGRCurveCursor::None: break;
        }
    }
    // The view keeps at most one cursor of its own on the cursor stack, each push matched by one
    // pop. Without this early return every mouse move would push again. It needs the same object
    // back for the same cursor each time, which is why addCursor holds its cursor in a static.
    if (cursor == currCursor_) return;
    if (currCursor_) NSCursor::popCursor();
    currCursor_ = cursor;
    if (currCursor_) currCursor_->push();
}

void ComQuenlarFxCGRCurveView::mouseMoved(NSEvent& e) {
    adjustCursorWithEvent(e);
    CGRCurvePtr c = activeCurve();
    if (!c) return;
    const NSPoint v = toValue(convertPointFromView(e.locationInWindow(), nullptr));
    // Shows the curve's value at the mouse's x, not the height of the mouse itself.
    showValue({v.x, c->valueAtX(v.x)});
}

void ComQuenlarFxCGRCurveView::mouseExited(NSEvent&) {
    if (currCursor_) NSCursor::popCursor();
    // Without the reset the next cursor change would pop a second time and take a cursor that is
    // not the view's.
    currCursor_.reset();
    if (label_) label_->setStringValue("");
}

// The order of tests decides what a press does. A handle or the active line starts a point drag,
// the line of another visible curve makes that curve active, and anything else starts a selection
// band.
void ComQuenlarFxCGRCurveView::mouseDown(NSEvent& e) {
    CGRCurvePtr c = activeCurve();
    if (!delegate_) return;
    const NSPoint loc = convertPointFromView(e.locationInWindow(), nullptr);
    const NSRect values = valueClipBounds(), plot = profileBounds();
    if (c) {
        c->setChangeCount(0);
        CGRCurvePointPtr hit = c->curvePointHitAtLocation(loc, values, plot);
        // Command toggles one point and leaves the others alone. Without it, pressing a point that
        // is already selected keeps the whole selection, so a group can be dragged by any of its
        // members.
        if (e.modifierFlags() & NSEventModifierFlagCommand) {
            if (hit) hit->setSelected(!hit->selected());
        } else {
            if (!hit || !hit->selected()) c->selectAll(false);
            if (hit) hit->setSelected(true);
        }
        if (!hit && c->curvePathHitAtLocation(loc, values, plot)) {
            // A click on the active line adds a point there, selected, ready to be dragged.
            const double x = toValue(loc).x;
            CGRCurvePtr copy = c->copyCurve();
            // y is read from the curve, not from the mouse, since a hit may be almost 2 units off
            // the line and the curve would jump to the pointer.
            CGRCurvePointPtr added = ComQuenlarFxCGRCurvePoint::curvePointWithPoint({x, c->valueAtX(x)});
            added->setSelected(true);
            // The new point is not in the copy yet, so it keeps the selection it was just given
            // while the others lose theirs.
            copy->selectAll(false);
            // Fails if another point already has this x. hit then stays null and the press goes on
            // to the tests below.
            if (copy->addPoint(added)) {
                delegate_->setCurve(copy);
                nameUndo("add Point");
                hit = added;
            }
        }
        if (hit) {
            showValue(hit->point());
            dragPoints_ = true;
            setNeedsDisplay(true);
            return;
        }
    }
    // Curves that are not shown cannot be picked. The others are tested in their own clip bounds,
    // the same mapping they are drawn with.
    if (!showActiveOnly_) {
        for (const auto& other : delegate_->curvesArray()) {
            if (!other || other == c) continue;
            if (other->curvePathHitAtLocation(loc, other->valueClipBounds(), plot)) {
                delegate_->setActiveChannelKey(other->channelKey());
                setNeedsDisplay(true);
                return;
            }
        }
    }
    dragSelect_ = true;
    dragSelectStart_ = dragSelectEnd_ = toValue(loc);
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRCurveView::mouseDragged(NSEvent& e) {
    // Each loop fetches the further events itself until the button goes up, so this normally runs
    // once per press. The release is taken off the queue there too, which is why the loops call
    // mouseUp themselves.
    if (dragPoints_) dragPointsLoop(e);
    else if (dragSelect_) dragSelectLoop(e);
    if (NSWindow* w = window()) w->invalidateCursorRectsForView(this);
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRCurveView::dragSelectLoop(NSEvent& first) {
    NSCursor::crosshairCursor()->push();
    // The first event has already left the queue, so the loop begins with it instead of waiting
    // for the next.
    NSEvent::Ref ev = std::static_pointer_cast<NSEvent>(first.shared_from_this());
    while (ev) {
        if (ev->type() == NSEventTypeLeftMouseUp) {
            // The loop's own cursor has to come off before mouseUp, because that adjusts the
            // view's cursor and would otherwise pop the wrong one.
            NSCursor::popCursor();
            mouseUp(*ev);
            return;
        }
        dragSelectEnd_ = toValue(convertPointFromView(ev->locationInWindow(), nullptr));
        if (CGRCurvePtr c = activeCurve()) {
            const NSRect r = fnd::makeRect(std::min(dragSelectStart_.x, dragSelectEnd_.x),
                                           std::min(dragSelectStart_.y, dragSelectEnd_.y),
                                           std::abs(dragSelectEnd_.x - dragSelectStart_.x),
                                           std::abs(dragSelectEnd_.y - dragSelectStart_.y));
            const std::vector<CGRCurvePointPtr> inside = c->pointsInValueBounds(r);
            // The selection is worked out afresh from the whole band on each event, so points the
            // band has left again are let go.
            c->selectAll(false);
            for (const auto& p : inside) p->setSelected(true);
        }
        setNeedsDisplay(true);
        // Waits without a timeout. Only drags, the release and periodic events match the mask;
        // everything else stays queued until the gesture is over.
        ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp | NSEventMaskPeriodic,
                                            NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    }
    NSCursor::popCursor();
}

void ComQuenlarFxCGRCurveView::dragPointsLoop(NSEvent& first) {
    CGRCurvePtr active = activeCurve();
    if (!active) return;
    CGRCurvePtr copy = active->copyCurve();
    // These are the copy's points, not those of the active curve, so moving them leaves the
    // earlier curve as it was.
    const std::vector<CGRCurvePointPtr> selected = copy->selectedPoints();
    if (selected.empty()) return;
    // The whole drag is one undo step: the copy is installed once, then moved in place.
    delegate_->setCurve(copy);
    nameUndo("move Point(s)");
    NSCursor::crosshairCursor()->push();
    NSPoint anchor = toValue(convertPointFromView(first.locationInWindow(), nullptr));
    NSEvent::Ref ev = std::static_pointer_cast<NSEvent>(first.shared_from_this());
    bool firstEvent = true;
    while (ev) {
        if (ev->type() == NSEventTypeLeftMouseUp) break;
        // The first event has only set the anchor and would give a movement of zero. Periodic
        // events carry no movement and are passed over as well.
        if (ev->type() == NSEventTypeLeftMouseDragged && !firstEvent) {
            const NSPoint p = toValue(convertPointFromView(ev->locationInWindow(), nullptr));
            const NSEventModifierFlags f = ev->modifierFlags();
            // Command blocks movement in x and Control blocks it in y, while Option cuts it to a
            // tenth for fine work.
            CGRPoint requested{(f & NSEventModifierFlagCommand) ? 0 : p.x - anchor.x,
                               (f & NSEventModifierFlagControl) ? 0 : p.y - anchor.y};
            if (f & NSEventModifierFlagOption) requested = {requested.x * 0.1, requested.y * 0.1};
            // The batch gives the delegate one change per mouse event, however many points move.
            // The limit has to be worked out before the first setPoint, because it is measured
            // from where the points are now.
            copy->beginEditing();
            const CGRPoint limited = copy->tryMovePoints(selected, requested);
            for (const auto& sp : selected) sp->setPoint({sp->point().x + limited.x, sp->point().y + limited.y});
            copy->endEditing();
            if (selected.size() == 1) showValue(selected.front()->point());
            // The anchor is set back by what was refused, so the point waits for the pointer to
            // return. With the pointer at 0.9, 0.3 requested and 0.1 allowed, the anchor becomes
            // 0.7, and the point starts back only once the pointer is below 0.7. If nothing was
            // refused, the anchor is simply the pointer.
            anchor = {p.x + (limited.x - requested.x), p.y + (limited.y - requested.y)};
            setNeedsDisplay(true);
        }
        firstEvent = false;
        ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp | NSEventMaskPeriodic,
                                            NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    }
    NSCursor::popCursor();
    if (NSWindow* w = window()) w->invalidateCursorRectsForView(this);
    if (ev) mouseUp(*ev);
}

// Ends either mode, whether reached from a drag loop or from a click without a drag. Both band
// corners return to 0,0, which drawRect treats as no band.
void ComQuenlarFxCGRCurveView::mouseUp(NSEvent& e) {
    dragPoints_ = dragSelect_ = false;
    dragSelectStart_ = dragSelectEnd_ = NSPoint{0, 0};
    if (label_) label_->setStringValue("");
    adjustCursorWithEvent(e);
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRCurveView::keyDown(NSEvent& e) {
    const std::string& chars = e.charactersIgnoringModifiers();
    // 127 is the delete character that AppKit reports for the backspace key. Other keys go on to
    // the base class.
    if (!chars.empty() && static_cast<unsigned char>(chars[0]) == 127) {
        doDeleteSelectedCurvePoints();
        return;
    }
    NSView::keyDown(e);
}

// removePoints makes the decision on the copy: if nothing is selected or too few points would
// remain, it refuses, the copy is thrown away and a beep is the only effect.
void ComQuenlarFxCGRCurveView::doDeleteSelectedCurvePoints() {
    CGRCurvePtr c = activeCurve();
    if (!c || !delegate_) return NSBeep();
    CGRCurvePtr copy = c->copyCurve();
    if (!copy->removePoints(copy->selectedPoints())) return NSBeep();
    delegate_->setCurve(copy);
    nameUndo("delete Point(s)");
}

// The curve comes from the context menu and need not be the active one, so its channel is made
// active at the end.
void ComQuenlarFxCGRCurveView::doResetCurveToDefault(const CGRCurvePtr& curve) {
    if (!curve || !delegate_) return;
    CGRCurvePtr copy = curve->copyCurve();
    copy->resetToDefault();
    delegate_->setCurve(copy);
    nameUndo("Reset '" + curve->title() + "' Curve");
    delegate_->setActiveChannelKey(curve->channelKey());
}

void ComQuenlarFxCGRCurveView::doAllCurvesResetToDefault() {
    if (!delegate_) return;
    // The loop runs over its own list, because setCurve may replace the delegate's curves on the
    // way.
    std::vector<CGRCurvePtr> all = curves();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (!*it) continue;
        CGRCurvePtr copy = (*it)->copyCurve();
        copy->resetToDefault();
        delegate_->setCurve(copy);
    }
    nameUndo("Reset all Curves");
}

std::shared_ptr<NSMenu> ComQuenlarFxCGRCurveView::menuForEvent(NSEvent&) {
    auto menu = std::make_shared<NSMenu>("Context Menu");
    // AppKit would otherwise decide by itself which items are enabled and override the setEnabled
    // below.
    menu->setAutoenablesItems(false);
    menu->setFont(NSFont::menuFontOfSize(NSFont::smallSystemFontSize()));
    CGRCurvePtr active = activeCurve();
    const std::string title = active ? active->title() : std::string();
    auto del = menu->addItemWithTitle("Delete Selected Points in '" + title + "' Curve", "doDeleteSelectedCurvePoints:", "");
    del->setTarget(this);
    setActionHandler("doDeleteSelectedCurvePoints:", [this](NSObject*) { doDeleteSelectedCurvePoints(); });
    const std::size_t selectedCount = active ? active->selectedPoints().size() : 0;
    const std::size_t minimum = active && active->interpolator() ? active->interpolator()->minSampleCount() : 2;
    // Applies the same limit as removePoints, so the item is offered only when the delete would go
    // through. With five points, three selected and a minimum of two, 5 - 3 = 2 is just enough.
    // The selected points are a subset, so the subtraction cannot go below zero.
    del->setEnabled(active && selectedCount > 0 && active->points().size() - selectedCount >= minimum);
    menu->addItem(NSMenuItem::separatorItem());
    for (const auto& c : curves()) {
        if (!c) continue;
        auto item = menu->addItemWithTitle("Reset '" + c->title() + "' Curve", "doResetCurveToDefault:", "");
        item->setTarget(this);
        // The item carries its curve, so a single handler can serve all the reset items.
        item->setRepresentedObject(fnd::Value(std::static_pointer_cast<fnd::Object>(c)));
        if (c == active) item->setState(NSControlStateValueOn);
    }
    // If the item holds no curve the cast gives null, which doResetCurveToDefault ignores.
    setActionHandler("doResetCurveToDefault:", [this](NSObject* sender) {
        if (auto* item = dynamic_cast<NSMenuItem*>(sender))
            doResetCurveToDefault(item->representedObject().objectAs<ComQuenlarFxCGRCurve>());
    });
    menu->addItem(NSMenuItem::separatorItem());
    auto all = menu->addItemWithTitle("Reset All Curves", "doAllCurvesResetToDefault", "");
    all->setTarget(this);
    setActionHandler("doAllCurvesResetToDefault", [this](NSObject*) { doAllCurvesResetToDefault(); });
    return menu;
}
