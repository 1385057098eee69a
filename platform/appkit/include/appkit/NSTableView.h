// Tables and outline views over data sources, with selection, editing, and drag and drop.
//
// Tables are flipped: row 0 at the top, rows rowHeight + intercellSpacing.height apart. Cell-based:
// each cell is drawn by the column's data cell (or the delegate's) with the data source's object
// value. A press selects (Command toggles, Shift extends); a press on a selected row followed by a
// vertical drag of more than 3 points starts a drag when the data source writes the rows to the drag
// pasteboard: the nested loop then proposes drops between rows (or on rows) to validateDrop and
// delivers acceptDrop on release. A double click sends the double action or starts editing an
// editable column.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSControl.h"
#include "appkit/NSPasteboard.h"
#include "appkit/NSTextField.h"

// Declared ahead because the column and the data source and delegate interfaces name these classes
// in pointers before their definitions.
class NSTableView;
class NSOutlineView;

// One column: its identifier, width limits, flags and the cell that draws its values. The table
// holds columns by shared pointer, while the column refers back to its table by a plain one.
class APPKIT_EXPORT NSTableColumn : public NSObject {
 public:
  explicit NSTableColumn(std::string identifier) : identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  void setTitle(const std::string& t) { title_ = t; }
  double width() const { return width_; }
  // Never stores less than the minimum: with the default minimum of 10, setWidth(5) gives 10.
  // There is no upper limit.
  void setWidth(double w) { width_ = std::max(minWidth_, w); }
  double minWidth() const { return minWidth_; }
  // Does not widen the column by itself. With a width of 100, setMinWidth(150) leaves 100 in place
  // until the next setWidth.
  void setMinWidth(double w) { minWidth_ = w; }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; }
  const NSCell::Ref& dataCell() const { return dataCell_; }
  void setDataCell(const NSCell::Ref& c) { dataCell_ = c; }
  NSTableView* tableView() const { return table_; }
  std::string className() const override { return "NSTableColumn"; }
  // Null while the column belongs to no table. Not retained, because the table already owns the
  // column and a shared pointer back would keep both alive for good.
  NSTableView* table_ = nullptr;

 private:
  std::string identifier_, title_;
  double width_ = 100, minWidth_ = 10;
  bool editable_ = true, hidden_ = false;
  // One cell serves all rows of the column, so whatever is set on it for one row is still there
  // for the next unless it is set again.
  NSCell::Ref dataCell_;
};

// On means the row itself; Above means the gap before it. Above row 3 is the gap between rows 2
// and 3, and in a table of 5 rows Above row 5 is the gap after the last one.
enum NSTableViewDropOperation : NSUInteger { NSTableViewDropOn = 0, NSTableViewDropAbove = 1 };
enum NSTableViewSelectionHighlightStyle : NSInteger {
  NSTableViewSelectionHighlightStyleNone = -1,
  NSTableViewSelectionHighlightStyleRegular = 0,
  NSTableViewSelectionHighlightStyleSourceList = 1,
};
// The effects are single bits, but the slide directions are numbers counted in steps of 0x10.
// SlideLeft (0x30) has the bits of SlideUp and SlideDown together, so a direction has to be
// compared after masking with 0x70, not tested bit by bit. For example, 0x22 is Gap with
// SlideDown.
enum NSTableViewAnimationOptions : NSUInteger {
  NSTableViewAnimationEffectNone = 0,
  NSTableViewAnimationEffectFade = 1,
  NSTableViewAnimationEffectGap = 2,
  NSTableViewAnimationSlideUp = 0x10,
  NSTableViewAnimationSlideDown = 0x20,
  NSTableViewAnimationSlideLeft = 0x30,
  NSTableViewAnimationSlideRight = 0x40,
};
// The two masks combine: 3 asks for vertical and horizontal lines.
enum NSTableViewGridLineStyle : NSUInteger {
  NSTableViewGridNone = 0,
  NSTableViewSolidVerticalGridLineMask = 1,
  NSTableViewSolidHorizontalGridLineMask = 2,
};
inline constexpr const char* NSTableViewSelectionDidChangeNotification = "NSTableViewSelectionDidChangeNotification";

// Supplies the table's values by row and column and takes edits and drops. Each method has a
// default, so a source overrides what it supports; with none overridden the table has no rows,
// cannot be dragged from and refuses drops.
class APPKIT_EXPORT NSTableViewDataSource {
 public:
  virtual ~NSTableViewDataSource() = default;
  virtual NSInteger numberOfRowsInTableView(NSTableView* t) { return 0; }
  virtual fnd::Value objectValueForTableColumn(NSTableView* t, NSTableColumn* c, NSInteger row) { return {}; }
  // The default discards the new value, so a source with editable columns has to override this for
  // edits to last.
  virtual void setObjectValue(NSTableView* t, const fnd::Value& v, NSTableColumn* c, NSInteger row) {}
  // Drag and drop. Writing nothing (false) means the rows cannot be dragged.
  virtual bool writeRowsWithIndexes(NSTableView* t, const NSIndexSet& rows, NSPasteboard& pb) { return false; }
  // Answers which operation the drop at (row, op) would perform; None refuses it. To move the
  // proposal elsewhere, call setDropRow on t before returning.
  virtual NSDragOperation validateDrop(NSTableView* t, NSDraggingInfo& info, NSInteger row,
                                       NSTableViewDropOperation op) {
    return NSDragOperationNone;
  }
  // The default refuses, so a source that proposes an operation in validateDrop has to override
  // this too for the drop to change anything.
  virtual bool acceptDrop(NSTableView* t, NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) {
    return false;
  }
  // File promises: the names written for a drop at a destination (none by default).
  virtual std::vector<std::string> namesOfPromisedFilesDroppedAtDestination(NSTableView* t, const std::string& dest,
                                                                           const NSIndexSet& rows) {
    return {};
  }
};

// Lets an owner choose cells and veto selection or editing. The defaults allow both and leave the
// cells alone.
class APPKIT_EXPORT NSTableViewDelegate {
 public:
  virtual ~NSTableViewDelegate() = default;
  // Null: the column's data cell.
  virtual NSCell::Ref dataCellForTableColumn(NSTableView* t, NSTableColumn* c, NSInteger row) { return nullptr; }
  // The last chance to adjust the cell before it draws. The same cell object is normally reused
  // for other rows, so set an attribute in both cases: a cell turned red for one row has to be
  // turned back for the others.
  virtual void willDisplayCell(NSTableView* t, NSCell* cell, NSTableColumn* c, NSInteger row) {}
  virtual bool shouldSelectRow(NSTableView* t, NSInteger row) { return true; }
  virtual bool selectionShouldChangeInTableView(NSTableView* t) { return true; }
  virtual void tableViewSelectionDidChange(NSTableView* t) {}
  virtual bool shouldEditTableColumn(NSTableView* t, NSTableColumn* c, NSInteger row) { return true; }
  virtual bool shouldTrackCell(NSTableView* t, NSCell* cell, NSTableColumn* c, NSInteger row) { return false; }
  // The default of -1 cannot be a real height and so marks that the delegate has no answer for the
  // row.
  virtual double heightOfRow(NSTableView* t, NSInteger row) { return -1; }
};

// Keeps rows, selection, editing and drops in terms of row numbers, and reaches its data through
// the protected virtual data and delegate methods. NSOutlineView replaces those to serve items
// while the table's own machinery stays the same.
class APPKIT_EXPORT NSTableView : public NSControl {
 public:
  explicit NSTableView(NSRect frame = {});
  bool isFlipped() const override { return true; }
  NSTableViewDataSource* dataSource() const { return dataSource_; }
  // Reloads at once, so d has to be ready to answer before it is passed in. The pointer is not
  // retained: clear it before the source is destroyed.
  void setDataSource(NSTableViewDataSource* d) { dataSource_ = d; reloadData(); }
  NSTableViewDelegate* delegate() const { return delegate_; }
  // Unlike setDataSource this does not reload; set the delegate first if its answers should count
  // in that reload. It is not retained either.
  void setDelegate(NSTableViewDelegate* d) { delegate_ = d; }

  // Columns.
  const std::vector<std::shared_ptr<NSTableColumn>>& tableColumns() const { return columns_; }
  void addTableColumn(const std::shared_ptr<NSTableColumn>& c);
  void removeTableColumn(NSTableColumn* c);
  NSTableColumn* tableColumnWithIdentifier(const std::string& id) const;
  NSInteger columnWithIdentifier(const std::string& id) const;
  NSInteger numberOfColumns() const { return NSInteger(columns_.size()); }

  // Geometry.
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double h) { rowHeight_ = h; setNeedsDisplay(true); }
  NSSize intercellSpacing() const { return spacing_; }
  void setIntercellSpacing(NSSize s) { spacing_ = s; }
  NSInteger numberOfRows() const { return rows_; }
  NSRect rectOfRow(NSInteger row) const;
  NSRect rectOfColumn(NSInteger col) const;
  NSRect frameOfCellAtColumn(NSInteger col, NSInteger row) const;
  // -1 outside the rows / columns.
  NSInteger rowAtPoint(NSPoint p) const;
  NSInteger columnAtPoint(NSPoint p) const;
  // The rows meeting r, as (first, count).
  std::pair<NSInteger, NSInteger> rowsInRect(const NSRect& r) const;
  // Only records the row, which lastScrolledRow then reports; no view is moved here.
  void scrollRowToVisible(NSInteger row) { lastScrolledRow_ = row; }
  NSInteger lastScrolledRow() const { return lastScrolledRow_; }
  void sizeToFitRows();

  // Data.
  void reloadData();
  void reloadDataForRowIndexes(const NSIndexSet& rows, const NSIndexSet& columns);
  void noteNumberOfRowsChanged();
  // Counts nesting, so each call needs its own endUpdates.
  void beginUpdates() { ++updates_; }
  void endUpdates();
  void insertRowsAtIndexes(const NSIndexSet& rows, NSTableViewAnimationOptions anim);
  void removeRowsAtIndexes(const NSIndexSet& rows, NSTableViewAnimationOptions anim);
  void moveRowAtIndex(NSInteger from, NSInteger to);

  // Selection.
  NSInteger selectedRow() const;
  // A reference to the live selection. Copy it before a loop that selects, deselects or removes
  // rows, since the set would change underneath.
  const NSIndexSet& selectedRowIndexes() const { return selection_; }
  NSInteger numberOfSelectedRows() const { return NSInteger(selection_.count()); }
  // The cast turns a negative row into a huge index: -1 becomes the largest NSUInteger, which is
  // no row's number.
  bool isRowSelected(NSInteger row) const { return selection_.containsIndex(NSUInteger(row)); }
  void selectRowIndexes(const NSIndexSet& rows, bool byExtending);
  void deselectRow(NSInteger row);
  // The optional sender lets this serve both as a direct call and in the form of an action; the
  // same goes for selectAll.
  void deselectAll(NSObject* sender = nullptr);
  void selectAll(NSObject* sender = nullptr);
  bool allowsMultipleSelection() const { return multiple_; }
  void setAllowsMultipleSelection(bool on) { multiple_ = on; }
  bool allowsEmptySelection() const { return empty_; }
  void setAllowsEmptySelection(bool on) { empty_ = on; }
  NSTableViewSelectionHighlightStyle selectionHighlightStyle() const { return highlightStyle_; }
  void setSelectionHighlightStyle(NSTableViewSelectionHighlightStyle s) { highlightStyle_ = s; }
  bool usesAlternatingRowBackgroundColors() const { return alternating_; }
  void setUsesAlternatingRowBackgroundColors(bool on) { alternating_ = on; }
  NSUInteger gridStyleMask() const { return grid_; }
  void setGridStyleMask(NSUInteger m) { grid_ = m; }
  std::shared_ptr<NSColor> backgroundColor() const { return background_; }
  void setBackgroundColor(const std::shared_ptr<NSColor>& c) { background_ = c; }
  NSInteger clickedRow() const { return clickedRow_; }
  NSInteger clickedColumn() const { return clickedColumn_; }
  const SEL& doubleAction() const { return doubleAction_; }
  void setDoubleAction(const SEL& a) { doubleAction_ = a; }

  // Editing.
  void editColumn(NSInteger col, NSInteger row, NSEvent* e, bool select);
  NSInteger editedRow() const { return editedRow_; }
  NSInteger editedColumn() const { return editedColumn_; }
  bool abortEditing();

  // Drag and drop.
  void registerForDraggedTypes(const std::vector<NSPasteboardType>& types) { draggedTypes_ = types; }
  const std::vector<NSPasteboardType>& registeredDraggedTypes() const { return draggedTypes_; }
  void setDraggingSourceOperationMask(NSDragOperation mask, bool local);
  // Local drags and those leaving for elsewhere have separate masks. By default a local drag
  // allows every operation and an external one only Copy.
  NSDragOperation draggingSourceOperationMask(bool local) const { return local ? localMask_ : externalMask_; }
  bool verticalMotionCanBeginDrag() const { return verticalDrag_; }
  void setVerticalMotionCanBeginDrag(bool on) { verticalDrag_ = on; }
  // Retargets the proposed drop (inside validateDrop).
  void setDropRow(NSInteger row, NSTableViewDropOperation op);
  // Together with dropOperation, this reads the drop target after validateDrop may have moved it;
  // -1 is the initial state.
  NSInteger dropRow() const { return dropRow_; }
  NSTableViewDropOperation dropOperation() const { return dropOp_; }
  // A subclass can refuse a drag here from the rows or the point pressed, before the data source
  // is involved.
  virtual bool canDragRowsWithIndexes(const NSIndexSet& rows, NSPoint p) { return true; }

  // Drawing hooks.
  virtual void drawBackgroundInClipRect(const NSRect& clip);
  // The drawing hooks are separate virtual methods so that a subclass can replace the background,
  // selection, rows or grid alone.
  virtual void highlightSelectionInClipRect(const NSRect& clip);
  virtual void drawRow(NSInteger row, const NSRect& clip);
  virtual void drawGridInClipRect(const NSRect& clip);
  // The cell that draws (col, row): the delegate's or the column's data cell, filled with the value.
  virtual NSCell::Ref preparedCellAtColumn(NSInteger col, NSInteger row);
  void drawRect(const NSRect& r) override;
  void mouseDown(NSEvent& e) override;
  void keyDown(NSEvent& e) override;
  bool acceptsFirstResponder() override { return true; }
  std::string className() const override { return "NSTableView"; }

 protected:
  // From here to beginViewEditing lies the seam between the table and its data. Table code has to
  // ask through these methods and not through dataSource_ or delegate_ directly, since an outline
  // keeps its source and delegate in fields of its own and overrides each of these.
  virtual NSInteger dataRowCount();
  virtual fnd::Value dataValue(NSTableColumn* c, NSInteger row);
  virtual void dataSetValue(const fnd::Value& v, NSTableColumn* c, NSInteger row);
  virtual bool dataWriteRows(const NSIndexSet& rows, NSPasteboard& pb);
  virtual NSDragOperation dataValidateDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op);
  virtual bool dataAcceptDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op);
  virtual bool delegateShouldSelect(NSInteger row);
  virtual void selectionDidChange();
  virtual double indentForRow(NSInteger row, NSInteger col) { return 0; }
  // Whether (column, row) shows a view in place of its data cell, and editing through that view.
  virtual bool hasViewAtColumn(NSInteger col, NSInteger row) const { return false; }
  // False means no view took over the editing, which is the only answer for a table made of cells.
  virtual bool beginViewEditing(NSInteger col, NSInteger row) { return false; }
  void runDrag(NSEvent& down, NSInteger row);
  void setSelection(const NSIndexSet& s);
  // The remembered row count, which numberOfRows returns without asking the source. After the data
  // grows or shrinks it is out of date until reloadData, noteNumberOfRowsChanged or a matching
  // insert or remove. Protected so that subclasses can use it.
  NSInteger rows_ = 0;

 private:
  // Neither the source nor the delegate is retained; both have to outlive the table or be cleared
  // from it.
  NSTableViewDataSource* dataSource_ = nullptr;
  NSTableViewDelegate* delegate_ = nullptr;
  std::vector<std::shared_ptr<NSTableColumn>> columns_;
  double rowHeight_ = 17;
  // Horizontal, then vertical spacing. The vertical part counts in the distance between rows: 17 +
  // 2 = 19 by default, so row 3 starts 3 x 19 = 57 below the top of row 0.
  NSSize spacing_{3, 2};
  NSIndexSet selection_;
  bool multiple_ = false, empty_ = true, alternating_ = false, verticalDrag_ = true;
  NSTableViewSelectionHighlightStyle highlightStyle_ = NSTableViewSelectionHighlightStyleRegular;
  NSUInteger grid_ = NSTableViewGridNone;
  std::shared_ptr<NSColor> background_;
  // -1 stands for no row or column, as 0 is a valid index.
  NSInteger clickedRow_ = -1, clickedColumn_ = -1, editedRow_ = -1, editedColumn_ = -1;
  SEL doubleAction_;
  std::vector<NSPasteboardType> draggedTypes_;
  NSDragOperation localMask_ = NSDragOperationEvery, externalMask_ = NSDragOperationCopy;
  NSInteger dropRow_ = -1;
  NSTableViewDropOperation dropOp_ = NSTableViewDropAbove;
  bool dragging_ = false;
  // Depth of open beginUpdates calls; 0 outside of any batch.
  int updates_ = 0;
  NSInteger lastScrolledRow_ = -1;
  std::shared_ptr<NSTextField> editor_, retiredEditor_;
};

// ---------------------------------------------------------------------------------------------------
// Outline views: items are values (objects inside them compare by identity); the null value is the
// root. Rows are the visible items, children of expanded items following their parent.

inline constexpr const char* NSOutlineViewItemDidExpandNotification = "NSOutlineViewItemDidExpandNotification";
inline constexpr const char* NSOutlineViewItemDidCollapseNotification = "NSOutlineViewItemDidCollapseNotification";
inline constexpr const char* NSOutlineViewSelectionDidChangeNotification = "NSOutlineViewSelectionDidChangeNotification";
// Distinct from index 0, which is the place before the item's first child; -1 means the drop lands
// on the item itself.
inline constexpr NSInteger NSOutlineViewDropOnItemIndex = -1;

// Describes a tree. The first three methods have no default, as no rows can be made without them;
// the null value passed as item asks about the root.
class APPKIT_EXPORT NSOutlineViewDataSource {
 public:
  virtual ~NSOutlineViewDataSource() = default;
  virtual NSInteger numberOfChildrenOfItem(NSOutlineView* o, const fnd::Value& item) = 0;
  // Has to give the same item again for the same place. Objects compare by identity, so a source
  // that makes a fresh object on each call would have its items no longer match the remembered
  // expanded ones.
  virtual fnd::Value child(NSOutlineView* o, NSInteger index, const fnd::Value& item) = 0;
  virtual bool isItemExpandable(NSOutlineView* o, const fnd::Value& item) = 0;
  virtual fnd::Value objectValueForTableColumn(NSOutlineView* o, NSTableColumn* c, const fnd::Value& item) { return {}; }
  virtual void setObjectValue(NSOutlineView* o, const fnd::Value& v, NSTableColumn* c, const fnd::Value& item) {}
  virtual bool writeItems(NSOutlineView* o, const std::vector<fnd::Value>& items, NSPasteboard& pb) { return false; }
  // index: the child index among item's children, or NSOutlineViewDropOnItemIndex for a drop on item.
  virtual NSDragOperation validateDrop(NSOutlineView* o, NSDraggingInfo& info, const fnd::Value& item, NSInteger index) {
    return NSDragOperationNone;
  }
  // As with tables, the default refuses, so a source that allows drops overrides both this and
  // validateDrop.
  virtual bool acceptDrop(NSOutlineView* o, NSDraggingInfo& info, const fnd::Value& item, NSInteger index) {
    return false;
  }
};

// A row's own view, behind its cell views (rows with one show their columns as views, as it covers
// data cells): a selected row draws its selection through it.
class APPKIT_EXPORT NSTableRowView : public NSView {
 public:
  using Ref = std::shared_ptr<NSTableRowView>;
  explicit NSTableRowView(NSRect frame = {}) : NSView(frame) {}
  bool isSelected() const { return selected_; }
  void setSelected(bool s);
  // Emphasized: the window is key and the table first responder.
  bool isEmphasized() const { return emphasized_; }
  void setEmphasized(bool e);
  // Override this to give a row its own highlight without redoing the rest of drawRect.
  virtual void drawSelectionInRect(const NSRect& dirty);
  void drawRect(const NSRect& dirty) override;
  std::string className() const override { return "NSTableRowView"; }

 private:
  bool selected_ = false, emphasized_ = false;
};

// The outline's counterpart of NSTableViewDelegate, speaking of items instead of rows. It does not
// derive from that class, so an object meant for both has to inherit from both.
class APPKIT_EXPORT NSOutlineViewDelegate {
 public:
  virtual ~NSOutlineViewDelegate() = default;
  // A view for the cell (view-based outlines), or null for the column's data cell.
  virtual NSView::Ref viewForTableColumn(NSOutlineView* o, NSTableColumn* c, const fnd::Value& item) { return nullptr; }
  // Null leaves the row without a view of its own.
  virtual NSTableRowView::Ref rowViewForItem(NSOutlineView* o, const fnd::Value& item) { return nullptr; }
  virtual bool shouldSelectItem(NSOutlineView* o, const fnd::Value& item) { return true; }
  // Can veto an expansion before it happens; itemDidExpand comes afterwards and cannot.
  virtual bool shouldExpandItem(NSOutlineView* o, const fnd::Value& item) { return true; }
  virtual bool shouldCollapseItem(NSOutlineView* o, const fnd::Value& item) { return true; }
  virtual bool shouldEditTableColumn(NSOutlineView* o, NSTableColumn* c, const fnd::Value& item) { return true; }
  virtual void outlineViewSelectionDidChange(NSOutlineView* o) {}
  virtual void itemDidExpand(NSOutlineView* o, const fnd::Value& item) {}
  virtual void itemDidCollapse(NSOutlineView* o, const fnd::Value& item) {}
};

// Shows a tree as a table by keeping the visible items in a flat list, one entry for each row. The
// inherited selection, editing and drag code goes on working with row numbers, and the overrides
// below translate between a row and its item. Expanding, collapsing or changing the data alters
// which item a row number means, so hold on to items, not to rows, across such changes.
class APPKIT_EXPORT NSOutlineView : public NSTableView {
 public:
  explicit NSOutlineView(NSRect frame = {});
  NSOutlineViewDataSource* outlineDataSource() const { return outlineSource_; }
  // Hides the table's method of the same name, which is not virtual: a call through an NSTableView
  // pointer sets the table's own source instead. reloadData is the table's as well and reaches the
  // outline's items through the overridden data methods.
  void setDataSource(NSOutlineViewDataSource* d) { outlineSource_ = d; reloadData(); }
  NSOutlineViewDelegate* outlineDelegate() const { return outlineDelegate_; }
  // Hides the table's setDelegate in the same way. The pointer is not retained.
  void setDelegate(NSOutlineViewDelegate* d) { outlineDelegate_ = d; }
  NSTableColumn* outlineTableColumn() const;
  // Not retained, and null until it is set; read the column in use through outlineTableColumn.
  void setOutlineTableColumn(NSTableColumn* c) { outlineColumn_ = c; }
  double indentationPerLevel() const { return indent_; }
  void setIndentationPerLevel(double d) { indent_ = d; }

  void expandItem(const fnd::Value& item, bool expandChildren = false);
  void collapseItem(const fnd::Value& item, bool collapseChildren = false);
  bool isItemExpanded(const fnd::Value& item) const;
  bool isExpandable(const fnd::Value& item);
  fnd::Value itemAtRow(NSInteger row) const;
  // Only visible items have rows, so an item inside a collapsed parent has none even though it
  // exists in the data source.
  NSInteger rowForItem(const fnd::Value& item) const;
  NSInteger levelForItem(const fnd::Value& item) const;
  NSInteger levelForRow(NSInteger row) const;
  fnd::Value parentForItem(const fnd::Value& item) const;
  void reloadItem(const fnd::Value& item, bool reloadChildren = false);
  // The outline's form of setDropRow, for use inside the source's validateDrop: it names the
  // target by parent item and child index.
  void setDropItem(const fnd::Value& item, NSInteger childIndex);
  const fnd::Value& dropItem() const { return dropItem_; }
  NSInteger dropChildIndex() const { return dropChildIndex_; }

  // Views made by identifier for view-based cells: registered makers, else null.
  using ViewMaker = std::function<NSView::Ref()>;
  // Registering an identifier again replaces its earlier maker.
  void registerViewMaker(const std::string& identifier, ViewMaker maker) { makers_[identifier] = std::move(maker); }
  NSView::Ref makeViewWithIdentifier(const std::string& identifier, NSObject* owner);
  // The view the delegate gave for (column, row) at the last layout, or null; the row's own view.
  NSView* viewAtColumn(NSInteger col, NSInteger row) const;
  // Points into views the outline holds; do not keep the pointer past a reload, which may replace
  // them.
  NSTableRowView* rowViewAtRow(NSInteger row) const;

  void reloadData_();
  void drawRow(NSInteger row, const NSRect& clip) override;
  void mouseDown(NSEvent& e) override;
  NSView* hitTest(NSPoint p) override;
  std::string className() const override { return "NSOutlineView"; }

 protected:
  // The overrides from here on take the table's row numbers and answer from the outline's own
  // source and delegate, which know only items.
  NSInteger dataRowCount() override;
  fnd::Value dataValue(NSTableColumn* c, NSInteger row) override;
  void dataSetValue(const fnd::Value& v, NSTableColumn* c, NSInteger row) override;
  bool dataWriteRows(const NSIndexSet& rows, NSPasteboard& pb) override;
  NSDragOperation dataValidateDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) override;
  bool dataAcceptDrop(NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) override;
  bool delegateShouldSelect(NSInteger row) override;
  void selectionDidChange() override;
  double indentForRow(NSInteger row, NSInteger col) override;
  bool hasViewAtColumn(NSInteger col, NSInteger row) const override;
  bool beginViewEditing(NSInteger col, NSInteger row) override;

 private:
  // One visible item with its parent and depth. With A expanded over A1, and B after it, the list
  // holds A, A1, B: A1 has A as its parent and a level one deeper than A and B.
  struct Row {
    fnd::Value item, parent;
    NSInteger level;
  };
  void rebuild();
  void appendChildren(const fnd::Value& parent, NSInteger level);
  void layoutViews();
  // Converts the table's (row, op) proposal into the parent item and child index that the
  // outline's source expects, written through the two pointers. The result has to be checked
  // before they are used.
  bool proposedDrop(NSInteger row, NSTableViewDropOperation op, fnd::Value* item, NSInteger* index) const;
  NSOutlineViewDataSource* outlineSource_ = nullptr;
  NSOutlineViewDelegate* outlineDelegate_ = nullptr;
  NSTableColumn* outlineColumn_ = nullptr;
  double indent_ = 16;
  // Indexed by row number, so its order is the order on screen and it has to be made again
  // whenever the visible items change.
  std::vector<Row> flat_;
  // Kept apart from the flat list, which holds visible items only, so that an item's expansion can
  // be remembered while the item itself is hidden.
  std::vector<fnd::Value> expanded_;
  fnd::Value dropItem_;
  NSInteger dropChildIndex_ = NSOutlineViewDropOnItemIndex;
  bool retargeted_ = false;
  std::map<std::string, ViewMaker> makers_;
  // Keyed by position, not by item. Once rows shift, a key stands for a different item, so the map
  // is valid only for the layout that filled it.
  std::map<std::pair<NSInteger, NSInteger>, NSView::Ref> views_;
};
