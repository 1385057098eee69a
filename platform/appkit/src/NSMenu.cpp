/*
 * Holds menus as ordered lists of items, matches key equivalents, and shows and tracks pop-up
 * menus. A pop-up call computes a frame on the screen, runs track as a nested event loop until an
 * item is chosen or the menu is dismissed, and then performs the chosen item's action. Drawing,
 * hit testing and placement all take item positions from itemRectFromTop, so they agree with one
 * another. Items and submenus point back to their menu with plain pointers that insertion and
 * removal maintain.
 */
#include "appkit/NSMenu.h"

#include <algorithm>
#include <cctype>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"

namespace {
constexpr double kItemHeight = 19, kSeparatorHeight = 11, kMargin = 4;
// An item's own view sets the height, even for a separator.
double itemHeight(const NSMenuItem& i) {
  if (i.view()) return i.view()->frame().size.height;
  return i.isSeparatorItem() ? kSeparatorHeight : kItemHeight;
}
// Does not own the item. Written by the two pop-up calls and read through lastChosenItem.
NSMenuItem* gLastChosen = nullptr;
}  // namespace

NSMenuItem::Ref NSMenuItem::separatorItem() {
  auto i = std::make_shared<NSMenuItem>();
  i->separator_ = true;
  i->enabled_ = false;
  return i;
}
// If the item is not yet in a menu, this sets a null supermenu; insertItem fills in the link
// later.
void NSMenuItem::setSubmenu(const std::shared_ptr<NSMenu>& m) {
  submenu_ = m;
  if (m) m->supermenu_ = menu_;
}
// Copies the submenu as well, recursing through copyMenu. The copy must be detached, since
// insertItem refuses an item whose menu_ is set.
NSMenuItem::Ref NSMenuItem::copyItem() const {
  auto c = std::make_shared<NSMenuItem>(*this);
  c->menu_ = nullptr;
  c->highlighted_ = false;
  if (submenu_) c->submenu_ = submenu_->copyMenu();
  return c;
}

void NSMenu::addItem(const NSMenuItem::Ref& item) { insertItem(item, numberOfItems()); }
// Does nothing for a null item or one that is already in a menu. The index is clamped, so 99 in a
// menu of three items appends.
void NSMenu::insertItem(const NSMenuItem::Ref& item, NSInteger index) {
  if (!item || item->menu_) return;  // an item belongs to one menu
  index = std::clamp<NSInteger>(index, 0, numberOfItems());
  items_.insert(items_.begin() + index, item);
  item->menu_ = this;
  // A submenu attached before the item was inserted learns its parent here.
  if (item->submenu()) item->submenu()->supermenu_ = this;
}
NSMenuItem::Ref NSMenu::addItemWithTitle(const std::string& t, const SEL& a, const std::string& k) {
  return insertItemWithTitle(t, a, k, numberOfItems());
}
NSMenuItem::Ref NSMenu::insertItemWithTitle(const std::string& t, const SEL& a, const std::string& k, NSInteger index) {
  auto i = std::make_shared<NSMenuItem>(t, a, k);
  insertItem(i, index);
  return i;
}
// An item not in this menu has index -1, which removeItemAtIndex ignores.
void NSMenu::removeItem(const NSMenuItem::Ref& item) { removeItemAtIndex(indexOfItem(item.get())); }
void NSMenu::removeItemAtIndex(NSInteger i) {
  if (i < 0 || i >= numberOfItems()) return;
  // Cleared before the erase, so that an item still held elsewhere can be inserted into another
  // menu.
  items_[std::size_t(i)]->menu_ = nullptr;
  items_.erase(items_.begin() + i);
}
void NSMenu::removeAllItems() {
  for (auto& i : items_) i->menu_ = nullptr;
  items_.clear();
}
// An index out of range gives null, so the lookups below can pass on a -1 for "not found"
// unchecked.
NSMenuItem::Ref NSMenu::itemAtIndex(NSInteger i) const {
  return i >= 0 && i < numberOfItems() ? items_[std::size_t(i)] : nullptr;
}
NSMenuItem::Ref NSMenu::itemWithTitle(const std::string& t) const { return itemAtIndex(indexOfItemWithTitle(t)); }
NSMenuItem::Ref NSMenu::itemWithTag(NSInteger t) const { return itemAtIndex(indexOfItemWithTag(t)); }
NSInteger NSMenu::indexOfItem(const NSMenuItem* item) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return NSInteger(i);
  return -1;
}
// The first match wins. Separators are skipped here and in the tag search, so their default title
// or tag cannot match.
NSInteger NSMenu::indexOfItemWithTitle(const std::string& t) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->isSeparatorItem() && items_[i]->title() == t) return NSInteger(i);
  return -1;
}
NSInteger NSMenu::indexOfItemWithTag(NSInteger t) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->isSeparatorItem() && items_[i]->tag() == t) return NSInteger(i);
  return -1;
}
// Unlike the title and tag searches, this one looks at separators too.
NSInteger NSMenu::indexOfItemWithRepresentedObject(const fnd::Value& v) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->representedObject() == v) return NSInteger(i);
  return -1;
}
// track sets the flag while the menu is open and clears it on leaving.
NSMenuItem* NSMenu::highlightedItem() const {
  for (auto& i : items_)
    if (i->highlighted_) return i.get();
  return nullptr;
}
// Copies settings and items but shares the delegate and font. Going through addItem points each
// new item, and its copied submenu, at the new menu.
NSMenu::Ref NSMenu::copyMenu() const {
  auto m = std::make_shared<NSMenu>(title_);
  m->autoenables_ = autoenables_;
  m->font_ = font_;
  m->delegate_ = delegate_;
  m->minWidth_ = minWidth_;
  for (auto& i : items_) m->addItem(i->copyItem());
  return m;
}

// An item without an action keeps its current state. Otherwise it is enabled if a target is found
// and does not object; the menu-specific validation protocol is asked before the general one, and
// a target with neither counts as consent.
bool NSMenu::validateItem(NSMenuItem* item) {
  if (!item || item->action().empty()) return item && item->isEnabled();
  NSObject* target = NSApp()->targetForAction(item->action(), item->target(), item);
  if (!target) return false;
  if (auto* v = dynamic_cast<NSMenuItemValidation*>(target)) return v->validateMenuItem(item);
  if (auto* v = dynamic_cast<NSUserInterfaceValidations*>(target)) return v->validateUserInterfaceItem(item);
  return true;
}
void NSMenu::update() {
  // The delegate goes first because it may add or change items, which must then be validated
  // below.
  if (delegate_) delegate_->menuNeedsUpdate(this);
  for (auto& i : items_) {
    if (autoenables_ && !i->isSeparatorItem() && !i->action().empty()) i->setEnabled(validateItem(i.get()));
    if (i->submenu()) i->submenu()->update();
  }
}

// Wraps the action in two notifications, which are posted even when the item has no action. The
// enabled state is not tested here; the callers in this code check it first.
void NSMenu::performActionForItemAtIndex(NSInteger index) {
  // This shared reference keeps the item alive if a handler removes it from the menu.
  auto item = itemAtIndex(index);
  if (!item || item->isSeparatorItem()) return;
  auto& nc = fnd::NotificationCenter::defaultCenter();
  nc.postNotificationName(NSMenuWillSendActionNotification, this);
  if (!item->action().empty()) NSApp()->sendAction(item->action(), item->target(), item.get());
  // The item travels as "MenuItem", as the platform's notification carries it.
  nc.postNotificationName(NSMenuDidSendActionNotification, this,
                          fnd::Dictionary{{"MenuItem", fnd::Value(std::static_pointer_cast<fnd::Object>(item))}});
}

// Searches depth first, each item's submenu before its own key. True means the key was consumed,
// which includes a match on a disabled item.
bool NSMenu::performKeyEquivalent(NSEvent& e) {
  const std::string& chars = e.charactersIgnoringModifiers();
  // Other flags, such as caps lock, are masked out so that they cannot spoil the comparison.
  const NSUInteger flags = e.modifierFlags() & (NSEventModifierFlagShift | NSEventModifierFlagControl |
                                                NSEventModifierFlagOption | NSEventModifierFlagCommand);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto item = items_[i];
    if (item->submenu() && item->submenu()->performKeyEquivalent(e)) return true;
    const std::string& k = item->keyEquivalent();
    if (k.empty() || item->isSeparatorItem() || item->isHidden()) continue;
    NSUInteger mask = item->keyEquivalentModifierMask() & (NSEventModifierFlagShift | NSEventModifierFlagControl |
                                                           NSEventModifierFlagOption | NSEventModifierFlagCommand);
    std::string key = k;
    // An upper-case key equivalent implies Shift: "S" with Command matches Shift-Command-S, not
    // Command-S.
    if (k.size() == 1 && std::isupper((unsigned char)k[0])) {
      mask |= NSEventModifierFlagShift;
      key = std::string(1, char(std::tolower((unsigned char)k[0])));
    }
    std::string typed = chars;
    // Shift can deliver an upper-case character, so the typed one is lowered too; the modifier
    // comparison tells the two cases apart.
    if (typed.size() == 1) typed = std::string(1, char(std::tolower((unsigned char)typed[0])));
    if (typed != key || flags != mask) continue;
    // Validated at the moment of use, since update may not have run since the state last changed.
    if (autoenables_ && !item->action().empty()) item->setEnabled(validateItem(item.get()));
    if (!item->isEnabled()) {
      // A disabled match beeps and ends the search, so the key does not fall through to another
      // item.
      NSBeep();
      return true;
    }
    performActionForItemAtIndex(NSInteger(i));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Layout and tracking

NSSize NSMenu::menuSize() const {
  double h = 2 * kMargin, w = minWidth_;
  NSStringAttributes a;
  a.font = font_ ? font_ : NSFont::menuFontOfSize(0);
  for (auto& i : items_) {
    if (i->isHidden()) continue;
    h += itemHeight(*i);
    if (i->view()) w = std::max(w, i->view()->frame().size.width);
    else if (!i->isSeparatorItem()) w = std::max(w, NSStringSize(i->title(), a).width + 40);
  }
  return {std::max(w, 60.0), h};
}
// Measures y downwards from the menu's top edge. In a menu of item, separator, item, the last one
// starts at 4 + 19 + 11 = 34. A hidden item or an index out of range gives the zero rectangle.
NSRect NSMenu::itemRectFromTop(NSInteger index) const {
  const double w = menuSize().width;
  double y = kMargin;
  for (NSInteger k = 0; k < numberOfItems(); ++k) {
    auto& i = items_[std::size_t(k)];
    if (i->isHidden()) continue;
    const double h = itemHeight(*i);
    if (k == index) return {{0, y}, {w, h}};
    y += h;
  }
  return NSZeroRect;
}
// Finds the frame, in screen coordinates with y up, that puts item's top-left corner at location;
// without an item the menu's own corner goes there.
NSRect NSMenu::popUpFrame(const NSMenuItem* item, NSPoint location) const {
  const NSSize s = menuSize();
  const NSInteger idx = item ? indexOfItem(item) : -1;
  const double itemTop = idx >= 0 ? itemRectFromTop(idx).origin.y : 0;
  // location is the item's top-left; the menu's top lies itemTop above it.
  NSRect f{{location.x, location.y + itemTop - s.height}, s};
  // Kept on the screen as the platform keeps menus.
  const NSRect v = NSScreen::mainScreen()->frame();
  // The order matters for a menu larger than the screen: the left and bottom edges are tested last
  // and win.
  if (f.maxX() > v.maxX()) f.origin.x = v.maxX() - f.width();
  if (f.minX() < v.minX()) f.origin.x = v.minX();
  if (f.maxY() > v.maxY()) f.origin.y = v.maxY() - f.height();
  if (f.minY() < v.minY()) f.origin.y = v.minY();
  return f;
}

namespace {
// Draws the menu's background and its plain items. The menu pointer is not owning; the view is
// made inside track, a method of that same menu.
class MenuView : public NSView {
 public:
  MenuView(NSRect f, NSMenu* m) : NSView(f), menu_(m) {}
  // With y running down, the rectangles from itemRectFromTop can be used as they are.
  bool isFlipped() const override { return true; }
  void drawRect(const NSRect&) override {
    NSColor::colorWithSRGBRed(0.97, 0.97, 0.97, 1)->setFill();
    NSRectFill(bounds());
    NSColor::colorWithSRGBRed(0.7, 0.7, 0.7, 1)->setFill();
    NSFrameRect(bounds());
    NSStringAttributes a;
    a.font = menu_->font() ? menu_->font() : NSFont::menuFontOfSize(0);
    for (NSInteger k = 0; k < menu_->numberOfItems(); ++k) {
      auto item = menu_->itemAtIndex(k);
      if (item->isHidden()) continue;
      const NSRect r = menu_->itemRectFromTop(k);
      if (item->view()) continue;  // drawn as a subview
      if (item->isSeparatorItem()) {
        NSColor::colorWithSRGBRed(0.8, 0.8, 0.8, 1)->setFill();
        NSRectFill({{r.origin.x + 1, r.midY()}, {r.width() - 2, 1}});
        continue;
      }
      // A disabled item can carry the highlight while the mouse is over it, but it is not drawn as
      // selected.
      if (item->isHighlighted() && item->isEnabled()) {
        NSColor::alternateSelectedControlColor()->setFill();
        NSRectFill(r);
        // The attributes are reused from item to item, so each branch has to set the colour anew.
        a.foregroundColor = NSColor::whiteColor();
      } else {
        a.foregroundColor = item->isEnabled() ? NSColor::blackColor() : NSColor::disabledControlTextColor();
      }
      if (item->state() == NSControlStateValueOn) NSStringDrawAtPoint("\u2713", {r.origin.x + 6, r.origin.y + 2}, a);
      // The first 20 points are left for the check mark and each indentation level adds 10, so
      // level 2 starts at 40.
      NSStringDrawAtPoint(item->title(), {r.origin.x + 20 + 10.0 * double(item->indentationLevel()), r.origin.y + 2}, a);
    }
  }

 private:
  NSMenu* menu_;
};

bool choosable(const NSMenuItem::Ref& i) { return i && !i->isSeparatorItem() && !i->isHidden() && i->isEnabled(); }
}  // namespace

// Runs the menu modally and returns the index of the chosen item, or -1 if it was dismissed. The
// action is left to the caller, so it runs after the window is gone and the delegate and observers
// have heard of the closing.
NSInteger NSMenu::track(const NSRect& frame, NSInteger highlight) {
  update();
  if (delegate_) delegate_->menuWillOpen(this);
  auto& nc = fnd::NotificationCenter::defaultCenter();
  auto window = std::make_shared<NSWindow>(frame, NSWindowStyleMaskBorderless);
  window->setLevel(NSPopUpMenuWindowLevel);
  auto view = std::make_shared<MenuView>(NSRect{{0, 0}, frame.size}, this);
  window->setContentView(view);
  // Views of items take their rectangles; they see the window the menu opens in.
  std::vector<std::shared_ptr<NSView>> itemViews;
  for (NSInteger k = 0; k < numberOfItems(); ++k) {
    const auto& v = items_[std::size_t(k)]->view();
    if (!v || items_[std::size_t(k)]->isHidden()) continue;
    // The view may still sit in another hierarchy, so it is detached before it is placed here.
    v->removeFromSuperview();
    v->setFrameOrigin(itemRectFromTop(k).origin);
    view->addSubview(v);
    itemViews.push_back(v);
  }
  auto inItemView = [&](NSInteger k) { return k >= 0 && items_[std::size_t(k)]->view() != nullptr; };
  // Reset so that a cancel request from before this session does not close the menu at once.
  cancelTracking_ = false;
  window->orderFront();
  // Item views need a key window to receive typing. Without them the loop below handles the keys
  // itself.
  if (!itemViews.empty()) window->makeKeyWindow();
  // Posted once the menu is on screen, its item views in place.
  nc.postNotificationName(NSMenuDidBeginTrackingNotification, this);
  // Keeps at most one item highlighted; -1 clears them all.
  auto setHighlight = [&](NSInteger k) {
    for (NSInteger i = 0; i < numberOfItems(); ++i) items_[std::size_t(i)]->highlighted_ = i == k;
    highlight = k;
  };
  setHighlight(highlight);
  // Turns a screen point into an item index. With the frame's top at 523, y = 495 is 28 from the
  // top and falls in an item spanning 23 to 42. The lower bound is inclusive and the upper
  // exclusive, so neighbours cannot both match; margins and points outside give -1.
  auto itemAt = [&](NSPoint screen) -> NSInteger {
    if (!frame.containsPoint(screen)) return -1;
    const double yFromTop = frame.maxY() - screen.y;
    for (NSInteger k = 0; k < numberOfItems(); ++k) {
      const NSRect r = itemRectFromTop(k);
      if (!items_[std::size_t(k)]->isHidden() && yFromTop >= r.minY() && yFromTop < r.maxY()) return k;
    }
    return -1;
  };
  NSInteger chosen = -1;
  // If the left button is already down, its release belongs to the click that opened the menu.
  // Dragging first makes that release a choice, so press, drag and release work as one gesture.
  bool dragged = false, opening = (NSApp()->pressedButtons_ & 1) != 0;
  const NSEventMask mask = NSEventMaskLeftMouseDown | NSEventMaskLeftMouseUp | NSEventMaskLeftMouseDragged |
                           NSEventMaskRightMouseUp | NSEventMaskRightMouseDown | NSEventMaskMouseMoved |
                           NSEventMaskKeyDown;
  for (;;) {
    // Looked at before each wait, since code run by an item's view may have asked to stop.
    if (cancelTracking_) break;
    NSEvent::Ref e = NSApp()->nextEventMatchingMask(mask, NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    if (!e) break;
    if (e->type() == NSEventTypeKeyDown) {
      const std::string& c = e->charactersIgnoringModifiers();
      // Tested before keys go to item views, so Escape closes the menu even while one of them has
      // the focus.
      if (c == "\x1b") break;
      // Keys go to the views of items (their first responder) when there are any.
      if (!itemViews.empty()) {
        window->sendEvent(*e);
        continue;
      }
      // Return, Enter or Space takes the highlighted item. If it cannot be chosen, the menu still
      // closes, with -1.
      if (c == "\r" || c == "\x03" || c == " ") {
        if (highlight >= 0 && choosable(itemAtIndex(highlight))) chosen = highlight;
        break;
      }
      const int step = c == NSStringFromCharacter(NSDownArrowFunctionKey) ? 1
                       : c == NSStringFromCharacter(NSUpArrowFunctionKey) ? -1
                                                                          : 0;
      if (step) {
        NSInteger k = highlight;
        // Steps over separators, hidden and disabled items: from item 0, with a separator at 1,
        // Down lands on 2. With no highlight it starts from the first or last item. Running off
        // either end keeps the old highlight, so the selection does not wrap around.
        for (NSInteger n = 0; n < numberOfItems(); ++n) {
          k = k < 0 ? (step > 0 ? 0 : numberOfItems() - 1) : k + step;
          if (k < 0 || k >= numberOfItems()) {
            k = highlight;
            break;
          }
          if (choosable(itemAtIndex(k))) break;
        }
        setHighlight(k);
      }
      continue;
    }
    // For an event without a window, the location is taken as screen coordinates already.
    const NSPoint screen = e->window() ? e->window()->convertPointToScreen(e->locationInWindow()) : e->locationInWindow();
    const NSInteger k = itemAt(screen);
    // Inside an item's view the view handles the event; its window is the menu's.
    if (inItemView(k) && e->window() == window.get()) {
      // The view shows its own feedback, so no plain item stays highlighted.
      setHighlight(-1);
      opening = false;
      window->sendEvent(*e);
      continue;
    }
    if (e->type() == NSEventTypeLeftMouseDragged || e->type() == NSEventTypeMouseMoved) {
      dragged = dragged || e->type() == NSEventTypeLeftMouseDragged;
      setHighlight(k);
      continue;
    }
    if (e->type() == NSEventTypeLeftMouseDown || e->type() == NSEventTypeRightMouseDown) {
      if (k < 0) break;  // a click outside cancels
      setHighlight(k);
      // A fresh press inside the menu means that the next release is a real choice.
      opening = false;
      continue;
    }
    // A mouse-up: the release of the click that opened the menu leaves it open.
    if (opening && !dragged) {
      opening = false;
      continue;
    }
    // A release outside the menu, or on an item that cannot be chosen, closes it with nothing
    // chosen.
    if (k >= 0 && choosable(itemAtIndex(k))) chosen = k;
    break;
  }
  setHighlight(-1);
  cancelTracking_ = false;
  // Detached so that the views do not stay in this session's window and can be placed again next
  // time.
  for (const auto& v : itemViews) v->removeFromSuperview();
  window->orderOut();
  if (delegate_) delegate_->menuDidClose(this);
  nc.postNotificationName(NSMenuDidEndTrackingNotification, this);
  return chosen;
}

// Location is in view's coordinates if the view is in a window, otherwise in screen coordinates.
// The item is placed at that point and starts out highlighted. Returns true if something was
// chosen.
bool NSMenu::popUpMenuPositioningItem(NSMenuItem* item, NSPoint location, NSView* view) {
  NSPoint screen = location;
  if (view && view->window()) screen = view->window()->convertPointToScreen(view->convertPointToView(location, nullptr));
  const NSRect f = popUpFrame(item, screen);
  const NSInteger k = track(f, item ? indexOfItem(item) : -1);
  // Set before the action runs, so the action can already ask for lastChosenItem. Dismissing the
  // menu resets it to null.
  gLastChosen = k >= 0 ? itemAtIndex(k).get() : nullptr;
  if (k < 0) return false;
  performActionForItemAtIndex(k);
  return true;
}

void NSMenu::popUpContextMenu(const Ref& menu, NSEvent& e, NSView* view) {
  if (!menu) return;
  // Keeps the menu alive through tracking and the action, even if a handler drops the reference
  // the caller passed in.
  Ref keep = menu;
  NSPoint screen = e.locationInWindow();
  if (NSWindow* w = e.window()) screen = w->convertPointToScreen(screen);
  const NSRect f = menu->popUpFrame(nullptr, screen);
  const NSInteger k = menu->track(f, -1);
  gLastChosen = k >= 0 ? menu->itemAtIndex(k).get() : nullptr;
  if (k >= 0) menu->performActionForItemAtIndex(k);
}

NSMenuItem* NSMenu::lastChosenItem() { return gLastChosen; }
