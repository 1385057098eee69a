// The brush library: loading and storing through the preferences, adding under unique titles,
// deleting and undoing on its own undo manager, the size and softness keys and the browser's keys,
// driven through its buttons, its title field and queued key events.
#include <filesystem>

#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXUtils.h"
#include "paint_fixture.h"

namespace {

// Plays the part of the window that opens the library: it offers a radial brush to be added and
// remembers which brush the library handed over.
struct Opener : ComQuenlarFxDBXBrushManagerDelegate {
    void applyBrush(const DBXBrushPtr& b) override { applied = b; }
    DBXBrushPtr currentBrush() override { return brush; }
    DBXBrushPtr applied;
    DBXRadialGradientBrushPtr brush = ComQuenlarFxDBXRadialGradientBrush::getDefault();
};

class BrushLibraryTest : public ::testing::Test {
protected:
    // The order matters. The private home is set up before the preset file is looked up and
    // removed, and the preferences are reset after the removal so that no earlier state is left in
    // memory. The log is cleared last, so the messages a test finds come from makeLoaded() or
    // later.
    void SetUp() override {
        paintDocumentClasses();
        appkit::script::reset();
        fnd::RunLoop::main().makeCurrentThreadMain();
        painttest::usePrivateHome();
        std::filesystem::remove(ComQuenlarFxDBXUserDefaults::userDefaultsPresetsFilePath());
        ComQuenlarFxDBXUserDefaults::resetForTesting();
        dorvix::clearRecentLogLines();
        library = ComQuenlarFxDBXBrushManager::makeLoaded();
        // The library's view sits in a key window because several tests send it real clicks and
        // key events.
        window = std::make_shared<NSWindow>(NSMakeRect(50, 50, 420, 300), NSWindowStyleMaskTitled);
        window->contentView()->addSubview(library->containerView()->shared());
        window->makeKeyAndOrderFront();
    }
    // The library goes first and the run loop is drained after it, so work still queued runs
    // before the next test begins.
    void TearDown() override {
        appkit::script::reset();
        library.reset();
        fnd::RunLoop::main().runUntilIdle();
        ComQuenlarFxDBXUserDefaults::resetForTesting();
    }
    // Opens the library for the opener and adds its brush under the title (Return in the field).
    void add(const std::string& title) {
        // Opening with an opener is what enables the add button. The click is queued by the script
        // and takes effect in run(), so the title can be filled in only after that. The title may
        // still be refused, which the tests see in the message field.
        library->contextMenuWithEvent(nullptr, &opener);
        appkit::script::click(library->addButton(), {10, 10});
        appkit::script::run();
        library->titleField()->setStringValue(title);
        library->commitTitle();
    }
    // Titles of the default category in the library's order; entries in other categories do not
    // show up here.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& e : library->brushesInCategory(kDBXDefaultBrushCategory)) out.push_back(e->title());
        return out;
    }
    std::unique_ptr<ComQuenlarFxDBXBrushManager> library;
    std::shared_ptr<NSWindow> window;
    Opener opener;
};

// With neither a preset file nor a bundled archive, the library logs the missing resource and
// still starts with the default category and a usable radial brush.
TEST_F(BrushLibraryTest, FirstStartWithoutResourceThenStoredBrushesComeBack) {
    EXPECT_TRUE(dorvix::recentLogContains("DEFAULT_BRUSHES_ARCHIVE not found"));
    EXPECT_EQ(library->categories(), (std::vector<std::string>{kDBXDefaultBrushCategory}));
    ASSERT_TRUE(std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(library->brush()));
    // 33 differs from the default size of 8, so finding it after the reload proves that it came
    // from the file.
    opener.brush->setSize(33);
    add("Big");
    EXPECT_EQ(library->undoManager()->undoActionName(), "add Brush");
    EXPECT_TRUE(library->titleField()->isHidden());
    // Stored without waiting for a quit.
    fnd::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(std::filesystem::exists(ComQuenlarFxDBXUserDefaults::userDefaultsPresetsFilePath()));
    const std::string uuid = library->brushesInCategory(kDBXDefaultBrushCategory)[0]->uuid();

    // Dropping the preferences held in memory forces the second library to read the file just
    // written. Title, uuid and brush size must all survive that way.
    ComQuenlarFxDBXUserDefaults::resetForTesting();
    auto again = ComQuenlarFxDBXBrushManager::makeLoaded();
    const DBXBrushList& l = again->brushesInCategory(kDBXDefaultBrushCategory);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]->title(), "Big");
    EXPECT_EQ(l[0]->uuid(), uuid);
    EXPECT_EQ(std::static_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(l[0]->brush())->size(), 33);
}

// The second "Soft" is refused with a message, and the field stays open for another try. An empty
// title is refused as well, and cancelling clears the message. One entry remains.
TEST_F(BrushLibraryTest, TitlesAreUniqueWithinTheCategoryAndEmptyOnesIgnored) {
    add("Soft");
    add("Soft");
    EXPECT_EQ(library->messageField()->stringValue(), "Title is already used");
    EXPECT_FALSE(library->titleField()->isHidden());
    library->titleField()->setStringValue("");
    EXPECT_FALSE(library->commitTitle());
    library->cancelAdding();
    EXPECT_EQ(library->messageField()->stringValue(), "");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Soft"}));
    // Titles have to be unique within one category, so the same title is accepted in another one.
    library->setSelectedCategory("Other");
    add("Soft");
    EXPECT_EQ(library->brushesInCategory("Other").size(), 1u);
}

TEST_F(BrushLibraryTest, DeletingAndUndoingRestoresAndSelectsTheEntries) {
    for (const char* t : {"a", "b", "c", "d"}) add(t);
    // Selects a, c and d by index, which leaves b as the sole survivor. The gaps make the undo put
    // entries back at separate places and not just at the end.
    library->browserView()->setSelectionIndexes({0, 2, 3}, false);
    // The selection was set in code, so the test reports the change itself; the buttons are
    // updated from this call.
    library->imageBrowserSelectionDidChange(library->browserView());
    EXPECT_TRUE(library->deleteButton()->isEnabled());
    EXPECT_FALSE(library->applyButton()->isEnabled());  // several selected
    library->userDeleteBrushes();
    EXPECT_EQ(titles(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(library->undoManager()->undoActionName(), "delete Brush(es)");
    // Command-z in the browser undoes on the library's own manager.
    window->makeFirstResponder(library->browserView());
    // Sent as a key event with the browser as first responder, so the whole path from the keyboard
    // to the library's undo manager is exercised.
    appkit::script::keyDown("z", NSEventModifierFlagCommand, 6);
    appkit::script::run();
    EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Undo restores the order and also selects the returned entries again, at their old indexes 0,
    // 2 and 3.
    const NSIndexSet& sel = library->browserView()->selectionIndexes();
    EXPECT_EQ(sel.count(), 3u);
    EXPECT_TRUE(sel.containsIndex(0) && sel.containsIndex(2) && sel.containsIndex(3));
}

TEST_F(BrushLibraryTest, ApplyNeedsAnOpenerAndHandsOverACopy) {
    add("x");
    library->didHide();  // the menu closed: no opener
    // Opened for nobody: nothing can be added, since there is no current brush to take, and
    // nothing applied, even with one entry selected.
    library->contextMenuWithEvent(nullptr, nullptr);
    EXPECT_FALSE(library->addButton()->isEnabled());
    library->browserView()->setSelectionIndexes({0}, false);
    library->imageBrowserSelectionDidChange(library->browserView());
    EXPECT_FALSE(library->applyButton()->isEnabled());
    library->contextMenuWithEvent(nullptr, &opener);
    // The selection has not changed since the last report, but there is an opener now; reporting
    // it again makes the library reconsider its buttons.
    library->imageBrowserSelectionDidChange(library->browserView());
    ASSERT_TRUE(library->applyButton()->isEnabled());
    // Return in the browser applies.
    window->makeFirstResponder(library->browserView());
    appkit::script::keyDown("\r", 0, 36);
    appkit::script::run();
    ASSERT_NE(opener.applied, nullptr);
    // The opener gets a brush of its own, so editing it later leaves the library entry as it was
    // stored.
    EXPECT_NE(opener.applied, library->brushesInCategory(kDBXDefaultBrushCategory)[0]->brush());
}

TEST_F(BrushLibraryTest, SizeAndSoftnessKeys) {
    struct Case {
        const char* key;
        double size, softness, wantSize, wantSoftness;
    };
    // The step grows with the size. Growing takes 9 to 10, 10 to 12 and 100 to 103; shrinking
    // takes 10 to 9, 11 to 9 and 101 to 98, and 1 stays 1. Softness moves by 0.05 and is held
    // within 0 and 1, so 0.02 drops to 0.
    const Case cases[] = {
        {"[", 10, 0, 9, 0}, {"[", 11, 0, 9, 0}, {"[", 1, 0, 1, 0}, {"[", 101, 0, 98, 0},
        {"]", 9, 0, 10, 0}, {"]", 10, 0, 12, 0}, {"]", 100, 0, 103, 0},
        {"}", 8, 1, 8, 1}, {"{", 8, 0.02, 8, 0}, {"}", 8, 0.5, 8, 0.55},
    };
    // The keys act on the library's current brush, so both values are set afresh before each case.
    auto radial = std::static_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(library->brush());
    for (const Case& c : cases) {
        radial->setSize(c.size);
        radial->setSoftness(c.softness);
        EXPECT_TRUE(library->performKeyEquivalentCharacters(c.key));
        EXPECT_EQ(radial->size(), c.wantSize) << c.key << " " << c.size;
        EXPECT_NEAR(*radial->softness(), c.wantSoftness, 1e-12) << c.key << " " << c.softness;
    }
    // A key the library does not use is answered with false, so it can be handled elsewhere.
    EXPECT_FALSE(library->performKeyEquivalentCharacters("x"));
}

TEST_F(BrushLibraryTest, TheBrowserShowsEachDabOnBlack) {
    opener.brush->setSize(20);
    add("round");
    // With nothing selected, the pixels read below are those of an unselected cell.
    library->browserView()->setSelectionIndexes({}, false);
    const NSRect cell = library->browserView()->itemFrameAtIndex(0);
    // Adds up the three colour channels, so one threshold tells a nearly white pixel from a nearly
    // black one.
    auto bright = [&](NSPoint p) {
        const auto px = appkit::script::pixelAt(library->browserView(), p);
        return px[0] + px[1] + px[2];
    };
    const NSPoint centre{cell.origin.x + cell.size.width / 2, cell.origin.y + cell.size.height / 2 - 8};
    EXPECT_GT(bright(centre), 600);
    // Two units inside the corner of the image frame a round dab does not reach, so the black
    // ground shows.
    const NSRect image = library->browserView()->cellForItemAtIndex(0)->imageFrame();
    EXPECT_LT(bright({image.origin.x + 2, image.origin.y + 2}), 30);
}

}  // namespace

namespace {

TEST_F(BrushLibraryTest, ThePreviewShowsTheDabAndOpensTheLibraryForItsDelegate) {
    auto preview = std::make_shared<ComQuenlarFxDBXBrushPreview>(NSMakeRect(300, 250, 80, 40));
    window->contentView()->addSubview(preview);
    auto radial = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    radial->setSize(12);
    preview->setBrushImage(radial->brushImageWithOpacity(1));
    // The dab has radius 12 around the view's centre (40, 20). The second point is 32 units away,
    // well outside it.
    const auto centre = appkit::script::pixelAt(preview.get(), {40, 20}), corner = appkit::script::pixelAt(preview.get(), {8, 20});
    EXPECT_GT(centre[0], 200);
    EXPECT_LT(corner[0], 30);
    preview->setEnabled(false);
    EXPECT_LT(appkit::script::pixelAt(preview.get(), {40, 20})[0], 160);  // drawn at half opacity
    // A right click asks the shared library for its menu with the preview's delegate.
    preview->setBrushManagerDelegate(&opener);
    // Stands for a right click; the view's menu is asked for directly, without going through the
    // window.
    NSEvent::Ref e = NSEvent::mouseEventWithType(NSEventTypeRightMouseDown, {}, NSEventModifierFlags(0), 0, 0, nullptr, 0, 1, 1);
    std::shared_ptr<NSMenu> menu = preview->menuForEvent(*e);
    ASSERT_NE(menu, nullptr);
    EXPECT_NE(menu->itemWithTitle("Brushes Browser"), nullptr);
    EXPECT_EQ(ComQuenlarFxDBXBrushManager::sharedBrushManager().delegate(), &opener);
    // The shared manager outlives this test while the opener does not, so it has to let go of the
    // opener here.
    ComQuenlarFxDBXBrushManager::sharedBrushManager().didHide();
}

}  // namespace
