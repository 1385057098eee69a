// Controls driven only through queued events, checked by their state and their rendered pixels.
#include <opencv2/imgcodecs.hpp>

#include "fixture.h"
#include "foundation/notification.h"

namespace {

using namespace appkit::script;
using ControlsTest = AppKitTest;

// The point is in the view's own bounds coordinates, which is what the event helpers expect beside
// the view they are given.
NSPoint centre(NSView* v) { return {v->bounds().midX(), v->bounds().midY()}; }

// A slider cell that records the points its nested tracking loop sees.
class RecordingSliderCell : public NSSliderCell {
 public:
  // Holds one entry per call of continueTracking, in order of arrival. The test gets three entries
  // for three drags, so the press and the release are not recorded here.
  std::vector<NSPoint> seen;
  // Records the point and then hands over to the base cell, whose result decides whether tracking
  // goes on; without that call the slider would not follow the drag.
  bool continueTracking(NSPoint last, NSPoint p, NSView* v) override {
    seen.push_back(p);
    return NSSliderCell::continueTracking(last, p, v);
  }
};

// The whole gesture is queued before run() is called, so the loop that the press starts finds its
// drags and its release already waiting. The last drag decides the value, even after an earlier
// one went past the end.
TEST_F(ControlsTest, SliderFollowsADragInItsNestedLoopAndDrawsTheKnobThere) {
  auto win = makeWindow(240, 60);
  auto cell = std::make_shared<RecordingSliderCell>();
  auto slider = std::make_shared<NSSlider>(NSMakeRect(20, 18, 200, 24), cell);
  slider->setMaxValue(100);
  slider->setDoubleValue(0);
  ActionCounter target("sliderMoved:");
  slider->setTarget(&target);
  slider->setAction("sliderMoved:");
  win->contentView()->addSubview(slider);

  // The press lands on the knob's centre for the value 0. With 180 points of travel, x = 110 gives
  // (110 - 10) / 180, about 55.6, and x = 145 gives 135 / 180, which is 75.
  mouseDown(slider.get(), {10, 12});
  mouseDragged(slider.get(), {110, 12});
  mouseDragged(slider.get(), {400, 12});  // beyond the end: clamped to the maximum
  mouseDragged(slider.get(), {145, 12});
  mouseUp(slider.get(), {145, 12});
  run();

  // Knob centres run from 10 to 190: x = 145 is three quarters of the way.
  EXPECT_NEAR(slider->doubleValue(), 75, 1e-9);
  ASSERT_EQ(cell->seen.size(), 3u);  // every drag reached the cell's loop
  // The cell sees the raw point: x = 400 arrives unchanged although the slider is 200 wide.
  // Clamping applies to the value, not to the recorded location.
  EXPECT_NEAR(cell->seen[1].x, 400, 1e-9);
  // One press and three drags make 4. A further send on the release would make 5, so only a lower
  // bound is checked.
  EXPECT_GE(target.count, 4);  // continuous: on the press, each drag and the release
  EXPECT_EQ(target.last, slider.get());
  // The release must have been taken from the queue as well, or it would be left over for the next
  // dispatch.
  EXPECT_EQ(queuedEvents(), 0u);

  // Three samples along the track: the light knob at 145, the blue filled part to its left at 60
  // and the grey empty part to its right at 180. Index 0 is red and index 2 is blue.
  const auto knob = pixelAt(slider.get(), {145, 12});
  EXPECT_GT(knob[0], 240);
  EXPECT_GT(knob[2], 240);
  const auto filled = pixelAt(slider.get(), {60, 12});
  EXPECT_LT(filled[0], 60);
  EXPECT_GT(filled[2], 180);
  const auto empty = pixelAt(slider.get(), {180, 12});
  EXPECT_NEAR(empty[0], 191, 10);
  EXPECT_NEAR(empty[2], 191, 10);
}

// Gives each test a fresh pop-up of three items in a window, with a counter as the target of its
// action. The tests queue events against it and then compare the selection with the number of
// actions sent.
class PopUpTest : public AppKitTest {
 protected:
  void SetUp() override {
    AppKitTest::SetUp();
    win = makeWindow(200, 100);
    popup = std::make_shared<NSPopUpButton>(NSMakeRect(20, 40, 120, 24));
    popup->addItemsWithTitles({"Red", "Green", "Blue"});
    // Tags are the index plus one, so a mix-up of tag and index shows: Blue has index 2 but tag 3.
    for (NSInteger i = 0; i < 3; ++i) popup->itemAtIndex(i)->setTag(i + 1);
    popup->setTarget(&chosen);
    popup->setAction("choose:");
    win->contentView()->addSubview(popup);
  }
  std::shared_ptr<NSWindow> win;
  std::shared_ptr<NSPopUpButton> popup;
  ActionCounter chosen{"choose:"};
};

// Covers the two-click way of choosing: the first click leaves the menu open, the second one
// picks. Both are queued before run(), so the open menu finds the second click waiting for it.
TEST_F(PopUpTest, AClickOpensTheMenuAndAClickOnAnItemChoosesIt) {
  // Worked out in screen coordinates, because the following events are posted by screen position
  // and not relative to a view.
  const NSPoint blue = popUpItemLocation(popup.get(), 2);
  click(popup.get(), centre(popup.get()));
  mouseAtScreen(NSEventTypeLeftMouseDown, blue);
  mouseAtScreen(NSEventTypeLeftMouseUp, blue);
  run();
  EXPECT_EQ(popup->indexOfSelectedItem(), 2);
  EXPECT_EQ(popup->selectedTag(), 3);
  EXPECT_EQ(popup->titleOfSelectedItem(), "Blue");
  // The on mark must follow the selection: the chosen item carries it and the first item does not.
  EXPECT_EQ(popup->itemAtIndex(2)->state(), NSControlStateValueOn);
  EXPECT_EQ(popup->itemAtIndex(0)->state(), NSControlStateValueOff);
  EXPECT_EQ(chosen.count, 1);
  // The one window left is the window made in SetUp.
  EXPECT_EQ(NSApp()->orderedWindows().size(), 1u);  // the menu is gone
}

// The three parts share one pop-up, so each starts from the selection the previous one left and
// the action count adds up: 1 after the drag, 2 after the keyboard, and still 2 after the cancel.
TEST_F(PopUpTest, PressDragReleaseAndKeyboardChooseTooAndEscapeCancels) {
  // The button stays down from the press until the release over item 1, so a single gesture both
  // opens the menu and chooses.
  mouseDown(popup.get(), centre(popup.get()));
  mouseAtScreen(NSEventTypeLeftMouseDragged, popUpItemLocation(popup.get(), 1));
  mouseAtScreen(NSEventTypeLeftMouseUp, popUpItemLocation(popup.get(), 1));
  run();
  EXPECT_EQ(popup->titleOfSelectedItem(), "Green");

  // Green at index 1 is selected when the menu opens, so one step down reaches Blue at index 2 and
  // Return takes it.
  click(popup.get(), centre(popup.get()));
  pressKey(NSDownArrowFunctionKey);
  pressKey(NSCarriageReturnCharacter);
  run();
  EXPECT_EQ(popup->titleOfSelectedItem(), "Blue");
  EXPECT_EQ(chosen.count, 2);

  click(popup.get(), centre(popup.get()));
  // Moves the highlight away from Blue first, so that Escape has something to discard; a highlight
  // taken for a choice would change the title and raise the count.
  pressKey(NSUpArrowFunctionKey);
  pressKey(NSEscapeCharacter);
  run();
  EXPECT_EQ(popup->titleOfSelectedItem(), "Blue");
  EXPECT_EQ(chosen.count, 2);
}

// A menu item carrying a view: the view fills the item, takes the events that land in it while the
// menu is open, and closes the menu through cancelTracking; it leaves the menu's window afterwards.
TEST_F(PopUpTest, AnItemsViewReceivesEventsAndCanCloseTheMenu) {
  auto menu = std::make_shared<NSMenu>("Views");
  // This item has a live target, so the later check for zero actions proves that clicks in the
  // view below were not taken as a choice of an ordinary item.
  NSMenuItem::Ref above = menu->addItemWithTitle("Above", "choose:", "");
  above->setTarget(&chosen);
  auto box = std::make_shared<NSView>(NSMakeRect(0, 0, 150, 60));
  auto button = std::make_shared<NSButton>(NSMakeRect(10, 10, 80, 24));
  struct : NSObject {
    int count = 0;
  } pressed;
  button->setTarget(&pressed);
  button->setAction("press:");
  box->addSubview(button);
  menu->addItemWithTitle("Holder", "", "")->setView(box);
  // Stays null unless the notification arrives while the box is in a window, so the later
  // assertion covers both.
  NSWindow* shownIn = nullptr;
  // The clicks are queued from this notification because popUpContextMenu returns only after
  // tracking has ended, and by now the box sits in the menu's window, where its button can be hit.
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(NSMenuDidBeginTrackingNotification, menu.get(),
      [&](const fnd::Notification&) {
        shownIn = box->window();
        click(button.get(), centre(button.get()));
        click(button.get(), centre(button.get()));
      });
  // The first press leaves the menu open and only the second cancels it. A count of 2 therefore
  // shows that a press inside the view does not close the menu by itself.
  pressed.setActionHandler("press:", [&](NSObject*) {
    if (++pressed.count == 2) menu->cancelTracking();
  });
  // This event is handed straight to popUpContextMenu and never goes through the queue.
  auto e = NSEvent::mouseEventWithType(NSEventTypeRightMouseDown, win->convertPointToScreen({20, 20}), NSEventModifierFlags(0), 0,
                                       win->windowNumber(), nullptr, 0, 1, 1);
  NSMenu::popUpContextMenu(menu, *e, win->contentView());
  // The observer captures locals by reference, so it must be removed before they go out of scope.
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
  ASSERT_NE(shownIn, nullptr);
  EXPECT_NE(shownIn, win.get());
  // The menu must have room for the 60-point box and at least 19 points more, and be no narrower
  // than the box's 150 points.
  EXPECT_GE(menu->popUpFrame(nullptr, {0, 0}).size.height, 60 + 19);
  EXPECT_GE(menu->popUpFrame(nullptr, {0, 0}).size.width, 150);
  EXPECT_EQ(pressed.count, 2);
  // Closing through cancelTracking counts as no choice: no action is sent and no item is
  // remembered as chosen.
  EXPECT_EQ(chosen.count, 0);
  EXPECT_EQ(NSMenu::lastChosenItem(), nullptr);
  EXPECT_EQ(box->window(), nullptr);
}

// Five letters; rows drag to new places between rows.
struct Letters : NSTableViewDataSource {
  std::vector<std::string> rows{"A", "B", "C", "D", "E"};
  NSInteger numberOfRowsInTableView(NSTableView*) override { return NSInteger(rows.size()); }
  // The index is used unchecked, so it must lie below the count returned by
  // numberOfRowsInTableView.
  fnd::Value objectValueForTableColumn(NSTableView*, NSTableColumn*, NSInteger r) override { return rows[std::size_t(r)]; }
  // Puts the row indexes, not the letters, on the pasteboard under a type of its own; acceptDrop
  // reads the first of them back to find the row to move.
  bool writeRowsWithIndexes(NSTableView*, const NSIndexSet& ix, NSPasteboard& pb) override {
    fnd::Array a;
    for (NSUInteger i : ix) a.push_back(fnd::Value(i));
    pb.declareTypes({"test.rows"}, nullptr);
    return pb.setPropertyList(a, "test.rows");
  }
  // Accepts only drops into a gap between rows and refuses drops onto a row. The counter lets a
  // test see that the table asked at all.
  NSDragOperation validateDrop(NSTableView*, NSDraggingInfo& info, NSInteger, NSTableViewDropOperation op) override {
    ++validations;
    return op == NSTableViewDropAbove ? NSDragOperationMove : NSDragOperationNone;
  }
  // The given row is a gap counted while the dragged row is still in place. Removing that row
  // shifts the later ones down by one, so a gap beyond it is lowered by one. Moving A from 0 to
  // gap 3 leaves B C D E, the target becomes 2, and the result is B C A D E. A gap at or before
  // the source needs no change: E to gap 1 gives A E B C D.
  bool acceptDrop(NSTableView* t, NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation) override {
    const auto from = info.draggingPasteboard()->propertyListForType("test.rows").at(0).integerValue();
    // A copy, because the erase below destroys or overwrites the element at this position.
    const std::string s = rows[std::size_t(from)];
    rows.erase(rows.begin() + from);
    if (row > from) --row;
    rows.insert(rows.begin() + row, s);
    // The table gets the adjusted row, the same one used for the insert, so that its rows and
    // selection stay in step with the data.
    t->moveRowAtIndex(from, row);
    return true;
  }
  int validations = 0;
};

// Runs a whole drag through the data source above: the indexes are written, the drop is validated,
// and accepting it changes both the data and the table.
TEST_F(ControlsTest, TableRowsReorderByDraggingAndTheSelectionMovesWithThem) {
  auto win = makeWindow(200, 140);
  auto table = std::make_shared<NSTableView>(NSMakeRect(10, 10, 150, 110));
  auto column = std::make_shared<NSTableColumn>("letter");
  column->setWidth(120);
  table->addTableColumn(column);
  Letters data;
  table->setDataSource(&data);
  win->contentView()->addSubview(table);
  // The distance from one row to the next. A height of stride * (n + 0.5) is the middle of row n,
  // while a whole multiple is the boundary between two rows.
  const double stride = table->rowHeight() + table->intercellSpacing().height;

  drag(table.get(), {30, stride * 0.5}, {30, stride * 3}, 4);  // row 0 to the gap above row 3
  run();
  EXPECT_EQ(data.rows, (std::vector<std::string>{"B", "C", "A", "D", "E"}));
  EXPECT_GT(data.validations, 0);
  // The drag began on row 0, and the selection has gone with the letter A to row 2.
  EXPECT_EQ(table->selectedRow(), 2);
  // x = 146 lies to the right of the 120-point column but inside the 150-point table, so the
  // samples show row background and not letter ink.
  const auto selected = pixelAt(table.get(), {146, stride * 2.5});
  const auto plain = pixelAt(table.get(), {146, stride * 0.5});
  EXPECT_GT(selected[2], 180);
  EXPECT_LT(selected[0], 60);
  EXPECT_EQ(plain[0], 255);

  // A drag onto a row (not between) is refused by the data source: nothing moves.
  drag(table.get(), {30, stride * 4.5}, {30, stride * 1.5}, 3);
  run();
  EXPECT_EQ(data.rows, (std::vector<std::string>{"B", "C", "A", "D", "E"}));
  // A click selects; Command-click adds (single selection: replaces).
  click(table.get(), {30, stride * 1.5});
  run();
  EXPECT_EQ(table->selectedRow(), 1);
}

// A data source that reloads the table from the edit's own Return key: the edit ends cleanly.
struct ReloadingLetters : Letters {
  // Not owned, and null until the test sets it, which must happen before an edit is committed.
  NSTableView* table = nullptr;
  // The value is stored before the reload, so the table reads the new text. Both calls reach back
  // into the table while it is still handing over the edit, which it has to survive.
  void setObjectValue(NSTableView*, const fnd::Value& v, NSTableColumn*, NSInteger r) override {
    rows[std::size_t(r)] = v.stringValue();
    table->reloadData();
    table->abortEditing();
  }
};

// Follows one edit from the double click to the commit, with a data source that reloads and aborts
// during that commit.
TEST_F(ControlsTest, TableCellsAreRenamedByDoubleClickAndTyping) {
  auto win = makeWindow(200, 140);
  auto table = std::make_shared<NSTableView>(NSMakeRect(10, 10, 150, 110));
  table->addTableColumn(std::make_shared<NSTableColumn>("letter"));
  ReloadingLetters data;
  data.table = table.get();
  table->setDataSource(&data);
  win->contentView()->addSubview(table);
  const double stride = table->rowHeight() + table->intercellSpacing().height;
  // This height is the middle of row 1, the letter B.
  doubleClick(table.get(), {30, stride * 1.5});
  run();
  ASSERT_EQ(table->editedRow(), 1);
  // Selects the old text so that typing replaces it; if it were kept, the row could end up as
  // "BBee". The carriage return at the end of the typed text commits the edit.
  keyDown("a", NSEventModifierFlagCommand);
  typeText("Bee\r");
  run();
  EXPECT_EQ(data.rows[1], "Bee");
  // -1 means that no row is being edited.
  EXPECT_EQ(table->editedRow(), -1);
}

// Drives the session by polling: each runModalSession call returns at once with
// NSModalResponseContinue until the Stop button's handler ends it with its own code.
TEST_F(ControlsTest, ModalSessionPollsUntilAScriptedClickStopsIt) {
  auto main = makeWindow(200, 80);
  ActionCounter behind("hit:");
  auto other = NSButton::buttonWithTitle("Behind", &behind, "hit:");
  other->setFrameOrigin({20, 20});
  main->contentView()->addSubview(other);

  auto dialog = std::make_shared<NSPanel>(NSMakeRect(0, 0, 200, 80), NSWindowStyleMaskTitled);
  NSObject stopper;
  // The code 5 is what the polling loop must get back, which tells this stop from any other
  // ending.
  stopper.setActionHandler("stop:", [](NSObject*) { NSApp()->stopModalWithCode(5); });
  auto stop = NSButton::buttonWithTitle("Stop", &stopper, "stop:");
  stop->setFrame(NSMakeRect(50, 20, 100, 24));
  dialog->contentView()->addSubview(stop);

  NSModalSession s = NSApp()->beginModalSessionForWindow(dialog.get());
  EXPECT_TRUE(dialog->isKeyWindow());
  // With nothing queued yet, a poll must return and not wait.
  EXPECT_EQ(NSApp()->runModalSession(s), NSModalResponseContinue);
  click(other.get(), centre(other.get()));  // another window: dropped with a beep
  wait(0.01);
  click(stop.get(), centre(stop.get()));
  NSModalResponse r;
  // Bounds the polling. If the stop never came, the loop would end after 100 turns with r still at
  // NSModalResponseContinue, and the check for 5 would fail instead of the test hanging.
  int turns = 0;
  while ((r = NSApp()->runModalSession(s)) == NSModalResponseContinue && ++turns < 100) {
  }
  // Stopping only makes the poll return the code; the session is still closed explicitly, and
  // afterwards no window is modal.
  NSApp()->endModalSession(s);
  EXPECT_EQ(r, 5);
  EXPECT_EQ(behind.count, 0);
  // The blocked click is a press and a release, yet it gives one beep.
  EXPECT_EQ(NSApp()->beepCount(), 1);
  EXPECT_EQ(NSApp()->modalWindow(), nullptr);
  // runModalForWindow with nothing to do aborts instead of waiting for ever.
  EXPECT_EQ(NSApp()->runModalForWindow(dialog.get()), NSModalResponseAbort);
}

// Takes one route after the other: first a responder answers and the alert is logged, then the
// responder is removed and the answers come from queued clicks and keys.
TEST_F(ControlsTest, AlertsAreAnsweredByTheResponderOrByEventsOnTheirPanel) {
  answerAlertsWith(NSAlertSecondButtonReturn);
  auto a = std::make_shared<NSAlert>();
  a->setMessageText("Delete the track?");
  a->addButtonWithTitle("Delete");
  a->addButtonWithTitle("Cancel");
  EXPECT_EQ(a->runModal(), NSAlertSecondButtonReturn);
  ASSERT_EQ(alertLog().size(), 1u);
  EXPECT_EQ(alertLog()[0].message, "Delete the track?");
  EXPECT_EQ(alertLog()[0].buttons, (std::vector<std::string>{"Delete", "Cancel"}));

  setResponder(nullptr);
  // The empty third title makes no button, so only Replace and Keep exist.
  auto b = NSAlert::alertWithMessageText("Replace the preset?", "Replace", "Keep", "", "It exists.");
  ASSERT_EQ(b->buttons().size(), 2u);
  // The click is queued before runModal shows the panel, so the buttons and the window must
  // already be in their final places for the point to hit.
  b->layout();
  b->window()->center();
  click(b->buttons()[1].get(), centre(b->buttons()[1].get()));
  EXPECT_EQ(b->runModal(), NSAlertAlternateReturn);
  // Return answers with the default button, Replace. The same alert is run again, so no answer may
  // linger from the run before.
  pressKey(NSCarriageReturnCharacter);
  EXPECT_EQ(b->runModal(), NSAlertDefaultReturn);
  EXPECT_EQ(b->runModal(), NSModalResponseAbort);  // nothing queued: no answer, no hang
  EXPECT_FALSE(b->window()->isVisible());

  // Sheets answered by the responder call back on the next turn.
  answerAlertsWith(NSAlertFirstButtonReturn);
  auto parent = makeWindow(300, 200);
  NSModalResponse got = 0;
  a->beginSheetModalForWindow(parent.get(), [&](NSModalResponse r) { got = r; });
  // Still 0 here, so the handler did not run inside beginSheetModalForWindow; the run loop has to
  // turn first.
  EXPECT_EQ(got, 0);
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(got, NSAlertFirstButtonReturn);
}

// The scripted choices stay in force over several runs, so the same list gives different results
// as the panel's settings change.
TEST_F(ControlsTest, OpenAndSavePanelsTakeScriptedChoicesCheckedAgainstTheirTypes) {
  const auto dir = tempDir();
  auto open = NSOpenPanel::openPanel();
  open->setAllowedFileTypes({"trck", "plist"});
  EXPECT_EQ(open->runModal(), NSModalResponseCancel);  // no responder: cancelled, not waited for
  choosePaths({(dir / "a.TRCK").string(), (dir / "b.txt").string(), (dir / "c.plist").string()},
              (dir / "tracks").string());
  EXPECT_EQ(open->runModal(), NSModalResponseOK);
  // The type check ignores case, so a.TRCK passes and b.txt is dropped. Of the two files that
  // remain, only the first is kept while multiple selection is off.
  EXPECT_EQ(open->URLs(), (std::vector<std::string>{(dir / "a.TRCK").string()}));
  open->setAllowsMultipleSelection(true);
  ASSERT_EQ(open->runModal(), NSModalResponseOK);
  // The same script now yields both a.TRCK and c.plist.
  EXPECT_EQ(open->URLs().size(), 2u);
  open->setAllowedFileTypes({"cube"});
  // No scripted path has the type cube, and an empty result counts as a cancel.
  EXPECT_EQ(open->runModal(), NSModalResponseCancel);
  auto folders = NSOpenPanel::openPanel();
  choosePaths({dir.string()});
  EXPECT_EQ(folders->runModal(), NSModalResponseCancel);  // files only
  folders->setCanChooseDirectories(true);
  EXPECT_EQ(folders->runModal(), NSModalResponseOK);

  auto save = NSSavePanel::savePanel();
  save->setAllowedFileTypes({"plist"});
  // Save panels take their answer from the second argument; the list in the first one is for open
  // panels.
  choosePaths({}, (dir / "tracks").string());
  EXPECT_EQ(save->runModal(), NSModalResponseOK);
  // The name was given without an extension, so the panel added the allowed one.
  EXPECT_EQ(save->URL(), (dir / "tracks.plist").string());
}

// One field goes through a refused entry, an accepted one and a cancelled one. The action count
// shows which of them were committed.
TEST_F(ControlsTest, TextFieldEditsThroughTheFieldEditorAndItsFormatter) {
  auto win = makeWindow(200, 60);
  auto field = std::make_shared<NSTextField>(NSMakeRect(20, 20, 120, 22));
  auto fmt = std::make_shared<NSNumberFormatter>();
  fmt->setNumberStyle(NSNumberFormatterDecimalStyle);
  fmt->setMinimum(0);
  fmt->setMaximum(10);
  fmt->setMaximumFractionDigits(2);
  field->setFormatter(fmt);
  field->setDoubleValue(1);
  ActionCounter entered("entered:");
  field->setTarget(&entered);
  field->setAction("entered:");
  win->contentView()->addSubview(field);

  click(field.get(), centre(field.get()));
  typeText("12");
  pressKey(NSCarriageReturnCharacter);  // above the maximum: refused, still editing
  run();
  EXPECT_EQ(NSApp()->beepCount(), 1);
  ASSERT_TRUE(field->currentEditor());
  // The refused 12 never reached the field's value, which is still the 1 set at the start.
  EXPECT_EQ(field->doubleValue(), 1);
  // Two deletions clear the refused "12" that the editor kept. A leftover digit would show:
  // "17.25" would be above the maximum of 10 and refused as well.
  pressKey(NSDeleteCharacter);
  pressKey(NSDeleteCharacter);
  typeText("7.25");
  pressKey(NSCarriageReturnCharacter);
  run();
  EXPECT_FALSE(field->currentEditor());
  EXPECT_DOUBLE_EQ(field->doubleValue(), 7.25);
  EXPECT_EQ(field->stringValue(), "7.25");
  // Only the accepted entry sent the action; the refused one sent nothing.
  EXPECT_EQ(entered.count, 1);
  // Escape gives the old text back.
  click(field.get(), centre(field.get()));
  // 3 is within the range and would be accepted, so only Escape can be the reason it is dropped.
  typeText("3");
  pressKey(NSEscapeCharacter);
  run();
  EXPECT_DOUBLE_EQ(field->doubleValue(), 7.25);
  EXPECT_EQ(entered.count, 1);
  // Formatting rules of the number formatter.
  NSNumberFormatter f;
  // One integer digit is required, which gives "0.50" and not ".50".
  f.setMinimumIntegerDigits(1);
  f.setMinimumFractionDigits(2);
  f.setMaximumFractionDigits(2);
  EXPECT_EQ(f.stringFromNumber(0.5), "0.50");
  // Percent style scales by 100 in both directions: 0.25 is written as 25% and "40%" is read as
  // 0.4. The fraction digits are set back to zero, or the two required above would still appear.
  f.setNumberStyle(NSNumberFormatterPercentStyle);
  f.setMaximumFractionDigits(0);
  f.setMinimumFractionDigits(0);
  EXPECT_EQ(f.stringFromNumber(0.25), "25%");
  EXPECT_DOUBLE_EQ(*f.numberFromString("40%"), 0.4);
  // "1.5%" is well formed but has a fraction, so it is refused once floats are not allowed.
  f.setAllowsFloats(false);
  EXPECT_FALSE(f.numberFromString("1.5%"));
  EXPECT_FALSE(f.numberFromString("abc"));
}

// Both controls share one counter, so its total also shows that an abandoned press on either of
// them sent nothing.
TEST_F(ControlsTest, ButtonsCheckBoxesAndSegmentsActOnlyOnAReleaseInside) {
  auto win = makeWindow(300, 100);
  ActionCounter hits("hit:");
  auto check = NSButton::checkboxWithTitle("Apply LUT", &hits, "hit:");
  check->setFrameOrigin({20, 60});
  win->contentView()->addSubview(check);
  auto seg = std::make_shared<NSSegmentedControl>(NSMakeRect(20, 20, 180, 24));
  seg->setSegmentCount(3);
  // The labels are R, S and T.
  for (int i = 0; i < 3; ++i) seg->setLabel(std::string(1, char('R' + i)), i);
  seg->setTarget(&hits);
  seg->setAction("hit:");
  win->contentView()->addSubview(seg);

  // x = 8 aims at the box at the left end of the control, not at its title.
  click(check.get(), {8, centre(check.get()).y});
  run();
  EXPECT_EQ(check->state(), NSControlStateValueOn);
  EXPECT_EQ(hits.count, 1);
  const auto box = pixelAt(check.get(), {5, centre(check.get()).y + 4});
  EXPECT_GT(box[2], 180);  // the box is filled when on
  // Pressed inside, released outside: nothing.
  mouseDown(check.get(), {8, centre(check.get()).y});
  mouseDragged(check.get(), {300, 200});
  mouseUp(check.get(), {300, 200});
  run();
  EXPECT_EQ(check->state(), NSControlStateValueOn);
  EXPECT_EQ(hits.count, 1);

  // Three segments share 180 points, 60 each, so x = 150 falls into the last one, index 2.
  click(seg.get(), {150, 12});
  run();
  EXPECT_EQ(seg->selectedSegment(), 2);
  // Pressed in segment 0 and released in segment 1: neither is chosen. Segment 2 stays selected
  // and the count stays at 2, one from the check box and one from the earlier click.
  mouseDown(seg.get(), {30, 12});
  mouseUp(seg.get(), {90, 12});
  run();
  EXPECT_EQ(seg->selectedSegment(), 2);
  EXPECT_EQ(hits.count, 2);
  // Close to the lower or upper edge and right of the segment's middle at x = 150, so the label
  // does not cover the sampled fill.
  const auto on = pixelAt(seg.get(), {175, 4});
  EXPECT_GT(on[2], 180);
}

// Puts one view after another into a window, renders each to a file and reads it back with OpenCV,
// so that the picture is checked by a decoder other than the one that drew it.
TEST_F(ControlsTest, EveryViewKindRendersToAPNGWithoutADisplay) {
  auto win = makeWindow(400, 300);
  std::vector<NSView::Ref> views;
  views.push_back(NSButton::buttonWithTitle("Button", nullptr, ""));
  views.push_back(NSButton::checkboxWithTitle("Check", nullptr, ""));
  auto popup = std::make_shared<NSPopUpButton>(NSMakeRect(0, 0, 120, 24));
  popup->addItemsWithTitles({"One", "Two"});
  views.push_back(popup);
  views.push_back(std::make_shared<NSSlider>(NSMakeRect(0, 0, 120, 24)));
  auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 120, 22));
  field->setStringValue("Text");
  views.push_back(field);
  views.push_back(NSTextField::labelWithString("Label"));
  auto seg = std::make_shared<NSSegmentedControl>(NSMakeRect(0, 0, 120, 24));
  seg->setSegmentCount(2);
  seg->setLabel("A", 0);
  views.push_back(seg);
  auto progress = std::make_shared<NSProgressIndicator>(NSMakeRect(0, 0, 120, 20));
  progress->setIndeterminate(false);
  progress->setDoubleValue(40);
  views.push_back(progress);
  auto table = std::make_shared<NSTableView>(NSMakeRect(0, 0, 120, 60));
  table->addTableColumn(std::make_shared<NSTableColumn>("c"));
  // Static, so that it outlives the table, which is given only its address.
  static Letters letters;
  table->setDataSource(&letters);
  views.push_back(table);
  views.push_back(std::make_shared<NSOutlineView>(NSMakeRect(0, 0, 120, 60)));
  views.push_back(std::make_shared<NSBox>(NSMakeRect(0, 0, 120, 60)));
  auto split = std::make_shared<NSSplitView>(NSMakeRect(0, 0, 120, 60));
  split->addSubview(std::make_shared<NSView>(NSMakeRect(0, 0, 120, 20)));
  split->addSubview(std::make_shared<NSView>(NSMakeRect(0, 0, 120, 20)));
  views.push_back(split);
  views.push_back(std::make_shared<NSColorWell>(NSMakeRect(0, 0, 44, 28)));
  views.push_back(std::make_shared<IKImageBrowserView>(NSMakeRect(0, 0, 120, 60)));

  const auto dir = tempDir();
  double y = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    auto& v = views[i];
    // A view without a width would have nothing to render, so it gets a default size.
    if (v->frame().size.width == 0) v->setFrameSize({100, 24});
    // Lays the views out three to a row, 130 points apart, with 70 points between rows. View 4,
    // for example, goes to x = 140, y = 80.
    v->setFrameOrigin({10 + 130.0 * double(i % 3), 10 + y});
    if (i % 3 == 2) y += 70;
    win->contentView()->addSubview(v);
    auto rep = renderView(v.get());
    ASSERT_TRUE(rep) << v->className();
    // The index keeps the names apart, since several views have the same class, such as the two
    // buttons.
    const auto file = dir / (v->className() + std::to_string(i) + ".png");
    ASSERT_TRUE(rep->writePNGToFile(file)) << v->className();
    // Read unchanged to keep the alpha channel, which is extracted as channel 3 below.
    cv::Mat m = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(m.empty()) << v->className();
    // One pixel per point, with a fractional width rounded up.
    EXPECT_EQ(m.cols, int(std::ceil(v->bounds().width())));
    cv::Mat alpha;
    cv::extractChannel(m, alpha, 3);
    // The outline view has neither columns nor a data source here, so it is not required to draw
    // anything.
    if (v->className() != "NSOutlineView") {
      EXPECT_GT(cv::countNonZero(alpha), 10) << v->className();
    }
  }
  // The window image must have the size of the frame set here, not the size the window was made
  // with.
  win->setFrame({win->frame().origin, {440, 400}}, false);
  ASSERT_TRUE(writeWindowPNG(win.get(), dir / "window.png"));
  cv::Mat m = cv::imread((dir / "window.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(m.cols, 440);
  EXPECT_EQ(m.rows, 400);
}

}  // namespace
