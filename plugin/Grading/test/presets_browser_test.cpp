// The stack presets browser: items named by MD5, graded thumbnails from their 16³ cubes, the pointer
// swipe, and categories and presets added, renamed, deleted and undone in the panel.
#include <filesystem>

#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSImage.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "foundation/archive.h"
#include "foundation/run_loop.h"
#include "grading/CGRGroupEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRPreferences.h"
#include "grading/CGRPresetStores.h"
#include "grading/CGRPresetsBrowser.h"
#include "grading/CGRRenderer.h"
#include "grading/CGRUtils.h"
#include "grading_test_support.h"

namespace {

// Drives the stack presets browser end to end, from archived effects to thumbnails, undo and the
// preferences file. gradedRoot builds a root effect with one visible adjustment, and record wraps
// an archive of it in the dictionary form presets are stored in. Preview acts as the browser's
// delegate: it supplies the source frame and remembers what was loaded. The fixture gives the
// shared browser a fresh settings folder and one category, Untitled, while Sheets answers dialogs.
// Input and dialogs are queued, so tests run the script before they check the outcome.
std::shared_ptr<ComQuenlarFxCGRRootEffect> gradedRoot(double gainRed) {
    auto lgg = ComQuenlarFxCGRLiftGammaGainEffect::init();
    // The gains are set as one dictionary, so the current one is taken and only red and blue are
    // replaced; green keeps its default.
    fnd::Dictionary gain = lgg->gainValues();
    gain["red"] = gainRed;
    gain["blue"] = 0.5;
    lgg->setValueForKey(fnd::Value(gain), "gainValues");
    const std::string empty;
    auto root = ComQuenlarFxCGRRootEffect::initWithTitle(&empty);
    std::vector<CGREffectPtr> list{lgg};
    root->setEffects(&list);
    return root;
}

// Takes any archivable object, so a test can also make a record whose root is not a root effect.
// If archiving fails, the record holds empty data.
fnd::Value record(const std::shared_ptr<fnd::Object>& root) {
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(root));
    return fnd::Value(fnd::dict({{"archiveData", data.value_or(fnd::Data{})}, {"archiveVersion", 1}}));
}

// An 8 × 4 ramp as the preview frame, matched into nothing (its values are taken as they are).
struct Preview : ComQuenlarFxCGRPresetsBrowserControllerDelegate {
    int width = 8, height = 4;
    std::shared_ptr<ComQuenlarFxCGRGroupEffect> loaded;
    std::string loadedName;
    std::vector<float> pixels() const {
        std::vector<float> px(size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                float* p = &px[(size_t(y) * width + x) * 4];
                // Dividing by width - 1 makes the last column exactly 1: with width 8, x = 7 gives
                // 7/7. Both sizes must stay above 1, or this divides by zero.
                p[0] = float(x) / float(width - 1);
                p[1] = 0.5f;
                p[2] = float(y) / float(height - 1);
                p[3] = 1;
            }
        return px;
    }
    CIImageRef getPreviewSourceImage() override {
        const auto px = pixels();
        // Sizes are in bytes: a pixel is four floats, or 16 bytes, so a row of 8 takes 128 and the
        // whole 8 × 4 frame 512.
        return CIImage::imageWithBitmapData(px.data(), px.size() * 4, size_t(width) * 16, CGSize{double(width), double(height)},
                                            kCIFormatRGBAf, nullptr);
    }
    void loadRootEffect(const std::shared_ptr<ComQuenlarFxCGRGroupEffect>& root, const std::string& name) override {
        loaded = root;
        loadedName = name;
    }
};

// Prepares the shared browser for a test. The settings are reloaded after the folder changes, and
// the category is added before the browser reloads, so that the browser finds Untitled in the
// store.
class PresetsBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::path(gradingtest::tempDir()) /
                  ("browser-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        ComQuenlarFxCGRUserDefaults::reloadForTesting();
        const std::string untitled = "Untitled";
        ComQuenlarFxCGRStackPresets::addCategory(&untitled);
        browser().reloadForTesting();
        // The browser gets a plain pointer to a member of this fixture, which is why TearDown
        // clears it before the fixture is destroyed.
        browser().setDelegate(&preview_);
    }
    void TearDown() override {
        // The responder is process-wide, so one left in place would answer the dialogs of later
        // tests.
        appkit::script::setResponder(nullptr);
        browser().setDelegate(nullptr);
        browser().hide();
    }
    static ComQuenlarFxCGRPresetsBrowserController& browser() {
        return ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController();
    }
    std::filesystem::path folder_;
    Preview preview_;
};

TEST(PresetsBrowserItem, IdentityAndRootDecoding) {
    gradingtest::LogCapture log;
    const fnd::Value r = record(gradedRoot(2));
    const fnd::Data& data = *r["archiveData"].data();
    // The identity is the MD5 of the archive bytes followed by the name, as 32 upper-case hex
    // digits. The same effect under another name is therefore another item.
    const std::string a = ComQuenlarFxCGRPresetsBrowserItem::hashFromData(data, "Warm");
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, ComQuenlarFxCGRPresetsBrowserItem::hashFromData(data, "Warm"));
    EXPECT_NE(a, ComQuenlarFxCGRPresetsBrowserItem::hashFromData(data, "Cold"));
    // coreutils' md5sum over the same bytes.
    const std::string file = gradingtest::tempDir() + "/preset-identity.bin";
    fnd::Data bytes = data;
    // The name's bytes follow the data with no separator, the order the identity is hashed in.
    bytes.insert(bytes.end(), {'W', 'a', 'r', 'm'});
    gradingtest::writeText(file, std::string(bytes.begin(), bytes.end()));
    auto sum = gradingtest::run("md5sum '" + file + "'");
    ASSERT_TRUE(sum);
    // md5sum prints the digest first and the file name after it, so the first 32 characters are
    // the digest, in lower case.
    std::string upper = sum->substr(0, 32);
    for (char& c : upper) c = char(std::toupper(c));
    EXPECT_EQ(a, upper);
    // Without archive data there is no identity: the result is an empty string, not the hash of
    // the name alone.
    EXPECT_EQ(ComQuenlarFxCGRPresetsBrowserItem::hashFromData({}, "Warm"), "");

    const std::string name = "Single";
    // This record decodes properly, but its root is a bare adjustment, so it fails at a later
    // check than the empty record below and logs a different message.
    const fnd::Value single = record(ComQuenlarFxCGRLiftGammaGainEffect::init());
    EXPECT_FALSE(ComQuenlarFxCGRPresetsBrowserItem::initWithPresetDict(&single, &name, nullptr));
    EXPECT_TRUE(log.contains("Not a root effect"));
    const fnd::Value empty = fnd::Value(fnd::Dictionary{});
    EXPECT_FALSE(ComQuenlarFxCGRPresetsBrowserItem::initWithPresetDict(&empty, &name, nullptr));
    EXPECT_TRUE(log.contains("Could not decode effect"));
    auto item = ComQuenlarFxCGRPresetsBrowserItem::initWithPresetDict(&r, &name, nullptr);
    ASSERT_TRUE(item && item->colorCubeData());
    // A cube has 16 × 16 × 16 colours of 16 bytes each, 65536 bytes in all.
    EXPECT_EQ(item->colorCubeData()->size(), size_t(16 * 16 * 16 * 16));
}

TEST_F(PresetsBrowser, ThumbnailsAreThePreviewThroughTheCubeAndSwipeWithThePointer) {
    browser().show(true);
    const std::string untitled = "Untitled", warm = "Warm";
    ASSERT_TRUE(browser().addPresetWithEffect(gradedRoot(2), &warm, &untitled));
    ASSERT_EQ(browser().numberOfItemsInImageBrowser(browser().browserView()), 1u);
    auto item = std::dynamic_pointer_cast<ComQuenlarFxCGRPresetsBrowserItem>(
        browser().itemAtIndex(browser().browserView(), 0));
    ASSERT_TRUE(item);
    auto image = item->imageRepresentation().objectAs<NSImage>();
    ASSERT_TRUE(image);
    auto rep = image->bitmapRepresentation();
    ASSERT_TRUE(rep);
    // The thumbnail has the preview's own size, so the loop below can compare pixel with pixel,
    // without scaling.
    ASSERT_EQ(rep->pixelsWide(), preview_.width);
    // Every pixel: the item's 16³ cube applied trilinearly to the preview colour (8-bit).
    const auto src = preview_.pixels();
    const CGRColor* cube = ComQuenlarFxCGRRenderer::colors(*item->colorCubeData());
    for (int y = 0; y < preview_.height; ++y)
        for (int x = 0; x < preview_.width; ++x) {
            const float* s = &src[(size_t(y) * preview_.width + x) * 4];
            float p[3], f[3];
            int i0[3];
            for (int k = 0; k < 3; ++k) {
                // Maps 0 to 1 onto the cube's 16 grid points, numbered 0 to 15. The red of column
                // 1 is 1/7, which lands at about 2.14: cell 2 with a fraction of 0.14.
                p[k] = std::clamp(s[k], 0.0f, 1.0f) * 15;
                // The cell stops at 14 so that its upper neighbour exists. An input of 1 gives p =
                // 15, cell 14 and fraction 1, which reads grid point 15 without stepping outside
                // the cube.
                i0[k] = std::min(int(p[k]), 14);
                f[k] = p[k] - float(i0[k]);
            }
            // Red varies fastest, then green, then blue. The last corner is 15 + 16 × 15 + 256 ×
            // 15 = 4095, the final entry of the cube.
            auto at = [&](int dx, int dy, int dz) { return cube[(i0[0] + dx) + 16 * (i0[1] + dy) + 256 * (i0[2] + dz)]; };
            auto channel = [&](int ch) {
                auto v = [&](int dx, int dy, int dz) { const CGRColor c = at(dx, dy, dz); return ch == 0 ? c.red : ch == 1 ? c.green : c.blue; };
                auto l = [](float a, float b, float t) { return a + t * (b - a); };
                // Blends the eight corners along red first, then green, then blue: four values
                // become two and then one.
                return l(l(l(v(0, 0, 0), v(1, 0, 0), f[0]), l(v(0, 1, 0), v(1, 1, 0), f[0]), f[1]),
                         l(l(v(0, 0, 1), v(1, 0, 1), f[0]), l(v(0, 1, 1), v(1, 1, 1), f[0]), f[1]), f[2]);
            };
            double px[4];
            // With a height of 4, preview row 0 is looked up in bitmap row 3.
            rep->getPixelComponents(x, preview_.height - 1 - y, px);  // the bitmap's rows run top first
            // Alpha is left out. The tolerance is one 8-bit step, about 0.004, and the expected
            // value is clamped because the bitmap cannot hold values outside 0 to 1.
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(px[ch], std::clamp(channel(ch), 0.0f, 1.0f), 1.0 / 255 + 1e-6) << x << "," << y << " " << ch;
        }

    // The pointer: left edge of the thumbnail shows the graded frame, the right edge the source.
    auto cell = browser().browserView()->cellForItemAtIndex(0);
    ASSERT_TRUE(cell);
    const NSRect frame = cell->imageFrame();
    auto toWindow = [&](double x) {
        // Converting to a null view gives window coordinates, which is what mouseMoved expects.
        // The height is the middle of the thumbnail, so only x changes between the moves.
        return browser().browserView()->convertPointToView({x, frame.origin.y + frame.size.height / 2}, nullptr);
    };
    item->mouseMoved(toWindow(frame.origin.x));
    EXPECT_FLOAT_EQ(item->transition(), 1);
    // Copied before the next move, because the identifier changes together with the transition.
    const std::string uid = item->imageUID();
    item->mouseMoved(toWindow(frame.origin.x + frame.size.width));
    EXPECT_FLOAT_EQ(item->transition(), 0);
    EXPECT_NE(item->imageUID(), uid) << "a new transition asks for a new thumbnail";
    // When the pointer leaves, the thumbnail goes back to fully graded, wherever the swipe had
    // stopped.
    item->mouseExited();
    EXPECT_FLOAT_EQ(item->transition(), 1);

    // Double-click and the context menu load the preset into the grading window.
    browser().cellWasDoubleClickedAtIndex(browser().browserView(), 0);
    ASSERT_TRUE(preview_.loaded);
    EXPECT_EQ(preview_.loadedName, "Warm");
    auto menu = item->contextMenu();
    ASSERT_EQ(menu->numberOfItems(), 1);
    EXPECT_EQ(menu->itemAtIndex(0)->title(), "Apply Preset 'Warm'");
}

// Answers the new-category sheet with the titles given, in turn; other sheets with their first button.
struct Sheets : appkit::script::Responder {
    std::vector<std::string> names, messages;
    // The text the sheet's field held when first shown, before this responder overwrote it.
    std::string proposed;
    int plainAlerts = 0;  // without the grading icon or the dark appearance
    // Records each dialog and its look, then picks a button. With the titles "Untitled" and
    // "Looks", the first sheet takes "Untitled", the notice that it exists gets the first button
    // because a title is left, and the sheet that follows takes "Looks". When the titles have run
    // out, both kinds of dialog get their second button, which ends the exchange.
    std::optional<NSModalResponse> answerAlert(NSAlert& alert) override {
        messages.push_back(alert.messageText());
        const auto& look = alert.window()->appearance();
        // A missing appearance counts as plain too, and it is tested before its name is read.
        if (alert.icon() != ComQuenlarFxCGRUtils::alertIcon() || !look || look->name() != NSAppearanceNameVibrantDark)
            ++plainAlerts;
        if (alert.messageText() == "Category Exists Already" && names.empty()) return NSAlertFirstButtonReturn + 1;
        if (alert.messageText() != "Create New Presets Category") return NSAlertFirstButtonReturn;
        if (names.empty()) return NSAlertFirstButtonReturn + 1;
        auto* field = dynamic_cast<NSTextField*>(alert.accessoryView().get());
        // Kept from the first sheet only, so a second round does not replace it.
        if (proposed.empty()) proposed = field->stringValue();
        field->setStringValue(names.front());
        // A title is used once; the next sheet gets the one after it.
        names.erase(names.begin());
        return NSAlertFirstButtonReturn;
    }
};

TEST_F(PresetsBrowser, CategoriesAndPresetsChangeWithUndoAndReachTheFile) {
    // Each user action is one turn of the run loop, and so one undo step.
    auto turn = [] { appkit::script::run(); };
    browser().show(false);
    auto* undo = browser().undoManager();
    ASSERT_TRUE(undo);
    const std::string untitled = "Untitled", warm = "Warm", cold = "Cold";
    ASSERT_TRUE(browser().addPresetWithEffect(gradedRoot(2), &warm, &untitled));
    EXPECT_FALSE(browser().isAcceptablePresetName(&warm, &untitled));
    EXPECT_TRUE(browser().isAcceptablePresetName(&cold, &untitled));
    EXPECT_EQ(undo->undoActionName(), "Add Preset 'Warm'");
    // Ends the undo step that holds the added preset, so the undo below reverts that alone.
    turn();
    undo->undo();
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::presetsForCategory(&untitled)->empty());
    undo->redo();
    EXPECT_EQ(ComQuenlarFxCGRStackPresets::presetsForCategory(&untitled)->size(), 1u);

    // A new category through the sheet: the proposal, a taken name refused, then a free one.
    auto sheets = std::make_shared<Sheets>();
    sheets->names = {"Untitled", "Looks"};
    appkit::script::setResponder(sheets);
    browser().addCategoryButton()->performClick(nullptr);
    turn();
    EXPECT_EQ(sheets->proposed, "New Category");
    // The middle message comes from the taken name, after which the sheet is offered again.
    EXPECT_EQ(sheets->messages, (std::vector<std::string>{"Create New Presets Category", "Category Exists Already",
                                                          "Create New Presets Category"}));
    // Categories are listed by name and not by age, so Looks comes before Untitled and takes row
    // 0. The renames below rely on that.
    EXPECT_EQ(browser().categories(), (std::vector<std::string>{"Looks", "Untitled"}));
    EXPECT_EQ(browser().selectedCategory(), "Looks");
    EXPECT_TRUE(browser().deleteCategoryButton()->isEnabled());

    // Renaming in the table; a taken name is refused with a sheet.
    browser().setObjectValue(browser().categoryTable(), fnd::Value("Untitled"), nullptr, 0);
    turn();
    EXPECT_EQ(sheets->messages.back(), "Category Exists Already");
    EXPECT_EQ(sheets->plainAlerts, 0) << "every dialog in the grading look";
    // Row 0 is still Looks because the refused rename changed nothing. The refusal adds no undo
    // step either, so the single undo below goes from Grades back to Looks.
    browser().setObjectValue(browser().categoryTable(), fnd::Value("Grades"), nullptr, 0);
    turn();
    EXPECT_EQ(browser().categories(), (std::vector<std::string>{"Grades", "Untitled"}));
    undo->undo();
    EXPECT_EQ(browser().categories(), (std::vector<std::string>{"Looks", "Untitled"}));

    // Deleting a category with presets, then undoing: the presets come back with it.
    browser().selectCategory("Untitled");
    browser().deleteCategoryButton()->performClick(nullptr);
    turn();
    EXPECT_EQ(browser().categories(), (std::vector<std::string>{"Looks"}));
    EXPECT_EQ(undo->undoActionName(), "Delete category 'Untitled'");
    undo->undo();
    ASSERT_EQ(browser().categories(), (std::vector<std::string>{"Looks", "Untitled"}));
    auto back = ComQuenlarFxCGRStackPresets::presetsForCategory(&untitled);
    // The null check comes first, as a missing category gives no dictionary to count in.
    ASSERT_TRUE(back && back->count("Warm"));
    // The last category cannot go.
    const std::string looks = "Looks";
    // Removes Looks for good, as nothing below undoes it, and leaves Untitled as the only
    // category.
    browser().doDeleteCategory(&looks);
    turn();
    // The count runs for the whole process, so the test compares it with its value just before the
    // call.
    const int beeps = NSApp()->beepCount();
    browser().deleteCategory();
    EXPECT_EQ(NSApp()->beepCount(), beeps + 1);

    // Deleting the selected presets with the delete key, and undoing it.
    browser().selectCategory("Untitled");
    browser().browserView()->setSelectionIndexes(NSIndexSet{0}, false);
    // The selection was set from code, so the change is reported to the browser by hand before the
    // button's state is checked.
    browser().imageBrowserSelectionDidChange(browser().browserView());
    EXPECT_TRUE(browser().deletePresetsButton()->isEnabled());
    auto del = NSEvent::keyEventWithType(NSEventType(10), {0, 0}, NSEventModifierFlags(0), 0, 0, nullptr, "\x7f",
                                         "\x7f", false, 51);
    // The event goes straight to the browser's key handler and does not pass through the window or
    // the first responder.
    browser().browserKeyDown(*del);
    turn();
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::presetsForCategory(&untitled)->empty());
    undo->undo();
    EXPECT_EQ(ComQuenlarFxCGRStackPresets::presetsForCategory(&untitled)->size(), 1u);

    // The preferences file holds the categories, read by Python's plistlib.
    auto dump = gradingtest::run("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                 "print(sorted(d['stackPresets']['categories'].keys()))\" '" +
                                 ComQuenlarFxCGRUserDefaults::userDefaultsPresetsFilePath() + "'");
    ASSERT_TRUE(dump);
    // Looks was deleted without an undo, so Untitled alone is left. A reader outside this code
    // base confirms that the file is a valid property list, and print adds the newline.
    EXPECT_EQ(*dump, "['Untitled']\n");
}

TEST_F(PresetsBrowser, ThePanelFollowsTheGradingWindow) {
    auto& nc = fnd::NotificationCenter::defaultCenter();
    browser().show(false);
    // Closing the grading window hides the panel but does not count as the user closing it, so the
    // next didShow brings it back.
    nc.postNotificationName("com.quenlar.cgr.window.willClose");
    EXPECT_FALSE(browser().isVisible());
    nc.postNotificationName("com.quenlar.cgr.window.didShow");
    EXPECT_TRUE(browser().isVisible()) << "still open for the user: it comes back";
    // A new client's frame becomes the preview half a second later.
    fnd::RunLoop::main().useManualClock(0);
    nc.postNotificationName("com.quenlar.cgr.controller.clientAttached");
    // Nothing is fetched at the moment a client attaches; the preview appears once the clock has
    // passed the half second, here by going to 0.6.
    EXPECT_FALSE(browser().previewSourceImage());
    fnd::RunLoop::main().advance(0.6);
    EXPECT_TRUE(browser().previewSourceImage());
    // The checks above do not return on failure, so the real clock is restored either way.
    fnd::RunLoop::main().useRealClock();
    // An explicit hide is remembered as the user's choice, unlike the one that follows from the
    // window closing.
    browser().hide();
    nc.postNotificationName("com.quenlar.cgr.window.didShow");
    EXPECT_FALSE(browser().isVisible()) << "closed by the user: it stays closed";
}

TEST_F(PresetsBrowser, WidePreviewsAreHalvedAndTheEmptyLabelFollows) {
    preview_.width = 2100;
    preview_.height = 1050;
    // The frame is halved twice: 2100 × 1050 becomes 1050 × 525 and then 525 × 262, where the odd
    // height loses its half pixel.
    browser().updatePreviews();
    ASSERT_TRUE(browser().previewSourceImage());
    EXPECT_EQ(browser().previewSourceImage()->extent().size.width, 525);
    EXPECT_EQ(browser().previewSourceImage()->extent().size.height, 262);
    // The ratio comes from the reduced size, so it is about 2.004 and not the 2 of the original
    // frame.
    EXPECT_NEAR(browser().browserView()->imageAspectRatio(), 525.0 / 262, 1e-9);
    const double h = browser().browserView()->cellSize().height;
    // For a wide preview the spacing is negative. A cell height of 100 gives (49.9 - 100) × 0.5,
    // about -25, which draws the rows closer together by part of the height the thumbnails leave
    // unused.
    EXPECT_NEAR(browser().browserView()->intercellSpacing().height, (h / (525.0 / 262) - h) * 0.5, 1e-3);
    // The label is brought up to date when the view draws, so a draw comes before each of the two
    // checks.
    browser().browserView()->drawRect(browser().browserView()->bounds());
    EXPECT_FALSE(browser().browserView()->noPresetsLabel()->hidden) << "an empty category shows the label";
    const std::string untitled = "Untitled", warm = "Warm";
    browser().addPresetWithEffect(gradedRoot(2), &warm, &untitled);
    browser().browserView()->drawRect(browser().browserView()->bounds());
    EXPECT_TRUE(browser().browserView()->noPresetsLabel()->hidden);
}

// The panel comes from its interface file: the split view, the categories table and its cell are the
// browser's own kinds, the panel floats in the grading look.
TEST_F(PresetsBrowser, ThePanelIsBuiltFromItsInterfaceFile) {
    ASSERT_TRUE(NSNib::hasBuilder("CGRPresetsBrowser"));
    // Stops the test here if the panel was not built, as the lines below use these objects without
    // checking them.
    ASSERT_TRUE(browser().window() && browser().splitView() && browser().categoryTable());
    EXPECT_EQ(browser().window()->level(), NSFloatingWindowLevel);
    ASSERT_TRUE(browser().window()->appearance());
    EXPECT_EQ(browser().window()->appearance()->name(), NSAppearanceNameVibrantDark);
    EXPECT_EQ(browser().reloadPreviewSourceImageButton()->title(), "\u27F2");
    const auto* column = browser().categoryTable()->tableColumnWithIdentifier("categoryName");
    ASSERT_TRUE(column);
    // The cast succeeds only if the column was given the browser's own cell class, not a standard
    // text cell.
    auto cell = std::dynamic_pointer_cast<ComQuenlarFxCGRPresetsBrowserTextFieldCell>(column->dataCell());
    ASSERT_TRUE(cell);
    // In AppKit a null highlight colour tells the cell not to draw its own highlight, which leaves
    // the selection to the table.
    EXPECT_FALSE(cell->highlightColorWithFrame({}, browser().categoryTable()));
    // With this, the click that activates the panel also selects a category; otherwise it would
    // take a second click.
    EXPECT_TRUE(browser().categoryTable()->acceptsFirstMouse(nullptr));
    EXPECT_EQ(browser().categoryTable()->superview(), browser().splitView());
    EXPECT_EQ(browser().browserView()->superview(), browser().splitView());
    // The zoom slider drives the thumbnails' zoom, kept in the settings.
    browser().show(false);
    NSSlider* slider = browser().browserItemScaleSlider();
    // Clicks 80 percent of the way along the slider. The exact value depends on the knob and
    // track, so the checks compare the zoom and the stored setting with the slider's own value and
    // only require it to exceed 0.6.
    appkit::script::click(slider, {slider->bounds().width() * 0.8, slider->bounds().midY()});
    appkit::script::run();
    EXPECT_NEAR(browser().browserView()->zoomValue(), slider->doubleValue(), 1e-9);
    EXPECT_GT(slider->doubleValue(), 0.6);
    EXPECT_NEAR(ComQuenlarFxCGRStackPresets::settings()["presetItemScale"].doubleValue(), slider->doubleValue(), 1e-6);
}

// The divider between the categories and the thumbnails stays at 200 points, dragged or resized.
TEST_F(PresetsBrowser, TheDividerStaysAt200Points) {
    browser().show(false);
    auto* split = browser().splitView();
    NSView* table = browser().categoryTable();
    EXPECT_EQ(split->positionOfDivider(0), 200);
    const NSRect divider = split->dividerRect(0);
    // Pulls the divider 120 points to the right, which would put it at 320 if it could move.
    appkit::script::drag(split, {divider.midX(), divider.midY()}, {divider.midX() + 120, divider.midY()});
    appkit::script::run();
    EXPECT_EQ(split->positionOfDivider(0), 200);
    EXPECT_EQ(table->frame().width(), 200);
    // The frame is a copy, so widening it has no effect until setFrame is called.
    NSRect frame = browser().window()->frame();
    frame.size.width += 240;
    browser().window()->setFrame(frame, true);
    appkit::script::run();
    EXPECT_EQ(split->positionOfDivider(0), 200);
    EXPECT_EQ(table->frame().width(), 200);
    EXPECT_GT(browser().browserView()->frame().width(), 519) << "the thumbnails take the new width";
}

// Clicking a category selects it in the grading blue while the table has the keyboard, grey when the
// thumbnails have it; a double-click and typing renames the category as one undo step.
TEST_F(PresetsBrowser, CategoriesAreSelectedAndRenamedWithTheMouseAndKeys) {
    // Added beside the Untitled of SetUp. In name order Looks is row 0 and Untitled row 1, which
    // the clicks below depend on.
    const std::string looks = "Looks";
    browser().doCreateNewCategory(&looks);
    browser().show(false);
    auto* table = browser().categoryTable();
    const NSRect row1 = table->rectOfRow(1);
    appkit::script::click(table, {row1.midX(), row1.midY()});
    appkit::script::run();
    EXPECT_EQ(browser().selectedCategory(), "Untitled");
    // The click must also give the table the keyboard, because the highlight colour tested next
    // depends on it.
    ASSERT_EQ(browser().window()->firstResponder(), table);
    auto near = [](std::array<std::uint8_t, 4> px, double r, double g, double b) {
        // Allows 3 steps of 255 for rounding. A red of 0.22 is 56.1, so 54 to 59 pass.
        return std::abs(px[0] - r * 255) <= 3 && std::abs(px[1] - g * 255) <= 3 && std::abs(px[2] - b * 255) <= 3;
    };
    // A point of the row clear of its text.
    const NSPoint blank{row1.maxX() - 6, row1.midY()};
    auto px = appkit::script::pixelAt(table, blank);
    EXPECT_TRUE(near(px, 0.22, 0.25, 0.51)) << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);
    const NSRect row0 = table->rectOfRow(0);
    // The unselected row is sampled at the same offset, which shows that the blue belongs to the
    // selection and not to the table's background.
    EXPECT_FALSE(near(appkit::script::pixelAt(table, {row0.maxX() - 6, row0.midY()}), 0.22, 0.25, 0.51));
    browser().window()->makeFirstResponder(browser().browserView());
    // The selection has not changed; only the keyboard focus moved, so the same point must now be
    // grey.
    px = appkit::script::pixelAt(table, blank);
    EXPECT_TRUE(near(px, 0.31, 0.31, 0.31)) << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);

    // Renaming: double-click, replace the text, Return.
    appkit::script::doubleClick(table, {row1.midX(), row1.midY()});
    appkit::script::run();
    ASSERT_EQ(table->editedRow(), 1);
    // Command-A selects the old name, so the typed text replaces it and is not added to it. The
    // carriage return at the end commits the edit.
    appkit::script::keyDown("a", NSEventModifierFlagCommand);
    appkit::script::typeText("Grades\r");
    appkit::script::run();
    // Grades sorts before Looks, so the renamed category moves from row 1 to row 0.
    EXPECT_EQ(browser().categories(), (std::vector<std::string>{"Grades", "Looks"}));
    EXPECT_EQ(browser().undoManager()->undoActionName(), "Change Catergory Name to 'Grades'");
    // One undo restores the old name whole, not letter by letter, and the list returns to its
    // earlier order.
    browser().undoManager()->undo();
    EXPECT_EQ(browser().categories(), (std::vector<std::string>{"Looks", "Untitled"}));
}

}  // namespace
