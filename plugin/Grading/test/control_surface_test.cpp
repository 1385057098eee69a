// The USB control surface through the scripted HID backend on the run loop's manual clock: device
// matching, button and motion decoding, sensitivity, accumulation with acceleration, flushing.
#include <gtest/gtest.h>

#include "foundation/boxed_value.h"
#include "foundation/run_loop.h"
#include "grading/CGRController.h"
#include "grading/CGRIOHIDDevice.h"
#include "grading/CGRPreferences.h"

namespace {

// Every manager of this test program (the grading window starts one too) uses the scripted backend.
const bool kScriptedHID = [] {
    // The lambda runs during static initialisation, so the backend is in place before a test or a
    // fixture can start a device manager.
    hid::script::install();
    return true;
}();

// Unboxes a point from an event. A value of another type yields (−999, −999), so a comparison
// fails with a readable number instead of dereferencing null.
fnd::Point pointOf(const fnd::Value& v) {
    auto box = v.objectAs<fnd::BoxedValue>();
    return box ? box->pointValue() : fnd::Point{-999, -999};
}

// Plugs one scripted panel into the device class and collects the notifications it posts. A test
// sends raw reports with send(), moves the manual clock with flush() when motion has to come out,
// and then reads events.
class ControlSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kScriptedHID);
        fnd::RunLoop::main().makeCurrentThreadMain();
        // Time now moves only when a test advances it, so pending motion can't flush by itself
        // between two reports.
        fnd::RunLoop::main().useManualClock(50.0);
        const std::string key = "ComQuenlarFxTangentRippleIOHIDDevice";
        // A null value clears the stored options before the panel is plugged in. A panel reads its
        // sensitivity from there, so a "Fast" left by another test would otherwise scale these
        // reports.
        ComQuenlarFxCGRUserDefaults::setDefaultsForKey(fnd::Value(), &key);
        ASSERT_EQ(ComQuenlarFxIOHIDDevice::init(), 0);
        token = fnd::NotificationCenter::defaultCenter().addObserverForName(
            kCGRIOHIDInputValueChanged, ComQuenlarFxIOHIDDevice::classObject(),
            [this](const fnd::Notification& n) { events.push_back(n.userInfo); });
        device = hid::script::addDevice(0x04D8, 0xFA1C, "Ripple");
        // Matching is delivered through the run loop; the device list is checked after this turn.
        fnd::RunLoop::main().runOnce();
        ASSERT_EQ(ComQuenlarFxIOHIDDevice::devices().size(), 1u);
        ripple = std::dynamic_pointer_cast<ComQuenlarFxTangentRippleIOHIDDevice>(ComQuenlarFxIOHIDDevice::devices()[0]);
        ASSERT_TRUE(ripple);
    }
    void TearDown() override {
        hid::script::removeDevice(device);
        fnd::RunLoop::main().runOnce();
        // The observer's block captures this fixture, so it must be gone before the fixture is
        // destroyed.
        fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
        fnd::RunLoop::main().useRealClock();
    }
    void send(IOHIDElementCookie cookie, long value) {
        hid::script::sendValue(device, cookie, value);
        // One turn of the loop delivers the report before send() returns, so tests can check
        // events straight after it.
        fnd::RunLoop::main().runOnce();
    }
    // 0.06 s is just past the 50 ms flush delay.
    void flush() { fnd::RunLoop::main().advance(0.06); }
    static std::string type(const fnd::Dictionary& e) { return e.at("eventType").stringValue(); }

    // TearDown also runs when an assertion in SetUp fails early; it then receives this initial
    // value.
    int device = -1;
    std::shared_ptr<ComQuenlarFxTangentRippleIOHIDDevice> ripple;
    std::vector<fnd::Dictionary> events;
    fnd::ObserverToken token = 0;
};

TEST_F(ControlSurfaceTest, ButtonsByBitWithTheirReleases) {
    // The single bits select one button apiece. The last case sets two bits, 2 and 4, and expects
    // one press, that of bit 4: section 1, button 2.
    struct Case {
        long value;
        std::int64_t section, button;
    } cases[] = {{1, 0, 3}, {2, 1, 1}, {4, 1, 2}, {8, 2, 1}, {16, 2, 2}, {32, 3, 1}, {64, 3, 2}, {128, 0, 4}, {6, 1, 2}};
    for (const Case& c : cases) {
        events.clear();
        send(3, c.value);
        // A zero report names no button, yet the release must carry the section and button of the
        // press, so the device has to remember them.
        send(3, 0);
        ASSERT_EQ(events.size(), 2u) << c.value;
        EXPECT_EQ(type(events[0]), "eventButtonPressed");
        EXPECT_EQ(type(events[1]), "eventButtonReleased");
        for (const auto& e : events) {
            EXPECT_EQ(e.at("sectionNo").integerValue(), c.section) << c.value;
            EXPECT_EQ(e.at("buttonNo").integerValue(), c.button) << c.value;
            EXPECT_EQ(e.at("iohidDeviceClassName").stringValue(), "ComQuenlarFxTangentRippleIOHIDDevice");
        }
        EXPECT_EQ(events[0].at("eventIdentifier").stringValue(), "eventButtonPressed." + std::to_string(c.section));
    }
}

TEST_F(ControlSurfaceTest, MotionAccumulatesWithAccelerationAndFlushesAfterFiftyMilliseconds) {
    // Cookie 5 is the vertical axis of the ball in section 1. Three reports of 2 add up to 6 and
    // stay pending until the clock moves.
    for (int i = 0; i < 3; ++i) send(5, 2);
    EXPECT_TRUE(events.empty());
    flush();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(type(events[0]), "eventBallValueChanged");
    EXPECT_EQ(events[0].at("sectionNo").integerValue(), 1);
    EXPECT_EQ(pointOf(events[0].at("ballChangeValueLinear")), (fnd::Point{0, 6}));
    const fnd::Point dyn = pointOf(events[0].at("ballChangeValueDynamic"));
    EXPECT_DOUBLE_EQ(dyn.x, 0);
    // The dynamic sum is the linear 6 plus 0.016 of acceleration, which equals two terms of 0.001
    // · 2³.
    EXPECT_NEAR(dyn.y, 6.016, 1e-12);
    // A raw 250 is the signed byte −6.
    events.clear();
    send(4, 250);
    flush();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(pointOf(events[0].at("ballChangeValueLinear")), (fnd::Point{-6, 0}));
    // A ring report then a ball report of the same section: the ring goes first, on its own, and a
    // single report carries no merged default.
    events.clear();
    send(6, 4);
    // The ball report arrives before any flush, yet it pushes the waiting ring value out at once.
    // The ball motion itself stays pending until the flush below.
    send(4, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(type(events[0]), "eventWheelValueChanged");
    // At medium sensitivity a raw ring count of 4 is worth 1.0.
    EXPECT_DOUBLE_EQ(events[0].at("wheelChangeValueLinear").doubleValue(), 1.0);
    EXPECT_FALSE(events[0].count("wheelChangeValueDefault"));
    flush();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(type(events[1]), "eventBallValueChanged");
    // Two ring reports: the merged default is the linear sum; the dynamic value adds the cubic term.
    events.clear();
    send(9, 4);
    send(9, 4);
    flush();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("sectionNo").integerValue(), 2);
    EXPECT_DOUBLE_EQ(events[0].at("wheelChangeValueDefault").doubleValue(), 2.0);
    EXPECT_DOUBLE_EQ(events[0].at("wheelChangeValueDynamic").doubleValue(), 1 + 1 + 0.01);
    // A button flushes pending motion first; cookies outside the panel's are ignored.
    events.clear();
    send(12, 3);
    // Three things are checked in one run: the ring motion comes out ahead of the press without
    // the clock moving, and cookies 13 and 0 add no event.
    send(3, 32);
    send(13, 5);
    send(0, 5);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(type(events[0]), "eventWheelValueChanged");
    EXPECT_EQ(type(events[1]), "eventButtonPressed");
}

TEST_F(ControlSurfaceTest, SensitivityScalesTheNextReportAndIsStoredAtOnce) {
    auto menu = ripple->optionsMenu();
    ASSERT_EQ(menu->numberOfItems(), 3);
    // Medium is the default here because SetUp cleared the stored options.
    EXPECT_EQ(menu->itemWithTitle("Medium")->state(), NSControlStateValueOn);
    struct Case {
        const char* item;
        double ring;
    } cases[] = {{"Slow", 0.5}, {"Fast", 2.0}};
    for (const Case& c : cases) {
        menu->performActionForItemAtIndex(menu->indexOfItemWithTitle(c.item));
        const std::string key = "ComQuenlarFxTangentRippleIOHIDDevice";
        // The stored number is the menu item's tag, and it is read back with no turn of the run
        // loop in between.
        EXPECT_EQ(ComQuenlarFxCGRUserDefaults::defaultsForKey(&key)["sensitivity"].integerValue(),
                  menu->itemWithTitle(c.item)->tag());
        events.clear();
        // The same raw 4 that gives 1.0 at Medium gives 0.5 at Slow and 2.0 at Fast.
        send(6, 4);
        flush();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_DOUBLE_EQ(events[0].at("wheelChangeValueLinear").doubleValue(), c.ring) << c.item;
    }
    EXPECT_EQ(ripple->optionsMenu()->itemWithTitle("Fast")->state(), NSControlStateValueOn);
    // A panel plugged in later reads the stored sensitivity.
    const int second = hid::script::addDevice(0x04D8, 0xFA0F);
    fnd::RunLoop::main().runOnce();
    ASSERT_EQ(ComQuenlarFxIOHIDDevice::devices().size(), 2u);
    auto other = std::dynamic_pointer_cast<ComQuenlarFxTangentRippleIOHIDDevice>(ComQuenlarFxIOHIDDevice::devices()[1]);
    // The loop above ended on "Fast", so 3 is the value the new panel must pick up.
    EXPECT_EQ(other->sensitivity(), 3u);
    // TearDown removes just the fixture's own device, so this one has to be unplugged here.
    hid::script::removeDevice(second);
    fnd::RunLoop::main().runOnce();
    EXPECT_EQ(ComQuenlarFxIOHIDDevice::devices().size(), 1u);
}

TEST_F(ControlSurfaceTest, OtherDevicesAreIgnored) {
    const int mouse = hid::script::addDevice(0x046D, 0xC077);
    fnd::RunLoop::main().runOnce();
    EXPECT_EQ(ComQuenlarFxIOHIDDevice::devices().size(), 1u);
    // Cookie 5 would be ball motion on a matched panel, so a wrongly accepted device would show up
    // as an event.
    hid::script::sendValue(mouse, 5, 2);
    // The clock goes past the flush delay; without this, accumulated motion would stay hidden and
    // the check would prove nothing.
    fnd::RunLoop::main().advance(0.1);
    EXPECT_TRUE(events.empty());
    hid::script::removeDevice(mouse);
    fnd::RunLoop::main().runOnce();
}

}  // namespace
