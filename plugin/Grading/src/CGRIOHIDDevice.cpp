/*
 * Finds supported HID control panels, turns their raw input into events and posts these as
 * notifications. init sets up one shared manager, whose callbacks add and remove entries in the
 * device list. Each raw value passes from inputValue through the device's _inputValueChanged to an
 * event: button events go out at once, while ball and wheel movement is merged in pendingEvent_
 * for a short time. A device posts its events under its own name, and _addDevice repeats them
 * under the class identity, so an observer can follow all devices at once.
 */
#include "grading/CGRIOHIDDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/boxed_value.h"
#include "foundation/run_loop.h"
#include "grading/CGRController.h"
#include "grading/CGRLog.h"
#include "grading/CGRPreferences.h"

namespace {

IOHIDManagerRef gManager = nullptr;
// Only the address matters: it is the sender of notifications that speak for the class and not for
// a single device.
const char gClassIdentity = 0;

// Reads without adding the key, which operator[] would do, and gives null when the key is missing.
fnd::Value entry(const fnd::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? fnd::Value() : it->second;
}

fnd::Value point(double x, double y) { return fnd::Value(fnd::BoxedValue::valueWithPoint({x, y})); }

// Anything that is not a boxed point counts as 0, 0, so sums can start from a missing entry.
fnd::Point pointOf(const fnd::Value& v) {
    auto box = v.objectAs<fnd::BoxedValue>();
    return box ? box->pointValue() : fnd::Point{};
}

// The manager is set to match all HID devices, so this is where unsupported ones are turned away
// by vendor and product number.
void deviceMatched(void*, IOReturn, void*, IOHIDDeviceRef device) {
    const std::int64_t vendor = IOHIDDevice_GetVendorID(device), product = IOHIDDevice_GetProductID(device);
    const auto& ids = ComQuenlarFxTangentRippleIOHIDDevice::kProductIDs;
    if (vendor != ComQuenlarFxTangentRippleIOHIDDevice::kVendorID || std::find(std::begin(ids), std::end(ids), product) == std::end(ids))
        return;
    ComQuenlarFxIOHIDDevice::_addDevice(std::make_shared<ComQuenlarFxTangentRippleIOHIDDevice>(device));
}

void deviceRemoved(void*, IOReturn, void*, IOHIDDeviceRef device) {
    for (const auto& d : ComQuenlarFxIOHIDDevice::devices())
        if (d->deviceRef() == device) {
            ComQuenlarFxIOHIDDevice::_removeDevice(d);
            // Returns at once because the removal erases from the very list this loop is walking.
            return;
        }
}

// The context is the raw device pointer that the constructor registered, valid only while that
// registration lasts.
void inputValue(void* context, IOReturn, void*, IOHIDValueRef value) {
    if (context) static_cast<ComQuenlarFxIOHIDDevice*>(context)->_inputValueChanged(value);
}

}  // namespace

// ---- the layer ----------------------------------------------------------------------------------

std::vector<ComQuenlarFxIOHIDDevice::Ref>& ComQuenlarFxIOHIDDevice::devices() {
    static std::vector<Ref> list = [] {
        std::vector<Ref> v;
        v.reserve(100);
        return v;
    }();
    return list;
}

const void* ComQuenlarFxIOHIDDevice::classObject() { return &gClassIdentity; }

// Returns 0 when the manager already exists, -1 when it cannot be created, and otherwise the
// result of opening it.
int ComQuenlarFxIOHIDDevice::init() {
    if (gManager) return 0;
    gManager = IOHIDManagerCreate(nullptr, kIOHIDOptionsTypeNone);
    if (!gManager) {
        CGR_LOG(cgr::format("%s: Could not create IOHIDManager.\n", __func__));
        return -1;
    }
    IOHIDManagerRegisterDeviceMatchingCallback(gManager, deviceMatched, const_cast<void*>(classObject()));
    IOHIDManagerRegisterDeviceRemovalCallback(gManager, deviceRemoved, const_cast<void*>(classObject()));
    IOHIDManagerScheduleWithRunLoop(gManager, &fnd::RunLoop::main(), kCFRunLoopDefaultMode);
    // A null dictionary matches every HID device. Callbacks and run loop are set up by now, so
    // devices that are already plugged in are reported through deviceMatched as well.
    IOHIDManagerSetDeviceMatching(gManager, nullptr);
    const IOReturn result = IOHIDManagerOpen(gManager, kIOHIDOptionsTypeNone);
    if (result != kIOReturnSuccess) {
        // The system's text is "(system) comment": the two parts, each quoted.
        const std::string text = mach_error_string(result);
        // For "(os/kern) failure" the split falls on the closing bracket, which stays with the
        // first part, and the space after it is skipped. Text without that pattern is used whole
        // for both parts.
        const std::size_t split = text.find(") ");
        const std::string system = split == std::string::npos ? text : text.substr(0, split + 1);
        const std::string comment = split == std::string::npos ? text : text.substr(split + 2);
        CGR_LOG(cgr::format("%s: IOHIDManagerOpen error: 0x%08u (\"%s\" - \"%s\")", __func__, unsigned(result),
                            system.c_str(), comment.c_str()));
    }
    return result;
}

void ComQuenlarFxIOHIDDevice::_addDevice(const Ref& device) {
    if (!device) return;
    devices().push_back(device);
    // Listens only to this device as sender. The repeated notification has the class identity as
    // sender, so it does not reach this observer again and cannot loop.
    fnd::NotificationCenter::defaultCenter().addObserver(
        device.get(),
        [](const fnd::Notification& n) {
            fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRIOHIDInputValueChanged, classObject(),
                                                                          n.userInfo);
        },
        kCGRIOHIDInputValueChanged, device.get());
    // Posted last, when the device is listed and its input is already being forwarded.
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRIOHIDDeviceAdded, device.get());
}

void ComQuenlarFxIOHIDDevice::_removeDevice(const Ref& device) {
    if (!device) return;
    Ref keep = device;
    // The platform's device ends with this callback; an object kept longer must not reach it.
    if (keep->deviceRef_) IOHIDDeviceRegisterInputValueCallback(keep->deviceRef_, nullptr, nullptr);
    // Clearing the reference also keeps the destructor from touching the platform's device later.
    keep->deviceRef_ = nullptr;
    fnd::NotificationCenter::defaultCenter().removeObserver(device.get());
    auto& list = devices();
    list.erase(std::remove(list.begin(), list.end(), device), list.end());
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRIOHIDDeviceRemoved, device.get());
}

// Hands the platform a plain pointer to this object, so the callback has to be withdrawn before
// the object goes away; the destructor does so unless _removeDevice already has.
ComQuenlarFxIOHIDDevice::ComQuenlarFxIOHIDDevice(IOHIDDeviceRef device) : deviceRef_(device) {
    if (deviceRef_) IOHIDDeviceRegisterInputValueCallback(deviceRef_, inputValue, this);
}

ComQuenlarFxIOHIDDevice::~ComQuenlarFxIOHIDDevice() {
    if (deviceRef_) IOHIDDeviceRegisterInputValueCallback(deviceRef_, nullptr, nullptr);
    deviceRef_ = nullptr;
}

// ---- the Tangent Ripple -------------------------------------------------------------------------

ComQuenlarFxTangentRippleIOHIDDevice::ComQuenlarFxTangentRippleIOHIDDevice(IOHIDDeviceRef device)
    : ComQuenlarFxIOHIDDevice(device) {
    optionsMenu_ = std::make_shared<NSMenu>(title());
    // Automatic enabling would let the menu decide by itself which items are available; here they
    // keep the state they are given.
    optionsMenu_->setAutoenablesItems(false);
    const char* names[] = {"Slow", "Medium", "Fast"};
    // The tags 1 to 3 double as the stored sensitivity values that eventFromCookie turns into
    // factors.
    for (int tag = 1; tag <= 3; ++tag) {
        auto item = optionsMenu_->addItemWithTitle(names[tag - 1], "_sensitivityChanged:", "");
        item->setTag(tag);
        item->setTarget(this);
    }
    // A sender that is not a menu item becomes null in the cast, and _sensitivityChanged ignores
    // null.
    setActionHandler("_sensitivityChanged:", [this](NSObject* s) { _sensitivityChanged(dynamic_cast<NSMenuItem*>(s)); });
    const std::string key = className();
    const fnd::Value stored = ComQuenlarFxCGRUserDefaults::defaultsForKey(&key);
    const fnd::Value s = stored.isDictionary() ? stored["sensitivity"] : fnd::Value();
    // Without a stored number the medium setting applies.
    sensitivity_ = s.isNumber() ? s.unsignedIntegerValue() : 2;
}

// The check marks are refreshed on each request, so they follow sensitivity_ however it was set.
std::shared_ptr<NSMenu> ComQuenlarFxTangentRippleIOHIDDevice::optionsMenu() {
    for (const auto& item : optionsMenu_->itemArray())
        item->setState(std::uint64_t(item->tag()) == sensitivity_ ? NSControlStateValueOn : NSControlStateValueOff);
    return optionsMenu_;
}

void ComQuenlarFxTangentRippleIOHIDDevice::_sensitivityChanged(NSMenuItem* item) {
    if (!item) return;
    sensitivity_ = std::uint64_t(item->tag());
    const std::string key = className();
    ComQuenlarFxCGRUserDefaults::setDefaultsForKey(
        fnd::Value(fnd::Dictionary{{"sensitivity", fnd::Value(std::int64_t(item->tag()))}}), &key);
}

// Accepts only values one byte long; eventFromCookie counts on that when it reads the number as a
// bit pattern or a signed byte.
std::optional<fnd::Dictionary> ComQuenlarFxTangentRippleIOHIDDevice::eventFromValue(IOHIDValueRef value) {
    IOHIDElementRef element = value ? IOHIDValueGetElement(value) : nullptr;
    if (!element || IOHIDValueGetLength(value) != 1) return std::nullopt;
    return eventFromCookie(IOHIDElementGetCookie(element), IOHIDValueGetIntegerValue(value));
}

// Cookie 3 carries the buttons as bits, and the other cookies carry movement. Besides building the
// event, this remembers the pressed button, so calls must arrive in the order of the input.
std::optional<fnd::Dictionary> ComQuenlarFxTangentRippleIOHIDDevice::eventFromCookie(IOHIDElementCookie c, long v) {
    std::string type;
    std::int64_t section = 0;
    fnd::Dictionary event;
    if (c == 3) {
        if (v != 0) {
            std::int64_t button;
            if (v == 1) {
                button = 3;
            } else if (v == 128) {
                button = 4;
            } else {
                // The highest set bit picks the button, two to a section. 8 is bit 3, giving
                // section (3 + 1) / 2 = 2 and button 1; 16 is bit 4, giving section 5 / 2 = 2 and
                // button 2.
                const int i = int(std::floor(std::log2(double(v))));
                section = i >= 1 && i <= 6 ? (i + 1) / 2 : 0;
                button = i % 2 ? 1 : 2;
            }
            oldButton_ = button;
            oldSection_ = section;
            type = "eventButtonPressed";
            event["buttonNo"] = button;
        } else {
            // A release arrives as plain 0 and does not say which button it was, so the remembered
            // press supplies button and section.
            section = oldSection_;
            event["buttonNo"] = oldButton_;
            oldButton_ = oldSection_ = 0;
            type = "eventButtonReleased";
        }
    } else {
        // The byte is signed movement: 255 means -1 and 200 means -56.
        if (v > 127) v -= 256;
        section = c >= 4 && c <= 6 ? 1 : c >= 7 && c <= 9 ? 2 : c >= 10 && c <= 12 ? 3 : 0;
        // Each section has three cookies in a row, and this reduces them to 1, 2 or 3. Cookie 8
        // lies in section 2 and gives 8 - 6 = 2, the ball's vertical axis; 3 is the wheel.
        const std::int64_t axis = std::int64_t(c) - 3 * section;
        const double s = sensitivity_ == 1 ? 0.5 : sensitivity_ == 3 ? 2.0 : 1.0;
        if (axis == 1 || axis == 2) {
            type = "eventBallValueChanged";
            const fnd::Value p = axis == 1 ? point(s * double(v), 0) : point(0, s * double(v));
            event["ballChangeValueLinear"] = p;
            // Both values start out equal; they part only when further movement is merged in
            // _accumulateEvent.
            event["ballChangeValueDynamic"] = p;
        } else if (axis == 3) {
            type = "eventWheelValueChanged";
            event["wheelChangeValueLinear"] = double(v) * s * 0.25;
            event["wheelChangeValueDynamic"] = double(v) * s * 0.25;
        } else {
            return std::nullopt;
        }
    }
    event["eventType"] = type;
    event["sectionNo"] = section;
    // Names type and section but not the axis, so horizontal and vertical movement of one ball can
    // merge into a single event.
    event["eventIdentifier"] = cgr::format("%s.%ld", type.c_str(), long(section));
    return event;
}

void ComQuenlarFxTangentRippleIOHIDDevice::_inputValueChanged(IOHIDValueRef value) { _handleEvent(eventFromValue(value)); }

// Waiting movement is sent before a button event, so observers get them in the order they
// happened. Movement of another kind or section also sends the waiting event first, since only one
// can be pending.
void ComQuenlarFxTangentRippleIOHIDDevice::_handleEvent(std::optional<fnd::Dictionary> event) {
    if (!event) return;
    const std::string type = entry(*event, "eventType").stringValue();
    if (type == "eventButtonPressed" || type == "eventButtonReleased") {
        _flushPendingEvent();
        _sendEvent(event);
        return;
    }
    if (pendingEvent_ && entry(*pendingEvent_, "eventIdentifier") != entry(*event, "eventIdentifier")) _flushPendingEvent();
    _accumulateEvent(*event);
}

// The first movement is stored and starts a timer of 0.05 seconds; later ones are added to it
// until it is sent.
void ComQuenlarFxTangentRippleIOHIDDevice::_accumulateEvent(const fnd::Dictionary& event) {
    if (!pendingEvent_) {
        pendingEvent_ = event;
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        // Never cancelled: when it fires it sends whatever is pending then.
        fnd::RunLoop::main().performSelector(this, "_flushPendingEvent", [weak, this] {
            // The weak reference shows whether the device still exists when the timer fires; the
            // plain pointer alone could not.
            if (weak.lock()) _flushPendingEvent();
        }, 0.05);
        return;
    }
    if (entry(*pendingEvent_, "eventIdentifier") != entry(event, "eventIdentifier")) {
        CGR_LOG("events don't match");
        return;
    }
    fnd::Dictionary& p = *pendingEvent_;
    if (entry(event, "eventType").stringValue() == "eventBallValueChanged") {
        const fnd::Point pl = pointOf(p["ballChangeValueLinear"]), pd = pointOf(p["ballChangeValueDynamic"]);
        const fnd::Point nl = pointOf(entry(event, "ballChangeValueLinear")), d = pointOf(entry(event, "ballChangeValueDynamic"));
        p["ballChangeValueLinear"] = point(pl.x + nl.x, pl.y + nl.y);
        p["ballChangeValueDynamic"] =
            point(pd.x + d.x + 0.001 * d.x * d.x * d.x, pd.y + d.y + 0.001 * d.y * d.y * d.y);
    } else {
        const double linear = p["wheelChangeValueLinear"].doubleValue() + entry(event, "wheelChangeValueLinear").doubleValue();
        const double d = entry(event, "wheelChangeValueDynamic").doubleValue();
        p["wheelChangeValueLinear"] = linear;
        // The same idea with a stronger factor for the wheel. A raw 16 at medium speed is a step
        // of 4 and adds 4 + 0.64 here.
        p["wheelChangeValueDynamic"] = p["wheelChangeValueDynamic"].doubleValue() + d + 0.01 * d * d * d;
        p["wheelChangeValueDefault"] = linear;
    }
}

// Adds the class name so that observers of the repeated notification can tell what kind of device
// sent it.
void ComQuenlarFxTangentRippleIOHIDDevice::_sendEvent(const std::optional<fnd::Dictionary>& event) {
    if (!event) return;
    fnd::Dictionary info{{"iohidDeviceClassName", fnd::Value(className())}};
    for (const auto& [k, v] : *event) info[k] = v;
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRIOHIDInputValueChanged, this, info);
}

void ComQuenlarFxTangentRippleIOHIDDevice::_flushPendingEvent() {
    if (!pendingEvent_) return;
    std::optional<fnd::Dictionary> event = std::move(pendingEvent_);
    // A moved-from optional still counts as holding a value. Resetting it before sending means
    // that input arriving during the notification starts a new pending event.
    pendingEvent_.reset();
    _sendEvent(event);
}
