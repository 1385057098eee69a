/*
 * Shows a data source's items as a grid of image cells with titles, and handles selection,
 * reordering and deletion by mouse and keyboard. reloadData() copies the items into items_, on
 * which layout, hit testing and drawing then work until the next reload. Cells are built on demand
 * and compute their frames from the view, while images are cached by item UID and version.
 * Drawing, hit testing and drop positions share effectiveCellSize() and numberOfColumns(), so a
 * layout change must keep all three in step. Selection changes end in changeSelection(), which
 * redraws and tells the delegate.
 */
#include "appkit/ImageKit.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"

namespace {
// Height in points reserved for the title at the bottom of each cell; the view is flipped, so the
// bottom is the larger y.
constexpr double kTitleStrip = 16;
}

NSRect IKImageBrowserCell::frame() const { return view_ ? view_->itemFrameAtIndex(NSInteger(index_)) : NSZeroRect; }
NSRect IKImageBrowserCell::titleFrame() const {
  const NSRect f = frame();
  return {{f.minX(), f.maxY() - kTitleStrip}, {f.width(), kTitleStrip}};
}
NSRect IKImageBrowserCell::imageFrame() const {
  const NSRect f = frame();
  // A margin of 4 on each side and the title strip are taken off the cell, never going below zero.
  // A 100 × 100 cell leaves 92 × 76.
  const NSRect room{{f.minX() + 4, f.minY() + 4}, {std::max(0.0, f.width() - 8), std::max(0.0, f.height() - 8 - kTitleStrip)}};
  std::shared_ptr<NSImage> img = view_ ? view_->imageForItemAtIndex(index_) : nullptr;
  // Without a usable image the whole room is returned, which also avoids dividing by a zero size
  // and gives the selection highlight something to surround.
  if (!img || img->size().width <= 0 || img->size().height <= 0) return room;
  // The smaller ratio fits the image without distorting it, and small images are enlarged too. In
  // a room of 92 × 76, a 200 × 100 image gets k = 0.46 and becomes 92 × 46, centred.
  const double k = std::min(room.width() / img->size().width, room.height() / img->size().height);
  const NSSize s{img->size().width * k, img->size().height * k};
  return {{room.midX() - s.width / 2, room.midY() - s.height / 2}, s};
}
// The negative inset grows the frame by 4 on each side, which uses up the margin that imageFrame()
// leaves.
NSRect IKImageBrowserCell::selectionFrame() const { return imageFrame().insetBy(-4, -4); }
bool IKImageBrowserCell::isSelected() const { return view_ && view_->selectionIndexes().containsIndex(index_); }
void IKImageBrowserCell::draw() {
  if (!view_) return;
  // The highlight is painted before the image, so it shows around the image and through its
  // transparent parts.
  if (isSelected()) {
    view_->colourForKey(IKImageBrowserSelectionColorKey)->setFill();
    NSBezierPath::bezierPathWithRoundedRect(selectionFrame(), 4, 4)->fill();
  }
  if (auto img = view_->imageForItemAtIndex(index_))
    img->drawInRect(imageFrame(), {}, NSCompositingOperationSourceOver, opacity());
  if (item_) {
    const std::string t = item_->imageTitle();
    if (!t.empty()) {
      NSStringAttributes a = view_->titleAttributes(isSelected());
      a.alignment = NSTextAlignmentCenter;
      NSStringDrawInRect(t, titleFrame(), a);
    }
  }
}

IKImageBrowserView::IKImageBrowserView(NSRect frame) : NSView(frame) {}

void IKImageBrowserView::reloadData() {
  items_.clear();
  if (dataSource_) {
    const NSUInteger n = dataSource_->numberOfItemsInImageBrowser(this);
    for (NSUInteger i = 0; i < n; ++i) items_.push_back(dataSource_->itemAtIndex(this, i));
  }
  // Selection is kept by index, not by item: indexes past the new end are dropped and the rest
  // stay, whatever items they now refer to. With {1, 4} selected and three items left, {1}
  // remains, and the delegate hears of it only because the set changed.
  NSIndexSet keep;
  for (NSUInteger i : selection_)
    if (i < items_.size()) keep.addIndex(i);
  if (!(keep == selection_)) changeSelection(keep);
  setNeedsDisplay(true);
}

std::shared_ptr<NSImage> IKImageBrowserView::imageForItemAtIndex(NSUInteger i) {
  auto item = itemAtIndex_(i);
  if (!item) return nullptr;
  const std::string uid = item->imageUID();
  auto it = cache_.find(uid);
  // An entry is reused only while the item reports the same version, so an item must change its
  // version to have a new picture shown. Items with the same UID share one entry.
  if (it != cache_.end() && it->second.version == item->imageVersion()) return it->second.image;
  ++fetches_;
  const fnd::Value rep = item->imageRepresentation();
  std::shared_ptr<NSImage> img;
  if (item->imageRepresentationType() == IKImageBrowserPathRepresentationType) {
    if (rep.isString()) img = NSImage::imageWithContentsOfFile(*rep.string());
  } else {
    img = rep.objectAs<NSImage>();
  }
  // A failed load is stored as a null image too, so it is not tried again on each redraw, only
  // when the version changes.
  cache_[uid] = {uid, item->imageVersion(), img};
  return img;
}

NSSize IKImageBrowserView::effectiveCellSize() const {
  // A zoom of 0.5 shows cells at their set size; 0 halves them and 1 makes them one and a half
  // times as large.
  const double k = 0.5 + zoom_;
  return {cellSize_.width * k, cellSize_.height * k};
}
NSInteger IKImageBrowserView::numberOfColumns() const {
  const NSSize c = effectiveCellSize();
  // One spacing is taken off for the left edge, then each column needs a cell and a spacing: a
  // width of 430 with cells of 100 and spacing 10 gives 420 / 110, so 3 columns. The minimum of 1
  // keeps the divisions by the column count valid in narrow views.
  return std::max<NSInteger>(1, NSInteger(std::floor((bounds().width() - spacing_.width) / (c.width + spacing_.width))));
}
NSRect IKImageBrowserView::itemFrameAtIndex(NSInteger i) const {
  if (i < 0 || NSUInteger(i) >= items_.size()) return NSZeroRect;
  // Items fill rows from left to right. With 3 columns, cells of 100 and spacing 10, item 4 is in
  // column 1 of row 1, at (120, 120).
  const NSSize c = effectiveCellSize();
  const NSInteger cols = numberOfColumns();
  // A negative spacing overlaps neighbouring cells but never pushes the first row or column out of view.
  const double x = std::max(0.0, spacing_.width) + double(i % cols) * (c.width + spacing_.width);
  const double y = std::max(0.0, spacing_.height) + double(i / cols) * (c.height + spacing_.height);
  return {{x, y}, c};
}
NSInteger IKImageBrowserView::indexOfItemAtPoint(NSPoint p) const {
  // Where a negative spacing makes cells overlap, the lowest index wins.
  for (NSUInteger i = 0; i < items_.size(); ++i)
    if (NSMouseInRect(p, itemFrameAtIndex(NSInteger(i)), true)) return NSInteger(i);
  return NSNotFound;
}
// Gap n lies before item n, and the item count means the end. The row is the one under the point,
// while the column rounds to the nearest boundary. With 3 columns, cells of 100 and spacing 10,
// the point (70, 130) gives row 1, column 1, so gap 4. Past the last column the result is the
// first gap of the next row.
NSUInteger IKImageBrowserView::gapAtPoint(NSPoint p) const {
  const NSSize c = effectiveCellSize();
  const NSInteger cols = numberOfColumns();
  const NSInteger row = std::max<NSInteger>(0, NSInteger(std::floor((p.y - spacing_.height / 2) / (c.height + spacing_.height))));
  const NSInteger col = std::clamp<NSInteger>(NSInteger(std::lround((p.x - spacing_.width / 2) / (c.width + spacing_.width))), 0, cols);
  return NSUInteger(std::clamp<NSInteger>(row * cols + col, 0, NSInteger(items_.size())));
}
std::shared_ptr<IKImageBrowserCell> IKImageBrowserView::newCellForRepresentedItem(const IKImageBrowserItemRef&) {
  return std::make_shared<IKImageBrowserCell>();
}
std::shared_ptr<IKImageBrowserCell> IKImageBrowserView::cellForItemAtIndex(NSUInteger i) {
  if (i >= items_.size()) return nullptr;
  auto cell = newCellForRepresentedItem(items_[i]);
  // A null cell is passed on to the caller, and drawRect leaves such an item undrawn.
  if (!cell) return nullptr;
  // The cell points back to this view and holds a fixed index, so it must not be used after the
  // view is gone, and it does not follow its item when a reload changes the order.
  cell->view_ = this;
  cell->item_ = items_[i];
  cell->index_ = i;
  return cell;
}

void IKImageBrowserView::setValue(const std::shared_ptr<NSColor>& c, const std::string& key) {
  colours_[key] = c;
  setNeedsDisplay(true);
}
void IKImageBrowserView::setValue(const NSStringAttributes& a, const std::string& key) {
  attributes_[key] = a;
  setNeedsDisplay(true);
}
std::shared_ptr<NSColor> IKImageBrowserView::colourForKey(const std::string& key) const {
  auto it = colours_.find(key);
  // A null colour stored under a key counts as unset, so setting null brings the default back.
  if (it != colours_.end() && it->second) return it->second;
  return key == IKImageBrowserSelectionColorKey ? NSColor::selectedControlColor() : NSColor::controlBackgroundColor();
}
NSStringAttributes IKImageBrowserView::titleAttributes(bool highlighted) const {
  auto it = attributes_.find(highlighted ? IKImageBrowserCellsHighlightedTitleAttributesKey : IKImageBrowserCellsTitleAttributesKey);
  // Attributes that were set replace the defaults as a whole and are not merged with them, so a
  // caller who wants a particular colour must also give the font. The cell still forces centred
  // alignment.
  if (it != attributes_.end()) return it->second;
  NSStringAttributes a;
  a.font = NSFont::systemFontOfSize(11);
  a.foregroundColor = NSColor::controlTextColor();
  return a;
}

void IKImageBrowserView::changeSelection(const NSIndexSet& s) {
  // Setting an equal selection is silent, so the delegate is not told of changes that did not
  // happen. The new set is stored before the call, so the delegate reads the current selection.
  if (s == selection_) return;
  selection_ = s;
  setNeedsDisplay(true);
  if (delegate_) delegate_->imageBrowserSelectionDidChange(this);
}
void IKImageBrowserView::setSelectionIndexes(const NSIndexSet& s, bool extend) {
  NSIndexSet out = extend ? selection_ : NSIndexSet();
  for (NSUInteger i : s) {
    if (i >= items_.size() || (items_[i] && !items_[i]->isSelectable())) continue;
    // In single selection each accepted index replaces the one before, even when extending, so {2,
    // 5} ends as {5}. Indexes out of range or not selectable are skipped; if none is accepted and
    // extend is false, the selection becomes empty.
    if (!multiple_) out.removeAllIndexes();
    out.addIndex(i);
  }
  changeSelection(out);
}

// The whole view is repainted whatever rectangle is asked for, in layers: background, cells, drop
// marker, then the foreground text on top.
void IKImageBrowserView::drawRect(const NSRect&) {
  colourForKey(IKImageBrowserBackgroundColorKey)->setFill();
  NSRectFill(bounds());
  for (NSUInteger i = 0; i < items_.size(); ++i)
    if (auto cell = cellForItemAtIndex(i)) cell->draw();
  if (dropGap_ >= 0) {
    NSColor::alternateSelectedControlColor()->setFill();
    const NSSize c = effectiveCellSize();
    const NSInteger cols = numberOfColumns();
    // The marker is 2 points wide and centred in the spacing before the gap's item. For gap 4 with
    // 3 columns, cells of 100 and spacing 10, it spans 114 to 116, midway between cells ending at
    // 110 and starting at 120.
    const double x = spacing_.width / 2 + double(dropGap_ % cols) * (c.width + spacing_.width) - 1;
    const double y = std::max(0.0, spacing_.height) + double(dropGap_ / cols) * (c.height + spacing_.height);
    NSRectFill({{x, y}, {2, c.height}});
  }
  if (foreground_ && !foreground_->hidden && !foreground_->string.empty()) {
    const NSRect b = bounds(), u = foreground_->contentsRect;
    // Unit rectangle from the bottom left, in a flipped view.
    const NSRect r{{b.minX() + u.minX() * b.width(), b.maxY() - u.maxY() * b.height()}, {u.width() * b.width(), u.height() * b.height()}};
    NSStringAttributes a;
    a.font = NSFont::systemFontOfSize(foreground_->fontSize);
    a.alignment = foreground_->alignmentMode;
    a.foregroundColor = (foreground_->foregroundColor ? foreground_->foregroundColor : NSColor::blackColor())
                            ->colorWithAlphaComponent(std::clamp(foreground_->opacity, 0.0, 1.0));
    // The text is measured at the wrapping width first, so that a block of several lines can be
    // centred vertically in its rectangle.
    const double h = NSStringBoundingSize(foreground_->string, r.width(), a).height;
    NSStringDrawInRect(foreground_->string, {{r.minX(), r.midY() - h / 2}, {r.width(), h}}, a);
  }
}

// Selects on the press, then runs its own event loop until the button is released, so the method
// does not return while a drag is in progress.
void IKImageBrowserView::mouseDown(NSEvent& e) {
  if (window() && window()->firstResponder() != this) window()->makeFirstResponder(this);
  const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
  const NSInteger i = indexOfItemAtPoint(p);
  if (i == NSNotFound) {
    if (empty_ && !(e.modifierFlags() & (NSEventModifierFlagCommand | NSEventModifierFlagShift))) changeSelection({});
    return;
  }
  if (e.clickCount() >= 2) {
    if (delegate_) delegate_->cellWasDoubleClickedAtIndex(this, NSUInteger(i));
    // The first click of the pair has already gone through selection, so the second only notifies
    // the delegate and starts no tracking.
    return;
  }
  const NSUInteger u = NSUInteger(i);
  // Without multiple selection both modifiers are ignored here, and the click acts as a plain one.
  const bool command = (e.modifierFlags() & NSEventModifierFlagCommand) && multiple_;
  const bool shift = (e.modifierFlags() & NSEventModifierFlagShift) && multiple_;
  if (command) {
    NSIndexSet s = selection_;
    if (s.containsIndex(u)) {
      // The last selected item can be removed only if an empty selection is allowed.
      if (s.count() > 1 || empty_) s.removeIndex(u);
    } else {
      s.addIndex(u);
    }
    changeSelection(s);
  } else if (shift && selection_.count()) {
    NSIndexSet s = selection_;
    // The range runs from the lowest selected index, not the last one clicked, and is added to
    // what is selected: {3, 5} with a click on 8 gives 3 to 8.
    const NSUInteger a = selection_.firstIndex();
    for (NSUInteger k = std::min(a, u); k <= std::max(a, u); ++k) s.addIndex(k);
    changeSelection(s);
  } else if (!selection_.containsIndex(u)) {
    setSelectionIndexes(NSIndexSet{u}, false);
  }
  const NSPoint start = p;
  bool dragging = false;
  for (;;) {
    NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                     NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    if (!ev) break;
    const NSPoint q = convertPointFromView(ev->locationInWindow(), nullptr);
    // The pointer must move more than 3 points before a drag begins, so a slightly unsteady click
    // does not reorder anything. An item just deselected with Command cannot start one.
    if (!dragging && reordering_ && std::hypot(q.x - start.x, q.y - start.y) > 3 && selection_.containsIndex(u))
      dragging = true;
    if (dragging) {
      dropGap_ = NSInteger(gapAtPoint(q));
      setNeedsDisplay(true);
    }
    if (ev->type() == NSEventTypeLeftMouseUp) {
      if (dragging && dataSource_ && dataSource_->moveItemsAtIndexes(this, selection_, gapAtPoint(q))) {
        // The moved items stay selected at their new places.
        const NSUInteger gap = gapAtPoint(q);
        // The gap counts positions before the move, so selected items ahead of it must be
        // subtracted to find where the block starts. Moving {0, 2} to gap 4 of four items gives
        // before = 2, and the moved items are selected at 2 and 3.
        NSUInteger before = 0;
        for (NSUInteger k : selection_)
          if (k < gap) ++before;
        const NSUInteger n = selection_.count();
        reloadData();
        changeSelection(NSIndexSet::indexSetWithIndexesInRange(gap - before, n));
      } else if (!dragging && !command && !shift) {
        // A plain press on an item already selected leaves the others selected, so that they can
        // be dragged together; only a release without a drag reduces the selection to that item.
        setSelectionIndexes(NSIndexSet{u}, false);
      }
      break;
    }
  }
  // Every exit from the loop passes here, so the drop marker is taken away even if no release
  // arrived.
  dropGap_ = -1;
  setNeedsDisplay(true);
}

void IKImageBrowserView::rightMouseDown(NSEvent& e) {
  const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
  const NSInteger i = indexOfItemAtPoint(p);
  if (!delegate_) {
    NSView::rightMouseDown(e);
    return;
  }
  if (i == NSNotFound)
    delegate_->backgroundWasRightClickedWithEvent(this, e);
  else
    delegate_->cellWasRightClickedAtIndex(this, NSUInteger(i), e);
}

void IKImageBrowserView::keyDown(NSEvent& e) {
  const std::string& c = e.charactersIgnoringModifiers();
  if ((c == "\x7f" || c == NSStringFromCharacter(NSDeleteFunctionKey)) && selection_.count() && dataSource_) {
    const NSIndexSet doomed = selection_;
    dataSource_->removeItemsAtIndexes(this, doomed);
    // The selection is cleared before the reload; otherwise reloadData() would keep the old
    // indexes, which now belong to the items that moved up.
    changeSelection({});
    reloadData();
    return;
  }
  // Arrows move from the highest selected index. With nothing selected the start is -1, so the
  // right arrow picks item 0. With 3 columns, down from 4 goes to 7 and up to 1.
  const NSInteger cur = selection_.count() ? NSInteger(selection_.lastIndex()) : -1;
  NSInteger next = cur;
  if (c == NSStringFromCharacter(NSRightArrowFunctionKey)) next = cur + 1;
  if (c == NSStringFromCharacter(NSLeftArrowFunctionKey)) next = cur - 1;
  if (c == NSStringFromCharacter(NSDownArrowFunctionKey)) next = cur + numberOfColumns();
  if (c == NSStringFromCharacter(NSUpArrowFunctionKey)) next = cur - numberOfColumns();
  if (next != cur) {
    if (next >= 0 && NSUInteger(next) < items_.size()) setSelectionIndexes(NSIndexSet{NSUInteger(next)}, false);
    // An arrow that would leave the grid changes nothing but still counts as handled, so it is not
    // passed to the superclass.
    return;
  }
  NSView::keyDown(e);
}
