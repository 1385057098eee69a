// Buttons (push, toggle, check box, radio), pop-up buttons and segmented controls.
//
// A button tracks the mouse while it stays inside: it highlights, and on release inside it moves to
// its next state (toggle kinds) and sends its action. A pop-up button opens its menu with the
// selected item over the button (see NSMenu for how tracking reads the queue); choosing an item
// selects it, sends the item's own action when it has one, then the button's action. A segmented
// control selects the segment released on (press and release in the same enabled segment).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSControl.h"

// Splits a button into a cell, which holds the type, state, titles, images and key equivalent, and
// a view, which passes calls on to that cell. The view reaches button-specific settings through
// buttonCell(), which gives null for a cell of another class; the inline calls that use it then do
// nothing or answer a default. A pop-up button extends this view, keeping its items in a menu and
// its selection as a position in that menu, so its item queries are answered by the menu. A
// segmented control uses no button cell for its parts: it keeps a vector of plain records and
// addresses them by index.
enum NSButtonType : NSUInteger {
  NSButtonTypeMomentaryLight = 0,
  NSButtonTypePushOnPushOff = 1,
  NSButtonTypeToggle = 2,
  NSButtonTypeSwitch = 3,
  NSButtonTypeRadio = 4,
  NSButtonTypeMomentaryChange = 5,
  NSButtonTypeOnOff = 6,
  NSButtonTypeMomentaryPushIn = 7,
};
// The numbering has gaps (3, 4 and 14 are absent), so neither loop over the range nor size a table
// by the number of names.
enum NSBezelStyle : NSUInteger {
  NSBezelStyleRounded = 1,
  NSBezelStyleRegularSquare = 2,
  NSBezelStyleDisclosure = 5,
  NSBezelStyleShadowlessSquare = 6,
  NSBezelStyleCircular = 7,
  NSBezelStyleTexturedSquare = 8,
  NSBezelStyleHelpButton = 9,
  NSBezelStyleSmallSquare = 10,
  NSBezelStyleTexturedRounded = 11,
  NSBezelStyleRoundRect = 12,
  NSBezelStyleRecessed = 13,
  NSBezelStyleInline = 15,
};
enum NSCellImagePosition : NSUInteger {
  NSNoImage = 0,
  NSImageOnly = 1,
  NSImageLeft = 2,
  NSImageRight = 3,
  NSImageBelow = 4,
  NSImageAbove = 5,
  NSImageOverlaps = 6,
};
enum NSImageScaling : NSUInteger {
  NSImageScaleProportionallyDown = 0,
  NSImageScaleAxesIndependently = 1,
  NSImageScaleNone = 2,
  NSImageScaleProportionallyUpOrDown = 3,
};

// The single store of a button's attributes. Its inline setters only record a value; asking for a
// redraw is left to the view, as NSButton::setNextState and setBordered do.
class APPKIT_EXPORT NSButtonCell : public NSActionCell {
 public:
  // bordered_ belongs to a base class and cannot appear in this initialiser list, so it is set in
  // the body, after the base constructor has run.
  NSButtonCell() : NSActionCell(std::string()) { bordered_ = true; }
  explicit NSButtonCell(const std::string& title) : NSActionCell(title) { bordered_ = true; }
  static NSCell::Ref initTextCell(const std::string& s) { return std::make_shared<NSButtonCell>(s); }
  std::string title() const override { return title_; }
  void setTitle(const std::string& t) override;
  const std::string& alternateTitle() const { return alternateTitle_; }
  void setAlternateTitle(const std::string& t) { alternateTitle_ = t; }
  NSButtonType buttonType() const { return type_; }
  void setButtonType(NSButtonType t);
  NSBezelStyle bezelStyle() const { return bezel_; }
  void setBezelStyle(NSBezelStyle s) { bezel_ = s; }
  NSCellImagePosition imagePosition() const { return imagePosition_; }
  void setImagePosition(NSCellImagePosition p) { imagePosition_ = p; }
  NSImageScaling imageScaling() const { return imageScaling_; }
  void setImageScaling(NSImageScaling s) { imageScaling_ = s; }
  const std::shared_ptr<NSImage>& alternateImage() const { return alternateImage_; }
  void setAlternateImage(const std::shared_ptr<NSImage>& i) { alternateImage_ = i; }
  bool allowsMixedState() const { return allowsMixed_; }
  void setAllowsMixedState(bool on) { allowsMixed_ = on; }
  bool showsBorderOnlyWhileMouseInside() const { return borderWhileInside_; }
  void setShowsBorderOnlyWhileMouseInside(bool on) { borderWhileInside_ = on; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(const std::string& k) { keyEquivalent_ = k; }
  NSEventModifierFlags keyEquivalentModifierMask() const { return keyMask_; }
  // Takes a plain integer so that flags joined with | can be passed without a cast. The bits are
  // stored as given, with no filtering.
  void setKeyEquivalentModifierMask(NSUInteger m) { keyMask_ = NSEventModifierFlags(m); }
  NSInteger nextState() const;
  // nextState() is const and only works out the value; the change itself goes through the virtual
  // setState, so an override of setState also governs this step.
  void setNextState() { setState(nextState()); }
  bool isToggleKind() const;
  void setState(NSInteger s) override;

  bool trackMouse(NSEvent& e, const NSRect& frame, NSView* view, bool untilMouseUp) override;
  void performClick(NSObject* sender) override;
  void drawWithFrame(const NSRect& f, NSView* v) override;
  void drawInteriorWithFrame(const NSRect& f, NSView* v) override;
  NSSize cellSize() const override;
  // Copies by value: the strings and flags become independent, while alternateImage_ is a shared
  // pointer and both cells then refer to the same image. A subclass with members of its own must
  // override this, or its copy is cut down to a plain NSButtonCell.
  NSCell::Ref copyCell() const override { return std::make_shared<NSButtonCell>(*this); }
  std::string className() const override { return "NSButtonCell"; }

 protected:
  std::string title_, alternateTitle_;
  NSButtonType type_ = NSButtonTypeMomentaryPushIn;
  NSBezelStyle bezel_ = NSBezelStyleRounded;
  NSCellImagePosition imagePosition_ = NSNoImage;
  NSImageScaling imageScaling_ = NSImageScaleProportionallyDown;
  std::shared_ptr<NSImage> alternateImage_;
  bool allowsMixed_ = false, borderWhileInside_ = false;
  std::string keyEquivalent_;
  NSEventModifierFlags keyMask_ = NSEventModifierFlags(0);
};

// Adds no data members: title, state, image and border are read from cell_ each time, so there is
// no second copy to keep in step, and putting in another cell changes them all together.
class APPKIT_EXPORT NSButton : public NSControl {
 public:
  explicit NSButton(NSRect frame = {}, NSCell::Ref cell = nullptr);
  static std::shared_ptr<NSButton> buttonWithTitle(const std::string& title, NSObject* target, const SEL& action);
  static std::shared_ptr<NSButton> checkboxWithTitle(const std::string& title, NSObject* target, const SEL& action);
  // The cast is checked on each call, so a missing cell and one of another class both give null.
  // The pointer is borrowed from cell_ and must not be kept after the cell is replaced.
  NSButtonCell* buttonCell() const { return dynamic_cast<NSButtonCell*>(cell_.get()); }
  // Goes to cell_ directly rather than through buttonCell(), so it also works with a cell that is
  // not a button cell, but a cell must be present. state(), image() and isBordered() share this
  // precondition.
  std::string title() const { return cell_->title(); }
  void setTitle(const std::string& t);
  void setButtonType(NSButtonType t) { if (auto* c = buttonCell()) c->setButtonType(t); }
  // The fallback without a button cell is the same style that a new NSButtonCell starts with.
  NSBezelStyle bezelStyle() const { return buttonCell() ? buttonCell()->bezelStyle() : NSBezelStyleRounded; }
  void setBezelStyle(NSBezelStyle s) { if (auto* c = buttonCell()) c->setBezelStyle(s); }
  NSControlStateValue state() const { return cell_->state(); }
  void setState(NSInteger s);
  // The if governs only the first statement, so the view is marked for redisplay even when there
  // is no button cell. The order matters little to the drawing itself, but the state is already
  // new when the redisplay is requested.
  void setNextState() { if (auto* c = buttonCell()) c->setNextState(); setNeedsDisplay(true); }
  bool allowsMixedState() const { return buttonCell() && buttonCell()->allowsMixedState(); }
  void setAllowsMixedState(bool on) { if (auto* c = buttonCell()) c->setAllowsMixedState(on); }
  const std::shared_ptr<NSImage>& image() const { return cell_->image(); }
  void setImage(const std::shared_ptr<NSImage>& i);
  void setAlternateImage(const std::shared_ptr<NSImage>& i) { if (auto* c = buttonCell()) c->setAlternateImage(i); }
  void setImagePosition(NSCellImagePosition p) { if (auto* c = buttonCell()) c->setImagePosition(p); }
  void setImageScaling(NSImageScaling s) { if (auto* c = buttonCell()) c->setImageScaling(s); }
  bool isBordered() const { return cell_->isBordered(); }
  // The border alters the look of the button, so the view is marked for redisplay once the cell
  // holds the new value.
  void setBordered(bool b) { cell_->setBordered(b); setNeedsDisplay(true); }
  void setKeyEquivalent(const std::string& k) { if (auto* c = buttonCell()) c->setKeyEquivalent(k); }
  void setKeyEquivalentModifierMask(NSUInteger m) { if (auto* c = buttonCell()) c->setKeyEquivalentModifierMask(m); }
  void highlight(bool on) { setHighlighted(on); }
  void setShowsBorderOnlyWhileMouseInside(bool on) { if (auto* c = buttonCell()) c->setShowsBorderOnlyWhileMouseInside(on); }
  bool performKeyEquivalent(NSEvent& e) override;
  void performClick(NSObject* sender) override;
  std::string className() const override { return "NSButton"; }
};

// Most item calls go straight to menu_ without a null check, so menu_ must hold a menu whenever
// they are used. The selection lives here and not in the menu.
class APPKIT_EXPORT NSPopUpButton : public NSButton {
 public:
  explicit NSPopUpButton(NSRect frame = {}, bool pullsDown = false);
  // Refers to the member itself, so a reference kept across setMenu shows the new menu. Copy the
  // shared pointer to hold on to the old one.
  const std::shared_ptr<NSMenu>& menu() const { return menu_; }
  void setMenu(const std::shared_ptr<NSMenu>& m);
  bool pullsDown() const { return pullsDown_; }
  // Changes the flag alone and leaves selected_ as it was. With item 2 selected, turning this on
  // makes the title come from item 0, while indexOfSelectedItem() still answers 2.
  void setPullsDown(bool on) { pullsDown_ = on; }
  bool autoenablesItems() const { return menu_->autoenablesItems(); }
  void setAutoenablesItems(bool on) { menu_->setAutoenablesItems(on); }
  void addItemWithTitle(const std::string& title);
  void addItemsWithTitles(const std::vector<std::string>& titles);
  void insertItemWithTitle(const std::string& title, NSInteger index);
  void removeItemWithTitle(const std::string& title);
  void removeItemAtIndex(NSInteger index);
  void removeAllItems();
  NSInteger numberOfItems() const { return menu_->numberOfItems(); }
  // The vector is returned by value: adding to it or reordering it does not change the menu,
  // though its entries are the shared items.
  std::vector<NSMenuItem::Ref> itemArray() const { return menu_->itemArray(); }
  std::vector<std::string> itemTitles() const;
  NSMenuItem::Ref itemAtIndex(NSInteger i) const { return menu_->itemAtIndex(i); }
  NSMenuItem::Ref itemWithTitle(const std::string& t) const { return menu_->itemWithTitle(t); }
  // With 3 items this asks for index 2; with an empty menu it asks for -1, so the result then
  // rests on how the menu answers an index outside its range.
  NSMenuItem::Ref lastItem() const { return menu_->itemAtIndex(menu_->numberOfItems() - 1); }
  NSInteger indexOfItemWithTag(NSInteger t) const { return menu_->indexOfItemWithTag(t); }
  NSInteger indexOfItemWithTitle(const std::string& t) const { return menu_->indexOfItemWithTitle(t); }
  NSInteger indexOfItemWithRepresentedObject(const fnd::Value& v) const { return menu_->indexOfItemWithRepresentedObject(v); }
  // -1 selects nothing.
  void selectItemAtIndex(NSInteger i);
  void selectItem(const NSMenuItem* item);
  bool selectItemWithTag(NSInteger tag);
  void selectItemWithTitle(const std::string& title);
  // Passes -1 to the menu when nothing is selected, so itemAtIndex has to accept that value.
  NSMenuItem::Ref selectedItem() const { return menu_->itemAtIndex(selected_); }
  NSInteger indexOfSelectedItem() const { return selected_; }
  std::string titleOfSelectedItem() const;
  NSInteger selectedTag() const;
  void synchronizeTitleAndSelectedItem();
  // The item shown as the title: the selected one (the first, for pull-downs).
  std::string title() const;
  // The integer value of a pop-up is the selected position, hence -1 without a selection. It is
  // not the item's tag, for which there is selectedTag().
  NSInteger integerValue() const { return selected_; }

  // Opens the menu and tracks it (a mouse-down does this).
  bool popUp();
  // Where the menu will show item index when opened (screen coordinates of the item's centre).
  NSPoint screenLocationOfItem(NSInteger index) const;
  void mouseDown(NSEvent& e) override;
  void drawRect(const NSRect& r) override;
  void sizeToFit() override;
  std::string className() const override { return "NSPopUpButton"; }

 private:
  NSPoint menuOrigin() const;
  std::shared_ptr<NSMenu> menu_;
  bool pullsDown_ = false;
  // A position, not a link to an item. If item 2 is selected and item 0 is removed, the same item
  // sits at position 1, so code that inserts or removes items must keep this index in step. It
  // starts at -1, no selection.
  NSInteger selected_ = -1;
};
// This is a character pointer, so compare the text; == between two such pointers compares
// addresses.
inline constexpr const char* NSPopUpButtonWillPopUpNotification = "NSPopUpButtonWillPopUpNotification";

enum NSSegmentSwitchTracking : NSUInteger {
  NSSegmentSwitchTrackingSelectOne = 0,
  NSSegmentSwitchTrackingSelectAny = 1,
  NSSegmentSwitchTrackingMomentary = 2,
};

// Segment is private, so callers reach a segment's data only by index, and the getters return
// copies that do not follow later changes.
class APPKIT_EXPORT NSSegmentedControl : public NSControl {
 public:
  explicit NSSegmentedControl(NSRect frame = {});
  // Converted to a signed type so that it compares correctly with the -1 used for no segment; an
  // unsigned size would turn -1 into a huge number.
  NSInteger segmentCount() const { return NSInteger(segments_.size()); }
  void setSegmentCount(NSInteger n);
  void setLabel(const std::string& s, NSInteger seg);
  std::string labelForSegment(NSInteger seg) const;
  void setImage(const std::shared_ptr<NSImage>& i, NSInteger seg);
  std::shared_ptr<NSImage> imageForSegment(NSInteger seg) const;
  void setToolTip(const std::string& s, NSInteger seg);
  std::string toolTipForSegment(NSInteger seg) const;
  void setEnabled(bool e, NSInteger seg);
  bool isEnabledForSegment(NSInteger seg) const;
  void setWidth(double w, NSInteger seg);
  double widthForSegment(NSInteger seg) const;
  void setTag(NSInteger t, NSInteger seg);
  NSInteger tagForSegment(NSInteger seg) const;
  void setSelected(bool on, NSInteger seg);
  bool isSelectedForSegment(NSInteger seg) const;
  // -1 when none is selected.
  NSInteger selectedSegment() const;
  void setSelectedSegment(NSInteger seg);
  bool selectSegmentWithTag(NSInteger tag);
  NSSegmentSwitchTracking trackingMode() const { return tracking_; }
  // Stores the mode only. The selected flags of the segments stay as they are, so several selected
  // under NSSegmentSwitchTrackingSelectAny remain selected after a change to another mode.
  void setTrackingMode(NSSegmentSwitchTracking m) { tracking_ = m; }
  // The segment under p (view coordinates), or -1.
  NSInteger segmentAtPoint(NSPoint p) const;
  NSRect rectOfSegment(NSInteger seg) const;
  void mouseDown(NSEvent& e) override;
  void drawRect(const NSRect& r) override;
  std::string className() const override { return "NSSegmentedControl"; }

 private:
  // A segment added without further setup is enabled, unselected and has tag 0, so tags cannot
  // tell new segments apart until they are set. The selected flag is kept per segment, which lets
  // more than one be on at once, whereas selectedSegment() can report just one index.
  struct Segment {
    std::string label, toolTip;
    std::shared_ptr<NSImage> image;
    bool enabled = true, selected = false;
    double width = 0;
    NSInteger tag = 0;
  };
  // Changing the number of segments may move the records in memory, so keep an index and not a
  // reference to a Segment across setSegmentCount.
  std::vector<Segment> segments_;
  NSSegmentSwitchTracking tracking_ = NSSegmentSwitchTrackingSelectOne;
  // An index into segments_, or -1 for none, the same convention that segmentAtPoint uses.
  NSInteger pressed_ = -1;
};
