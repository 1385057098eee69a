// The editor's shared pieces: canvas event records and press numbers, hit-part drag state, the
// preferences file, images through transforms, view-tree operations, inspector panels and their
// layout, parameter sliders with keyframes and the keyframe buttons, driven by queued events.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appkit/AppKitScript.h"
#include "appkit/NSApplication.h"
#include "foundation/notification.h"
#include "foundation/property_list.h"
#include "paint/DBXInspector.h"
#include "paint/DBXOSCEvent.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// Fixed input for the event tests: point {3, 4}, one click, Shift held. The Shift flag is what the
// later modifierFlags() and description() checks read back.
NSEvent::Ref mouse(NSEventType type) {
    return NSEvent::mouseEventWithType(type, {3, 4}, NSEventModifierFlags(kDBXOSCShiftKeyMask), 0, 0, nullptr, 0, 1, 1);
}

TEST(CanvasEventTest, PressesAreNumberedAndOtherEventsLeaveTheCounter) {
    EXPECT_EQ(ComQuenlarFxDBXOSCEvent::eventWithNSEvent(nullptr), nullptr);
    // The counter is shared by the whole process, so other tests may already have advanced it.
    // Expectations are therefore written relative to n, not as absolute numbers.
    const std::int64_t n = ComQuenlarFxDBXOSCEvent::latestMouseDownCount();
    auto left = ComQuenlarFxDBXOSCEvent::eventWithNSEvent(mouse(NSEventTypeLeftMouseDown).get());
    EXPECT_EQ(left->mouseDownCount(), n + 1);
    // None of these events is a press, so each record reports 0 as its press number. The right
    // press further down getting n + 2 proves that neither these events nor the key event used up
    // a number.
    for (NSEventType t : {NSEventTypeLeftMouseDragged, NSEventTypeLeftMouseUp, NSEventTypeMouseMoved, NSEventTypeRightMouseUp}) {
        auto e = ComQuenlarFxDBXOSCEvent::eventWithNSEvent(mouse(t).get());
        EXPECT_EQ(e->eventType(), std::uint64_t(t));
        EXPECT_EQ(e->mouseDownCount(), 0);
        EXPECT_EQ(e->keyCode(), 0);
        EXPECT_FALSE(e->characters());
    }
    auto key = ComQuenlarFxDBXOSCEvent::eventWithNSEvent(
        NSEvent::keyEventWithType(NSEventTypeKeyDown, {}, NSEventModifierFlags(0), 0, 0, nullptr, "b", "b", false, 11).get());
    EXPECT_EQ(key->keyCode(), 11);
    EXPECT_EQ(key->characters(), std::optional<std::string>("b"));
    auto right = ComQuenlarFxDBXOSCEvent::eventWithNSEvent(mouse(NSEventTypeRightMouseDown).get());
    EXPECT_EQ(right->mouseDownCount(), n + 2);
    EXPECT_EQ(ComQuenlarFxDBXOSCEvent::latestMouseDownCount(), n + 2);
    EXPECT_EQ(right->modifierFlags(), kDBXOSCShiftKeyMask);
    // description() prints the point set here, not the window point {3, 4} the event was made
    // with. The 3 is the right-button-down event type and 131072 is the Shift flag, 0x20000, in
    // decimal.
    right->setLocationInInputImage({1.5, 2});
    EXPECT_EQ(right->description(), "type: 3, 131072, (1.500000/2.000000)");
}

// Drag values live under string keys in the hit part. Storing one under an empty key must leave
// "start" untouched, and storing a null value under "start" makes it read as null again.
TEST(CanvasEventTest, HitPartKeepsDragStateUntilRemoved) {
    const std::string t = "L";
    auto layer = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXLayer>(&t);
    auto info = ComQuenlarFxDBXHitPartInfo::infoWithNode(layer);
    EXPECT_EQ(info->node(), layer);
    EXPECT_EQ(info->partID(), 0u);
    EXPECT_FALSE(info->underConstruction());
    // A hit part built without the factory has no node, so callers must be prepared for null.
    EXPECT_EQ(std::make_shared<ComQuenlarFxDBXHitPartInfo>()->node(), nullptr);
    info->setDragInfo(fnd::Value(2.5), "start");
    info->setDragInfo(fnd::Value(1), "");
    EXPECT_EQ(info->dragInfoForKey("start"), fnd::Value(2.5));
    info->setDragInfo({}, "start");
    EXPECT_TRUE(info->dragInfoForKey("start").isNull());
}

// ---- preferences ------------------------------------------------------------------------------

class PreferencesTest : public ::testing::Test {
protected:
    // Order matters here. The private home is set before the path is asked for, and old files go
    // before the store is reset, so its next read finds nothing on disk. The log is cleared last,
    // so the tests see only messages they caused themselves.
    void SetUp() override {
        fnd::RunLoop::main().makeCurrentThreadMain();
        usePrivateHome();
        path = ComQuenlarFxDBXUserDefaults::userDefaultsPresetsFilePath();
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".corrupt");
        ComQuenlarFxDBXUserDefaults::resetForTesting();
        dorvix::clearRecentLogLines();
    }
    // Work still queued on the run loop is drained before the reset, so a pending write from this
    // test cannot run during the next one.
    void TearDown() override {
        fnd::RunLoop::main().runUntilIdle();
        ComQuenlarFxDBXUserDefaults::resetForTesting();
    }
    // Posts the termination notification by hand, so the store does its work at quit while the
    // test process carries on.
    void quit() {
        fnd::NotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, nullptr);
    }
    std::string path;
};

TEST_F(PreferencesTest, FirstStartIsQuietAndAnEmptyStoreWritesNothing) {
    EXPECT_TRUE(path.ends_with("/com.brannock.daubly.plist"));
    EXPECT_TRUE(ComQuenlarFxDBXUserDefaults::defaultsForKey("ComQuenlarFxDBXBrushManager").isNull());
    EXPECT_TRUE(dorvix::recentLogLines().empty());
    // The quit comes before the empty-key calls below, so the missing file is the result of a read
    // alone: looking up an absent key does not count as a change to save.
    quit();
    EXPECT_FALSE(std::filesystem::exists(path));
    ComQuenlarFxDBXUserDefaults::defaultsForKey("");
    ComQuenlarFxDBXUserDefaults::setDefaults(fnd::Value(1), "");
    EXPECT_TRUE(dorvix::recentLogContains("key = nil"));
}

TEST_F(PreferencesTest, AChangeReachesTheFileWithoutAQuitAndPlistlibReadsIt) {
    int posted = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
        kDBXUserDefaultsWriteDataNotification, nullptr, [&](const fnd::Notification&) { ++posted; });
    ComQuenlarFxDBXUserDefaults::setDefaults(fnd::Value(fnd::dict({{"size", 12.5}, {"name", "Soft"}})), "ComQuenlarFxDBXBrushManager");
    ComQuenlarFxDBXUserDefaults::setDefaults(fnd::Value(3), "other");
    // Both changes are made before the loop runs, so their write is still pending and can be
    // combined into one. Removing the observer right afterwards keeps the later removal of "other"
    // out of the count.
    fnd::RunLoop::main().runUntilIdle();
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    EXPECT_EQ(posted, 1);  // two changes, one write
    ASSERT_TRUE(std::filesystem::exists(path));
    // Needs python3 on the PATH. Naming the binary format makes plistlib refuse an XML file, and
    // the exit status is 0 only if the whole dictionary matches. The path sits in single quotes so
    // that spaces survive the shell.
    const std::string cmd = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'), fmt=plistlib.FMT_BINARY); "
                            "sys.exit(0 if d=={'ComQuenlarFxDBXBrushManager':{'size':12.5,'name':'Soft'},'other':3} else 1)\" '" +
                            path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Removing a key and reading back after a restart of the store.
    ComQuenlarFxDBXUserDefaults::setDefaults({}, "other");
    quit();
    // Dropping the store's memory after the quit forces the next two reads to come from the file,
    // which shows that the removal of "other" was saved and the brush entry survived it.
    ComQuenlarFxDBXUserDefaults::resetForTesting();
    EXPECT_TRUE(ComQuenlarFxDBXUserDefaults::defaultsForKey("other").isNull());
    EXPECT_EQ(ComQuenlarFxDBXUserDefaults::defaultsForKey("ComQuenlarFxDBXBrushManager")["size"], fnd::Value(12.5));
}

TEST_F(PreferencesTest, ACorruptFileIsLoggedAndKeptAside) {
    // An ofstream does not create missing folders; without this line the broken file might never
    // be written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "not a property list";
    EXPECT_TRUE(ComQuenlarFxDBXUserDefaults::defaultsForKey("x").isNull());
    EXPECT_FALSE(dorvix::recentLogLines().empty());
    // Saving after the failed read must not destroy the unreadable file: its original text has to
    // end up under the ".corrupt" name while the normal path gets a fresh list holding only new
    // data.
    ComQuenlarFxDBXUserDefaults::setDefaults(fnd::Value("y"), "x");
    quit();
    std::ifstream kept(path + ".corrupt");
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "not a property list");
    auto v = fnd::readPropertyListFile(path);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["x"], fnd::Value("y"));
}

// ---- images through transforms, view trees, arrays -------------------------------------------

TEST(EditorUtilsTest, TransformImageMapsTheExtentAndRefusesUnboundedImages) {
    // A plain colour image has no bounds, so it is cropped to give the transform a finite extent
    // to map. The uncropped form is used below as the refused case.
    CIImageRef img = CIImage::imageWithColor(CIColor(1, 0, 0, 1))->imageByCroppingToRect(CGRectMake(10, 20, 40, 30));
    ComQuenlarFxHGTransform identity;
    EXPECT_EQ(DBXTransformImageThrough(identity, img)->extent(), CGRectMake(10, 20, 40, 30));
    ComQuenlarFxHGTransform shift;
    shift.translateXBy(5, -3);
    shift.scaleBy(2);
    const CGRect e = DBXTransformImageThrough(shift, img)->extent();
    // The expected origin comes from the transform itself, so the test does not depend on the
    // order in which the shift and the scale are combined. Comparing just one corner is enough
    // because the scale is positive and nothing rotates; the width is 40 * 2 = 80 either way.
    fnd::Point corner{10, 20}, mapped;
    shift.transformPoints(&corner, &mapped, 1);
    EXPECT_NEAR(e.origin.x, mapped.x, 1e-9);
    EXPECT_NEAR(e.origin.y, mapped.y, 1e-9);
    EXPECT_NEAR(e.size.width, 80, 1e-9);
    // Cleared so that the two messages can only come from the refused calls below: one for an
    // unbounded image, one for a null image. Both calls return null.
    dorvix::clearRecentLogLines();
    EXPECT_EQ(DBXTransformImageThrough(identity, CIImage::imageWithColor(CIColor(1, 0, 0, 1))), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("Invalid extent"));
    EXPECT_EQ(DBXTransformImageThrough(identity, nullptr), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("Empty extent"));
}

TEST(EditorUtilsTest, IndexesAreFirstPositionsAndAbsentObjectsSkipped) {
    const std::vector<std::string> items{"a", "b", "a", "c"};
    // "a" stands at 0 and 2 but only 0 is reported, "c" gives 3, and "z" is not in the list, so
    // the set holds two indexes.
    const NSIndexSet s = DBXIndexesOfObjects(items, {"a", "c", "z"});
    EXPECT_EQ(s.count(), 2u);
    EXPECT_TRUE(s.containsIndex(0));
    EXPECT_TRUE(s.containsIndex(3));
    EXPECT_EQ(DBXIndexesOfObjects(items, {}).count(), 0u);
}

TEST(EditorUtilsTest, DisablingGreysNestedFieldsAndTimeSkipsHiddenBranches) {
    // A view that also takes time updates; its counter tells whether the walk down the tree
    // reached it.
    struct Probe : NSView, ComQuenlarFxDBXTimeUpdating {
        void updateAtTime(CMTime, const fnd::Dictionary&) override { ++calls; }
        int calls = 0;
    };
    auto top = std::make_shared<NSView>(), mid = std::make_shared<NSView>(), hidden = std::make_shared<NSView>();
    auto field = std::make_shared<NSTextField>();
    auto seen = std::make_shared<Probe>(), unseen = std::make_shared<Probe>();
    top->addSubview(mid);
    mid->addSubview(field);
    mid->addSubview(seen);
    top->addSubview(hidden);
    hidden->addSubview(unseen);
    // Only the parent is hidden, not the probe inside it. The probe's count staying 0 therefore
    // shows that the walk skips the whole branch.
    hidden->setHidden(true);
    // The field sits two levels below top, so this works only if the call descends through plain
    // views.
    DBXSetEnabled(top.get(), false);
    EXPECT_FALSE(field->isEnabled());
    EXPECT_TRUE(field->textColor()->isEqual(*ComQuenlarFxDBXUtils::disabledControlColor()));
    DBXSetEnabled(top.get(), true);
    EXPECT_TRUE(field->isEnabled());
    DBXUpdateAtTime(top.get(), kCMTimeZero, {});
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(unseen->calls, 0);
}

// ---- panels -----------------------------------------------------------------------------------

TEST(InspectorLayoutTest, FlexiblePanelsShareTheSpareHeightNeverANegativeOne) {
    struct Case {
        double height;
        double flexHeight;
    };
    for (const Case c : {Case{500, 188}, Case{400, 150}}) {
        auto container = std::make_shared<ComQuenlarFxDBXInspectorContainerView>(NSMakeRect(0, 0, 200, 100));
        std::vector<ComQuenlarFxDBXInspectorPanel::Ref> panels;
        for (double h : {100, 150, 200}) {
            panels.push_back(ComQuenlarFxDBXInspectorPanel::panelWithFrame(NSMakeRect(0, 0, 120, h)));
            container->addSubview(panels.back());
        }
        panels[1]->setFlexResizeHeight(true);
        // The resize comes after the flexible flag is set, and the frames are read straight after
        // it. The new width, 240, differs from both the container's first width and the panels'
        // 120, so matching widths must come from the layout.
        container->setFrameSize({240, c.height});
        SCOPED_TRACE(c.height);
        EXPECT_EQ(panels[1]->frame().size.height, c.flexHeight);
        // Top down, 4 points apart, each as wide as the container.
        double top = c.height;
        for (const auto& p : panels) {
            EXPECT_EQ(p->frame().origin.y + p->frame().size.height, top);
            EXPECT_EQ(p->frame().size.width, 240);
            top = p->frame().origin.y - 4;
        }
    }
}

// Gives each test a fresh key window on top of the paint fixture. The event script is reset before
// and after, so no queued input passes from one test to the next.
class PanelWindowTest : public PaintTest {
protected:
    void SetUp() override {
        PaintTest::SetUp();
        appkit::script::reset();
        window = std::make_shared<ComQuenlarFxDBXMainWindow>(NSMakeRect(100, 100, 300, 200), NSWindowStyleMaskTitled);
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        appkit::script::reset();
        PaintTest::TearDown();
    }
    std::shared_ptr<ComQuenlarFxDBXMainWindow> window;
};

TEST_F(PanelWindowTest, PanelDrawsHeaderTitleAndBackgroundTitle) {
    auto panel = ComQuenlarFxDBXInspectorPanel::panelWithFrame(NSMakeRect(0, 0, 300, 200));
    window->contentView()->addSubview(panel);
    panel->setPlaceHolderTitle("No Layer");
    panel->setBackgroundTitle("Nothing selected");
    // The point lies 10 below the top edge, inside the header strip. Equal red and blue mean a
    // neutral grey, and white 0.24 is about 61 of 255, well inside the limits below.
    const auto header = appkit::script::pixelAt(panel.get(), {150, 190});
    EXPECT_NEAR(header[0], header[2], 1);
    EXPECT_GT(header[0], 40);  // white 0.24 over the dark window
    EXPECT_LT(header[0], 90);
    // The background title shows only while there is no parameter panel.
    auto count = [&] {
        auto rep = appkit::script::renderView(panel.get());
        int lit = 0;
        for (int y = 60; y < 140; ++y)
            for (int x = 40; x < 260; ++x) lit += rep->colorAtX(x, y)->alphaComponent() > 0.1;
        return lit;
    };
    const int withTitle = count();
    EXPECT_GT(withTitle, 20);
    auto settings = std::make_shared<ComQuenlarFxDBXSettingsView>(NSMakeRect(0, 0, 300, 10));
    panel->setParameterPanel(settings);
    // The panel resizes the settings view, ignoring its own height of 10: 176 is the panel's 200
    // less a 24 point header, and the left edge moves in by 4.
    EXPECT_EQ(settings->frame(), NSMakeRect(4, 0, 300, 176));
    EXPECT_LT(count(), withTitle / 4);
}

TEST_F(PanelWindowTest, SettingsViewPostsOnAndOffDuty) {
    auto settings = std::make_shared<ComQuenlarFxDBXSettingsView>(NSMakeRect(0, 0, 50, 50));
    std::vector<std::string> posted;
    // The empty name matches every notification, limited to those posted by this settings view, so
    // an unexpected extra one would also show up in the list.
    auto token = fnd::NotificationCenter::defaultCenter().addObserverForName("", settings.get(), [&](const fnd::Notification& n) {
        posted.push_back(n.name);
    });
    window->contentView()->addSubview(settings);
    settings->removeFromSuperview();
    window->contentView()->addSubview(settings);
    // The view is still in the window when the test ends. The observer must go first, because its
    // block writes to a local vector that would be gone if the view posted again during teardown.
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    EXPECT_EQ(posted, (std::vector<std::string>{kDBXSettingsViewOnDutyNotification, kDBXSettingsViewOffDutyNotification,
                                                kDBXSettingsViewOnDutyNotification}));
}

// A layer's mix edited by a parameter slider in the window.
class ParamSliderTest : public PanelWindowTest {
protected:
    void SetUp() override {
        PanelWindowTest::SetUp();
        layer = addLayer("L");
        slider = ComQuenlarFxDBXParamSlider::sliderWithFrame(NSMakeRect(10, 20, 280, 22));
        window->contentView()->addSubview(slider);
        slider->setParamKey("mix");
        slider->setParamTarget(layer.get());
        slider->setTitle("Mix");
        // Writes the slider's value back to the layer and counts the calls, so a test can tell
        // whether an edit came through the action or went into a keyframe. The cast holds because
        // this control is the slider made above.
        slider->setParamAction([this](ComQuenlarFxDBXParamControl& c) {
            ++actions;
            layer->setValueForKey(fnd::Value(static_cast<ComQuenlarFxDBXParamSlider&>(c).doubleValue()), "mix");
        });
    }
    // A click at the slider's far end (value 1).
    void clickSliderEnd() {
        NSSlider* s = slider->slider();
        // One point inside the right edge, since a click on the edge itself would fall outside the
        // bounds. The click is handled once run() processes the queue.
        appkit::script::click(s, {s->bounds().size.width - 1, s->bounds().size.height / 2});
        appkit::script::run();
    }
    // Passing false looks the track up without creating it, so a null result means that the
    // parameter has no animation.
    DBXAnimationPtr track() {
        const std::string k = "mix";
        return layer->animationForKey(&k, false);
    }
    DBXLayerPtr layer;
    std::shared_ptr<ComQuenlarFxDBXParamSlider> slider;
    int actions = 0;
};

TEST_F(ParamSliderTest, WithoutKeyframesTheSliderSendsItsAction) {
    EXPECT_EQ(slider->titleField()->stringValue(), "Mix:");
    // Starts away from the slider's end so the click has something to change. The time update then
    // brings the controls in line with the layer before the click.
    layer->setValueForKey(fnd::Value(0.25), "mix");
    DBXUpdateAtTime(window->contentView(), kCMTimeZero, {});
    clickSliderEnd();
    EXPECT_GT(actions, 0);
    EXPECT_NEAR(layer->mix(), 1.0, 1e-6);
    EXPECT_EQ(slider->valueField()->stringValue(), "1.00");
    EXPECT_EQ(track(), nullptr);
}

TEST_F(ParamSliderTest, WithAKeyframeTheSliderKeysTheCurrentTime) {
    const std::string k = "mix";
    layer->animationForKey(&k, true)->addKeyframeAtTime(atSample(0), fnd::Value(0.5));
    // The time is given twice: the controller's time decides where an edit is keyed, while
    // updateAtTime sets what the slider shows. They should agree before a click.
    controller.now = atSample(10);
    slider->updateAtTime(controller.now, {});
    EXPECT_TRUE(slider->valueField()->textColor()->isEqual(*NSColor::whiteColor()));
    clickSliderEnd();
    // With a keyframe present the click bypasses the action and adds a second keyframe at sample
    // 10, worth 1.0, beside the 0.5 at sample 0.
    EXPECT_EQ(actions, 0);
    ASSERT_EQ(track()->keyframesCount(), 2u);
    EXPECT_NEAR(track()->valueAtTime(atSample(10)).doubleValue(), 1.0, 1e-6);
    // Halfway between the two keyframes the value is interpolated: 0.5 + (1.0 - 0.5) * 5 / 10 =
    // 0.75. The field turns orange here, whereas it was white past the single keyframe.
    slider->updateAtTime(atSample(5), {});
    EXPECT_TRUE(slider->valueField()->textColor()->isEqual(*NSColor::orangeColor()));
    EXPECT_NEAR(slider->doubleValue(), 0.75, 1e-6);
    // The keyframe buttons at a keyframe and between keyframes.
    ComQuenlarFxDBXAnimationControl* ac = slider->animationControl().get();
    // Sample 10 holds the last keyframe, so it can be deleted but not added, and there is an
    // earlier one to jump to but no later one.
    ac->updateAtTime(atSample(10), {});
    EXPECT_TRUE(ac->addButton()->isHidden());
    EXPECT_FALSE(ac->deleteButton()->isHidden());
    EXPECT_FALSE(ac->prevButton()->isHidden());
    EXPECT_TRUE(ac->nextButton()->isHidden());
    // The jump moves the controller's own time back to sample 0. The delete click that follows
    // then leaves one of the two keyframes.
    appkit::script::click(ac->prevButton(), {8, 8});
    appkit::script::run();
    EXPECT_EQ(CMTimeCompare(controller.now, atSample(0)), 0);
    appkit::script::click(ac->deleteButton(), {8, 8});
    appkit::script::run();
    EXPECT_EQ(track()->keyframesCount(), 1u);
}

TEST_F(ParamSliderTest, ResetIsHiddenWithoutDefaultAndEnabledOnlyWhileTheValueDiffers) {
    ComQuenlarFxDBXAnimationControl* ac = slider->animationControl().get();
    ac->updateAtTime(kCMTimeZero, {});
    EXPECT_FALSE(ac->resetButton()->isHidden());
    EXPECT_FALSE(ac->resetButton()->isEnabled());  // mix 1 is the default
    EXPECT_FALSE(ac->addButton()->isHidden());
    layer->setValueForKey(fnd::Value(0.5), "mix");
    // The buttons are brought up to date by updateAtTime, so each change of value or key in this
    // test is followed by another call before the states are read.
    ac->updateAtTime(kCMTimeZero, {});
    EXPECT_TRUE(ac->resetButton()->isEnabled());
    // A key with neither a default value nor keyframe support: the reset and add buttons are both
    // hidden, not merely disabled.
    ac->setKey("title");
    ac->updateAtTime(kCMTimeZero, {});
    EXPECT_TRUE(ac->resetButton()->isHidden());
    EXPECT_TRUE(ac->addButton()->isHidden());
}

TEST_F(PanelWindowTest, ArrowKeysAreOfferedAsKeyEquivalentsFirst) {
    // Claims key code 124 as a key equivalent and declines all others. It must accept first
    // responder status, or the window would not send it plain key presses.
    struct Taker : NSView {
        bool performKeyEquivalent(NSEvent& e) override {
            codes.push_back(e.keyCode());
            return e.keyCode() == 124;
        }
        void keyDown(NSEvent& e) override { downs.push_back(e.keyCode()); }
        bool acceptsFirstResponder() override { return true; }
        std::vector<int> codes, downs;
    };
    auto v = std::make_shared<Taker>();
    window->contentView()->addSubview(v);
    window->makeFirstResponder(v.get());
    int modifiers = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(kDBXKeyModifiersChangedNotification, nullptr,
                                                                             [&](const fnd::Notification&) { ++modifiers; });
    // Both keys are offered as equivalents first. 124 is claimed there and goes no further, while
    // 123 is declined and arrives in keyDown, so downs holds 123 alone. The modifier change is
    // announced once.
    appkit::script::keyDown("", 0, 124);
    appkit::script::keyDown("", 0, 123);
    appkit::script::flagsChanged(kDBXOSCShiftKeyMask);
    appkit::script::run();
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    EXPECT_EQ(v->downs, (std::vector<int>{123}));
    EXPECT_EQ(modifiers, 1);
}

}  // namespace
