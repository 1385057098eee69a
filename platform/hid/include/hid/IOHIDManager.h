// The HID manager in the shape of IOKit's: a manager matches devices (all of them for a null
// matching dictionary, else those whose "VendorID" and "ProductID" equal the dictionary's), reports
// their arrival and removal, and delivers input values (element cookie, 1-byte value) to the
// callbacks registered on each device. Everything is delivered on the run loop the manager is
// scheduled on (main only here), in the order it happened; nothing is delivered before Open or
// while unscheduled.
//
// Backends:
// - hidapi (real devices; the default): devices are enumerated when the manager opens and again
//   every second; open devices are read without blocking every 10 ms of the run loop's clock.
//   Report-to-cookie mapping: byte k of an input report (the report ID removed when the device
//   numbers its reports) is element cookie k + 3. Cookie 3 (the first byte, a button bitmap) is an
//   unsigned value, delivered when it differs from the previous report's; cookies 4 and up are
//   signed bytes (relative axes), delivered whenever they are not zero.
// - scripted (tests, demos): hid::script adds and removes devices and sends values or whole
//   reports (mapped as above) as a device would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/run_loop.h"
#include "foundation/value.h"
#include "hid_export.h"

using IOReturn = std::int32_t;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = IOReturn(0xe00002bc);
inline constexpr IOReturn kIOReturnNoDevice = IOReturn(0xe00002c0);
inline constexpr IOReturn kIOReturnNotPermitted = IOReturn(0xe00002e2);
inline constexpr IOReturn kIOReturnExclusiveAccess = IOReturn(0xe00002c5);
inline constexpr IOReturn kIOReturnNotOpen = IOReturn(0xe00002cd);

inline constexpr std::uint32_t kIOHIDOptionsTypeNone = 0;
inline constexpr std::uint32_t kIOHIDOptionsTypeSeizeDevice = 1;
inline constexpr const char* kIOHIDVendorIDKey = "VendorID";
inline constexpr const char* kIOHIDProductIDKey = "ProductID";
inline constexpr const char* kIOHIDProductKey = "Product";
inline constexpr const char* kIOHIDManufacturerKey = "Manufacturer";
inline constexpr const char* kIOHIDSerialNumberKey = "SerialNumber";
inline constexpr const char* kCFRunLoopDefaultMode = "kCFRunLoopDefaultMode";

using IOHIDElementCookie = std::uint32_t;
typedef struct __IOHIDManager* IOHIDManagerRef;
typedef struct __IOHIDDevice* IOHIDDeviceRef;
typedef struct __IOHIDValue* IOHIDValueRef;
typedef struct __IOHIDElement* IOHIDElementRef;

typedef void (*IOHIDDeviceCallback)(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
typedef void (*IOHIDValueCallback)(void* context, IOReturn result, void* sender, IOHIDValueRef value);

// allocator and options are accepted and ignored, as the platform's defaults are.
HID_EXPORT IOHIDManagerRef IOHIDManagerCreate(const void* allocator, std::uint32_t options);
HID_EXPORT void IOHIDManagerRelease(IOHIDManagerRef manager);
HID_EXPORT void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, const fnd::Dictionary* matching);
HID_EXPORT void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback cb, void* context);
HID_EXPORT void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback cb, void* context);
HID_EXPORT void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, fnd::RunLoop* loop, const char* mode);
HID_EXPORT void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, fnd::RunLoop* loop, const char* mode);
HID_EXPORT IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, std::uint32_t options);
HID_EXPORT IOReturn IOHIDManagerClose(IOHIDManagerRef manager, std::uint32_t options);
// The matched devices now present.
HID_EXPORT std::vector<IOHIDDeviceRef> IOHIDManagerCopyDevices(IOHIDManagerRef manager);

// A null callback unregisters.
HID_EXPORT void IOHIDDeviceRegisterInputValueCallback(IOHIDDeviceRef device, IOHIDValueCallback cb, void* context);
// "VendorID", "ProductID" (integers), "Product", "Manufacturer", "SerialNumber" (strings); null otherwise.
HID_EXPORT fnd::Value IOHIDDeviceGetProperty(IOHIDDeviceRef device, const char* key);
// The HID Utilities helpers.
HID_EXPORT std::int64_t IOHIDDevice_GetVendorID(IOHIDDeviceRef device);
HID_EXPORT std::int64_t IOHIDDevice_GetProductID(IOHIDDeviceRef device);

// Values are valid during the callback that receives them.
HID_EXPORT IOHIDElementRef IOHIDValueGetElement(IOHIDValueRef value);
HID_EXPORT long IOHIDValueGetLength(IOHIDValueRef value);
HID_EXPORT long IOHIDValueGetIntegerValue(IOHIDValueRef value);
HID_EXPORT std::uint64_t IOHIDValueGetTimeStamp(IOHIDValueRef value);
HID_EXPORT IOHIDElementCookie IOHIDElementGetCookie(IOHIDElementRef element);

// The system's text for an IOReturn and its comment.
HID_EXPORT const char* mach_error_string(IOReturn r);

namespace hid::script {
// Managers created after install use the scripted backend (until uninstall).
HID_EXPORT void install();
HID_EXPORT void uninstall();
// A device arrives; answers its id.
HID_EXPORT int addDevice(std::int64_t vendorID, std::int64_t productID, const std::string& product = "");
HID_EXPORT void removeDevice(int id);
// One element value, as the device would report it.
HID_EXPORT void sendValue(int id, IOHIDElementCookie cookie, long value);
// A whole input report, mapped to cookies as the hidapi backend maps it.
HID_EXPORT void sendReport(int id, const std::vector<std::uint8_t>& report);
// Makes the next IOHIDManagerOpen fail with r (once).
HID_EXPORT void failNextOpen(IOReturn r);
}  // namespace hid::script
