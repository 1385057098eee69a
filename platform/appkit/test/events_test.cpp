// The event queue, nested loops, monitors, tracking areas, cursors, menus, interface builders and
// view geometry.
#include "fixture.h"
#include "foundation/notification.h"
#include "foundation/undo.h"

namespace {

using namespace appkit::script;
using EventsTest = AppKitTest;

// A view that tracks a press in its own loop with the mask the editors use (dragged | up | periodic).
class Tracker : public NSView {
 public:
  using NSView::NSView;
  std::vector<std::string> seen;
  // Handles the whole press inside one call: it keeps pulling events itself until a release or a
  // nil arrives, so the test's run() sits in this loop for as long as the button is down.
  void mouseDown(NSEvent& e) override {
    seen.push_back("down");
    for (;;) {
      // 0x10044 is bit 2 (left up), bit 6 (left dragged) and bit 16 (periodic). Other events stay
      // queued until this method returns. The final true removes the event from the queue;
      // otherwise the same one would come back on each pass.
      auto ev = NSApp()->nextEventMatchingMask(0x10044, NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
      // Without this exit a nil result would be dereferenced just below. The log entry makes such
      // an early end show up in the expected lists.
      if (!ev) {
        seen.push_back("nil");
        return;
      }
      // A null view means window coordinates, so p ends up in this view's own space whatever its
      // frame origin.
      const NSPoint p = convertPointFromView(ev->locationInWindow(), nullptr);
      if (ev->type() == NSEventTypePeriodic) {
        seen.push_back("tick");
        // Bounds the ticks: "down" plus six ticks makes seven entries, and the timer is then
        // stopped while the loop goes on waiting for the release.
        if (seen.size() > 6) NSEvent::stopPeriodicEvents();
        continue;
      }
      // Periodic events have already been handled and the mask lets through just two other types,
      // so whatever is not an up is a drag.
      seen.push_back((ev->type() == NSEventTypeLeftMouseUp ? "up " : "drag ") + fnd::formatNumber(p.x) + "," +
                     fnd::formatNumber(p.y));
      if (ev->type() == NSEventTypeLeftMouseUp) return;
    }
  }
  // The loop above consumes the release, so this entry would appear only if an up were dispatched
  // in the ordinary way. The exact list comparisons would then fail.
  void mouseUp(NSEvent&) override { seen.push_back("stray up"); }
  void keyDown(NSEvent& e) override { seen.push_back("key " + e.charactersIgnoringModifiers()); }
  bool acceptsFirstResponder() override { return true; }
};

TEST_F(EventsTest, NestedLoopsTakeTheirEventsInOrderAndALetGoEndsThem) {
  auto win = makeWindow(200, 100);
  auto view = std::make_shared<Tracker>(NSMakeRect(10, 10, 100, 50));
  win->contentView()->addSubview(view);
  // The event helpers take points in the view's own coordinates and only queue; nothing is handled
  // until run(). The drag and release must therefore be queued before it.
  mouseDown(view.get(), {5, 5});
  keyDown("x");  // not in the loop's mask: dispatched after it
  mouseDragged(view.get(), {20, 7});
  mouseUp(view.get(), {30, 9});
  run();
  EXPECT_EQ(view->seen, (std::vector<std::string>{"down", "drag 20,7", "up 30,9", "key x"}));
  // The release never went through normal dispatch, so this checks that the button state is also
  // kept up to date for events taken by a nested loop.
  EXPECT_EQ(NSEvent::pressedMouseButtons(), 0u);

  // A script that never lets go: the loop gets a mouse-up where the pointer is.
  view->seen.clear();
  mouseDown(view.get(), {5, 5});
  mouseDragged(view.get(), {40, 20});
  run();
  EXPECT_EQ(view->seen, (std::vector<std::string>{"down", "drag 40,20", "up 40,20"}));

  // Periodic events come on the run loop's clock while the loop asks for them: a press held for
  // 0.3 s sees the first tick at 0.1 s (later ones coalesce, as the platform's do).
  view->seen.clear();
  // The tracker never starts periodic events itself, so they have to be running before the press.
  NSEvent::startPeriodicEventsAfterDelay(0.1, 0.05);
  const double t0 = fnd::RunLoop::main().now();
  mouseDown(view.get(), {5, 5});
  wait(0.3);
  mouseUp(view.get(), {5, 5});
  run();
  EXPECT_EQ(view->seen, (std::vector<std::string>{"down", "tick", "up 5,5"}));
  // The tight tolerance requires wait() to move the run loop's clock by 0.3 and run() to add
  // nothing to it.
  EXPECT_NEAR(fnd::RunLoop::main().now() - t0, 0.3, 1e-9);
  // The tracker's own stop needs more than six entries and this press logs three, so the timer has
  // to be ended here.
  NSEvent::stopPeriodicEvents();
}

TEST_F(EventsTest, MonitorsPostedEventsAndEventFields) {
  auto win = makeWindow(200, 100);
  auto view = std::make_shared<Tracker>(NSMakeRect(0, 0, 200, 100));
  win->contentView()->addSubview(view);
  win->makeFirstResponder(view.get());
  int seenByMonitor = 0;
  // The monitor sees a key before the view does: returning the event passes it on, returning null
  // drops it. It holds seenByMonitor by reference, so it must be removed before that local goes
  // away.
  id monitor = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskKeyDown, [&](const NSEvent::Ref& e) {
    ++seenByMonitor;
    return e->charactersIgnoringModifiers() == "q" ? nullptr : e;  // swallows q
  });
  keyDown("q");
  keyDown("w", NSEventModifierFlagShift);
  run();
  // Both keys are counted, although only w reaches the view.
  EXPECT_EQ(seenByMonitor, 2);
  EXPECT_EQ(view->seen, (std::vector<std::string>{"key w"}));
  NSEvent::removeMonitor(monitor);

  // A synthetic event posted at the start goes first.
  keyDown("b");
  // The last argument puts the event at the front, so "a" is handled before the "b" queued
  // earlier. The window number ties it to win, whose first responder is the view.
  NSApp()->postEvent(NSEvent::keyEventWithType(NSEventTypeKeyDown, {}, NSEventModifierFlags(0), 0, win->windowNumber(),
                                               nullptr, "a", "a", false, 0),
                     true);
  run();
  EXPECT_EQ(view->seen, (std::vector<std::string>{"key w", "key a", "key b"}));
  // Shifted letters carry the upper case in characters, the key itself in charactersIgnoringModifiers.
  keyDown("k", NSEventModifierFlagShift | NSEventModifierFlagCommand);
  // A deadline in the distant past means no waiting: the call returns what is already queued or
  // null. Taking the event here also keeps it from being dispatched to the view.
  auto e = NSApp()->nextEventMatchingMask(NSEventMaskKeyDown, NSDateDistantPast, NSDefaultRunLoopMode, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->characters(), "K");
  EXPECT_EQ(e->charactersIgnoringModifiers(), "k");
  // 0x100000 is the Command bit. Masking first leaves the Shift bit out of the comparison.
  EXPECT_EQ(e->modifierFlags() & 0x100000u, 0x100000u);
  EXPECT_EQ(e->window(), win.get());
  EXPECT_EQ(NSStringFromCharacter(NSF1FunctionKey), "\uF704");
  EXPECT_DOUBLE_EQ(NSEvent::doubleClickInterval(), 0.5);
}

class Hover : public NSView {
 public:
  using NSView::NSView;
  std::vector<std::string> log;
  void mouseEntered(NSEvent&) override { log.push_back("entered"); }
  void mouseExited(NSEvent&) override { log.push_back("exited"); }
  void mouseMoved(NSEvent& e) override {
    const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
    log.push_back("moved " + fnd::formatNumber(p.x));
  }
  // The rectangle covers the whole view, so the crosshair is expected anywhere over it.
  void resetCursorRects() override { addCursorRect(bounds(), NSCursor::crosshairCursor()); }
};

TEST_F(EventsTest, TrackingAreasCursorRectsAndTheCursorStack) {
  auto win = makeWindow(200, 100);
  auto hover = std::make_shared<Hover>(NSMakeRect(50, 20, 60, 40));
  // 0x23 combines entered/exited (0x01), moved (0x02) and active in key window (0x20). The last
  // bit is what the second half of the test relies on.
  hover->addTrackingArea(std::make_shared<NSTrackingArea>(hover->bounds(), NSTrackingAreaOptions(0x23), hover.get()));
  win->contentView()->addSubview(hover);
  NSView* content = win->contentView();
  // The view spans x from 50 to 110 in the content view. The move to 10 is outside and logs
  // nothing; 60 enters and logs 60 - 50 = 10; 70 logs 20.
  mouseMoved(content, {10, 30});
  mouseMoved(content, {60, 30});
  mouseMoved(content, {70, 30});
  run();
  EXPECT_EQ(hover->log, (std::vector<std::string>{"entered", "moved 10", "moved 20"}));
  EXPECT_EQ(NSCursor::currentCursor()->name(), "crosshair");
  mouseMoved(content, {150, 30});
  run();
  EXPECT_EQ(hover->log.back(), "exited");
  // Not key: an active-in-key-window area stays quiet.
  auto other = makeWindow(50, 50);
  hover->log.clear();
  mouseMoved(content, {60, 30});
  run();
  EXPECT_TRUE(hover->log.empty());

  // Gives the cursor stack a known base, which the last pop has to return to.
  NSCursor::arrowCursor()->set();
  auto custom = std::make_shared<NSCursor>(NSImage::imageWithSize({20, 24}), NSMakePoint(10, 12));
  custom->push();
  NSCursor::closedHandCursor()->push();
  EXPECT_EQ(NSCursor::currentCursor()->name(), "closedHand");
  NSCursor::popCursor();
  // Compares the object itself, not its name: popping must bring back the very cursor that was
  // pushed.
  EXPECT_EQ(NSCursor::currentCursor(), custom);
  custom->pop();
  EXPECT_EQ(NSCursor::currentCursor()->name(), "arrow");
  NSCursor::popCursor();  // an empty stack stays on the arrow
  EXPECT_EQ(NSCursor::currentCursor()->name(), "arrow");
}

class Validator : public NSObject, public NSMenuItemValidation {
 public:
  bool allow = true;
  int resets = 0, picks = 0;
  // The handlers capture this, so a Validator has to stay at one address while its actions can
  // fire.
  Validator() {
    setActionHandler("reset:", [this](NSObject*) { ++resets; });
    setActionHandler("pick:", [this](NSObject*) { ++picks; });
  }
  // Only the reset item depends on allow; other items are always valid.
  bool validateMenuItem(NSMenuItem* item) override { return item->action() != "reset:" || allow; }
};

TEST_F(EventsTest, MenusValidateKeyEquivalentsAndContextMenus) {
  auto win = makeWindow(200, 100);
  Validator v;
  auto menu = std::make_shared<NSMenu>("Main");
  // The equivalent "r" gets Command as its modifier by default, which is why the key press below
  // carries the Command flag.
  auto reset = menu->addItemWithTitle("Reset All Curves", "reset:", "r");
  reset->setTarget(&v);
  auto f1 = menu->addItemWithTitle("Help", "pick:", NSStringFromCharacter(NSF1FunctionKey));
  // Clears the default Command modifier so that F1 alone triggers the item.
  f1->setKeyEquivalentModifierMask(0);
  f1->setTarget(&v);
  menu->addItem(NSMenuItem::separatorItem());
  menu->addItemWithTitle("Nobody answers", "noSuchAction:", "");
  NSApp()->setMainMenu(menu);
  pressKey('r', NSEventModifierFlagCommand);
  pressKey(NSF1FunctionKey);
  run();
  EXPECT_EQ(v.resets, 1);
  EXPECT_EQ(v.picks, 1);
  v.allow = false;
  pressKey('r', NSEventModifierFlagCommand);
  run();
  EXPECT_EQ(v.resets, 1);
  // A key equivalent whose item fails validation is refused with a beep, and its action does not
  // run.
  EXPECT_EQ(NSApp()->beepCount(), 1);
  // Revalidates the items, so the enabled states read below reflect allow being false.
  menu->update();
  EXPECT_FALSE(reset->isEnabled());
  // Index 3 because the separator counts as an item at index 2.
  EXPECT_FALSE(menu->itemAtIndex(3)->isEnabled());  // no target answers its action
  // A copy is deep: changing it leaves the original.
  auto copy = menu->copyMenu();
  copy->itemAtIndex(0)->setTitle("Changed");
  EXPECT_EQ(menu->itemAtIndex(0)->title(), "Reset All Curves");

  // Context menu from a right click, chosen by keyboard; the end of tracking is posted.
  auto view = std::make_shared<NSView>(NSMakeRect(0, 0, 200, 100));
  auto context = std::make_shared<NSMenu>();
  context->addItemWithTitle("Pick", "pick:", "")->setTarget(&v);
  view->setMenu(context);
  win->contentView()->addSubview(view);
  int ended = 0;
  // Filtering on the context menu object keeps notifications from other menus out of the count.
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      NSMenuDidEndTrackingNotification, context.get(), [&](const fnd::Notification&) { ++ended; });
  // Opening the menu starts a nested tracking loop inside run(), so the keys that steer it are
  // queued beforehand. Down highlights the first item and Return picks it.
  rightMouseDown(view.get(), {50, 50});
  pressKey(NSDownArrowFunctionKey);
  pressKey(NSCarriageReturnCharacter);
  run();
  // One pick came from F1 earlier, the second from this menu.
  EXPECT_EQ(v.picks, 2);
  EXPECT_EQ(ended, 1);
  // The observer block refers to the local counter, so it must not outlive the test body.
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
}

class Owner : public NSObject, public NSNibOwner {
 public:
  std::shared_ptr<NSButton> okButton;
  std::shared_ptr<NSWindow> window;
  int oks = 0;
  Owner() {
    setActionHandler("ok:", [this](NSObject*) { ++oks; });
  }
  // Reports success only when the name is known and the object has the expected type. A failed
  // cast leaves the member empty and returns false.
  bool setOutlet(const std::string& name, const id& o) override {
    if (name == "okButton") return (okButton = std::dynamic_pointer_cast<NSButton>(o)) != nullptr;
    if (name == "window") return (window = std::dynamic_pointer_cast<NSWindow>(o)) != nullptr;
    return false;
  }
};

TEST_F(EventsTest, InterfaceBuildersFillOutletsAndAMissingBuilderFailsCleanly) {
  NSNib::registerBuilder("TestOptions", [](NSNibLoadContext& ctx) {
    auto w = std::make_shared<NSPanel>(NSMakeRect(0, 0, 200, 80), NSWindowStyleMaskTitled);
    // Created without target or action; connectAction later wires it to the owner's "ok:" handler.
    auto ok = NSButton::buttonWithTitle("OK", nullptr, "");
    ok->setFrameOrigin({100, 20});
    w->contentView()->addSubview(ok);
    ctx.connectAction(ok.get(), "ok:");
    ctx.connectOutlet("okButton", ok);
    ctx.connectOutlet("window", w);
    ctx.connectOutlet("cancelButton", ok);  // the owner has none: logged, not fatal
    ctx.addTopLevelObject(w);
    return true;
  });
  Owner owner;
  std::vector<id> top;
  ASSERT_TRUE(NSNib::loadNibNamed("TestOptions", &owner, &top));
  ASSERT_TRUE(owner.okButton);
  ASSERT_TRUE(owner.window);
  // Only the panel was added as a top-level object; the button belongs to the panel's view tree.
  EXPECT_EQ(top.size(), 1u);
  owner.window->makeKeyAndOrderFront();
  click(owner.okButton.get(), {10, 10});
  run();
  EXPECT_EQ(owner.oks, 1);
  NSNib::releaseTopLevelObjectsForOwner(&owner);

  EXPECT_FALSE(NSNib::loadNibNamed("NoSuchInterface", &owner));
  // The error text has to name the interface that could not be found.
  EXPECT_NE(NSNib::lastError().find("NoSuchInterface"), std::string::npos);
  // An exception thrown by a builder must not escape loadNibNamed: it becomes a false result, with
  // the exception's message kept in lastError.
  NSNib::registerBuilder("Broken", [](NSNibLoadContext&) -> bool { throw std::runtime_error("bad layout"); });
  EXPECT_FALSE(NSNib::loadNibNamed("Broken", &owner));
  EXPECT_NE(NSNib::lastError().find("bad layout"), std::string::npos);
}

TEST_F(EventsTest, ViewGeometryConversionHitTestingAndAutoresizing) {
  auto win = makeWindow(300, 200);
  auto flipped = std::make_shared<NSView>(NSMakeRect(50, 40, 200, 100));
  flipped->setFlipped(true);
  auto child = std::make_shared<NSView>(NSMakeRect(10, 10, 30, 20));  // near the top of the flipped parent
  flipped->addSubview(child);
  win->contentView()->addSubview(flipped);
  // The child's bottom-left (its y = 0 in an unflipped child) is 30 points below the parent's top.
  EXPECT_EQ(child->convertPointToView({0, 0}, nullptr), NSMakePoint(60, 40 + 100 - 30));
  EXPECT_EQ(child->convertPointFromView({65, 115}, nullptr), NSMakePoint(5, 5));
  // The parent's y grows downwards, so the child's bottom-left corner is at y = 10 + 20 = 30
  // there.
  EXPECT_EQ(flipped->convertPointFromView({0, 0}, child.get()), NSMakePoint(10, 30));
  EXPECT_EQ(win->contentView()->hitTest({65, 115}), child.get());
  // In the parent this point is (5, 95): inside its bounds but left of and below the child.
  EXPECT_EQ(win->contentView()->hitTest({55, 45}), flipped.get());
  child->setHidden(true);
  // A hidden view is skipped, so the hit falls through to its parent.
  EXPECT_EQ(win->contentView()->hitTest({65, 115}), flipped.get());

  // Autoresizing: width follows, right margin fixed; top margin flexible.
  auto bar = std::make_shared<NSView>(NSMakeRect(10, 10, 100, 20));
  bar->setAutoresizingMask(NSViewWidthSizable | NSViewMaxYMargin);
  win->contentView()->addSubview(bar);
  win->setContentSize({400, 250});
  // The window grows by 100 x 50. The width takes the whole 100, while the extra 50 goes into the
  // top margin, so y and height stay as they were.
  EXPECT_EQ(bar->frame(), NSMakeRect(10, 10, 200, 20));
  EXPECT_EQ(win->contentView()->frame().size, NSMakeSize(400, 250));
  EXPECT_EQ(win->frame().size, NSMakeSize(400, 272));  // with the title bar
  // Tags, tool tips and the window's undo manager from its delegate.
  bar->setTag(7);
  EXPECT_EQ(win->contentView()->viewWithTag(7), bar.get());
  bar->setToolTip("Level");
  EXPECT_EQ(bar->toolTipAtPoint({5, 5}), "Level");
  struct Tips : NSViewToolTipOwner {
    std::string stringForToolTip(NSView*, NSToolTipTag, NSPoint p, void*) override { return "at " + fnd::formatNumber(p.x); }
  } tips;
  bar->addToolTipRect(NSMakeRect(0, 0, 50, 20), &tips, nullptr);
  // Inside its rectangle the owner's text wins over the plain "Level" tip set on the view.
  EXPECT_EQ(bar->toolTipAtPoint({5, 5}), "at 5");
  struct Delegate : NSWindowDelegate {
    fnd::UndoManager undo;
    fnd::UndoManager* windowWillReturnUndoManager(NSWindow*) override { return &undo; }
  } delegate;
  EXPECT_NE(bar->undoManager(), nullptr);
  win->setDelegate(&delegate);
  // The view finds its undo manager through its window, which asks the delegate first; without a
  // delegate a default one was returned above.
  EXPECT_EQ(bar->undoManager(), &delegate.undo);
  // The delegate is a local declared after win and is destroyed before it, so the window must let
  // go of it first.
  win->setDelegate(nullptr);
}

class Wheel : public NSView {
 public:
  using NSView::NSView;
  // Events are stored by value so that their fields can be checked after dispatch has finished.
  std::vector<NSEvent> seen;
  void scrollWheel(NSEvent& e) override { seen.push_back(e); }
};

TEST_F(EventsTest, ScrollWheelEventsCarryPhasesAndPreciseDeltasToTheViewUnderThePointer) {
  auto win = makeWindow(200, 100);
  auto wheel = std::make_shared<Wheel>(NSMakeRect(0, 0, 100, 100));
  auto slider = std::make_shared<NSSlider>(NSMakeRect(100, 40, 100, 24));
  // With a range of 200 one wheel step is worth 2, so the delta of 3 sent below moves the slider
  // from 0 to 6.
  slider->setMaxValue(200);
  win->contentView()->addSubview(wheel);
  win->contentView()->addSubview(slider);
  scrollWheel(wheel.get(), {50, 50}, 0, 1.5, NSEventPhaseBegan, true, true);
  scrollWheel(wheel.get(), {50, 50}, 0, -0.5, NSEventPhaseEnded, false, false);
  scrollWheel(slider.get(), {50, 12}, 0, 3);
  run();
  // Stops the test before the indexing below if an event is missing, and shows that the slider's
  // event did not reach this view.
  ASSERT_EQ(wheel->seen.size(), 2u);
  EXPECT_EQ(wheel->seen[0].phase(), NSEventPhaseBegan);
  EXPECT_TRUE(wheel->seen[0].hasPreciseScrollingDeltas());
  EXPECT_TRUE(wheel->seen[0].isDirectionInvertedFromDevice());
  EXPECT_DOUBLE_EQ(wheel->seen[0].scrollingDeltaY(), 1.5);
  EXPECT_EQ(wheel->seen[1].phase(), NSEventPhaseEnded);
  EXPECT_DOUBLE_EQ(slider->doubleValue(), 6);  // a wheel step is a hundredth of the range
}

TEST_F(EventsTest, PasteboardsAndWorkspaceRequests) {
  auto pb = NSPasteboard::generalPasteboard();
  // The general pasteboard is shared, so the count is compared with its starting value rather than
  // with a fixed number.
  const NSInteger before = pb->changeCount();
  // Declaring types starts new contents and raises the change count once. It comes before the data
  // is set for those types.
  pb->declareTypes({NSPasteboardTypeString, "com.example.grade"}, nullptr);
  EXPECT_EQ(pb->changeCount(), before + 1);
  pb->setString("hello", NSPasteboardTypeString);
  pb->setData(fnd::Data{1, 2, 3}, "com.example.grade");
  EXPECT_EQ(pb->stringForType(NSPasteboardTypeString), "hello");
  EXPECT_EQ(pb->dataForType("com.example.grade"), (fnd::Data{1, 2, 3}));
  // Unknown types in the list are passed over, and the first one actually present is returned.
  EXPECT_EQ(pb->availableTypeFromArray({"nope", "com.example.grade"}), "com.example.grade");
  EXPECT_FALSE(pb->availableTypeFromArray({"nope"}));
  pb->clearContents();
  EXPECT_FALSE(pb->stringForType(NSPasteboardTypeString));
  EXPECT_EQ(NSPasteboard::pasteboardWithName(NSPasteboardNameGeneral), pb);

  auto& ws = NSWorkspace::sharedWorkspace();
  EXPECT_TRUE(ws.openURL("https://example.com/help#anchor"));
  EXPECT_FALSE(ws.openFile("/no/such/manual.pdf"));
  // Requests are recorded in call order, including the one that returned false because the file
  // does not exist.
  EXPECT_EQ(ws.requests(), (std::vector<std::string>{"openURL https://example.com/help#anchor",
                                                      "openFile /no/such/manual.pdf"}));
}

}  // namespace
