// Image Kit: the image browser view, its cells and item protocol, and the text layer shown over it.
//
// Layout (the view is flipped): cells of cellSize × (0.5 + zoomValue) points in rows from the top
// left, intercellSpacing apart and around; as many columns as fit (at least one). A cell's image
// frame is the image fitted into the cell above a 16-point title strip; its selection frame is the
// image frame grown by 4 points. Items are fetched from the data source on reloadData; an item's
// image is fetched again only when its imageUID or imageVersion changes.
//
// Events: a click selects (Command toggles, Shift extends, with multiple selection); a double
// click tells the delegate; a right click tells the delegate about the cell or the background; a
// press on a selected cell dragged more than 3 points, with reordering allowed, moves the selection
// to the gap under the release through the data source; Delete asks the data source to remove the
// selection; arrow keys move the selection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSPasteboard.h"
#include "appkit/NSView.h"

inline constexpr const char* IKImageBrowserNSImageRepresentationType = "IKImageBrowserNSImageRepresentationType";
inline constexpr const char* IKImageBrowserPathRepresentationType = "IKImageBrowserPathRepresentationType";
inline constexpr const char* IKImageBrowserBackgroundColorKey = "IKImageBrowserBackgroundColorKey";
inline constexpr const char* IKImageBrowserSelectionColorKey = "IKImageBrowserSelectionColorKey";
inline constexpr const char* IKImageBrowserCellsTitleAttributesKey = "IKImageBrowserCellsTitleAttributesKey";
inline constexpr const char* IKImageBrowserCellsHighlightedTitleAttributesKey =
    "IKImageBrowserCellsHighlightedTitleAttributesKey";

// The item protocol.
class APPKIT_EXPORT IKImageBrowserItem {
 public:
  virtual ~IKImageBrowserItem() = default;
  virtual std::string imageUID() const = 0;
  virtual std::string imageRepresentationType() const { return IKImageBrowserNSImageRepresentationType; }
  // An NSImage (object value) or, for the path type, a file path (string value).
  virtual fnd::Value imageRepresentation() const = 0;
  virtual NSUInteger imageVersion() const { return 0; }
  virtual std::string imageTitle() const { return ""; }
  virtual std::string imageSubtitle() const { return ""; }
  virtual bool isSelectable() const { return true; }
};
using IKImageBrowserItemRef = std::shared_ptr<IKImageBrowserItem>;

class IKImageBrowserView;
class APPKIT_EXPORT IKImageBrowserDataSource {
 public:
  virtual ~IKImageBrowserDataSource() = default;
  virtual NSUInteger numberOfItemsInImageBrowser(IKImageBrowserView* b) = 0;
  virtual IKImageBrowserItemRef itemAtIndex(IKImageBrowserView* b, NSUInteger index) = 0;
  virtual void removeItemsAtIndexes(IKImageBrowserView* b, const NSIndexSet& indexes) {}
  // index: the gap the items go to, counted before the move.
  virtual bool moveItemsAtIndexes(IKImageBrowserView* b, const NSIndexSet& indexes, NSUInteger index) { return false; }
  virtual NSUInteger writeItemsAtIndexes(IKImageBrowserView* b, const NSIndexSet& indexes, NSPasteboard& pb) { return 0; }
};
class APPKIT_EXPORT IKImageBrowserDelegate {
 public:
  virtual ~IKImageBrowserDelegate() = default;
  virtual void imageBrowserSelectionDidChange(IKImageBrowserView* b) {}
  virtual void cellWasDoubleClickedAtIndex(IKImageBrowserView* b, NSUInteger index) {}
  virtual void cellWasRightClickedAtIndex(IKImageBrowserView* b, NSUInteger index, NSEvent& e) {}
  virtual void backgroundWasRightClickedWithEvent(IKImageBrowserView* b, NSEvent& e) {}
};

class APPKIT_EXPORT IKImageBrowserCell : public NSObject {
 public:
  IKImageBrowserView* imageBrowserView() const { return view_; }
  IKImageBrowserItemRef representedItem() const { return item_; }
  NSUInteger indexOfRepresentedItem() const { return index_; }
  virtual NSRect frame() const;
  virtual NSRect imageFrame() const;
  virtual NSRect selectionFrame() const;
  virtual NSRect titleFrame() const;
  virtual double opacity() const { return 1; }
  bool isSelected() const;
  // Draws the cell (selection, image, title) in the browser's coordinates.
  virtual void draw();
  std::string className() const override { return "IKImageBrowserCell"; }

  IKImageBrowserView* view_ = nullptr;
  IKImageBrowserItemRef item_;
  NSUInteger index_ = 0;
};

// The foreground layer: text drawn over the browser (the layer's string, centred, at its opacity,
// within its contents rectangle of the view, in unit coordinates from the bottom left).
class APPKIT_EXPORT CATextLayer : public NSObject {
 public:
  std::string string;
  NSTextAlignment alignmentMode = NSTextAlignmentCenter;
  double opacity = 1;
  NSRect contentsRect{{0, 0}, {1, 1}};
  bool hidden = false;
  double fontSize = 36;
  std::shared_ptr<NSColor> foregroundColor;
};

class APPKIT_EXPORT IKImageBrowserView : public NSView {
 public:
  explicit IKImageBrowserView(NSRect frame = {});
  bool isFlipped() const override { return true; }
  IKImageBrowserDataSource* dataSource() const { return dataSource_; }
  void setDataSource(IKImageBrowserDataSource* d) { dataSource_ = d; reloadData(); }
  IKImageBrowserDelegate* delegate() const { return delegate_; }
  void setDelegate(IKImageBrowserDelegate* d) { delegate_ = d; }
  NSDraggingDestination* draggingDestinationDelegate() const { return dropDelegate_; }
  void setDraggingDestinationDelegate(NSDraggingDestination* d) { dropDelegate_ = d; }

  void reloadData();
  NSUInteger numberOfItems() const { return NSUInteger(items_.size()); }
  IKImageBrowserItemRef itemAtIndex_(NSUInteger i) const { return i < items_.size() ? items_[i] : nullptr; }
  // The image drawn for item i (fetched once per UID and version).
  std::shared_ptr<NSImage> imageForItemAtIndex(NSUInteger i);
  NSUInteger imageFetchCount() const { return fetches_; }

  NSSize cellSize() const { return cellSize_; }
  void setCellSize(NSSize s) { cellSize_ = s; setNeedsDisplay(true); }
  double zoomValue() const { return zoom_; }
  void setZoomValue(double z) { zoom_ = std::clamp(z, 0.0, 1.0); setNeedsDisplay(true); }
  NSSize intercellSpacing() const { return spacing_; }
  void setIntercellSpacing(NSSize s) { spacing_ = s; }
  bool allowsReordering() const { return reordering_; }
  void setAllowsReordering(bool on) { reordering_ = on; }
  bool animates() const { return animates_; }
  void setAnimates(bool on) { animates_ = on; }
  bool allowsEmptySelection() const { return empty_; }
  void setAllowsEmptySelection(bool on) { empty_ = on; }
  bool allowsMultipleSelection() const { return multiple_; }
  void setAllowsMultipleSelection(bool on) { multiple_ = on; }
  const NSIndexSet& selectionIndexes() const { return selection_; }
  void setSelectionIndexes(const NSIndexSet& s, bool byExtending);
  void scrollIndexToVisible(NSInteger i) { lastScrolled_ = i; }
  NSInteger lastScrolledIndex() const { return lastScrolled_; }
  // NSNotFound outside the cells.
  NSInteger indexOfItemAtPoint(NSPoint p) const;
  NSRect itemFrameAtIndex(NSInteger i) const;
  NSSize effectiveCellSize() const;
  NSInteger numberOfColumns() const;
  std::shared_ptr<IKImageBrowserCell> cellForItemAtIndex(NSUInteger i);
  // Subclasses make their own cells.
  virtual std::shared_ptr<IKImageBrowserCell> newCellForRepresentedItem(const IKImageBrowserItemRef& item);
  const std::shared_ptr<CATextLayer>& foregroundLayer() const { return foreground_; }
  void setForegroundLayer(const std::shared_ptr<CATextLayer>& l) { foreground_ = l; setNeedsDisplay(true); }

  // Style keys: colours for the background and selection keys, attributes for the title keys.
  void setValue(const std::shared_ptr<NSColor>& colour, const std::string& key);
  void setValue(const NSStringAttributes& attrs, const std::string& key);
  std::shared_ptr<NSColor> colourForKey(const std::string& key) const;
  NSStringAttributes titleAttributes(bool highlighted) const;

  bool acceptsFirstResponder() override { return true; }
  void drawRect(const NSRect& r) override;
  void mouseDown(NSEvent& e) override;
  void rightMouseDown(NSEvent& e) override;
  void keyDown(NSEvent& e) override;
  std::string className() const override { return "IKImageBrowserView"; }

 private:
  void changeSelection(const NSIndexSet& s);
  NSUInteger gapAtPoint(NSPoint p) const;
  IKImageBrowserDataSource* dataSource_ = nullptr;
  IKImageBrowserDelegate* delegate_ = nullptr;
  NSDraggingDestination* dropDelegate_ = nullptr;
  std::vector<IKImageBrowserItemRef> items_;
  struct Cached {
    std::string uid;
    NSUInteger version;
    std::shared_ptr<NSImage> image;
  };
  std::map<std::string, Cached> cache_;
  NSUInteger fetches_ = 0;
  NSSize cellSize_{100, 100}, spacing_{10, 10};
  double zoom_ = 0.5;
  bool reordering_ = false, animates_ = false, empty_ = true, multiple_ = false;
  NSIndexSet selection_;
  NSInteger lastScrolled_ = -1;
  std::shared_ptr<CATextLayer> foreground_;
  std::map<std::string, std::shared_ptr<NSColor>> colours_;
  std::map<std::string, NSStringAttributes> attributes_;
  NSInteger dropGap_ = -1;
};
