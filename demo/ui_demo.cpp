// The headless interface at work: a small panel of controls is driven by scripted events and
// written out as PNG files before and after, to look at rather than read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "appkit/AppKit.h"
#include "foundation/run_loop.h"

namespace {

// The table's data source and the owner of the row order. A drag passes through three of its
// methods: the row index goes onto the pasteboard, the drop position is checked, and the accepted
// drop reorders rows.
struct Presets : NSTableViewDataSource {
  std::vector<std::string> rows{"Warm", "Cold", "Bleach", "Noir", "Sepia"};
  NSInteger numberOfRowsInTableView(NSTableView*) override { return NSInteger(rows.size()); }
  fnd::Value objectValueForTableColumn(NSTableView*, NSTableColumn*, NSInteger r) override { return rows[std::size_t(r)]; }
  bool writeRowsWithIndexes(NSTableView*, const NSIndexSet& ix, NSPasteboard& pb) override {
    pb.declareTypes({"demo.row"}, nullptr);
    // Only the first index is stored, so a drag moves a single row even if several are selected.
    return pb.setPropertyList(fnd::Value(ix.firstIndex()), "demo.row");
  }
  NSDragOperation validateDrop(NSTableView*, NSDraggingInfo&, NSInteger, NSTableViewDropOperation op) override {
    // Drops are taken only in the gap between rows, since a drop onto a row has no meaning for
    // reordering.
    return op == NSTableViewDropAbove ? NSDragOperationMove : NSDragOperationNone;
  }
  bool acceptDrop(NSTableView* t, NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation) override {
    const NSInteger from = NSInteger(info.draggingPasteboard()->propertyListForType("demo.row").integerValue());
    // The row slides to the gap; the rows between shift by one.
    const NSInteger to = row > from ? row - 1 : row;
    if (to > from)
      std::rotate(rows.begin() + from, rows.begin() + from + 1, rows.begin() + to + 1);
    else
      std::rotate(rows.begin() + to, rows.begin() + from, rows.begin() + from + 1);
    // The table is told only after rows has its new order, so any value it asks for matches the
    // new positions.
    t->moveRowAtIndex(from, to);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path out = argc > 1 ? argv[1] : "out";
  std::filesystem::create_directories(out);
  // Time comes from a clock set by hand, starting at 0, so the scripted run does not depend on
  // real time.
  fnd::RunLoop::main().useManualClock(0);
  using namespace appkit::script;

  auto win = std::make_shared<NSWindow>(NSMakeRect(200, 200, 360, 220), NSWindowStyleMaskTitled);
  win->setTitle("Grade");
  win->makeKeyAndOrderFront();
  NSView* content = win->contentView();
  auto slider = std::make_shared<NSSlider>(NSMakeRect(20, 180, 200, 24));
  slider->setMaxValue(100);
  content->addSubview(slider);
  auto popup = std::make_shared<NSPopUpButton>(NSMakeRect(230, 180, 110, 24));
  popup->addItemsWithTitles({"Rec. 709", "sRGB", "Log"});
  content->addSubview(popup);
  auto check = NSButton::checkboxWithTitle("Apply LUT", nullptr, "");
  check->setFrameOrigin({20, 150});
  content->addSubview(check);
  auto table = std::make_shared<NSTableView>(NSMakeRect(20, 20, 160, 120));
  table->addTableColumn(std::make_shared<NSTableColumn>("name"));
  Presets presets;
  // The table is given the address of presets, which must therefore stay alive while events and
  // drawing go on.
  table->setDataSource(&presets);
  content->addSubview(table);
  auto well = std::make_shared<NSColorWell>(NSMakeRect(200, 100, 60, 40));
  well->setColor(NSColor::orangeColor());
  content->addSubview(well);
  auto progress = std::make_shared<NSProgressIndicator>(NSMakeRect(200, 60, 140, 20));
  // An indeterminate bar shows no amount, so this is needed for the 65 to be visible.
  progress->setIndeterminate(false);
  progress->setDoubleValue(65);
  content->addSubview(progress);

  writeWindowPNG(win.get(), out / "ui-before.png");
  // Points are relative to the view named first: 12 is half the slider's height of 24, and the
  // drag covers 140 of its 200 width.
  drag(slider.get(), {10, 12}, {150, 12});
  // The click has to come before the key presses, which step through the opened menu and confirm
  // the choice.
  click(popup.get(), {50, 12});
  pressKey(NSDownArrowFunctionKey);
  pressKey(NSDownArrowFunctionKey);
  pressKey(NSCarriageReturnCharacter);
  click(check.get(), {8, 9});
  // Rows repeat at their height plus the spacing. Half a stride is therefore the middle of row 0,
  // and four strides is the boundary between rows 3 and 4.
  const double stride = table->rowHeight() + table->intercellSpacing().height;
  drag(table.get(), {40, stride * 0.5}, {40, stride * 4}, 6);
  run();
  writeWindowPNG(win.get(), out / "ui-after.png");
  std::printf("slider %.1f, output \"%s\", LUT %s, presets:", slider->doubleValue(), popup->titleOfSelectedItem().c_str(),
              check->state() == NSControlStateValueOn ? "on" : "off");
  for (auto& r : presets.rows) std::printf(" %s", r.c_str());
  std::printf("\nwrote %s and %s\n", (out / "ui-before.png").c_str(), (out / "ui-after.png").c_str());
  return 0;
}
