// Split views, boxes, colour wells and the colour panel, the image browser, animations and drops.
#include <cmath>
#include <map>

#include "fixture.h"

namespace {

using namespace appkit::script;
using ContainersTest = AppKitTest;

// The point is in the view's own coordinates, as the click and pixel helpers are given it.
NSPoint centre(NSView* v) { return {v->bounds().midX(), v->bounds().midY()}; }

// Both limits ignore the proposed value. In a view 309 wide the divider may sit anywhere from 80
// to 249.
struct MinimumPanes : NSSplitViewDelegate {
  double constrainMinCoordinate(NSSplitView*, double, NSInteger) override { return 80; }
  double constrainMaxCoordinate(NSSplitView* s, double, NSInteger) override { return s->bounds().width() - 60; }
};

TEST_F(ContainersTest, SplitViewDividerDragsWithinTheDelegatesLimits) {
  // The width is two panes of 150 plus a divider of 9, so position 150 leaves the panes equal.
  auto win = makeWindow(309, 100);
  auto split = std::make_shared<NSSplitView>(NSMakeRect(0, 0, 309, 100));
  split->setVertical(true);
  auto left = std::make_shared<NSView>(NSMakeRect(0, 0, 150, 100));
  auto right = std::make_shared<NSView>(NSMakeRect(0, 0, 150, 100));
  split->addSubview(left);
  split->addSubview(right);
  MinimumPanes limits;
  split->setDelegate(&limits);
  win->contentView()->addSubview(split);
  split->setPosition(150, 0);
  ASSERT_DOUBLE_EQ(split->positionOfDivider(0), 150);
  EXPECT_DOUBLE_EQ(right->frame().width(), 150);

  // The press lands 4 points into the divider, which covers 150 to 159. Moving by 50 gives 200 and
  // keeps that offset; the right pane then starts at 209 and has 309 - 209 = 100 left.
  drag(split.get(), {154, 50}, {204, 50});
  run();
  EXPECT_DOUBLE_EQ(split->positionOfDivider(0), 200);
  EXPECT_DOUBLE_EQ(right->frame().minX(), 209);
  EXPECT_DOUBLE_EQ(right->frame().width(), 100);
  // Moving by -194 would put the divider at 6, below the limit of 80.
  drag(split.get(), {204, 50}, {10, 50});
  run();
  EXPECT_DOUBLE_EQ(split->positionOfDivider(0), 80);  // the delegate's minimum
  // Resizing gives the change to the lower holding priority.
  split->setHoldingPriority(260, 0);
  // The left pane now holds more firmly than the right, so all 100 extra points go right: 409 - 80
  // - 9 = 320.
  split->setFrameSize({409, 100});
  EXPECT_DOUBLE_EQ(left->frame().width(), 80);
  EXPECT_DOUBLE_EQ(right->frame().width(), 320);
  // The divider covers 80 to 89 here, so x = 84 falls inside it.
  const auto divider = pixelAt(split.get(), {84, 50});
  EXPECT_LT(divider[0], 230);  // the divider is drawn
}

TEST_F(ContainersTest, ColourWellActivatesTheSharedPanelWhichSendsPickedColours) {
  auto win = makeWindow(200, 100);
  auto well = std::make_shared<NSColorWell>(NSMakeRect(20, 20, 44, 28));
  // Starts blue, so the green found later can only come from the pick.
  well->setColor(NSColor::colorWithCalibratedRed(0, 0, 1, 1));
  ActionCounter changed("colourChanged:");
  well->setTarget(&changed);
  well->setAction("colourChanged:");
  win->contentView()->addSubview(well);
  click(well.get(), centre(well.get()));
  run();
  NSColorPanel* panel = NSColorPanel::sharedColorPanel();
  EXPECT_TRUE(well->isActive());
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(changed.count, 0);  // activating is not a change
  // Hue a third of the way across, full saturation at the top.
  NSView* area = panel->colorArea();
  // A third of the hue circle is 120 degrees, which is pure green. The half point keeps the click
  // just inside the top edge.
  click(area, {area->bounds().width() / 3, area->bounds().height() - 0.5});
  run();
  EXPECT_EQ(changed.count, 1);
  EXPECT_NEAR(well->color()->greenComponent(), 1, 0.01);
  EXPECT_NEAR(well->color()->redComponent(), 0, 0.02);
  // Checks the drawing as well as the stored colour: the well must have repainted itself green.
  const auto swatch = pixelAt(well.get(), centre(well.get()));
  EXPECT_GT(swatch[1], 200);
  EXPECT_LT(swatch[0], 40);
  // The panel is shared and outlives this test, while the well's target is a local, so the two are
  // separated before the test returns.
  panel->orderOut();
  well->deactivate();
}

// Items with an image of one colour each.
struct Swatch : IKImageBrowserItem {
  // uid serves as both identity and title. Raising version is how a test says that the image
  // behind the same uid has changed.
  std::string uid;
  NSUInteger version = 0;
  std::shared_ptr<NSImage> image;
  std::string imageUID() const override { return uid; }
  fnd::Value imageRepresentation() const override { return fnd::Value(image); }
  NSUInteger imageVersion() const override { return version; }
  std::string imageTitle() const override { return uid; }
};
// One object plays data source, delegate and drop destination, and records what the browser asks
// of it. The model lives in items, so reordering and deletion can be checked there directly.
struct Swatches : IKImageBrowserDataSource, IKImageBrowserDelegate, NSDraggingDestination {
  std::vector<std::shared_ptr<Swatch>> items;
  int doubleClicked = -1, selectionChanges = 0;
  std::vector<std::string> dropped;
  NSUInteger numberOfItemsInImageBrowser(IKImageBrowserView*) override { return items.size(); }
  IKImageBrowserItemRef itemAtIndex(IKImageBrowserView*, NSUInteger i) override { return items[i]; }
  void removeItemsAtIndexes(IKImageBrowserView*, const NSIndexSet& ix) override {
    // Erases from the highest index down, so that the indexes still to come stay valid. For {0,
    // 2}, item 2 goes first and item 0 has not moved.
    for (auto it = std::make_reverse_iterator(ix.end()); it != std::make_reverse_iterator(ix.begin()); ++it)
      items.erase(items.begin() + long(*it));
  }
  // gap is a position in the list before the move, from 0 to the item count. Items taken from in
  // front of it shift it down. Moving index 0 of {a, b, c, d} to gap 3 leaves {b, c, d} with
  // before = 1, so it is inserted at 2 and gives {b, c, a, d}.
  bool moveItemsAtIndexes(IKImageBrowserView*, const NSIndexSet& ix, NSUInteger gap) override {
    std::vector<std::shared_ptr<Swatch>> moved, rest;
    NSUInteger before = 0;
    for (NSUInteger i = 0; i < items.size(); ++i) {
      if (ix.containsIndex(i)) {
        moved.push_back(items[i]);
        if (i < gap) ++before;
      } else {
        rest.push_back(items[i]);
      }
    }
    rest.insert(rest.begin() + long(gap - before), moved.begin(), moved.end());
    items = rest;
    return true;
  }
  void imageBrowserSelectionDidChange(IKImageBrowserView*) override { ++selectionChanges; }
  void cellWasDoubleClickedAtIndex(IKImageBrowserView*, NSUInteger i) override { doubleClicked = int(i); }
  NSDragOperation draggingEntered(NSDraggingInfo& info) override {
    // Only file names are accepted. Answering None makes the browser refuse the drop, which the
    // last check of the main browser test relies on.
    return info.draggingPasteboard()->availableTypeFromArray({NSFilenamesPboardType}) ? NSDragOperationCopy
                                                                                      : NSDragOperationNone;
  }
  bool performDragOperation(NSDraggingInfo& info) override {
    const fnd::Value names = info.draggingPasteboard()->propertyListForType(NSFilenamesPboardType);
    for (std::size_t i = 0; i < names.count(); ++i) dropped.push_back(names.at(i).stringValue());
    return true;
  }
};

// Drawing between lockFocus() and unlockFocus() goes into the image. The whole area is filled, so
// any sampled point inside shows the same colour.
std::shared_ptr<NSImage> solid(double r, double g, double b) {
  auto img = NSImage::imageWithSize({40, 40});
  img->lockFocus();
  NSColor::colorWithSRGBRed(r, g, b, 1)->setFill();
  NSRectFill(NSMakeRect(0, 0, 40, 40));
  img->unlockFocus();
  return img;
}

TEST_F(ContainersTest, ImageBrowserSelectsReordersDeletesAndDrawsItsCells) {
  auto win = makeWindow(340, 200);
  auto browser = std::make_shared<IKImageBrowserView>(NSMakeRect(0, 0, 340, 200));
  Swatches data;
  const char* names[] = {"red", "green", "blue", "grey"};
  const double colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 0.5}};
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_shared<Swatch>();
    s->uid = names[i];
    s->image = solid(colours[i][0], colours[i][1], colours[i][2]);
    data.items.push_back(s);
  }
  browser->setCellSize({60, 60});
  browser->setZoomValue(0.5);
  browser->setAllowsReordering(true);
  browser->setDataSource(&data);
  browser->setDelegate(&data);
  browser->setDraggingDestinationDelegate(&data);
  win->contentView()->addSubview(browser);
  // All four items share one row. The ring and drag checks below depend on this, as they reuse one
  // item's y for another.
  ASSERT_EQ(browser->numberOfColumns(), 4);
  auto cellCentre = [&](NSInteger i) {
    // Aims at the image rather than the whole cell, so that a sampled pixel belongs to the picture
    // and not to its margin or title.
    const NSRect f = browser->cellForItemAtIndex(NSUInteger(i))->imageFrame();
    return NSPoint{f.midX(), f.midY()};
  };

  click(browser.get(), cellCentre(2));
  run();
  EXPECT_EQ(browser->selectionIndexes(), NSIndexSet{2});
  EXPECT_EQ(data.selectionChanges, 1);
  const auto blue = pixelAt(browser.get(), cellCentre(2));
  EXPECT_GT(blue[2], 240);
  EXPECT_LT(blue[0], 20);
  // The selection frame shows around the selected image only.
  const NSRect sel = browser->cellForItemAtIndex(2)->selectionFrame();
  // Both samples are 1.5 points inside the frame's edge at the same height, one at the selected
  // item and one at its unselected neighbour, so only the ring can make them differ.
  const auto ring = pixelAt(browser.get(), {sel.midX(), sel.minY() + 1.5});
  const auto noRing = pixelAt(browser.get(), {browser->cellForItemAtIndex(1)->selectionFrame().midX(), sel.minY() + 1.5});
  EXPECT_NE(ring, noRing);

  doubleClick(browser.get(), cellCentre(0));
  run();
  EXPECT_EQ(data.doubleClicked, 0);

  // Drag "blue" (selected after a click) to the front.
  click(browser.get(), cellCentre(2));
  // x = 2 is at the row's left edge, which means gap 0. Index 2 is taken out of red, green, blue,
  // grey and put in front, giving blue, red, green, grey, and the selection follows the item to
  // index 0.
  drag(browser.get(), cellCentre(2), {2, cellCentre(0).y}, 5);
  run();
  ASSERT_EQ(data.items.size(), 4u);
  EXPECT_EQ(data.items[0]->uid, "blue");
  EXPECT_EQ(data.items[1]->uid, "red");
  EXPECT_EQ(browser->selectionIndexes(), NSIndexSet{0});

  // Delete removes the selection through the data source.
  pressKey(NSDeleteCharacter);
  run();
  ASSERT_EQ(data.items.size(), 3u);
  EXPECT_EQ(data.items[0]->uid, "red");
  EXPECT_EQ(browser->selectionIndexes().count(), 0u);

  // Images are fetched again only when the version changes.
  const NSUInteger fetched = browser->imageFetchCount();
  renderView(browser.get());
  EXPECT_EQ(browser->imageFetchCount(), fetched);
  data.items[0]->version = 1;
  renderView(browser.get());
  EXPECT_EQ(browser->imageFetchCount(), fetched + 1);

  // Zoom grows the cells; the foreground layer draws over them.
  browser->setZoomValue(1);
  // The cell size set above is 60, so full zoom enlarges it by half.
  EXPECT_DOUBLE_EQ(browser->effectiveCellSize().width, 90);
  auto layer = std::make_shared<CATextLayer>();
  layer->string = "No LUTs";
  layer->opacity = 0.2;
  layer->contentsRect = NSMakeRect(0, 0.4, 1, 1);
  browser->setForegroundLayer(layer);
  // Only shows that the view still renders with a layer in front; the layer's pixels are not
  // compared.
  EXPECT_TRUE(renderView(browser.get()));

  // Files dropped from outside reach the destination delegate.
  auto pb = NSPasteboard::pasteboardWithName(NSPasteboardNameDrag);
  pb->declareTypes({NSFilenamesPboardType}, nullptr);
  pb->setPropertyList(fnd::array({"/tmp/a.cube", "/tmp/b.3dl"}), NSFilenamesPboardType);
  EXPECT_TRUE(dropOnView(browser.get(), {10, 10}, pb));
  EXPECT_EQ(data.dropped, (std::vector<std::string>{"/tmp/a.cube", "/tmp/b.3dl"}));
  // Declaring new types replaces the file names, so draggingEntered() finds nothing it accepts and
  // the drop reports failure.
  pb->declareTypes({NSPasteboardTypeString}, nullptr);
  EXPECT_FALSE(dropOnView(browser.get(), {10, 10}, pb));
}

// A negative vertical spacing (wide images in tall cells) overlaps rows but keeps the first row
// whole and inside the view, where its image is drawn.
TEST_F(ContainersTest, ImageBrowserNegativeSpacingKeepsTheFirstRowInView) {
  auto win = makeWindow(340, 200);
  auto browser = std::make_shared<IKImageBrowserView>(NSMakeRect(0, 0, 340, 200));
  Swatches data;
  for (int i = 0; i < 6; ++i) {
    auto s = std::make_shared<Swatch>();
    s->uid = "swatch" + std::to_string(i);
    s->image = solid(0, 0, 1);
    data.items.push_back(s);
  }
  browser->setCellSize({60, 60});
  browser->setZoomValue(0.5);
  // Only the vertical spacing is negative; each row starts 20 points before the previous one ends.
  browser->setIntercellSpacing({10, -20});
  browser->setDataSource(&data);
  win->contentView()->addSubview(browser);
  // With items laid out row by row, the index equal to the column count is the first item of the
  // second row, directly below item 0.
  const NSRect first = browser->itemFrameAtIndex(0), below = browser->itemFrameAtIndex(browser->numberOfColumns());
  EXPECT_GE(first.minY(), 0.0);
  EXPECT_DOUBLE_EQ(below.minY() - first.minY(), first.height() - 20);
  const NSRect image = browser->cellForItemAtIndex(0)->imageFrame();
  // Samples one point inside the image's first edge, which is the part that would be lost if the
  // negative spacing pushed the row out of the view.
  EXPECT_GT(pixelAt(browser.get(), {image.midX(), image.minY() + 1})[2], 240);
}

// Logs callbacks in the order they arrive, so the tests can compare whole sequences and catch
// extra or misplaced calls.
struct Marks : NSAnimationDelegate {
  std::vector<std::string> log;
  bool allow = true;
  bool animationShouldStart(NSAnimation*) override { return allow; }
  void didReachProgressMark(NSAnimation*, NSAnimationProgress m) override { log.push_back("mark " + fnd::formatNumber(m)); }
  void animationDidEnd(NSAnimation*) override { log.push_back("end"); }
  void animationDidStop(NSAnimation*) override { log.push_back("stop"); }
};

TEST_F(ContainersTest, AnimationsRunOnTheRunLoopClockAndReportMarks) {
  Marks marks;
  NSAnimation a(0.5, NSAnimationEaseInOut);
  // Non-blocking, so startAnimation() returns at once and the frames come from advancing the run
  // loop's clock below.
  a.setAnimationBlockingMode(NSAnimationNonblocking);
  a.setDelegate(&marks);
  a.addProgressMark(0.5f);
  a.addProgressMark(1.0f);
  a.startAnimation();
  EXPECT_TRUE(a.isAnimating());
  fnd::RunLoop::main().advance(0.28);  // frames every 1/30 s: the last at 0.267 s, progress 0.53
  EXPECT_EQ(marks.log, (std::vector<std::string>{"mark 0.5"}));
  // Ease-in-out follows half a cosine wave. At progress 0.533 the value is (1 + 0.105) / 2, about
  // 0.552, slightly ahead of linear.
  EXPECT_NEAR(a.currentValue(), (1 - std::cos(M_PI * a.currentProgress())) / 2, 1e-6);
  // The total is now 0.58 s, past the duration of 0.5 s. The mark at 1 has to be reported before
  // the end.
  fnd::RunLoop::main().advance(0.3);
  EXPECT_EQ(marks.log, (std::vector<std::string>{"mark 0.5", "mark 1", "end"}));
  EXPECT_FALSE(a.isAnimating());
  // Stopping midway tells the delegate; a refused start does nothing.
  marks.log.clear();
  a.startAnimation();
  // 0.1 s of 0.5 s is progress 0.2, short of the first mark, so the log should hold the stop and
  // nothing else.
  fnd::RunLoop::main().advance(0.1);
  a.stopAnimation();
  EXPECT_EQ(marks.log, (std::vector<std::string>{"stop"}));
  marks.allow = false;
  a.setCurrentProgress(0);
  a.startAnimation();
  EXPECT_FALSE(a.isAnimating());
}

TEST_F(ContainersTest, BoxFramesItsContentBelowTheTitle) {
  auto win = makeWindow(200, 120);
  auto box = std::make_shared<NSBox>(NSMakeRect(10, 10, 180, 100));
  box->setTitle("Tracking");
  // The button has no target and an empty action; it is here only as content.
  auto button = NSButton::buttonWithTitle("Track", nullptr, "");
  box->contentView()->addSubview(button);
  win->contentView()->addSubview(box);
  const NSRect content = box->contentView()->frame();
  // y grows upwards here, so below the title means a smaller y. The extra point allows the two
  // rectangles to touch.
  EXPECT_LT(content.maxY(), box->titleRect().minY() + 1);
  EXPECT_GT(content.minX(), 0);
  // A view without a tag of its own reports -1, and the search starts with the receiver, so the
  // box finds itself.
  EXPECT_EQ(box->viewWithTag(-1), box.get());
  EXPECT_TRUE(renderView(box.get()));
  EXPECT_TRUE(writeWindowPNG(win.get(), tempDir() / "box.png"));
}

}  // namespace

namespace {

// A two-level tree: groups holding their members.
struct Tree : NSOutlineViewDataSource, NSOutlineViewDelegate {
  // Items are plain strings, and a name with an entry of its own is a group. The same name must
  // not appear twice, because the string is the item's only identity.
  std::map<std::string, std::vector<std::string>> children{{"", {"Looks", "Film"}}, {"Looks", {"Warm", "Cold"}}, {"Film", {"Kodak"}}};
  int expanded = 0;
  NSInteger numberOfChildrenOfItem(NSOutlineView*, const fnd::Value& item) override {
    return NSInteger(children[item.stringValue()].size());
  }
  fnd::Value child(NSOutlineView*, NSInteger i, const fnd::Value& item) override {
    return children[item.stringValue()][std::size_t(i)];
  }
  // count() does not insert, so asking about a leaf does not turn it into a group.
  bool isItemExpandable(NSOutlineView*, const fnd::Value& item) override { return children.count(item.stringValue()) != 0; }
  fnd::Value objectValueForTableColumn(NSOutlineView*, NSTableColumn*, const fnd::Value& item) override { return item; }
  // Puts only the first dragged item on the pasteboard, under a type private to these tests;
  // acceptDrop() reads it back from there.
  bool writeItems(NSOutlineView*, const std::vector<fnd::Value>& items, NSPasteboard& pb) override {
    pb.declareTypes({"test.item"}, nullptr);
    return pb.setString(items.at(0).stringValue(), "test.item");
  }
  NSDragOperation validateDrop(NSOutlineView* o, NSDraggingInfo&, const fnd::Value& item, NSInteger index) override {
    // A drop proposed between rows is turned into a drop on the group around it, and at root
    // level, where the item is null, onto "Film". A drop already on an item is left alone.
    if (index != NSOutlineViewDropOnItemIndex) o->setDropItem(item.isNull() ? fnd::Value("Film") : item, NSOutlineViewDropOnItemIndex);
    return NSDragOperationMove;
  }
  bool acceptDrop(NSOutlineView*, NSDraggingInfo& info, const fnd::Value& item, NSInteger) override {
    const std::string moved = *info.draggingPasteboard()->stringForType("test.item");
    // The name is taken out of every group before it is added, so it never exists twice. Dropping
    // it on its own group moves it to the end.
    for (auto& [k, v] : children) v.erase(std::remove(v.begin(), v.end(), moved), v.end());
    children[item.stringValue()].push_back(moved);
    return true;
  }
  void itemDidExpand(NSOutlineView*, const fnd::Value&) override { ++expanded; }
};

TEST_F(ContainersTest, OutlineViewExpandsByItsTriangleAndRetargetsDrops) {
  auto win = makeWindow(200, 150);
  auto outline = std::make_shared<NSOutlineView>(NSMakeRect(0, 0, 200, 150));
  outline->addTableColumn(std::make_shared<NSTableColumn>("name"));
  outline->tableColumns()[0]->setWidth(180);
  Tree tree;
  outline->setDataSource(&tree);
  outline->setDelegate(&tree);
  win->contentView()->addSubview(outline);
  ASSERT_EQ(outline->numberOfRows(), 2);
  // Rows repeat at this distance, so row n has its middle near (n + 0.5) strides.
  const double stride = outline->rowHeight() + outline->intercellSpacing().height;
  const NSRect cell = outline->frameOfCellAtColumn(0, 0);
  click(outline.get(), {cell.minX() - 8, stride * 0.5});  // the disclosure triangle of "Looks"
  run();
  EXPECT_EQ(tree.expanded, 1);
  // The rows are now Looks, Warm, Cold, Film.
  ASSERT_EQ(outline->numberOfRows(), 4);
  EXPECT_EQ(outline->itemAtRow(1), fnd::Value("Warm"));
  EXPECT_EQ(outline->levelForRow(1), 1);
  EXPECT_EQ(outline->parentForItem("Cold"), fnd::Value("Looks"));
  // Drag "Warm" to the gap above "Film" (a root-level gap); the data source retargets the drop
  // onto "Film" itself.
  drag(outline.get(), {60, stride * 1.5}, {60, stride * 3.05}, 4);
  // The press at 1.5 strides is the middle of row 1, "Warm". The release at 3.05 is just past the
  // line between "Cold" in row 2 and "Film" in row 3, so what is proposed is a gap, and
  // validateDrop() replaces it.
  run();
  EXPECT_EQ(tree.children["Looks"], (std::vector<std::string>{"Cold"}));
  EXPECT_EQ(tree.children["Film"], (std::vector<std::string>{"Kodak", "Warm"}));
  outline->collapseItem("Looks");
  EXPECT_EQ(outline->numberOfRows(), 2);
  // The maker sets no identifier itself, so the checks below show that the outline view stamps it
  // on the result and returns null for a name nobody registered.
  outline->registerViewMaker("Cell", [] { return NSTextField::labelWithString("x"); });
  auto v = outline->makeViewWithIdentifier("Cell", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->identifier(), "Cell");
  EXPECT_FALSE(outline->makeViewWithIdentifier("Other", nullptr));
}

// Rows whose second column is a view: the data cell there is not drawn beneath it, a click on the view's
// field selects the row and a double click edits the field itself; a row view follows its row's selection.
struct NotedTree : Tree {
  // Keeps each view once made, so that repeated requests return the same object and the text typed
  // into it survives.
  std::map<std::string, NSView::Ref> notes;
  int setCount = 0;
  NSView::Ref viewForTableColumn(NSOutlineView*, NSTableColumn* c, const fnd::Value& item) override {
    if (c->identifier() != "note" || item.stringValue() != "Looks") return nullptr;
    // The first lookup inserts a null entry, and the reference lets the new view be stored
    // straight into the map.
    auto& v = notes[item.stringValue()];
    if (!v) {
      v = std::make_shared<NSView>(NSMakeRect(0, 0, 80, 17));
      auto f = std::make_shared<NSTextField>(NSMakeRect(0, 0, 80, 17));
      // With neither bezel nor background an empty field leaves no dark pixels, which the ink
      // count of 0 depends on.
      f->setBezeled(false);
      f->setDrawsBackground(false);
      v->addSubview(f);
    }
    return v;
  }
  // Counts edits that reach the data source. Text typed into the field must not come this way, so
  // the test expects 0.
  void setObjectValue(NSOutlineView*, const fnd::Value&, NSTableColumn*, const fnd::Value&) override { ++setCount; }
  NSTableRowView::Ref row = std::make_shared<NSTableRowView>();
  NSTableRowView::Ref rowViewForItem(NSOutlineView*, const fnd::Value& item) override {
    return item.stringValue() == "Looks" ? row : nullptr;
  }
};

TEST_F(ContainersTest, OutlineViewCellsWithViewsDrawOnlyTheViewAndEditThroughIt) {
  auto win = makeWindow(200, 150);
  auto outline = std::make_shared<NSOutlineView>(NSMakeRect(0, 0, 200, 150));
  for (const char* id : {"name", "note"}) {
    outline->addTableColumn(std::make_shared<NSTableColumn>(id));
    outline->tableColumns().back()->setWidth(90);
  }
  NotedTree tree;
  outline->setDataSource(&tree);
  outline->setDelegate(&tree);
  win->contentView()->addSubview(outline);
  renderView(outline.get());
  ASSERT_NE(outline->viewAtColumn(1, 0), nullptr);
  // Row 1 is "Film", for which the delegate returns no view, so that cell is drawn as text.
  EXPECT_EQ(outline->viewAtColumn(1, 1), nullptr);
  // The data cells show the item's name; in "Looks"' note column only the empty view shows.
  auto inkIn = [&](NSRect r) {
    auto rep = renderView(outline.get());
    int dark = 0;
    double c[4];
    for (NSInteger x = NSInteger(r.minX()); x < NSInteger(r.maxX()); ++x)
      for (NSInteger y = NSInteger(r.minY()); y < NSInteger(r.maxY()); ++y) {
        // Bitmap rows count from the top. In a view whose y grows upwards the row is mirrored:
        // with 150 rows, y = 0 reads row 149.
        rep->getPixelComponents(x, outline->isFlipped() ? y : rep->pixelsHigh() - 1 - y, c);
        // A pixel counts as ink when it is mostly opaque and its red component is dark, so a clear
        // background adds nothing.
        dark += c[3] > 0.5 && c[0] < 0.5;
      }
    return dark;
  };
  // The plain cell is the control: it proves that inkIn() can see text, so the 0 for the cell with
  // a view means that the text was left out.
  EXPECT_GT(inkIn(outline->frameOfCellAtColumn(1, 1)), 0);
  EXPECT_EQ(inkIn(outline->frameOfCellAtColumn(1, 0)), 0);

  // The pointer is borrowed; the view kept in tree.notes owns the field and must outlive it.
  auto* field = dynamic_cast<NSTextField*>(tree.notes["Looks"]->subviews().at(0).get());
  ASSERT_NE(field, nullptr);
  const NSRect cell = outline->frameOfCellAtColumn(1, 0);
  const NSPoint in{cell.midX(), cell.midY()};
  click(outline.get(), in);
  run();
  EXPECT_TRUE(outline->isRowSelected(0));
  // A single click selects the row but must not open an editor in the field.
  EXPECT_EQ(field->currentEditor(), nullptr);
  renderView(outline.get());
  ASSERT_EQ(outline->rowViewAtRow(0), tree.row.get());
  EXPECT_TRUE(tree.row->isSelected());
  EXPECT_TRUE(tree.row->isEmphasized());
  EXPECT_EQ(outline->rowViewAtRow(1), nullptr);
  // The row view takes the row's clicks outside its cell views.
  const NSRect name1 = outline->frameOfCellAtColumn(0, 1);
  click(outline.get(), {name1.midX(), name1.midY()});
  run();
  renderView(outline.get());
  EXPECT_FALSE(tree.row->isSelected());
  // Takes x from the name column and y from the row of "Looks", so the click lands beside the cell
  // view and not on it.
  click(outline.get(), {outline->frameOfCellAtColumn(0, 0).midX(), cell.midY()});
  run();
  EXPECT_TRUE(outline->isRowSelected(0));
  click(outline.get(), in, 0, 2);
  run();
  // Stops here if no editor opened, since the typing below would have nowhere to go.
  ASSERT_NE(field->currentEditor(), nullptr);
  typeText("warm");
  pressKey(NSCarriageReturnCharacter);
  run();
  EXPECT_EQ(field->stringValue(), "warm");
  // The edit ends in the same view object as before, and setCount shows that the data source was
  // not asked to store anything.
  EXPECT_EQ(outline->viewAtColumn(1, 0), tree.notes["Looks"].get());
  EXPECT_EQ(tree.setCount, 0);
  // The same cell had no ink before; now the field's own text shows in it.
  EXPECT_GT(inkIn(cell), 0);
}

}  // namespace
