// Menus and menu items, validation, key equivalents and pop-up tracking.
//
// Layout of an open menu (a borderless window at the pop-up menu level): 4 points of margin at the
// top and bottom, items 19 points high, separators 11; the width holds the widest title plus 40.
// Tracking runs a nested event loop over the queue: a press-drag-release chooses the item under the
// release; a click that opens the menu leaves it open, and the next click chooses; arrow keys move
// the highlight, Return or Enter choose it, Escape or a click outside cancels, and a queue that runs
// dry cancels. Autoenabling validates items that have an action (through the target's
// validateMenuItem or validateUserInterfaceItem, disabled when no target answers the action); items
// without an action keep their enabled flag.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSEvent.h"
#include "appkit/NSFont.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

class NSMenu;
class NSImage;
class NSView;
class NSMenuItem;

enum NSControlStateValue : NSInteger {
  NSControlStateValueMixed = -1,
  NSControlStateValueOff = 0,
  NSControlStateValueOn = 1,
};

inline constexpr const char* NSMenuDidEndTrackingNotification = "NSMenuDidEndTrackingNotification";
inline constexpr const char* NSMenuDidBeginTrackingNotification = "NSMenuDidBeginTrackingNotification";
inline constexpr const char* NSMenuDidSendActionNotification = "NSMenuDidSendActionNotification";
inline constexpr const char* NSMenuWillSendActionNotification = "NSMenuWillSendActionNotification";

// Targets that validate menu items or other interface items.
class APPKIT_EXPORT NSMenuItemValidation {
 public:
  virtual ~NSMenuItemValidation() = default;
  virtual bool validateMenuItem(NSMenuItem* item) = 0;
};
class APPKIT_EXPORT NSUserInterfaceValidations {
 public:
  virtual ~NSUserInterfaceValidations() = default;
  // item is a menu item or a control; read its action() and tag().
  virtual bool validateUserInterfaceItem(NSObject* item) = 0;
};
class APPKIT_EXPORT NSMenuDelegate {
 public:
  virtual ~NSMenuDelegate() = default;
  virtual void menuNeedsUpdate(NSMenu* m) {}
  virtual void menuWillOpen(NSMenu* m) {}
  virtual void menuDidClose(NSMenu* m) {}
};

class APPKIT_EXPORT NSMenuItem : public NSObject {
 public:
  using Ref = std::shared_ptr<NSMenuItem>;
  NSMenuItem(std::string title = "", SEL action = "", std::string keyEquivalent = "")
      : title_(std::move(title)), action_(std::move(action)), keyEquivalent_(std::move(keyEquivalent)) {}
  static Ref separatorItem();
  bool isSeparatorItem() const { return separator_; }
  const std::string& title() const { return title_; }
  // A plain title drops the attributes of an attributed one.
  void setTitle(const std::string& t) {
    title_ = t;
    titleAttributes_.reset();
  }
  // An attributed title: the text with its own colour, alignment and font (null members: the
  // drawing control's own).
  void setAttributedTitle(const std::string& t, const NSStringAttributes& a) {
    title_ = t;
    titleAttributes_ = std::make_shared<NSStringAttributes>(a);
  }
  const NSStringAttributes* titleAttributes() const { return titleAttributes_.get(); }
  NSInteger tag() const { return tag_; }
  void setTag(NSInteger t) { tag_ = t; }
  NSControlStateValue state() const { return state_; }
  void setState(NSInteger s) { state_ = NSControlStateValue(s); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; }
  bool isHighlighted() const { return highlighted_; }
  const std::shared_ptr<NSImage>& image() const { return image_; }
  void setImage(const std::shared_ptr<NSImage>& i) { image_ = i; }
  const fnd::Value& representedObject() const { return represented_; }
  void setRepresentedObject(const fnd::Value& v) { represented_ = v; }
  NSObject* target() const { return target_; }
  void setTarget(NSObject* t) { target_ = t; }
  const SEL& action() const { return action_; }
  void setAction(const SEL& a) { action_ = a; }
  // Upper-case letters imply Shift.
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(const std::string& k) { keyEquivalent_ = k; }
  NSEventModifierFlags keyEquivalentModifierMask() const { return keyMask_; }
  void setKeyEquivalentModifierMask(NSUInteger m) { keyMask_ = NSEventModifierFlags(m); }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(const std::string& s) { toolTip_ = s; }
  NSInteger indentationLevel() const { return indent_; }
  void setIndentationLevel(NSInteger i) { indent_ = i; }
  // A view shown in place of the title: it takes the item's whole rectangle and receives the events
  // that land in it while the menu is open.
  const std::shared_ptr<NSView>& view() const { return view_; }
  void setView(const std::shared_ptr<NSView>& v) { view_ = v; }
  const std::shared_ptr<NSMenu>& submenu() const { return submenu_; }
  void setSubmenu(const std::shared_ptr<NSMenu>& m);
  bool hasSubmenu() const { return submenu_ != nullptr; }
  NSMenu* menu() const { return menu_; }
  Ref copyItem() const;
  std::string className() const override { return "NSMenuItem"; }

  NSMenu* menu_ = nullptr;
  bool highlighted_ = false;

 private:
  std::string title_;
  std::shared_ptr<const NSStringAttributes> titleAttributes_;
  SEL action_;
  std::string keyEquivalent_;
  NSEventModifierFlags keyMask_ = NSEventModifierFlagCommand;
  NSInteger tag_ = 0;
  NSControlStateValue state_ = NSControlStateValueOff;
  bool enabled_ = true, hidden_ = false, separator_ = false;
  std::shared_ptr<NSImage> image_;
  fnd::Value represented_;
  NSObject* target_ = nullptr;
  std::string toolTip_;
  NSInteger indent_ = 0;
  std::shared_ptr<NSMenu> submenu_;
  std::shared_ptr<NSView> view_;
};

class APPKIT_EXPORT NSMenu : public NSObject {
 public:
  using Ref = std::shared_ptr<NSMenu>;
  explicit NSMenu(std::string title = "") : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  void setTitle(const std::string& t) { title_ = t; }
  const std::vector<NSMenuItem::Ref>& itemArray() const { return items_; }
  NSInteger numberOfItems() const { return NSInteger(items_.size()); }
  void addItem(const NSMenuItem::Ref& item);
  void insertItem(const NSMenuItem::Ref& item, NSInteger index);
  NSMenuItem::Ref addItemWithTitle(const std::string& title, const SEL& action, const std::string& keyEquivalent);
  NSMenuItem::Ref insertItemWithTitle(const std::string& title, const SEL& action, const std::string& keyEquivalent,
                                      NSInteger index);
  void removeItem(const NSMenuItem::Ref& item);
  void removeItemAtIndex(NSInteger index);
  void removeAllItems();
  NSMenuItem::Ref itemAtIndex(NSInteger index) const;
  NSMenuItem::Ref itemWithTitle(const std::string& title) const;
  NSMenuItem::Ref itemWithTag(NSInteger tag) const;
  // -1 when absent.
  NSInteger indexOfItem(const NSMenuItem* item) const;
  NSInteger indexOfItemWithTitle(const std::string& title) const;
  NSInteger indexOfItemWithTag(NSInteger tag) const;
  NSInteger indexOfItemWithRepresentedObject(const fnd::Value& v) const;
  bool autoenablesItems() const { return autoenables_; }
  void setAutoenablesItems(bool on) { autoenables_ = on; }
  const NSFont::Ref& font() const { return font_; }
  void setFont(const NSFont::Ref& f) { font_ = f; }
  NSMenuDelegate* delegate() const { return delegate_; }
  void setDelegate(NSMenuDelegate* d) { delegate_ = d; }
  NSMenu* supermenu() const { return supermenu_; }
  // Closes the open menu without choosing (views in items call it when they are done).
  void cancelTracking() { cancelTracking_ = true; }
  NSMenuItem* highlightedItem() const;
  double minimumWidth() const { return minWidth_; }
  void setMinimumWidth(double w) { minWidth_ = w; }
  // A deep copy: items and submenus are copied, targets and represented objects shared.
  Ref copyMenu() const;

  // Validation (autoenabling) of every item; recursive into submenus.
  void update();
  static bool validateItem(NSMenuItem* item);
  // Sends the item's action (to its target or along the responder chain) with the item as sender.
  void performActionForItemAtIndex(NSInteger index);
  // Finds an enabled item whose key equivalent matches and performs it.
  bool performKeyEquivalent(NSEvent& e);

  // Opens the menu with item's top-left at location (view coordinates; the screen when view is
  // null) and tracks it; answers whether an item was chosen (its action has been sent).
  bool popUpMenuPositioningItem(NSMenuItem* item, NSPoint location, NSView* view);
  static void popUpContextMenu(const Ref& menu, NSEvent& e, NSView* view);
  // The item chosen by the last tracking (null when cancelled).
  static NSMenuItem* lastChosenItem();

  // Layout used by tracking and the script API: the menu's size and an item's rectangle, y measured
  // from the menu's top.
  NSSize menuSize() const;
  NSRect itemRectFromTop(NSInteger index) const;
  // The menu's screen frame when opened with item (or the top, for null) at screen point location.
  NSRect popUpFrame(const NSMenuItem* item, NSPoint location) const;
  std::string className() const override { return "NSMenu"; }

 private:
  friend class NSMenuItem;
  NSInteger track(const NSRect& screenFrame, NSInteger highlight);
  std::string title_;
  std::vector<NSMenuItem::Ref> items_;
  bool cancelTracking_ = false;
  bool autoenables_ = true;
  NSFont::Ref font_;
  NSMenuDelegate* delegate_ = nullptr;
  NSMenu* supermenu_ = nullptr;
  double minWidth_ = 0;
};
