// The USB control surface: a process-wide layer over the HID manager that finds Tangent Ripple panels
// and turns their element values into control-surface events, posted on the main run loop as
// "com.quenlar.com.IOHIDDEVICE.inputValueChanged" by the device and again by the class (listeners
// observe the class, ComQuenlarFxIOHIDDevice::classObject(), to hear every panel).
//
// Event record (the notification's user info): "iohidDeviceClassName", "eventType"
// ("eventButtonPressed", "eventButtonReleased", "eventBallValueChanged", "eventWheelValueChanged"),
// "sectionNo", "buttonNo" (buttons), "ballChangeValueLinear" / "ballChangeValueDynamic" (points, balls),
// "wheelChangeValueLinear" / "wheelChangeValueDynamic" (numbers, rings), "wheelChangeValueDefault"
// (rings that merged two or more reports), "eventIdentifier" ("<type>.<section>").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSMenu.h"
#include "foundation/notification.h"
#include "hid/IOHIDManager.h"

class ComQuenlarFxIOHIDDevice : public NSObject {
public:
    using Ref = std::shared_ptr<ComQuenlarFxIOHIDDevice>;
    std::string className() const override { return "ComQuenlarFxIOHIDDevice"; }

    // Starts the layer once on the calling thread's run loop: 0, or the failure (−1 when no manager
    // could be made, else the manager's open result), logged.
    static int init();
    static int terminate() { return 0; }
    // The connected panels (the live list).
    static std::vector<Ref>& devices();
    // The identity the class posts its notifications with.
    static const void* classObject();
    static void _addDevice(const Ref& device);
    static void _removeDevice(const Ref& device);

    explicit ComQuenlarFxIOHIDDevice(IOHIDDeviceRef device);
    ~ComQuenlarFxIOHIDDevice() override;
    IOHIDDeviceRef deviceRef() const { return deviceRef_; }
    virtual std::string title() const { return ""; }
    virtual std::shared_ptr<NSMenu> optionsMenu() { return nullptr; }
    virtual void _inputValueChanged(IOHIDValueRef value) {}

private:
    IOHIDDeviceRef deviceRef_ = nullptr;
};

class ComQuenlarFxTangentRippleIOHIDDevice : public ComQuenlarFxIOHIDDevice {
public:
    static constexpr std::int64_t kVendorID = 0x04D8;
    static constexpr std::int64_t kProductIDs[2] = {0xFA1C, 0xFA0F};

    explicit ComQuenlarFxTangentRippleIOHIDDevice(IOHIDDeviceRef device);
    std::string className() const override { return "ComQuenlarFxTangentRippleIOHIDDevice"; }
    std::string title() const override { return "Tangent Ripple"; }
    std::shared_ptr<NSMenu> optionsMenu() override;
    std::uint64_t sensitivity() const { return sensitivity_; }
    void _sensitivityChanged(NSMenuItem* item);

    // One element value as an event record, or none.
    std::optional<fnd::Dictionary> eventFromValue(IOHIDValueRef value);
    // The decoding of an element's cookie and integer value (eventFromValue without the HID value).
    std::optional<fnd::Dictionary> eventFromCookie(IOHIDElementCookie cookie, long value);
    void _inputValueChanged(IOHIDValueRef value) override;
    void _handleEvent(std::optional<fnd::Dictionary> event);
    void _accumulateEvent(const fnd::Dictionary& event);
    void _sendEvent(const std::optional<fnd::Dictionary>& event);
    void _flushPendingEvent();

private:
    std::int64_t oldButton_ = 0;
    std::int64_t oldSection_ = 0;
    std::optional<fnd::Dictionary> pendingEvent_;
    std::shared_ptr<NSMenu> optionsMenu_;
    std::uint64_t sensitivity_ = 2;
};
