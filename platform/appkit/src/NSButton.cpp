/*
 * Implements push, check and radio buttons, the pop-up button and the segmented control. A plain
 * button leaves state, tracking and drawing to its cell. The pop-up keeps an index next to its
 * menu and copies it to the item marks and the cell, while the segmented control keeps a selected
 * flag per segment and derives the cell value from those. Clicks are tracked in nested event loops
 * that end on mouse-up. In all three the new state is stored before the action is sent, so a
 * target that asks the control sees the result of the click.
 */
#include "appkit/NSButton.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"

namespace {
// These two types draw a small box with the title beside it, and share their layout and measuring.
bool isCheckKind(NSButtonType t) { return t == NSButtonTypeSwitch || t == NSButtonTypeRadio; }
}  // namespace

void NSButtonCell::setTitle(const std::string& t) {
  title_ = t;
  if (controlView_) controlView_->setNeedsDisplay(true);
}
// Check kinds have no bezel. Changing to another type later does not turn the border back on.
void NSButtonCell::setButtonType(NSButtonType t) {
  type_ = t;
  if (isCheckKind(t)) bordered_ = false;
}
bool NSButtonCell::isToggleKind() const {
  return type_ == NSButtonTypePushOnPushOff || type_ == NSButtonTypeToggle || type_ == NSButtonTypeSwitch ||
         type_ == NSButtonTypeRadio || type_ == NSButtonTypeOnOff;
}
// Decides what a click leads to. Types that do not toggle keep their state, and a radio button
// goes to on even if it is on already, so clicking cannot clear it. With mixed allowed the cycle
// is off, on, mixed, off; otherwise a mixed state would move to on.
NSInteger NSButtonCell::nextState() const {
  if (!isToggleKind()) return state_;
  if (type_ == NSButtonTypeRadio) return NSControlStateValueOn;
  if (allowsMixed_) {
    if (state_ == NSControlStateValueOff) return NSControlStateValueOn;
    if (state_ == NSControlStateValueOn) return NSControlStateValueMixed;
    return NSControlStateValueOff;
  }
  return state_ == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn;
}
// Mixed is turned into on for cells that do not allow it. The value is taken from state_ after the
// base call, not from s, so it follows what was really stored.
void NSButtonCell::setState(NSInteger s) {
  if (s == NSControlStateValueMixed && !allowsMixed_) s = NSControlStateValueOn;
  NSCell::setState(s);
  value_ = fnd::Value(int(state_));
  if (controlView_) controlView_->setNeedsDisplay(true);
}

// Follows the mouse from press to release and returns true when the click counted. The highlight
// shows whether letting go now would count. State and action change after the loop, so dragging
// out and releasing cancels the click.
bool NSButtonCell::trackMouse(NSEvent& e, const NSRect& frame, NSView* view, bool) {
  bool inside = true;
  highlight(true, frame, view);
  for (;;) {
    NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                     NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    // Without an event the press is dropped: the highlight goes and no action is sent.
    if (!ev) {
      highlight(false, frame, view);
      return false;
    }
    const NSPoint p = view->convertPointFromView(ev->locationInWindow(), nullptr);
    // Each event overwrites this, so just the last position matters: leaving the button and coming
    // back still counts as a click.
    inside = view->mouseInRect(p, frame);
    highlight(inside, frame, view);
    if (ev->type() == NSEventTypeLeftMouseUp) break;
  }
  // Cleared before the action runs, so the button does not look pressed while its target works.
  highlight(false, frame, view);
  if (!inside) return false;
  setNextState();
  sendAction();
  return true;
}

// Ends in the same two steps as a tracked click, state first and action second, but shows no
// highlight.
void NSButtonCell::performClick(NSObject*) {
  if (!enabled_) return;
  setNextState();
  sendAction();
}

void NSButtonCell::drawWithFrame(const NSRect& f, NSView* v) {
  if (isCheckKind(type_)) {
    drawInteriorWithFrame(f, v);
    return;
  }
  if (bordered_) {
    // A toggle that is on keeps the pressed look after the mouse is released, which is how its
    // state shows.
    const bool pressed = highlighted_ || (isToggleKind() && state_ == NSControlStateValueOn && type_ != NSButtonTypeMomentaryChange);
    const double r = bezel_ == NSBezelStyleRounded || bezel_ == NSBezelStyleRoundRect || bezel_ == NSBezelStyleInline ? 5 : 2;
    auto path = NSBezierPath::bezierPathWithRoundedRect(f.insetBy(1.5, 1.5), r, r);
    (pressed ? NSColor::colorWithSRGBRed(0.45, 0.6, 0.9, 1) : NSColor::controlColor())->setFill();
    path->fill();
    NSColor::colorWithSRGBRed(0.6, 0.6, 0.6, 1)->setStroke();
    path->setLineWidth(1);
    path->stroke();
  } else if (highlighted_) {
    NSColor::colorWithSRGBRed(0, 0, 0, 0.15)->setFill();
    NSRectFill(f);
  }
  drawInteriorWithFrame(f, v);
}

// Check kinds are handled first and return. For the rest the image is placed, then the title
// beside it, over it or alone, depending on the image position.
void NSButtonCell::drawInteriorWithFrame(const NSRect& f, NSView* v) {
  NSStringAttributes a = textAttributes();
  a.alignment = NSTextAlignmentLeft;
  if (isCheckKind(type_)) {
    const double box = 14;
    const NSRect b{{f.origin.x + 2, f.midY() - box / 2}, {box, box}};
    auto path = type_ == NSButtonTypeRadio ? NSBezierPath::bezierPathWithOvalInRect(b.insetBy(0.5, 0.5))
                                           : NSBezierPath::bezierPathWithRoundedRect(b.insetBy(0.5, 0.5), 3, 3);
    // Mixed counts as on for the fill, so the white bar drawn for it further down has a dark
    // ground.
    const bool on = state_ != NSControlStateValueOff;
    (on ? NSColor::alternateSelectedControlColor() : NSColor::whiteColor())->setFill();
    path->fill();
    NSColor::colorWithSRGBRed(0.55, 0.55, 0.55, 1)->setStroke();
    path->stroke();
    if (state_ == NSControlStateValueOn) {
      NSColor::whiteColor()->setStroke();
      auto mark = NSBezierPath::bezierPath();
      if (type_ == NSButtonTypeRadio) {
        NSColor::whiteColor()->setFill();
        NSBezierPath::bezierPathWithOvalInRect(b.insetBy(4.5, 4.5))->fill();
      } else {
        const bool flipped = v && v->isFlipped();
        // Measures heights from the visual bottom of the box in both coordinate systems. The low
        // point of the tick, at 4, becomes minY + 4 normally and maxY - 4 in a flipped view;
        // without this the tick would be upside down there.
        const auto y = [&](double dy) { return flipped ? b.maxY() - dy : b.minY() + dy; };
        mark->moveToPoint({b.minX() + 3, y(7)});
        mark->lineToPoint({b.minX() + 6, y(4)});
        mark->lineToPoint({b.minX() + 11, y(11)});
        mark->setLineWidth(2);
        mark->stroke();
      }
    } else if (state_ == NSControlStateValueMixed) {
      NSColor::whiteColor()->setFill();
      NSRectFill({{b.minX() + 3, b.midY() - 1}, {box - 6, 2}});
    }
    if (!title_.empty()) {
      // The text starts 4 after the box, 20 from the left of the frame, and is centred on the same
      // line as the box.
      const double h = NSStringSize(title_, a).height;
      NSStringDrawAtPoint(title_, {b.maxX() + 4, f.midY() - h / 2}, a);
    }
    return;
  }
  // The alternate image and title apply while the state is on, and each falls back to the normal
  // one if it was not set.
  std::shared_ptr<NSImage> img = (state_ == NSControlStateValueOn && alternateImage_) ? alternateImage_ : image_;
  const std::string& t = (state_ == NSControlStateValueOn && !alternateTitle_.empty()) ? alternateTitle_ : title_;
  const bool showImage = img && imagePosition_ != NSNoImage;
  const bool showTitle = !t.empty() && imagePosition_ != NSImageOnly;
  const NSSize ts = showTitle ? NSStringSize(t, a) : NSSize{};
  if (showImage) {
    NSSize s = img->size();
    const NSRect room = f.insetBy(bordered_ ? 4 : 0, bordered_ ? 3 : 0);
    // Images that fit are left at their own size unless scaling up is asked for.
    if (imageScaling_ != NSImageScaleNone && (s.width > room.width() || s.height > room.height() ||
                                              imageScaling_ == NSImageScaleProportionallyUpOrDown)) {
      // The smaller ratio makes both sides fit: an image of 40 by 20 in a room of 20 by 20 has
      // ratios 0.5 and 1, and is drawn at 20 by 10. Raising the divisor to 1 avoids dividing by
      // zero for an empty image.
      const double k = std::min(room.width() / std::max(1.0, s.width), room.height() / std::max(1.0, s.height));
      s = imageScaling_ == NSImageScaleAxesIndependently ? room.size : NSSize{s.width * k, s.height * k};
    }
    double x = f.midX() - s.width / 2;
    // Image, gap and title are centred as one group. An image 16 wide and a title of 40 make 60,
    // so the image starts 30 left of the middle.
    if (showTitle && imagePosition_ == NSImageLeft) x = f.midX() - (s.width + 4 + ts.width) / 2;
    img->drawInRect({{x, f.midY() - s.height / 2}, s}, {}, NSCompositingOperationSourceOver, enabled_ ? 1.0 : 0.5);
    if (showTitle && imagePosition_ == NSImageLeft) {
      NSStringDrawAtPoint(t, {x + s.width + 4, f.midY() - ts.height / 2}, a);
      return;
    }
    if (!showTitle || imagePosition_ == NSImageOverlaps) {
      if (showTitle) NSStringDrawAtPoint(t, {f.midX() - ts.width / 2, f.midY() - ts.height / 2}, a);
      return;
    }
  }
  if (showTitle) NSStringDrawAtPoint(t, {std::round(f.midX() - ts.width / 2), f.midY() - ts.height / 2}, a);
}

NSSize NSButtonCell::cellSize() const {
  NSStringAttributes a = textAttributes();
  const NSSize t = NSStringSize(title_, a);
  // The title of a check kind starts 20 in, so 22 leaves 2 free after it.
  if (isCheckKind(type_)) return {std::ceil(t.width + 22), std::max(18.0, std::ceil(t.height))};
  double w = t.width + (bordered_ ? 28 : 4), h = std::max(bordered_ ? 21.0 : 0.0, t.height + 4);
  if (image_ && imagePosition_ != NSNoImage) {
    // The extra 8 and 6 are the insets of 4 and 3 on both sides that drawInteriorWithFrame takes
    // off a bordered button before fitting the image.
    w = std::max(w, image_->size().width + (bordered_ ? 8 : 0));
    h = std::max(h, image_->size().height + (bordered_ ? 6 : 0));
  }
  // Applied last, so it limits the height even when the text or image wants more.
  if (controlSize_ == NSControlSizeMini) h = std::min(h, 16.0);
  return {std::ceil(w), std::ceil(h)};
}

// A caller may pass a cell of another class, which is why later code checks buttonCell() for null
// before using it.
NSButton::NSButton(NSRect frame, NSCell::Ref cell) : NSControl(frame, cell ? cell : std::make_shared<NSButtonCell>()) {}
std::shared_ptr<NSButton> NSButton::buttonWithTitle(const std::string& title, NSObject* target, const SEL& action) {
  auto b = std::make_shared<NSButton>();
  b->setTitle(title);
  b->setTarget(target);
  b->setAction(action);
  // Sizing comes last because it measures the title set above.
  b->sizeToFit();
  return b;
}
std::shared_ptr<NSButton> NSButton::checkboxWithTitle(const std::string& title, NSObject* target, const SEL& action) {
  auto b = std::make_shared<NSButton>();
  // The type has to be set before sizeToFit, as check kinds are measured by a different formula.
  b->setButtonType(NSButtonTypeSwitch);
  b->setTitle(title);
  b->setTarget(target);
  b->setAction(action);
  b->sizeToFit();
  return b;
}
void NSButton::setTitle(const std::string& t) {
  cell_->setTitle(t);
  setNeedsDisplay(true);
}
void NSButton::setState(NSInteger s) {
  cell_->setState(s);
  setNeedsDisplay(true);
}
void NSButton::setImage(const std::shared_ptr<NSImage>& i) {
  cell_->setImage(i);
  // A cell set to show no image would hide the new one, so its position is changed: image alone if
  // there is no title, otherwise image on the left. Other positions are kept, and passing null
  // changes none.
  if (auto* c = buttonCell(); c && i && c->imagePosition() == NSNoImage)
    c->setImagePosition(c->title().empty() ? NSImageOnly : NSImageLeft);
  setNeedsDisplay(true);
}
// Clicks the button if the key event matches its shortcut, and returns false otherwise so that the
// caller can offer the event elsewhere. Disabled and hidden buttons do not respond.
bool NSButton::performKeyEquivalent(NSEvent& e) {
  auto* c = buttonCell();
  if (!c || c->keyEquivalent().empty() || !isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
  // Caps lock, keypad and function flags are removed from the wanted mask, and the event is
  // reduced to shift, control, option and command. Caps lock therefore does not prevent a match,
  // but an extra shift does: a Command shortcut ignores Command with Shift.
  const NSUInteger want = c->keyEquivalentModifierMask() & NSEventModifierFlagDeviceIndependentFlagsMask &
                          ~NSUInteger(NSEventModifierFlagCapsLock | NSEventModifierFlagNumericPad | NSEventModifierFlagFunction);
  const NSUInteger have = e.modifierFlags() & (NSEventModifierFlagShift | NSEventModifierFlagControl |
                                               NSEventModifierFlagOption | NSEventModifierFlagCommand);
  if (e.charactersIgnoringModifiers() != c->keyEquivalent() || want != have) return false;
  performClick(this);
  return true;
}
void NSButton::performClick(NSObject* sender) {
  if (!isEnabled()) return;
  cell_->performClick(this);
  setNeedsDisplay(true);
}

// ---------------------------------------------------------------------------------------------------

NSPopUpButton::NSPopUpButton(NSRect frame, bool pullsDown) : NSButton(frame), menu_(std::make_shared<NSMenu>()), pullsDown_(pullsDown) {}
// Takes the selection from the new menu: the last item marked on wins, then the first item, then
// -1 for an empty menu. A null menu is replaced by an empty one, so menu_ can be used without
// checks.
void NSPopUpButton::setMenu(const std::shared_ptr<NSMenu>& m) {
  menu_ = m ? m : std::make_shared<NSMenu>();
  selected_ = menu_->numberOfItems() > 0 ? 0 : -1;
  for (NSInteger i = 0; i < menu_->numberOfItems(); ++i)
    if (menu_->itemAtIndex(i)->state() == NSControlStateValueOn) selected_ = i;
  synchronizeTitleAndSelectedItem();
}
void NSPopUpButton::addItemWithTitle(const std::string& t) { insertItemWithTitle(t, numberOfItems()); }
void NSPopUpButton::addItemsWithTitles(const std::vector<std::string>& ts) {
  for (auto& t : ts) addItemWithTitle(t);
}
void NSPopUpButton::insertItemWithTitle(const std::string& t, NSInteger index) {
  // Titles are unique in a pop-up: an existing item of the title is removed first.
  const NSInteger old = menu_->indexOfItemWithTitle(t);
  if (old >= 0) removeItemAtIndex(old);
  menu_->insertItemWithTitle(t, "", "", index);
  // With no selection the first item is taken, so a pop-up being filled shows its first title.
  // Otherwise the index follows the selected item: with item 1 selected, inserting at 0 makes it
  // 2.
  if (selected_ < 0) selected_ = 0;
  else if (index <= selected_ && numberOfItems() > 1) ++selected_;
  synchronizeTitleAndSelectedItem();
}
void NSPopUpButton::removeItemWithTitle(const std::string& t) { removeItemAtIndex(indexOfItemWithTitle(t)); }
void NSPopUpButton::removeItemAtIndex(NSInteger i) {
  // A title lookup that fails arrives here as a negative index and is ignored.
  if (i < 0 || i >= numberOfItems()) return;
  menu_->removeItemAtIndex(i);
  // Removing an earlier item shifts the selection down with its item. Removing the selected one
  // hands the selection to the item that moves into its place, or to the new last one: with three
  // items and 2 selected, removing 2 selects 1.
  if (i < selected_) --selected_;
  else if (i == selected_) selected_ = numberOfItems() > 0 ? std::min(selected_, numberOfItems() - 1) : -1;
  synchronizeTitleAndSelectedItem();
}
void NSPopUpButton::removeAllItems() {
  menu_->removeAllItems();
  selected_ = -1;
  synchronizeTitleAndSelectedItem();
}
std::vector<std::string> NSPopUpButton::itemTitles() const {
  std::vector<std::string> out;
  for (auto& i : menu_->itemArray()) out.push_back(i->title());
  return out;
}
// An index out of range clears the selection. An unknown title therefore deselects, whereas
// selectItemWithTag leaves the selection alone and returns false.
void NSPopUpButton::selectItemAtIndex(NSInteger i) {
  selected_ = (i >= 0 && i < numberOfItems()) ? i : -1;
  synchronizeTitleAndSelectedItem();
}
void NSPopUpButton::selectItem(const NSMenuItem* item) { selectItemAtIndex(item ? menu_->indexOfItem(item) : -1); }
bool NSPopUpButton::selectItemWithTag(NSInteger tag) {
  const NSInteger i = menu_->indexOfItemWithTag(tag);
  if (i < 0) return false;
  selectItemAtIndex(i);
  return true;
}
void NSPopUpButton::selectItemWithTitle(const std::string& t) { selectItemAtIndex(menu_->indexOfItemWithTitle(t)); }
std::string NSPopUpButton::titleOfSelectedItem() const {
  auto i = selectedItem();
  return i ? i->title() : "";
}
// The result -1 stands for no selection, but an item may carry that tag too.
NSInteger NSPopUpButton::selectedTag() const {
  auto i = selectedItem();
  return i ? i->tag() : -1;
}
// Copies selected_ to the item marks and the cell value, so it has to follow every change of the
// index or the items. A pull-down leaves the marks alone, since its items are not a choice that
// stays.
void NSPopUpButton::synchronizeTitleAndSelectedItem() {
  if (!pullsDown_)
    for (NSInteger i = 0; i < numberOfItems(); ++i)
      menu_->itemAtIndex(i)->setState(i == selected_ ? NSControlStateValueOn : NSControlStateValueOff);
  cell_->setObjectValue(int(selected_));
  setNeedsDisplay(true);
}
// A pull-down shows its first item as a fixed label, whatever was chosen last.
std::string NSPopUpButton::title() const {
  if (pullsDown_) {
    auto i = menu_->itemAtIndex(0);
    return i ? i->title() : "";
  }
  return titleOfSelectedItem();
}

NSPoint NSPopUpButton::menuOrigin() const {
  // The selected item's top-left lies so that the item is centred on the button.
  const NSRect b = bounds();
  // The top of a row 19 high centred on the button lies above the middle, which is a smaller y in
  // a flipped view. With the middle at 11 that is 1.5, against 20.5 unflipped.
  const double top = isFlipped() ? b.midY() - 19.0 / 2 : b.midY() + 19.0 / 2;
  // A pull-down opens from the button's lower edge, which is maxY when flipped.
  return {b.minX(), pullsDown_ ? (isFlipped() ? b.maxY() : b.minY()) : top};
}
// Repeats the positioning used by popUp(), so the point is where the item's centre will be when
// the menu opens; the two have to change together.
NSPoint NSPopUpButton::screenLocationOfItem(NSInteger index) const {
  NSWindow* w = window();
  NSPoint o = convertPointToView(menuOrigin(), nullptr);
  if (w) o = w->convertPointToScreen(o);
  const NSMenuItem* positioning = pullsDown_ ? nullptr : (selected_ >= 0 ? menu_->itemAtIndex(selected_).get() : nullptr);
  const NSRect f = menu_->popUpFrame(positioning, o);
  const NSRect r = menu_->itemRectFromTop(index);
  // Item rectangles are measured downwards from the menu's top, while the frame's y grows upwards,
  // hence the subtraction from maxY.
  return {f.minX() + r.midX(), f.maxY() - r.midY()};
}
// Shows the menu and returns once it closes: true after a choice, false if it was dismissed or
// there was nothing to show. The notification goes out first, before the selected item is looked
// up.
bool NSPopUpButton::popUp() {
  if (!isEnabled() || numberOfItems() == 0) return false;
  fnd::NotificationCenter::defaultCenter().postNotificationName(NSPopUpButtonWillPopUpNotification, this);
  NSMenuItem* positioning = pullsDown_ ? nullptr : (selected_ >= 0 ? menu_->itemAtIndex(selected_).get() : nullptr);
  // Holds the menu for the duration of the call, because the item's action may install another
  // menu with setMenu while this one is still running.
  auto keep = menu_;
  setHighlighted(true);
  // The menu sends the chosen item's own action; the button then takes the selection.
  const bool chose = menu_->popUpMenuPositioningItem(positioning, menuOrigin(), this);
  setHighlighted(false);
  if (!chose) return false;
  NSMenuItem* item = NSMenu::lastChosenItem();
  // A pull-down keeps its selection and records the choice just in the cell value, so its label
  // does not change.
  if (!pullsDown_) selectItem(item);
  else cell_->setObjectValue(int(menu_->indexOfItem(item)));
  sendAction(action(), target());
  return true;
}
void NSPopUpButton::mouseDown(NSEvent&) { popUp(); }
// Draws the body, the arrow block and the title by itself, without the cell's drawing.
void NSPopUpButton::drawRect(const NSRect&) {
  const NSRect f = bounds();
  auto path = NSBezierPath::bezierPathWithRoundedRect(f.insetBy(1.5, 1.5), 4, 4);
  (isHighlighted() ? NSColor::colorWithSRGBRed(0.85, 0.88, 0.95, 1) : NSColor::controlColor())->setFill();
  path->fill();
  NSColor::colorWithSRGBRed(0.6, 0.6, 0.6, 1)->setStroke();
  path->stroke();
  // The arrows.
  NSColor::alternateSelectedControlColor()->setFill();
  NSRectFill({{f.maxX() - 18, f.minY() + 2}, {16, f.height() - 4}});
  NSColor::whiteColor()->setFill();
  auto arrows = NSBezierPath::bezierPath();
  // Two triangles mirrored about the centre, starting 1.5 from it and ending 5 from it, are
  // collected in one path and filled together.
  const double cx = f.maxX() - 10, cy = f.midY();
  arrows->moveToPoint({cx - 3, cy + 1.5});
  arrows->lineToPoint({cx + 3, cy + 1.5});
  arrows->lineToPoint({cx, cy + 5});
  arrows->closePath();
  arrows->moveToPoint({cx - 3, cy - 1.5});
  arrows->lineToPoint({cx + 3, cy - 1.5});
  arrows->lineToPoint({cx, cy - 5});
  arrows->closePath();
  arrows->fill();
  NSStringAttributes a = cell_->textAttributes();
  // The selected item's own font and colour replace the cell's where they are set; its alignment
  // is taken over in either case.
  if (NSMenuItem::Ref item = selectedItem(); item && item->titleAttributes()) {
    const NSStringAttributes& own = *item->titleAttributes();
    if (own.font) a.font = own.font;
    if (own.foregroundColor) a.foregroundColor = own.foregroundColor;
    a.alignment = own.alignment;
  }
  const std::string t = title();
  const double h = NSStringSize(t, a).height;
  // The text begins 8 in and ends 22 before the right edge, which leaves 4 free before the arrow
  // block at 18.
  NSStringDrawInRect(t, {{f.minX() + 8, f.midY() - h / 2}, {f.width() - 30, h}}, a);
}
// Measures the titles of the whole menu, not just the one shown, so the button keeps its width
// when the selection changes. The width is at least 40.
void NSPopUpButton::sizeToFit() {
  double w = 40;
  NSStringAttributes a = cell_->textAttributes();
  for (auto& i : menu_->itemArray()) w = std::max(w, NSStringSize(i->title(), a).width + 38);
  setFrameSize({std::ceil(w), 21});
}

// ---------------------------------------------------------------------------------------------------

NSSegmentedControl::NSSegmentedControl(NSRect frame) : NSControl(frame) {}
// Existing segments keep their settings when the count grows, and a negative count is treated as
// 0.
void NSSegmentedControl::setSegmentCount(NSInteger n) {
  segments_.resize(std::size_t(std::max<NSInteger>(0, n)));
  setNeedsDisplay(true);
}
namespace {
// Reads one field of a segment, or gives the type's empty value for an index out of range: an
// empty string, a null image, false or 0. The segs[0] in the return type is never evaluated, so an
// empty list does no harm.
template <class V, class F>
auto segmentField(V& segs, NSInteger i, F f) -> decltype(f(segs[0])) {
  using R = decltype(f(segs[0]));
  if (i < 0 || i >= NSInteger(segs.size())) return R{};
  return f(segs[std::size_t(i)]);
}
}  // namespace
// An index out of range is ignored, as in the other setters for a single segment.
void NSSegmentedControl::setLabel(const std::string& s, NSInteger i) {
  if (i >= 0 && i < segmentCount()) segments_[std::size_t(i)].label = s;
  setNeedsDisplay(true);
}
std::string NSSegmentedControl::labelForSegment(NSInteger i) const {
  return segmentField(segments_, i, [](const Segment& s) { return s.label; });
}
void NSSegmentedControl::setImage(const std::shared_ptr<NSImage>& img, NSInteger i) {
  if (i >= 0 && i < segmentCount()) segments_[std::size_t(i)].image = img;
  setNeedsDisplay(true);
}
std::shared_ptr<NSImage> NSSegmentedControl::imageForSegment(NSInteger i) const {
  return segmentField(segments_, i, [](const Segment& s) { return s.image; });
}
void NSSegmentedControl::setToolTip(const std::string& t, NSInteger i) {
  if (i >= 0 && i < segmentCount()) segments_[std::size_t(i)].toolTip = t;
}
std::string NSSegmentedControl::toolTipForSegment(NSInteger i) const {
  return segmentField(segments_, i, [](const Segment& s) { return s.toolTip; });
}
void NSSegmentedControl::setEnabled(bool e, NSInteger i) {
  if (i >= 0 && i < segmentCount()) segments_[std::size_t(i)].enabled = e;
  setNeedsDisplay(true);
}
// A segment that does not exist reads as disabled.
bool NSSegmentedControl::isEnabledForSegment(NSInteger i) const {
  return segmentField(segments_, i, [](const Segment& s) { return s.enabled; });
}
// A width of 0 or less marks the segment as flexible, to be sized by rectOfSegment.
void NSSegmentedControl::setWidth(double w, NSInteger i) {
  if (i >= 0 && i < segmentCount()) segments_[std::size_t(i)].width = w;
}
double NSSegmentedControl::widthForSegment(NSInteger i) const {
  return segmentField(segments_, i, [](const Segment& s) { return s.width; });
}
void NSSegmentedControl::setTag(NSInteger t, NSInteger i) {
  if (i >= 0 && i < segmentCount()) segments_[std::size_t(i)].tag = t;
}
NSInteger NSSegmentedControl::tagForSegment(NSInteger i) const {
  return segmentField(segments_, i, [](const Segment& s) { return s.tag; });
}
// In select-one mode the other flags are cleared first, so at most one remains; the other modes
// leave them as they are. The cell value is worked out afterwards from the flags.
void NSSegmentedControl::setSelected(bool on, NSInteger i) {
  if (i < 0 || i >= segmentCount()) return;
  if (on && tracking_ == NSSegmentSwitchTrackingSelectOne)
    for (auto& s : segments_) s.selected = false;
  segments_[std::size_t(i)].selected = on;
  cell_->setObjectValue(int(selectedSegment()));
  setNeedsDisplay(true);
}
bool NSSegmentedControl::isSelectedForSegment(NSInteger i) const {
  return segmentField(segments_, i, [](const Segment& s) { return s.selected; });
}
// Gives the first selected segment from the left of the list: with 1 and 3 selected it returns 1.
NSInteger NSSegmentedControl::selectedSegment() const {
  for (std::size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i].selected) return NSInteger(i);
  return -1;
}
// A negative index clears the whole selection, while one past the end is ignored by setSelected.
void NSSegmentedControl::setSelectedSegment(NSInteger i) {
  if (i < 0) {
    for (auto& s : segments_) s.selected = false;
    cell_->setObjectValue(-1);
    setNeedsDisplay(true);
    return;
  }
  setSelected(true, i);
}
// If several segments share the tag, the first one is selected.
bool NSSegmentedControl::selectSegmentWithTag(NSInteger tag) {
  for (std::size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i].tag == tag) {
      setSelectedSegment(NSInteger(i));
      return true;
    }
  return false;
}
// Segments with a width keep it, and the flexible ones share what is left. In a control 320 wide
// with widths 100, 0 and 0, each flexible one gets 110, so the last starts at 210. If the fixed
// widths use up the space, flexible segments shrink to 0.
NSRect NSSegmentedControl::rectOfSegment(NSInteger i) const {
  if (i < 0 || i >= segmentCount()) return NSZeroRect;
  double fixed = 0;
  int flexible = 0;
  for (auto& s : segments_) s.width > 0 ? fixed += s.width : ++flexible;
  const double each = flexible ? std::max(0.0, (bounds().width() - fixed) / flexible) : 0;
  double x = bounds().minX();
  for (NSInteger k = 0; k < i; ++k) x += segments_[std::size_t(k)].width > 0 ? segments_[std::size_t(k)].width : each;
  const double w = segments_[std::size_t(i)].width > 0 ? segments_[std::size_t(i)].width : each;
  return {{x, bounds().minY()}, {w, bounds().height()}};
}
NSInteger NSSegmentedControl::segmentAtPoint(NSPoint p) const {
  for (NSInteger i = 0; i < segmentCount(); ++i)
    if (mouseInRect(p, rectOfSegment(i))) return i;
  return -1;
}
// Tracks a press on one enabled segment. The click counts if the pointer ends on the segment where
// it began; releasing elsewhere changes nothing.
void NSSegmentedControl::mouseDown(NSEvent& e) {
  if (!isEnabled()) return;
  const NSInteger seg = segmentAtPoint(convertPointFromView(e.locationInWindow(), nullptr));
  if (seg < 0 || !isEnabledForSegment(seg)) return;
  // Makes drawRect shade the segment. It stays on the first segment during the drag and is reset
  // before the result is applied.
  pressed_ = seg;
  setNeedsDisplay(true);
  NSInteger at = seg;
  for (;;) {
    NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                     NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    if (!ev) break;
    at = segmentAtPoint(convertPointFromView(ev->locationInWindow(), nullptr));
    if (ev->type() == NSEventTypeLeftMouseUp) break;
  }
  pressed_ = -1;
  setNeedsDisplay(true);
  if (at != seg) return;
  if (tracking_ == NSSegmentSwitchTrackingSelectAny)
    setSelected(!isSelectedForSegment(seg), seg);
  else
    setSelected(true, seg);
  sendAction(action(), target());
  // A momentary segment is deselected after the action, not before, so the target can still ask
  // which segment was clicked.
  if (tracking_ == NSSegmentSwitchTrackingMomentary) setSelected(false, seg);
}
// The selected colour takes precedence over the pressed one, and an image over a label. The text
// colour is set anew for each segment, as the attributes are shared by the loop.
void NSSegmentedControl::drawRect(const NSRect&) {
  NSStringAttributes a = cell_->textAttributes();
  for (NSInteger i = 0; i < segmentCount(); ++i) {
    const NSRect r = rectOfSegment(i);
    const Segment& s = segments_[std::size_t(i)];
    (s.selected ? NSColor::alternateSelectedControlColor()
                : (pressed_ == i ? NSColor::colorWithSRGBRed(0.8, 0.8, 0.8, 1) : NSColor::controlColor()))
        ->setFill();
    NSRectFill(r.insetBy(0.5, 1));
    NSColor::colorWithSRGBRed(0.6, 0.6, 0.6, 1)->setFill();
    NSFrameRect(r);
    a.foregroundColor = s.selected ? NSColor::whiteColor()
                                   : (s.enabled && isEnabled() ? NSColor::controlTextColor() : NSColor::disabledControlTextColor());
    if (s.image) {
      const NSSize is = s.image->size();
      s.image->drawInRect({{r.midX() - is.width / 2, r.midY() - is.height / 2}, is});
    } else if (!s.label.empty()) {
      const NSSize ts = NSStringSize(s.label, a);
      NSStringDrawAtPoint(s.label, {r.midX() - ts.width / 2, r.midY() - ts.height / 2}, a);
    }
  }
}
