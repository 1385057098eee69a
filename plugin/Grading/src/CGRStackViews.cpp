/*
 * Draws and handles input for the grading panel: its window, the effects table, the mix cell, a
 * button that opens a menu, and two decorated container views. Key presses are offered to a
 * delegate or to the main window before AppKit's default handling. A mix drag runs through start,
 * continue and stop in that order, with didChangeValue_ telling the later steps whether the effect
 * was touched. After a text edit the window itself hands focus back to the table, while the
 * parameter pane only posts a notification asking for a reset.
 */
#include "grading/CGRStackViews.h"

#include <cmath>
#include <cstdint>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSFont.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

// ---- panel --------------------------------------------------------------------------------------

void ComQuenlarFxCGRWindow::keyDown(NSEvent& e) {
    const std::string& c = e.charactersIgnoringModifiers();
    if (!c.empty() && c[0] == ' ') {
        NSWindow* main = NSApp()->mainWindow();
        // When the panel is itself the main window, forwarding would call this method again
        // without end, so the key takes the normal path.
        if (main && main != this) {
            main->keyDown(e);
            return;
        }
    }
    NSPanel::keyDown(e);
}

void ComQuenlarFxCGRWindow::endEditingFor(NSObject* object) {
    NSPanel::endEditingFor(object);
    // The reset runs 0.1 s later, when the panel may already be gone; the weak reference lets the
    // callback skip a destroyed panel. The delay also gives another edit in the same control time
    // to begin, which tryResetFirstResponder checks for.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::RunLoop::main().performSelector(
        this, "tryResetFirstResponder:",
        [weak, this, object] {
            if (weak.lock()) tryResetFirstResponder(object);
        },
        0.1);
}

void ComQuenlarFxCGRWindow::tryResetFirstResponder(NSObject* object) {
    auto* control = dynamic_cast<NSControl*>(object);
    // A control that has a current editor is being edited again, so it keeps the focus. Objects
    // that are not controls are ignored.
    if (control && !control->currentEditor() && effectsTable_) makeFirstResponder(effectsTable_);
}

// ---- stack table --------------------------------------------------------------------------------

void ComQuenlarFxCGREffectsTableView::highlightSelectionInClipRect(const NSRect& clip) {
    // The blue highlight needs both a key window and this table as first responder; otherwise
    // selected rows are grey.
    const bool focused = window() && window()->isKeyWindow() && window()->firstResponder() == this;
    (focused ? NSColor::colorWithSRGBRed(0.22, 0.25, 0.51, 1) : NSColor::colorWithSRGBRed(0.31, 0.31, 0.31, 1))
        ->setFill();
    const auto [first, count] = rowsInRect(clip);
    for (NSInteger row = first; row < first + count; ++row)
        if (isRowSelected(row)) NSBezierPath::fillRect(rectOfRow(row));
}

bool ComQuenlarFxCGREffectsTableView::canDragRowsWithIndexes(const NSIndexSet&, NSPoint p) {
    const NSInteger col = columnAtPoint(p);
    // Drags that begin in the mix column must reach the cell's tracking and change the value, so
    // they never start a row drag. A point outside the columns gives -1 and leaves row dragging
    // allowed.
    return !(col >= 0 && tableColumns()[std::size_t(col)]->identifier() == "mix");
}

std::shared_ptr<NSMenu> ComQuenlarFxCGREffectsTableView::menuForEvent(NSEvent& e) {
    if (!tableDelegate_) return nullptr;
    const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
    const NSInteger col = columnAtPoint(p), row = rowAtPoint(p);
    NSTableColumn* column = col >= 0 ? tableColumns()[std::size_t(col)].get() : nullptr;
    // The row is passed only together with a column; a click beyond the last column reports row -1
    // even if it is level with a row.
    return tableDelegate_->contextMenuForEvent(e, this, column, column ? row : -1);
}

void ComQuenlarFxCGREffectsTableView::keyDown(NSEvent& e) {
    // A true result from the delegate means the key was consumed, so the table must not act on it
    // as well.
    if (tableDelegate_ && tableDelegate_->keyDown(e, this)) return;
    NSTableView::keyDown(e);
}

// ---- mix cell -----------------------------------------------------------------------------------

namespace {
// The event number of the mouse-up that ended the last drag which changed a mix (shared by all mix
// cells). Each event here has its own number, so the mouse-up itself is recorded, at the end of the
// drag, rather than the number of the last drag event.
std::int64_t gTrackingEventNumber = -1;

double wholePercents(double v) {
    const double n = v / 0.01, r = std::round(n);
    // Division by 0.01 can land just under a whole number, so near-whole results are rounded and
    // the rest truncated: 28.99999 becomes 29, while 43.5 becomes 43 and yields 0.43.
    return (std::abs(n - r) < 1e-4 ? r : std::trunc(n)) * 0.01;
}
}  // namespace

bool ComQuenlarFxCGREffectMixCell::wasTracking() {
    NSEvent::Ref e = NSApp()->currentEvent();
    // Holds only while the current event is the very mouse-up that stopTracking recorded, so the
    // end of a drag can be told from a plain click. The test for >= 0 rules out the initial -1.
    return e && e->type() == NSEventTypeLeftMouseUp && gTrackingEventNumber >= 0 &&
           e->eventNumber() == gTrackingEventNumber;
}

NSCursor::Ref ComQuenlarFxCGREffectMixCell::cursorForValue(double mix) {
    if (mix <= 0) return NSCursor::resizeUpCursor();
    // The tolerance treats a value a rounding error below 1 as full, where the mix can only go
    // down.
    if (mix >= 0.9999) return NSCursor::resizeDownCursor();
    return NSCursor::resizeUpDownCursor();
}

std::string ComQuenlarFxCGREffectMixCell::mixText(double mix) {
    // Adding 0.1 before floor absorbs rounding error without rounding up real fractions: 28.9999
    // shows as 29%, but 99.5 stays at 99%.
    return cgr::format("%d%%", int(std::floor(mix * 100 + 0.1)));
}

void ComQuenlarFxCGREffectMixCell::drawWithFrame(const NSRect& frame, NSView* view) {
    const double mix = effect_ ? effect_->mix() : doubleValue();
    // The cell's value and colour are swapped for the drawing only and put back afterwards;
    // otherwise the cell would keep the percent text in place of its number.
    const fnd::Value plain = objectValue();
    auto color = textColor();
    setObjectValue(mixText(mix));
    if (int(std::floor(mix * 100 + 0.1)) == 100) setTextColor(NSColor::darkGrayColor());
    NSTextFieldCell::drawWithFrame(frame, view);
    setTextColor(color);
    setObjectValue(plain);
}

bool ComQuenlarFxCGREffectMixCell::trackMouse(NSEvent& e, const NSRect& frame, NSView* view, bool untilMouseUp) {
    // Calls NSCell directly, passing over any NSTextFieldCell override, so that the start,
    // continue and stop hooks below drive the drag.
    return NSCell::trackMouse(e, frame, view, untilMouseUp);
}

bool ComQuenlarFxCGREffectMixCell::startTrackingAt(NSPoint, NSView*) {
    didChangeValue_ = false;
    hover_.show(cursorForValue(effect_ ? effect_->mix() : 0));
    return true;
}

bool ComQuenlarFxCGREffectMixCell::continueTracking(NSPoint last, NSPoint current, NSView*) {
    if (!effect_) return true;
    const double m = effect_->mix();
    // Each point of vertical movement is worth half a percent: from 0.50, a difference of 10
    // points gives 0.55.
    double v = wholePercents(m + (last.y - current.y) * 0.005);
    v = std::fmin(std::fmax(v, 0.0), 1.0);
    // Leaving before tracking is opened means a click or a movement too small to matter neither
    // touches the effect nor names an undo action.
    if (v == m) return true;
    if (!didChangeValue_) {
        // Tracking must be opened before the first write and only once per drag; stopTracking
        // closes it under the same flag.
        effect_->startTrackingParameter("mix");
        didChangeValue_ = true;
    }
    effect_->setValueForKey(fnd::Value(v), std::string("mix"));
    hover_.show(cursorForValue(v));
    return true;
}

void ComQuenlarFxCGREffectMixCell::stopTracking(NSPoint, NSPoint, NSView*, bool) {
    if (didChangeValue_ && effect_) {
        effect_->endTrackingParameter("mix");
        if (fnd::UndoManager* um = effect_->undoManager())
            um->setActionName(cgr::format("Change Mix for '%s' to %d%%", effect_->title().value_or("").c_str(),
                                          int(effect_->mix() * 100)));
        if (NSEvent::Ref up = NSApp()->currentEvent(); up && up->type() == NSEventTypeLeftMouseUp)
            gTrackingEventNumber = up->eventNumber();
    }
    hover_.clear();
}

// ---- menu button --------------------------------------------------------------------------------

void ComQuenlarFxCGRMenuButton::mouseDown(NSEvent& e) {
    std::shared_ptr<NSMenu> menu = delegate_ ? delegate_->menuForEvent(&e, this) : nullptr;
    highlight(true);
    // The pop-up call returns only when the menu has closed, so the button stays highlighted for
    // as long as the menu is open.
    if (menu) NSMenu::popUpContextMenu(menu, e, this);
    highlight(false);
}

bool ComQuenlarFxCGRMenuButton::performKeyEquivalent(NSEvent& e) {
    // The menu is fetched without being shown so that its shortcuts work while it is closed.
    // Returning false lets the key be offered elsewhere.
    std::shared_ptr<NSMenu> menu = delegate_ ? delegate_->menuForEvent(&e, this) : nullptr;
    if (!menu || !menu->performKeyEquivalent(e)) return false;
    highlight(true);
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::RunLoop::main().performSelector(
        this, "_performHighlight:",
        [weak, this] {
            if (weak.lock()) highlight(false);
        },
        0.2);
    return true;
}

void ComQuenlarFxCGRMenuButton::drawRect(const NSRect& r) {
    NSButton::drawRect(r);
    const NSRect b = cell()->titleRectForBounds(bounds());
    const double cx = b.maxX() + 1, by = b.maxY() - 5;
    auto triangle = NSBezierPath::bezierPath();
    triangle->moveToPoint({cx - 3, by - 3});
    triangle->lineToPoint({cx + 3, by - 3});
    // The tip has the largest y, so the triangle points down in a flipped view.
    triangle->lineToPoint({cx, by + 0.75});
    triangle->closePath();
    NSColor::colorWithCalibratedWhite(1, isEnabled() ? 1 : 0.4)->setFill();
    triangle->fill();
}

// ---- parameter pane -----------------------------------------------------------------------------

void ComQuenlarFxCGRParameterContainerView::setBackString(const std::string& s) {
    backString_ = s;
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRParameterContainerView::drawRect(const NSRect&) {
    const NSRect b = bounds();
    ComQuenlarFxCGRUtils::panelBoundsLineColor()->setStroke();
    // The half-point offset centres a one-point line on a single pixel row instead of spreading it
    // over two.
    NSBezierPath::strokeLineFromPoint({b.minX(), b.maxY() - 0.5}, {b.maxX(), b.maxY() - 0.5});
    if (backString_.empty()) return;
    NSStringAttributes a;
    a.font = NSFont::fontWithName("Geneva", 24);
    // Geneva may not be installed; the system font at the same size takes its place.
    if (!a.font) a.font = NSFont::systemFontOfSize(24);
    a.foregroundColor = NSColor::colorWithCalibratedWhite(1, 0.2);
    const NSSize s = NSStringSize(backString_, a);
    NSStringDrawAtPoint(backString_, {b.midX() - s.width / 2, b.midY() - s.height / 2}, a);
}

NSView* ComQuenlarFxCGRParameterContainerView::hitTest(NSPoint p) {
    NSView* hit = NSView::hitTest(p);
    // Bit 0 is the left button. A subview that is hit receives the click itself, so this is where
    // the pane can react to clicks on subviews that take no focus. Hit testing can run more than
    // once per click, so the notification may repeat.
    if (hit && (NSEvent::pressedMouseButtons() & 1) && !hit->acceptsFirstResponder())
        fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRResetResponderNotification, this);
    return hit;
}

void ComQuenlarFxCGRParameterContainerView::mouseDown(NSEvent&) {
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRResetResponderNotification, this);
}

// ---- framed box ---------------------------------------------------------------------------------

void ComQuenlarFxCGRUIBoxView::drawRect(const NSRect&) {
    const NSRect b = NSIntegralRect(bounds());
    ComQuenlarFxCGRUtils::panelBoundsLineColor()->setStroke();
    // The inset keeps the one-point stroke inside the bounds: a box 100 wide is stroked from 0.5
    // to 99.5.
    NSBezierPath::strokeRect(NSMakeRect(b.minX() + 0.5, b.minY() + 0.5, b.width() - 1, b.height() - 1));
}
