/*
 * Lays out, draws, selects, edits and drags the rows of a table, then adapts the same machinery to
 * a tree. The table code works in row numbers and reaches its contents through small hooks such as
 * dataRowCount and dataValue; the outline view answers these from a flattened list of its
 * displayed items. The row count is cached and refreshed by reloadData and by the insert and
 * remove calls, and geometry, hit testing and selection all depend on it. A mouse press enters at
 * mouseDown, which may start an edit, let a cell track the press, change the selection or pass
 * control to runDrag.
 */
#include "appkit/NSTableView.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"

NSTableView::NSTableView(NSRect frame) : NSControl(frame) {}

void NSTableView::addTableColumn(const std::shared_ptr<NSTableColumn>& c) {
  if (!c) return;
  c->table_ = this;
  // preparedCellAtColumn falls back to this cell when the delegate supplies none, so a column
  // added without one still draws as text.
  if (!c->dataCell()) c->setDataCell(std::make_shared<NSTextFieldCell>(std::string()));
  columns_.push_back(c);
  setNeedsDisplay(true);
}
void NSTableView::removeTableColumn(NSTableColumn* c) {
  columns_.erase(std::remove_if(columns_.begin(), columns_.end(), [&](auto& x) { return x.get() == c; }), columns_.end());
  setNeedsDisplay(true);
}
// Duplicate identifiers are not rejected. The first matching column wins, and columnWithIdentifier
// scans in the same order, so the two agree.
NSTableColumn* NSTableView::tableColumnWithIdentifier(const std::string& id) const {
  for (auto& c : columns_)
    if (c->identifier() == id) return c.get();
  return nullptr;
}
NSInteger NSTableView::columnWithIdentifier(const std::string& id) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i]->identifier() == id) return NSInteger(i);
  return -1;
}

// Rows lie edge to edge, each one row height plus the vertical spacing tall. With a height of 17
// and a spacing of 2, row 3 spans y 57 to 76. A row outside the cached count gives the zero rect.
NSRect NSTableView::rectOfRow(NSInteger row) const {
  if (row < 0 || row >= rows_) return NSZeroRect;
  const double stride = rowHeight_ + spacing_.height;
  return {{0, double(row) * stride}, {bounds().width(), stride}};
}
// Adds up the visible columns to the left. A hidden column takes neither width nor spacing: with
// widths 100, 50 (hidden) and 80 and a spacing of 3, the third column starts at x 103 and is 83
// wide.
NSRect NSTableView::rectOfColumn(NSInteger col) const {
  if (col < 0 || col >= numberOfColumns()) return NSZeroRect;
  double x = 0;
  for (NSInteger i = 0; i < col; ++i)
    if (!columns_[std::size_t(i)]->isHidden()) x += columns_[std::size_t(i)]->width() + spacing_.width;
  const double w = columns_[std::size_t(col)]->isHidden() ? 0 : columns_[std::size_t(col)]->width() + spacing_.width;
  return {{x, 0}, {w, double(rows_) * (rowHeight_ + spacing_.height)}};
}
// Half the spacing goes on each side of the cell and the indent is taken from its left. A column
// 100 wide at x 0, with spacing 3 and indent 30, gives a cell starting at 31.5 and 70 wide. A
// hidden column or an invalid row gives the zero rect.
NSRect NSTableView::frameOfCellAtColumn(NSInteger col, NSInteger row) const {
  const NSRect c = rectOfColumn(col), r = rectOfRow(row);
  if (c.isEmpty() || r.isEmpty()) return NSZeroRect;
  const double indent = const_cast<NSTableView*>(this)->indentForRow(row, col);
  return {{c.minX() + spacing_.width / 2 + indent, r.minY() + spacing_.height / 2},
          {std::max(0.0, c.width() - spacing_.width - indent), rowHeight_}};
}
// With a stride of 19, y 56.9 falls in row 2 and y 57 in row 3. Points above the first row or past
// the last give -1, and x plays no part.
NSInteger NSTableView::rowAtPoint(NSPoint p) const {
  const double stride = rowHeight_ + spacing_.height;
  if (p.y < 0 || stride <= 0) return -1;
  const NSInteger r = NSInteger(std::floor(p.y / stride));
  return r < rows_ ? r : -1;
}
NSInteger NSTableView::columnAtPoint(NSPoint p) const {
  for (NSInteger i = 0; i < numberOfColumns(); ++i) {
    const NSRect c = rectOfColumn(i);
    // The right edge is excluded, so a shared border belongs to the column on its right and a
    // hidden, zero-width column can never match.
    if (p.x >= c.minX() && p.x < c.maxX()) return i;
  }
  return -1;
}
// Returns the first row and a count, not a first and last row. With a stride of 19, a rect from y
// 30 to 60 gives {1, 3}: rows 1, 2 and 3, including those only partly covered.
std::pair<NSInteger, NSInteger> NSTableView::rowsInRect(const NSRect& r) const {
  const double stride = rowHeight_ + spacing_.height;
  if (rows_ == 0 || stride <= 0) return {0, 0};
  const NSInteger first = std::clamp<NSInteger>(NSInteger(std::floor(r.minY() / stride)), 0, rows_);
  const NSInteger last = std::clamp<NSInteger>(NSInteger(std::ceil(r.maxY() / stride)), 0, rows_);
  return {first, std::max<NSInteger>(0, last - first)};
}
// The current height is the lower limit, so the view grows to hold its rows but does not shrink
// when there are fewer.
void NSTableView::sizeToFitRows() {
  setFrameSize({frame().width(), std::max(frame().height(), double(rows_) * (rowHeight_ + spacing_.height))});
}

NSInteger NSTableView::dataRowCount() { return dataSource_ ? std::max<NSInteger>(0, dataSource_->numberOfRowsInTableView(this)) : 0; }
fnd::Value NSTableView::dataValue(NSTableColumn* c, NSInteger row) {
  return dataSource_ ? dataSource_->objectValueForTableColumn(this, c, row) : fnd::Value();
}
void NSTableView::dataSetValue(const fnd::Value& v, NSTableColumn* c, NSInteger row) {
  if (dataSource_) dataSource_->setObjectValue(this, v, c, row);
}
// A false result, which includes having no data source, makes runDrag give up before the drag
// begins.
bool NSTableView::dataWriteRows(const NSIndexSet& rows, NSPasteboard& pb) {
  return dataSource_ && dataSource_->writeRowsWithIndexes(this, rows, pb);
}
NSDragOperation NSTableView::dataValidateDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) {
  return dataSource_ ? dataSource_->validateDrop(this, info, row, op) : NSDragOperationNone;
}
bool NSTableView::dataAcceptDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) {
  return dataSource_ && dataSource_->acceptDrop(this, info, row, op);
}
bool NSTableView::delegateShouldSelect(NSInteger row) { return !delegate_ || delegate_->shouldSelectRow(this, row); }
// The delegate hears of the change first, then the observers of the notification.
void NSTableView::selectionDidChange() {
  if (delegate_) delegate_->tableViewSelectionDidChange(this);
  fnd::NotificationCenter::defaultCenter().postNotificationName(NSTableViewSelectionDidChangeNotification, this);
}

// The selection is kept by row number, not by content. If {1, 4} is selected and three rows
// remain, it becomes {1} and listeners are told; if no index is dropped, nobody is notified.
void NSTableView::reloadData() {
  // The editor is tied to a row and column of the old contents, so it has to go before the row
  // count changes.
  abortEditing();
  rows_ = dataRowCount();
  NSIndexSet keep;
  for (NSUInteger i : selection_)
    if (NSInteger(i) < rows_) keep.addIndex(i);
  if (!(keep == selection_)) {
    selection_ = keep;
    selectionDidChange();
  }
  setNeedsDisplay(true);
}
// Both index sets are ignored. Values are fetched while drawing, so a redraw is enough to show new
// ones, but the row count is not read again.
void NSTableView::reloadDataForRowIndexes(const NSIndexSet&, const NSIndexSet&) { setNeedsDisplay(true); }
void NSTableView::noteNumberOfRowsChanged() { reloadData(); }
// Nested updates are counted, and the redraw is requested when the outermost one ends. An
// unmatched call leaves the count at zero and still redraws.
void NSTableView::endUpdates() {
  if (updates_ > 0) --updates_;
  if (updates_ == 0) setNeedsDisplay(true);
}
void NSTableView::insertRowsAtIndexes(const NSIndexSet& rows, NSTableViewAnimationOptions) {
  // Indexes are applied in ascending order, each counted with the earlier insertions already in
  // place. With {2, 3} selected, inserting {2, 4} gives {3, 4} after the first shift and {3, 5}
  // after the second.
  for (NSUInteger r : rows) selection_.shiftIndexesStartingAtIndex(r, 1);
  // The count comes from the data source, which must therefore already hold the new rows when this
  // is called.
  rows_ = dataRowCount();
  setNeedsDisplay(true);
}
void NSTableView::removeRowsAtIndexes(const NSIndexSet& rows, NSTableViewAnimationOptions) {
  // Has to be worked out before the loop below edits the selection. Listeners are told only if a
  // selected row disappears, not when surviving rows are merely renumbered.
  const bool hadSelected = [&] {
    for (NSUInteger r : rows)
      if (selection_.containsIndex(r)) return true;
    return false;
  }();
  // Goes from the highest index down so that the lower ones still name their original rows. With
  // row 6 selected, removing {2, 4} shifts it to 5 and then to 4.
  for (auto it = std::make_reverse_iterator(rows.end()); it != std::make_reverse_iterator(rows.begin()); ++it) {
    selection_.removeIndex(*it);
    selection_.shiftIndexesStartingAtIndex(*it + 1, -1);
  }
  rows_ = dataRowCount();
  if (hadSelected) selectionDidChange();
  setNeedsDisplay(true);
}
void NSTableView::moveRowAtIndex(NSInteger from, NSInteger to) {
  if (from < 0 || to < 0 || from >= rows_ || to >= rows_ || from == to) return;
  // The selection travels with the row.
  NSIndexSet moved;
  // Rows between the two positions move one step to close the gap. Moving row 1 to 3 sends a
  // selected 1 to 3, 2 to 1 and 3 to 2.
  for (NSUInteger i : selection_) {
    NSInteger r = NSInteger(i);
    if (r == from)
      r = to;
    else if (from < to && r > from && r <= to)
      --r;
    else if (from > to && r >= to && r < from)
      ++r;
    moved.addIndex(NSUInteger(r));
  }
  selection_ = moved;
  setNeedsDisplay(true);
}

// With several rows selected this reports the highest one, which is also where keyDown starts
// from.
NSInteger NSTableView::selectedRow() const { return selection_.count() ? NSInteger(selection_.lastIndex()) : -1; }
// The select and deselect methods all end here. An unchanged set returns before the delegate is
// asked, and a refusal leaves everything as it was. The new set is stored before listeners are
// told, so they read the new state.
void NSTableView::setSelection(const NSIndexSet& s) {
  if (s == selection_) return;
  if (delegate_ && !delegate_->selectionShouldChangeInTableView(this)) return;
  selection_ = s;
  setNeedsDisplay(true);
  selectionDidChange();
}
// Row numbers past the end are dropped. Without extend, a set with no valid row therefore asks for
// an empty selection. The per-row delegate question is not asked here; mouseDown asks it before
// calling.
void NSTableView::selectRowIndexes(const NSIndexSet& rows, bool extend) {
  NSIndexSet s = extend ? selection_ : NSIndexSet();
  for (NSUInteger r : rows)
    if (NSInteger(r) < rows_) {
      // In single-selection mode each valid index replaces the one before it, so {2, 5} ends up
      // selecting row 5.
      if (!multiple_) s.removeAllIndexes();
      s.addIndex(r);
    }
  setSelection(s);
}
void NSTableView::deselectRow(NSInteger row) {
  NSIndexSet s = selection_;
  s.removeIndex(NSUInteger(row));
  // When an empty selection is not allowed, the last selected row cannot be deselected.
  if (s.count() == 0 && !empty_) return;
  setSelection(s);
}
void NSTableView::deselectAll(NSObject*) {
  if (!empty_) return;
  setSelection({});
}
void NSTableView::selectAll(NSObject*) {
  if (!multiple_) return;
  // Selects by range, without asking the delegate about individual rows.
  setSelection(NSIndexSet::indexSetWithIndexesInRange(0, NSUInteger(rows_)));
}

void NSTableView::setDraggingSourceOperationMask(NSDragOperation mask, bool local) {
  (local ? localMask_ : externalMask_) = mask;
}
// A data source can call this while validating a drop. runDrag stores its own proposal in these
// fields before asking and reads them again afterwards, so the retargeted row is the one drawn and
// accepted.
void NSTableView::setDropRow(NSInteger row, NSTableViewDropOperation op) {
  dropRow_ = row;
  dropOp_ = op;
}

// Lays a temporary text field over the cell and gives it the focus. Bad indexes or a missing
// window leave any current edit untouched.
void NSTableView::editColumn(NSInteger col, NSInteger row, NSEvent*, bool select) {
  if (col < 0 || col >= numberOfColumns() || row < 0 || row >= rows_ || !window()) return;
  abortEditing();
  if (select) selectRowIndexes(NSIndexSet{NSUInteger(row)}, false);
  // drawRow compares against these two fields to leave out the cell that the editor covers.
  editedRow_ = row;
  editedColumn_ = col;
  editor_ = std::make_shared<NSTextField>(frameOfCellAtColumn(col, row));
  editor_->setStringValue(dataValue(columns_[std::size_t(col)].get(), row).stringValue());
  NSTableColumn* column = columns_[std::size_t(col)].get();
  if (column->dataCell() && column->dataCell()->formatter()) editor_->setFormatter(column->dataCell()->formatter());
  editor_->setActionHandler("tableEditEnded:", [this, column, row](NSObject*) {
    // The local reference keeps the field alive while the value is stored, because the data source
    // may reload the table and so drop editor_. If the edit was already aborted, editor_ is empty
    // and nothing is written.
    auto ed = editor_;
    if (!ed) return;
    dataSetValue(ed->objectValue(), column, row);
  });
  editor_->setTarget(editor_.get());
  editor_->setAction("tableEditEnded:");
  // The field must be in the window before it is given the focus, since a text field without a
  // window refuses to become first responder.
  addSubview(editor_);
  window()->makeFirstResponder(editor_.get());
}
// Discards what was typed and removes the editor. Returns false if no edit was in progress.
bool NSTableView::abortEditing() {
  if (!editor_) return false;
  auto ed = editor_;
  // Cleared before the field is torn down, so a nested call, or the field's own action, finds no
  // editor and does nothing.
  editor_.reset();
  ed->abortEditing();
  ed->removeFromSuperview();
  editedRow_ = editedColumn_ = -1;
  // The editor may be the one whose key press ended the edit (a data source reloading the table from
  // the edit's action): it stays alive until the next edit.
  retiredEditor_ = std::move(ed);
  return true;
}

// The delegate's cell is preferred, then the column's own. The column's cell is one object
// refilled for each row, so a caller must finish with it before preparing the next row.
NSCell::Ref NSTableView::preparedCellAtColumn(NSInteger col, NSInteger row) {
  if (col < 0 || col >= numberOfColumns()) return nullptr;
  NSTableColumn* c = columns_[std::size_t(col)].get();
  NSCell::Ref cell = delegate_ ? delegate_->dataCellForTableColumn(this, c, row) : nullptr;
  if (!cell) cell = c->dataCell();
  if (!cell) return nullptr;
  cell->setControlView(this);
  cell->setObjectValue(dataValue(c, row));
  // Called last so that the delegate's changes are not overwritten by the value set above.
  if (delegate_) delegate_->willDisplayCell(this, cell.get(), c, row);
  return cell;
}

void NSTableView::drawBackgroundInClipRect(const NSRect& clip) {
  (background_ ? background_ : NSColor::controlBackgroundColor())->setFill();
  NSRectFill(clip);
  if (alternating_) {
    NSColor::colorWithSRGBRed(0.96, 0.96, 0.96, 1)->setFill();
    // Starts at row 1, so rows 1, 3, 5 and so on are tinted while even rows keep the background
    // colour.
    for (NSInteger r = 1; r < rows_; r += 2) NSRectFill(rectOfRow(r));
  }
}
void NSTableView::highlightSelectionInClipRect(const NSRect&) {
  if (highlightStyle_ == NSTableViewSelectionHighlightStyleNone) return;
  // The strong selection colour needs both a key window and the focus on this very view; otherwise
  // the selection is grey.
  const bool key = window() && window()->isKeyWindow() && window()->firstResponder() == this;
  (key ? NSColor::alternateSelectedControlColor() : NSColor::colorWithSRGBRed(0.86, 0.86, 0.86, 1))->setFill();
  for (NSUInteger r : selection_) NSRectFill(rectOfRow(NSInteger(r)));
}
void NSTableView::drawRow(NSInteger row, const NSRect&) {
  for (NSInteger c = 0; c < numberOfColumns(); ++c) {
    if (columns_[std::size_t(c)]->isHidden() || (editor_ && editedRow_ == row && editedColumn_ == c)) continue;
    // A view in the cell draws itself; the data cell beneath would show through it.
    if (hasViewAtColumn(c, row)) continue;
    NSCell::Ref cell = preparedCellAtColumn(c, row);
    if (!cell) continue;
    const bool selected = isRowSelected(row) && highlightStyle_ != NSTableViewSelectionHighlightStyleNone;
    cell->setHighlighted(selected);
    auto* tc = dynamic_cast<NSTextFieldCell*>(cell.get());
    // The same cell may draw other rows, so its colour is saved here and put back after drawing.
    // Otherwise the white used for a selected row would carry over to unselected ones.
    std::shared_ptr<NSColor> oldColour = tc ? tc->textColor() : nullptr;
    if (tc && selected) tc->setTextColor(NSColor::whiteColor());
    cell->drawWithFrame(frameOfCellAtColumn(c, row), this);
    if (tc && selected) tc->setTextColor(oldColour);
  }
}
void NSTableView::drawGridInClipRect(const NSRect&) {
  if (grid_ == NSTableViewGridNone) return;
  NSColor::gridColor()->setFill();
  // The style is a bit mask, so both kinds of line may be drawn. Each lies in the last unit inside
  // its row or column: with a stride of 19, row 0 has its line at y 18.
  if (grid_ & NSTableViewSolidHorizontalGridLineMask)
    for (NSInteger r = 0; r < rows_; ++r) NSRectFill({{0, rectOfRow(r).maxY() - 1}, {bounds().width(), 1}});
  if (grid_ & NSTableViewSolidVerticalGridLineMask)
    for (NSInteger c = 0; c < numberOfColumns(); ++c) NSRectFill({{rectOfColumn(c).maxX() - 1, 0}, {1, bounds().height()}});
}
// The order is the stacking order: each layer paints over the one before, ending with the drop
// marker above the cells.
void NSTableView::drawRect(const NSRect& r) {
  drawBackgroundInClipRect(r);
  highlightSelectionInClipRect(r);
  drawGridInClipRect(r);
  const auto [first, count] = rowsInRect(r);
  for (NSInteger row = first; row < first + count; ++row) drawRow(row, r);
  if (dragging_ && dropRow_ >= 0) {
    NSColor::alternateSelectedControlColor()->setFill();
    if (dropOp_ == NSTableViewDropAbove) {
      // Computed directly because a drop after the last row has dropRow_ equal to rows_, for which
      // rectOfRow would return the zero rect.
      const double y = double(dropRow_) * (rowHeight_ + spacing_.height);
      NSRectFill({{0, y - 1}, {bounds().width(), 2}});
    } else {
      NSFrameRectWithWidth(rectOfRow(dropRow_), 2);
    }
  }
}

// Runs its own event loop until the button is released, so the caller does not get control back
// until the drag is over.
void NSTableView::runDrag(NSEvent& down, NSInteger row) {
  auto pb = NSPasteboard::pasteboardWithName(NSPasteboardNameDrag);
  pb->clearContents();
  if (!dataWriteRows(selection_, *pb)) return;
  NSDraggingInfo info;
  info.pasteboard_ = pb;
  info.source_ = this;
  info.mask_ = localMask_;
  // Shared by all tables, so each drag gets a number different from the one before.
  static NSInteger sequence = 0;
  info.sequence_ = ++sequence;
  dragging_ = true;
  const double stride = rowHeight_ + spacing_.height;
  for (;;) {
    NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                     NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    if (!ev) break;
    const NSPoint p = convertPointFromView(ev->locationInWindow(), nullptr);
    info.location_ = ev->locationInWindow();
    // Between rows near an edge, on the row in its middle half.
    NSInteger r = NSInteger(std::floor(p.y / stride));
    // With a stride of 20, y 63 gives 0.15 and means above row 3, y 70 gives 0.5 and means on row
    // 3, and y 78 gives 0.9 and means above row 4.
    const double frac = p.y / stride - double(r);
    NSTableViewDropOperation op = NSTableViewDropOn;
    if (frac < 0.25) {
      op = NSTableViewDropAbove;
    } else if (frac > 0.75) {
      op = NSTableViewDropAbove;
      ++r;
    }
    if (r < 0) r = 0, op = NSTableViewDropAbove;
    // Anything past the last row becomes an insertion at the end, which is why dropRow_ may equal
    // rows_.
    if (r >= rows_) r = rows_, op = NSTableViewDropAbove;
    dropRow_ = r;
    dropOp_ = op;
    // Asked again for every event, the release included, so the drop below relies on the answer
    // for the final position. A row of -1 hides the marker and blocks the drop.
    if (dataValidateDrop(info, dropRow_, dropOp_) == NSDragOperationNone) dropRow_ = -1;
    setNeedsDisplay(true);
    if (ev->type() == NSEventTypeLeftMouseUp) {
      if (dropRow_ >= 0) dataAcceptDrop(info, dropRow_, dropOp_);
      break;
    }
  }
  dragging_ = false;
  dropRow_ = -1;
  setNeedsDisplay(true);
}

// A press is tried in turn as a double click, a click outside the rows, a press for the cell
// itself, and last as a selection that may turn into a drag.
void NSTableView::mouseDown(NSEvent& e) {
  if (!isEnabled()) return;
  // Moving the focus first lets a field being edited elsewhere finish before this press changes
  // the selection.
  if (window() && window()->firstResponder() != this) window()->makeFirstResponder(this);
  const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
  const NSInteger row = rowAtPoint(p), col = columnAtPoint(p);
  clickedRow_ = row;
  clickedColumn_ = col;
  if (row >= 0 && e.clickCount() >= 2) {
    // A double action takes precedence over editing. Next comes a view in the cell, whose editing
    // starts inside the condition itself, and last the table's own editor.
    if (!doubleAction_.empty()) {
      sendAction(doubleAction_, target());
    } else if (col >= 0 && beginViewEditing(col, row)) {
    } else if (col >= 0 && columns_[std::size_t(col)]->isEditable() &&
               (!delegate_ || delegate_->shouldEditTableColumn(this, columns_[std::size_t(col)].get(), row))) {
      editColumn(col, row, &e, true);
    }
    return;
  }
  if (row < 0) {
    // A click outside the rows clears the selection, unless Command or Shift shows that the user
    // is building one up.
    if (!(e.modifierFlags() & (NSEventModifierFlagCommand | NSEventModifierFlagShift))) deselectAll();
    return;
  }
  if (col >= 0 && delegate_ && !hasViewAtColumn(col, row)) {
    NSCell::Ref cell = preparedCellAtColumn(col, row);
    if (cell && delegate_->shouldTrackCell(this, cell.get(), columns_[std::size_t(col)].get(), row)) {
      // The value is compared before and after tracking so that only a real change is written
      // back. A press taken by the cell does not touch the selection or send the table's action.
      const fnd::Value before = cell->objectValue();
      if (cell->trackMouse(e, frameOfCellAtColumn(col, row), this, cell->prefersTrackingUntilMouseUp()) &&
          !(cell->objectValue() == before))
        dataSetValue(cell->objectValue(), columns_[std::size_t(col)].get(), row);
      setNeedsDisplay(true);
      return;
    }
  }
  const bool command = e.modifierFlags() & NSEventModifierFlagCommand;
  const bool shift = (e.modifierFlags() & NSEventModifierFlagShift) && multiple_;
  bool deferSingle = false;
  if (command) {
    if (isRowSelected(row))
      deselectRow(row);
    else if (delegateShouldSelect(row))
      selectRowIndexes(NSIndexSet{NSUInteger(row)}, multiple_);
  } else if (shift && selection_.count()) {
    // The range starts from the lowest selected row and only adds. With {3, 5} selected, a Shift
    // click on row 7 gives rows 3 to 7, less any new row the delegate refuses.
    const NSInteger anchor = NSInteger(selection_.firstIndex());
    NSIndexSet s = selection_;
    for (NSInteger r = std::min(anchor, row); r <= std::max(anchor, row); ++r)
      if (delegateShouldSelect(r)) s.addIndex(NSUInteger(r));
    setSelection(s);
  } else if (isRowSelected(row)) {
    deferSingle = true;  // a drag moves the whole selection; a click selects this row alone
  } else if (delegateShouldSelect(row)) {
    selectRowIndexes(NSIndexSet{NSUInteger(row)}, false);
  }
  const NSPoint start = p;
  for (;;) {
    NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                     NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    if (!ev || ev->type() == NSEventTypeLeftMouseUp) break;
    const NSPoint q = convertPointFromView(ev->locationInWindow(), nullptr);
    // A movement of more than 3 units is needed, so a slightly unsteady click is not taken for a
    // drag.
    const bool moved = verticalDrag_ ? std::abs(q.y - start.y) > 3 : std::hypot(q.x - start.x, q.y - start.y) > 3;
    // The row is checked again because a Command click may just have deselected it, or the
    // delegate may have refused it.
    if (moved && isRowSelected(row) && canDragRowsWithIndexes(selection_, start)) {
      // The drag carries the selection; put the event back so the drag loop sees the first motion.
      NSApp()->postEvent(ev, true);
      runDrag(e, row);
      return;
    }
  }
  // Reached only when no drag took place, so the click can now reduce the selection to this row.
  if (deferSingle && delegateShouldSelect(row)) selectRowIndexes(NSIndexSet{NSUInteger(row)}, false);
  if (!action().empty()) sendAction(action(), target());
}

void NSTableView::keyDown(NSEvent& e) {
  const std::string& c = e.charactersIgnoringModifiers();
  const NSInteger cur = selectedRow();
  // With nothing selected cur is -1, so the down arrow selects row 0 while the up arrow goes on to
  // the base class. The same happens to an arrow key at either end of the table.
  if (c == NSStringFromCharacter(NSDownArrowFunctionKey) && cur + 1 < rows_) {
    selectRowIndexes(NSIndexSet{NSUInteger(cur + 1)}, false);
    return;
  }
  if (c == NSStringFromCharacter(NSUpArrowFunctionKey) && cur > 0) {
    selectRowIndexes(NSIndexSet{NSUInteger(cur - 1)}, false);
    return;
  }
  NSControl::keyDown(e);
}

// ---------------------------------------------------------------------------------------------------
// Outline view

NSOutlineView::NSOutlineView(NSRect frame) : NSTableView(frame) {}

NSTableColumn* NSOutlineView::outlineTableColumn() const {
  if (outlineColumn_) return outlineColumn_;
  return tableColumns().empty() ? nullptr : tableColumns().front().get();
}
// Walks the tree depth first, parents before children. With A expanded over A1 and A2 and followed
// by B, the rows are A, A1, A2, B at levels 0, 1, 1, 0. Children of a collapsed item are not
// requested.
void NSOutlineView::appendChildren(const fnd::Value& parent, NSInteger level) {
  // The depth limit ends the recursion even if an expanded item turns up among its own
  // descendants.
  if (!outlineSource_ || level > 64) return;
  const NSInteger n = outlineSource_->numberOfChildrenOfItem(this, parent);
  for (NSInteger i = 0; i < n; ++i) {
    fnd::Value item = outlineSource_->child(this, i, parent);
    flat_.push_back({item, parent, level});
    if (isItemExpanded(item)) appendChildren(item, level + 1);
  }
}
void NSOutlineView::rebuild() {
  flat_.clear();
  appendChildren(fnd::Value(), 0);
}
// Rebuilding here keeps the flattened list in step with the cached row count, since both are
// refreshed by the same call.
NSInteger NSOutlineView::dataRowCount() {
  rebuild();
  return NSInteger(flat_.size());
}
void NSOutlineView::reloadData_() { reloadData(); }
fnd::Value NSOutlineView::itemAtRow(NSInteger row) const {
  return row >= 0 && row < NSInteger(flat_.size()) ? flat_[std::size_t(row)].item : fnd::Value();
}
// Searches the displayed rows only, so an item inside a collapsed parent gives -1. Among equal
// items the first is found.
NSInteger NSOutlineView::rowForItem(const fnd::Value& item) const {
  for (std::size_t i = 0; i < flat_.size(); ++i)
    if (flat_[i].item == item) return NSInteger(i);
  return -1;
}
NSInteger NSOutlineView::levelForRow(NSInteger row) const {
  return row >= 0 && row < NSInteger(flat_.size()) ? flat_[std::size_t(row)].level : -1;
}
NSInteger NSOutlineView::levelForItem(const fnd::Value& item) const { return levelForRow(rowForItem(item)); }
// An empty value is returned both for a top-level item and for one that is not displayed.
fnd::Value NSOutlineView::parentForItem(const fnd::Value& item) const {
  const NSInteger r = rowForItem(item);
  return r >= 0 ? flat_[std::size_t(r)].parent : fnd::Value();
}
// Expansion is remembered by item rather than by row, so it survives a rebuild. A child left
// expanded inside a collapsed parent is open again when the parent is reopened.
bool NSOutlineView::isItemExpanded(const fnd::Value& item) const {
  return std::find(expanded_.begin(), expanded_.end(), item) != expanded_.end();
}
bool NSOutlineView::isExpandable(const fnd::Value& item) { return outlineSource_ && outlineSource_->isItemExpandable(this, item); }
void NSOutlineView::expandItem(const fnd::Value& item, bool children) {
  if (!isExpandable(item)) return;
  if (!isItemExpanded(item)) {
    if (outlineDelegate_ && !outlineDelegate_->shouldExpandItem(this, item)) return;
    expanded_.push_back(item);
    // Reloaded before the delegate and observers are told, so they already find the new rows.
    reloadData();
    if (outlineDelegate_) outlineDelegate_->itemDidExpand(this, item);
    fnd::NotificationCenter::defaultCenter().postNotificationName(NSOutlineViewItemDidExpandNotification, this,
                                                                  fnd::dict({{"NSObject", item}}));
  }
  // Also reached when the item was already open, so its descendants can still be expanded. A
  // refusal by the delegate above stops before them.
  if (children && outlineSource_) {
    const NSInteger n = outlineSource_->numberOfChildrenOfItem(this, item);
    for (NSInteger i = 0; i < n; ++i) expandItem(outlineSource_->child(this, i, item), true);
  }
}
// Works from the inside out: descendants close first, and they stay closed even if the delegate
// then refuses to close the item itself.
void NSOutlineView::collapseItem(const fnd::Value& item, bool children) {
  if (children && outlineSource_) {
    const NSInteger n = outlineSource_->numberOfChildrenOfItem(this, item);
    for (NSInteger i = 0; i < n; ++i) collapseItem(outlineSource_->child(this, i, item), true);
  }
  // Looked up only after the recursion, because collapsing the children erases entries and would
  // invalidate an earlier iterator.
  auto it = std::find(expanded_.begin(), expanded_.end(), item);
  if (it == expanded_.end()) return;
  if (outlineDelegate_ && !outlineDelegate_->shouldCollapseItem(this, item)) return;
  expanded_.erase(it);
  reloadData();
  if (outlineDelegate_) outlineDelegate_->itemDidCollapse(this, item);
  fnd::NotificationCenter::defaultCenter().postNotificationName(NSOutlineViewItemDidCollapseNotification, this,
                                                                fnd::dict({{"NSObject", item}}));
}
void NSOutlineView::reloadItem(const fnd::Value&, bool) { reloadData(); }
// The flag tells dataAcceptDrop to use this target instead of working one out from the row.
void NSOutlineView::setDropItem(const fnd::Value& item, NSInteger index) {
  dropItem_ = item;
  dropChildIndex_ = index;
  retargeted_ = true;
}

fnd::Value NSOutlineView::dataValue(NSTableColumn* c, NSInteger row) {
  if (!outlineSource_ || row < 0 || row >= NSInteger(flat_.size())) return {};
  return outlineSource_->objectValueForTableColumn(this, c, flat_[std::size_t(row)].item);
}
void NSOutlineView::dataSetValue(const fnd::Value& v, NSTableColumn* c, NSInteger row) {
  if (outlineSource_ && row >= 0 && row < NSInteger(flat_.size()))
    outlineSource_->setObjectValue(this, v, c, flat_[std::size_t(row)].item);
}
bool NSOutlineView::dataWriteRows(const NSIndexSet& rows, NSPasteboard& pb) {
  if (!outlineSource_) return false;
  std::vector<fnd::Value> items;
  for (NSUInteger r : rows) items.push_back(itemAtRow(NSInteger(r)));
  return outlineSource_->writeItems(this, items, pb);
}
// Turns a row position into a parent item and a child index. A drop on a row targets its item; a
// drop past the last row goes after the last top-level item.
bool NSOutlineView::proposedDrop(NSInteger row, NSTableViewDropOperation op, fnd::Value* item, NSInteger* index) const {
  if (op == NSTableViewDropOn) {
    *item = itemAtRow(row);
    *index = NSOutlineViewDropOnItemIndex;
    return true;
  }
  if (row >= NSInteger(flat_.size())) {
    *item = fnd::Value();
    *index = 0;
    for (auto& r : flat_)
      if (r.level == 0) ++*index;
    return true;
  }
  const Row& target = flat_[std::size_t(row)];
  *item = target.parent;
  // The index is the number of siblings displayed earlier. With rows A, A1, A2, B, a drop above A2
  // gives parent A and index 1, and a drop above B gives the top level and index 1.
  NSInteger k = 0;
  for (NSInteger i = 0; i < row; ++i)
    if (flat_[std::size_t(i)].parent == target.parent && flat_[std::size_t(i)].level == target.level) ++k;
  *index = k;
  return true;
}
NSDragOperation NSOutlineView::dataValidateDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) {
  if (!outlineSource_) return NSDragOperationNone;
  proposedDrop(row, op, &dropItem_, &dropChildIndex_);
  // Cleared before the data source is asked, so it is set afterwards only if the source chose
  // another target during this validation.
  retargeted_ = false;
  return outlineSource_->validateDrop(this, info, dropItem_, dropChildIndex_);
}
bool NSOutlineView::dataAcceptDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) {
  if (!outlineSource_) return false;
  fnd::Value item = dropItem_;
  NSInteger index = dropChildIndex_;
  if (!retargeted_) proposedDrop(row, op, &item, &index);
  return outlineSource_->acceptDrop(this, info, item, index);
}
bool NSOutlineView::delegateShouldSelect(NSInteger row) {
  return !outlineDelegate_ || outlineDelegate_->shouldSelectItem(this, itemAtRow(row));
}
void NSOutlineView::selectionDidChange() {
  if (outlineDelegate_) outlineDelegate_->outlineViewSelectionDidChange(this);
  fnd::NotificationCenter::defaultCenter().postNotificationName(NSOutlineViewSelectionDidChangeNotification, this);
}
double NSOutlineView::indentForRow(NSInteger row, NSInteger col) {
  if (col < 0 || col >= numberOfColumns() || tableColumns()[std::size_t(col)].get() != outlineTableColumn()) return 0;
  // The fixed 14 leaves room for the disclosure triangle, so even level 0 is indented. With an
  // indent of 16, level 2 gives 46.
  return indent_ * double(std::max<NSInteger>(0, levelForRow(row))) + 14;
}

// Runs the maker registered for the identifier and labels the resulting view with it. An
// unregistered identifier gives null.
NSView::Ref NSOutlineView::makeViewWithIdentifier(const std::string& identifier, NSObject*) {
  auto it = makers_.find(identifier);
  if (it == makers_.end()) return nullptr;
  NSView::Ref v = it->second();
  if (v) v->setIdentifier(identifier);
  return v;
}
NSView* NSOutlineView::viewAtColumn(NSInteger col, NSInteger row) const {
  auto it = views_.find({col, row});
  return it == views_.end() ? nullptr : it->second.get();
}
NSTableRowView* NSOutlineView::rowViewAtRow(NSInteger row) const {
  return dynamic_cast<NSTableRowView*>(viewAtColumn(-1, row));
}
// Builds the new set of views beside the old one, so the two can be compared before any view is
// removed or added. Without a delegate the new set is empty and all the old views go.
void NSOutlineView::layoutViews() {
  // Row views are kept under column -1.
  std::map<std::pair<NSInteger, NSInteger>, NSView::Ref> next;
  const bool emphasized = window() && window()->isKeyWindow() && window()->firstResponder() == this;
  if (outlineDelegate_)
    for (NSInteger row = 0; row < numberOfRows(); ++row) {
      if (NSTableRowView::Ref rv = outlineDelegate_->rowViewForItem(this, itemAtRow(row))) {
        rv->setFrame(rectOfRow(row));
        rv->setSelected(isRowSelected(row) && selectionHighlightStyle() != NSTableViewSelectionHighlightStyleNone);
        rv->setEmphasized(emphasized);
        next[{-1, row}] = rv;
      }
      for (NSInteger col = 0; col < numberOfColumns(); ++col) {
        NSView::Ref v = outlineDelegate_->viewForTableColumn(this, tableColumns()[std::size_t(col)].get(), itemAtRow(row));
        if (!v) continue;
        v->setFrame(frameOfCellAtColumn(col, row));
        next[{col, row}] = v;
      }
    }
  // Views that stay are left in place: taking them out would end an edit in progress inside them.
  auto kept = [&](const NSView::Ref& v) {
    return std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.second == v; });
  };
  for (auto& [k, v] : views_)
    if (!kept(v)) v->removeFromSuperview();
  for (auto& [k, v] : next)
    if (v->superview() != this) k.first < 0 ? addSubviewPositioned(v, false, nullptr) : addSubview(v);
  views_ = std::move(next);
}
bool NSOutlineView::hasViewAtColumn(NSInteger col, NSInteger row) const {
  // Column -1 holds the row views, which must not count as cell contents.
  return col >= 0 && viewAtColumn(col, row) != nullptr;
}

void NSTableRowView::setSelected(bool s) {
  // layoutViews calls this during drawing, so an unchanged state must not request yet another
  // redraw.
  if (s == selected_) return;
  selected_ = s;
  setNeedsDisplay(true);
}
void NSTableRowView::setEmphasized(bool e) {
  if (e == emphasized_) return;
  emphasized_ = e;
  setNeedsDisplay(true);
}
void NSTableRowView::drawSelectionInRect(const NSRect&) {
  (emphasized_ ? NSColor::alternateSelectedControlColor() : NSColor::colorWithSRGBRed(0.86, 0.86, 0.86, 1))->setFill();
  NSRectFill(bounds());
}
void NSTableRowView::drawRect(const NSRect& dirty) {
  if (selected_) drawSelectionInRect(dirty);
}

namespace {
// Searches depth first, starting with the view itself, and returns the first field that is both
// editable and enabled.
NSTextField* editableFieldIn(NSView* v) {
  if (!v) return nullptr;
  if (auto* f = dynamic_cast<NSTextField*>(v); f && f->isEditable() && f->isEnabled()) return f;
  for (const NSView::Ref& s : v->subviews())
    if (NSTextField* f = editableFieldIn(s.get())) return f;
  return nullptr;
}
}  // namespace

// True means the cell has a view, whether or not a field was found, and keeps mouseDown from
// laying its own editor on top.
bool NSOutlineView::beginViewEditing(NSInteger col, NSInteger row) {
  NSView* v = viewAtColumn(col, row);
  if (!v) return false;
  // A view cell without an editable field is not edited through the table.
  if (NSTextField* f = editableFieldIn(v); f && window()) window()->makeFirstResponder(f);
  return true;
}
NSView* NSOutlineView::hitTest(NSPoint p) {
  NSView* hit = NSView::hitTest(p);
  // Rows are clicked through their row views.
  if (dynamic_cast<NSTableRowView*>(hit)) return this;
  // A text field of a row, unless it is being edited, leaves the click to the outline: a click selects
  // the row and a double click starts editing the field.
  auto* f = dynamic_cast<NSTextField*>(hit);
  // A field being edited keeps its clicks.
  if (!f || f->currentEditor()) return hit;
  // Only fields within the views placed by layoutViews give up their clicks; any other field is
  // returned as hit.
  for (const auto& [k, v] : views_)
    if (f == v.get() || f->isDescendantOf(v.get())) return this;
  return hit;
}
void NSOutlineView::drawRow(NSInteger row, const NSRect& clip) {
  if (row == 0) layoutViews();
  NSTableView::drawRow(row, clip);
  // The disclosure triangle before expandable items.
  NSTableColumn* oc = outlineTableColumn();
  const NSInteger col = oc ? columnWithIdentifier(oc->identifier()) : -1;
  if (col < 0) return;
  const fnd::Value item = itemAtRow(row);
  if (!isExpandable(item)) return;
  const NSRect cell = frameOfCellAtColumn(col, row);
  const double x = cell.minX() - 11, y = cell.midY();
  NSColor::colorWithSRGBRed(0.45, 0.45, 0.45, 1)->setFill();
  auto t = NSBezierPath::bezierPath();
  // The open triangle points towards the later rows and the closed one towards its cell.
  if (isItemExpanded(item)) {
    t->moveToPoint({x - 4, y - 2});
    t->lineToPoint({x + 4, y - 2});
    t->lineToPoint({x, y + 3});
  } else {
    t->moveToPoint({x - 2, y - 4});
    t->lineToPoint({x + 3, y});
    t->lineToPoint({x - 2, y + 4});
  }
  t->closePath();
  t->fill();
}
void NSOutlineView::mouseDown(NSEvent& e) {
  const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
  const NSInteger row = rowAtPoint(p);
  NSTableColumn* oc = outlineTableColumn();
  const NSInteger col = oc ? columnWithIdentifier(oc->identifier()) : -1;
  if (row >= 0 && col >= 0) {
    const NSRect cell = frameOfCellAtColumn(col, row);
    const fnd::Value item = itemAtRow(row);
    // The clickable strip is the 16 units left of the cell: a cell starting at x 31.5 has its
    // strip from 15.5. Such a click toggles the item and returns, leaving the selection alone.
    if (p.x >= cell.minX() - 16 && p.x < cell.minX() && isExpandable(item)) {
      isItemExpanded(item) ? collapseItem(item) : expandItem(item);
      return;
    }
  }
  NSTableView::mouseDown(e);
}
