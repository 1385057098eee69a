// The grading window's small views under queued events: the mix cell's drag and its undo steps, the
// table's drag rule and highlight, the menu button, the panel's space bar and the parameter pane.
#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "scripted_ui.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "grading/CGRStackViews.h"
#include "grading_fixtures.h"

namespace {

// One object serves as both data source and delegate of a one-row table. It dereferences effect
// when asked for a value, so the effect must be set before the table gets this source. Only the
// "mix" column gets the shared cell; another column, or a null one, gets no cell from here.
struct MixTable : NSTableViewDataSource, NSTableViewDelegate {
    std::shared_ptr<ComQuenlarFxCGREffectMixCell> cell = std::make_shared<ComQuenlarFxCGREffectMixCell>();
    CGREffectPtr effect;
    NSInteger numberOfRowsInTableView(NSTableView*) override { return 1; }
    fnd::Value objectValueForTableColumn(NSTableView*, NSTableColumn*, NSInteger) override {
        return ComQuenlarFxCGREffectMixCell::mixText(effect->mix());
    }
    NSCell::Ref dataCellForTableColumn(NSTableView*, NSTableColumn* c, NSInteger) override {
        return c && c->identifier() == "mix" ? cell : nullptr;
    }
    bool shouldTrackCell(NSTableView*, NSCell*, NSTableColumn* c, NSInteger) override { return c->identifier() == "mix"; }
};

class StackViewsTest : public OwnedAdjustmentTest<> {
protected:
    gradingtest::ScriptedUI ui;
    void SetUp() override {
        OwnedAdjustmentTest::SetUp();
        // Changes made while one event is handled fall into one undo group, which is what lets a
        // drag with several moves count as a single step below.
        owner.undo.setGroupsByEvent(true);
        window = std::make_shared<ComQuenlarFxCGRWindow>(NSMakeRect(100, 100, 300, 200), NSWindowStyleMaskTitled);
        table = std::make_shared<ComQuenlarFxCGREffectsTableView>(NSMakeRect(0, 100, 200, 100));
        for (const char* id : {"title", "mix"}) {
            auto c = std::make_shared<NSTableColumn>(id);
            c->setWidth(94);
            table->addTableColumn(c);
        }
        window->contentView()->addSubview(table);
        // The window needs to know the table to give it the keyboard again after a field editor
        // ends; the last test relies on this.
        window->setEffectsTable(table.get());
        effect = TestGainEffect::make("Warm", 1.0);
        effect->setOwner(&owner);
        effect->setMix(0.5);
        source.effect = effect;
        source.cell->setEffect(effect.get());
        table->setDelegate(&source);
        table->setDataSource(&source);
        window->makeKeyAndOrderFront();
    }
    static void settle() { gradingtest::ScriptedUI::settle(); }
    // Queues a press at the first y, a move to each y and a release at the last, then lets them
    // run. The first move repeats the press position, so it carries no motion. ys must not be
    // empty. x = 150 lies in the second 94-point column, "mix".
    void dragMix(std::vector<double> ys) {
        appkit::script::mouseDown(table.get(), {150, ys[0]});
        for (double y : ys) appkit::script::mouseDragged(table.get(), {150, y});
        appkit::script::mouseUp(table.get(), {150, ys.back()});
        settle();
    }

    // Declared before the window and table, so it is destroyed after them; the table was given
    // plain pointers to it.
    MixTable source;
    std::shared_ptr<ComQuenlarFxCGRWindow> window;
    std::shared_ptr<ComQuenlarFxCGREffectsTableView> table;
    std::shared_ptr<TestGainEffect> effect;
};

TEST_F(StackViewsTest, MixDragsInWholePercentsAsOneUndoStepEach) {
    // One point is half a percent and the result goes down to a whole percent: 1 point up gives
    // 50.5, shown as 50%, while 1 point down gives 49.5, shown as 49%.
    struct Case {
        double dy;  // upward is towards smaller y in the flipped table
        const char* shown;
    } cases[] = {{-2, "51%"}, {-1, "50%"}, {1, "49%"}};
    for (const Case& c : cases) {
        effect->setMix(0.5);
        dragMix({8, 8 + c.dy});
        EXPECT_EQ(ComQuenlarFxCGREffectMixCell::mixText(effect->mix()), c.shown) << c.dy;
    }
    // Each drag above began at 0.5, so undoing them ends there too. Clearing the manager
    // afterwards also drops the redo entries, so the count below covers the next two drags alone.
    effect->setMix(0.5);
    while (owner.undo.canUndo()) owner.undo.undo();
    owner.undo.removeAllActions();
    // 8 points up at half a percent each: 50% becomes 54%.
    dragMix({8, 4, 0});     // +4 %
    // 6 points down from 54% gives 51%, the value the action name must carry.
    dragMix({8, 12, 14});   // −3 %
    EXPECT_NEAR(effect->mix(), 0.51, 1e-9);
    ASSERT_EQ(owner.undo.undoCount(), 2u);
    EXPECT_EQ(owner.undo.undoActionName(), "Change Mix for 'Warm' to 51%");
    owner.undo.undo();
    EXPECT_NEAR(effect->mix(), 0.54, 1e-9);
    owner.undo.undo();
    EXPECT_NEAR(effect->mix(), 0.5, 1e-9);
    // A press without motion changes nothing.
    appkit::script::click(table.get(), {150, 8});
    settle();
    EXPECT_EQ(owner.undo.undoCount(), 0u);
}

TEST_F(StackViewsTest, MixClampsWithItsCursorAndTheTableKeepsMixDragsToItself) {
    NSCursor::Ref seen;
    appkit::script::mouseDown(table.get(), {150, 8});
    appkit::script::mouseDragged(table.get(), {150, 8});
    // 308 points up would add 154%, so the mix has to stop at 1.0.
    appkit::script::mouseDragged(table.get(), {150, -300});
    // Reads the cursor between the last move and the release, while the drag is still running;
    // after the release the drag's cursor is gone again.
    appkit::script::queueAction([&] { seen = NSCursor::currentCursor(); });
    appkit::script::mouseUp(table.get(), {150, -300});
    settle();
    EXPECT_EQ(effect->mix(), 1.0);
    ASSERT_TRUE(seen);
    // At an end of the range the cursor points the only way left to go: down at 100%, up at 0%.
    EXPECT_EQ(seen->name(), NSCursor::resizeDownCursor()->name());
    EXPECT_EQ(ComQuenlarFxCGREffectMixCell::cursorForValue(0)->name(), NSCursor::resizeUpCursor()->name());
    // A depth of 0 shows that each cursor pushed during the drag was popped.
    EXPECT_EQ(NSCursor::stackDepth(), 0u);
    // A row drag is refused over the mix column, where vertical motion changes the value, and
    // allowed over the title column and to the right of the columns.
    EXPECT_FALSE(table->canDragRowsWithIndexes(NSIndexSet{0}, {150, 8}));
    EXPECT_TRUE(table->canDragRowsWithIndexes(NSIndexSet{0}, {20, 8}));
    EXPECT_TRUE(table->canDragRowsWithIndexes(NSIndexSet{0}, {250, 8}));
}

TEST_F(StackViewsTest, MixTextIsDimmedAtFullAndTheSelectionHasTheFocusColour) {
    window->setBackgroundColor(NSColor::blackColor());
    source.cell->setTextColor(NSColor::whiteColor());
    table->setBackgroundColor(NSColor::blackColor());
    effect->setMix(1.0);
    table->setNeedsDisplay(true);
    auto hundred = appkit::script::renderView(table.get());
    effect->setMix(0.99);
    table->setNeedsDisplay(true);
    auto ninetyNine = appkit::script::renderView(table.get());
    // Highest red times alpha in the mix column's part of the first row. With white text on black
    // only the text adds to it, so a lower peak means dimmer text.
    auto brightest = [](const NSBitmapImageRep& rep) {
        double best = 0, px[4];
        for (NSInteger y = 0; y < 17; ++y)
            for (NSInteger x = 100; x < 190; ++x) {
                rep.getPixelComponents(x, y, px);
                best = std::max(best, px[0] * px[3]);
            }
        return best;
    };
    EXPECT_LT(brightest(*hundred), brightest(*ninetyNine));

    table->selectRowIndexes(NSIndexSet{0}, false);
    window->makeFirstResponder(table.get());
    // The point lies in the selected row's title column, near the corner and clear of the mix
    // text, so it samples the highlight: bluish with focus, neutral grey without.
    auto focused = appkit::script::pixelAt(table.get(), {5, 3});
    EXPECT_NEAR(focused[0], 56, 2);
    EXPECT_NEAR(focused[2], 130, 2);
    window->makeFirstResponder(nullptr);
    table->setNeedsDisplay(true);
    auto unfocused = appkit::script::pixelAt(table.get(), {5, 3});
    EXPECT_NEAR(unfocused[0], 79, 2);
    EXPECT_NEAR(unfocused[2], 79, 2);
}

struct Menus : ComQuenlarFxCGRMenuButtonDelegate {
    std::shared_ptr<NSMenu> menu = std::make_shared<NSMenu>("New");
    int asked = 0;
    std::shared_ptr<NSMenu> menuForEvent(NSEvent*, ComQuenlarFxCGRMenuButton*) override {
        ++asked;
        return menu;
    }
};

TEST_F(StackViewsTest, MenuButtonAnswersItsMenusKeyEquivalentsAndThePanelPassesTheSpaceBarOn) {
    Menus menus;
    auto target = std::make_shared<NSObject>();
    int added = 0;
    target->setActionHandler("add:", [&](NSObject*) { ++added; });
    auto item = menus.menu->addItemWithTitle("Lift Gamma Gain", "add:", NSStringFromCharacter(NSF1FunctionKey));
    // A mask of 0 lets F1 match with no modifier key held.
    item->setKeyEquivalentModifierMask(0);
    item->setTarget(target.get());
    auto button = std::make_shared<ComQuenlarFxCGRMenuButton>(NSMakeRect(210, 10, 30, 20));
    button->setDelegate(&menus);
    window->contentView()->addSubview(button);
    appkit::script::pressKey(NSF1FunctionKey);
    settle();
    EXPECT_EQ(added, 1);
    // The button stays lit for a moment after the key and goes dark by itself within the 0.25 s
    // the run loop is advanced.
    EXPECT_TRUE(button->isHighlighted());
    fnd::RunLoop::main().advance(0.25);
    EXPECT_FALSE(button->isHighlighted());

    // The space bar reaches the host's main window; other keys stay in the panel.
    struct Host : NSWindow {
        using NSWindow::NSWindow;
        std::string keys;
        void keyDown(NSEvent& e) override { keys += e.charactersIgnoringModifiers(); }
        bool canBecomeMainWindow() const override { return true; }
    };
    auto host = std::make_shared<Host>(NSMakeRect(0, 0, 50, 50), NSWindowStyleMaskTitled);
    host->orderFront();
    host->makeMainWindow();
    // The host stays the main window while the panel becomes key, so typed keys arrive at the
    // panel first and only the space shows up in the host.
    window->makeKeyWindow();
    appkit::script::keyDown(" ");
    appkit::script::keyDown("x");
    settle();
    EXPECT_EQ(host->keys, " ");
}

TEST_F(StackViewsTest, ParameterPaneShowsItsTextUntilAViewArrivesAndHandsTheKeyboardBack) {
    auto pane = std::make_shared<ComQuenlarFxCGRParameterContainerView>(NSMakeRect(0, 0, 300, 100));
    window->contentView()->addSubview(pane);
    pane->setBackString("No Adjustment Selected");
    auto text = appkit::script::renderView(pane.get());
    int lit = 0;
    double px[4];
    for (NSInteger y = 30; y < 70; ++y)
        for (NSInteger x = 0; x < 300; ++x) {
            text->getPixelComponents(x, y, px);
            // Counts visible pixels in the pane's middle band; asking for over 100 of 12000 proves
            // text was drawn without depending on glyph shapes.
            lit += px[3] > 0.05;
        }
    EXPECT_GT(lit, 100);
    int resets = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
        kCGRResetResponderNotification, pane.get(), [&](const fnd::Notification&) { ++resets; });
    appkit::script::click(pane.get(), {150, 50});
    settle();
    EXPECT_GE(resets, 1);
    // The block writes to a local counter, so it must be unregistered before the test returns.
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    // A first subview clears the text, so it cannot show behind the parameters.
    pane->addSubview(std::make_shared<NSView>(NSMakeRect(0, 0, 10, 10)));
    EXPECT_EQ(pane->backString(), "");

    // After a field editor ends the table takes the keyboard back 0.1 s later.
    auto field = std::make_shared<NSTextField>(NSMakeRect(210, 40, 80, 20));
    window->contentView()->addSubview(field);
    window->makeFirstResponder(field.get());
    window->endEditingFor(field.get());
    // 0.15 s is past the 0.1 s delay, so the pending hand-back has run.
    fnd::RunLoop::main().advance(0.15);
    EXPECT_EQ(window->firstResponder(), table.get());
}

}  // namespace
