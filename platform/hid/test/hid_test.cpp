// The HID manager delivers matching, removal and input values on the run loop.
#include <gtest/gtest.h>

#include "hid/IOHIDManager.h"

namespace {

// Its address is the callback context, so a Log must outlive the deliveries that use it. The
// device pointers are borrowed and end with removal or close.
struct Log {
  std::vector<std::string> lines;
  std::vector<IOHIDDeviceRef> devices;
};

void onValue(void* ctx, IOReturn, void*, IOHIDValueRef v) {
  auto* log = static_cast<Log*>(ctx);
  ASSERT_EQ(IOHIDValueGetLength(v), 1);
  log->lines.push_back("value " + std::to_string(IOHIDElementGetCookie(IOHIDValueGetElement(v))) + " " +
                       std::to_string(IOHIDValueGetIntegerValue(v)));
}
void onMatch(void* ctx, IOReturn, void*, IOHIDDeviceRef d) {
  auto* log = static_cast<Log*>(ctx);
  log->devices.push_back(d);
  log->lines.push_back("match " + std::to_string(IOHIDDevice_GetVendorID(d)) + ":" +
                       std::to_string(IOHIDDevice_GetProductID(d)));
  // Registering inside the match callback means that values queued behind the arrival already find
  // a receiver.
  IOHIDDeviceRegisterInputValueCallback(d, onValue, ctx);
}
void onRemove(void* ctx, IOReturn, void*, IOHIDDeviceRef d) {
  static_cast<Log*>(ctx)->lines.push_back("remove " + std::to_string(IOHIDDevice_GetProductID(d)));
}

class HIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().useManualClock(0);
    // Must precede openManager, since a manager takes its source at creation.
    hid::script::install();
  }
  void TearDown() override { hid::script::uninstall(); }
  IOHIDManagerRef openManager(Log& log, const fnd::Dictionary* matching) {
    IOHIDManagerRef m = IOHIDManagerCreate(nullptr, kIOHIDOptionsTypeNone);
    // Filter and callbacks must be in place before the run loop next turns, as arrivals read them
    // then. Opening is the second of the two starting steps here, so it is the one that queues the
    // enumeration.
    IOHIDManagerSetDeviceMatching(m, matching);
    IOHIDManagerRegisterDeviceMatchingCallback(m, onMatch, &log);
    IOHIDManagerRegisterDeviceRemovalCallback(m, onRemove, &log);
    IOHIDManagerScheduleWithRunLoop(m, &fnd::RunLoop::main(), kCFRunLoopDefaultMode);
    EXPECT_EQ(IOHIDManagerOpen(m, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    return m;
  }
};

TEST_F(HIDTest, MatchingValuesAndRemovalArriveOnTheRunLoopInOrder) {
  // Present before the manager exists, so it arrives through enumeration; the two added after
  // opening are queued by addDevice itself. In the log 0x04D8 reads as 1240, 0xFA1C as 64028 and
  // 0xFA0F as 64015.
  const int before = hid::script::addDevice(0x04D8, 0xFA1C, "Panel");
  const fnd::Dictionary match{{kIOHIDVendorIDKey, 0x04D8}};
  Log log;
  IOHIDManagerRef m = openManager(log, &match);
  hid::script::addDevice(0x1234, 0x0001);  // another maker: not matched
  const int later = hid::script::addDevice(0x04D8, 0xFA0F);
  EXPECT_TRUE(log.lines.empty());  // nothing before the run loop turns
  fnd::RunLoop::main().runUntilIdle();
  ASSERT_EQ(log.lines, (std::vector<std::string>{"match 1240:64028", "match 1240:64015"}));
  EXPECT_EQ(IOHIDDeviceGetProperty(log.devices[0], kIOHIDProductKey), fnd::Value("Panel"));
  EXPECT_EQ(IOHIDManagerCopyDevices(m).size(), 2u);

  log.lines.clear();
  // Calls take effect in the order made: the value -2 is delivered before the removal, while the
  // value sent after it finds no device with that id.
  hid::script::sendValue(before, 3, 128);
  hid::script::sendValue(later, 5, -2);
  hid::script::removeDevice(later);
  hid::script::sendValue(later, 5, 1);  // gone: never delivered
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"value 3 128", "value 5 -2", "remove 64015"}));

  // A report maps byte k to cookie k + 3: the button byte on change, signed axes when not zero.
  log.lines.clear();
  // Report one gives cookie 3 = 4 and cookie 5 = -2 (0xFE). Report two repeats byte 0, so just
  // cookie 4 = 3 appears, and cookie 5 falling to 0 is not reported. Report three changes byte 0
  // to 0, giving cookie 3 = 0, and 0x81 gives cookie 6 = -127. The earlier sendValue of 128 left
  // no trace in lastReport.
  hid::script::sendReport(before, {0x04, 0x00, 0xFE, 0x00});
  hid::script::sendReport(before, {0x04, 0x03, 0x00, 0x00});
  hid::script::sendReport(before, {0x00, 0x00, 0x00, 0x81});
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"value 3 4", "value 5 -2", "value 4 3", "value 3 0", "value 6 -127"}));

  // Unregistering stops values.
  IOHIDDeviceRegisterInputValueCallback(log.devices[0], nullptr, nullptr);
  log.lines.clear();
  hid::script::sendValue(before, 3, 1);
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(log.lines.empty());
  IOHIDManagerRelease(m);
}

TEST_F(HIDTest, NothingArrivesUnscheduledOrAfterReleaseAndOpenFailuresAreReported) {
  Log log;
  IOHIDManagerRef m = IOHIDManagerCreate(nullptr, 0);
  IOHIDManagerRegisterDeviceMatchingCallback(m, onMatch, &log);
  // The first open uses this failure up, so the second open of the same manager succeeds.
  hid::script::failNextOpen(kIOReturnNotPermitted);
  const IOReturn r = IOHIDManagerOpen(m, 0);
  EXPECT_EQ(r, kIOReturnNotPermitted);
  EXPECT_STREQ(mach_error_string(r), "(iokit/common) not permitted");
  EXPECT_EQ(IOHIDManagerOpen(m, 0), kIOReturnSuccess);
  // The manager is not yet active, so this just records the device; scheduling below queues its
  // arrival.
  hid::script::addDevice(1, 2);
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(log.lines.empty());  // open but not scheduled
  IOHIDManagerScheduleWithRunLoop(m, &fnd::RunLoop::main(), kCFRunLoopDefaultMode);
  // Two arrivals are now pending, products 2 and 3. Deleting the manager expires the token both
  // check, so neither reaches onMatch.
  hid::script::addDevice(1, 3);
  IOHIDManagerRelease(m);  // pending deliveries die with the manager
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(log.lines.empty());
}

// Runs without the fixture, so script mode is off and the manager takes the hidapi path. It relies
// on hid_init succeeding on the machine.
TEST(HIDHidapiBackend, OpensAndPollsWithoutDevicesOrPermissions) {
  fnd::RunLoop::main().useManualClock(0);
  Log log;
  IOHIDManagerRef m = IOHIDManagerCreate(nullptr, 0);
  const fnd::Dictionary match{{kIOHIDVendorIDKey, 0x04D8}, {kIOHIDProductIDKey, 0xFA1C}};
  IOHIDManagerSetDeviceMatching(m, &match);
  IOHIDManagerRegisterDeviceMatchingCallback(m, onMatch, &log);
  IOHIDManagerScheduleWithRunLoop(m, &fnd::RunLoop::main(), kCFRunLoopDefaultMode);
  EXPECT_EQ(IOHIDManagerOpen(m, 0), kIOReturnSuccess);
  // Spans about five of the 0.01 s polls, of which just the first enumerates.
  fnd::RunLoop::main().advance(0.05);
  EXPECT_TRUE(log.lines.empty());  // this machine has no such panel
  // Success shows the manager was still open. The release below closes it again and ignores the
  // kIOReturnNotOpen result.
  EXPECT_EQ(IOHIDManagerClose(m, 0), kIOReturnSuccess);
  IOHIDManagerRelease(m);
}

}  // namespace
