// The panels of Auto White Balance, Lows Mids Highs and Color LUT driven by queued events: each
// gesture one undo step with its name, the controls following the adjustment, and their pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "appkit/AppKitScript.h"
#include "appkit/NSButton.h"
#include "appkit/NSCursor.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "colorlut/LUTLibrary.h"
#include "composer/QCComposition.h"
#include "foundation/archive.h"
#include "foundation/boxed_value.h"
#include "grading/CGRAutoWhiteBalanceEffect.h"
#include "grading/CGRColorLUTEffect.h"
#include "grading/CGRLowsMidsHighsEffect.h"
#include "grading/CGRObject.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"
#include "grading/CGRSlider.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"
#include "osc/CGRController.h"
#include "panel_fixture.h"
#include "scripted_ui.h"

namespace {

namespace script = appkit::script;

// The owner as the grading parameter answers: a composition image of one flat colour as the frame.
struct FrameOwner : RecordingOwner {
    // With the grey-world rule these values give round gains: green over red is 0.4 / 0.2 = 2 and
    // green over blue is 0.4 / 0.1 = 4. Changing them changes the numbers the Auto White Balance
    // test expects.
    CGRColor flat = CGRColorMake(0.2f, 0.4f, 0.1f, 1);
    int width = 64, height = 48;
    // Counts the requests for an image, so a test can tell that the panel really asked its owner
    // for the frame.
    int frames = 0;
    fnd::Value getCurrentImageWithOptions(const fnd::Dictionary&) override {
        ++frames;
        std::vector<float> px;
        // The alpha written is a fixed 1, whatever alpha the flat colour carries.
        for (int i = 0; i < width * height; ++i) px.insert(px.end(), {flat.red, flat.green, flat.blue, 1.0f});
        return fnd::Value(std::static_pointer_cast<fnd::Object>(qc::QCImage::withPixels(width, height, px)));
    }
};

// Adds click, pop-up and text entry helpers to the shared panel fixture, with FrameOwner as the
// owner. The base class depends on the template parameter, so settle() has to be named with a
// using declaration before the helpers can call it unqualified.
template <class Effect>
class PanelTest : public AdjustmentPanelTest<Effect, FrameOwner> {
protected:
    using AdjustmentPanelTest<Effect, FrameOwner>::settle;
    // The point is in the view's own coordinates, so it has to be passed on together with the same
    // view, or converted first as the estimate button's position is.
    static NSPoint centre(NSView* v) { return {v->bounds().midX(), v->bounds().midY()}; }
    // Opens the pop-up with a click and clicks the item.
    static void choose(NSPopUpButton* popup, NSInteger index) {
        // The item's place is worked out before the click opens the menu. It is a screen position,
        // which is why the press and release on the item go through mouseAtScreen and not through
        // the pop-up's own coordinates.
        const NSPoint item = script::popUpItemLocation(popup, index);
        script::click(popup, centre(popup));
        script::mouseAtScreen(NSEventTypeLeftMouseDown, item);
        script::mouseAtScreen(NSEventTypeLeftMouseUp, item);
        settle();
    }
    static void type(NSTextField* field, const std::string& text) {
        // Setting the string from code does not send a field's action, so the action is sent by
        // hand to stand for the end of an edit. Without it the effect would not learn of the new
        // text.
        field->setStringValue(text);
        field->sendAction(field->action(), field->target());
        settle();
    }
};

// ---- Auto White Balance ---------------------------------------------------------------------------

using AutoWhiteBalancePanelTest = PanelTest<ComQuenlarFxCGRAutoWhiteBalanceEffect>;

// Walks through one session in order: choose a method, estimate, switch brightness on, set the
// strength, reset, undo. Later checks rest on the state that earlier gestures left, including the
// absolute undo counts at the start, so steps cannot be reordered freely.
TEST_F(AutoWhiteBalancePanelTest, MethodsEstimateBrightnessAndResetEachOneStep) {
    NSPopUpButton* method = effect->methodPopup();
    ASSERT_TRUE(method);
    EXPECT_EQ(method->itemTitles(),
              (std::vector<std::string>{"Pick White", "Scene Analysis", "XRite ColorChecker Passport Video"}));
    // choose() works by index while the effect stores a method number; here the tag and the index
    // of the item agree.
    EXPECT_EQ(method->itemAtIndex(2)->tag(), 2);
    EXPECT_EQ(effect->infoText()->stringValue(),
              "No balance info for this method\nPick/drag a color from the video that is assumed as white");
    EXPECT_TRUE(effect->estimateButton()->isHidden());
    EXPECT_FALSE(effect->autoAdjustBrightnessCheckbox()->isEnabled());
    EXPECT_FALSE(effect->strengthSlider()->isEnabled());
    EXPECT_FALSE(effect->resetButton()->isEnabled());
    EXPECT_EQ(effect->strengthSlider()->defaultValue(), 100);
    EXPECT_EQ(effect->strengthText()->stringValue(), "100");
    // The button's centre is converted to panel coordinates and read from the panel, so the same
    // pixel can be compared before and after the button appears. Reading it from the button itself
    // would not show whether the panel hides it.
    const NSPoint estimateAt = effect->estimateButton()->convertPointToView(centre(effect->estimateButton()), panel.get());
    const auto hidden = script::pixelAt(panel.get(), estimateAt);

    choose(method, 1);
    // Scene Analysis leaves the brightness adjustment off, unlike the chart method, which switches
    // it on when there is no calibration.
    EXPECT_EQ(effect->method(), 1u);
    EXPECT_FALSE(effect->autoAdjustBrightness());
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_EQ(owner.undo.undoActionName(), "change Auto White Balance Method");
    EXPECT_EQ(effect->infoText()->stringValue(), "No balance info for this method\nPlease press 'Estimate'");
    EXPECT_FALSE(effect->estimateButton()->isHidden());
    EXPECT_NE(script::pixelAt(panel.get(), estimateAt), hidden);  // the button is drawn now

    // Estimate: grey-world gains of the owner's composition frame (0.2, 0.4, 0.1) → (2, 1, 4).
    script::click(effect->estimateButton(), centre(effect->estimateButton()));
    settle();
    EXPECT_EQ(owner.undo.undoCount(), 2u);
    EXPECT_EQ(owner.undo.undoActionName(), "perform Auto White Balance");
    // The value is kept in a local variable because the dictionary pointer taken from it is used
    // over the next lines.
    const fnd::Value info = effect->whiteBalanceInfoForMethod(1);
    const fnd::Dictionary* gains = info.dictionary();
    ASSERT_TRUE(gains);
    EXPECT_NEAR(gains->at("redCoeff").doubleValue(), 2, 1e-6);
    EXPECT_NEAR(gains->at("blueCoeff").doubleValue(), 4, 1e-6);
    EXPECT_EQ(effect->infoText()->stringValue(), "");
    EXPECT_TRUE(effect->autoAdjustBrightnessCheckbox()->isEnabled());
    EXPECT_TRUE(effect->resetButton()->isEnabled());
    EXPECT_FALSE(effect->strengthSlider()->isEnabled());  // the checkbox is off

    script::click(effect->autoAdjustBrightnessCheckbox(), centre(effect->autoAdjustBrightnessCheckbox()));
    settle();
    EXPECT_TRUE(effect->autoAdjustBrightness());
    EXPECT_EQ(owner.undo.undoActionName(), "enable Auto Adjust Brightness");
    EXPECT_TRUE(effect->strengthSlider()->isEnabled());
    EXPECT_TRUE(effect->strengthText()->isEnabled());

    // A drag of the strength slider is one step; the field follows.
    ComQuenlarFxCGRSlider* slider = effect->strengthSlider();
    // Taken just before the drag, so the check is that four mouse moves add one step together,
    // however many steps came earlier.
    const std::size_t before = owner.undo.undoCount();
    // The press must land on the knob, so its place is asked from the slider for the current value
    // of 100 rather than written as a fixed number.
    const NSPoint knob{slider->positionFromValue(100), slider->bounds().midY()};
    script::drag(slider, knob, {knob.x - 80, knob.y}, 4);
    settle();
    // A loose bound is enough, as the exact value after 80 points to the left depends on the
    // slider's width.
    EXPECT_LT(effect->autoAdjustBrightnessStrength(), 90);
    EXPECT_EQ(owner.undo.undoCount(), before + 1);
    EXPECT_EQ(owner.undo.undoActionName(), "Change Auto Adjust Brightness Strength");
    // The field shows whole numbers: a strength of 63.6, say, has to read "64", since lround
    // rounds to the nearest integer.
    EXPECT_EQ(effect->strengthText()->stringValue(), std::to_string(std::lround(effect->autoAdjustBrightnessStrength())));
    // An exact strength is typed because the drag's result is not a round number, and the pixel
    // check below needs the weight 0.4.
    type(effect->strengthText(), "40");
    EXPECT_FLOAT_EQ(effect->autoAdjustBrightnessStrength(), 40);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 40);
    // Gains (2, 1, 4) at weight 0.4: s = 0.6·4 + 0.4, so the cast colour turns grey at 0.4/2.8·2.
    const CGRColor out = graded(*effect, owner.flat);
    // Each channel times its gain is 0.4 (0.2·2, 0.4·1, 0.1·4). Divided by s = 2.8 that gives
    // about 0.1429 for all three, so the result is grey as well as darker.
    for (float v : {out.red, out.green, out.blue}) EXPECT_NEAR(v, 0.4 / 2.8, 1e-5);

    // Reset removes the method's information only; the controls turn off again.
    script::click(effect->resetButton(), centre(effect->resetButton()));
    settle();
    EXPECT_EQ(owner.undo.undoActionName(), "reset Auto White Balance");
    EXPECT_TRUE(effect->whiteBalanceInfoForMethod(1).isNull());
    EXPECT_FALSE(effect->strengthSlider()->isEnabled());
    EXPECT_FALSE(effect->resetButton()->isEnabled());
    // Undo is called directly here, so the run loop is advanced before the controls are read
    // again; the gestures above use settle() for that.
    owner.undo.undo();
    fnd::RunLoop::main().advance(0.15);
    EXPECT_FALSE(effect->whiteBalanceInfoForMethod(1).isNull());
    EXPECT_TRUE(effect->resetButton()->isEnabled());

    // The rendered window as written to disk.
    const std::string png = gradingtest::tempDir() + "/awb-panel.png";
    ASSERT_TRUE(script::writeWindowPNG(window.get(), png));
    auto rep = NSBitmapImageRep::imageRepWithContentsOfFile(png);
    ASSERT_TRUE(rep);
    // The width is compared with a fresh rendering instead of a constant, so the check does not
    // depend on the window's size or on the scale it is drawn at.
    EXPECT_EQ(rep->pixelsWide(), script::renderWindow(window.get())->pixelsWide());
}

// Follows the chart method from no template, through a drawn one, to an estimate that fails. The
// cursor is asked for along the way because it shows which state the canvas interaction is in.
TEST_F(AutoWhiteBalancePanelTest, ChartMethodShowsTheCalibrationsStateAndCursors) {
    // The event carries a type but no location. The result is a null pointer when the effect
    // offers no cursor, which is what the check for a plain mouse move under the chart method
    // expects.
    auto cursor = [&](long type) {
        ComQuenlarFxOSCEvent e;
        e.eventType = type;
        return effect->cursorForEvent(e).objectAs<NSCursor>();
    };
    EXPECT_EQ(cursor(kOSCEventMouseMoved), NSCursor::crosshairCursor());  // Pick White
    choose(effect->methodPopup(), 2);
    EXPECT_TRUE(effect->autoAdjustBrightness());  // a chart method without calibration turns it on
    EXPECT_EQ(effect->infoText()->stringValue(), ComQuenlarFxCGRXriteColorCheckerPPCalibration::defaultUserInfo());
    EXPECT_FALSE(effect->estimateButton()->isEnabled());
    EXPECT_FALSE(cursor(kOSCEventMouseMoved));
    // Drag a template across the frame in the canvas: one calibration with four corners.
    auto osc = [&](long type, double x, double y) {
        // The effect handles the event first and is asked for its cursor afterwards, so the
        // returned cursor reflects the state the event produced. A second event without a location
        // is used for the question, so the position given here matters to the handling alone.
        ComQuenlarFxOSCEvent e;
        e.eventType = type;
        e.setLocationInInputImage({x, y});
        effect->handleOSCEvent(e);
        return cursor(type);
    };
    // The corners (2, 46) and (62, 2) keep the template just inside the 64 by 48 frame. The drag
    // goes through a middle point so that the cursor can be checked while the button is still
    // down.
    osc(kOSCEventLeftMouseDown, 2, 46);
    EXPECT_EQ(osc(kOSCEventLeftMouseDragged, 30, 20), NSCursor::crosshairCursor());
    osc(kOSCEventLeftMouseDragged, 62, 2);
    osc(kOSCEventLeftMouseUp, 62, 2);
    settle();
    ASSERT_TRUE(effect->calibration());
    EXPECT_EQ(effect->calibration()->roiPoints().size(), 4u);
    EXPECT_EQ(effect->infoText()->stringValue(), "Press 'Estimate' to perform calibration.");
    EXPECT_TRUE(effect->estimateButton()->isEnabled());
    EXPECT_TRUE(effect->resetButton()->isEnabled());
    // A press inside the template moves it: closed hand while down.
    EXPECT_EQ(osc(kOSCEventLeftMouseDown, 30, 25), NSCursor::closedHandCursor());
    osc(kOSCEventLeftMouseUp, 30, 25);
    // A template over a flat frame reads 24 patches, but the estimate finds no tone scale in them.
    owner.width = 400, owner.height = 300;
    // The frame is now 400 by 300. This press at (350, 280) is well outside the old template,
    // which ended at (62, 46); a press inside it would have moved it instead.
    osc(kOSCEventLeftMouseDown, 350, 280);
    osc(kOSCEventLeftMouseDragged, 20, 20);
    osc(kOSCEventLeftMouseUp, 20, 20);
    script::click(effect->estimateButton(), centre(effect->estimateButton()));
    settle();
    // A failed calibration is still recorded as a step under the usual name; the failure shows in
    // the information text.
    EXPECT_EQ(owner.undo.undoActionName(), "perform Auto White Balance");
    // rfind with position 0 tests whether the text starts with these words. The rest of the
    // message is left open and is printed if the check fails.
    EXPECT_EQ(effect->infoText()->stringValue().rfind("Calibration failed", 0), 0u) << effect->infoText()->stringValue();
}

// ---- Lows Mids Highs ------------------------------------------------------------------------------

class LowsMidsHighsPanelTest : public PanelTest<ComQuenlarFxCGRLowsMidsHighsEffect> {
protected:
    // Reads one channel from the effect itself, not from the control. A missing dictionary or
    // channel counts as 0, so a comparison with 0 also holds when the key is absent.
    double band(const char* key, const char* channel) const {
        // The dictionary is copied because the value returned by valueForKey is a temporary that
        // ends with this statement, while the iterator below needs a dictionary that lives on.
        const fnd::Dictionary d = effect->valueForKey(key).dictionary() ? *effect->valueForKey(key).dictionary() : fnd::Dictionary{};
        auto it = d.find(channel);
        return it == d.end() ? 0.0 : it->second.doubleValue();
    }
};

// Covers the three ways to change a band: the wheel in the panel, the tool bar and the control
// surface. After a change the effect's value is checked, and for the wheel, the balance slider and
// the lows' luma the matching control as well.
TEST_F(LowsMidsHighsPanelTest, BandWheelsToolbarAndControlSurface) {
    const char* titles[] = {"Lows", "Mids", "Highs"};
    const char* keys[] = {"lowsValues", "midsValues", "highsValues"};
    for (int i = 0; i < 3; ++i) {
        auto* c = effect->controlForKey(keys[i]);
        ASSERT_TRUE(c) << keys[i];
        EXPECT_EQ(c->title(), titles[i]);
        EXPECT_EQ(c->displayMode(), 0);
        EXPECT_EQ(c->values().at("luma").doubleValue(), 0.0);
    }
    auto toolbar = effect->toolBarView().objectAs<NSView>();
    ASSERT_TRUE(toolbar);
    // The grading window shows the tool bar above the panel: here in a window of its own.
    auto bar = std::make_shared<NSWindow>(NSMakeRect(0, 400, 420, 24), NSWindowStyleMaskBorderless);
    bar->contentView()->addSubview(toolbar);
    // The window is held by a local pointer to the end of the test, as the pop-up and the balance
    // slider in the tool bar are operated much further down.
    bar->makeKeyAndOrderFront();
    EXPECT_TRUE(effect->displayModeSelector()->isHidden());
    EXPECT_EQ(effect->displayModeSelector()->imageForSegment(0)->size(), (NSSize{18, 18}));
    EXPECT_EQ(effect->transitionTypeSelector()->selectedTag(), 1);
    EXPECT_EQ(effect->transitionBalanceText()->stringValue(), "0.00");

    // Dragging the mids handle off centre tints the mids: one step, shown by the control and drawn.
    auto* mids = effect->controlForKey("midsValues");
    const NSPoint from = mids->posOfPart(ComQuenlarFxCGRRGBBarsAndWheelControlView::PartHandle);
    const NSPoint to{from.x + 30, from.y};
    // The first drag event repeats the press position and so has no displacement. The four after
    // it move 7.5 points at a time, 4 · 7.5 = 30, and end exactly where the button is released.
    script::mouseDown(mids, from);
    script::mouseDragged(mids, from);
    for (int i = 1; i <= 4; ++i) script::mouseDragged(mids, {from.x + 7.5 * i, from.y});
    script::mouseUp(mids, to);
    settle();
    // On the handle's circle where it went, off its cross.
    const NSPoint handle = mids->posOfPart(ComQuenlarFxCGRRGBBarsAndWheelControlView::PartHandle);
    // The offset is diagonal to miss the upright and level arms of the cross: 5.7 both ways is
    // about 8.1 points from the centre.
    const NSPoint rim{handle.x + 5.7, handle.y + 5.7};
    // Sampled while the handle is displaced; after the undo the same point is read again and has
    // to look different.
    const auto drawn = script::pixelAt(mids, rim);
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_NE(owner.undo.undoActionName().find("Mids"), std::string::npos) << owner.undo.undoActionName();
    EXPECT_FALSE(effect->isDefaultForKey("midsValues"));
    EXPECT_EQ(mids->values(), effect->midsValues());
    EXPECT_GT(handle.x, from.x);
    // The input has equal channels, so a difference between red and blue in the result can come
    // only from the tint.
    const CGRColor midGrey = graded(*effect, CGRColorMake(0.5f, 0.5f, 0.5f));
    EXPECT_NE(midGrey.red, midGrey.blue);
    owner.undo.undo();
    // The control has to follow the undo as well as the effect, so the run loop gets time before
    // its values and pixels are read.
    fnd::RunLoop::main().advance(0.15);
    EXPECT_TRUE(effect->isDefaultForKey("midsValues"));
    EXPECT_EQ(mids->values().at("red").doubleValue(), 0.0);
    EXPECT_NE(script::pixelAt(mids, rim), drawn);  // the handle left that place

    // Tool bar: the transition pop-up and balance slider, each one named step.
    choose(effect->transitionTypeSelector(), 2);
    EXPECT_EQ(effect->transitionType(), 2u);
    EXPECT_EQ(owner.undo.undoActionName(), "Change Transition Type");
    ComQuenlarFxCGRSlider* balance = effect->transitionBalanceControl();
    // Counted after the pop-up's step, so that the slider drag is measured by itself.
    const std::size_t steps = owner.undo.undoCount();
    const NSPoint knob{balance->positionFromValue(0), balance->bounds().midY()};
    script::drag(balance, knob, {knob.x + 40, knob.y}, 4);
    settle();
    EXPECT_GT(effect->transitionBalance(), 0);
    EXPECT_EQ(owner.undo.undoCount(), steps + 1);
    EXPECT_EQ(owner.undo.undoActionName(), "Change Transition Balance");
    char text[16];
    // Formats the value the way the field is expected to show it, with two decimals, because the
    // exact balance after a 40 point drag is not known beforehand.
    std::snprintf(text, sizeof text, "%0.2f", effect->transitionBalance());
    EXPECT_EQ(effect->transitionBalanceText()->stringValue(), text);

    // Control surface: the ball of section 3 moves the highs, the ring of section 1 the lows' luma;
    // button 1 of section 3 resets only the luma.
    const fnd::Value ball = fnd::Value(fnd::BoxedValue::valueWithPoint({0, 200}));
    // Sections are numbered from 1 in the order lows, mids, highs, so 3 addresses the highs. The
    // return value tells whether the effect took the event.
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventBallValueChanged", 3, {{"ballChangeValueDynamic", ball}})));
    settle();
    EXPECT_NE(band("highsValues", "blue"), 0.0);
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventWheelValueChanged", 1, {{"wheelChangeValueLinear", 40.0}})));
    settle();
    EXPECT_GT(band("lowsValues", "luma"), 0.0);
    // The control must show the same luma as the effect even though the change did not come from
    // the control.
    EXPECT_DOUBLE_EQ(effect->controlForKey("lowsValues")->values().at("luma").doubleValue(), band("lowsValues", "luma"));
    // Replaces whatever the ball left with known numbers. Both red and luma are non-zero, so the
    // button's effect can be told apart: luma goes from 0.2 to 0 while red stays at 0.1.
    effect->setValueForKey(fnd::Value(fnd::Dictionary{{"red", 0.1}, {"green", 0.0}, {"blue", 0.0}, {"luma", 0.2}}),
                           std::string("highsValues"));
    settle();
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventButtonReleased", 3, {{"buttonNo", 1}})));
    EXPECT_EQ(band("highsValues", "luma"), 0.0);
    EXPECT_EQ(band("highsValues", "red"), 0.1);
    // There are three bands, so an event from section 4 has no target and is reported as not
    // handled.
    EXPECT_FALSE(effect->handleIOHIDEvent(surface("eventBallValueChanged", 4, {{"ballChangeValueDynamic", ball}})));
}

// ---- Color LUT ------------------------------------------------------------------------------------

class ColorLUTPanelTest : public PanelTest<ComQuenlarFxCGRColorLUTEffect> {
protected:
    // Plays the user for modal panels: an open panel gets the prepared paths and an alert gets its
    // first button, so the test does not wait for input.
    struct Person : script::Responder {
        std::optional<std::vector<std::string>> answerOpenPanel(NSOpenPanel&) override { return paths; }
        std::optional<NSModalResponse> answerAlert(NSAlert&) override { return NSAlertFirstButtonReturn; }
        std::vector<std::string> paths;
    };
    // The order matters. The old values are saved first, then the variables point into an emptied
    // folder, and the shared library controller is reset before the panel is built. This keeps the
    // LUTs of the user or of an earlier run out of the item counts the tests check.
    void SetUp() override {
        root = gradingtest::tempDir() + "/lut-panel";
        std::filesystem::remove_all(root);
        for (const char* name : kEnvironment) {
            const char* v = std::getenv(name);
            // An unset variable is kept as nullopt and not as an empty string, so that TearDown
            // can unset it again.
            kept.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root + "/local").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ComQuenlarColorLUTController::resetForTesting();
        PanelTest::SetUp();
        person = std::make_shared<Person>();
        script::setResponder(person);
    }
    void TearDown() override {
        // The effect is a user of the library, so it is released before the controller is reset. A
        // test may have released it already; resetting an empty pointer does nothing.
        effect.reset();
        ComQuenlarColorLUTController::resetForTesting();
        // The saved values are matched to the names by index, so kept must hold one entry for each
        // name in the same order.
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i]) ::setenv(kEnvironment[i], kept[i]->c_str(), 1);
            else ::unsetenv(kEnvironment[i]);
        }
    }
    // SetUp and TearDown both go by this list: a variable that SetUp overrides has to be named
    // here, or its old value would not come back.
    static constexpr const char* kEnvironment[] = {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME"};
    std::vector<std::optional<std::string>> kept;
    // An inverting 2-point cube.
    std::string invertCube(const std::string& name) const {
        std::string text = "TITLE \"" + name + "\"\nLUT_3D_SIZE 2\n";
        // Red is the innermost loop because a cube file lists its entries with red changing
        // fastest. The eight rows run from "1 1 1" for black to "0 0 0" for white.
        for (int b = 0; b < 2; ++b)
            for (int g = 0; g < 2; ++g)
                for (int r = 0; r < 2; ++r)
                    text += std::to_string(1 - r) + " " + std::to_string(1 - g) + " " + std::to_string(1 - b) + "\n";
        const std::string path = root + "/" + name + ".cube";
        // SetUp removed the folder, so it has to be created before the file is written.
        std::filesystem::create_directories(root);
        gradingtest::writeText(path, text);
        return path;
    }
    // Gives the library's import two seconds of run loop time and then lets the remaining work
    // finish; settle() alone is not relied on for that.
    static void idle() {
        fnd::RunLoop::main().advance(2.0);
        fnd::RunLoop::main().runUntilIdle();
    }
    std::string root;
    std::shared_ptr<Person> person;
};

// Goes from the gamma controls to a LUT imported through the file chooser, and then to how the
// library learns which LUTs are in use. The gamma of 1.8 typed here is needed again in the pixel
// check.
TEST_F(ColorLUTPanelTest, GammaControlsFileChooserAndTheLibrarysView) {
    EXPECT_EQ(effect->lutFileName()->stringValue(), "");
    EXPECT_EQ(effect->gammaText()->stringValue(), "2.40");
    EXPECT_DOUBLE_EQ(effect->gammaSlider()->doubleValue(), 2.4);
    EXPECT_EQ(effect->gammaSlider()->defaultValue(), 2.4);
    // Rendered while the name is still empty, as the reference for the later check that a title is
    // really drawn.
    const auto unnamed = script::renderView(effect->lutFileName());

    ComQuenlarFxCGRSlider* slider = effect->gammaSlider();
    const NSPoint knob{slider->positionFromValue(2.4), slider->bounds().midY()};
    script::drag(slider, knob, {knob.x - 60, knob.y}, 4);
    settle();
    EXPECT_LT(effect->gamma(), 2.3);
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_EQ(owner.undo.undoActionName(), "Change Gamma");
    type(effect->gammaText(), "1.80");
    EXPECT_DOUBLE_EQ(effect->gamma(), 1.8);
    EXPECT_EQ(effect->gammaText()->stringValue(), "1.80");

    // The file chooser imports into the library and applies the LUT as one step.
    person->paths = {invertCube("Invert")};
    // The open panel this click brings up is answered by the Person object with the path set
    // above.
    script::click(effect->chooseLUTFileButton(), centre(effect->chooseLUTFileButton()));
    settle();
    idle();
    ASSERT_TRUE(effect->lut());
    EXPECT_EQ(owner.undo.undoActionName(), "Apply LUT");
    EXPECT_EQ(effect->lutFileName()->stringValue(), effect->lut()->title());
    EXPECT_FALSE(effect->lutFileName()->stringValue().empty());
    // The title is drawn now.
    const auto named = script::renderView(effect->lutFileName());
    double a[4], b[4];
    bool differs = false;
    for (NSInteger y = 0; y < named->pixelsHigh() && !differs; ++y)
        for (NSInteger x = 0; x < named->pixelsWide() && !differs; ++x) {
            named->getPixelComponents(x, y, a), unnamed->getPixelComponents(x, y, b);
            // Component 3 is the alpha, so the two renderings differ where the title's glyphs add
            // coverage. Both loops stop at the first such pixel.
            differs = a[3] != b[3];
        }
    EXPECT_TRUE(differs);
    const CGRColor c = graded(*effect, CGRColorMake(0.25f, 0.5f, 0.75f));
    // The cube is applied to gamma-encoded values: 0.25 becomes 0.25^(1/1.8) ≈ 0.463, inverted
    // 0.537, and raised to 1.8 again about 0.327. Inverting the linear value would give 0.75.
    EXPECT_NEAR(c.red, std::pow(1 - std::pow(0.25, 1 / 1.8), 1.8), 1e-5);

    // The library asks its users: the applied LUT's item is in use until the adjustment goes.
    auto library = ComQuenlarColorLUTController::controller();
    ASSERT_TRUE(library && library->currentCollection());
    // The items are kept in a local variable, so the same list can be asked about after the
    // adjustments are gone.
    const auto items = library->currentCollection()->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(ComQuenlarColorLUTController::doesUseLUTs(items).size(), 1u);
    // A decoded adjustment is a user too; a copy is none.
    auto copy = effect->copyEffect();
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(CGREffectPtr(effect)));
    ASSERT_TRUE(data);
    auto decoded = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), *data)
                       .objectAs<ComQuenlarFxCGRColorLUTEffect>();
    ASSERT_TRUE(decoded && decoded->lut());
    // With the original gone, the one use still reported comes from the decoded adjustment.
    effect.reset();
    EXPECT_EQ(ComQuenlarColorLUTController::doesUseLUTs(items).size(), 1u);
    decoded.reset();
    EXPECT_TRUE(ComQuenlarColorLUTController::doesUseLUTs(items).empty());
}

// Two LUTs are imported so that clicking the second proves the click picks an item; with one LUT a
// default choice would pass too.
TEST_F(ColorLUTPanelTest, TheBrowserOpensOnTheAppliedLUTWithTheFrameAndAppliesAClick) {
    auto library = ComQuenlarColorLUTController::controller();
    library->importFiles({invertCube("A Invert"), invertCube("B Invert")});
    idle();
    window->makeKeyAndOrderFront();
    ASSERT_EQ(library->currentCollection()->items().size(), 2u);
    script::click(effect->openLUTBrowserButton(), centre(effect->openLUTBrowserButton()));
    settle();
    EXPECT_TRUE(library->window()->isVisible());
    EXPECT_GT(owner.frames, 0);  // the frame went to the browser as its test image
    auto* items = library->lutItemsView();
    // 64 / 48 is the size of the owner's frame, so the items take their shape from the image the
    // panel handed over.
    EXPECT_NEAR(items->imageAspectRatio(), 64.0 / 48.0, 1e-9);
    const NSRect second = items->itemFrameAtIndex(1);
    script::click(items, {second.midX(), second.midY()});
    // The click's events are run first, then settle() lets the applied LUT reach the panel before
    // the title and the name field are read.
    script::run();
    settle();
    ASSERT_TRUE(effect->lut());
    EXPECT_EQ(effect->lut()->title(), "B Invert");
    EXPECT_EQ(owner.undo.undoActionName(), "Apply LUT");
    EXPECT_EQ(effect->lutFileName()->stringValue(), "B Invert");
    // Reopening shows the applied LUT selected.
    library->window()->performClose();
    script::click(effect->openLUTBrowserButton(), centre(effect->openLUTBrowserButton()));
    settle();
    // Index 1 is the second item, "B Invert". The view pointer from the first opening is used
    // again after the window was closed and reopened.
    EXPECT_EQ(items->selectionIndexes(), NSIndexSet{1});
}

}  // namespace
