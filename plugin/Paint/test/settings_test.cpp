// Settings views of layers, strokes, brushes and brush kinds, used through their controls in a window:
// each control shows its property, an edit is one named undo step, and previews redraw.
#include <cmath>

#include "appkit/AppKitScript.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "paint/DBXBlending.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXMotionTracker.h"
#include "paint/DBXSettings.h"
#include "paint/DBXViewerImageView.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// Fixture for tests that drive settings views like a user. A test adds an item to the root, puts
// its settings view in the window with present(), queues scripted events and lets userStep()
// deliver them as one undo group. It then compares three things: the property on the item, what
// the control shows, and the name on top of host.undo. Queuing an event changes nothing until the
// script runs, so checks belong after userStep().
class SettingsTest : public PaintTest {
protected:
    void SetUp() override {
        // The base fixture comes first, because root, host and controller are used by what
        // follows. The event script is process-wide state, so it is reset here and again in
        // TearDown() to keep one test's events out of the next.
        PaintTest::SetUp();
        registerBrushDocumentClasses();
        appkit::script::reset();
        // The height of 500 is repeated in present(), which computes positions from it; the two
        // must change together.
        window = std::make_shared<NSWindow>(NSMakeRect(100, 100, 400, 500), NSWindowStyleMaskTitled);
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        appkit::script::reset();
        PaintTest::TearDown();
    }
    // Shows the view in the window, top left.
    void present(NSView* view) {
        // A failed ASSERT in a helper leaves only the helper, not the test that called it. Tests
        // therefore check pointers they depend on themselves.
        ASSERT_NE(view, nullptr);
        for (const NSView::Ref& v : window->contentView()->subviews()) v->removeFromSuperview();
        // View coordinates grow upwards from the bottom left, so the origin is the window height
        // less the view's height: a view 180 high goes to y = 320 and its top edge meets the top
        // of the content.
        view->setFrameOrigin({0, 500 - view->frame().size.height});
        window->contentView()->addSubview(view->shared());
    }
    // The user's events as one undo group.
    void userStep() {
        // Delivers everything queued since the last run inside one step(). A gesture made of
        // several events has to be queued completely before this call, or it would be split over
        // two undo groups.
        step([] { appkit::script::run(); });
    }
    // Clicks a slider at a fraction of its width and runs the event as one undo step. The
    // resulting value is only near that fraction of the range, so callers compare with a
    // tolerance.
    void clickSlider(NSSlider* s, double fraction) {
        ASSERT_NE(s, nullptr);
        const NSRect b = s->bounds();
        // The width less one keeps fraction 1 inside the control: with a width of 101, 0.25 gives
        // x = 25 and 1 gives x = 100, while 101 would already lie outside.
        appkit::script::click(s, {b.origin.x + std::clamp(fraction, 0.0, 1.0) * (b.size.width - 1), b.size.height / 2});
        userStep();
    }
    // The click puts the field into editing, the text replaces what it showed ("20" over "8.0"
    // must give 20) and Return commits it. All three are queued before the one run, so the edit is
    // a single undo step.
    void typeInto(NSTextField* f, const std::string& text) {
        ASSERT_NE(f, nullptr);
        appkit::script::click(f, {5, 5});
        appkit::script::typeText(text);
        appkit::script::pressKey(NSCarriageReturnCharacter);
        userStep();
    }
    // Appends an effect in a step of its own. A later undo() then takes back just the edit under
    // test and leaves the effect in the layer.
    std::shared_ptr<ComQuenlarFxDBXEffect> addEffect(const std::shared_ptr<ComQuenlarFxDBXEffect>& e, const DBXLayerPtr& layer) {
        DBXNodeArray one{e};
        step([&] { layer->appendChildren(&one); });
        return e;
    }
    // Finds a control by its outlet name in the item's settings. Gives null when the item has no
    // settings binding, so the tests ask for the settings view before they look up controls.
    template <class T>
    T* control(ComQuenlarFxDBXNode& n, const std::string& outlet) {
        return n.settingsBinding() ? n.settingsBinding()->outletAs<T>(outlet) : nullptr;
    }
    std::shared_ptr<NSWindow> window;
};

TEST_F(SettingsTest, LayerBlendPopUpNamesTheInheritedModeAndChoosesAModeAsOneUndoStep) {
    DBXLayerPtr layer = addLayer("L");
    present(layer->compoundSettingsView());
    auto* popUp = control<NSPopUpButton>(*layer, "blendModePopUp");
    ASSERT_NE(popUp, nullptr);
    // present() only places the view in the window, so the test makes this call itself before it
    // reads the inherited mode's name from the pop-up.
    layer->willPresentSettingsView();
    const std::string zero = ComQuenlarFxDBXBlending::nameForBlendMode(0).value_or("?");
    const std::string behind = ComQuenlarFxDBXBlending::nameForBlendMode(root->getBlendMode()).value_or("?");
    // Tag 0 means that the layer takes the mode of what lies behind it, here the root. With the
    // names A for mode 0 and B for the root's mode, the item must read "A (B)".
    EXPECT_EQ(popUp->itemAtIndex(popUp->indexOfItemWithTag(0))->title(), zero + " (" + behind + ")");
    EXPECT_EQ(popUp->selectedTag(), 0);

    // Pick the item two below the inherited one (past the separator).
    const NSInteger pick = popUp->indexOfItemWithTag(0) + 2;
    const NSInteger tag = popUp->itemAtIndex(pick)->tag();
    // With tag 0 the choice would leave the blend mode as it was, and the checks below could not
    // tell a working pop-up from a dead one.
    ASSERT_NE(tag, 0);
    // The click opens the menu and the release over the item chooses it. Both are queued before
    // userStep(), because the open menu takes its events from the same script while the run is
    // still going on.
    appkit::script::click(popUp, {10, 10});
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseUp, appkit::script::popUpItemLocation(popUp, pick));
    userStep();
    EXPECT_EQ(layer->blendMode(), tag);
    EXPECT_EQ(host.undo.undoActionName(), "change Blend Mode");
    host.undo.undo();
    // Time on the main run loop lets a refresh deferred to it happen before the pop-up is read.
    fnd::RunLoop::main().advance(0.2);
    EXPECT_EQ(layer->blendMode(), 0);
    EXPECT_EQ(popUp->selectedTag(), 0);
}

TEST_F(SettingsTest, StrokeRangeSlidersDragTheOtherEndAlongAndShowWholePercentages) {
    DBXLayerPtr layer = addLayer("L");
    auto path = ComQuenlarFxDBXFreeDrawPath::initWithPoints({{0, 0}, {100, 0}}, nullptr, nullptr);
    auto effect = addEffect(ComQuenlarFxDBXBlurEffect::initWithBrush(ComQuenlarFxDBXRadialGradientBrush::getDefault(), path), layer);
    present(path->compoundSettingsView());
    // The untouched stroke runs to its end: a stop of 1 is shown as "100".
    EXPECT_EQ(control<NSTextField>(*path, "pathStopField")->stringValue(), "100");

    // Start pushed to the end carries the stop with it; both come back in one undo.
    clickSlider(control<NSSlider>(*path, "pathStopSlider"), 0.25);
    // The click gives only about 0.25, so the exact value is kept here; the undo further down has
    // to restore precisely this number.
    const double stop = path->pathStop();
    EXPECT_NEAR(stop, 0.25, 0.05);
    // The start moves to about 0.75, past the stop at about 0.25, so the stop has to follow. It
    // must equal the start exactly, not just lie near it, and both fields must show the same text.
    clickSlider(control<NSSlider>(*path, "pathStartSlider"), 0.75);
    EXPECT_NEAR(path->pathStart(), 0.75, 0.05);
    EXPECT_EQ(path->pathStop(), path->pathStart());
    EXPECT_EQ(control<NSTextField>(*path, "pathStartField")->stringValue(), control<NSTextField>(*path, "pathStopField")->stringValue());
    EXPECT_EQ(host.undo.undoActionName(), "change Path Start");
    host.undo.undo();
    fnd::RunLoop::main().advance(0.2);
    EXPECT_NEAR(path->pathStart(), 0, 1e-9);
    EXPECT_DOUBLE_EQ(path->pathStop(), stop);
    EXPECT_EQ(control<NSTextField>(*path, "pathStartField")->stringValue(), "0");
}

TEST_F(SettingsTest, BrushSettingsShowTheirReadOutsEditAndRedrawThePreview) {
    auto brush = std::make_shared<ComQuenlarFxDBXRadialGradientBrush>();
    brush->setSoftness(0.25);
    // The aspect ratio is stored as a base 10 logarithm and shown as the plain ratio: log10(2),
    // about 0.301, reads "2.00". Softness is a fraction shown in percent, so 0.25 reads "25".
    brush->setAspectRatio(std::log10(2.0));
    // This brush sits in no effect, so it gets its owner directly; its edits are expected in
    // host.undo below.
    brush->setOwner(root);
    present(brush->settingsView());
    EXPECT_EQ(brush->settingsView(), brush->settingsView());  // made once
    EXPECT_EQ(control<NSTextField>(*brush, "sizeField")->stringValue(), "8.0");
    EXPECT_EQ(control<NSTextField>(*brush, "softnessField")->stringValue(), "25");
    EXPECT_EQ(control<NSTextField>(*brush, "aspectRatioField")->stringValue(), "2.00");

    auto* preview = control<ComQuenlarFxDBXBrushPreview>(*brush, "brushPreview");
    ASSERT_NE(preview, nullptr);
    // The width of the white dab across the preview's middle row.
    auto lit = [&] {
        auto rep = appkit::script::renderView(preview);
        int n = 0;
        for (int x = 4; x < rep->pixelsWide() - 4; ++x) n += rep->colorAtX(x, rep->pixelsHigh() / 2)->redComponent() > 0.8;
        return n;
    };
    const int before = lit();
    EXPECT_GT(before, 4);

    typeInto(control<NSTextField>(*brush, "sizeField"), "20");
    EXPECT_DOUBLE_EQ(brush->size(), 20);
    EXPECT_EQ(host.undo.undoActionName(), "change Brush Size");
    EXPECT_NEAR(control<NSSlider>(*brush, "sizeSlider")->doubleValue(), 20, 1e-9);
    // The size goes from 8 to 20, a factor of 2.5, so the dab must become more than twice as wide;
    // the margin allows for its soft edge.
    EXPECT_GT(lit(), 2 * before);

    // A lower maximum clamps the size without an undo step and the controls follow.
    const std::size_t undos = host.undo.undoCount();
    // Called outside a step and followed by no run loop time: the size of 20 must drop to 12 at
    // once, and the slider and field with it.
    brush->setMaxSize(12);
    EXPECT_DOUBLE_EQ(brush->size(), 12);
    EXPECT_EQ(host.undo.undoCount(), undos);
    EXPECT_EQ(control<NSSlider>(*brush, "sizeSlider")->maxValue(), 12);
    EXPECT_EQ(control<NSTextField>(*brush, "sizeField")->stringValue(), "12.0");
}

// Each kind's value slider, at its far end, stores the range's maximum under its own undo name.
TEST_F(SettingsTest, EveryKindsSliderIsOneNamedUndoStep) {
    // One row for each kind. The key serves twice, as the property's name for valueForKey() and,
    // with "Slider" added, as the outlet's name: "sat" finds "satSlider". The undo name is listed
    // separately because it need not match the key, as with smearStrength and "change Smear
    // Range".
    struct Case {
        std::function<std::shared_ptr<ComQuenlarFxDBXEffect>(DBXBrushPtr)> make;
        const char* key;
        double max;
        const char* undo;
    } cases[] = {
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXBlurEffect::initWithBrush(b, nullptr); }, "blurRange", 32, "change Blur Range"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXSharpenEffect::initWithBrush(b, nullptr); }, "sharpenStrength", 10, "change Sharpen Strength"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXEraseEffect::initWithBrush(b, nullptr); }, "eraseStrength", 1, "change Erase Strength"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXSmearEffect::initWithBrush(b, nullptr); }, "smearStrength", 20, "change Smear Range"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXHealEffect::initWithBrush(b, nullptr); }, "smoothRange", 32, "change Smooth Range"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXNoiseEffect::initWithBrush(b, nullptr); }, "spatialScale", 1, "change Noise Spatial Scale"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXColorChangeEffect::initWithBrush(b, nullptr); }, "sat", 4, "change Saturation"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXWarpEffect::initWithBrush(b, nullptr); }, "warpDirection", 180, "change Warp Direction"},
        {[](DBXBrushPtr b) { return ComQuenlarFxDBXColorEffect::initWithBrush(b, nullptr); }, "brushAlpha", 1, "change Brush Alpha"},
    };
    DBXLayerPtr layer = addLayer("L");
    for (const Case& c : cases) {
        // Names the kind in a failure message, since the same checks run for each row.
        SCOPED_TRACE(c.key);
        auto brush = std::make_shared<ComQuenlarFxDBXRadialGradientBrush>();
        auto effect = addEffect(c.make(brush), layer);
        present(effect->compoundSettingsView());
        // The brush's own settings sit in the kind's settings.
        NSView* brushView = brush->settingsView();
        ASSERT_NE(brushView, nullptr);
        EXPECT_EQ(brushView->superview(), control<NSView>(*effect, "brushSettingsContainer"));
        auto* slider = control<NSSlider>(*effect, std::string(c.key) + "Slider");
        ASSERT_NE(slider, nullptr);
        clickSlider(slider, 0.8);
        const double lo = slider->minValue();
        // The click lies at 0.8 of the range and may miss by 6 percent of it. For blurRange with a
        // minimum of 0 that means 0.8 * 32 = 25.6, give or take 1.92. The minimum comes from the
        // slider and the maximum from the table, so a wrong upper limit shows up here.
        EXPECT_NEAR(effect->valueForKey(c.key).doubleValue(), lo + 0.8 * (c.max - lo), (c.max - lo) * 0.06);
        // The property must hold the slider's own value without rounding.
        EXPECT_DOUBLE_EQ(effect->valueForKey(c.key).doubleValue(), slider->doubleValue());
        EXPECT_EQ(host.undo.undoActionName(), c.undo);
        const double before = effect->valueForKey(c.key).doubleValue();
        host.undo.undo();
        fnd::RunLoop::main().advance(0.2);
        // The kinds' starting values are not listed, so the undo is checked by the value leaving
        // the edited one and by the slider agreeing with it.
        EXPECT_NE(effect->valueForKey(c.key).doubleValue(), before);
        EXPECT_DOUBLE_EQ(slider->doubleValue(), effect->valueForKey(c.key).doubleValue());
    }
}

TEST_F(SettingsTest, CloneOffsetShowsWhereTheSourceLiesAndShrinkExpandStrengthsArePercentages) {
    DBXLayerPtr layer = addLayer("L");
    auto brush = std::make_shared<ComQuenlarFxDBXRadialGradientBrush>();
    auto clone = std::static_pointer_cast<ComQuenlarFxDBXCloneEffect>(addEffect(ComQuenlarFxDBXCloneEffect::initWithBrush(brush, nullptr), layer));
    present(clone->compoundSettingsView());
    // The fields show the offset with its sign turned round: the stored x of 50 reads "-50.0". In
    // the same way the left end of the y slider, shown as -32, stores +32 below.
    EXPECT_EQ(control<NSTextField>(*clone, "cloneOffsetXField")->stringValue(), "-50.0");
    clickSlider(control<NSSlider>(*clone, "cloneOffsetYSlider"), 0.0);  // -32 shown
    EXPECT_NEAR(clone->cloneOffset.y, 32, 0.5);
    // Both axes share one property and one undo name, so moving y must leave x alone.
    EXPECT_DOUBLE_EQ(clone->cloneOffset.x, 50);
    EXPECT_EQ(host.undo.undoActionName(), "change Clone Offset");

    auto shrink = std::static_pointer_cast<ComQuenlarFxDBXShrinkExpandEffect>(
        addEffect(ComQuenlarFxDBXShrinkExpandEffect::initWithBrush(std::make_shared<ComQuenlarFxDBXRadialGradientBrush>(), nullptr), layer));
    present(shrink->compoundSettingsView());
    // This control combines a slider and a text field; the click has to go to the inner slider.
    auto* strength = control<ComQuenlarFxDBXParamSlider>(*shrink, "overallStrengthParam");
    ASSERT_NE(strength, nullptr);
    EXPECT_EQ(strength->valueField()->stringValue(), "50%");
    clickSlider(strength->slider(), 1.0);
    EXPECT_NEAR(shrink->overallStrength, 1.0, 0.01);
    EXPECT_EQ(host.undo.undoActionName(), "change Overall Strength");
    auto* mode = control<NSPopUpButton>(*shrink, "modePopUp");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->selectedTag(), 1);
}

// The viewer's eyedropper as the effects see it: the client is kept until the pick ends.
struct PickingController : TestController {
    // Only keeps the client and picks nothing. The test plays the eyedropper itself by calling
    // colorPickingDidFinish() on the stored client; a second pick replaces the first client.
    void startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> c) override { client = std::move(c); }
    std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client;
};

TEST_F(SettingsTest, EyedroppersPickColoursAsUndoStepsAndTheSwatchShowsTheChange) {
    PickingController picking;
    root->setController(&picking);
    DBXLayerPtr layer = addLayer("L");
    auto colour = std::static_pointer_cast<ComQuenlarFxDBXColorEffect>(
        addEffect(ComQuenlarFxDBXColorEffect::initWithBrush(std::make_shared<ComQuenlarFxDBXRadialGradientBrush>(), nullptr), layer));
    present(colour->compoundSettingsView());
    auto* pick = control<NSButton>(*colour, "brushColorPickButton");
    ASSERT_NE(pick, nullptr);
    appkit::script::click(pick, {5, 5});
    userStep();
    ASSERT_NE(picking.client, nullptr);
    EXPECT_EQ(pick->state(), NSControlStateValueOn);
    ComQuenlarFxDBXColorPicker picker;
    picker.setColor(NSColor::blueColor());
    // Finishing the pick is a direct call, not a scripted event, so it needs its own step() to
    // become an undo group.
    step([&] { picking.client->colorPickingDidFinish(picker); });
    EXPECT_EQ(colour->brushColor->blueComponent(), 1);
    EXPECT_EQ(colour->brushColor->redComponent(), 0);
    EXPECT_EQ(host.undo.undoActionName(), "change Brush Color");
    EXPECT_EQ(pick->state(), NSControlStateValueOff);
    EXPECT_EQ(control<NSColorWell>(*colour, "brushColorWell")->color()->blueComponent(), 1);

    auto change = std::static_pointer_cast<ComQuenlarFxDBXColorChangeEffect>(
        addEffect(ComQuenlarFxDBXColorChangeEffect::initWithBrush(std::make_shared<ComQuenlarFxDBXRadialGradientBrush>(), nullptr), layer));
    present(change->compoundSettingsView());
    ComQuenlarFxDBXColorChangePreview* swatch = change->swatch();
    ASSERT_NE(swatch, nullptr);
    // Samples the swatch at a quarter and at three quarters of its width, halfway up: first the
    // source colour, then the changed one.
    auto halves = [&] {
        const NSRect b = swatch->bounds();
        return std::pair{appkit::script::pixelAt(swatch, {b.size.width * 0.25, b.size.height / 2}),
                         appkit::script::pixelAt(swatch, {b.size.width * 0.75, b.size.height / 2})};
    };
    auto [src, dst] = halves();
    EXPECT_EQ(src, dst);  // no change yet
    // The swatch itself starts a pick when clicked and stays highlighted until it ends. The click
    // also puts a new client into the controller, which the next step uses.
    appkit::script::click(swatch, {10, 10});
    userStep();
    EXPECT_TRUE(swatch->isHighlighted());
    picker.setColor(NSColor::colorWithCalibratedRed(0.8, 0.3, 0.2, 1));
    step([&] { picking.client->colorPickingDidFinish(picker); });
    EXPECT_FALSE(swatch->isHighlighted());
    EXPECT_EQ(host.undo.undoActionName(), "change Preview Color");
    clickSlider(control<NSSlider>(*change, "hueSlider"), 0.75);
    std::tie(src, dst) = halves();
    // The picked colour has red 0.8 and blue 0.2, about 204 and 51 in bytes. A gap above 60
    // recognises it even if drawing shifts the values. The hue slider must change the right half
    // and leave this one reddish.
    EXPECT_GT(src[0], src[2] + 60);  // the picked reddish colour
    EXPECT_NE(src, dst);
    // The picking controller is local to this test while root lives on into TearDown(), so root
    // must not keep pointing at it.
    root->setController(&controller);
}

// A layer kind with the trackable layer's settings file: the blend mode and a place for its tracker.
struct TrackedLayer : ComQuenlarFxDBXLayer {
    // Picks the settings file by name while the class stays a plain layer, so the file's controls
    // can be checked without a tracker.
    std::string settingsNibName() const override { return "DBXTrackableLayerSettings"; }
};

TEST_F(SettingsTest, TrackableLayerSettingsHoldTheBlendModeAndAPlaceForTheTracker) {
    auto layer = std::make_shared<TrackedLayer>();
    ASSERT_NE(layer->compoundSettingsView(), nullptr);
    auto* popUp = control<NSPopUpButton>(*layer, "blendModePopUp");
    ASSERT_NE(popUp, nullptr);
    EXPECT_GT(popUp->numberOfItems(), 10);
    EXPECT_NE(control<NSView>(*layer, "trackerContainer"), nullptr);

    // A trackable layer shows its tracker's settings inside its own, every row still in view.
    DBXLayerPtr tracked = ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(1);
    // A new default layer is expected to be a trackable one with a tracker; the cast gives null
    // otherwise and the assertion ends the test.
    auto trackable = std::dynamic_pointer_cast<ComQuenlarFxDBXTrackableLayer>(tracked);
    ASSERT_TRUE(trackable && trackable->tracker());
    NSView* whole = tracked->compoundSettingsView();
    ASSERT_NE(whole, nullptr);
    NSView* trackerView = trackable->tracker()->controllerView();
    ASSERT_NE(trackerView, nullptr);
    NSView* place = control<NSView>(*tracked, "trackerContainer");
    EXPECT_EQ(trackerView->superview(), place);
    // The place must be as tall as the tracker's view, and lie between 0 and the height of the
    // whole view. With y = 10 and a height of 150 it ends at 160, so the whole view must be at
    // least 160 high and the pop-up must start at 160 or above.
    EXPECT_GE(place->frame().size.height, trackerView->frame().size.height);
    EXPECT_LE(place->frame().origin.y + place->frame().size.height, whole->bounds().size.height);
    EXPECT_GE(place->frame().origin.y, 0);
    // The blend mode stays above the tracker.
    EXPECT_GE(control<NSPopUpButton>(*tracked, "blendModePopUp")->frame().origin.y, place->frame().origin.y + place->frame().size.height);
}

TEST_F(SettingsTest, ADisabledItemGreysItsSettingsOut) {
    DBXLayerPtr layer = addLayer("L");
    present(layer->compoundSettingsView());
    auto* popUp = control<NSPopUpButton>(*layer, "blendModePopUp");
    // The pop-up is fetched once and read after each change, so the existing control has to follow
    // the item without the view being presented again.
    step([&] { layer->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_FALSE(popUp->isEnabled());
    step([&] { layer->setValueForKey(fnd::Value(true), "enabled"); });
    EXPECT_TRUE(popUp->isEnabled());
}

// The brush library opens as a menu from a kind's brush preview: the library's view sits in the menu,
// takes the clicks and keys, and a brush added there is the effect's own.
TEST_F(SettingsTest, ThePreviewOpensTheLibraryAsAMenuForItsEffect) {
    usePrivateHome();
    DBXLayerPtr layer = addLayer("L");
    auto brush = std::make_shared<ComQuenlarFxDBXRadialGradientBrush>();
    // An unusual size marks this brush, so the stored entry can be recognised as coming from it.
    brush->setSize(33);
    auto effect = addEffect(ComQuenlarFxDBXBlurEffect::initWithBrush(brush, nullptr), layer);
    present(effect->compoundSettingsView());
    auto* preview = control<ComQuenlarFxDBXBrushPreview>(*brush, "brushPreview");
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(preview->brushManagerDelegate(), nullptr);
    ComQuenlarFxDBXBrushManager& library = ComQuenlarFxDBXBrushManager::sharedBrushManager();
    // The library is shared by the process and may already hold brushes, so the test counts
    // relative to this number.
    const std::size_t before = library.brushesInCategory(kDBXDefaultBrushCategory).size();
    NSWindow* menuWindow = nullptr;
    // An open menu keeps the run going until it closes, so the test can act inside it only from
    // this notification. The events queued here add an entry, name it, commit the name with Return
    // and close the menu with Escape; without the Escape the menu would stay open and run() would
    // not come back.
    auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(NSMenuDidBeginTrackingNotification, nullptr,
        [&](const fnd::Notification&) {
            // Has to be noted while the menu is open, because the library's view has no window
            // again once it closes. Afterwards the pointer is only compared, not followed.
            menuWindow = library.containerView()->window();
            appkit::script::click(library.addButton(), {10, 10});
            appkit::script::typeText("Wide");
            appkit::script::pressKey(NSCarriageReturnCharacter);
            appkit::script::pressKey(NSEscapeCharacter);
        });
    appkit::script::click(preview->button(), {6, 6});
    appkit::script::run();
    // The observer refers to local variables, so it is removed before the first assertion that
    // could leave the test.
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    ASSERT_NE(menuWindow, nullptr);
    EXPECT_NE(menuWindow, window.get());
    EXPECT_EQ(library.containerView()->window(), nullptr);
    EXPECT_EQ(library.delegate(), nullptr);  // forgotten once the menu closed
    const DBXBrushList& entries = library.brushesInCategory(kDBXDefaultBrushCategory);
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back()->title(), "Wide");
    auto stored = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(entries.back()->brush());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->size(), 33);
}

// The outline row's cells as an item keeps them: the title field, the mix pop-up whose one item carries
// the slider (a keyframe once the mix is animated), and the enabled check box.
TEST_F(SettingsTest, OutlineRowCellsEditTitleMixAndEnabling) {
    DBXLayerPtr layer = addLayer("Sky");
    auto row = std::make_shared<NSView>(NSMakeRect(0, 0, 300, 20));
    auto titleCell = std::make_shared<NSView>(NSMakeRect(0, 0, 150, 20));
    auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 150, 20));
    titleCell->addSubview(field);
    auto mixCell = std::make_shared<NSView>(NSMakeRect(160, 0, 60, 20));
    auto popUp = std::make_shared<NSPopUpButton>(NSMakeRect(0, 0, 60, 20));
    mixCell->addSubview(popUp);
    auto enabledCell = std::make_shared<NSView>(NSMakeRect(230, 0, 40, 20));
    // The check box is made without target or action. The click at the end can disable the layer
    // only if the layer connects the box when it receives the cell.
    auto box = NSButton::checkboxWithTitle("", nullptr, "");
    enabledCell->addSubview(box);
    for (const NSView::Ref& v : {titleCell, mixCell, enabledCell}) row->addSubview(v);
    // The item is given whole cells and finds the field, pop-up and check box inside them; from
    // then on it fills them and takes their edits.
    layer->setOutlineTitleCellView(titleCell);
    layer->setOutlineMixCellView(mixCell);
    layer->setOutlineEnabledCellView(enabledCell);
    present(row.get());
    EXPECT_EQ(field->stringValue(), "Sky");
    EXPECT_EQ(popUp->title(), "100 %");
    EXPECT_EQ(box->state(), NSControlStateValueOn);

    typeInto(field.get(), "Sea");
    EXPECT_EQ(layer->title(), "Sea");
    EXPECT_EQ(host.undo.undoActionName(), "change Title");

    // The pop-up's menu holds the slider and its keyframe buttons; a click on the slider sets the mix.
    NSView* carried = popUp->itemAtIndex(0)->view().get();
    ASSERT_NE(carried, nullptr);
    // The slider is found by tag 1 in the view the menu item carries. The cast gives null if that
    // tag belongs to another kind of view.
    auto* slider = dynamic_cast<NSSlider*>(carried->viewWithTag(1));
    ASSERT_NE(slider, nullptr);
    // Serves both openings of the menu below. It only queues its events and does not use
    // clickSlider(), whose userStep() would start a second step inside the running one.
    auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(NSMenuDidBeginTrackingNotification, nullptr,
        [&](const fnd::Notification&) {
            appkit::script::click(slider, {slider->bounds().size.width * 0.25, 10});
            appkit::script::pressKey(NSEscapeCharacter);
        });
    auto openAndSlide = [&] {
        appkit::script::click(popUp.get(), {10, 10});
        userStep();
    };
    openAndSlide();
    EXPECT_NEAR(layer->mix(), 0.25, 0.06);
    EXPECT_EQ(host.undo.undoActionName(), "change Blend Level");
    // The percentage is cut off, not rounded: a mix of 0.257 reads "25 %".
    EXPECT_EQ(popUp->title(), std::to_string(int(layer->mix() * 100)) + " %");

    // Animated: the slider keys the current time instead and the stored mix stays.
    step([&] { layer->addKeyFrameAtTime(atSample(10), "mix"); });
    const float stored = layer->mix();
    // The time moves away from the first keyframe at sample 10, so the next slide has to add a
    // second one and the count can show it.
    controller.now = atSample(20);
    openAndSlide();
    fnd::RunLoop::main().advance(0.2);
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    const std::string mix = "mix";
    EXPECT_EQ(layer->animationForKey(&mix, false)->keyframesCount(), 2);
    EXPECT_EQ(layer->mix(), stored);

    appkit::script::click(box.get(), {5, 5});
    userStep();
    EXPECT_FALSE(layer->isEnabled());
    // The undo name carries the item's current title, so it follows the renaming from "Sky" to
    // "Sea" above.
    EXPECT_EQ(host.undo.undoActionName(), "disable 'Sea'");
    EXPECT_FALSE(popUp->isEnabled());
    EXPECT_NEAR(field->textColor()->redComponent(), ComQuenlarFxDBXUtils::disabledControlColor()->redComponent(), 1e-9);
    EXPECT_FALSE(field->isEditable());
}

}  // namespace
